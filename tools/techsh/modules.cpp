// The shell's real commands. Each reads what it reports from the running
// system, so a tech-support collection shows live data.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "hostsim.h"
#include "shell.h"
#include "tech_cli.h"

namespace techsh {

namespace {

// Handlers return nothing, so failure is signalled through the output: run_line in repl.cpp counts
// a line as failed when the first text it prints starts with '%'. An error must therefore be
// printed before any other output.
void show_clock(hs_exec *ex, void *) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    char buf[80];
    // strftime returns 0 when the result does not fit, and buf's contents are then unspecified, so
    // it must not be printed.
    if (localtime_r(&now, &tm) == nullptr ||
        std::strftime(buf, sizeof buf, "%H:%M:%S %Z %a %b %e %Y", &tm) == 0) {
        hs_out_printf(ex, "%% cannot read the clock\n");
        return;
    }
    hs_out_printf(ex, "%s\n", buf);
}

void show_version(hs_exec *ex, void *) {
    hs_out_printf(ex,
                  "techsh, the tech-cli demo management shell\n"
                  "tech-cli library version %s\n",
                  TECH_CLI_VERSION_STRING);
}

void show_uptime(hs_exec *ex, void *) {
    std::ifstream in("/proc/uptime");
    double seconds = 0;
    if (!(in >> seconds)) {
        hs_out_printf(ex, "%% cannot read /proc/uptime\n");
        return;
    }
    // The fraction is dropped, then whole days are split off. For 93784.52 seconds, total is
    // 93784, days is 1 and 7384 seconds remain, which prints as "up 1 day, 02:03:04".
    long total = static_cast<long>(seconds);
    long days = total / 86400;
    total %= 86400;
    hs_out_printf(ex, "up %ld day%s, %02ld:%02ld:%02ld\n", days, days == 1 ? "" : "s", total / 3600,
                  total / 60 % 60, total % 60);
}

// Traffic counters per interface, from /proc/net/dev: two header lines,
// then "name: rx_bytes rx_packets ... (8 receive fields) tx_bytes ...".
void show_interfaces_brief(hs_exec *ex, void *) {
    std::ifstream in("/proc/net/dev");
    // Checked before the table heading goes out, so that the '%' line is the first text printed
    // and the command counts as failed.
    if (!in) {
        hs_out_printf(ex, "%% cannot read /proc/net/dev\n");
        return;
    }
    hs_out_printf(ex, "%-16s %16s %16s\n", "Interface", "RX bytes", "TX bytes");
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        // Parsing starts after the colon, so a counter written directly against it, as in
        // "eth0:123", is still read as a number.
        std::istringstream fields(line.substr(colon + 1));
        // Nine slots reach just far enough: v[0] to v[7] hold the receive fields and v[8] the
        // first transmit field. On a short line the values that could not be read stay 0.
        unsigned long long v[9] = {};
        for (auto &f : v) {
            fields >> f;
        }
        hs_out_printf(ex, "%-16s %16llu %16llu\n", name.c_str(), v[0], v[8]);
    }
}

// The three headline figures of /proc/meminfo.
void show_memory_summary(hs_exec *ex, void *) {
    std::ifstream in("/proc/meminfo");
    if (!in) {
        hs_out_printf(ex, "%% cannot read /proc/meminfo\n");
        return;
    }
    for (std::string line; std::getline(in, line);) {
        // The colon in each key makes the match exact. Lines come out in the order of the file,
        // not of this list, with their units unchanged.
        for (const char *key : {"MemTotal:", "MemFree:", "MemAvailable:"}) {
            if (line.starts_with(key)) {
                hs_out_printf(ex, "%s\n", line.c_str());
            }
        }
    }
}

// The library registers the debug_support mode but no way into it; this
// exec command is the shell's.
void debug_support(hs_exec *ex, void *) {
    hs_session *s = hs_exec_session(ex);
    if (s == nullptr || hs_session_set_mode(s, "debug_support") != 0) {
        hs_out_printf(ex, "%% the debug_support mode is not available\n");
    }
}

// user is the quit pointer given to register_builtin_commands. The loop in repl.cpp tests the flag
// before it reads the next line, so this line still finishes normally.
void exit_shell(hs_exec *, void *user) {
    *static_cast<bool *>(user) = true;
}

struct Command {
    const char *words;
    const char *help;
    hs_cmd_fn fn;
};

constexpr Command kShowCommands[] = {
    {"show clock", "Date and time of the system clock", show_clock},
    {"show version", "Versions of the shell and the tech-cli library", show_version},
    {"show uptime", "Time since the system started", show_uptime},
    {"show interfaces brief", "Traffic counters of every network interface", show_interfaces_brief},
    {"show memory summary", "Total, free and available memory", show_memory_summary},
};

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// order here is independent of kShowCommands.
const std::vector<std::string> &own_commands() {
    static const std::vector<std::string> cmds = {"show version", "show clock", "show uptime"};
    return cmds;
}

// The engine is handed quit itself, so the bool must outlive every line that can run "exit". A
// failed definition is reported on stderr and the remaining commands are still registered.
void register_builtin_commands(bool *quit) {
    for (const Command &c : kShowCommands) {
        if (hs_define("exec", c.words, c.help, c.fn, nullptr) != 0) {
            std::fprintf(stderr, "techsh: cannot define \"%s\"\n", c.words);
        }
    }
    if (hs_define("exec", "debug support", "Enter the debug support mode", debug_support,
                  nullptr) != 0) {
        std::fprintf(stderr, "techsh: cannot define \"debug support\"\n");
    }
    if (hs_define("exec", "exit", "Leave the shell", exit_shell, quit) != 0) {
        std::fprintf(stderr, "techsh: cannot define \"exit\"\n");
    }
}

}  // namespace techsh
