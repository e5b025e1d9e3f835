// An output folder without room for everything: a real small tmpfs (in a
// mount namespace of a child) takes what fits, the rest is left out as
// "no-space", said at once on stderr, and the bundle is still written.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <random>

#include "../fault/fault_util.h"
#include "bundle_fixture.h"

namespace bundle_test {
namespace {

constexpr uint64_t kCoreBytes = 256ull << 20;

class SpaceTest : public BundleTest {
  protected:
    std::string at(const std::string &name) const { return root() + "/" + name; }

    // What a run of tech-bundle in a tmpfs of the given size left: its
    // status, stderr and the names in the folder; the archive and its
    // checksum are copied out to out_, where open_bundle reads them.
    struct Run {
        bool skipped = false;
        std::string skip_reason;
        int status = -1;
        std::string err;
        std::vector<std::string> names;
    };
    Run run_in_tmpfs(const char *size, const std::vector<std::string> &args) const {
        const std::string fs = at("small");
        const std::string result = at("result");
        mkdir(fs.c_str(), 0755);
        const pid_t pid = tech_cli_test::fork_child([&] {
            alarm(static_cast<unsigned>(120 * slow_factor()));
            const std::string opts = std::string("size=") + size;
            if (unshare(CLONE_NEWNS) != 0 ||
                mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", fs.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
                tech_cli_test::write_file(result,
                                          std::string("mount refused: ") + std::strerror(errno));
                return fault::kChildSkip;
            }
            std::vector<std::string> all = {"--output-dir", fs};
            all.insert(all.end(), args.begin(), args.end());
            const ProgramResult r = run_bundle(all, 100);
            std::string names;
            for (const std::string &n : list_dir(fs)) {
                names += n + "\n";
                if (n.find(".partial") == std::string::npos) {
                    run_tool({"cp", fs + "/" + n, out_ + "/" + n});
                }
            }
            tech_cli_test::write_file(result,
                                      std::to_string(r.status) + "\n" + names + "\n" + r.err);
            return 0;
        });
        Run run;
        int status = 0;
        EXPECT_TRUE(
            tech_cli_test::wait_status(pid, static_cast<int>(130000 * slow_factor()), &status));
        const std::string report = tech_cli_test::read_file(result);
        if (WIFEXITED(status) && WEXITSTATUS(status) == fault::kChildSkip) {
            run.skipped = true;
            run.skip_reason = report;
            return run;
        }
        const std::size_t names_end = report.find("\n\n");
        run.status = std::atoi(report.c_str());
        const std::size_t first = report.find('\n') + 1;
        run.names = tech_cli_test::split_lines(report.substr(first, names_end - first + 1));
        run.err = report.substr(names_end + 2);
        return run;
    }

