// Keyword and mode records for the tests' own commands and modes: every
// word the tests do not care about is 0.
#pragma once

#include "tech_cli_engine.h"

namespace cli_test {

inline constexpr cli_keyword_rec keyword(const char *text, const char *help) {
    cli_keyword_rec k{};
    k.text = text;
    k.help = help;
    k.text2 = text;
    return k;
}

inline constexpr cli_mode mode(const char *name, cli_node *top) {
    cli_mode m{};
    m.name = name;
    m.prompt = "(own)";
    m.top = top;
    m.parent = "exec";
    m.desc = "own";
    return m;
}

}  // namespace cli_test
