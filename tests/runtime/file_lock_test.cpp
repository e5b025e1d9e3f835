// The whole-file lock wait that the registration, the collector's drain
// and tech-bundle share, against a lock held by another process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "runtime/deadline.h"
#include "runtime/file_lock.h"
#include "runtime/unique_fd.h"
#include "test_support.h"

namespace {

using tech_cli::Deadline;
using tech_cli::LockWait;
using tech_cli::UniqueFd;
using tech_cli_test::Pipe;

// A child that takes the write lock on the whole of path, says so on a
// pipe, and keeps it until it reads a byte (or is killed by its pid).
class Holder {
  public:
    explicit Holder(const std::string &path) {
        pid_ = tech_cli_test::fork_child([&] {
            ready_.close_read();
            go_.close_write();
            ::alarm(60);
            const UniqueFd fd(::open(path.c_str(), O_RDWR));
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char ok = fd.valid() && ::fcntl(fd.get(), F_SETLK, &lock) == 0 ? '1' : '0';
            (void)!::write(ready_.w, &ok, 1);
            char byte = 0;
            (void)!::read(go_.r, &byte, 1);
            return 0;
        });
        ready_.close_write();
        go_.close_read();
    }
    ~Holder() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        tech_cli_test::wait_status(pid_, 10000, &status);
    }
    bool holding() { return tech_cli_test::read_bounded(ready_.r, 1, 10000) == "1"; }
    void release() { (void)!::write(go_.w, "x", 1); }

  private:
    Pipe ready_;
    Pipe go_;
    pid_t pid_ = -1;
};

int g_stop_calls = 0;
bool stop_at_once() {
    ++g_stop_calls;
    return true;
}

class FileLock : public tech_cli_test::TmpdirTest {
  protected:
    void SetUp() override {
        TmpdirTest::SetUp();
        path_ = root() + "/.lock";
        tech_cli_test::write_file(path_, "");
        fd_ = UniqueFd(::open(path_.c_str(), O_RDWR));
        ASSERT_TRUE(fd_.valid());
    }
    std::string path_;
    UniqueFd fd_;
};

TEST_F(FileLock, ABusyLockEndsAtTheDeadlineOrTheStopCheck) {
    struct Case {
        const char *what;
        int deadline_ms;
        tech_cli::StopCheck stop;
        LockWait expected;
        double at_least_s;
        double below_s;
    };
    const Case cases[] = {
        {"one try when the deadline has passed", 0, nullptr, LockWait::kBusy, 0.0, 0.5},
        {"retries until the deadline", 300, nullptr, LockWait::kBusy, 0.3, 5.0},
        {"a stop ends the wait at once", 30000, stop_at_once, LockWait::kStopped, 0.0, 5.0},
    };
    Holder holder(path_);
    ASSERT_TRUE(holder.holding());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_stop_calls = 0;
        const auto start = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(tech_cli::lock_whole_file(fd_.get(), Deadline(c.deadline_ms), c.stop),
                  c.expected);
        // The caller logs the holder's error, whatever happened since.
        EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << std::strerror(errno);
        const double took = tech_cli_test::seconds_since(start);
        EXPECT_GE(took, c.at_least_s);
        EXPECT_LT(took, c.below_s);
        EXPECT_EQ(g_stop_calls, c.stop != nullptr ? 1 : 0);
    }
}

TEST_F(FileLock, TakenOnceTheHolderLetsGo) {
    Holder holder(path_);
    ASSERT_TRUE(holder.holding());
    holder.release();  // the child exits and its lock goes with it
    EXPECT_EQ(tech_cli::lock_whole_file(fd_.get(), Deadline(30000)), LockWait::kTaken);
    // Held now: another process cannot have it.
    Holder second(path_);
    EXPECT_FALSE(second.holding());
}

TEST_F(FileLock, ALockThatCannotBeHadFailsAtOnce) {
    const UniqueFd read_only(::open(path_.c_str(), O_RDONLY));
    ASSERT_TRUE(read_only.valid());
    EXPECT_EQ(tech_cli::lock_whole_file(read_only.get(), Deadline(30000)), LockWait::kFailed);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
