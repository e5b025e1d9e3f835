// A store larger than any fixed buffer, with lines of hundreds of bytes
// across every read boundary and a last line without its line feed: both
// readers, tech-bundle and techsh, take every line whole.
#include <sys/stat.h>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

class StoreStreamTest : public BundleTest {
  protected:
    void SetUp() override {
        BundleTest::SetUp();
        // A 488-character path to a real file, in folders of legal length.
        std::string dir = root() + "/" + std::string(200, 'd');
        mkdir(dir.c_str(), 0755);
        long_path_ = dir + "/" + std::string(488 - dir.size() - 1, 'f');
        ASSERT_EQ(long_path_.size(), 488u);
        tech_cli_test::write_file(long_path_, "the last one\n");
        // One long command registered by 149,999 senders (none trusted, so
        // nothing runs), then the path, last and unterminated.
        command_ = "show " + std::string(470, 'c');
        std::string store;
        store.reserve(kLines * 500);
        for (int i = 1; i < kLines; ++i) {
            store += "cmd " + command_ + "\t" + std::to_string(1000 + i) + ":0\n";
        }
        store += "dump " + long_path_ + "\t0:0";
        write_store(store);
        chmod((workdir() + "/.tech_collected.txt").c_str(), 0600);
    }
    static constexpr int kLines = 150000;
    std::string long_path_;
    std::string command_;
};

TEST_F(StoreStreamTest, TechBundleReadsEveryLineWhole) {
    if (under_valgrind()) {
        GTEST_SKIP() << "75 MB through memcheck takes too long; the native run reads it";
    }
    ASSERT_GT(file_size(workdir() + "/.tech_collected.txt"), 64u << 20);
    // A bound far above the few seconds it takes: a reader that slows
    // down with the number of lines (or of senders of one text) misses it.
    const ProgramResult r = bundle({}, 60);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;  // the command is nobody's to run
    const Bundle b = open_bundle(find_bundle(out_), false);
    ASSERT_EQ(b.manifest["commands"].size(), 1u);
    const json c = b.manifest["commands"][0];
    EXPECT_EQ(c["text"], command_);
    EXPECT_EQ(c["status"], "untrusted");
    EXPECT_EQ(c["registered_by"].size(), static_cast<std::size_t>(kLines - 1));
    EXPECT_EQ(c["registered_by"].back(), std::to_string(1000 + kLines - 1) + ":0");
    ASSERT_EQ(b.manifest["files"].size(), 1u);
    EXPECT_EQ(b.manifest["files"][0]["path"], long_path_);
    EXPECT_EQ(b.manifest["files"][0]["status"], "copied");
    for (const json &reason : b.manifest["reasons"]) {
        EXPECT_EQ(reason.get<std::string>().find("not understood"), std::string::npos) << reason;
    }
}

TEST_F(StoreStreamTest, TechshListsEveryEntryWhole) {
    const std::string script = root() + "/session.tsh";
    tech_cli_test::write_file(script, "debug support\nshow tech-support current-business\nexit\n");
    const ProgramResult r = run_program({tech_cli_test::techsh_path(), script});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Collector store: 1 command, 1 dump file\n"
                         "  command    " +
                         command_ + "\n  dump file  " + long_path_ + "\n"),
              std::string::npos)
        << r.out.substr(0, 2000);
    EXPECT_EQ(r.out.find("not understood"), std::string::npos);
}

}  // namespace
}  // namespace bundle_test
