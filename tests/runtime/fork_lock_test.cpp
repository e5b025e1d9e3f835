// The library lock across fork: a child forked while another thread holds
// the lock, or while the forking thread itself holds it, can take it (and a
// command can be added) at once, and holds it exactly as often as its
// forking thread did. Every child runs under an alarm, so a lock that the
// fork left taken ends it by SIGALRM instead of hanging the test.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "proc_state.h"
#include "tech_cli.h"
#include "test_support.h"

// Unlocks by a thread that no longer holds the lock are made on purpose:
// they must fail with EPERM.
extern "C" const char *__tsan_default_suppressions() {
    return "mutex:tech_cli_unlock\n";
}

namespace {

using namespace std::chrono_literals;
using tech_cli_test::wait_child;

// Child exit codes.
constexpr int kAddFailed = 2;
constexpr int kUnlockFailed = 3;
constexpr int kStillHeld = 4;

struct ForkCase {
    const char *name;
    bool other_thread_holds;  // another thread holds the lock across the fork
    int own_depth;            // how often the forking thread holds it
};

void PrintTo(const ForkCase &c, std::ostream *os) {
    *os << c.name;
}

// In the child: the forking thread's holds are still its own (each unlock
// works, one more fails), and a command is added through the lock.
int child_checks(int own_depth) {
    alarm(5);
    tech_cmd_list list;
    tech_reg_cmdlist(&list);
    const bool added = tech_client_add_cmd(&list, "show clock", 10) != nullptr;
    tech_unreg_cmdlist(&list);
    if (!added) {
        return kAddFailed;
    }
    for (int i = 0; i < own_depth; ++i) {
        if (tech_cli_unlock() != 0) {
            return kUnlockFailed;
        }
    }
    if (tech_cli_unlock() != EPERM) {
        return kStillHeld;
    }
    return 0;
}

// Another thread that takes the lock, keeps it while the fork comes, and
// gives it back.
struct Holder {
    pid_t waiter = 0;  // the forking thread, which comes to wait for the lock
    std::atomic<bool> held{false};
    int lock_rc = -1;
    int unlock_rc = -1;
};

void *hold_for_a_while(void *arg) {
    auto *h = static_cast<Holder *>(arg);
    h->lock_rc = tech_cli_lock();
    h->held = true;
    // Kept until the forking thread waits for it: in the fork's handler, or
    // in its own tech_cli_lock before the fork.
    tech_cli_test::wait_blocked_in(getpid(), h->waiter, SYS_futex, 10000);
    h->unlock_rc = tech_cli_unlock();
    return nullptr;
}

class ForkLockTest : public tech_cli_test::TmpdirTest,
                     public ::testing::WithParamInterface<ForkCase> {};

TEST_P(ForkLockTest, ChildTakesTheLockAtOnce) {
    const ForkCase &c = GetParam();
    Holder holder;
    holder.waiter = tech_cli_test::own_tid();
    pthread_t holder_thread{};
    if (c.other_thread_holds) {
        // A plain thread, not std::thread: the state std::thread allocates
        // belongs to the thread, which the child lacks, so a memory checker
        // following the child would call it lost.
        ASSERT_EQ(pthread_create(&holder_thread, nullptr, hold_for_a_while, &holder), 0);
        while (!holder.held) {
            std::this_thread::yield();
        }
    }
    for (int i = 0; i < c.own_depth; ++i) {
        ASSERT_EQ(tech_cli_lock(), 0);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Straight to the kernel: a thread sanitizer would otherwise report
        // the parent's holder thread, absent in the child, as leaked.
        syscall(SYS_exit_group, child_checks(c.own_depth));
    }
    // The parent keeps its holds, and the lock works for it as before.
    for (int i = 0; i < c.own_depth; ++i) {
        EXPECT_EQ(tech_cli_unlock(), 0);
    }
    if (c.other_thread_holds) {
        ASSERT_EQ(pthread_join(holder_thread, nullptr), 0);
        EXPECT_EQ(holder.lock_rc, 0);
        EXPECT_EQ(holder.unlock_rc, 0);
    }
    EXPECT_EQ(tech_cli_lock(), 0);
    EXPECT_EQ(tech_cli_unlock(), 0);
    EXPECT_EQ(tech_cli_unlock(), EPERM);
    EXPECT_EQ(wait_child(pid), 0) << "128 + " << SIGALRM << " means the child hung on the lock";
}

INSTANTIATE_TEST_SUITE_P(Fork, ForkLockTest,
                         ::testing::Values(ForkCase{"nobody_holds", false, 0},
                                           ForkCase{"other_thread_holds", true, 0},
                                           ForkCase{"forking_thread_holds", false, 1},
                                           ForkCase{"forking_thread_holds_twice", false, 2},
                                           ForkCase{"forking_thread_holds_after_waiting", true, 1}),
                         [](const ::testing::TestParamInfo<ForkCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
