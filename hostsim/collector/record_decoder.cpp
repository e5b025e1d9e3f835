/*
 * Turns raw record bytes into typed values and those into single-line text, and splits such text
 * back into lines. decode_stream walks a buffer and lets decode_header judge each header before it
 * looks at the value. The functions share no state, so a caller can resume by passing the bytes
 * from `consumed` onward again with whatever arrived later.
 */
#include "record_decoder.h"

#include <cstdio>
#include <cstring>

namespace tech_collector {

// Fills *out even when the header is rejected, so a caller can report the bad values. The caller
// must supply kHeaderSize readable bytes; memcpy lets them be unaligned.
HeaderStatus decode_header(const uint8_t *bytes, RecordHeader *out) {
    RecordHeader header;
    std::memcpy(&header.type, bytes, sizeof header.type);
    std::memcpy(&header.length, bytes + sizeof header.type, sizeof header.length);
    *out = header;
    if (header.type != kTypeCmd && header.type != kTypeDump) {
        return HeaderStatus::kBadType;
    }
    if (header.length == 0 || header.length > kMaxValue) {
        return HeaderStatus::kBadLength;
    }
    return HeaderStatus::kOk;
}

const char *header_status_text(HeaderStatus status) {
    switch (status) {
        case HeaderStatus::kOk:
            return "ok";
        case HeaderStatus::kBadType:
            return "bad type";
        case HeaderStatus::kBadLength:
            return "bad length";
    }
    return "unknown";
}

StreamResult decode_stream(const uint8_t *data, std::size_t size) {
    StreamResult result;
    while (size - result.consumed >= kHeaderSize) {
        RecordHeader header;
        const HeaderStatus status = decode_header(data + result.consumed, &header);
        if (status != HeaderStatus::kOk) {
            result.status = status;
            break;
        }
        // The loop condition keeps this subtraction from wrapping. With 10 bytes and a first
        // length of 3, consumed becomes 7, and the 3 bytes left end the loop with status kOk.
        if (size - result.consumed - kHeaderSize < header.length) {
            break;  // the value has not all arrived
        }
        const char *value = reinterpret_cast<const char *>(data + result.consumed + kHeaderSize);
        result.records.push_back(Record{header.type, std::string(value, header.length)});
        result.consumed += kHeaderSize + header.length;
    }
    return result;
}

std::string store_line(uint16_t type, std::string_view value) {
    std::string line;
    if (type == kTypeCmd) {
        line = "cmd ";
        if (!value.empty() && value.back() == '\n') {
            value.remove_suffix(1);
        }
    } else if (type == kTypeDump) {
        line = "dump ";
    } else {
        return {};
    }
    for (const char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test;
        // unsigned, they are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '\\':
                line += "\\\\";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    // Backslash, x, two digits and the terminating null: byte 0x1b becomes \x1b.
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                    line += hex;
                } else {
                    line += c;
                }
        }
    }
    return line;
}

// The views point into the caller's buffer, which must outlive them.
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

}  // namespace tech_collector
