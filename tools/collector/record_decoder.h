// Registration records as the collector reads them. Free of I/O so that a
// fuzz target and the tests drive the very decoder that the collector's
// socket loop runs.
//
// A record is a TECH_TLV_HEADER_SIZE-byte header - type and length, each an
// unsigned 16-bit value in host byte order - followed by `length` value
// bytes. Valid records have type 0 (command) or 1 (dump file) and a length
// of 1 to TECH_TLV_VALUE_MAX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tech_cli.h"

namespace tech_collector {

inline constexpr std::size_t kHeaderSize = TECH_TLV_HEADER_SIZE;
inline constexpr std::size_t kMaxValue = TECH_TLV_VALUE_MAX;
inline constexpr uint16_t kTypeCmd = TECH_TLV_TYPE_CMD;
inline constexpr uint16_t kTypeDump = TECH_TLV_TYPE_DUMP;

struct RecordHeader {
    uint16_t type = 0;
    uint16_t length = 0;
};

enum class HeaderStatus { kOk, kBadType, kBadLength };

// Reads and checks a header from its kHeaderSize bytes.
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

}  // namespace tech_collector
