// techsh: a management shell on the stand-in CLI engine, the way a
// device's CLI process hosts the tech-cli library. It reads command lines
// from the terminal, from a script file, or from standard input; a
// scripted line is echoed after its prompt so the output reads like a
// session. A line ending in "?" lists what may follow instead of running.
// `techsh -c LINE` runs one line in a fresh session and exits with its
// outcome; a script exits 1 when any of its lines failed, and with -e it
// stops at the first that did.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "format/usage_error.h"
#include "hostsim.h"
#include "runtime/unique_fd.h"
#include "shell.h"
#include "tech_cli.h"

namespace techsh {

namespace {

constexpr const char kProcessName[] = "techsh";
constexpr const char kHostName[] = "techsh";
constexpr std::size_t kOffersSize = 16384;

// The command builder gives help only to the last word of a command; these
// are the shell's words for the keywords its commands share.
struct WordHelp {
    std::string_view word;
    const char *help;
};
constexpr WordHelp kSharedWordHelp[] = {
    {"show", "Show system information"},
    {"debug", "Debugging facilities"},
    {"interfaces", "Network interfaces"},
    {"memory", "Memory use"},
};

const char *shared_word_help(std::string_view word) {
    for (const WordHelp &w : kSharedWordHelp) {
        if (w.word == word) {
            return w.help;
        }
    }
    return "";
}

void usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: techsh [-e] [--] [SCRIPT]\n"
                 "       techsh -c LINE\n"
                 "       techsh -h | --help | --version\n"
                 "  Reads command lines from SCRIPT, or from standard input when it is\n"
                 "  absent or \"-\". On a terminal it prompts; otherwise each line is\n"
                 "  echoed after its prompt. Lines starting with \"#\" are printed as\n"
                 "  headings. End a line with \"?\" to list what may follow.\n"
                 "  -e       stop a script at its first failed line\n"
                 "  -c LINE  run \"enable\" and LINE in a fresh session and print the\n"
                 "           output\n"
                 "  -h, --help  print this help and exit\n"
                 "  --version   print the version and exit\n"
                 "Exit status: 0 when every line ran; 1 when a line of a script or the\n"
                 "LINE of -c was unknown, incomplete or failed, or SCRIPT cannot be\n"
                 "opened; 2 for a usage error.\n");
}

// What "help" prints, in every mode.
constexpr char kHelpText[] =
    "Type a command and press Enter. A line ending in \"?\" lists what may\n"
    "follow instead of running (\"?\" alone: every command here; \"show ?\":\n"
    "what \"show\" takes). \"debug support\" enters the debug_support mode with\n"
    "the \"show tech-support\" commands; \"end\" or \"exit\" leaves it, and\n"
    "\"exit\" at the top leaves the shell.\n";

void help_command(hs_exec *ex, void *) {
    hs_out_write(ex, kHelpText, sizeof kHelpText - 1);
}

void register_help() {
    for (const char *mode : {"exec", "debug_support"}) {
        if (hs_define(mode, "help", "How to use this shell", help_command, nullptr) != 0) {
            std::fprintf(stderr, "techsh: cannot define \"help\" in mode %s\n", mode);
        }
    }
}

