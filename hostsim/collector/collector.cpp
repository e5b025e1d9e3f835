// tech-collector: the reference collector of tech-support registrations.
//
// Listens at the working path of the collector's socket with the library's
// own listening primitive and serves any number of clients at once with
// poll. Each client sends registration records back to back; a record is
// read only once it has arrived whole, so a slow or stalled client never
// holds up the others, and a malformed record drops that client alone.
//
// Registrations are kept deduplicated, in arrival order, in the store file
// "<working directory>/.tech_collected.txt", one line each (see
// record_decoder.h for the line format). Lines already in the store when
// the collector starts count as seen. The two spool files that the library
// writes while no collector listens are drained into the store at start-up
// and on SIGUSR1, under the same lock-file locks that the writers take; the
// collector is the only one that ever empties a spool.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "record_decoder.h"
#include "tech_cli.h"

namespace {

constexpr char kListenName[] = "/mng/tech_support/.tech_listen";
constexpr char kStoreName[] = "/mng/tech_support/.tech_collected.txt";
constexpr char kCmdLockName[] = "/mng/tech_support/.tech_cmd.lock";
constexpr char kCmdSpoolName[] = "/mng/tech_support/.tech_cmd.txt";
constexpr char kDumpLockName[] = "/mng/tech_support/.tech_dump.lock";
constexpr char kDumpSpoolName[] = "/mng/tech_support/.tech_dump.txt";
constexpr std::size_t kPathSize = 512;

// Writers hold a spool lock only for one append, so a busy lock is retried
// briefly before the drain gives up until the next request.
constexpr int kLockAttempts = 200;
constexpr useconds_t kLockRetryMicros = 10000;

constexpr char kUsage[] =
    "usage: tech-collector [--foreground] [--once] [--stop-reading] [--close-after N]\n"
    "                      [--pidfile PATH]\n"
    "Collects tech-support registrations at $TMPDIR/mng/tech_support/.tech_listen\n"
    "into $TMPDIR/mng/tech_support/.tech_collected.txt (one \"cmd <text>\" or\n"
    "\"dump <path>\" line per registration) and drains the spool files at start-up\n"
    "and on SIGUSR1. Prints \"ready\" on stdout once it listens; SIGTERM stops it.\n"
    "  --foreground     run in the foreground (the default)\n"
    "  --once           drain the spool files into the store and exit\n"
    "                   (--drain-once is the same); exit 1 if a spool was busy\n"
    "  --stop-reading   accept connections but never read from them\n"
    "  --close-after N  close each connection after N records\n"
    "  --pidfile PATH   write the process id to PATH once ready\n"
    "  --version        print the version and exit\n";

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) {
    std::array<char, 1024> line{};
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line.data(), line.size(), fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "tech-collector: %s\n", line.data());
}

std::string working_path(const char *name) {
    std::array<char, kPathSize> path{};
    tech_cli_make_tmp_file(name, path.data(), static_cast<int32_t>(path.size()));
    return path.data();
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_all(int fd, std::string *out) {
    std::array<char, 65536> buf;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        out->append(buf.data(), static_cast<std::size_t>(n));
    }
}

// The deduplicated registrations and their file.
class Store {
  public:
    ~Store() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    bool open_at(const std::string &path) {
        fd_ = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ < 0) {
            note("cannot open store %s: %s", path.c_str(), std::strerror(errno));
            return false;
        }
        std::string contents;
        if (!read_all(fd_, &contents)) {
            note("cannot read store %s: %s", path.c_str(), std::strerror(errno));
            return false;
        }
        for (std::string_view line : tech_collector::spool_entries(contents)) {
            seen_.emplace(line);
        }
        return true;
    }

    // Appends the registration unless an equal one is stored already.
    void add(uint16_t type, std::string_view value) {
        std::string line = tech_collector::store_line(type, value);
        if (line.empty() || !seen_.insert(line).second) {
            return;
        }
        line += '\n';
        if (!write_all(fd_, line)) {
            note("cannot write store: %s", std::strerror(errno));
        }
    }

    // Puts what was added on stable storage; done before a spool that fed
    // the store is emptied.
    bool sync() { return fdatasync(fd_) == 0; }

  private:
    int fd_ = -1;
    std::unordered_set<std::string> seen_;
};

