// Sixteen threads add overlapping commands to one list at the same time,
// each command in four spellings that normalise to the same text. Each
// distinct text must be stored exactly once and the links must stay whole.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tech_cli.h"
#include "test_support.h"

namespace {

constexpr int kThreads = 16;
constexpr int kCommands = 200;

class ConcurrentAddTest : public tech_cli_test::TmpdirTest {};

TEST_F(ConcurrentAddTest, EachDistinctTextStoredOnce) {
    std::vector<std::string> base;
    for (int i = 0; i < kCommands; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "show item %03d", i);
        base.push_back(buf);
    }
    // (command index, spelling) pairs; every thread adds all of them in an
    // order of its own.
    std::vector<std::pair<int, std::string>> work;
    for (int i = 0; i < kCommands; ++i) {
        for (const char *end : {"", "\n", "\r\n", "\r"}) {
            work.emplace_back(i, base[static_cast<std::size_t>(i)] + end);
        }
    }

    tech_cmd_list list;
    tech_reg_cmdlist(&list);
    std::atomic<int> ready{0};
    std::vector<std::vector<int>> added(kThreads, std::vector<int>(kCommands, 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto mine = work;
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
            std::shuffle(mine.begin(), mine.end(), rng);
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (const auto &[index, text] : mine) {
                tech_cmd_node *node =
                    tech_client_add_cmd(&list, text.data(), static_cast<int32_t>(text.size()));
                if (node != nullptr) {
                    ++added[static_cast<std::size_t>(t)][static_cast<std::size_t>(index)];
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }

    for (int i = 0; i < kCommands; ++i) {
        int total = 0;
        for (int t = 0; t < kThreads; ++t) {
            total += added[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
        }
        EXPECT_EQ(total, 1) << base[static_cast<std::size_t>(i)] << " was added " << total
                            << " times";
    }

    // Walk both ways: every link pair agrees and each text is there once.
    std::multiset<std::string> stored;
    std::size_t forward = 0;
    for (tech_cmd_list *p = list.next; p != &list; p = p->next) {
        ASSERT_EQ(p->next->prev, p) << "broken link after entry " << forward;
        ASSERT_LE(++forward, static_cast<std::size_t>(kCommands)) << "the list does not close";
        stored.insert(reinterpret_cast<tech_cmd_node *>(p)->cmd);
    }
    std::size_t backward = 0;
    for (tech_cmd_list *p = list.prev; p != &list; p = p->prev) {
        ASSERT_LE(++backward, static_cast<std::size_t>(kCommands));
    }
    EXPECT_EQ(forward, static_cast<std::size_t>(kCommands));
    EXPECT_EQ(backward, forward);
    std::multiset<std::string> want;
    for (const auto &b : base) {
        want.insert(b + "\n");
    }
    EXPECT_EQ(stored, want);
    for (const auto &b : base) {
        EXPECT_EQ(tech_client_find_cmd(&list, (b + "\n").c_str()), 1) << b;
    }
    tech_unreg_cmdlist(&list);
    EXPECT_EQ(list.next, &list);
    EXPECT_EQ(list.prev, &list);
}

}  // namespace
