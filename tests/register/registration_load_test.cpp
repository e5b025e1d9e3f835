// Many processes registering at once lose nothing: without a collector
// every registration is one whole line of its spool (none is refused on the
// lock, for which each waits a bounded time) and every -1 would have its
// lock record; with the collector every registration that returned 0 is in
// its store.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../fault/shm_root.h"
#include "reg_support.h"
#include "sender.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kPerProcess = 200;

using namespace reg_test::names;

// What a child reports for each registration, in one atomic pipe write.
struct Outcome {
    int32_t pid;
    int32_t process;
    int32_t index;
    int32_t result;
    int64_t micros;  // how long the call took
};

// The longest a registration may wait for the spool lock, in milliseconds.
constexpr long long kLockWaitMs = 2000;
// What a registration without a collector costs besides that wait (the
// connect attempt, its record, the synchronous append), with room for a
// slow machine or a memory checker.
constexpr long long kCallSlackMs = 300;

long long monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Even indexes register a command, odd ones a dump file; all distinct.
void registration_text(int process, int index, char *buf, size_t size) {
    if (index % 2 == 0) {
        std::snprintf(buf, size, "show proc %d item %d", process, index);
    } else {
        std::snprintf(buf, size, "/var/core/p%d-%d.core", process, index);
    }
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated last line: [" << text.substr(pos) << "]";
            break;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

class RegistrationLoadTest : public tech_cli_test::TmpdirTest {
  protected:
    void make_workdir() {
        char buf[512] = {};
        tech_cli_make_tmp_file(tech_cli::kListenName, buf, sizeof buf);
        ASSERT_NE(buf[0], '\0');
    }

    // Forks the registering processes, lets them go together, and gathers
    // their outcomes. While they run, tick() is called every millisecond
    // or so (when given).
    std::vector<Outcome> run_processes(const std::function<void()> &tick = {}) {
        int results[2];
        int go[2];
        EXPECT_EQ(pipe(results), 0);
        EXPECT_EQ(pipe(go), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            const pid_t child = fork();
            if (child == 0) {
                close(results[0]);
                close(go[1]);
                char c;
                (void)!read(go[0], &c, 1);  // end of file: everyone starts
                for (int i = 0; i < kPerProcess; ++i) {
                    char text[64];
                    registration_text(p, i, text, sizeof text);
                    const long long start = monotonic_us();
                    const int32_t r =
                        i % 2 == 0 ? tech_reg_diagnostic_cmd(text) : tech_reg_dump_file(text);
                    const Outcome o{static_cast<int32_t>(getpid()), p, i, r,
                                    monotonic_us() - start};
                    (void)!write(results[1], &o, sizeof o);
                }
                _exit(0);
            }
            children.push_back(child);
        }
        close(results[1]);
        close(go[0]);
        close(go[1]);

        std::vector<Outcome> outcomes;
        std::string pending;
        for (;;) {
            pollfd fds[1] = {{results[0], POLLIN, 0}};
            poll(fds, 1, tick ? 1 : 1000);
            if (tick) {
                tick();
            }
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                char buf[4096];
                const ssize_t n = read(results[0], buf, sizeof buf);
                if (n == 0) {
                    break;  // every child has exited
                }
                if (n > 0) {
                    pending.append(buf, static_cast<size_t>(n));
                }
            }
        }
        close(results[0]);
        for (pid_t child : children) {
            EXPECT_EQ(tech_cli_test::wait_child(child), 0);
        }
        EXPECT_EQ(pending.size() % sizeof(Outcome), 0u);
        for (size_t off = 0; off + sizeof(Outcome) <= pending.size(); off += sizeof(Outcome)) {
            Outcome o;
            std::memcpy(&o, pending.data() + off, sizeof o);
            outcomes.push_back(o);
        }
        EXPECT_EQ(outcomes.size(), static_cast<size_t>(kProcesses * kPerProcess));
        return outcomes;
    }
};

