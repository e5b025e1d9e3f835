// tech_cli_read_line over a pipe fed arbitrary bytes in arbitrary pieces.
//
// A writer thread feeds the bytes in pieces of fuzzed sizes, with pauses so
// the reader meets an empty pipe, then closes its end. The reader calls
// tech_cli_read_line with a heap buffer of exactly the size it passes until
// end of file, sometimes taking one byte itself in between. With kSignals
// the writer, before some pieces, waits until the reader sleeps in a read of
// the empty pipe and sends it a signal whose handler has no SA_RESTART, so
// the read fails with EINTR and the call must read again. Invariants: every
// call stores at most size bytes, stops right after LF or NUL, clears the
// rest of the buffer, and leaves the following bytes in the pipe.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "fuzz_support.h"
#include "tech_cli.h"

namespace {

using tech_cli_fuzz::Input;

constexpr unsigned char kStale = 0xEE;
constexpr size_t kMaxInput = 8192;  // bytes of one stream; keeps a run short

enum Flags : uint8_t {
    kStartNonBlocking = 1u << 0,  // the call must make the descriptor blocking
    kOversizeFirst = 1u << 1,     // first ask with a size above INT32_MAX
    kRawReads = 1u << 2,          // take one byte directly after some lines
    kPauses = 1u << 3,            // pause between pieces
    kSignals = 1u << 4,           // interrupt the reader's reads of the empty pipe
};

// Interrupts no other part of a run: libFuzzer takes SIGALRM, SIGUSR1 and
// SIGUSR2 for itself; SIGURG is ignored by default where no handler is set.
constexpr int kInterrupt = SIGURG;
// Interrupted waits per input at most, and how long the writer looks for a
// sleeping reader before it sends anyway.
constexpr int kMaxInterrupts = 16;
constexpr int kSleepLooks = 2000;

// Signals handled so far. The handler runs as the interrupted read returns,
// so once it counts, that read has failed with EINTR.
std::atomic<unsigned> interrupts_handled{0};

void on_interrupt(int) {
    interrupts_handled.fetch_add(1, std::memory_order_relaxed);
}

void install_interrupt_handler() {
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: a sleeping read fails with EINTR
        return ::sigaction(kInterrupt, &sa, nullptr) == 0;
    }();
    FUZZ_CHECK(installed);
}

// The reader thread to interrupt: its handle for pthread_kill, its kernel
// id to see in /proc whether it sleeps.
struct Reader {
    pthread_t thread;
    pid_t tid;
};

bool sleeping(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char stat[512] = {};
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    // "pid (comm) S ...": the state follows the last ')'.
    const char *end = n > 0 ? std::strrchr(stat, ')') : nullptr;
    return end != nullptr && end[1] == ' ' && end[2] == 'S';
}

// Waits (bounded) until the pipe is empty and the reader sleeps, most
// likely in its read of it, then interrupts that sleep and waits until the
// handler ran: a piece written before then could wake the read first, and
// the read would return it instead of failing.
void interrupt_reader(int wfd, const Reader &reader) {
    for (int i = 0; i < kSleepLooks; ++i) {
        int queued = 0;
        if (::ioctl(wfd, FIONREAD, &queued) == 0 && queued == 0 && sleeping(reader.tid)) {
            break;
        }
        ::sched_yield();
    }
    const unsigned before = interrupts_handled.load(std::memory_order_relaxed);
    FUZZ_CHECK(::pthread_kill(reader.thread, kInterrupt) == 0);
    for (int i = 0; i < kSleepLooks && interrupts_handled.load() == before; ++i) {
        ::sched_yield();
    }
}

// What one call must return from position pos: bytes up to and including
// the first LF or NUL, at most size of them, fewer at end of data.
size_t expected_count(std::string_view data, size_t pos, size_t size) {
    size_t n = 0;
    while (n < size && pos + n < data.size()) {
        char c = data[pos + n];
        ++n;
        if (c == '\n' || c == '\0') {
            break;
        }
    }
    return n;
}

class XorShift {
  public:
    explicit XorShift(uint32_t seed) : s_(seed != 0 ? seed : 0x9E3779B9u) {}
    uint32_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        return s_;
    }

  private:
    uint32_t s_;
};

