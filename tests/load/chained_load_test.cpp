// A chained run of 1000 commands on the stand-in engine's worker thread: it
// completes with every output under its banner in order, signals one thread
// end, and returns all it allocated (checked here on the heap's own counters
// in a plain build; the sanitizer and valgrind runs check the same test for
// leaks at exit).
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostsim.h"
#include "tech_cli.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LOAD_SANITIZED 1
#endif
#endif
#ifndef LOAD_SANITIZED
#define LOAD_SANITIZED 0
#endif

namespace {

constexpr int kCommands = 1000;
constexpr int kWaitMs = 120000;

std::string name_of(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "load c%04d", i);
    return buf;
}

void print_own_name(hs_exec *ex, void *user) {
    hs_out_printf(ex, "output of c%04d\n", static_cast<int>(reinterpret_cast<intptr_t>(user)));
}

std::string banner(const std::string &cmd) {
    return "\r\n------------------ " + cmd + " ------------------\r\n\r\n";
}

class ChainedLoadTest : public tech_cli_test::TmpdirTest {
  protected:
    void SetUp() override {
        TmpdirTest::SetUp();
        hs_reset();
        define_commands();
        for (int i = 0; i < kCommands; ++i) {
            names_.push_back(name_of(i));
        }
        for (const auto &n : names_) {
            cmds_.push_back(n.c_str());
        }
        cmds_.push_back(nullptr);
    }
    void TearDown() override {
        hs_lumo_wait_idle(kWaitMs);
        hs_reset();
        TmpdirTest::TearDown();
    }
    static void define_commands() {
        for (int i = 0; i < kCommands; ++i) {
            ASSERT_EQ(hs_define("exec", name_of(i).c_str(), "load test command", print_own_name,
                                reinterpret_cast<void *>(static_cast<intptr_t>(i))),
                      0);
        }
    }
    // One whole run on display d; true when it ended.
    bool run(hs_display *d) {
        int engine_arg = 0;
        tech_client_execute_cmd_lumo_thread(&engine_arg, d, cmds_.data());
        bool ended = hs_display_wait_thread_end(d, 1, kWaitMs) == 0;
        return hs_lumo_wait_idle(kWaitMs) == 0 && ended;
    }

    std::vector<std::string> names_;
    std::vector<const char *> cmds_;
};

TEST_F(ChainedLoadTest, ThousandCommandsComplete) {
    hs_display *d = hs_display_new();
    ASSERT_TRUE(run(d)) << "the run did not end";
    EXPECT_EQ(hs_display_count(d, HS_EV_THREAD_END), 1u);

    std::string want;
    for (int i = 0; i < kCommands; ++i) {
        char out[32];
        std::snprintf(out, sizeof out, "output of c%04d\n", i);
        want += banner(names_[static_cast<std::size_t>(i)]) + out;
    }
    size_t len = 0;
    char *text = hs_display_text(d, &len);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(std::string(text, len) == want)
        << "display text differs from the expected " << want.size() << " bytes (got " << len << ")";
    std::free(text);

    // The engine saw "enable\r" and then each command once, in list order.
    ASSERT_EQ(hs_exec_count(), static_cast<size_t>(kCommands + 1));
    hs_exec_rec rec;
    ASSERT_EQ(hs_exec_get(0, &rec), 0);
    EXPECT_EQ(rec.op, HS_OP_LUMO);
    EXPECT_STREQ(rec.cmd, "enable\r");
    for (int i = 0; i < kCommands; ++i) {
        ASSERT_EQ(hs_exec_get(static_cast<size_t>(i + 1), &rec), 0);
        EXPECT_EQ(rec.op, HS_OP_LUMO);
        EXPECT_EQ(rec.cmd, names_[static_cast<std::size_t>(i)] + "\n");
        EXPECT_EQ(rec.result, 0);
    }
    // The normal end is the last record. (The records of the additions hold
    // each command's line feed, so the log is checked as text here.)
    const std::string end =
        "tech-cli-lib: failed in func: tech_client_show_result_lumo_thread, line: 353\n";
    const std::string log = log_text();
    ASSERT_GE(log.size(), end.size());
    EXPECT_EQ(log.substr(log.size() - end.size()), end);
    EXPECT_EQ(log.find(end), log.size() - end.size()) << "the run ended more than once";
    hs_display_free(d);
}

// A second run of the same size leaves the heap where the first left it:
// the run record, its list head and the thousand entries all went back.
TEST_F(ChainedLoadTest, RunReturnsWhatItAllocated) {
    if (LOAD_SANITIZED) {
        GTEST_SKIP() << "the sanitizer's allocator keeps its own books; it checks leaks at exit";
    }
    // Without defined commands every command gets the engine's unknown-
    // command text: the run allocates the same in the library, while the
    // engine's logs, cleared by a reset, keep the capacity of the first run.
    hs_reset();
    auto one_run = [&] {
        hs_display *d = hs_display_new();
        const bool ended = run(d);
        hs_display_free(d);
        hs_reset();
        malloc_trim(0);
        return ended;
    };
    ASSERT_TRUE(one_run());
    const long long after_first = static_cast<long long>(mallinfo2().uordblks);
    ASSERT_TRUE(one_run());
    const long long after_second = static_cast<long long>(mallinfo2().uordblks);
    const long long entries = static_cast<long long>(sizeof(tech_cmd_node)) * kCommands;
    std::printf("[ figures  ] heap in use after one run %lld, after two %lld (entries: %lld)\n",
                after_first, after_second, entries);
    EXPECT_LT(after_second - after_first, 32 * 1024)
        << "a run of " << kCommands << " commands kept heap memory";
}

}  // namespace
