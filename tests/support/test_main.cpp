// The main of every test program. GoogleTest's own main exits 0 whenever
// nothing failed, and CTest can only see one verdict per program, so the
// exit code carries it:
//   1  a case failed (or something outside a case did): Failed, whatever
//      else skipped;
//   TECH_CLI_TEST_SKIP_CODE  no case failed and none passed (every selected
//      case skipped, or none was selected): CTest's Skipped, "did not run";
//   0  no case failed and at least one passed: Passed, the skipped ones
//      listed at the end of the output.
#include <gtest/gtest.h>

#include <cstdio>

#include "test_outcome.h"

namespace {

// Prints why the program reports a skip, after GoogleTest's own summary.
class SkipSummary : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest &unit) override {
        const tech_cli_test::Outcome outcome = tech_cli_test::outcome_of(unit);
        if (outcome == tech_cli_test::Outcome::skipped) {
            std::printf("%s\n", unit.test_to_run_count() == 0
                                    ? "no case was selected: reported as skipped"
                                    : "every case that ran skipped: reported as skipped");
        } else if (outcome == tech_cli_test::Outcome::passed && unit.skipped_test_count() > 0) {
            std::printf("%d of %d cases skipped (listed above); the rest passed\n",
                        unit.skipped_test_count(), unit.test_to_run_count());
        }
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
    unit.listeners().Append(new SkipSummary);  // the registry owns it
    const int ret = RUN_ALL_TESTS();
    if (GTEST_FLAG_GET(list_tests)) {
        return ret;
    }
    return tech_cli_test::exit_code(ret, tech_cli_test::outcome_of(unit));
}
