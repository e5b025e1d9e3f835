// The collector's record decoder on arbitrary byte streams.
//
// Two kinds of input. A raw input is decoded as it is. A built input is a
// list of registrations that tech_cli_make_tlv encodes back to back,
// optionally followed by a malformed header or a cut-off record; the
// decoder must give back exactly those registrations and stop where the
// bad part begins. For both, the result must be self-consistent: every
// record valid and re-encoding them gives the consumed bytes, the rest is a
// malformed header or an incomplete record, and decoding in two pieces
// (as a reader that gets the stream in parts does) gives the same records.
// This is the decoder the collector's socket loop runs on each client's
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "record_decoder.h"
#include "tech_cli.h"

namespace {

using tech_cli_fuzz::Input;
namespace tc = tech_collector;

constexpr size_t kRecordMax = TECH_TLV_MAX;

bool header_valid(uint16_t type, uint16_t length) {
    return (type == TECH_TLV_TYPE_CMD || type == TECH_TLV_TYPE_DUMP) && length >= 1 &&
           length <= TECH_TLV_VALUE_MAX;
}

void read_header(const uint8_t *p, uint16_t *type, uint16_t *length) {
    std::memcpy(type, p, sizeof *type);
    std::memcpy(length, p + 2, sizeof *length);
}

std::string encode(uint16_t type, std::string_view value) {
    uint8_t record[kRecordMax];
    int32_t n = tech_cli_make_tlv(record, sizeof record, type, static_cast<uint32_t>(value.size()),
                                  value.data());
    FUZZ_CHECK(n == static_cast<int32_t>(tc::kHeaderSize + value.size()));
    return std::string(reinterpret_cast<const char *>(record), static_cast<size_t>(n));
}

tc::StreamResult decode(std::string_view bytes) {
    // An exact-size block, so a read past the end is caught.
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size()]);
    std::memcpy(block.get(), bytes.data(), bytes.size());
    return tc::decode_stream(block.get(), bytes.size());
}

void check_consistent(std::string_view stream, const tc::StreamResult &r) {
    FUZZ_CHECK(r.consumed <= stream.size());
    std::string again;
    for (const tc::Record &rec : r.records) {
        FUZZ_CHECK(header_valid(rec.type, static_cast<uint16_t>(rec.value.size())));
        FUZZ_CHECK(rec.value.size() <= TECH_TLV_VALUE_MAX);
        again += encode(rec.type, rec.value);
    }
    FUZZ_CHECK(std::string_view(again) == stream.substr(0, r.consumed));

    const std::string_view rest = stream.substr(r.consumed);
    if (r.status != tc::HeaderStatus::kOk) {
        // Stopped at a header that is really malformed, and says how.
        FUZZ_CHECK(rest.size() >= tc::kHeaderSize);
        uint16_t type;
        uint16_t length;
        read_header(reinterpret_cast<const uint8_t *>(rest.data()), &type, &length);
        FUZZ_CHECK(!header_valid(type, length));
        const bool type_ok = type == TECH_TLV_TYPE_CMD || type == TECH_TLV_TYPE_DUMP;
        FUZZ_CHECK(r.status ==
                   (type_ok ? tc::HeaderStatus::kBadLength : tc::HeaderStatus::kBadType));
    } else if (rest.size() >= tc::kHeaderSize) {
        // Otherwise what is left is one record still arriving.
        uint16_t type;
        uint16_t length;
        read_header(reinterpret_cast<const uint8_t *>(rest.data()), &type, &length);
        FUZZ_CHECK(header_valid(type, length));
        FUZZ_CHECK(rest.size() - tc::kHeaderSize < length);
    }
}

