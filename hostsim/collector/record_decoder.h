// Registration records as the collector reads them, and the line each one
// becomes in the collector's store. Free of I/O so that a fuzz target and
// the tests can drive it with arbitrary bytes.
//
// A record is a 4-byte header - type and length, each an unsigned 16-bit
// value in host byte order - followed by `length` value bytes. Valid
// records have type 0 (command) or 1 (dump file) and a length of 1 to 508.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tech_collector {

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kMaxValue = 508;
inline constexpr uint16_t kTypeCmd = 0;
inline constexpr uint16_t kTypeDump = 1;

struct RecordHeader {
    uint16_t type = 0;
    uint16_t length = 0;
};

enum class HeaderStatus { kOk, kBadType, kBadLength };

// Reads and checks a header from its 4 bytes.
HeaderStatus decode_header(const uint8_t *bytes, RecordHeader *out);

const char *header_status_text(HeaderStatus status);

struct Record {
    uint16_t type = 0;
    std::string value;
};

// Result of decoding a byte stream of records laid back to back.
struct StreamResult {
    std::vector<Record> records;              // the complete, valid records, in order
    std::size_t consumed = 0;                 // bytes they took; the rest is an incomplete record
    HeaderStatus status = HeaderStatus::kOk;  // not kOk: the header at `consumed` is malformed
};

StreamResult decode_stream(const uint8_t *data, std::size_t size);

// The store line of a registration, without its line end: "cmd <text>" or
// "dump <path>". A command's one final line feed is dropped; then
// backslash, line feed, carriage return and the other control bytes are
// escaped (\\, \n, \r, \xHH) so that every registration stays on one line
// and distinct registrations give distinct lines. Returns "" for an
// unknown type.
std::string store_line(uint16_t type, std::string_view value);

// Splits a spool file's contents into its entries: each line without its
// line feed; an unterminated tail counts as an entry; empty lines are
// skipped.
std::vector<std::string_view> spool_entries(std::string_view contents);

}  // namespace tech_collector
