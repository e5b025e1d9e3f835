// The walker: parses a command line in a mode through the node tables, and
// lists what may follow a partial line (the "?" offers).
#pragma once

#include <string>
#include <vector>

#include "internal.h"

namespace hostsim {

// The words of a line up to its first CR or LF, split at spaces and tabs.
std::vector<std::string> split_words(const char *line);

enum class ParseStatus { blank, complete, unknown, incomplete };

// A parsed line: what to run.
struct Parsed {
    ParseStatus status = ParseStatus::unknown;
    cli_node *eol = nullptr;
    std::string line;  // words joined by single spaces
};

// Parses line in the named mode.
Parsed parse_line(const char *mode, const char *line);

// The offers after partial in the named mode, as hs_offers returns them.
size_t offers(const char *mode, const char *partial, char *buf, size_t size);

}  // namespace hostsim
