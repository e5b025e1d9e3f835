// Allocation and lock failures inside the list and run code. The test
// program links the library's objects statically with malloc, free and
// pthread_mutex_lock wrapped (-Wl,--wrap), so a failure can be injected into
// exactly the calls the library makes, while the test framework and the
// stand-in engine (shared libraries) allocate and lock as usual.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "run_fixture.h"
#include "tech_cli.h"

extern "C" {
void *__real_malloc(size_t size);
void __real_free(void *ptr);
int __real_pthread_mutex_lock(pthread_mutex_t *mutex);

namespace {
// Number of further calls to let through before the one that fails; -1
// means none fails.
std::atomic<int> g_malloc_fail_in{-1};
std::atomic<int> g_lock_fail_in{-1};
// Blocks handed out and given back while counting, to prove that a refused
// call frees what it allocated.
std::atomic<bool> g_counting{false};
std::atomic<int> g_live{0};

bool fires(std::atomic<int> &countdown) {
    int n = countdown.load();
    while (n >= 0) {
        if (countdown.compare_exchange_weak(n, n - 1)) {
            return n == 0;
        }
    }
    return false;
}
}  // namespace

void *__wrap_malloc(size_t size) {
    if (fires(g_malloc_fail_in)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __real_malloc(size);
    if (p != nullptr && g_counting) {
        ++g_live;
    }
    return p;
}

void __wrap_free(void *ptr) {
    if (ptr != nullptr && g_counting) {
        --g_live;
    }
    __real_free(ptr);
}

int __wrap_pthread_mutex_lock(pthread_mutex_t *mutex) {
    if (fires(g_lock_fail_in)) {
        return EAGAIN;
    }
    return __real_pthread_mutex_lock(mutex);
}
}  // extern "C"

namespace {

using collect_test::RunTest;

class AllocFaultTest : public RunTest {
  protected:
    void SetUp() override {
        RunTest::SetUp();
        tech_reg_cmdlist(&list_);
        g_live = 0;
        g_counting = true;
    }
    void TearDown() override {
        g_counting = false;
        g_malloc_fail_in = -1;
        g_lock_fail_in = -1;
        tech_unreg_cmdlist(&list_);
        RunTest::TearDown();
    }
    tech_cmd_list list_;
};

const std::string kNoMemory = std::strerror(ENOMEM);

TEST_F(AllocFaultTest, AddCmdWithoutMemoryLogsAndLeavesTheListAlone) {
    ASSERT_NE(tech_client_add_cmd(&list_, "show clock", 10), nullptr);
    clear_log();
    g_malloc_fail_in = 0;
    EXPECT_EQ(tech_client_add_cmd(&list_, "show version", 12), nullptr);
    EXPECT_EQ(records(), std::vector<std::string>{"tech-cli-lib: tech_client_add_cmd malloc fail, "
                                                  "err: " +
                                                  kNoMemory + ".\r\n"});
    EXPECT_EQ(collect_test::texts(&list_), std::vector<std::string>{"show clock\n"});
}

TEST_F(AllocFaultTest, AddCmdWhoseLockFailsFreesTheEntry) {
    g_lock_fail_in = 0;
    EXPECT_EQ(tech_client_add_cmd(&list_, "show clock", 10), nullptr);
    EXPECT_EQ(g_live, 0) << "the refused entry was not freed";
    EXPECT_EQ(records(), (std::vector<std::string>{
                             "tech-cli-lib: tech_cli_lock pthread_mutex_lock fail, err: " +
                                 std::string(std::strerror(EAGAIN)) + ".\r\n",
                             "tech-cli-lib: fail to tech_lock in func: tech_client_add_cmd, "
                             "line: 117.\r\n"}));
    EXPECT_TRUE(collect_test::texts(&list_).empty());
    // The lock was never taken, so the next addition goes through.
    EXPECT_NE(tech_client_add_cmd(&list_, "show clock", 10), nullptr);
}

// The record is the first allocation of tech_client_arg_init, the list head
// the second; each failure has its own line, and nothing is left allocated.
TEST_F(AllocFaultTest, ArgInitReportsEachFailedAllocation) {
    const char *cmds[] = {"show clock", nullptr};
    int engine_arg = 0;
    struct Case {
        int fail_in;
        int line;
    };
    for (const Case c : {Case{0, 279}, Case{1, 285}}) {
        SCOPED_TRACE(c.line);
        clear_log();
        g_malloc_fail_in = c.fail_in;
        EXPECT_EQ(tech_client_arg_init(&engine_arg, display(), cmds), nullptr);
        EXPECT_EQ(g_live, 0);
        EXPECT_EQ(records(),
                  std::vector<std::string>{"tech-cli-lib: failed in func: tech_client_arg_init, "
                                           "line: " +
                                           std::to_string(c.line) + "\n"});
    }
}

TEST_F(AllocFaultTest, ChainedRunWithoutARecordEndsTheThreadOnce) {
    const char *cmds[] = {"show clock", nullptr};
    int engine_arg = 0;
    g_malloc_fail_in = 0;
    tech_client_execute_cmd_lumo_thread(&engine_arg, display(), cmds);
    EXPECT_EQ(
        records(),
        (std::vector<std::string>{
            "tech-cli-lib: failed in func: tech_client_arg_init, line: 279\n",
            "tech-cli-lib: failed in func: tech_client_execute_cmd_lumo_thread, line: 405\n"}));
    EXPECT_EQ(hs_exec_count(), 0u) << "nothing may be submitted";
    EXPECT_EQ(events(), std::vector<std::string>{"thread-end"});
}

}  // namespace
