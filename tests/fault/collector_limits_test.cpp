// The real tech-collector at its limits: out of descriptors it neither
// spins nor floods its log and serves the waiting clients once others
// leave; it serves at most its cap of clients at once; and it drops a
// client that holds a partial record too long, but never an idle one.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "collector_process.h"
#include "fault_util.h"
#include "runtime/working_names.h"
#include "sender.h"
#include "test_support.h"

namespace {

using tech_cli_test::own_line;

using tech_cli_test::CollectorProcess;
using tech_cli_test::RawClient;
using tech_cli_test::read_file;
using tech_cli_test::record;

// CPU time (user + system) of a process in clock ticks, from /proc.
long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(after_name + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Fields 3 to 13 come first; 14 and 15 are utime and stime.
    for (int i = 3; i <= 13; ++i) {
        fields >> field;
    }
    fields >> utime >> stime;
    return utime + stime;
}

class CollectorLimitsTest : public tech_cli_test::TmpdirTest {
  protected:
    bool stored(const std::string &line) {
        return tech_cli_test::wait_until(
            [&] { return read_file(path(tech_cli::kStoreName)).find(line) != std::string::npos; });
    }
};

// With 3 descriptors left for clients, 6 connect: the other 3 wait in the
// backlog while accept fails with EMFILE. Meanwhile the collector uses
// almost no CPU and says so once; when the first 3 leave, the others are
// served.
TEST_F(CollectorLimitsTest, OutOfDescriptorsItWaitsQuietlyAndServesLaterClients) {
    // stdin, stdout, stderr, the store, the collector's lock file, the
    // signal descriptor and the socket: 3 of 10 left over for clients (the
    // start-up drain's lock and spool take 2 of them for a moment).
    constexpr rlim_t kLimit = 10;
    CollectorProcess c;
    ASSERT_TRUE(c.start({}, collector_test::in_root(root(),
                                                    [] {
                                                        const rlimit rl{kLimit, kLimit};
                                                        setrlimit(RLIMIT_NOFILE, &rl);
                                                    })))
        << c.errors();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<RawClient>(path(tech_cli::kListenName)));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    ASSERT_TRUE(tech_cli_test::wait_until([&] {
        return c.errors().find("Too many open files") != std::string::npos;
    })) << c.errors();

    const long long before = cpu_ticks(c.pid());
    usleep(1000000);
    const long long used = cpu_ticks(c.pid()) - before;
    const long long ticks_per_second = sysconf(_SC_CLK_TCK);
    std::printf("[ figures  ] out of descriptors for 1 s: %lld ticks of CPU (%lld per second)\n",
                used, ticks_per_second);
    RecordProperty("emfile_cpu_ticks_per_second", static_cast<int>(used));
    EXPECT_GE(before, 0);
    EXPECT_LE(used, ticks_per_second / 10) << "it spins while accept fails";
    EXPECT_EQ(tech_cli_test::count_of(c.errors(), "accept: Too many open files"), 1u) << c.errors();

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clients[i]->send(record(0, "show early " + std::to_string(i) + "\n")));
        clients[i]->close();
    }
    for (int i = 3; i < 6; ++i) {
        ASSERT_TRUE(clients[i]->send(record(0, "show late " + std::to_string(i) + "\n")));
    }
    for (int i = 3; i < 6; ++i) {
        EXPECT_TRUE(stored(own_line("cmd show late " + std::to_string(i))))
            << read_file(path(tech_cli::kStoreName));
    }
    EXPECT_EQ(tech_cli_test::count_of(c.errors(), "accept: Too many open files"), 1u) << c.errors();
    EXPECT_EQ(c.stop(), 0) << c.errors();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(read_file(path(tech_cli::kStoreName))
                      .find(own_line("cmd show early " + std::to_string(i))),
                  std::string::npos);
    }
}

// A client beyond the cap waits, connected, until another leaves.
TEST_F(CollectorLimitsTest, AtMostTheCapOfClientsAreServedAtOnce) {
    CollectorProcess c;
    ASSERT_TRUE(c.start({"--max-clients", "2"}, collector_test::in_root(root(), nullptr)))
        << c.errors();
    RawClient first(path(tech_cli::kListenName));
    RawClient second(path(tech_cli::kListenName));
    ASSERT_TRUE(first.send(record(0, "show first\n")));
    ASSERT_TRUE(second.send(record(0, "show second\n")));
    ASSERT_TRUE(stored(own_line("cmd show second")));
    RawClient third(path(tech_cli::kListenName));
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(third.send(record(0, "show third\n")));
    usleep(300000);
    EXPECT_EQ(read_file(path(tech_cli::kStoreName)).find("show third"), std::string::npos);
    first.close();
    EXPECT_TRUE(stored(own_line("cmd show third")));
    EXPECT_EQ(c.stop(), 0) << c.errors();
}

// A partial record held past the time-out drops its client; an idle
// client (no partial record), as a daemon's cached connection is, stays.
TEST_F(CollectorLimitsTest, APartialRecordHeldTooLongDropsItsClient) {
    CollectorProcess c;
    ASSERT_TRUE(c.start({"--partial-timeout-ms", "200"}, collector_test::in_root(root(), nullptr)))
        << c.errors();
    RawClient idle(path(tech_cli::kListenName));
    ASSERT_TRUE(idle.send(record(0, "show before\n")));
    RawClient header_only(path(tech_cli::kListenName));
    RawClient half_value(path(tech_cli::kListenName));
    const std::string r = record(1, "/slow.core");
    ASSERT_TRUE(header_only.send(r.substr(0, 2)));
    ASSERT_TRUE(half_value.send(r.substr(0, 7)));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(header_only.closed_by_peer(5000));
    EXPECT_TRUE(half_value.closed_by_peer(5000));
    EXPECT_GE(tech_cli_test::seconds_since(started), 0.15);
    // Both drops are on record: the time-out has passed for every client.
    ASSERT_TRUE(tech_cli_test::wait_until([&] {
        return tech_cli_test::count_of(c.errors(), "partial record held for more than 200 ms") == 2;
    })) << c.errors();
    EXPECT_FALSE(idle.closed_by_peer(0));
    ASSERT_TRUE(idle.send(record(0, "show after\n")));
    EXPECT_TRUE(stored(own_line("cmd show after")));
    EXPECT_EQ(c.stop(), 0);
    EXPECT_EQ(
        tech_cli_test::count_of(c.errors(), "partial record held for more than 200 ms, dropped"),
        2u)
        << c.errors();
    EXPECT_EQ(read_file(path(tech_cli::kStoreName)).find("slow"), std::string::npos);
}

}  // namespace
