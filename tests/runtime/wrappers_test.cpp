// Null-tolerant wrappers and the recursive library lock.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proc_state.h"
#include "runtime/lock.h"
#include "tech_cli.h"
#include "test_support.h"

// A failing allocation must come back as null here, not abort the run.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}
extern "C" const char *__tsan_default_options() {
    return "allocator_may_return_null=1";
}
// An unlock by a thread that does not hold the lock is tested on purpose:
// it must fail with EPERM and leave the lock with its holder.
extern "C" const char *__tsan_default_suppressions() {
    return "mutex:tech_cli_unlock\n";
}

namespace {

using namespace std::chrono_literals;

class WrappersTest : public tech_cli_test::TmpdirTest {};

TEST_F(WrappersTest, MallocHandsOutZeroedMemory) {
    constexpr std::size_t kSize = 4096;
    // Dirty a block first, so that a reused one shows whether it was cleared.
    auto *dirty = static_cast<unsigned char *>(tech_cli_malloc(kSize));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xa5, kSize);
    tech_cli_free(dirty);
    for (int round = 0; round < 4; ++round) {
        auto *block = static_cast<unsigned char *>(tech_cli_malloc(kSize));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::vector<unsigned char>(block, block + kSize),
                  std::vector<unsigned char>(kSize, 0));
        std::memset(block, 0x5a, kSize);
        tech_cli_free(block);
    }
}

TEST_F(WrappersTest, FailedMallocGivesNullAndLogsNothing) {
    volatile uint64_t huge = UINT64_MAX / 2;
    EXPECT_EQ(tech_cli_malloc(huge), nullptr);
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(WrappersTest, FreeOfNullDoesNothing) {
    tech_cli_free(nullptr);
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(WrappersTest, StrcmpOrdersNullFirstAndPassesLibcResultOn) {
    struct Case {
        const char *a;
        const char *b;
        int32_t expected;
    };
    const Case null_cases[] = {
        {nullptr, nullptr, 0}, {nullptr, "", -1},   {"", nullptr, 1},
        {nullptr, "abc", -1},  {"abc", nullptr, 1},
    };
    for (const Case &c : null_cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(tech_cli_strcmp(c.a, c.b), c.expected);
    }
    // Any other pair gives exactly what libc's strcmp gives at run time (the
    // compiler's folded constant may differ), not reduced to -1 or 1.
    int (*volatile libc_strcmp)(const char *, const char *) = std::strcmp;
    const std::pair<std::string, std::string> pairs[] = {
        {"", ""},      {"show clock", "show clock"},
        {"a", "b"},    {"b", "a"},
        {"abc", "ab"}, {"ab", "abc"},
        {"\xff", "a"}, {"", "x"},
    };
    for (const auto &[a, b] : pairs) {
        SCOPED_TRACE(a + " vs " + b);
        EXPECT_EQ(tech_cli_strcmp(a.c_str(), b.c_str()), libc_strcmp(a.c_str(), b.c_str()));
    }
}

TEST_F(WrappersTest, StrlenOfNullIsZero) {
    EXPECT_EQ(tech_cli_strlen(nullptr), 0);
    EXPECT_EQ(tech_cli_strlen(""), 0);
    EXPECT_EQ(tech_cli_strlen("show clock\n"), 11);
    const std::string long_text(100000, 'x');
    EXPECT_EQ(tech_cli_strlen(long_text.c_str()), 100000);
}

TEST_F(WrappersTest, RecursiveLockIsHeldUntilUnlockedAsOftenAsLocked) {
    ASSERT_EQ(tech_cli_lock(), 0);
    ASSERT_EQ(tech_cli_lock(), 0);

    std::atomic<bool> acquired{false};
    std::atomic<pid_t> other_tid{0};
    std::thread other([&] {
        other_tid = tech_cli_test::own_tid();
        EXPECT_EQ(tech_cli_lock(), 0);
        acquired = true;
        EXPECT_EQ(tech_cli_unlock(), 0);
    });
    // The other thread waits for the lock now.
    ASSERT_TRUE(tech_cli_test::wait_until([&] { return other_tid != 0; }));
    EXPECT_TRUE(tech_cli_test::wait_blocked_in(getpid(), other_tid, SYS_futex));
    EXPECT_FALSE(acquired);
    EXPECT_EQ(tech_cli_unlock(), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(acquired) << "released after one of two unlocks";
    EXPECT_EQ(tech_cli_unlock(), 0);
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(WrappersTest, UnlockByNonOwnerFailsAndLeavesTheLockWithItsHolder) {
    ASSERT_EQ(tech_cli_lock(), 0);
    int32_t foreign = 0;
    std::thread other([&] { foreign = tech_cli_unlock(); });
    other.join();
    EXPECT_EQ(foreign, EPERM);

    // Still held here: another thread cannot take it.
    std::atomic<bool> acquired{false};
    std::atomic<pid_t> waiter_tid{0};
    std::thread waiter([&] {
        waiter_tid = tech_cli_test::own_tid();
        EXPECT_EQ(tech_cli_lock(), 0);
        acquired = true;
        tech_cli_unlock();
    });
    ASSERT_TRUE(tech_cli_test::wait_until([&] { return waiter_tid != 0; }));
    EXPECT_TRUE(tech_cli_test::wait_blocked_in(getpid(), waiter_tid, SYS_futex));
    EXPECT_FALSE(acquired);
    EXPECT_EQ(tech_cli_unlock(), 0);
    waiter.join();
    EXPECT_TRUE(acquired);

    EXPECT_EQ(tech_cli_unlock(), EPERM) << "nobody holds it now";
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(WrappersTest, ManyThreadsAddUpUnderTheLock) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    long counter = 0;  // guarded by the library lock only
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                EXPECT_EQ(tech_cli_lock(), 0);
                EXPECT_EQ(tech_cli_lock(), 0);
                ++counter;
                tech_cli_unlock();
                tech_cli_unlock();
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// The recursive kind fails only when its count is exhausted; an
// error-checking mutex locked twice gives the same path through the code.
TEST_F(WrappersTest, LockFailureIsLoggedAndReturnsMinusOne) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);

    ASSERT_EQ(tech_cli::lock_logged(&mutex), 0);
    EXPECT_EQ(tech_cli::lock_logged(&mutex), -1);
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{std::string("tech-cli-lib: tech_cli_lock pthread_mutex_lock "
                                                   "fail, err: ") +
                                       std::strerror(EDEADLK) + ".\r\n"});
    pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
}

}  // namespace
