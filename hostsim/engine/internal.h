// Internals shared by the stand-in engine's sources.
#pragma once

#ifndef TECH_CLI_ENGINE_IMPL
#define TECH_CLI_ENGINE_IMPL
#endif
#include "cli/engine.h"
#include "hostsim.h"

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

// The running command line handed to end-of-line command functions.
struct hs_exec {
    hs_session *session = nullptr;
    hs_display *display = nullptr;  // output goes here when set, else to out
    void *user = nullptr;
    const void *eol_rec = nullptr;  // end-of-line record that matched
    std::string line;
    std::string out;
    bool wrote = false;
};

struct hs_session {
    hs_display *display = nullptr;
    std::string mode;
};

namespace hostsim {

inline constexpr const char kExecMode[] = "exec";
inline constexpr const char kUnknownText[] = "% Unknown command.\r\n";
inline constexpr const char kIncompleteText[] = "% Incomplete command.\r\n";

// Display output shared by cli_printf_cdb, hs_out_* and the session.
// Both return -1 when d is not a live display.
int display_print(void *d, const char *text, size_t len);
int display_event(void *d, hs_event_kind kind);

// Formats like vsnprintf into *out; false when the format fails.
bool vformat(std::string *out, const char *fmt, va_list ap);

enum class ParseStatus { blank, complete, unknown, incomplete };

// A parsed line: what to run.
struct Parsed {
    ParseStatus status = ParseStatus::unknown;
    cli_node *eol = nullptr;
    std::string line;  // words joined by single spaces
};

// Parses line in the named mode through the node tables.
Parsed parse_line(const char *mode, const char *line);

// Runs a parsed line. Output goes to ex->display when set, else to ex->out;
// an unknown or incomplete line writes its error text the same way.
// Returns 0 when a command ran (or the line was blank), -1 otherwise.
int run_parsed(const Parsed &p, hs_exec *ex);

// Resets of the execute side (logs, scripts, lumo mode); called by hs_reset.
void reset_execute_state();

}  // namespace hostsim
