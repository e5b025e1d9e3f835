// Dump files: every status, member names made safe, the caps, a growing
// file, and a sparse 2 GiB file that must be streamed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "../fault/fault_util.h"
#include "bundle_fixture.h"

namespace bundle_test {
namespace {

class FilesTest : public BundleTest {
  protected:
    std::string at(const std::string &name) const { return root() + "/" + name; }
    void register_dumps(const std::vector<std::string> &paths) const {
        std::string spool;
        for (const std::string &p : paths) {
            spool += p + "\n";
        }
        write_dump_spool(spool);
    }
};

TEST_F(FilesTest, EachKindOfPathGetsItsStatus) {
    tech_cli_test::write_file(at("ok.core"), "core bytes\n");
    // A core is not text: over --max-file it is left out whole.
    tech_cli_test::write_file(at("big.core"), std::string(5000, '\0'));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(at("ok.core").c_str(), at("link").c_str()), 0);
    const std::string dotted = root() + "/dir/../ok.core";
    register_dumps({at("ok.core"), at("missing.core"), at("fifo"), at("dir"), at("link"),
                    at("big.core"), dotted});
    const ProgramResult r = bundle({"--max-file", "4096"}, 30);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;  // file problems are statuses, not failures
    const Bundle b = open_bundle(find_bundle(out_));
    struct Case {
        std::string path;
        const char *status;
    };
    const Case cases[] = {{at("ok.core"), "copied"},   {at("missing.core"), "missing"},
                          {at("fifo"), "not-regular"}, {at("dir"), "not-regular"},
                          {at("link"), "not-regular"}, {at("big.core"), "too-large"},
                          {dotted, "copied"}};
    for (const Case &c : cases) {
        EXPECT_EQ(file_entry(b, c.path)["status"], c.status) << c.path;
    }
    const json ok = file_entry(b, at("ok.core"));
    EXPECT_EQ(ok["member"], "files" + at("ok.core"));
    EXPECT_EQ(b.file(ok["member"]), "core bytes\n");
    // No ".." component reaches the archive; the two names stay apart.
    const std::string m = file_entry(b, dotted)["member"];
    EXPECT_EQ(m.find("/../"), std::string::npos) << m;
    EXPECT_EQ(b.file(m), "core bytes\n");
    EXPECT_EQ(file_entry(b, at("big.core"))["size"], 5000);
}

TEST_F(FilesTest, MaxTotalStopsCopyingAndMarksIncomplete) {
    for (const char *n : {"1.core", "2.core", "3.core"}) {
        tech_cli_test::write_file(at(n), std::string(1000, 'x'));
    }
    register_dumps({at("1.core"), at("2.core"), at("3.core")});
    const ProgramResult r = bundle({"--max-total", "2500"});
    EXPECT_EQ(r.status, 1) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    EXPECT_EQ(file_entry(b, at("1.core"))["status"], "copied");
    EXPECT_EQ(file_entry(b, at("2.core"))["status"], "copied");
    EXPECT_EQ(file_entry(b, at("3.core"))["status"], "too-large");
    EXPECT_FALSE(b.manifest["complete"]);
}

TEST_F(FilesTest, UnreadableFile) {
    tech_cli_test::write_file(at("secret.core"), "x");
    chmod(at("secret.core").c_str(), 0000);
    register_dumps({at("secret.core")});
    // Root reads any file: the run drops to an unprivileged user for this one.
    std::vector<std::string> args = {TECH_BUNDLE_PATH, "--cli", runner_, "--output-dir", out_};
    if (geteuid() == 0) {
        for (const std::string &p : {root(), out_}) {
            chmod(p.c_str(), 0777);
        }
        // The working directory is that user's own: its spool is believed.
        for (const std::string &p : {root() + "/mng", workdir()}) {
            ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
        }
        args.insert(args.begin(),
                    {"env", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const ProgramResult r = run_program(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    const json f = file_entry(b, at("secret.core"));
    EXPECT_EQ(f["status"], "unreadable");
    EXPECT_TRUE(f["member"].is_null());
}

TEST_F(FilesTest, GrowingFileIsChanged) {
    const std::string path = at("growing.log");
    tech_cli_test::write_file(path, std::string(32 << 20, 'g'));
    register_dumps({path});
    const pid_t writer = tech_cli_test::fork_child([&] {
        alarm(60);
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        const std::string piece(4096, 'n');
        for (int i = 0; i < 200000 && fd >= 0; ++i) {
            if (write(fd, piece.data(), piece.size()) < 0) {
                return 1;
            }
            usleep(100);
        }
        return 0;
    });
    const ProgramResult r = bundle({});
    kill(writer, SIGKILL);
    int status = 0;
    tech_cli_test::wait_status(writer, 5000, &status);
    EXPECT_EQ(r.status, 0) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    const json f = file_entry(b, path);
    EXPECT_EQ(f["status"], "changed");
    // The member holds the size seen at the start, whole.
    EXPECT_EQ(file_size(b.top + "/" + f["member"].get<std::string>()), f["size"].get<uint64_t>());
}

TEST_F(FilesTest, SparseTwoGibFileIsStreamed) {
    if (under_valgrind()) {
        GTEST_SKIP() << "2 GiB through memcheck takes too long; the native run streams it";
    }
    const std::string path = at("sparse.core");
    ASSERT_EQ(run_tool({"truncate", "-s", "2G", path}).status, 0);
    register_dumps({path});
    const ProgramResult r = bundle({"--max-file", "3G", "--compression-level", "1"}, 150);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    // Memory stays small: the file is never held whole. A sanitizer's
    // shadow memory and quarantine (of the compressor's workers too) are
    // not the program's: the native run checks the figure.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    EXPECT_LT(ru.ru_maxrss, 64 * 1024) << "peak RSS of a child, KiB";
#endif
    const Bundle b = open_bundle(find_bundle(out_), false);
    const json f = file_entry(b, path);
    EXPECT_EQ(f["status"], "copied");
    EXPECT_EQ(f["size"], 2147483648ull);
    EXPECT_EQ(f["sha256"], "a7c744c13cc101ed66c29f672f92455547889cc586ce6d44fe76ae824958ea51");
    const ProgramResult listing = run_tool({"tar", "--zstd", "-tvf", b.archive});
    EXPECT_NE(listing.out.find("2147483648"), std::string::npos);
}

}  // namespace
}  // namespace bundle_test