    // The stderr line that says a member was left out.
    static std::string no_space_line(const std::string &err, const std::string &what) {
        const std::string head = "tech-bundle: no space for " + what + " (";
        const std::size_t at = err.find(head);
        return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
    }
};

bool has_reason(const Bundle &b, const std::string &start) {
    for (const json &why : b.manifest["reasons"]) {
        if (why.get<std::string>().rfind(start, 0) == 0) {
            return true;
        }
    }
    return false;
}

// A 256 MiB core (sparse: it lives outside the tmpfs) and a 24 MiB log
// cannot fit in 20 MiB: each is left out, and the small files, the
// transcript and the closing members are all there.
TEST_F(SpaceTest, FilesThatDoNotFitAreLeftOutOnASmallTmpfs) {
    const std::string core = at("app.core");
    {
        const int fd = open(core.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kCoreBytes)), 0);
        close(fd);
    }
    std::string log;
    while (log.size() < (24u << 20)) {
        log += "kernel: something happened at line " + std::to_string(log.size()) + "\n";
    }
    tech_cli_test::write_file(at("big.log"), log);
    tech_cli_test::write_file(at("small.log"), "small log\n");
    tech_cli_test::write_file(at("small.core"), std::string("\x7f"
                                                            "ELF\0core",
                                                            9));
    write_dump_spool(core + "\n" + at("small.log") + "\n" + at("big.log") + "\n" +
                     at("small.core") + "\n");
    const Run run = run_in_tmpfs(
        "20m", {"--cli", runner_, "--command", "show clock", "--command", "show version"});
    if (run.skipped) {
        GTEST_SKIP() << run.skip_reason;
    }
    ASSERT_EQ(run.status, 1) << run.err;
    // Said at once, with the sizes; nothing else left in the folder.
    const std::string said = no_space_line(run.err, core);
    ASSERT_NE(said, "") << run.err;
    EXPECT_EQ(said.rfind("tech-bundle: no space for " + core + " (268435456 bytes, ", 0), 0u)
        << run.err;
    EXPECT_EQ(said.substr(said.size() - std::strlen(" free): left out")), " free): left out");
    EXPECT_NE(no_space_line(run.err, at("big.log")), "") << run.err;
    EXPECT_LT(run.err.find(said), run.err.find("tech-bundle: wrote "));
    ASSERT_EQ(run.names.size(), 2u) << run.err;  // the archive and its checksum
    const Bundle b = open_bundle(find_bundle(out_));
    for (const std::string &path : {core, at("big.log")}) {
        const json f = file_entry(b, path);
        EXPECT_EQ(f["status"], "no-space") << f.dump();
        EXPECT_TRUE(f["member"].is_null()) << f.dump();
        EXPECT_EQ(f["detail"].get<std::string>().rfind("no space in the output folder: ", 0), 0u)
            << f.dump();
        EXPECT_TRUE(has_reason(b, path + " was left out: no space in the output folder"))
            << b.manifest["reasons"].dump();
    }
    EXPECT_EQ(file_entry(b, core)["size"], kCoreBytes);
    EXPECT_EQ(b.file(file_entry(b, at("small.log"))["member"]), "small log\n");
    EXPECT_EQ(file_entry(b, at("small.core"))["status"], "copied");
    EXPECT_EQ(b.manifest["transcript"]["status"], "copied");
    EXPECT_EQ(command_output(b, "show clock"), "12:00:00 UTC\n");
    EXPECT_EQ(command_output(b, "show version"), "version 1.0\nbuilt today\n");
    EXPECT_FALSE(b.manifest["complete"]);
    EXPECT_EQ(b.manifest["totals"]["files"]["no-space"], 2);
}

