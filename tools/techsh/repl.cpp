// The shell's line loop: a session on the stand-in engine, fed from the
// terminal, a script or one -c LINE, each line run or its offers listed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostsim.h"
#include "repl.h"
#include "shell.h"
#include "tech_cli.h"

namespace techsh {

namespace {

constexpr const char kProcessName[] = "techsh";
constexpr const char kHostName[] = "techsh";

std::string prompt(hs_session *s) {
    return std::string(kHostName) + hs_session_prompt(s) + "# ";
}

void start_library(bool *quit) {
    if (tech_client_init(kProcessName) != 0) {
        std::fprintf(stderr, "techsh: the tech-cli library was started already\n");
    }
    register_builtin_commands(quit);
    register_current_business();
    register_collection_commands();
    register_help();
}

void stop_engine(hs_session *session, hs_display *display) {
    // Let any work left on the lumo thread finish before the display goes.
    hs_lumo_wait_idle(5000);
    hs_shutdown();
    hs_session_free(session);
    hs_display_free(display);
}

// Whether the first text printed on the display from event `from` on is
// an error line ("%..."), as the engine and the commands print them.
bool printed_error_since(hs_display *display, std::size_t from) {
    const std::size_t count = hs_display_event_count(display);
    for (std::size_t i = from; i < count; ++i) {
        char *text = nullptr;
        std::size_t len = 0;
        if (hs_display_event(display, i, &text, &len) != HS_EV_PRINT || len == 0) {
            std::free(text);
            continue;
        }
        const bool error = text[0] == '%';
        std::free(text);
        return error;
    }
    return false;
}

// Runs one command line, or lists the offers for a line ending in "?".
// True when it ran: the engine knew it and its output is no error line.
bool run_line(hs_session *session, hs_display *display, std::string_view cmd) {
    if (!cmd.empty() && cmd.back() == '?') {
        show_offers(session, cmd.substr(0, cmd.size() - 1));
        return true;
    }
    const std::size_t from = hs_display_event_count(display);
    const std::string text(cmd);
    return hs_session_line(session, text.c_str()) == 0 && !printed_error_since(display, from);
}

// Echoes a line read from a script as a session would show it: a comment
// as it stands after a blank line, a command after the prompt. False for
// a line that runs nothing (blank or comment).
bool echo_script_line(hs_session *session, std::string_view cmd) {
    if (cmd.empty()) {
        return false;
    }
    if (cmd.front() == '#') {
        std::printf("\n%.*s\n", static_cast<int>(cmd.size()), cmd.data());
        return false;
    }
    std::printf("%s%.*s\n", prompt(session).c_str(), static_cast<int>(cmd.size()), cmd.data());
    return true;
}

}  // namespace

std::string_view trim(std::string_view v) {
    std::size_t b = v.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) {
        return {};
    }
    std::size_t e = v.find_last_not_of(" \t\r\n");
    return v.substr(b, e - b + 1);
}

// -c LINE: "enable" (its output not shown), then LINE. 0 when LINE ran, 1
// when the engine did not know it or its output is an error line ("%...").
int run_one(const char *line) {
    bool quit = false;
    start_library(&quit);
    hs_display *display = hs_display_new();
    hs_session *session = hs_session_new(display);
    int rc = 1;
    if (hs_session_line(session, "enable") != 0) {
        std::fprintf(stderr, "techsh: \"enable\" failed\n");
    } else {
        hs_display_forward(display, STDOUT_FILENO);
        rc = run_line(session, display, trim(line)) ? 0 : 1;
        std::fflush(stdout);
    }
    stop_engine(session, display);
    return rc;
}

// Reads and runs lines until the end of the input or "exit". A script
// (input that is no terminal) gives 1 when any of its lines failed, and
// stops at the first when stop_on_failure is set; a terminal session
// gives 0.
int run(std::FILE *in, bool interactive, bool stop_on_failure) {
    bool quit = false;
    start_library(&quit);

    hs_display *display = hs_display_new();
    hs_display_forward(display, STDOUT_FILENO);
    hs_session *session = hs_session_new(display);

    if (interactive) {
        std::printf("techsh %s, the tech-cli demo shell: type ? for help, exit to leave\n",
                    TECH_CLI_VERSION_STRING);
    }
    bool failed = false;
    char *raw = nullptr;
    std::size_t cap = 0;
    while (!quit) {
        if (interactive) {
            std::printf("%s", prompt(session).c_str());
            std::fflush(stdout);
        }
        ssize_t got = getline(&raw, &cap, in);
        if (got < 0) {
            if (interactive) {
                std::printf("\n");
            }
            break;
        }
        std::string_view cmd = trim(std::string_view(raw, static_cast<std::size_t>(got)));
        if (!interactive && !echo_script_line(session, cmd)) {
            continue;
        }
        std::fflush(stdout);
        const bool ran = run_line(session, display, cmd);
        std::fflush(stdout);
        if (!ran && !interactive) {
            failed = true;
            if (stop_on_failure) {
                break;
            }
        }
    }
    std::free(raw);
    stop_engine(session, display);
    return failed ? 1 : 0;
}

}  // namespace techsh
