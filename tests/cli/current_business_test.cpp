// The current-business hook: registration records, the command function,
// and a handler swapped while engine threads walk and run the command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hostsim.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::TmpdirTest;

// Records of this many swaps stay below the debug log's size limit.
constexpr int kMaxSwaps = 1000;

std::atomic<int> g_a_calls{0};
std::atomic<int> g_b_calls{0};
std::atomic<void *> g_last_arg{nullptr};

void handler_a(void *arg) {
    ++g_a_calls;
    g_last_arg = arg;
}
void handler_b(void *) {
    ++g_b_calls;
}

std::string status_record(tech_current_hb_fn fn) {
    char buf[128];
    // No tech_client_init in this process: the name field stays empty.
    std::snprintf(buf, sizeof buf, "tech-cli-lib(%d: ): tech reg status func %p.\r\n", getpid(),
                  reinterpret_cast<void *>(fn));
    return buf;
}

class CurrentBusiness : public TmpdirTest {
  protected:
    void SetUp() override {
        TmpdirTest::SetUp();
        hs_reset();
        tech_lib_cmd_init();
        tech_reg_status_func(nullptr);
        clear_log();
        g_a_calls = 0;
        g_b_calls = 0;
        g_last_arg = nullptr;
    }
    void TearDown() override {
        tech_reg_status_func(nullptr);
        TmpdirTest::TearDown();
    }
};

TEST_F(CurrentBusiness, RegistrationStoresReplacesAndClearsTheHandler) {
    tech_reg_status_func(handler_a);
    EXPECT_EQ(g_tech_show_current_hb, handler_a);
    tech_reg_status_func(handler_b);
    EXPECT_EQ(g_tech_show_current_hb, handler_b);
    tech_reg_status_func(nullptr);
    EXPECT_EQ(g_tech_show_current_hb, nullptr);
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{status_record(handler_a), status_record(handler_b),
                                        status_record(nullptr)}));
}

TEST_F(CurrentBusiness, CommandCallsTheHandlerWithTheArgumentUnchanged) {
    int token = 0;
    tech_show_current_command(&token);  // no handler: nothing happens
    EXPECT_EQ(g_a_calls, 0);

    tech_reg_status_func(handler_a);
    tech_show_current_command(&token);
    EXPECT_EQ(g_a_calls, 1);
    EXPECT_EQ(g_last_arg, &token);
    tech_show_current_command(nullptr);
    EXPECT_EQ(g_a_calls, 2);
    EXPECT_EQ(g_last_arg, nullptr);

    tech_reg_status_func(handler_b);
    tech_show_current_command(&token);
    EXPECT_EQ(g_a_calls, 2);
    EXPECT_EQ(g_b_calls, 1);
}

// One thread swaps the handler while two others walk "show tech-support"
// and run the current-business command in sessions, as engine threads do.
// Every walk sees one whole state, and only real handlers are ever called.
TEST_F(CurrentBusiness, HandlerSwappedWhileEngineThreadsWalk) {
    constexpr int kWalks = 300;
    std::atomic<int> walkers_done{0};
    std::atomic<int> bad_offers{0};
    int swaps = 0;

    std::thread swapper([&] {
        const tech_current_hb_fn order[] = {handler_a, nullptr, handler_b, nullptr};
        while (walkers_done < 2 && swaps < kMaxSwaps)
            tech_reg_status_func(order[swaps++ % 4]);
    });
    auto walker = [&] {
        hs_session *s = hs_session_new(nullptr);
        EXPECT_EQ(hs_session_set_mode(s, "debug_support"), 0);
        for (int i = 0; i < kWalks; ++i) {
            char buf[256];
            size_t n = hs_offers("debug_support", "show tech-support", buf, sizeof buf);
            std::string got = buf;
            if (!(n == 0 && got.empty()) &&
                !(n == 1 && got == "current-business\tCurrent business command\n"))
                ++bad_offers;
            hs_session_line(s, "show tech-support current-business");
            tech_show_current_command(s);
        }
        hs_session_free(s);
        ++walkers_done;
    };
    std::thread w1(walker);
    std::thread w2(walker);
    w1.join();
    w2.join();
    swapper.join();
    EXPECT_EQ(bad_offers, 0);
    EXPECT_EQ(log_messages().size(), static_cast<size_t>(swaps));
}

}  // namespace
