// The percentage cmake/quiet_run.sh shows while a build's output goes to
// its log: the highest "[ NN%]" so far, a line at each quarter when the
// output is not a terminal, in place on one.
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using tech_cli_test::ProgramResult;
using tech_cli_test::read_file;
using tech_cli_test::run_program;

const std::string kScript = std::string(TECH_CLI_SOURCE_DIR) + "/cmake/quiet_run.sh";

// A build's output: its percentages out of order, as parallel jobs print
// them, among other lines.
constexpr char kBuild[] =
    "echo '-- Configuring done'; "
    "for p in '  3' ' 10' '  7' ' 26' ' 25' ' 49' ' 50' ' 99' '100'; do "
    "echo \"[$p%] Building CXX object x.o\"; echo 'a warning' >&2; done";

class QuietProgressTest : public tech_cli_test::TmpdirTest {};

TEST_F(QuietProgressTest, ShowsTheHighestPercentageAtEachQuarter) {
    const std::string log = root() + "/build.log";
    const ProgramResult r = run_program({"bash", kScript, log, "Building", "sh", "-c", kBuild});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Building (output in " + log +
                  ") ...\n"
                  "Building: 3%\nBuilding: 26%\nBuilding: 50%\nBuilding: 99%\nBuilding: 100%\n");
    EXPECT_EQ(r.err, "");
    const std::string kept = read_file(log);
    EXPECT_EQ(tech_cli_test::count_of(kept, "Building CXX object"), 9u) << kept;
    EXPECT_EQ(tech_cli_test::count_of(kept, "a warning\n"), 9u) << kept;
    EXPECT_EQ(kept.rfind("-- Configuring done\n", 0), 0u) << kept;
}

// On a terminal one line is rewritten in place and ended once.
TEST_F(QuietProgressTest, RewritesOneLineOnATerminal) {
    const std::string log = root() + "/build.log";
    const std::string inner = "bash '" + kScript + "' '" + log + "' Building sh -c \"" +
                              "for p in ' 10' '  5' ' 60' '100'; do echo \\\"[\\$p%] x\\\"; done\"";
    // Through the shell, which memcheck passes do not follow, like script(1).
    const ProgramResult r = run_program({"bash", "-c", "exec script -qec \"$0\" /dev/null", inner});
    if (r.status == 127 || (r.status != 0 && r.out.empty())) {
        GTEST_SKIP() << "script(1) cannot give the script a terminal here: " << r.err;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // script(1) turns each line feed into CR LF.
    EXPECT_NE(r.out.find("Building:  10%\rBuilding:  60%\rBuilding: 100%\r\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(tech_cli_test::count_of(r.out, "Building:  10%"), 1u) << r.out;
}

}  // namespace
