// How many registrations that returned 0 a collector killed with SIGKILL
// loses. Records are never acknowledged, so what the kernel holds in the
// dead collector's socket buffers, and what it had read but not yet
// written, is gone; everything else must reach the store or a spool.
//
// Each round starts a collector in a scratch root, lets 8 processes
// register as fast as they can (or with a pause between registrations)
// over their cached connections, kills the
// collector 200 ms in, and lets the processes go on for 200 ms (they spool
// then). The next round's collector drains those spools; a last collector
// drains the final ones. A registration is lost when it returned 0 and is
// in neither the store nor a spool at the end.
//
// Usage: collector_kill_driver TECH_COLLECTOR [KILLS [PROCS [PAUSE_US]]]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "format/store_line.h"
#include "tech_cli.h"

namespace {

constexpr long long kKillAfterMs = 200;
constexpr long long kAfterKillMs = 200;

long long now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Starts the collector and waits (10 s at most) for its "ready" line.
pid_t start_collector(const std::string &program) {
    int out[2];
    if (pipe(out) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        closefrom(3);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string got;
    const long long deadline = now_us() + 10000000;
    while (got.find('\n') == std::string::npos && now_us() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[16];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (got != "ready\n") {
        std::fprintf(stderr, "collector_kill_driver: the collector never became ready\n");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

std::string text_of(int round, int proc, int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "kill r%02d p%d n%06d", round, proc, n);
    return buf;
}

// One registering process: registers until the deadline, then writes
// "<n> <rc> <end_us>" per registration to its outcome file.
int worker(const std::string &outcomes, int round, int proc, long long until_us, int pause_us) {
    signal(SIGPIPE, SIG_DFL);  // a send that raised it would end us: counted as a failure
    std::string lines;
    for (int n = 0; now_us() < until_us; ++n) {
        const int rc = tech_reg_diagnostic_cmd(text_of(round, proc, n).c_str());
        lines +=
            std::to_string(n) + ' ' + std::to_string(rc) + ' ' + std::to_string(now_us()) + '\n';
        if (pause_us > 0) {
            usleep(static_cast<useconds_t>(pause_us));
        }
    }
    std::ofstream(outcomes) << lines;
    return 0;
}

struct Outcome {
    int round;
    int proc;
    int n;
    int rc;
    long long end_us;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: collector_kill_driver TECH_COLLECTOR [KILLS [PROCS [PAUSE_US]]]\n");
        return 2;
    }
    const std::string collector = argv[1];
    const int kills = argc > 2 ? std::atoi(argv[2]) : 20;
    const int procs = argc > 3 ? std::atoi(argv[3]) : 8;
    const int pause_us = argc > 4 ? std::atoi(argv[4]) : 0;
    if (kills < 1 || procs < 1 || pause_us < 0) {
        std::fprintf(stderr, "collector_kill_driver: KILLS and PROCS must be 1 or more\n");
        return 2;
    }
    const char *base = getenv("TMPDIR");
    std::string root = std::string(base && *base ? base : "/tmp") + "/kill.XXXXXX";
    if (mkdtemp(root.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("TMPDIR", root.c_str(), 1);
    signal(SIGPIPE, SIG_IGN);

    std::vector<Outcome> outcomes;
    std::vector<long long> kill_us(static_cast<std::size_t>(kills));
    for (int round = 0; round < kills; ++round) {
        const pid_t c = start_collector(collector);
        if (c < 0) {
            return 1;
        }
        const long long start = now_us();
        const long long until = start + (kKillAfterMs + kAfterKillMs) * 1000;
        std::vector<pid_t> workers;
        for (int p = 0; p < procs; ++p) {
            const std::string file = root + "/outcome." + std::to_string(p);
            const pid_t w = fork();
            if (w == 0) {
                _exit(worker(file, round, p, until, pause_us));
            }
            workers.push_back(w);
        }
        usleep(static_cast<useconds_t>(kKillAfterMs * 1000));
        kill_us[static_cast<std::size_t>(round)] = now_us();
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
        for (const pid_t w : workers) {
            int status = 0;
            waitpid(w, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "collector_kill_driver: a registering process died\n");
                return 1;
            }
        }
        for (int p = 0; p < procs; ++p) {
            std::istringstream in(read_file(root + "/outcome." + std::to_string(p)));
            Outcome o{round, p, 0, 0, 0};
            while (in >> o.n >> o.rc >> o.end_us) {
                outcomes.push_back(o);
            }
        }
    }
    // The last spools go into the store too.
    const pid_t last = start_collector(collector);
    if (last < 0) {
        return 1;
    }
    kill(last, SIGTERM);
    waitpid(last, nullptr, 0);

    std::set<std::string> kept;
    const std::string store = read_file(root + "/mng/tech_support/.tech_collected.txt");
    std::istringstream lines(store);
    for (std::string line; std::getline(lines, line);) {
        tech_cli::format::Kind kind;
        std::string value;
        if (tech_cli::format::decode_store_line(line, &kind, &value)) {
            kept.insert(value);
        }
    }
    for (const char *spool : {"/mng/tech_support/.tech_cmd.txt"}) {
        const std::string contents = read_file(root + spool);
        for (const std::string_view entry : tech_cli::format::spool_entries(contents)) {
            std::string value(entry);
            kept.insert(value);
        }
    }

    std::vector<int> lost(static_cast<std::size_t>(kills), 0);
    std::vector<long long> window(static_cast<std::size_t>(kills), 0);
    long long returned0 = 0;
    long long refused = 0;
    for (const Outcome &o : outcomes) {
        if (o.rc != 0) {
            ++refused;
            continue;
        }
        ++returned0;
        if (kept.count(text_of(o.round, o.proc, o.n)) == 0) {
            const auto r = static_cast<std::size_t>(o.round);
            ++lost[r];
            window[r] = std::max(window[r], kill_us[r] - o.end_us);
        }
    }
    for (int r = 0; r < kills; ++r) {
        std::printf("kill %2d: lost %d (sent at most %.2f ms before the kill)\n", r,
                    lost[static_cast<std::size_t>(r)],
                    static_cast<double>(window[static_cast<std::size_t>(r)]) / 1000.0);
    }
    std::vector<int> sorted = lost;
    std::sort(sorted.begin(), sorted.end());
    long long total = 0;
    for (const int l : lost) {
        total += l;
    }
    std::printf(
        "%d kills, %d processes: %lld registrations returned 0, %lld returned -1; "
        "lost per kill: min %d, median %d, max %d, total %lld (%.3f %% of those "
        "returned 0)\n",
        kills, procs, returned0, refused, sorted.front(), sorted[sorted.size() / 2], sorted.back(),
        total,
        returned0 > 0 ? 100.0 * static_cast<double>(total) / static_cast<double>(returned0) : 0.0);
    return 0;
}
