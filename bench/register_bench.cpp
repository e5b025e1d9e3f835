// Registration costs: on a cached connection to a collector, into the spool
// while no collector listens, and one debug record. Each benchmark times
// the library call and, in the same iteration, a hand-written loop of the
// same system calls, and reports both with their ratio, so the library's
// own overhead shows in one run. The reported time is the library's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tech_cli.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kCommand[] = "show clock";

// A fresh temporary root for one benchmark run, restored afterwards.
class ScratchRoot {
  public:
    ScratchRoot() {
        const char *old = std::getenv("TMPDIR");
        had_ = old != nullptr;
        if (had_) {
            saved_ = old;
        }
        std::string tmpl = std::string(old && *old ? old : "/tmp") + "/regbench.XXXXXX";
        root_ = mkdtemp(tmpl.data()) ? tmpl : "/tmp";
        setenv("TMPDIR", root_.c_str(), 1);
        char buf[512] = {};
        tech_cli_make_tmp_file("/mng/tech_support/.tech_listen", buf, sizeof buf);
        listen_path_ = buf;
    }
    ~ScratchRoot() {
        if (had_) {
            setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    std::string path(const char *name) const { return root_ + name; }
    const std::string &root() const { return root_; }
    const std::string &listen_path() const { return listen_path_; }

  private:
    std::string root_;
    std::string saved_;
    std::string listen_path_;
    bool had_ = false;
};

// A collector stand-in in a forked child: accepts every connection and
// reads whatever arrives in large pieces, counting the bytes in memory it
// shares with the benchmark. The benchmark waits, outside the timed part,
// until everything sent has been read, so every timed send finds an empty
// socket buffer: the cost measured is that of a collector keeping up, not
// of the send's one-second retry when a 4096-byte buffer is full.
class DrainCollector {
  public:
    explicit DrainCollector(const std::string &path) {
        void *shared = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            return;
        }
        received_ = new (shared) std::atomic<uint64_t>(0);
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            const int lfd = tech_cli_sock_listen(path.c_str());
            (void)!write(ready[1], lfd >= 0 ? "1" : "0", 1);
            std::vector<pollfd> fds{{lfd, POLLIN, 0}};
            std::vector<char> buf(1 << 16);
            for (;;) {
                poll(fds.data(), fds.size(), -1);
                for (std::size_t i = fds.size(); i-- > 1;) {
                    if (fds[i].revents == 0) {
                        continue;
                    }
                    const ssize_t n = read(fds[i].fd, buf.data(), buf.size());
                    if (n <= 0) {
                        close(fds[i].fd);
                        fds.erase(fds.begin() + static_cast<long>(i));
                    } else {
                        received_->fetch_add(static_cast<uint64_t>(n));
                    }
                }
                if (fds[0].revents & POLLIN) {
                    const int c = tech_cli_sock_accept(lfd);
                    if (c >= 0) {
                        fds.push_back({c, POLLIN, 0});
                    }
                }
            }
        }
        close(ready[1]);
        char ok = '0';
        ok_ = read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
    }
    ~DrainCollector() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (received_ != nullptr) {
            munmap(received_, sizeof *received_);
        }
    }
    bool ok() const { return ok_; }
    // Waits until the child has read the given total.
    void wait_received(uint64_t total) const {
        while (received_->load() < total) {
            sched_yield();
        }
    }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
    std::atomic<uint64_t> *received_ = nullptr;
};

// The registration record of kCommand as the library sends it.
std::vector<uint8_t> command_record() {
    const std::string text = std::string(kCommand) + "\n";
    std::vector<uint8_t> out(4 + text.size());
    const uint16_t type = TECH_TLV_TYPE_CMD;
    const auto len = static_cast<uint16_t>(text.size());
    std::memcpy(out.data(), &type, 2);
    std::memcpy(out.data() + 2, &len, 2);
    std::memcpy(out.data() + 4, text.data(), text.size());
    return out;
}

// What one debug record costs by hand: the two directory tests, the
// append-open, the size read, one write, the close.
struct HandLog {
    explicit HandLog(const ScratchRoot &root)
        : mng(root.path("/mng")),
          dir(root.path("/mng/tech_support")),
          log(root.path("/mng/tech_support/.tech_cli_dbg.txt")) {}
    void record(const char *text, std::size_t len) const {
        access(mng.c_str(), F_OK);
        access(dir.c_str(), F_OK);
        const int fd =
            open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        struct stat st;
        fstat(fd, &st);
        (void)!write(fd, text, len);
        close(fd);
    }
    std::string mng, dir, log;
};

constexpr char kHandRecord[] =
    "Jan  1 00:00:00 tech-cli-lib(1234: ): (tech_reg_diagnostic_cmd) tech regcmd show clock\n.\r\n";

