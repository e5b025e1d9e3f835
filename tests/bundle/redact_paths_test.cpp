// Redaction on every way a text comes into the bundle: a file opened by a
// registrant's reader child, a pseudo-file read to its end, a command
// output moved out of its temporary file piece by piece, and a file cut
// at the deadline.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

constexpr char kSecretLine[] = "enable secret 5 $1$abcd$0123456789abcdef\n";
constexpr char kSecret[] = "$1$abcd$0123456789abcdef";

class RedactPathsTest : public BundleTest {
  protected:
    std::string at(const std::string &name) const { return root() + "/" + name; }

    // tech-bundle with the fixture's options and extra, stderr to a file.
    pid_t start(const std::vector<std::string> &extra) const {
        return start_bundle(extra, "stderr", 120);
    }

    // What a cut redacted file must hold: the redacted text of its start,
    // ending where the reading ended, never zero bytes.
    static void expect_redacted_start(const Bundle &b, const std::string &path,
                                      const std::string &text, const char *why) {
        const json f = file_entry(b, path);
        ASSERT_EQ(f["status"], "cut") << f.dump();
        EXPECT_EQ(f["redaction"], "redacted");
        const std::string got = b.file(f["member"]);
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), text.size());
        EXPECT_EQ(got.size(), f["size"].get<std::size_t>());
        EXPECT_EQ(got.find('\0'), std::string::npos) << "a redacted cut is not padded";
        EXPECT_EQ(got.find(kSecret), std::string::npos);
        EXPECT_EQ(got.substr(0, 12), "enable secre");
        const std::string detail = f["detail"];
        EXPECT_EQ(detail.rfind("the first ", 0), 0u) << detail;
        EXPECT_NE(detail.find(why), std::string::npos) << detail;
        EXPECT_FALSE(b.manifest["complete"]);
    }

    // size bytes of lines, a secret line first in every MiB.
    static std::string log_text(std::size_t size) {
        std::string text;
        const std::string line = "an ordinary log line of some length, nothing secret in it\n";
        while (text.size() < size) {
            text += text.size() % (std::size_t{1} << 20) < line.size() ? kSecretLine : line;
        }
        return text;
    }
};

// Files registered by an ordinary user are opened by a child that has
// taken the user's ids and handed back the descriptor; what it hands back
// is redacted as any text, checked for binary content, and read to its end
// when it is a pseudo-file.
TEST_F(RedactPathsTest, RegistrantsFilesAreRedactedAfterTheirReaderOpensThem) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a second user";
    }
    chmod(root().c_str(), 0755);
    const std::string text = at("startup-config");
    const std::string packed = at("core.gz");
    const std::string hidden = at("root-only.conf");
    tech_cli_test::write_file(text, std::string("hostname r1\n") + kSecretLine + "end\n");
    tech_cli_test::write_file(packed, std::string("\x1f\x8b\x08\x00", 4) + kSecretLine);
    tech_cli_test::write_file(hidden, kSecretLine);
    chmod(text.c_str(), 0644);
    chmod(packed.c_str(), 0644);
    chmod(hidden.c_str(), 0600);
    std::string store;
    for (const std::string &p : {text, packed, hidden, std::string("/proc/version")}) {
        store += "dump " + p + "\t65534:65534\n";
    }
    write_store(store);
    chmod((workdir() + "/.tech_collected.txt").c_str(), 0600);

    struct Case {
        std::vector<std::string> flags;
        std::string path;
        const char *status;
        const char *redaction;  // nullptr: none recorded
    };
    const Case cases[] = {
        {{}, text, "copied", "redacted"},
        {{}, packed, "copied", "not-redacted"},
        {{}, hidden, "untrusted", nullptr},
        {{}, "/proc/version", "copied", "redacted"},
        {{"--no-binary"}, text, "copied", "redacted"},
        {{"--no-binary"}, packed, "left-out", nullptr},
    };
    std::vector<std::string> last_flags = {"none"};
    Bundle b;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + (c.flags.empty() ? "" : " " + c.flags[0]));
        if (c.flags != last_flags) {
            ASSERT_EQ(run_tool({"rm", "-rf", out_}).status, 0);
            mkdir(out_.c_str(), 0755);
            const ProgramResult r = bundle(c.flags);
            ASSERT_EQ(r.status, 1) << r.err;  // the root-only file makes it incomplete
            b = open_bundle(find_bundle(out_));
            last_flags = c.flags;
        }
        const json f = file_entry(b, c.path);
        EXPECT_EQ(f["status"], c.status) << f.dump();
        EXPECT_EQ(f["registered_by"], json::array({"65534:65534"})) << f.dump();
        if (c.redaction == nullptr) {
            EXPECT_TRUE(f["redaction"].is_null()) << f.dump();
            EXPECT_TRUE(f["member"].is_null()) << f.dump();
        } else {
            EXPECT_EQ(f["redaction"], c.redaction) << f.dump();
        }
    }
    // The last bundle (--no-binary): the registrant's text, its secret gone.
    const json f = file_entry(b, text);
    const std::string got = b.file(f["member"]);
    EXPECT_EQ(got.find(kSecret), std::string::npos) << got;
    EXPECT_EQ(got.substr(0, 12), "hostname r1\n");
    EXPECT_EQ(f["redactions"], 1);
    const ProgramResult grep = run_tool({"grep", "-rlF", kSecret, b.top});
    EXPECT_EQ(grep.out, "") << "the secret reached the bundle";
}

