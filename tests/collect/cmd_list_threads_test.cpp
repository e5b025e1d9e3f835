// Concurrent additions to one command list: the duplicate search and the
// insertion are one step, so each normalised text is stored exactly once.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collect_fixture.h"

namespace {

using collect_test::CollectTest;
using collect_test::texts;

TEST_F(CollectTest, ThreadsAddingOverlappingCommandsStoreEachOnce) {
    constexpr int kThreads = 8;
    constexpr int kCommands = 40;
    // Every thread adds every command, in its own order and with its own
    // line end, so all of them race on the same normalised texts.
    const std::vector<std::string> endings{"", "\n", "\r\n", "\r"};

    tech_cmd_list list;
    tech_reg_cmdlist(&list);
    std::atomic<int> stored{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kCommands; ++i) {
                const int k = (t % 2 == 0) ? i : kCommands - 1 - i;
                const std::string cmd = "show item " + std::to_string(k) +
                                        endings[static_cast<std::size_t>(t) % endings.size()];
                if (tech_client_add_cmd(&list, cmd.data(), static_cast<int>(cmd.size()))) {
                    stored.fetch_add(1);
                }
            }
        });
    }
    go.store(true);
    for (auto &th : threads) {
        th.join();
    }

    EXPECT_EQ(stored.load(), kCommands);
    std::map<std::string, int> seen;
    for (const auto &text : texts(&list)) {
        ++seen[text];
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCommands));
    for (int k = 0; k < kCommands; ++k) {
        EXPECT_EQ(seen["show item " + std::to_string(k) + "\n"], 1) << k;
    }

    // One record per call: an addition or a duplicate.
    int adds = 0, dups = 0;
    for (const auto &rec : records()) {
        adds += rec.rfind("tech-cli-lib: tech_client_add_cmd add cmd: ", 0) == 0;
        dups += rec.rfind("tech-cli-lib: tech_client_add_cmd cmd already existed, ", 0) == 0;
    }
    EXPECT_EQ(adds, kCommands);
    EXPECT_EQ(dups, kCommands * (kThreads - 1));
    tech_unreg_cmdlist(&list);
}

}  // namespace