TEST_F(RegistrationLoadTest, WithoutACollectorEachRegistrationIsOneWholeSpoolLineOrLogged) {
    // On a memory file system where there is one: on a disk each O_SYNC
    // append under the lock waits for the journal, and with the rest of a
    // parallel suite syncing too, that wait, not the lock, would decide
    // whether 8 processes each get the lock within its bound.
    const fault::ShmRoot shm;
    if (!shm.active()) {
        std::printf("[ note     ] on the test's own root: %s\n", shm.reason().c_str());
    }
    const auto path = [&](const char *name) { return shm.root_or(root()) + name; };
    make_workdir();
    // 1600 registrations log more than the 131072 bytes at which the log is
    // emptied, so the log is moved aside (a rename: whoever has it open
    // goes on appending to the moved file) long before it gets there, and
    // every moved file is read at the end: no record is lost.
    const std::string log_path = path(tech_cli::kDebugLogName);
    std::vector<std::string> moved;
    const auto rotate = [&] {
        struct stat st {};
        if (stat(log_path.c_str(), &st) == 0 && st.st_size > 16384) {
            const std::string to = log_path + "." + std::to_string(moved.size());
            ASSERT_EQ(rename(log_path.c_str(), to.c_str()), 0);
            moved.push_back(to);
        }
    };
    const std::vector<Outcome> outcomes = run_processes(rotate);
    std::string log;
    for (const std::string &m : moved) {
        const std::string part = tech_cli_test::read_file(m);
        ASSERT_LE(part.size(), 131072u) << m << " was emptied";
        log += part;
    }
    log += tech_cli_test::read_file(log_path);

    std::multiset<std::string> want_cmd;
    std::multiset<std::string> want_dump;
    std::map<std::pair<int32_t, int>, int> failures;  // (pid, kind) -> count
    for (const Outcome &o : outcomes) {
        char text[64];
        registration_text(o.process, o.index, text, sizeof text);
        ASSERT_TRUE(o.result == 0 || o.result == -1);
        if (o.result == 0) {
            (o.index % 2 == 0 ? want_cmd : want_dump).insert(text);
        } else {
            ++failures[{o.pid, o.index % 2}];
        }
    }
    const std::vector<std::string> cmd_lines =
        lines_of(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)));
    const std::vector<std::string> dump_lines =
        lines_of(tech_cli_test::read_file(path(tech_cli::kDumpSpoolName)));
    EXPECT_EQ(std::multiset<std::string>(cmd_lines.begin(), cmd_lines.end()), want_cmd);
    EXPECT_EQ(std::multiset<std::string>(dump_lines.begin(), dump_lines.end()), want_dump);

    std::map<std::pair<int32_t, int>, int> lock_records;
    for (const std::string &r : tech_cli_test::log_records(log)) {
        int pid = 0;
        int line = 0;
        char func[32] = {};
        if (std::sscanf(r.c_str(), "tech-cli-lib(%d: ): failed in func: %31[^,], line: %d.", &pid,
                        func, &line) == 3) {
            const bool cmd = std::string(func) == "tech_reg_diagnostic_cmd" && line == 582;
            const bool dump = std::string(func) == "tech_reg_dump_file" && line == 498;
            ASSERT_TRUE(cmd || dump) << r;
            ++lock_records[{pid, cmd ? 0 : 1}];
        }
    }
    EXPECT_EQ(lock_records, failures);
    size_t failed = 0;
    for (const auto &f : failures) {
        failed += static_cast<size_t>(f.second);
    }
    // Every one got the lock within its bounded wait.
    EXPECT_EQ(failed, 0u);
    std::vector<long long> micros;
    for (const Outcome &o : outcomes) {
        micros.push_back(o.micros);
    }
    std::sort(micros.begin(), micros.end());
    const long long longest = micros.back();
    EXPECT_LT(longest, (kLockWaitMs + kCallSlackMs) * 1000) << "a registration waited too long";
    std::printf(
        "registrations spooled: %zu, refused on a busy lock: %zu; call time median %lld us, "
        "99th percentile %lld us, longest %lld us\n",
        want_cmd.size() + want_dump.size(), failed, micros[micros.size() / 2],
        micros[micros.size() * 99 / 100], longest);
}

TEST_F(RegistrationLoadTest, WithTheCollectorEveryRegistrationReachesTheStore) {
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(collector.start({}));
    const std::vector<Outcome> outcomes = run_processes();

    // A send may give up when a client's send buffer stays full past its
    // budget; such a registration returned -1 and is not looked for.
    std::set<std::string> want;
    for (const Outcome &o : outcomes) {
        char text[64];
        registration_text(o.process, o.index, text, sizeof text);
        ASSERT_TRUE(o.result == 0 || o.result == -1);
        if (o.result == 0) {
            want.insert(std::string(o.index % 2 == 0 ? "cmd " : "dump ") + text +
                        tech_cli_test::own_sender());
        }
    }
    std::printf("registrations sent: %zu of %d\n", want.size(), kProcesses * kPerProcess);
    // Everything sent is already queued at the collector; its stop stores
    // what has arrived before it closes the connections.
    EXPECT_EQ(collector.stop(), 0);
    const std::vector<std::string> stored =
        lines_of(tech_cli_test::read_file(path(tech_cli::kStoreName)));
    EXPECT_EQ(stored.size(), want.size());
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), want);
    // One connection per process: its registrations arrive in its order.
    for (int p = 0; p < kProcesses; ++p) {
        std::vector<std::string> mine;
        std::vector<std::string> in_order;
        for (int i = 0; i < kPerProcess; ++i) {
            char text[64];
            registration_text(p, i, text, sizeof text);
            in_order.push_back(std::string(i % 2 == 0 ? "cmd " : "dump ") + text +
                               tech_cli_test::own_sender());
        }
        for (const std::string &line : stored) {
            if (want.count(line) != 0 &&
                std::find(in_order.begin(), in_order.end(), line) != in_order.end()) {
                mine.push_back(line);
            }
        }
        std::vector<std::string> sent;
        for (const std::string &line : in_order) {
            if (want.count(line) != 0) {
                sent.push_back(line);
            }
        }
        EXPECT_EQ(mine, sent) << "process " << p;
    }
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)), "");
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kDumpSpoolName)), "");
}

}  // namespace