// A command output is redacted as it is moved out of its temporary file in
// pieces of 1 MiB; a rule that depends on the lines before (a bare key
// inside a radius server block) still holds when a piece ends between the
// block's opening line and its key, or inside the key's line.
TEST_F(RedactPathsTest, ServerBlockKeysAcrossPiecesOfAnOutput) {
    const std::string opener = "radius server RAD1\n";
    const std::string key_line = " key Radius$ecret\n";
    constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
    // Where the piece boundary falls, counted from the opener's start.
    for (const std::size_t cut : {opener.size(), opener.size() + 4, opener.size() - 3}) {
        SCOPED_TRACE(cut);
        std::string text;
        const std::string filler = "interface Ethernet1 description uplink\n";
        while (text.size() + filler.size() < kPieceBytes - cut) {
            text += filler;
        }
        text += std::string(kPieceBytes - cut - text.size() - 1, 'x') + "\n";
        ASSERT_EQ(text.size() + cut, kPieceBytes);
        text += opener + key_line + " address ipv4 10.1.1.1\nend\n";
        tech_cli_test::write_file(root() + "/config.txt", text);
        ASSERT_EQ(run_tool({"rm", "-rf", out_}).status, 0);
        mkdir(out_.c_str(), 0755);
        ASSERT_EQ(bundle({"--command", "show running-config"}).status, 0);
        const Bundle b = open_bundle(find_bundle(out_));
        const json c = command_entry(b, "show running-config");
        const std::string got = output_of(b, c);
        EXPECT_EQ(got.find("Radius$ecret"), std::string::npos);
        EXPECT_NE(got.find(opener), std::string::npos);
        EXPECT_EQ(c["redactions"], 1) << c.dump();
        EXPECT_EQ(c["redaction_rules"].value("aaa-block-key", 0), 1) << c.dump();
    }
}

// A text file larger than can be written before the deadline is cut, or
// cut by a signal while it is redacted: what is kept is the redacted text
// of the part read, ending there, not padded.
TEST_F(RedactPathsTest, RedactedFileCutAtTheDeadlineKeepsItsRedactedStart) {
    const std::string path = at("big.log");
    const std::string text = log_text(std::size_t{40} << 20);
    tech_cli_test::write_file(path, text);
    write_dump_spool(path + "\n");
    const ProgramResult r = bundle({"--timeout", "2"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Cut before it is read (no time planned for the rest) or while it is
    // (the deadline came sooner than planned, on a slow machine).
    const Bundle b = open_bundle(find_bundle(out_));
    expect_redacted_start(b, path, text, "");
}

TEST_F(RedactPathsTest, SignalWhileAFileIsRedactedKeepsItsRedactedStart) {
    if (under_valgrind()) {
        GTEST_SKIP() << "a large redaction under memcheck";
    }
    // Short lines are redaction's slowest input: the copy lasts long
    // enough to be caught midway.
    const std::string path = at("lines.log");
    std::string text = kSecretLine;
    text.resize(std::size_t{96} << 20, '\n');
    for (std::size_t i = text.find('\n') + 1; i < text.size(); i += 2) {
        text[i] = 'y';
    }
    tech_cli_test::write_file(path, text);
    write_dump_spool(path + "\n");
    const pid_t pid = start({"--timeout", "600"});
    long long pos = -1;
    ASSERT_TRUE(tech_cli_test::wait_until(
        [&] {
            pos = read_offset(pid, path);
            return pos > 0;
        },
        static_cast<int>(30000 * slow_factor())))
        << tech_cli_test::read_file(root() + "/stderr");
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_TRUE(tech_cli_test::wait_status(pid, static_cast<int>(60000 * slow_factor()), &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << tech_cli_test::read_file(root() + "/stderr");
    const Bundle b = open_bundle(find_bundle(out_));
    expect_redacted_start(b, path, text, "the run was stopped");
}

}  // namespace
}  // namespace bundle_test
