// The collector's store file, line by line: "cmd <command>" or
// "dump <path>", one registration a line, with backslash and every control
// byte escaped so that no registration spans two lines and distinct
// registrations give distinct lines. A line may end in its sender, a TAB
// and "<uid>:<gid>" in decimal (a TAB never occurs in the escaped value);
// a line without one is of an unknown sender, as every line of older
// collectors is. Also the splitter of the library's
// spool files into their entries. Used by the collector, techsh and the
// tests; not part of the shared library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tech_cli::format {

enum class Kind { kCommand, kDump };

// Who sent a registration, as its socket's peer credentials told the
// collector. Spool entries and lines of older collectors have none.
struct Sender {
    bool known = false;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;

    friend bool operator==(const Sender &, const Sender &) = default;
};

// The store line of a registration, without its line end. A command's one
// final line feed is dropped first; then backslash becomes "\\", line feed
// "\n", carriage return "\r" and the other bytes below 0x20 and 0x7f
// "\xHH" (two lower-case hex digits). Every other byte stays as it is.
// A known sender is appended as TAB "<uid>:<gid>".
std::string encode_store_line(Kind kind, std::string_view value, const Sender &sender = {});

// Reads a store line (without its line end) back: its kind and its value,
// a command without its final line feed, and its sender (unknown when the
// line has none; sender may be null). Accepts exactly the lines that
// encode_store_line gives; false for anything else (another prefix, a raw
// control byte, an escape it never writes, a sender field in another
// form).
bool decode_store_line(std::string_view line, Kind *kind, std::string *value,
                       Sender *sender = nullptr);

// Splits a spool file's contents into its entries: each line without its
// line feed; an unterminated tail counts as an entry; empty lines are
// skipped.
std::vector<std::string_view> spool_entries(std::string_view contents);

}  // namespace tech_cli::format
