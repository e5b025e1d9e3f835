// System-call budgets, counted by strace between the markers of the budget
// driver: one debug record, one registration on a cached connection, and
// the formation of a working path may each cost no more calls than their
// listed sequence, and no call outside it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tech_cli.h"
#include "test_support.h"

#ifndef BUDGET_DRIVER
#define BUDGET_DRIVER ""
#endif

namespace {

using tech_cli_test::read_file;

// Kernel names of one listed call, grouped, since the C library picks the
// flavour (openat for open, newfstatat for fstat, sendto for send).
const std::map<std::string, std::string> kClassOf = {
    {"access", "access"}, {"faccessat", "access"}, {"faccessat2", "access"},
    {"open", "open"},     {"openat", "open"},      {"openat2", "open"},
    {"fstat", "fstat"},   {"newfstatat", "fstat"}, {"fstatat64", "fstat"},
    {"statx", "fstat"},   {"write", "write"},      {"close", "close"},
    {"fcntl", "fcntl"},   {"fcntl64", "fcntl"},    {"send", "send"},
    {"sendto", "send"},   {"sendmsg", "send"},
};

// The class of a traced call: a status read of a name that does not
// follow a link there (lstat, the existence test of a working directory)
// counts apart from one of an open descriptor (fstat).
std::string class_of(const std::string &name, const std::string &args) {
    const auto it = kClassOf.find(name);
    const std::string cls = it == kClassOf.end() ? name : it->second;
    if (cls == "fstat" && args.find("AT_SYMLINK_NOFOLLOW") != std::string::npos) {
        return "lstat";
    }
    return cls;
}

using Budget = std::map<std::string, int>;

const Budget kDebugRecord = {{"lstat", 2}, {"open", 1}, {"fstat", 1}, {"write", 1}, {"close", 1}};

// The connection is already non-blocking from the previous send, so the
// mode switch reads the flags (F_GETFL) and writes nothing back.
Budget registration_budget() {
    Budget b = kDebugRecord;
    b["fcntl"] = 1;
    b["send"] = 1;
    return b;
}

struct Op {
    const char *marker;
    Budget budget;
};

// Runs argv to completion; its exit status, or -1.
int run(const std::vector<std::string> &args, const std::string &out_path = "/dev/null") {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        // A leak checker cannot run under ptrace; the budget is about the
        // library's calls, not about leaks.
        const char *asan = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
        std::vector<char *> argv;
        for (const auto &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // Bounded wait; the traced driver finishes in well under a second.
    for (int i = 0; i < 60000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

class SyscallBudgetTest : public tech_cli_test::TmpdirTest {};

TEST_F(SyscallBudgetTest, OperationsStayWithinTheirListedCalls) {
    if (std::string(BUDGET_DRIVER).empty()) {
        GTEST_SKIP() << "the budget driver is not built";
    }
    const std::string probe = root() + "/probe.txt";
    if (run({"strace", "-f", "-qq", "-o", "/dev/null", "true"}, probe) != 0) {
        GTEST_SKIP() << "strace is missing or may not trace here: " << read_file(probe);
    }
    const std::string trace = root() + "/trace.txt";
    const std::string out = root() + "/driver.txt";
    ASSERT_EQ(run({"strace", "-f", "-qq", "-o", trace, BUDGET_DRIVER, "3"}, out), 0)
        << read_file(out);

    // Calls of the driver's traced process, cut at its markers.
    const std::regex call(R"(^(\d+)\s+([a-z0-9_]+)\((.*)$)");
    const std::regex marker(R"(^write\(-1, "MARK ([a-z]+) (begin|end)\")");
    std::map<std::string, std::vector<std::vector<std::string>>> windows;
    std::string open_window;
    std::istringstream in(read_file(trace));
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, call)) {
            continue;
        }
        const std::string name = m[2].str();
        std::smatch mk;
        const std::string rest = name + "(" + m[3].str();
        if (std::regex_search(rest, mk, marker)) {
            if (mk[2].str() == "begin") {
                open_window = mk[1].str();
                windows[open_window].emplace_back();
            } else {
                open_window.clear();
            }
            continue;
        }
        if (!open_window.empty()) {
            windows[open_window].back().push_back(class_of(name, m[3].str()));
        }
    }

    const Op ops[] = {
        {"debug", kDebugRecord},
        {"register", registration_budget()},
        {"path", {{"lstat", 2}}},
    };
    for (const Op &op : ops) {
        SCOPED_TRACE(op.marker);
        ASSERT_EQ(windows[op.marker].size(), 3u) << "markers missing in the trace";
        int listed = 0;
        for (const auto &[cls, n] : op.budget) {
            listed += n;
        }
        for (const auto &calls : windows[op.marker]) {
            std::string seq;
            Budget used;
            for (const auto &c : calls) {
                seq += c + " ";
                ++used[c];
            }
            EXPECT_LE(static_cast<int>(calls.size()), listed)
                << op.marker << " costs " << calls.size() << " calls: " << seq;
            for (const auto &[cls, n] : used) {
                auto it = op.budget.find(cls);
                EXPECT_TRUE(it != op.budget.end() && n <= it->second)
                    << cls << " x" << n << " is beyond the listed sequence of " << op.marker << ": "
                    << seq;
            }
            std::printf("[ figures  ] %-8s %zu calls: %s\n", op.marker, calls.size(), seq.c_str());
        }
    }
}

}  // namespace
