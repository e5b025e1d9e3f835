// The shell's help: the "help" command, and what may follow a line that
// ends in "?", with the shell's words for the keywords its commands share.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "hostsim.h"
#include "repl.h"

namespace techsh {

namespace {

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

}  // namespace

void register_help() {
    for (const char *mode : {"exec", "debug_support"}) {
        if (hs_define(mode, "help", "How to use this shell", help_command, nullptr) != 0) {
            std::fprintf(stderr, "techsh: cannot define \"help\" in mode %s\n", mode);
        }
    }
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

}  // namespace techsh
