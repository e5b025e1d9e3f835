// Internals shared by the stand-in engine's units: the running command
// line, sessions, display output, and the atomic access to node links.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <string>

#include "hostsim.h"
#include "tech_cli_engine.h"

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

// Display output shared by cli_printf_cdb, hs_out_* and the session.
// Both return -1 when d is not a live display.
int display_print(void *d, const char *text, size_t len);
int display_event(void *d, hs_event_kind kind);

// Formats like vsnprintf into *out; false when the format fails.
bool vformat(std::string *out, const char *fmt, va_list ap);

// Parses cmd in "exec" without a session and runs it, collecting its
// output (or the error text of a bad line) in out. 0 when a command ran.
int run_collected(const char *cmd, std::string &out);

// Clears the execute log and scripts (execute.cpp) and puts the lumo
// worker back in queued mode (lumo.cpp); parts of hs_reset.
void reset_execute_log();
void reset_lumo_mode();

// Links of builder nodes change while other threads walk them: the builder
// publishes a finished node with one release store, and the walker reads
// every link with an acquire load, so it sees the chain before or after the
// addition, never a half-built node. Library nodes are never written; the
// loads cost nothing there.
inline cli_node *load_link(cli_node *const &link) {
    return std::atomic_ref<cli_node *>(const_cast<cli_node *&>(link))
        .load(std::memory_order_acquire);
}
inline void store_link(cli_node *&link, cli_node *value) {
    std::atomic_ref<cli_node *>(link).store(value, std::memory_order_release);
}
inline const char *load_text(const char *const &text) {
    return std::atomic_ref<const char *>(const_cast<const char *&>(text))
        .load(std::memory_order_acquire);
}
inline void store_text(const char *&text, const char *value) {
    std::atomic_ref<const char *>(text).store(value, std::memory_order_release);
}

inline bool terminal(const cli_node *n) {
    return n == nullptr || n == &Tno_alt;
}

}  // namespace hostsim