// Everything the shell writes to standard output (its own text and the
// engine's display, which writes to the same descriptor) passes through a
// pipe to one thread that ends every line with a line feed alone: the
// engine and the library end theirs with CR LF.
class LineEnds {
  public:
    // Leaves standard output as it is when the pipe cannot be made.
    void start() {
        // The real output, kept for the copying thread; close-on-exec like
        // the pipe, so that nothing the shell runs inherits it.
        tech_cli::UniqueFd out(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
        int fds[2];
        if (!out.valid() || pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        tech_cli::UniqueFd read_end(fds[0]);
        const tech_cli::UniqueFd write_end(fds[1]);
        std::fflush(stdout);
        if (dup2(write_end.get(), STDOUT_FILENO) < 0) {
            return;
        }
        out_ = std::move(out);
        in_ = std::move(read_end);
        thread_ = std::thread([this] { copy(); });
    }

    // Flushes and waits until everything written has gone out.
    void finish() {
        if (!thread_.joinable()) {
            return;
        }
        std::fflush(stdout);
        dup2(out_.get(), STDOUT_FILENO);  // closes the pipe's last write end
        thread_.join();
        in_.reset();
        out_.reset();  // standard output is its own descriptor again
    }

  private:
    void copy() {
        char buf[4096];
        std::string out;
        bool held_cr = false;  // a CR at the end of the last read
        for (;;) {
            ssize_t n = read(in_.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            out.clear();
            for (ssize_t i = 0; i < n; ++i) {
                if (held_cr) {
                    held_cr = false;
                    if (buf[i] != '\n') {
                        out.push_back('\r');
                    }
                }
                if (buf[i] == '\r') {
                    held_cr = true;
                } else {
                    out.push_back(buf[i]);
                }
            }
            write_out(out);
        }
        if (held_cr) {
            write_out("\r");
        }
    }

    // Once the real output fails, the rest is read and dropped so that the
    // writers never block.
    void write_out(std::string_view text) {
        while (ok_ && !text.empty()) {
            ssize_t n = write(out_.get(), text.data(), text.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ok_ = false;
                break;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    tech_cli::UniqueFd out_;
    tech_cli::UniqueFd in_;
    bool ok_ = true;
    std::thread thread_;
};

std::string prompt(hs_session *s) {
    return std::string(kHostName) + hs_session_prompt(s) + "# ";
}

std::string_view trim(std::string_view v) {
    std::size_t b = v.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) {
        return {};
    }
    std::size_t e = v.find_last_not_of(" \t\r\n");
    return v.substr(b, e - b + 1);
}

// "?" at the end of a line: the engine's offers for the text before it,
// one "keyword<TAB>help" entry a line, laid out in two columns.
void show_offers(hs_session *s, std::string_view partial) {
    std::string buf(kOffersSize, '\0');
    std::string text(partial);
    std::size_t n = hs_session_offers(s, text.c_str(), buf.data(), buf.size());
    buf.resize(std::strlen(buf.c_str()));
    if (n == 0) {
        std::printf("%% Nothing may follow here\n");
        return;
    }
    std::size_t pos = 0;
    while (pos < buf.size()) {
        std::size_t end = buf.find('\n', pos);
        if (end == std::string::npos) {
            end = buf.size();
        }
        std::string entry = buf.substr(pos, end - pos);
        std::size_t tab = entry.find('\t');
        if (tab == std::string::npos) {
            std::printf("  %s\n", entry.c_str());
        } else {
            std::string word = entry.substr(0, tab);
            std::string help = entry.substr(tab + 1);
            if (help.empty()) {
                help = shared_word_help(word);
            }
            std::printf("  %-20s %s\n", word.c_str(), help.c_str());
        }
        pos = end + 1;
    }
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

}  // namespace

}  // namespace techsh

namespace {

using tech_cli::format::quoted_argument;

constexpr const char kProgram[] = "techsh";

struct Arguments {
    const char *script = nullptr;
    const char *one_line = nullptr;
    bool stop_on_failure = false;
};

int usage_error(const std::string &problem) {
    return tech_cli::format::usage_error(kProgram, problem);
}

// Reads the command line into *args: -1 to go on, else the exit status
// (0 after the help or the version, 2 after a usage error, named on
// stderr). Options come before SCRIPT; "--" ends them.
int parse_arguments(int argc, char **argv, Arguments *args) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (options && a == "--") {
            options = false;
            continue;
        }
        if (options && a.size() > 1 && a.front() == '-') {
            if (a == "-h" || a == "--help") {
                techsh::usage(stdout);
                return 0;
            }
            if (a == "--version") {
                std::printf("techsh %s\n", TECH_CLI_VERSION_STRING);
                return 0;
            }
            if (a == "-e") {
                args->stop_on_failure = true;
                continue;
            }
            if (a != "-c") {
                return usage_error("unknown option " + quoted_argument(a));
            }
            if (args->one_line != nullptr) {
                return usage_error("-c given twice");
            }
            if (i + 1 >= argc) {
                return usage_error("missing LINE after -c");
            }
            if (techsh::trim(argv[i + 1]).empty()) {
                return usage_error("blank LINE after -c");
            }
            args->one_line = argv[++i];
            continue;
        }
        if (args->script != nullptr || args->one_line != nullptr) {
            return usage_error("unexpected argument " + quoted_argument(a));
        }
        args->script = argv[i];
        options = false;
    }
    if (args->one_line != nullptr && args->stop_on_failure) {
        return usage_error("-e cannot be used with -c");
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    Arguments args;
    if (const int status = parse_arguments(argc, argv, &args); status >= 0) {
        return status;
    }
    techsh::LineEnds line_ends;
    if (args.one_line != nullptr) {
        line_ends.start();
        const int rc = techsh::run_one(args.one_line);
        line_ends.finish();
        return rc;
    }
    std::FILE *in = stdin;
    if (args.script != nullptr && std::strcmp(args.script, "-") != 0) {
        in = std::fopen(args.script, "r");
        if (in == nullptr) {
            std::fprintf(stderr, "techsh: cannot open %s: %s\n", args.script, std::strerror(errno));
            return 1;
        }
    }
    bool interactive = in == stdin && isatty(STDIN_FILENO);
    line_ends.start();
    int rc = techsh::run(in, interactive, args.stop_on_failure);
    line_ends.finish();
    if (in != stdin) {
        std::fclose(in);
    }
    return rc;
}
