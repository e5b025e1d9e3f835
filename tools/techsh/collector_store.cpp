/*
 * Reads the collector's store file and counts the lines waiting in the spool files, and turns
 * registered text into a form fit for a terminal. Paths come from the working-directory helper and
 * pass through one opening function; an empty path or a failed open yields empty results, not an
 * error. Store lines are decoded and sorted into commands and dump files, whereas spool lines are
 * only counted. The texts are returned raw, so a caller that displays them passes them through the
 * escaping function itself.
 */
#include "collector_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <unordered_set>

#include "format/line_stream.h"
#include "format/store_line.h"
#include "format/working_path.h"
#include "runtime/unique_fd.h"
#include "runtime/working_file.h"
#include "runtime/working_names.h"
#include "tech_cli.h"

namespace techsh {

namespace {

// Opens a file for reading as every working file is opened: nothing
// planted at its name (a FIFO, a device, a link) is read.
tech_cli::UniqueFd open_regular(const std::string &path) {
    return tech_cli::UniqueFd(tech_cli::open_working_file(path.c_str(), O_RDONLY));
}

std::size_t count_lines(const std::string &path) {
    std::size_t n = 0;
    if (const tech_cli::UniqueFd fd = open_regular(path); fd.valid()) {
        tech_cli::format::for_each_line(fd.get(), [&n](std::string_view) { ++n; });
    }
    return n;
}

// Length of the valid UTF-8 sequence at the start of text that encodes a
// character from U+00A0 up (C1 controls are refused), or 0.
std::size_t utf8_length(std::string_view text) {
    // Reads the first byte unchecked, so text must not be empty.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        len = 2;
        cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3;
        cp = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < len) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xc0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC starts at 0x02, becomes 0x82, then
        // 0x20AC.
        cp = (cp << 6) | (c & 0x3f);
    }
    // Indexed by len, the smallest code point accepted at that length. This rejects overlong forms
    // such as E0 80 80, and C2 9B, which is well formed but decodes to the C1 control 0x9B.
    const char32_t min[] = {0, 0, 0xa0, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return 0;
    }
    return len;
}

void append_hex(std::string *out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    *out += "\\x";
    *out += kDigits[byte >> 4];
    *out += kDigits[byte & 0xf];
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text[0]);
        std::size_t take = 1;
        if (byte >= 0x20 && byte < 0x7f) {
            out += static_cast<char>(byte);
        } else if (byte == '\n' || byte == '\r' || byte == '\t') {
            out += byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : "\\t";
        } else if (byte >= 0x80 && (take = utf8_length(text)) > 0) {
            out.append(text.substr(0, take));
        } else {
            // The failed utf8_length call left take at 0; without this reset the loop would never
            // advance. Only one byte is escaped, so decoding resumes at the next one.
            take = 1;
            append_hex(&out, byte);
        }
        text.remove_prefix(take);
    }
    return out;
}

CollectorStore read_collector_store() {
    CollectorStore store;
    store.path = tech_cli::format::working_path(tech_cli::kStoreName);
    if (store.path.empty()) {
        return store;
    }
    const tech_cli::UniqueFd fd = open_regular(store.path);
    store.present = fd.valid();
    if (!store.present) {
        return store;
    }
    // One set per kind, so the same text may be listed both as a command and as a dump file.
    std::unordered_set<std::string> seen[2];
    tech_cli::format::for_each_line(fd.get(), [&store, &seen](std::string_view line) {
        tech_cli::format::Kind kind;
        std::string value;
        if (!tech_cli::format::decode_store_line(line, &kind, &value)) {
            ++store.unknown_lines;  // not a line the collector writes
            return;
        }
        const bool command = kind == tech_cli::format::Kind::kCommand;
        // insert copies value, which leaves it intact for the move below; first-seen order is
        // kept.
        if (seen[command ? 0 : 1].insert(value).second) {
            (command ? store.commands : store.dump_files).push_back(std::move(value));
        }
    });
    return store;
}

// Duplicates and undecodable lines count here too, so these numbers can exceed the distinct
// entries.
SpoolCounts read_spool_counts() {
    SpoolCounts counts;
    const std::string cmd = tech_cli::format::working_path(tech_cli::kCmdSpoolName);
    const std::string dump = tech_cli::format::working_path(tech_cli::kDumpSpoolName);
    if (!cmd.empty()) {
        counts.commands = count_lines(cmd);
    }
    if (!dump.empty()) {
        counts.dump_files = count_lines(dump);
    }
    return counts;
}

}  // namespace techsh
