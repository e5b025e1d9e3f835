// tech-support.txt is the one copy of every output: each under its banner,
// followed by its status when it did not end well, and found again by the
// manifest's offsets byte for byte.
#include <cstdio>
#include <regex>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

class TranscriptTest : public BundleTest {};

std::string banner(const std::string &text) {
    return "\r\n------------------ " + text + " ------------------\r\n\r\n";
}

std::string seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

TEST_F(TranscriptTest, EachOutputIsFollowedByItsStatus) {
    struct Case {
        std::string text;
        std::string output;  // as the bundle keeps it
        std::string after;   // what follows it in the transcript
        const char *status;
    };
    const std::string limit = limit_s(1);
    const Case cases[] = {
        {"printf 'no line end'", "no line end", "", "ok"},
        {"printf 'a\\r\\nb\\r\\n'", "a\r\nb\r\n", "", "ok"},
        {"true", "", "", "ok"},
        {"echo broke; exit 2", "broke\n", "% failed: exit status 2\r\n", "failed"},
        {"printf half; kill -9 $$", "half", "\r\n% ended by signal 9\r\n", "failed"},
        {"printf waiting; exec sleep 300", "waiting",
         "\r\n% timed out after " + seconds(std::stod(limit)) + " s\r\n", "timed-out"},
        // Half the cap from the start, then the marker; a redacted output
        // with no line end keeps no tail (its start is not known).
        {"head -c 3000 /dev/zero | tr '\\0' x",
         std::string(500, 'x') + "\n% ... 2500 bytes cut here ...\n",
         "% output cut: 2500 bytes left out\r\n", "truncated"},
        {"echo ''; exit 1", "\n", "% failed: exit status 1\r\n", "failed"},
        {"reboot", "", "% not run: matches no --allow-command pattern\r\n", "not-allowed"},
    };
    std::vector<std::string> args = {
        "--cli",        "sh -c", "--command-timeout", limit,
        "--max-output", "1000",  "--allow-command",   "(printf|echo|head) .*|true"};
    for (const Case &c : cases) {
        args.insert(args.end(), {"--command", c.text});
    }
    const ProgramResult r = run_bundle([&] {
        std::vector<std::string> all = {"--output-dir", out_};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }());
    EXPECT_EQ(r.status, 1) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    std::string want;
    for (const Case &c : cases) {
        const json e = command_entry(b, c.text);
        EXPECT_EQ(e["status"], c.status) << c.text;
        EXPECT_EQ(output_of(b, e), c.output) << c.text;
        EXPECT_EQ(e["transcript_offset"], want.size() + banner(c.text).size()) << c.text;
        want += banner(c.text) + c.output + c.after;
    }
    EXPECT_EQ(b.file("tech-support.txt"), want);
    EXPECT_EQ(b.manifest["transcript"]["size"], want.size());
    // One copy: no member per command.
    const ProgramResult names = run_tool({"tar", tar_filter(b.archive), "-tf", b.archive});
    EXPECT_EQ(names.out.find("/commands"), std::string::npos) << names.out;
}

// The run's own end stops a command before its limit and keeps the next
// from starting: the transcript says both.
TEST_F(TranscriptTest, AStoppedRunSaysWhatItStopped) {
    const ProgramResult r = bundle(
        {"--timeout", limit_s(2), "--jobs", "1", "--command", "hang", "--command", "show clock"});
    EXPECT_EQ(r.status, 1) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    const std::string transcript = b.file("tech-support.txt");
    const json hang = command_entry(b, "hang");
    EXPECT_EQ(hang["status"], "timed-out");
    EXPECT_EQ(output_of(b, hang), "started\n");
    const std::size_t hang_end = hang["transcript_offset"].get<std::size_t>() + 8;
    const std::string after =
        transcript.substr(hang_end, transcript.find("\r\n\r\n", hang_end) - hang_end);
    EXPECT_TRUE(std::regex_match(after, std::regex("% stopped after [0-9.]+ s: the run was "
                                                   "stopped")))
        << after;
    const json clock = command_entry(b, "show clock");
    EXPECT_EQ(clock["status"], "not-run");
    EXPECT_EQ(output_of(b, clock), "");
    EXPECT_EQ(transcript.substr(clock["transcript_offset"].get<std::size_t>()),
              "% not run: the run was stopped before it started\r\n");
}

}  // namespace
}  // namespace bundle_test
