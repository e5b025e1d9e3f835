// Descriptor I/O: append-open, the full-write loops and the line reader.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "proc_state.h"
#include "runtime/descriptor_io.h"
#include "runtime/write_loop.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::nonblocking;
using tech_cli_test::Pipe;
using tech_cli_test::read_file;
using tech_cli_test::seconds_since;
using tech_cli_test::wait_child;
using tech_cli_test::write_file;

// Expected records take the text from strerror instead of spelling it out, so they match whatever
// wording the C library has. The number 11 beside it in the records is the value of EAGAIN on
// Linux.
std::string eagain_text() {
    return std::strerror(EAGAIN);
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The zero timeout makes poll answer at once, so a test can ask whether bytes are waiting without
// blocking on an empty pipe.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Fills a non-blocking pipe's write end until it refuses.
void fill(int fd) {
    // The descriptor must be non-blocking before the loops start, or the write that finds the pipe
    // full would wait for ever.
    set_nonblocking(fd);
    // On Linux 4096 bytes is the size up to which a pipe takes a write whole or not at all. Large
    // chunks may therefore stop while a little room is left, and the second loop fills that byte
    // by byte.
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    // Makes sure that the loops ended because the pipe was full and not through another error.
    ASSERT_EQ(errno, EAGAIN);
}

class DescriptorIoTest : public tech_cli_test::TmpdirTest {};

// ---- tech_cli_open --------------------------------------------------------

TEST_F(DescriptorIoTest, OpenCreatesAnAppendingSyncFile) {
    // A fixed mask makes the mode checked below predictable. It is put back before the first
    // ASSERT, so an early return cannot leave it changed.
    const mode_t saved = ::umask(022);
    const std::string file = root() + "/spool.txt";
    const int fd = tech_cli_open(file.c_str());
    ::umask(saved);
    ASSERT_GE(fd, 0);
    const int flags = ::fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(flags & O_APPEND);
    // On Linux O_SYNC consists of several bits, one of them shared with O_DSYNC. A plain test for
    // non-zero would pass for O_DSYNC alone, so the whole mask is compared.
    EXPECT_EQ(flags & O_SYNC, O_SYNC);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the caller's, kept across exec";
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "0666 less the umask, no execute bits";

    // Appends after existing content.
    ASSERT_EQ(tech_cli_write(fd, "one\n", 4), 4);
    ::close(fd);
    // The second open finds an existing file and must not truncate it, as both lines are expected
    // at the end.
    const int again = tech_cli_open(file.c_str());
    ASSERT_GE(again, 0);
    ASSERT_EQ(tech_cli_write(again, "two\n", 4), 4);
    ::close(again);
    EXPECT_EQ(read_file(file), "one\ntwo\n");
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(DescriptorIoTest, OpenFailureIsLoggedWithPidPathAndError) {
    // The parent directory does not exist. O_CREAT makes the file but no directories, so the open
    // fails with ENOENT.
    const std::string file = root() + "/missing/spool.txt";
    errno = 0;
    EXPECT_EQ(tech_cli_open(file.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{"tech-cli-lib: pid(" + std::to_string(::getpid()) +
                                       ") open file: " + file +
                                       " fail, err: No such file or directory.\r\n"});
}

TEST_F(DescriptorIoTest, OpenOfNullPathIsRefusedAndLogged) {
    EXPECT_EQ(tech_cli_open(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{"tech-cli-lib: pid(" + std::to_string(::getpid()) +
                                       ") open file: (null) fail, err: " + std::strerror(EINVAL) +
                                       ".\r\n"});
}

TEST_F(DescriptorIoTest, OpenLoggedAddsFlagsAndCloseOnExec) {
    const std::string file = root() + "/lock";
    // Unlike tech_cli_open, this call takes its flags from the caller. It adds close-on-exec by
    // itself but not O_APPEND, as the two checks below show.
    const int fd = tech_cli::open_logged(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_APPEND);
    ::close(fd);

    const std::string link = root() + "/link";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    // The link points to a file that exists, so the open could only fail because O_NOFOLLOW
    // refuses a link as the last part of the path.
    EXPECT_EQ(tech_cli::open_logged(link.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{"tech-cli-lib: pid(" + std::to_string(::getpid()) +
                                       ") open file: " + link +
                                       " fail, err: " + std::strerror(ELOOP) + ".\r\n"});
}

// ---- the write loop with scripted results ---------------------------------

// One scripted result of a write call: ret > 0 bytes accepted, 0, or -1
// with err. Once the script is used up every call accepts all it is given.
struct Step {
    ssize_t ret;
    int err;
};

// Drives write_loop without a descriptor or a clock: put plays the scripted results and pause only
// counts. Retry rules can thus be checked exactly and at once. Each object is meant for one run,
// since asked, written and pauses add up.
struct Script {
    explicit Script(std::vector<Step> script) : steps(std::move(script)) {}

    std::vector<Step> steps;
    std::vector<std::size_t> asked;  // count of every call
    std::string written;
    int pauses = 0;

    int32_t run(int32_t len, int64_t budget) {
        const std::string data = make_data(len);
        auto put = [this](int, const char *pos, std::size_t count) -> ssize_t {
            // The index is taken before this call is recorded, so the first call plays steps[0].
            const std::size_t i = asked.size();
            asked.push_back(count);
            if (i >= steps.size()) {
                written.append(pos, count);
                return static_cast<ssize_t>(count);
            }
            if (steps[i].ret > 0) {
                // A step must not accept more than the loop offers, because this copies ret bytes
                // from pos whatever count says.
                written.append(pos, static_cast<std::size_t>(steps[i].ret));
            } else if (steps[i].ret < 0) {
                // errno is set only for a failing step, as a real write would do it.
                errno = steps[i].err;
            }
            return steps[i].ret;
        };
        auto pause = [this](int) { ++pauses; };
        // The descriptor is -1 because put and pause ignore it; a real call that slipped in would
        // fail with EBADF.
        return tech_cli::write_loop(-1, data.data(), len, budget, put, pause);
    }

    static std::string make_data(int32_t len) {
        std::string s;
        for (int32_t i = 0; i < len; ++i) {
            s += static_cast<char>('a' + i % 26);
        }
        return s;
    }
};

constexpr Step kAgain{-1, EAGAIN};

TEST_F(DescriptorIoTest, ShortWritesAreLoggedAndTheLoopGoesOn) {
    // The first call is offered 10 bytes and takes "abc". The second must offer the remaining 7,
    // starting at "d", and as the script is used up it takes them all.
    Script s({{3, 0}});
    EXPECT_EQ(s.run(10, tech_cli::kUnlimitedRetries), 10);
    EXPECT_EQ(s.asked, (std::vector<std::size_t>{10, 7}));
    EXPECT_EQ(s.written, Script::make_data(10));
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{"tech-cli-lib: write err ret 3 len 10.\r\n"});
}

TEST_F(DescriptorIoTest, ZeroResultAndHardErrorsEndTheLoopWithoutARecord) {
    Script zero({{4, 0}, {0, 0}});
    // The result is that of the last call, 0, and not the 4 bytes already taken. A caller cannot
    // learn from it how much went out.
    EXPECT_EQ(zero.run(10, tech_cli::kUnlimitedRetries), 0);
    EXPECT_EQ(zero.asked.size(), 2u);

    Script bad({{-1, EPIPE}});
    errno = 0;
    // EPIPE is not worth another try, so the loop ends at the first call without a pause although
    // five retries were allowed.
    EXPECT_EQ(bad.run(10, 5), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(bad.pauses, 0);
    EXPECT_EQ(bad.asked.size(), 1u);

    EXPECT_EQ(log_messages(),
              std::vector<std::string>{"tech-cli-lib: write err ret 4 len 10.\r\n"});
}

TEST_F(DescriptorIoTest, UnlimitedLoopRetriesEveryRetryableError) {
    std::vector<Step> steps = {kAgain, {-1, EINTR}, {-1, EINPROGRESS}, {2, 0}};
    // Three retryable failures, a short write of 2 bytes and seven more refusals make ten pauses.
    // The twelfth call then takes the remaining 4 bytes. Retries themselves leave no record; only
    // the short write does.
    steps.insert(steps.end(), 7, kAgain);
    Script s(steps);
    EXPECT_EQ(s.run(6, tech_cli::kUnlimitedRetries), 6);
    EXPECT_EQ(s.pauses, 10);
    EXPECT_EQ(s.written, Script::make_data(6));
    EXPECT_EQ(log_messages(), std::vector<std::string>{"tech-cli-lib: write err ret 2 len 6.\r\n"});
}

// The budget counts retryable failures over the whole call: progress does
// not reset it, and the failure that exceeds it ends the call.
TEST_F(DescriptorIoTest, RetryBudgetCoversTheWholeCall) {
    // calls includes the failure that ends the run, while pauses counts only failures followed by
    // another try. A descriptor that always refuses therefore gives budget + 1 calls and budget
    // pauses.
    struct Case {
        const char *what;
        std::vector<Step> steps;
        int64_t budget;
        int32_t result;
        std::size_t calls;
        int pauses;
        std::vector<std::string> records;
    };
    const std::string give_up = "tech-cli-lib: write err 11(" + eagain_text() + "), ret -1 len ";
    // In the fourth case three refusals use up 3 of 5 and the short write gives none back. Two
    // more reach 5, and the next, the seventh call, exceeds it. The closing record then names the
    // 7 bytes still unsent, not the 10 asked for. Exactly five refusals are within a budget of 5,
    // so the fifth case succeeds.
    const std::vector<Case> cases = {
        {"always refused, budget 5",
         std::vector<Step>(10, kAgain),
         5,
         -1,
         6,
         5,
         {give_up + "10.\r\n"}},
        {"always refused, budget 0",
         std::vector<Step>(10, kAgain),
         0,
         -1,
         1,
         0,
         {give_up + "10.\r\n"}},
        {"always refused, budget 1",
         std::vector<Step>(10, kAgain),
         1,
         -1,
         2,
         1,
         {give_up + "10.\r\n"}},
        {"three refusals, a short write, three refusals",
         {kAgain, kAgain, kAgain, {3, 0}, kAgain, kAgain, kAgain},
         5,
         -1,
         7,
         5,
         {"tech-cli-lib: write err ret 3 len 10.\r\n", give_up + "7.\r\n"}},
        {"five refusals then success", std::vector<Step>(5, kAgain), 5, 10, 6, 5, {}},
        {"interrupts count too",
         {{-1, EINTR}, {-1, EINPROGRESS}},
         1,
         -1,
         2,
         1,
         {"tech-cli-lib: write err " + std::to_string(EINPROGRESS) + "(" +
          std::strerror(EINPROGRESS) + "), ret -1 len 10.\r\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        Script s(c.steps);
        errno = 0;
        EXPECT_EQ(s.run(10, c.budget), c.result);
        if (c.result == -1) {
            // The caller must see the errno of the last call made, so logging the record must not
            // disturb it. This lookup needs a script at least as long as the calls made in each
            // failing case.
            EXPECT_EQ(errno, c.steps[s.asked.size() - 1].err);
        }
        EXPECT_EQ(s.asked.size(), c.calls);
        EXPECT_EQ(s.pauses, c.pauses);
        EXPECT_EQ(log_messages(), c.records);
    }
}

// ---- tech_cli_write / tech_cli_write_times on real descriptors ------------

TEST_F(DescriptorIoTest, WriteSendsTheWholeBuffer) {
    Pipe p;
    EXPECT_EQ(tech_cli_write(p.w, "hello", 5), 5);
    char buf[8] = {};
    EXPECT_EQ(::read(p.r, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(DescriptorIoTest, WriteWaitsForAReaderOnAFullNonBlockingPipe) {
    Pipe p;
    // The kernel may round the requested size up and returns what it really set, so the test works
    // with that value and not with 4096.
    const int capacity = ::fcntl(p.w, F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    set_nonblocking(p.w);
    // Twice the capacity makes sure that the first write is short and that the rest meets a full
    // pipe.
    const std::string data = Script::make_data(2 * capacity);
    const pid_t reader = ::fork();
    if (reader == 0) {
        // While the child held a write end itself, its read loop would never see end of file.
        p.close_write();
        tech_cli_test::wait_asleep(getppid());  // the writer found the pipe full
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(p.r, buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::_exit(got == data ? 0 : 1);
    }
    p.close_read();
    // The first write fills the pipe (short), the rest would block: it
    // waits for the reader, then goes out whole.
    EXPECT_EQ(tech_cli_write(p.w, data.data(), data.size()), 2 * capacity);
    // Gives the child its end of file. This has to come before the wait, or parent and child would
    // wait for each other.
    p.close_write();
    EXPECT_EQ(wait_child(reader), 0);
    // One record for the short first write and none for the wait: being refused on the way is not
    // logged when the write succeeds in the end.
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{"tech-cli-lib: write err ret " + std::to_string(capacity) +
                                       " len " + std::to_string(2 * capacity) + ".\r\n"});
}

TEST_F(DescriptorIoTest, WriteToClosedDescriptorFailsSilently) {
    Pipe p;
    // The number is copied before the close, so the calls below use a descriptor that was valid
    // and is now closed.
    const int fd = p.w;
    p.close_write();
    errno = 0;
    EXPECT_EQ(tech_cli_write(fd, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(tech_cli_write_times(fd, "x", 1, 5), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(log_messages().empty());
}

// A zero length makes no call: even a closed descriptor gives 0.
TEST_F(DescriptorIoTest, ZeroLengthMakesNoCall) {
    Pipe p;
    const int fd = p.w;
    p.close_write();
    EXPECT_EQ(tech_cli_write(fd, "x", 0), 0);
    // A null buffer is accepted as long as the length is 0; with length 1 the next test expects
    // EINVAL.
    EXPECT_EQ(tech_cli_write(fd, nullptr, 0), 0);
    EXPECT_EQ(tech_cli_write_times(fd, "x", 0, 5), 0);
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(DescriptorIoTest, OverLongLengthsAndNullBuffersAreRefusedBeforeAnyCall) {
    Pipe p;
    char buf[16] = {};
    struct Case {
        const void *buf;
        uint64_t len;
    };
    // Each length would turn into something harmless-looking if cut to 32 bits: INT32_MAX + 1
    // becomes negative, UINT64_MAX becomes -1 and 1 << 32 becomes 0, which would count as an empty
    // write. The check must therefore come before any narrowing.
    for (const Case c : {Case{buf, uint64_t{INT32_MAX} + 1}, Case{buf, UINT64_MAX},
                         Case{buf, uint64_t{1} << 32}, Case{nullptr, 1}}) {
        SCOPED_TRACE(c.len);
        errno = 0;
        EXPECT_EQ(tech_cli_write(p.w, c.buf, c.len), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(tech_cli_write_times(p.w, c.buf, c.len, 0), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        // The const_cast only lets reader and writers share one table. The call is refused, so the
        // buffer is not written.
        EXPECT_EQ(tech_cli_read_line(p.r, const_cast<void *>(c.buf), c.len), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_FALSE(readable(p.r)) << "nothing was written";
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(DescriptorIoTest, WriteTimesBudgetZeroGivesUpAtOnce) {
    Pipe p;
    fill(p.w);
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(tech_cli_write_times(p.w, "0123456789", 10, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(seconds_since(start), 0.9) << "no one-second pause for budget 0";
    EXPECT_EQ(tech_cli_write_times(p.w, "0123456789", 10, -3), -1);
    // start is not taken again, so 1.8 s is the limit for both calls together.
    EXPECT_LT(seconds_since(start), 1.8) << "a negative budget behaves as 0";
    const std::string record =
        "tech-cli-lib: write err 11(" + eagain_text() + "), ret -1 len 10.\r\n";
    EXPECT_EQ(log_messages(), (std::vector<std::string>{record, record}));
}

TEST_F(DescriptorIoTest, WriteTimesBudgetOneWaitsOneSecond) {
    Pipe p;
    // Nobody reads from this pipe, so the retry after the pause must fail as well.
    fill(p.w);
    const auto start = std::chrono::steady_clock::now();
    // The first refusal uses the budget of one and pauses for a second; the second refusal exceeds
    // it and ends the call.
    EXPECT_EQ(tech_cli_write_times(p.w, "abc", 3, 1), -1);
    EXPECT_GE(seconds_since(start), 0.95);
    // The upper limit is wide so that a busy machine does not fail the test; the lower one is what
    // proves the pause.
    EXPECT_LT(seconds_since(start), 30.0);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"tech-cli-lib: write err 11(" +
                                                       eagain_text() + "), ret -1 len 3.\r\n"});
}

TEST_F(DescriptorIoTest, WriteTimesSucceedsWhenTheReaderCatchesUp) {
    Pipe p;
    fill(p.w);
    const pid_t reader = ::fork();
    if (reader == 0) {
        p.close_write();
        tech_cli_test::wait_asleep(getppid());  // the retry waits for room
        char buf[65536];
        while (::read(p.r, buf, sizeof buf) > 0) {
        }
        ::_exit(0);
    }
    p.close_read();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tech_cli_write_times(p.w, "late", 4, 5), 4);
    // The retry waits for room rather than a whole second.
    EXPECT_LT(seconds_since(start), 0.9);
    // Ends the child's read loop. Waiting for the child first would not return.
    p.close_write();
    EXPECT_EQ(wait_child(reader), 0);
    EXPECT_TRUE(log_messages().empty());
}

// ---- tech_cli_read_line ---------------------------------------------------

// A pipe holding input, with its write end closed (end of file after it).
struct Input {
    Pipe p;
    explicit Input(const std::string &text) {
        // The text goes in before anyone reads, so it has to fit into the pipe's buffer, or this
        // write would block for ever.
        EXPECT_EQ(::write(p.w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        p.close_write();
    }
};

TEST_F(DescriptorIoTest, ReadLineTakesOneLineAtATime) {
    struct Read {
        uint64_t size;
        int32_t result;
        // The buffer is filled with '#' beforehand, so the NULs expected here show that the call
        // clears the part it does not fill.
        std::string stored;  // the size bytes of the buffer afterwards
    };
    struct Case {
        const char *what;
        std::string input;
        std::vector<Read> reads;
    };
    // The result counts the line end, so "abc\n" gives 4. A line that fills the buffer leaves no
    // room for a NUL: "abcdef\n" with size 4 gives "abcd" and then "ef\n", and the caller has to
    // go by the result. The NUL case passes its length explicitly, as the literal would otherwise
    // end at the first NUL.
    const std::vector<Case> cases = {
        {"line then rest",
         "abc\nd",
         {{16, 4, std::string("abc\n") + std::string(12, '\0')},
          {16, 1, "d" + std::string(15, '\0')},
          {16, 0, std::string(16, '\0')}}},
        {"empty input", "", {{8, 0, std::string(8, '\0')}}},
        {"no line end", "xyz", {{8, 3, std::string("xyz") + std::string(5, '\0')}}},
        {"line longer than the buffer",
         "abcdef\n",
         {{4, 4, "abcd"}, {4, 3, std::string("ef\n") + '\0'}}},
        {"exact fit", "abc\n", {{4, 4, "abc\n"}, {4, 0, std::string(4, '\0')}}},
        {"NUL ends a line",
         std::string("a\0b", 3),
         {{8, 2, std::string("a\0", 2) + std::string(6, '\0')},
          {8, 1, "b" + std::string(7, '\0')}}},
        {"carriage return is ordinary",
         "x\r\ny",
         {{8, 3, std::string("x\r\n") + std::string(5, '\0')}}},
        {"one-byte buffer",
         "ab\n",
         {{1, 1, "a"}, {1, 1, "b"}, {1, 1, "\n"}, {1, 0, std::string(1, '\0')}}},
        {"size 0 reads nothing",
         "ab\n",
         {{0, 0, ""}, {8, 3, std::string("ab\n") + std::string(5, '\0')}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One pipe serves all reads of a case, so each read goes on where the one before it
        // stopped.
        Input in(c.input);
        for (const Read &r : c.reads) {
            SCOPED_TRACE(r.size);
            // Guard bytes after the size show that nothing goes past it.
            std::vector<char> buf(r.size + 4, '#');
            EXPECT_EQ(tech_cli_read_line(in.p.r, buf.data(), r.size), r.result);
            EXPECT_EQ(std::string(buf.data(), r.size), r.stored);
            EXPECT_EQ(std::string(buf.data() + r.size, 4), "####");
        }
    }
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(DescriptorIoTest, ReadLineLeavesTheRestForTheNextReader) {
    Input in("first\nsecond\n");
    char buf[64];
    EXPECT_EQ(tech_cli_read_line(in.p.r, buf, sizeof buf), 6);
    char rest[64] = {};
    // A plain read still finds the 7 bytes of "second\n". The line reader must not read ahead,
    // since bytes it took too many would be lost to whoever reads next, such as another process
    // sharing the descriptor.
    EXPECT_EQ(::read(in.p.r, rest, sizeof rest), 7);
    EXPECT_STREQ(rest, "second\n");
}

TEST_F(DescriptorIoTest, ReadLineMakesTheDescriptorBlockingAndWaits) {
    Pipe p;
    set_nonblocking(p.r);
    const pid_t writer = ::fork();
    if (writer == 0) {
        p.close_read();
        tech_cli_test::wait_asleep(getppid());  // the reader waits for the line
        const ssize_t n = ::write(p.w, "late\n", 5);
        ::_exit(n == 5 ? 0 : 1);
    }
    // With the parent's own write end closed, a writer that dies early gives end of file instead
    // of a read that never returns.
    p.close_write();
    char buf[16];
    EXPECT_EQ(tech_cli_read_line(p.r, buf, sizeof buf), 5);
    // The array was not initialised, so comparing it as a C string relies on the call clearing the
    // bytes after the line.
    EXPECT_STREQ(buf, "late\n");
    // The change outlasts the call: O_NONBLOCK is not put back, and others who share this open
    // pipe end see it too.
    EXPECT_FALSE(nonblocking(p.r));
    EXPECT_EQ(wait_child(writer), 0);
}

// A signal whose handler does not restart calls interrupts the blocked
// read with EINTR; the reader reads again and still gets the line.
TEST_F(DescriptorIoTest, ReadLineRetriesAfterAnInterruptedRead) {
    struct sigaction sa {};
    struct sigaction old {};
    // The empty handler is needed because the default action of SIGUSR1 would end the process.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    Pipe p;
    // Taken before the fork, so the child signals the test process itself.
    const pid_t parent = ::getpid();
    const pid_t writer = ::fork();
    if (writer == 0) {
        // The first pause gives the parent time to block in its read, and the second keeps the
        // line back until the signal has arrived. Written earlier, the line could end the read
        // before anything interrupted it.
        p.close_read();
        ::usleep(200 * 1000);
        ::kill(parent, SIGUSR1);
        ::usleep(200 * 1000);
        const ssize_t n = ::write(p.w, "after\n", 6);
        ::_exit(n == 6 ? 0 : 1);
    }
    p.close_write();
    char buf[16];
    EXPECT_EQ(tech_cli_read_line(p.r, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "after\n");
    EXPECT_EQ(wait_child(writer), 0);
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(DescriptorIoTest, ReadLineOnClosedDescriptorFails) {
    Pipe p;
    // Copied before the close for use as a number that no longer names an open descriptor. The
    // read then fails with EBADF, and like the writes it leaves no record.
    const int fd = p.r;
    p.close_read();
    char buf[8];
    errno = 0;
    EXPECT_EQ(tech_cli_read_line(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(tech_cli_read_line(fd, nullptr, 0), 0) << "size 0 touches nothing";
    EXPECT_TRUE(log_messages().empty());
}

}  // namespace
