// techsh: a management shell on the stand-in CLI engine, the way a
// device's CLI process hosts the tech-cli library. It reads command lines
// from the terminal, from a script file, or from standard input; a
// scripted line is echoed after its prompt so the output reads like a
// session. A line ending in "?" lists what may follow instead of running.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "hostsim.h"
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
                 "usage: techsh [SCRIPT]\n"
                 "  Reads command lines from SCRIPT, or from standard input when it is\n"
                 "  absent or \"-\". On a terminal it prompts; otherwise each line is\n"
                 "  echoed after its prompt. Lines starting with \"#\" are printed as\n"
                 "  headings. End a line with \"?\" to list what may follow.\n");
}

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

int run(std::FILE *in, bool interactive) {
    if (tech_client_init(kProcessName) != 0) {
        std::fprintf(stderr, "techsh: the tech-cli library was started already\n");
    }
    bool quit = false;
    register_builtin_commands(&quit);
    register_current_business();
    register_collection_commands();

    hs_display *display = hs_display_new();
    hs_display_forward(display, STDOUT_FILENO);
    hs_session *session = hs_session_new(display);

    if (interactive) {
        std::printf("techsh, tech-cli %s demo shell. \"?\" lists commands, \"exit\" leaves.\n",
                    TECH_CLI_VERSION_STRING);
    }
    std::string line;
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
        if (!interactive) {
            if (cmd.empty()) {
                continue;
            }
            if (cmd.front() == '#') {
                std::printf("\n%.*s\n", static_cast<int>(cmd.size()), cmd.data());
                continue;
            }
            std::printf("%s%.*s\n", prompt(session).c_str(), static_cast<int>(cmd.size()),
                        cmd.data());
        }
        std::fflush(stdout);
        if (!cmd.empty() && cmd.back() == '?') {
            show_offers(session, cmd.substr(0, cmd.size() - 1));
        } else {
            line.assign(cmd);
            hs_session_line(session, line.c_str());
        }
        std::fflush(stdout);
    }
    std::free(raw);

    // Let any work left on the lumo thread finish before the display goes.
    hs_lumo_wait_idle(5000);
    hs_shutdown();
    hs_session_free(session);
    hs_display_free(display);
    return 0;
}

}  // namespace

}  // namespace techsh

int main(int argc, char **argv) {
    const char *script = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            techsh::usage(stdout);
            return 0;
        }
        if (script != nullptr || (a.size() > 1 && a.front() == '-')) {
            techsh::usage(stderr);
            return 2;
        }
        script = argv[i];
    }
    std::FILE *in = stdin;
    if (script != nullptr && std::strcmp(script, "-") != 0) {
        in = std::fopen(script, "r");
        if (in == nullptr) {
            std::fprintf(stderr, "techsh: cannot open %s: %s\n", script, std::strerror(errno));
            return 1;
        }
    }
    bool interactive = in == stdin && isatty(STDIN_FILENO);
    int rc = techsh::run(in, interactive);
    if (in != stdin) {
        std::fclose(in);
    }
    return rc;
}
