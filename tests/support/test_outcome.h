// A test program's verdict for CTest, from its cases' results. CTest keeps
// one status per program; a skipped case must neither hide a failed one nor
// turn a program whose other cases passed into one that "did not run".
#pragma once

#include <gtest/gtest.h>

#ifndef TECH_CLI_TEST_SKIP_CODE
#error "TECH_CLI_TEST_SKIP_CODE comes from tests/CMakeLists.txt"
#endif

namespace tech_cli_test {

// The exit code of a program whose every case skipped; CTest's
// SKIP_RETURN_CODE of each test program.
constexpr int kSkipExitCode = TECH_CLI_TEST_SKIP_CODE;

enum class Outcome { passed, failed, skipped };

// failed: a case failed, or something outside the cases did (an
// environment's set-up, a failure between cases).
// Skips never decide on their own: a program is Skipped only when nothing
// passed, since that is all CTest's status can say.
constexpr Outcome outcome_of(bool failed, int passed) {
    if (failed) {
        return Outcome::failed;
    }
    return passed > 0 ? Outcome::passed : Outcome::skipped;
}

inline Outcome outcome_of(const ::testing::UnitTest &unit) {
    return outcome_of(unit.Failed(), unit.successful_test_count());
}

// What main returns: GoogleTest's own non-zero result stands.
constexpr int exit_code(int run_all_tests_result, Outcome outcome) {
    if (run_all_tests_result != 0 || outcome == Outcome::failed) {
        return 1;
    }
    return outcome == Outcome::skipped ? kSkipExitCode : 0;
}

}  // namespace tech_cli_test
