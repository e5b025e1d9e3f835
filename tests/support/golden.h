// Golden files: an output compared with a checked-in expected text below
// tests/. Run a test with UPDATE_GOLDEN=1 to write what it produced into
// its golden files instead, then review the diff before committing:
//   UPDATE_GOLDEN=1 ctest --preset dev -R 'tree_test|techsh_test'
// The golden tests: cli/golden/tree_tables.out (the command-tree tables),
// integration/golden/session.tsh and .out (a techsh session), and
// examples/demo.tsh with integration/golden/demo.out (the demo's).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tech_cli_test {

// Text that differs between builds, written in a golden file as a
// placeholder: {"@VERSION@", TECH_CLI_VERSION_STRING}.
using GoldenSubstitutions = std::vector<std::pair<std::string, std::string>>;

// Path of a file below the source tree's tests/ folder.
std::string tests_source_path(const std::string &rel);

// The golden file's text with its placeholders replaced.
std::string golden_text(const std::string &rel, const GoldenSubstitutions &subs = {});

// Expects actual to equal the golden file rel (a path below tests/). With
// UPDATE_GOLDEN=1 in the environment it writes actual there instead, the
// substituted texts turned back into their placeholders.
void expect_golden(const std::string &rel, const std::string &actual,
                   const GoldenSubstitutions &subs = {});

}  // namespace tech_cli_test
