/*
 * Turns a registration into one line of text and back. Encoding passes the value byte by byte
 * through the escaper and puts the sender behind a raw TAB; decoding takes off the tag, cuts at
 * the first TAB, parses the sender and then undoes the escapes. The decoder refuses spellings the
 * encoder would not write, so a change to one side needs its match on the other. The spool
 * splitter stands apart and works on unescaped lines.
 */
#include "format/store_line.h"

#include <array>
#include <charconv>

namespace tech_cli::format {

namespace {

constexpr std::string_view kCmdTag = "cmd ";
constexpr std::string_view kDumpTag = "dump ";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kSenderSeparator = '\t';

// The byte must come in unsigned: as a negative signed char, 0xc3 would compare below 0x20 and be
// escaped.
bool is_control(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

void append_escaped(std::string *line, unsigned char byte) {
    switch (byte) {
        case '\\':
            *line += "\\\\";
            return;
        case '\n':
            *line += "\\n";
            return;
        case '\r':
            *line += "\\r";
            return;
        default:
            break;
    }
    // A TAB has no short form and becomes \x09 here, which leaves the raw TAB free to mark the
    // sender.
    if (is_control(byte)) {
        *line += "\\x";
        *line += kHexDigits[byte >> 4];
        *line += kHexDigits[byte & 0xf];
    } else {
        *line += static_cast<char>(byte);
    }
}

// Gives -1 for upper-case A to F too, since the encoder writes lower case only.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Undoes the escapes of a line's text. Only the forms the encoder writes
// are taken, so every accepted text has exactly one encoding.
bool unescape(std::string_view text, std::string *out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (is_control(byte)) {
            return false;
        }
        if (byte != '\\') {
            out->push_back(text[i]);
            continue;
        }
        if (++i == text.size()) {
            return false;
        }
        const char e = text[i];
        if (e == '\\' || e == 'n' || e == 'r') {
            out->push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : '\\');
            continue;
        }
        // Here i stands on the 'x', so three characters must remain: a text ending in "\x0" leaves
        // two and is refused before the digits are read.
        if (e != 'x' || text.size() - i < 3) {
            return false;
        }
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        const auto value = static_cast<unsigned char>(high * 16 + low);
        // \x41 is refused because 'A' is written plain, and \x0a because line feed has its own
        // short form.
        if (high < 0 || low < 0 || !is_control(value) || value == '\n' || value == '\r') {
            return false;
        }
        out->push_back(static_cast<char>(value));
        i += 2;
    }
    return true;
}

void append_number(std::string *line, std::uint32_t number) {
    std::array<char, 16> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    (void)ec;  // 16 places hold every 32-bit value
    line->append(digits.data(), end);
}

// One decimal id in its only encoding: digits, no sign, no leading zero
// (but "0" itself), within 32 bits.
bool parse_number(std::string_view text, std::uint32_t *number) {
    if (text.empty() || (text.size() > 1 && text[0] == '0') || text[0] < '0' || text[0] > '9') {
        return false;
    }
    // The end test refuses "12x", and from_chars itself reports 4294967296 as out of range.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *number);
    return ec == std::errc() && end == text.data() + text.size();
}

// "<uid>:<gid>" after the separator.
bool parse_sender(std::string_view field, Sender *sender) {
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    Sender parsed;
    parsed.known = true;
    if (!parse_number(field.substr(0, colon), &parsed.uid) ||
        !parse_number(field.substr(colon + 1), &parsed.gid)) {
        return false;
    }
    *sender = parsed;
    return true;
}

}  // namespace

std::string encode_store_line(Kind kind, std::string_view value, const Sender &sender) {
    std::string line(kind == Kind::kCommand ? kCmdTag : kDumpTag);
    // Drops one line feed at most: a command ending in two keeps the first as an escape, and a
    // dump path keeps its own.
    if (kind == Kind::kCommand && !value.empty() && value.back() == '\n') {
        value.remove_suffix(1);
    }
    line.reserve(line.size() + value.size());
    for (const char c : value) {
        append_escaped(&line, static_cast<unsigned char>(c));
    }
    if (sender.known) {
        line += kSenderSeparator;
        append_number(&line, sender.uid);
        line += ':';
        append_number(&line, sender.gid);
    }
    return line;
}

bool decode_store_line(std::string_view line, Kind *kind, std::string *value, Sender *sender) {
    Kind found;
    if (line.starts_with(kCmdTag)) {
        found = Kind::kCommand;
        line.remove_prefix(kCmdTag.size());
    } else if (line.starts_with(kDumpTag)) {
        found = Kind::kDump;
        line.remove_prefix(kDumpTag.size());
    } else {
        return false;
    }
    Sender from;
    // The search comes before unescaping, while an escaped TAB in the value cannot yet be taken
    // for the separator.
    const std::size_t separator = line.find(kSenderSeparator);
    if (separator != std::string_view::npos) {
        if (!parse_sender(line.substr(separator + 1), &from)) {
            return false;
        }
        line = line.substr(0, separator);
    }
    // On failure *value may hold the part decoded so far, while *kind and *sender are still
    // untouched.
    if (!unescape(line, value)) {
        return false;
    }
    *kind = found;
    if (sender != nullptr) {
        *sender = from;
    }
    return true;
}

// The entries are views into contents, so its buffer must outlive them. "a\n\nb" gives "a" and
// "b".
std::vector<std::string_view> spool_entries(std::string_view contents) {
    std::vector<std::string_view> entries;
    while (!contents.empty()) {
        const std::size_t end = contents.find('\n');
        const std::string_view entry = contents.substr(0, end);
        if (!entry.empty()) {
            entries.push_back(entry);
        }
        if (end == std::string_view::npos) {
            break;
        }
        contents.remove_prefix(end + 1);
    }
    return entries;
}

}  // namespace tech_cli::format