// Moves every entry of one spool into the store and empties the spool,
// holding the spool's lock the whole time. False when the lock could not
// be taken (the spool is left for the next drain) or the spool could not
// be read.
bool drain_spool(Store &store, const char *lock_name, const char *spool_name, uint16_t type) {
    const std::string lock_path = working_path(lock_name);
    const std::string spool_path = working_path(spool_name);
    const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (lock_fd < 0) {
        note("cannot open %s: %s", lock_path.c_str(), std::strerror(errno));
        return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int attempt = 0;
    while (fcntl(lock_fd, F_SETLK, &lock) == -1) {
        if ((errno != EAGAIN && errno != EACCES) || ++attempt >= kLockAttempts) {
            note("cannot lock %s: %s; spool left for the next drain", lock_path.c_str(),
                 std::strerror(errno));
            close(lock_fd);
            return false;
        }
        usleep(kLockRetryMicros);
    }
    bool ok = true;
    const int spool_fd = open(spool_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (spool_fd >= 0) {
        std::string contents;
        if (read_all(spool_fd, &contents)) {
            for (std::string_view entry : tech_collector::spool_entries(contents)) {
                store.add(type, entry);
            }
            if (!store.sync() || ftruncate(spool_fd, 0) != 0) {
                note("cannot empty %s: %s", spool_path.c_str(), std::strerror(errno));
                ok = false;
            }
        } else {
            note("cannot read %s: %s", spool_path.c_str(), std::strerror(errno));
            ok = false;
        }
        close(spool_fd);
    } else if (errno != ENOENT) {
        note("cannot open %s: %s", spool_path.c_str(), std::strerror(errno));
        ok = false;
    }
    close(lock_fd);  // releases the lock
    return ok;
}

bool drain_spools(Store &store) {
    const bool cmd = drain_spool(store, kCmdLockName, kCmdSpoolName, tech_collector::kTypeCmd);
    const bool dump = drain_spool(store, kDumpLockName, kDumpSpoolName, tech_collector::kTypeDump);
    return cmd && dump;
}

struct Options {
    bool once = false;
    bool stop_reading = false;
    long close_after = 0;  // 0: never
    std::string pidfile;
};

// One connected client and how far its current record has arrived.
struct Client {
    int fd = -1;
    unsigned long id = 0;
    bool have_header = false;
    tech_collector::RecordHeader header;
    long records = 0;
};

class Server {
  public:
    Server(const Options &options, Store &store) : options_(options), store_(store) {}

    int run(int listen_fd, int signal_fd) {
        listen_fd_ = listen_fd;
        signal_fd_ = signal_fd;
        while (!stopping_) {
            std::vector<pollfd> fds;
            fds.push_back({signal_fd_, POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            for (const Client &c : clients_) {
                // A client that is not read is still watched for hang-up.
                const short events = options_.stop_reading ? 0 : POLLIN | POLLRDHUP;
                fds.push_back({c.fd, events, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                note("poll: %s", std::strerror(errno));
                return 1;
            }
            // Clients first, so that what arrived before a stop request is kept.
            std::vector<Client> kept;
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                Client &c = clients_[i];
                const short revents = fds[i + 2].revents;
                if (revents == 0 || serve(c, revents)) {
                    kept.push_back(c);
                } else {
                    close(c.fd);
                }
            }
            clients_.swap(kept);
            if (fds[1].revents & POLLIN) {
                accept_all();
            }
            if (fds[0].revents & POLLIN) {
                handle_signals();
            }
        }
        // Whatever has arrived whole is stored before the connections close.
        for (Client &c : clients_) {
            if (!options_.stop_reading) {
                serve(c, POLLIN);
            }
            close(c.fd);
        }
        clients_.clear();
        return 0;
    }

  private:
    void accept_all() {
        for (;;) {
            const int fd = tech_cli_sock_accept(listen_fd_);
            if (fd < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    note("accept: %s", std::strerror(errno));
                }
                return;
            }
            tech_cli_sock_nbk(fd);
            Client c;
            c.fd = fd;
            c.id = ++last_id_;
            clients_.push_back(c);
        }
    }

    // Reads every record of the client that has arrived whole. False when
    // the client is to be dropped: it closed, sent a malformed record, or
    // reached its record limit.
    bool serve(Client &c, short revents) {
        const bool hung_up = (revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
        if (options_.stop_reading) {
            return !hung_up;
        }
        for (;;) {
            const std::size_t need = c.have_header ? c.header.length : tech_collector::kHeaderSize;
            int available = 0;
            if (ioctl(c.fd, FIONREAD, &available) != 0) {
                note("client %lu: %s, dropped", c.id, std::strerror(errno));
                return false;
            }
            if (static_cast<std::size_t>(available) < need) {
                if (!hung_up) {
                    return true;  // wait for the rest
                }
                if (available > 0 || c.have_header) {
                    note("client %lu: closed in the middle of a record, dropped", c.id);
                }
                return false;
            }
            std::array<uint8_t, tech_collector::kMaxValue> buf{};
            const int32_t got = tech_cli_sock_recv(c.fd, buf.data(), need);
            if (got != static_cast<int32_t>(need)) {
                note("client %lu: receive failed, dropped", c.id);
                return false;
            }
            if (!c.have_header) {
                const tech_collector::HeaderStatus status =
                    tech_collector::decode_header(buf.data(), &c.header);
                if (status != tech_collector::HeaderStatus::kOk) {
                    note("client %lu: malformed record (%s: type %u, length %u), dropped", c.id,
                         tech_collector::header_status_text(status), c.header.type,
                         c.header.length);
                    return false;
                }
                c.have_header = true;
                continue;
            }
            store_.add(c.header.type,
                       std::string_view(reinterpret_cast<const char *>(buf.data()), need));
            c.have_header = false;
            if (options_.close_after > 0 && ++c.records >= options_.close_after) {
                note("client %lu: closed after %ld records", c.id, c.records);
                return false;
            }
        }
    }

    void handle_signals() {
        signalfd_siginfo info;
        while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGUSR1) {
                drain_spools(store_);
            } else {
                stopping_ = true;
            }
        }
    }

    const Options &options_;
    Store &store_;
    int listen_fd_ = -1;
    int signal_fd_ = -1;
    bool stopping_ = false;
    unsigned long last_id_ = 0;
    std::vector<Client> clients_;
};

// 0 to go on, otherwise the exit status (help: 0 after printing it).
int parse_options(int argc, char **argv, Options *options, bool *exit_now) {
    enum { kOnce = 1, kStopReading, kCloseAfter, kPidfile, kForeground, kHelp, kVersion };
    static const option longs[] = {
        {"once", no_argument, nullptr, kOnce},
        {"drain-once", no_argument, nullptr, kOnce},
        {"stop-reading", no_argument, nullptr, kStopReading},
        {"close-after", required_argument, nullptr, kCloseAfter},
        {"pidfile", required_argument, nullptr, kPidfile},
        {"foreground", no_argument, nullptr, kForeground},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    *exit_now = false;
    int opt;
    while ((opt = getopt_long(argc, argv, "h", longs, nullptr)) != -1) {
        switch (opt) {
            case kOnce:
                options->once = true;
                break;
            case kStopReading:
                options->stop_reading = true;
                break;
            case kCloseAfter: {
                char *end = nullptr;
                errno = 0;
                const long n = std::strtol(optarg, &end, 10);
                if (errno != 0 || end == optarg || *end != '\0' || n < 1) {
                    std::fprintf(stderr,
                                 "tech-collector: --close-after needs a count of 1 or more\n");
                    *exit_now = true;
                    return 2;
                }
                options->close_after = n;
                break;
            }
            case kPidfile:
                options->pidfile = optarg;
                break;
            case kForeground:
                break;
            case kHelp:
            case 'h':
                std::fputs(kUsage, stdout);
                *exit_now = true;
                return 0;
            case kVersion:
                std::printf("tech-collector %s\n", TECH_CLI_VERSION_STRING);
                *exit_now = true;
                return 0;
            default:
                std::fputs(kUsage, stderr);
                *exit_now = true;
                return 2;
        }
    }
    if (optind != argc) {
        std::fputs(kUsage, stderr);
        *exit_now = true;
        return 2;
    }
    return 0;
}

bool write_pidfile(const std::string &path) {
    const std::string text = std::to_string(getpid()) + "\n";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    const bool ok = write_all(fd, text);
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    bool exit_now = false;
    const int status = parse_options(argc, argv, &options, &exit_now);
    if (exit_now) {
        return status;
    }
    const std::string listen_path = working_path(kListenName);
    const std::string store_path = working_path(kStoreName);
    if (listen_path.empty()) {
        note("the working directory cannot be created");
        return 1;
    }
    Store store;
    if (!store.open_at(store_path)) {
        return 1;
    }
    if (options.once) {
        return drain_spools(store) ? 0 : 1;
    }

    // Signals are taken from a descriptor in the poll loop, never handled
    // asynchronously; nothing is ever written to a client.
    signal(SIGPIPE, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGUSR1);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int signal_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd < 0) {
        note("signalfd: %s", std::strerror(errno));
        return 1;
    }

    const int listen_fd = tech_cli_sock_listen(listen_path.c_str());
    if (listen_fd < 0) {
        note("cannot listen at %s: %s", listen_path.c_str(), std::strerror(errno));
        return 1;
    }
    tech_cli_sock_nbk(listen_fd);
    // Drained once the socket listens: from then on writers connect
    // instead of spooling. One refused just before may still be taking its
    // lock; its entry waits for the next drain (SIGUSR1).
    drain_spools(store);
    if (!options.pidfile.empty() && !write_pidfile(options.pidfile)) {
        note("cannot write %s: %s", options.pidfile.c_str(), std::strerror(errno));
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);

    Server server(options, store);
    const int result = server.run(listen_fd, signal_fd);
    close(listen_fd);
    // The socket file would otherwise outlive the listener.
    unlink(listen_path.c_str());
    close(signal_fd);
    return result;
}
