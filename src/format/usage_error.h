// Usage errors of the programs, as command-line tools report them: one line
// "<program>: <problem>" naming what is wrong, then a hint to the help,
// exit status 2. An argument quoted in the problem has its control bytes
// escaped, so that whatever was typed stays on that one line and sends
// nothing to the terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tech_cli::format {

inline constexpr int kUsageStatus = 2;

// The argument between single quotes: a control byte (below 0x20, and
// 0x7f) as \t, \n, \r or \xHH, a backslash as \\.
inline std::string quoted_argument(std::string_view arg) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string out = "'";
    for (const char c : arg) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\t' || byte == '\n' || byte == '\r') {
            out += byte == '\t' ? "\\t" : byte == '\n' ? "\\n" : "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

// Prints the problem and the hint on stderr; returns the usage status.
inline int usage_error(std::string_view program, std::string_view problem) {
    std::fprintf(stderr, "%.*s: %.*s\nTry '%.*s --help'.\n", static_cast<int>(program.size()),
                 program.data(), static_cast<int>(problem.size()), problem.data(),
                 static_cast<int>(program.size()), program.data());
    return kUsageStatus;
}

}  // namespace tech_cli::format