void feed(int fd, std::string_view data, uint32_t seed, uint32_t max_piece, bool pauses,
          const Reader *interrupt) {
    XorShift rng(seed);
    size_t pos = 0;
    int interrupts = 0;
    while (pos < data.size()) {
        size_t piece = 1 + rng.next() % max_piece;
        if (piece > data.size() - pos) {
            piece = data.size() - pos;
        }
        if (interrupt != nullptr && interrupts < kMaxInterrupts) {
            interrupt_reader(fd, *interrupt);
            ++interrupts;
        }
        ssize_t n = ::write(fd, data.data() + pos, piece);
        if (n < 0) {
            FUZZ_CHECK(errno == EINTR);
            continue;
        }
        pos += static_cast<size_t>(n);
        if (pauses) {
            if ((rng.next() & 3u) == 0) {
                ::usleep(50);
            } else {
                ::sched_yield();
            }
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tech_cli_fuzz::use_private_tmpdir();
    Input in(data, size);

    const uint8_t flags = in.byte();
    const uint8_t size_sel = in.byte();
    const uint32_t seed = in.take<uint32_t>();
    const uint32_t max_piece = 1 + in.byte();
    // Mostly small buffers so lines get cut; sometimes a large one.
    const size_t buf_size = (size_sel & 0x80u) != 0 ? (size_sel & 0x7Fu) * 64u : size_sel & 0x1Fu;
    std::string_view stream = in.bytes(kMaxInput);

    int fds[2];
    FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0);
    const int rfd = fds[0];
    if ((flags & kStartNonBlocking) != 0) {
        FUZZ_CHECK(::fcntl(rfd, F_SETFL, ::fcntl(rfd, F_GETFL) | O_NONBLOCK) == 0);
    }
    Reader reader{::pthread_self(), static_cast<pid_t>(::syscall(SYS_gettid))};
    if ((flags & kSignals) != 0) {
        install_interrupt_handler();
    }
    std::thread writer(feed, fds[1], stream, seed, max_piece, (flags & kPauses) != 0,
                       (flags & kSignals) != 0 ? &reader : nullptr);

    if ((flags & kOversizeFirst) != 0) {
        // Refused before anything is read or written.
        unsigned char tiny[1] = {kStale};
        errno = 0;
        int32_t ret = tech_cli_read_line(rfd, tiny, uint64_t{INT32_MAX} + 1u + (seed & 0xFFu));
        FUZZ_CHECK(ret == -1);
        FUZZ_CHECK(errno == EINVAL);
        FUZZ_CHECK(tiny[0] == kStale);
    }

    std::unique_ptr<unsigned char[]> buf(new unsigned char[buf_size]);
    size_t pos = 0;
    if (buf_size == 0) {
        // No byte may be stored, so none is taken from the pipe either.
        int32_t ret = tech_cli_read_line(rfd, buf.get(), 0);
        FUZZ_CHECK(ret == 0);
    } else {
        XorShift rng(seed ^ 0xA5A5A5A5u);
        for (;;) {
            std::memset(buf.get(), kStale, buf_size);
            const size_t want = expected_count(stream, pos, buf_size);
            int32_t ret = tech_cli_read_line(rfd, buf.get(), buf_size);
            FUZZ_CHECK(ret >= 0);
            FUZZ_CHECK(static_cast<size_t>(ret) == want);
            FUZZ_CHECK(std::memcmp(buf.get(), stream.data() + pos, want) == 0);
            for (size_t i = want; i < buf_size; ++i) {
                FUZZ_CHECK(buf[i] == 0);
            }
            pos += want;
            if (ret == 0) {
                break;
            }
            if ((flags & kRawReads) != 0 && pos < stream.size() && (rng.next() & 1u) != 0) {
                // The call left the descriptor blocking; the next byte of
                // the stream must still be there.
                unsigned char c;
                ssize_t n;
                do {
                    n = ::read(rfd, &c, 1);
                } while (n < 0 && errno == EINTR);
                FUZZ_CHECK(n == 1);
                FUZZ_CHECK(c == static_cast<unsigned char>(stream[pos]));
                ++pos;
            }
        }
        FUZZ_CHECK(pos == stream.size());
    }

    // Whatever was not consumed is still in the pipe, in order.
    if (buf_size == 0) {
        FUZZ_CHECK(::fcntl(rfd, F_SETFL, ::fcntl(rfd, F_GETFL) & ~O_NONBLOCK) == 0);
    }
    unsigned char c;
    ssize_t n;
    while ((n = ::read(rfd, &c, 1)) != 0) {
        if (n < 0) {
            FUZZ_CHECK(errno == EINTR);
            continue;
        }
        FUZZ_CHECK(pos < stream.size());
        FUZZ_CHECK(c == static_cast<unsigned char>(stream[pos]));
        ++pos;
    }
    FUZZ_CHECK(pos == stream.size());

    writer.join();
    ::close(rfd);
    return 0;
}