void check_split(std::string_view stream, const tc::StreamResult &whole, size_t cut) {
    if (stream.empty()) {
        return;
    }
    cut %= stream.size() + 1;
    const tc::StreamResult first = decode(stream.substr(0, cut));
    FUZZ_CHECK(first.records.size() <= whole.records.size());
    const tc::StreamResult second = decode(stream.substr(first.consumed));
    if (first.status != tc::HeaderStatus::kOk) {
        // A malformed header in the first part is the whole stream's too.
        FUZZ_CHECK(first.records.size() == whole.records.size());
        FUZZ_CHECK(first.consumed == whole.consumed);
        FUZZ_CHECK(first.status == whole.status);
        return;
    }
    FUZZ_CHECK(first.records.size() + second.records.size() == whole.records.size());
    for (size_t i = 0; i < whole.records.size(); ++i) {
        const tc::Record &got =
            i < first.records.size() ? first.records[i] : second.records[i - first.records.size()];
        FUZZ_CHECK(got.type == whole.records[i].type);
        FUZZ_CHECK(got.value == whole.records[i].value);
    }
    FUZZ_CHECK(first.consumed + second.consumed == whole.consumed);
    FUZZ_CHECK(second.status == whole.status);
}

struct Built {
    std::string stream;
    std::vector<tc::Record> records;
    tc::HeaderStatus status = tc::HeaderStatus::kOk;
};

// Valid registrations from the input, then perhaps a bad header or a
// record cut short.
Built build(Input &in) {
    Built b;
    const uint8_t count = in.byte() % 24u;
    for (uint8_t i = 0; i < count && !in.empty(); ++i) {
        const uint16_t type = in.byte() & 1u;
        size_t length = 1 + in.take<uint16_t>() % TECH_TLV_VALUE_MAX;
        std::string value(in.bytes(length));
        if (value.empty()) {
            value = "x";
        }
        b.stream += encode(type, value);
        b.records.push_back(tc::Record{type, value});
    }
    const uint8_t tail = in.byte();
    const uint16_t tail_type = in.take<uint16_t>();
    const uint16_t tail_len = in.take<uint16_t>();
    switch (tail % 4u) {
        case 1: {  // a header that no writer sends
            uint16_t type = tail_type;
            uint16_t length = tail_len;
            if (header_valid(type, length)) {
                length = (tail & 0x10u) != 0
                             ? 0
                             : static_cast<uint16_t>(kRecordMax - 3 + tail_len % 100u);
            }
            char header[TECH_TLV_HEADER_SIZE];
            std::memcpy(header, &type, sizeof type);
            std::memcpy(header + 2, &length, sizeof length);
            b.stream.append(header, sizeof header);
            b.status = (type == TECH_TLV_TYPE_CMD || type == TECH_TLV_TYPE_DUMP)
                           ? tc::HeaderStatus::kBadLength
                           : tc::HeaderStatus::kBadType;
            break;
        }
        case 2: {  // a valid record of which only a part has arrived
            std::string whole =
                encode(tail_type & 1u, std::string(1 + tail_len % TECH_TLV_VALUE_MAX, 'v'));
            b.stream += whole.substr(0, 1 + (tail % 251u) % (whole.size() - 1));
            break;
        }
        default:
            break;
    }
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tech_cli_fuzz::use_private_tmpdir();
    Input in(data, size);
    const uint8_t mode = in.byte();
    const uint32_t cut = in.take<uint32_t>();

    std::string stream;
    if ((mode & 1u) != 0) {
        const Built b = build(in);
        stream = b.stream;
        const tc::StreamResult r = decode(stream);
        FUZZ_CHECK(r.records.size() == b.records.size());
        for (size_t i = 0; i < b.records.size(); ++i) {
            FUZZ_CHECK(r.records[i].type == b.records[i].type);
            FUZZ_CHECK(r.records[i].value == b.records[i].value);
        }
        FUZZ_CHECK(r.status == b.status);
    } else {
        stream = std::string(in.rest());
    }

    const tc::StreamResult whole = decode(stream);
    check_consistent(stream, whole);
    check_split(stream, whole, cut);
    return 0;
}
