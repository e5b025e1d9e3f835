// Registering processes killed with SIGKILL in the middle of a run of spool
// appends: the spool holds only whole lines, each process's lines in its
// own order, and the lock dies with its holder so the next writer gets in.
//
// One thing the kernel allows: a write that crosses a page boundary of the
// page cache is cut between the pages when SIGKILL arrives during it, so a
// killed writer may leave the start of the entry it was appending (the next
// writer then ends that line before its own). Such a line is accepted only
// as what it is: a strict start of that writer's next command, the last
// line of that writer in its round.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fault_util.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::read_file;

constexpr int kWriters = 4;
constexpr int kRounds = 3;
constexpr int kRoundStride = 1000000 / kRounds;

// Command j of writer w: a numbered head padded to a length that sweeps the
// accepted range, so appends of every size are cut by the kills.
std::string command(int w, int j) {
    const int len = 24 + (j * 53 + w * 17) % (512 - 24 + 1);
    char head[48];
    std::snprintf(head, sizeof head, "kill w%d n%06d l%03d ", w, j, len);
    std::string s = head;
    s.resize(static_cast<std::size_t>(len), static_cast<char>('a' + (j % 26)));
    return s;
}

class KilledWriterTest : public tech_cli_test::TmpdirTest {};

TEST_F(KilledWriterTest, SpoolHoldsOnlyWholeLines) {
    const std::string spool = path("/mng/tech_support/.tech_cmd.txt");
    int next_first = 0;  // each round's writers number their commands anew
    for (int round = 0; round < kRounds; ++round) {
        std::vector<pid_t> pids;
        for (int w = 0; w < kWriters; ++w) {
            const int first = next_first;
            pids.push_back(tech_cli_test::fork_child([w, first] {
                for (int j = first;; ++j) {
                    tech_reg_diagnostic_cmd(command(w, j).c_str());
                }
                return 0;
            }));
        }
        next_first += kRoundStride;
        // Let the spool grow by a good stretch, then kill each writer at a
        // different moment of its run.
        const long long start = fault::file_size(spool);
        const long long deadline = fault::now_ms() + 20000;
        while (fault::file_size(spool) < start + 96 * 1024 && fault::now_ms() < deadline) {
            usleep(1000);
        }
        for (pid_t pid : pids) {
            usleep(static_cast<useconds_t>(300 + 700 * (pid % 7)));
            kill(pid, SIGKILL);
        }
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_TRUE(tech_cli_test::wait_status(pid, 10000, &status));
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << tech_cli_test::describe_status(status);
        }
    }

    // The lock went with its killed holder: a new writer takes it at once.
    ASSERT_EQ(tech_reg_diagnostic_cmd("show after kills"), 0);

    const std::string text = read_file(spool);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n') << "the spool ends in a torn line";
    const std::regex shape("kill w([0-9]) n([0-9]{6}) l([0-9]{3}) [a-z]*\n");
    auto lines = tech_cli_test::split_lines(text);
    ASSERT_EQ(lines.back(), "show after kills\n");
    lines.pop_back();
    std::map<int, long> last_of_writer;
    std::map<int, long> killed_before;  // writer -> no line of it below this number
    std::size_t torn = 0;
    std::size_t cut_by_kill = 0;
    // The writer whose next command the line starts, or -1.
    const auto cut_writer = [&](const std::string &line) {
        const std::string body = line.substr(0, line.size() - 1);
        for (int w = 0; w < kWriters && !body.empty(); ++w) {
            std::vector<long> next;
            if (const auto it = last_of_writer.find(w); it != last_of_writer.end()) {
                next.push_back(it->second + 1);
            }
            for (int r = 0; r < kRounds; ++r) {
                next.push_back(static_cast<long>(r) * kRoundStride);
            }
            for (const long j : next) {
                const std::string whole = command(w, static_cast<int>(j));
                if (body.size() < whole.size() && whole.compare(0, body.size(), body) == 0) {
                    return std::make_pair(w, j);
                }
            }
        }
        return std::make_pair(-1, 0L);
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, shape) ||
            lines[i].size() != std::stoul(m[3].str()) + 1 ||
            lines[i] != command(std::stoi(m[1].str()), std::stoi(m[2].str())) + "\n") {
            if (const auto [w, j] = cut_writer(lines[i]); w >= 0 && !killed_before.count(w)) {
                // Its writer was killed in that append: nothing more of it
                // in this round.
                killed_before[w] = (j / kRoundStride + 1) * kRoundStride;
                ++cut_by_kill;
                continue;
            }
            if (++torn <= 5) {
                ADD_FAILURE() << "line " << i << " is not a whole command: [" << lines[i] << "]";
            }
            continue;
        }
        const int w = std::stoi(m[1].str());
        const long j = std::stol(m[2].str());
        if (const auto it = killed_before.find(w); it != killed_before.end()) {
            EXPECT_GE(j, it->second)
                << "writer " << w << " wrote on after its cut line, line " << i;
            killed_before.erase(it);
        }
        auto it = last_of_writer.find(w);
        // Numbers only grow within one writer's run; a new round starts higher.
        if (it != last_of_writer.end()) {
            EXPECT_GT(j, it->second) << "writer " << w << " out of order at line " << i;
        }
        last_of_writer[w] = j;
    }
    EXPECT_EQ(torn, 0u) << torn << " torn lines among " << lines.size();
    EXPECT_LE(cut_by_kill, static_cast<std::size_t>(kWriters * kRounds));
    std::printf(
        "[ figures  ] %zu lines from %d writers over %d rounds of kills, %zu cut by a kill\n",
        lines.size(), kWriters, kRounds, cut_by_kill);
}

}  // namespace
