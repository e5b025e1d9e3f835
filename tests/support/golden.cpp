/*
 * Compares a test's output with an expected text stored in the source tree, or rewrites that text
 * when the environment asks for it. Substitutions run in opposite directions: comparing expands
 * placeholders into values, updating folds values back into placeholders.
 */
#include "golden.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"

#ifndef TECH_CLI_TESTS_DIR
#error "TECH_CLI_TESTS_DIR must name the source tree's tests folder"
#endif

namespace tech_cli_test {

namespace {

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    if (from.empty()) {
        return text;
    }
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not expanded again: replacing "a" by "aa" in "aba" gives "aabaa".
    for (std::size_t p = text.find(from); p != std::string::npos;
         p = text.find(from, p + to.size())) {
        text.replace(p, from.size(), to);
    }
    return text;
}

bool updating() {
    const char *v = std::getenv("UPDATE_GOLDEN");
    return v != nullptr && std::string(v) == "1";
}

}  // namespace

std::string tests_source_path(const std::string &rel) {
    return std::string(TECH_CLI_TESTS_DIR) + "/" + rel;
}

std::string golden_text(const std::string &rel, const GoldenSubstitutions &subs) {
    const std::string path = tests_source_path(rel);
    EXPECT_TRUE(exists(path)) << path << " is missing (UPDATE_GOLDEN=1 writes it)";
    std::string text = read_file(path);
    for (const auto &[placeholder, value] : subs) {
        text = replace_all(text, placeholder, value);
    }
    return text;
}

void expect_golden(const std::string &rel, const std::string &actual,
                   const GoldenSubstitutions &subs) {
    if (updating()) {
        std::string text = actual;
        // With the pair "@V@" and "1.2", an output "v1.2" is stored as "v@V@". Pairs apply in list
        // order, so an earlier one can change what a later one matches.
        for (const auto &[placeholder, value] : subs) {
            text = replace_all(text, value, placeholder);
        }
        write_file(tests_source_path(rel), text);
        EXPECT_EQ(read_file(tests_source_path(rel)), text) << "cannot write tests/" << rel;
        return;
    }
    EXPECT_EQ(actual, golden_text(rel, subs))
        << "differs from tests/" << rel << "; UPDATE_GOLDEN=1 rewrites it";
}

}  // namespace tech_cli_test
