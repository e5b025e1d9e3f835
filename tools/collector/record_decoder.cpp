/*
 * Cuts a byte buffer into registration records, keeping no state between calls. decode_stream
 * moves through the buffer by result.consumed, has decode_header check each header before its
 * length is used, and stops at an incomplete record or a malformed header. The caller keeps the
 * bytes past consumed and passes them in again once more have arrived.
 */
#include "record_decoder.h"

#include <cstring>

namespace tech_collector {

HeaderStatus decode_header(const uint8_t *bytes, RecordHeader *out) {
    RecordHeader header;
    // Copied, not cast, since a header after an odd-length value is unaligned. *out is filled even
    // for a bad header, so that the caller can report its fields.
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
        // Cannot wrap below zero: the loop condition guarantees a whole header here.
        if (size - result.consumed - kHeaderSize < header.length) {
            break;  // the value has not all arrived
        }
        const char *value = reinterpret_cast<const char *>(data + result.consumed + kHeaderSize);
        result.records.push_back(Record{header.type, std::string(value, header.length)});
        result.consumed += kHeaderSize + header.length;
    }
    return result;
}

}  // namespace tech_collector
