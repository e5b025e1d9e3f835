// What tech-bundle says: a usage error names the problem on one line, and
// the closing summary counts in words and ends with the verdict that the
// exit status gives.
#include "bundle_fixture.h"

namespace bundle_test {
namespace {

class MessagesTest : public BundleTest {
  protected:
    // The summary line ("wrote ..."), without its line end; "" when none.
    static std::string summary_of(const ProgramResult &r) {
        // Searching for the prefix together with "wrote " skips whatever else stderr holds before
        // the summary.
        const std::size_t at = r.err.find("tech-bundle: wrote ");
        if (at == std::string::npos) {
            return "";
        }
        const std::size_t end = r.err.find('\n', at);
        // Only "tech-bundle: " is dropped. It holds a ": " of its own, and the summary test splits
        // the line at the first one.
        const std::size_t from = at + std::strlen("tech-bundle: ");
        // substr takes a length, not an end position; npos is passed on as it is and means the
        // rest of the text.
        return r.err.substr(from, end == std::string::npos ? end : end - from);
    }
};

TEST_F(MessagesTest, UsageErrorsNameTheProblemAndTheAcceptedValues) {
    const struct {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"--jobs", "0"}, "bad value for --jobs: '0' (a whole number from 1 to 256)"},
        {{"--jobs=x"}, "bad value for --jobs: 'x' (a whole number from 1 to 256)"},
        {{"--compression-threads", "300"},
         "bad value for --compression-threads: '300' (a whole number from 1 to 256)"},
        {{"--compression", "lz4"}, "bad value for --compression: 'lz4' (zstd or gzip)"},
        {{"--timeout", "-1"}, "bad value for --timeout: '-1' (seconds above 0)"},
        {{"--command", "show clock", "stray"}, "unexpected argument 'stray'"},
        {{"-"}, "unexpected argument '-'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--command"}, "option --command needs a value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        const ProgramResult r = bundle(c.args);
        EXPECT_EQ(r.status, 2);
        // The whole of stderr is compared, so a warning or a second error line fails the case too.
        EXPECT_EQ(r.err, std::string("tech-bundle: ") + c.said + "\nTry 'tech-bundle --help'.\n");
    }
    // Nothing empties the folder between the cases, so one check at the end covers them all.
    EXPECT_TRUE(list_dir(out_).empty());
}

TEST_F(MessagesTest, SummaryCountsInWordsAndEndsWithTheVerdict) {
    tech_cli_test::write_file(root() + "/one.core", "core");
    // One file is registered for the whole test: cases with --no-registrations count "0 files",
    // the one without counts "1 file (1 copied)".
    write_dump_spool(root() + "/one.core\n");
    const struct {
        std::vector<std::string> args;
        int status;
        const char *counts;  // between "wrote PATH: " and "; root"
        const char *verdict;
    } cases[] = {
        {{"--no-registrations", "--command", "show clock"},
         0,
         "1 command (1 ok), 0 files",
         "complete"},
        {{"--command", "show clock", "--command", "show version"},
         0,
         "2 commands (2 ok), 1 file (1 copied)",
         "complete"},
        // A command that failed: written whole, yet not ok, as the exit
        // status says.
        {{"--no-registrations", "--command", "show clock", "--command", "fail"},
         1,
         "2 commands (1 ok, 1 failed), 0 files",
         "incomplete"},
        {{"--no-registrations"}, 1, "0 commands, 0 files", "incomplete"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.counts);
        // The cases share one output folder; emptying it leaves find_bundle only the bundle of
        // this case.
        ASSERT_EQ(run_tool({"rm", "-rf", out_}).status, 0);
        mkdir(out_.c_str(), 0755);
        const ProgramResult r = bundle(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string line = summary_of(r);
        const std::size_t colon = line.find(": ");
        // With no summary the line is empty and colon is npos; going on, colon + 2 would wrap to
        // 1, past the end, and substr would throw.
        ASSERT_NE(colon, std::string::npos) << r.err;
        EXPECT_EQ(line.substr(0, colon), "wrote " + find_bundle(out_));
        // The first case expects "1 command (1 ok), 0 files; root ROOT; complete", with ROOT the
        // test's root, and nothing after the verdict.
        EXPECT_EQ(line.substr(colon + 2),
                  std::string(c.counts) + "; root " + root() + "; " + c.verdict);
    }
}

}  // namespace
}  // namespace bundle_test
