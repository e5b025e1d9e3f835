// The current-business handler: a short account of what the tech-support
// facility holds right now, i.e. what the collector has been told and what
// still waits in the spools for its next drain.
#include "collector_store.h"
#include "hostsim.h"
#include "shell.h"
#include "tech_cli.h"

namespace techsh {

namespace {

// The summary names only the first few entries of each kind, each shown
// with its control bytes escaped.
constexpr std::size_t kListedEntries = 8;

const char *plural(std::size_t n) {
    return n == 1 ? "" : "s";
}

void list(hs_exec *ex, const char *kind, const std::vector<std::string> &entries) {
    for (std::size_t i = 0; i < entries.size() && i < kListedEntries; ++i) {
        hs_out_printf(ex, "  %s  %s\n", kind, printable(entries[i]).c_str());
    }
    if (entries.size() > kListedEntries) {
        hs_out_printf(ex, "  %s  ... and %zu more\n", kind, entries.size() - kListedEntries);
    }
}

// The library hands over the engine's argument of the end-of-line command,
// which in this engine is the running command line.
void show_current_business(void *arg) {
    auto *ex = static_cast<hs_exec *>(arg);
    CollectorStore store = read_collector_store();
    SpoolCounts spool = read_spool_counts();
    if (!store.present) {
        hs_out_printf(ex, "Collector store: none yet (no registration has reached a collector)\n");
    } else {
        hs_out_printf(ex, "Collector store: %zu command%s, %zu dump file%s\n",
                      store.commands.size(), plural(store.commands.size()), store.dump_files.size(),
                      plural(store.dump_files.size()));
        list(ex, "command  ", store.commands);
        list(ex, "dump file", store.dump_files);
        if (store.unknown_lines > 0) {
            hs_out_printf(ex, "  %zu line%s not understood, left out\n", store.unknown_lines,
                          plural(store.unknown_lines));
        }
    }
    hs_out_printf(ex, "Waiting in the spools: %zu command%s, %zu dump file%s\n", spool.commands,
                  plural(spool.commands), spool.dump_files, plural(spool.dump_files));
}

}  // namespace

void register_current_business() {
    tech_reg_status_func(show_current_business);
}

}  // namespace techsh
