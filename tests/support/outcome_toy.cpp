// A program of cases that pass, skip and fail on purpose, built with the
// shared test main: the outcome test runs it under CTest with filters that
// pick its cases and checks the verdict CTest reports.
#include <gtest/gtest.h>

namespace {

TEST(Toy, Passes) {
    SUCCEED();
}

TEST(Toy, Skips) {
    GTEST_SKIP() << "skipped on purpose";
}

TEST(Toy, Fails) {
    ADD_FAILURE() << "failed on purpose";
}

TEST(Toy, SkipsAfterAFailure) {
    ADD_FAILURE() << "failed on purpose";
    GTEST_SKIP() << "then skipped";
}

}  // namespace
