// Running a parsed line: the output of the running command (hs_out_*), the
// command functions of "exit" and "end", and user sessions.
#include <string>

#include "registry.h"
#include "walk.h"

namespace {

// Arrays rather than pointers, so that sizeof minus 1 gives the text length without the NUL.
constexpr const char kUnknownText[] = "% Unknown command.\r\n";
constexpr const char kIncompleteText[] = "% Incomplete command.\r\n";

// Runs a parsed line. Output goes to ex->display when set, else to ex->out;
// an unknown or incomplete line writes its error text the same way.
// Returns 0 when a command ran (or the line was blank), -1 otherwise.
int run_parsed(const hostsim::Parsed &p, hs_exec *ex) {
    using hostsim::ParseStatus;
    // Set before the status is examined, so the command function can read it through hs_exec_line.
    ex->line = p.line;
    switch (p.status) {
        case ParseStatus::blank:
            return 0;
        case ParseStatus::unknown:
            hs_out_write(ex, kUnknownText, sizeof kUnknownText - 1);
            return -1;
        case ParseStatus::incomplete:
            hs_out_write(ex, kIncompleteText, sizeof kIncompleteText - 1);
            return -1;
        case ParseStatus::complete:
            break;
    }
    auto *rec = static_cast<const cli_eol_rec *>(p.eol->arg);
    // A complete line without a function counts as success and prints nothing.
    if (rec == nullptr || rec->func == nullptr)
        return 0;
    ex->eol_rec = rec;
    // The function's outcome is not examined: a command that ran gives 0 whatever it did.
    rec->func(ex);
    return 0;
}

}  // namespace

namespace hostsim {

int run_collected(const char *cmd, std::string &out) {
    // With neither session nor display set, hs_out_write collects into ex.out, and "exit" and
    // "end" change nothing.
    hs_exec ex;
    int rc = run_parsed(parse_line(kExecMode, cmd), &ex);
    // Replaces whatever the caller had in out, also for a bad line.
    out = std::move(ex.out);
    return rc;
}

}  // namespace hostsim

// ---------------------------------------------------------- output of a line

void hs_out_write(hs_exec *ex, const void *buf, size_t len) {
    if (ex == nullptr || (buf == nullptr && len))
        return;
    // Tells hs_session_line that a flush is due; even a write of length 0 sets it.
    ex->wrote = true;
    if (ex->display)
        hostsim::display_print(ex->display, static_cast<const char *>(buf), len);
    else
        ex->out.append(static_cast<const char *>(buf), len);
}

void hs_out_printf(hs_exec *ex, const char *fmt, ...) {
    if (ex == nullptr || fmt == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string s;
    // Formatted in full first, so a failed format writes nothing and leaves wrote unset.
    const bool ok = hostsim::vformat(&s, fmt, ap);
    va_end(ap);
    if (ok)
        hs_out_write(ex, s.data(), s.size());
}

hs_display *hs_exec_display(hs_exec *ex) {
    return ex ? ex->display : nullptr;
}
hs_session *hs_exec_session(hs_exec *ex) {
    return ex ? ex->session : nullptr;
}
void *hs_exec_user(hs_exec *ex) {
    return ex ? ex->user : nullptr;
}
// The text belongs to ex, which lives only while its line runs, so a command that needs it later
// must copy it.
const char *hs_exec_line(hs_exec *ex) {
    return ex ? ex->line.c_str() : "";
}

// ------------------------------------------------------- command functions

void comm_exit_command(void *arg) {
    auto *ex = static_cast<hs_exec *>(arg);
    if (ex == nullptr || ex->session == nullptr)
        return;
    std::string parent = hostsim::parent_mode(ex->session->mode.c_str());
    // In "exec" parent is empty and the mode stays. Otherwise one level is left, and the new mode
    // applies from the next line on.
    if (!parent.empty())
        ex->session->mode = std::move(parent);
}

// Goes straight to "exec" from any depth, without looking up parents.
void comm_end_command(void *arg) {
    auto *ex = static_cast<hs_exec *>(arg);
    if (ex == nullptr || ex->session == nullptr)
        return;
    ex->session->mode = hostsim::kExecMode;
}

// ------------------------------------------------------------- sessions

hs_session *hs_session_new(hs_display *d) {
    auto *s = new hs_session();
    s->display = d;
    s->mode = hostsim::kExecMode;
    return s;
}

void hs_session_free(hs_session *s) {
    delete s;
}

int hs_session_line(hs_session *s, const char *line) {
    if (s == nullptr)
        return -1;
    // Parsed in full before anything runs, because the command may change s->mode.
    hostsim::Parsed p = hostsim::parse_line(s->mode.c_str(), line);
    hs_exec ex;
    ex.session = s;
    ex.display = s->display;
    int rc = run_parsed(p, &ex);
    // One flush per line, after all its output. Lines that wrote nothing, such as blank ones,
    // leave no flush event on the display.
    if (ex.wrote && s->display)
        cli_flush_cdb(s->display);
    return rc;
}

// Points into the session's string, so a later mode change may invalidate it.
const char *hs_session_mode(hs_session *s) {
    return s ? s->mode.c_str() : "";
}

int hs_session_set_mode(hs_session *s, const char *mode) {
    // A null or unregistered name is refused and the session keeps its mode.
    if (s == nullptr || !hostsim::mode_known(mode))
        return -1;
    s->mode = mode;
    return 0;
}

const char *hs_session_prompt(hs_session *s) {
    return s ? hostsim::mode_prompt(s->mode.c_str()) : "";
}

size_t hs_session_offers(hs_session *s, const char *partial, char *buf, size_t size) {
    // Done before the null check, so the caller can read buf as "" even without a session.
    if (buf && size)
        buf[0] = '\0';
    if (s == nullptr)
        return 0;
    return hostsim::offers(s->mode.c_str(), partial, buf, size);
}

size_t hs_offers(const char *mode, const char *partial, char *buf, size_t size) {
    // With size 0 nothing is written, as there is no room even for the NUL.
    if (buf && size)
        buf[0] = '\0';
    return hostsim::offers(mode, partial, buf, size);
}
