// Command lists and the chained run. Every addition scans the list once for
// a duplicate and writes one debug-log record; the find and log benchmarks
// show the two parts of that cost apart.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "hostsim.h"
#include "tech_cli.h"

namespace {

std::vector<std::string> distinct_commands(int n) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        out.push_back("show interface port " + std::to_string(i));
    }
    return out;
}

// Fills an empty list with n distinct commands; emptying it is not timed.
void BM_AddCmdFill(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const auto cmds = distinct_commands(n);
    tech_cmd_list list;
    tech_reg_cmdlist(&list);
    for (auto _ : state) {
        for (const auto &cmd : cmds) {
            benchmark::DoNotOptimize(
                tech_client_add_cmd(&list, cmd.data(), static_cast<int>(cmd.size())));
        }
        state.PauseTiming();
        tech_unreg_cmdlist(&list);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["per_add"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_AddCmdFill)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The duplicate scan alone: a text that is not in a list of n entries.
void BM_FindCmdMiss(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    tech_cmd_list list;
    tech_reg_cmdlist(&list);
    for (const auto &cmd : distinct_commands(n)) {
        tech_client_add_cmd(&list, cmd.data(), static_cast<int>(cmd.size()));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(tech_client_find_cmd(&list, "show interface port none\n"));
    }
    tech_unreg_cmdlist(&list);
}
BENCHMARK(BM_FindCmdMiss)->Arg(10)->Arg(100)->Arg(1000);

// One debug-log record, as every addition writes.
void BM_DebugRecord(benchmark::State &state) {
    for (auto _ : state) {
        tech_cli_debug("tech-cli-lib: %s add cmd: %s.\n", "tech_client_add_cmd",
                       "show interface port 1\n");
    }
}
BENCHMARK(BM_DebugRecord);

void show_item(hs_exec *ex, void *) {
    hs_out_printf(ex, "%s: up\r\n", hs_exec_line(ex));
}

// A chained run of 100 commands on the stand-in's queued lumo thread, from
// the start to the run's end on the display.
void BM_ChainedRun100(benchmark::State &state) {
    constexpr int kCommands = 100;
    hs_reset();
    std::vector<std::string> cmds;
    for (int i = 0; i < kCommands; ++i) {
        cmds.push_back("show item " + std::to_string(i));
        if (hs_define("exec", cmds.back().c_str(), "item", show_item, nullptr) != 0) {
            state.SkipWithError("hs_define failed");
            return;
        }
    }
    std::vector<const char *> array;
    for (const auto &c : cmds) {
        array.push_back(c.c_str());
    }
    array.push_back(nullptr);
    int engine_arg = 0;
    for (auto _ : state) {
        state.PauseTiming();
        hs_display *d = hs_display_new();
        state.ResumeTiming();
        tech_client_execute_cmd_lumo_thread(&engine_arg, d, array.data());
        if (hs_display_wait_thread_end(d, 1, 60000) != 0) {
            state.SkipWithError("the run did not end");
            hs_display_free(d);
            return;
        }
        state.PauseTiming();
        hs_lumo_wait_idle(60000);
        hs_display_free(d);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCommands);
    hs_reset();
}
BENCHMARK(BM_ChainedRun100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