// Times lib() and hand() alternately; the benchmark's time is lib()'s.
// settle() runs untimed after each of the two.
template <typename Lib, typename Hand, typename Settle>
void compare(benchmark::State &state, Lib &&lib, Hand &&hand, Settle &&settle) {
    double lib_ns = 0;
    double hand_ns = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        lib();
        const auto t1 = Clock::now();
        settle();
        const auto t1b = Clock::now();
        hand();
        const auto t2 = Clock::now();
        settle();
        const std::chrono::duration<double, std::nano> l = t1 - t0;
        const std::chrono::duration<double, std::nano> h = t2 - t1b;
        lib_ns += l.count();
        hand_ns += h.count();
        state.SetIterationTime(l.count() * 1e-9);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["lib_ns"] = lib_ns / n;
    state.counters["hand_ns"] = hand_ns / n;
    state.counters["ratio"] = hand_ns > 0 ? lib_ns / hand_ns : 0;
}

// A registration on the cached connection: the mode switch (F_GETFL; the
// flags are written only when the mode changes), one send, one debug
// record.
void BM_RegisterCached(benchmark::State &state) {
    ScratchRoot root;
    DrainCollector collector(root.listen_path());
    if (!collector.ok()) {
        state.SkipWithError("collector stand-in did not start");
        return;
    }
    // A connection cached by an earlier run points at a collector that is
    // gone: its send fails and drops it, and the next one connects here.
    int warm = -1;
    for (int i = 0; i < 3 && warm != 0; ++i) {
        warm = tech_reg_diagnostic_cmd(kCommand);
    }
    const int hand_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, root.listen_path().c_str(), sizeof addr.sun_path - 1);
    if (warm != 0 || connect(hand_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        state.SkipWithError("no connection to the collector stand-in");
        close(hand_fd);
        return;
    }
    const std::vector<uint8_t> record = command_record();
    const HandLog log(root);
    bool failed = false;
    uint64_t sent = record.size();  // the warm-up registration that reached it
    collector.wait_received(sent);
    compare(
        state,
        [&] {
            failed |= tech_reg_diagnostic_cmd(kCommand) != 0;
            sent += record.size();
        },
        [&] {
            const int flags = fcntl(hand_fd, F_GETFL);
            if ((flags & O_NONBLOCK) == 0) {
                fcntl(hand_fd, F_SETFL, flags | O_NONBLOCK);
            }
            (void)!send(hand_fd, record.data(), record.size(), MSG_NOSIGNAL);
            log.record(kHandRecord, sizeof kHandRecord - 1);
            sent += record.size();
        },
        [&] { collector.wait_received(sent); });
    close(hand_fd);
    if (failed) {
        state.SkipWithError("a registration failed");
    }
}
BENCHMARK(BM_RegisterCached)->UseManualTime();

// A registration while no collector listens: a socket that fails to
// connect, its debug record, the spool lock, the synchronous append.
void BM_RegisterSpool(benchmark::State &state) {
    ScratchRoot root;
    // Drop any connection cached by an earlier run (its collector is gone).
    tech_reg_diagnostic_cmd(kCommand);
    const std::string cmd_lock = root.path("/mng/tech_support/.tech_cmd.lock");
    const std::string cmd_spool = root.path("/mng/tech_support/.tech_cmd.txt");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, root.listen_path().c_str(), sizeof addr.sun_path - 1);
    const std::string entry = std::string(kCommand) + "\n";
    const HandLog log(root);
    bool failed = false;
    compare(
        state, [&] { failed |= tech_reg_diagnostic_cmd(kCommand) != 0; },
        [&] {
            const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int sndbuf = 4096;
            setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
            const int flags = fcntl(s, F_GETFL);
            if ((flags & O_NONBLOCK) != 0) {
                fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
            }
            timeval tv{5, 0};
            setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            const int r = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            tv = {0, 0};
            setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            close(s);
            log.record(kHandRecord, sizeof kHandRecord - 1);
            if (r == 0) {
                return;
            }
            access(log.mng.c_str(), F_OK);
            access(log.dir.c_str(), F_OK);
            const int lock =
                open(cmd_lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fcntl(lock, F_SETLK, &fl);
            access(log.mng.c_str(), F_OK);
            access(log.dir.c_str(), F_OK);
            const int spool =
                open(cmd_spool.c_str(),
                     O_RDWR | O_APPEND | O_CREAT | O_SYNC | O_NOFOLLOW | O_CLOEXEC, 0666);
            (void)!write(spool, entry.data(), entry.size());
            close(spool);
            close(lock);
        },
        [] {});
    if (failed) {
        state.SkipWithError("a registration failed");
    }
}
BENCHMARK(BM_RegisterSpool)->UseManualTime();

// One debug record.
void BM_RegisterDebugRecord(benchmark::State &state) {
    ScratchRoot root;
    const HandLog log(root);
    compare(
        state, [] { tech_cli_debug("tech-cli-lib: pid(%d) bench record %d.\r\n", 1234, 5678); },
        [&] { log.record(kHandRecord, 50); }, [] {});
}
BENCHMARK(BM_RegisterDebugRecord)->UseManualTime();

}  // namespace
