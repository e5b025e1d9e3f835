// The debug log hammered by 8 processes x 1000 records while it keeps being
// emptied past 131072 bytes: every record in it stays whole, and it holds no
// more than 131072 bytes plus the records of writers racing past the size
// test (the size test and the write are two calls, so one record per
// concurrent writer is the bound that holds without a lock).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "fault_util.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::read_file;
using tech_cli_test::write_file;

constexpr int kProcs = 8;
constexpr int kRecords = 1000;
constexpr long long kLimit = 131072;
constexpr std::size_t kStamp = 16;

// Message r of process p; its padding length is written into it, so a torn
// or glued record cannot pass for a whole one.
std::string message(int p, int r) {
    const int pad = (r * 37 + p * 101) % 420;
    char head[64];
    std::snprintf(head, sizeof head, "tech-cli-lib: hammer p%d r%04d k%03d ", p, r, pad);
    return head + std::string(static_cast<std::size_t>(pad), static_cast<char>('a' + p)) + "\r\n";
}

std::size_t longest_record() {
    std::size_t n = 0;
    for (int p = 0; p < kProcs; ++p) {
        for (int r = 0; r < kRecords; ++r) {
            n = std::max(n, kStamp + message(p, r).size());
        }
    }
    return n;
}

class LogHammerTest : public tech_cli_test::TmpdirTest {};

TEST_F(LogHammerTest, NeverPastTheLimitAndEveryRecordWhole) {
    const std::string log = path("/mng/tech_support/.tech_cli_dbg.txt");
    const std::string stop = root() + "/stop";
    const std::size_t bound = static_cast<std::size_t>(kLimit) + longest_record();
    tech_cli_debug("tech-cli-lib: start\r\n");

    // A watcher samples the size as often as it can; every writer also looks
    // right after each of its records. Each notes the largest size seen.
    pid_t watcher = tech_cli_test::fork_child([&] {
        long long max = 0;
        long samples = 0;
        while (access(stop.c_str(), F_OK) != 0) {
            max = std::max(max, fault::file_size(log));
            ++samples;
        }
        write_file(root() + "/max.watch", std::to_string(max) + " " + std::to_string(samples));
        return 0;
    });
    std::vector<pid_t> writers;
    for (int p = 0; p < kProcs; ++p) {
        writers.push_back(tech_cli_test::fork_child([&, p] {
            long long max = 0;
            for (int r = 0; r < kRecords; ++r) {
                tech_cli_debug("%s", message(p, r).c_str());
                max = std::max(max, fault::file_size(log));
            }
            write_file(root() + "/max." + std::to_string(p), std::to_string(max));
            return 0;
        }));
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_TRUE(tech_cli_test::wait_status(pid, 120000, &status)) << "writer hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << tech_cli_test::describe_status(status);
    }
    write_file(stop, "");
    int status = 0;
    ASSERT_TRUE(tech_cli_test::wait_status(watcher, 10000, &status));

    long long max_seen = 0;
    for (int p = 0; p < kProcs; ++p) {
        max_seen =
            std::max(max_seen, std::stoll("0" + read_file(root() + "/max." + std::to_string(p))));
    }
    const std::string watch = read_file(root() + "/max.watch");
    max_seen = std::max(max_seen, std::stoll("0" + watch.substr(0, watch.find(' '))));
    std::printf(
        "[ figures  ] largest log size seen %lld (131072 + one record: %zu), watcher: %s "
        "samples\n",
        max_seen, bound, watch.c_str() + std::min(watch.size(), watch.find(' ') + 1));
    // The size test and the write of a record are two calls: every writer
    // that passed its test at the same moment may still add its record.
    const std::size_t racing_bound = static_cast<std::size_t>(kLimit) + kProcs * longest_record();
    EXPECT_LE(max_seen, static_cast<long long>(racing_bound))
        << "the log grew past 131072 bytes plus one record per writer";

    const std::string text = read_file(log);
    EXPECT_LE(text.size(), racing_bound);
    // It was emptied along the way: the first records are long gone.
    EXPECT_EQ(text.find("tech-cli-lib: start\r\n"), std::string::npos);
    const std::regex shape("tech-cli-lib: hammer p([0-7]) r([0-9]{4}) k([0-9]{3}) [a-h]*\r\n");
    std::size_t whole = 0, torn = 0;
    for (const std::string &m : log_messages()) {
        std::smatch g;
        if (std::regex_match(m, g, shape) &&
            m == message(std::stoi(g[1].str()), std::stoi(g[2].str()))) {
            ++whole;
        } else if (++torn <= 5) {
            ADD_FAILURE() << "record is not whole: [" << m << "]";
        }
    }
    EXPECT_EQ(torn, 0u);
    EXPECT_GT(whole, 0u);
}

}  // namespace
