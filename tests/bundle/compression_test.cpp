// The bundle's compression: zstd by default (.tar.zst), gzip by option
// (.tar.gz), each read back with the system tar and sha256sum; members
// larger than one zstd job come out whole and in order through the
// compressor's workers; a failed archive write leaves no bundle.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <random>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

class CompressionTest : public BundleTest {
  protected:
    std::string at(const std::string &name) const { return root() + "/" + name; }
    // The first bytes of the archive.
    std::string magic(const std::string &archive, std::size_t n) const {
        return tech_cli_test::read_file(archive).substr(0, n);
    }
};

// Text that compresses well and random bytes that do not, len bytes each.
std::string text_bytes(std::size_t len) {
    std::string s;
    for (int i = 0; s.size() < len; ++i) {
        s += "%LINK-3-UPDOWN: Interface GigabitEthernet0/" + std::to_string(i % 48) +
             ", changed state to " + (i % 3 == 0 ? "down" : "up") + "\n";
    }
    s.resize(len);
    return s;
}

std::string random_bytes(std::size_t len, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string s(len, '\0');
    for (std::size_t i = 0; i + 8 <= len; i += 8) {
        const uint64_t v = gen();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

TEST_F(CompressionTest, MethodNamesTheFileAndTheManifest) {
    struct Case {
        std::vector<std::string> args;
        std::string suffix;
        std::string magic;  // the stream's first bytes
        std::string method;
        int level;
    };
    const std::vector<Case> cases = {
        {{}, ".tar.zst", "\x28\xb5\x2f\xfd", "zstd", 3},
        {{"--compression-level", "19", "--compression-threads", "1"},
         ".tar.zst",
         "\x28\xb5\x2f\xfd",
         "zstd",
         19},
        {{"--compression", "gzip"}, ".tar.gz", "\x1f\x8b", "gzip", 6},
        // The level may come before the method.
        {{"--compression-level", "1", "--compression", "gzip"}, ".tar.gz", "\x1f\x8b", "gzip", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.level));
        std::vector<std::string> args = {"--command", "show version"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult r = bundle(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string archive = find_bundle(out_);
        ASSERT_FALSE(archive.empty()) << r.err;
        EXPECT_EQ(archive_suffix_of(archive), c.suffix);
        EXPECT_EQ(magic(archive, c.magic.size()), c.magic);
        // The checksum file names the archive as it is called.
        const std::string base = archive.substr(archive.rfind('/') + 1);
        EXPECT_EQ(tech_cli_test::read_file(archive + ".sha256").substr(64), "  " + base + "\n");
        EXPECT_NE(r.err.find(base), std::string::npos) << r.err;
        const Bundle b = open_bundle(archive);
        EXPECT_EQ(b.manifest["options"].value("compression", ""), c.method);
        EXPECT_EQ(b.manifest["options"].value("compression_level", 0), c.level);
        EXPECT_EQ(command_output(b, "show version"), "version 1.0\nbuilt today\n");
        ASSERT_EQ(run_tool({"rm", "-rf", out_}).status, 0);
        mkdir(out_.c_str(), 0755);
    }
}

// Several members, each many zstd jobs long, mixing text and random bytes:
// the workers' output must come back in order and whole.
TEST_F(CompressionTest, LargeMixedMembersRoundTrip) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {at("big.log"), text_bytes(9u << 20)},
        {at("image.bin"), random_bytes(7u << 20, 1)},
        {at("mixed.core"), text_bytes(3u << 20) + random_bytes(5u << 20, 2) + text_bytes(1u << 20)},
        {at("small.txt"), "one line\n"},
    };
    std::string spool;
    for (const auto &[path, data] : files) {
        tech_cli_test::write_file(path, data);
        spool += path + "\n";
    }
    write_dump_spool(spool);
    for (const char *threads : {"1", "3"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        const ProgramResult r = bundle({"--compression-threads", threads}, 120);
        ASSERT_EQ(r.status, 0) << r.err;
        const Bundle b = open_bundle(find_bundle(out_));
        ASSERT_EQ(b.manifest["files"].size(), files.size());
        for (const auto &[path, data] : files) {
            const json f = file_entry(b, path);
            EXPECT_EQ(f["status"], "copied") << path;
            // Compared whole, not only by the checksums the bundle gives.
            EXPECT_TRUE(b.file(f["member"].get<std::string>()) == data) << path;
        }
        // Random bytes are not inflated much: zstd stores them raw.
        EXPECT_LT(file_size(b.archive), (7u + 5u + 2u) << 20);
        ASSERT_EQ(run_tool({"rm", "-rf", out_}).status, 0);
        mkdir(out_.c_str(), 0755);
    }
}

TEST_F(CompressionTest, BadCompressionOptionsExitTwo) {
    const std::vector<std::vector<std::string>> bad = {
        {"--compression", "xz"},
        {"--compression", ""},
        {"--compression", "gzip", "--compression-level", "10"},
        {"--compression-level", "10", "--compression", "gzip"},
        {"--compression-level", "0"},
        {"--compression-threads", "0"},
        {"--compression-threads", "many"},
    };
    for (const auto &args : bad) {
        std::vector<std::string> with = {"--command", "show clock"};
        with.insert(with.end(), args.begin(), args.end());
        const ProgramResult r = bundle(with);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_TRUE(list_dir(out_).empty());
}

// The compressed bytes are written by a thread of their own: a write that
// fails there (here a file-size limit, EFBIG) must still end the run with
// no bundle, not with a short archive under the final name.
TEST_F(CompressionTest, FailedArchiveWriteLeavesNoBundle) {
    const std::string path = at("noise.bin");
    tech_cli_test::write_file(path, random_bytes(8u << 20, 3));
    write_dump_spool(path + "\n");
    const std::string result = at("result");
    const pid_t pid = tech_cli_test::fork_child([&] {
        signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec: write gives EFBIG
        const rlimit lim{2u << 20, 2u << 20};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) {
            return 1;
        }
        const ProgramResult r = bundle({});
        tech_cli_test::write_file(result, std::to_string(r.status) + "\n" + r.err);
        return 0;
    });
    int status = 0;
    ASSERT_TRUE(tech_cli_test::wait_status(pid, static_cast<int>(120000 * slow_factor()), &status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string report = tech_cli_test::read_file(result);
    EXPECT_EQ(report.substr(0, 2), "3\n") << report;
    EXPECT_NE(report.find("File too large"), std::string::npos) << report;
    EXPECT_TRUE(list_dir(out_).empty());
}

}  // namespace
}  // namespace bundle_test
