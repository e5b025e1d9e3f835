// Fixture of the run tests: a stand-in engine reset for each test, one
// display, commands with fixed outputs, and readers of what reached the
// display and what the engine was asked to execute.
#pragma once

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "collect_fixture.h"
#include "hostsim.h"

namespace collect_test {

// A display event as one comparable text: "print:<text>", "flush",
// "page-all" or "thread-end".
inline std::vector<std::string> display_events(hs_display *d) {
    std::vector<std::string> out;
    const std::size_t n = hs_display_event_count(d);
    for (std::size_t i = 0; i < n; ++i) {
        char *text = nullptr;
        std::size_t len = 0;
        switch (hs_display_event(d, i, &text, &len)) {
            case HS_EV_PRINT:
                out.push_back("print:" + std::string(text, len));
                break;
            case HS_EV_FLUSH:
                out.push_back("flush");
                break;
            case HS_EV_PAGE_ALL:
                out.push_back("page-all");
                break;
            case HS_EV_THREAD_END:
                out.push_back("thread-end");
                break;
            default:
                out.push_back("?");
        }
        std::free(text);
    }
    return out;
}

inline std::string print(const std::string &text) {
    return "print:" + text;
}

inline std::string banner(const std::string &cmd) {
    return print("\r\n------------------ " + cmd + " ------------------\r\n\r\n");
}

inline std::vector<hs_exec_rec> engine_calls() {
    std::vector<hs_exec_rec> out(hs_exec_count());
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(hs_exec_get(i, &out[i]), 0);
    }
    return out;
}

class RunTest : public CollectTest {
  protected:
    void SetUp() override {
        CollectTest::SetUp();
        hs_reset();
        display_ = hs_display_new();
    }
    void TearDown() override {
        // A run a failed test left behind must not reach the next test.
        EXPECT_EQ(hs_lumo_wait_idle(10000), 0);
        hs_display_free(display_);
        CollectTest::TearDown();
    }

    // Defines a command of mode "exec" whose output is the given text.
    void define(const char *words, std::string output) {
        outputs_.push_back(std::move(output));
        ASSERT_EQ(hs_define("exec", words, "test command", write_output, &outputs_.back()), 0)
            << words;
    }

    hs_display *display() const { return display_; }
    std::vector<std::string> events() const { return display_events(display_); }
    std::string cmd_path() const { return path("/mng/tech_support/.tech_cmd_path"); }

  private:
    static void write_output(hs_exec *ex, void *user) {
        const auto *text = static_cast<const std::string *>(user);
        hs_out_write(ex, text->data(), text->size());
    }

    hs_display *display_ = nullptr;
    std::deque<std::string> outputs_;  // stable addresses for the commands
};

}  // namespace collect_test