// One output larger than the folder: the runner's file fills it, and about
// half of what it held is kept (each byte is needed again in the
// transcript), cut where the room ends, with the status line after it. The
// command before it keeps its output whole.
TEST_F(SpaceTest, AnOutputLargerThanTheFolderIsCutOnASmallTmpfs) {
    std::string data(30000000, '\0');
    std::mt19937_64 random(5);
    for (char &c : data) {
        c = static_cast<char>(random());
    }
    tech_cli_test::write_file(at("big.bin"), data);
    const std::string cat = "cat " + at("big.bin");
    const Run run =
        run_in_tmpfs("20m", {"--cli", "sh -c", "--no-redact", "--jobs", "1", "--max-output", "64M",
                             "--command", "echo before", "--command", cat});
    if (run.skipped) {
        GTEST_SKIP() << run.skip_reason;
    }
    ASSERT_EQ(run.status, 1) << run.err;
    ASSERT_EQ(run.names.size(), 2u) << run.err;
    const Bundle b = open_bundle(find_bundle(out_));
    EXPECT_EQ(command_output(b, "echo before"), "before\n");
    const json c = command_entry(b, cat);
    EXPECT_EQ(c["status"], "no-space") << c.dump();
    EXPECT_EQ(c["output_bytes"], data.size());
    const uint64_t kept = c["bytes"].get<uint64_t>();
    ASSERT_GT(kept, 4u << 20) << c.dump();
    EXPECT_LT(kept, 10u << 20) << c.dump();
    EXPECT_EQ(output_of(b, c), data.substr(0, kept));
    const std::string why =
        "no space in the output folder, kept " + std::to_string(kept) + " of 30000000 bytes";
    EXPECT_EQ(c["detail"], why);
    const std::string transcript = b.file("tech-support.txt");
    const std::size_t end = c["transcript_offset"].get<std::size_t>() + kept;
    EXPECT_EQ(transcript.substr(end),
              std::string(data[kept - 1] == '\n' ? "" : "\r\n") + "% output cut: " + why + "\r\n");
    EXPECT_NE(run.err.find("tech-bundle: no space for the output of cat "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("): " + std::to_string(kept) + " bytes kept\n"), std::string::npos)
        << run.err;
    EXPECT_TRUE(has_reason(b, "the output folder had no room for all of the output of 1 command"))
        << b.manifest["reasons"].dump();
}

// Redaction that makes a file grow ("password=a" becomes
// "password=<redacted>"): the check before its copy passes, the copy then
// fills the folder. The file is left out, never sent unredacted, and the
// space it took is free again for the rest.
TEST_F(SpaceTest, ARedactedCopyThatOutgrowsTheFolderIsLeftOutOnASmallTmpfs) {
    std::string log;
    while (log.size() < (600u << 10)) {
        log += "password=a\n";
    }
    tech_cli_test::write_file(at("grows.log"), log);
    write_dump_spool(at("grows.log") + "\n");
    const Run run = run_in_tmpfs("1m", {"--cli", runner_, "--command", "show clock"});
    if (run.skipped) {
        GTEST_SKIP() << run.skip_reason;
    }
    ASSERT_EQ(run.status, 1) << run.err;
    EXPECT_NE(no_space_line(run.err, at("grows.log")), "") << run.err;
    const Bundle b = open_bundle(find_bundle(out_));
    const json f = file_entry(b, at("grows.log"));
    EXPECT_EQ(f["status"], "no-space") << f.dump();
    EXPECT_NE(f["detail"].get<std::string>().find("no room for its redacted copy"),
              std::string::npos)
        << f.dump();
    EXPECT_EQ(command_output(b, "show clock"), "12:00:00 UTC\n");
    const std::string sums = b.file("SHA256SUMS");
    EXPECT_EQ(sums.find("grows.log"), std::string::npos) << sums;
}

// Something else fills the folder while the commands run (here a command
// itself, leaving 100 KiB): the transcript no longer fits and is left out
// whole, and the bundle still says what ran.
TEST_F(SpaceTest, ATranscriptWithoutRoomIsLeftOutOnASmallTmpfs) {
    const Run run = run_in_tmpfs(
        "4m", {"--cli", "sh -c", "--jobs", "1", "--command", "echo first", "--command",
               "head -c $(( $(stat -f -c '%a*%S' " + at("small") + ") - 102400 )) /dev/zero > " +
                   at("small") + "/filler; echo filled"});
    if (run.skipped) {
        GTEST_SKIP() << run.skip_reason;
    }
    ASSERT_EQ(run.status, 1) << run.err;
    EXPECT_NE(no_space_line(run.err, "tech-support.txt"), "") << run.err;
    const Bundle b = open_bundle(find_bundle(out_));
    const json &t = b.manifest["transcript"];
    EXPECT_EQ(t["status"], "no-space") << t.dump();
    EXPECT_TRUE(t["member"].is_null());
    EXPECT_EQ(t["detail"].get<std::string>().rfind("no space in the output folder: ", 0), 0u);
    EXPECT_FALSE(tech_cli_test::exists(b.top + "/tech-support.txt"));
    EXPECT_EQ(command_entry(b, "echo first")["status"], "ok");
    EXPECT_TRUE(has_reason(b, "tech-support.txt was left out: no space in the output folder"))
        << b.manifest["reasons"].dump();
}

}  // namespace
}  // namespace bundle_test
