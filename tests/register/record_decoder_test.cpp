// The collector's record decoder: header checks at their exact limits,
// records back to back in a stream, and the store lines they become.
#include "record_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using tech_collector::decode_header;
using tech_collector::decode_stream;
using tech_collector::HeaderStatus;
using tech_collector::RecordHeader;

std::string header(uint16_t type, uint16_t length) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &type, 2);
    std::memcpy(out.data() + 2, &length, 2);
    return out;
}

std::string record(uint16_t type, const std::string &value) {
    return header(type, static_cast<uint16_t>(value.size())) + value;
}

const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

TEST(RecordDecoder, HeaderTypeAndLengthLimits) {
    struct Case {
        uint16_t type;
        uint16_t length;
        HeaderStatus status;
    };
    const Case cases[] = {
        {0, 1, HeaderStatus::kOk},
        {1, 1, HeaderStatus::kOk},
        {0, 508, HeaderStatus::kOk},
        {1, 508, HeaderStatus::kOk},
        {0, 0, HeaderStatus::kBadLength},
        {1, 509, HeaderStatus::kBadLength},
        {0, 0xFFFF, HeaderStatus::kBadLength},
        {2, 5, HeaderStatus::kBadType},
        {0xFFFF, 5, HeaderStatus::kBadType},
        {0x0100, 5, HeaderStatus::kBadType},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << "/" << c.length);
        RecordHeader h;
        EXPECT_EQ(decode_header(bytes(header(c.type, c.length)), &h), c.status);
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(h.length, c.length);
    }
}

TEST(RecordDecoder, StreamOfRecordsBackToBack) {
    const std::string a = record(0, "show clock\n");
    const std::string b = record(1, "/var/log/x.core");
    const std::string c = record(0, std::string(508, 'z'));
    const std::string all = a + b + c;

    auto whole = decode_stream(bytes(all), all.size());
    EXPECT_EQ(whole.status, HeaderStatus::kOk);
    EXPECT_EQ(whole.consumed, all.size());
    ASSERT_EQ(whole.records.size(), 3u);
    EXPECT_EQ(whole.records[0].type, 0);
    EXPECT_EQ(whole.records[0].value, "show clock\n");
    EXPECT_EQ(whole.records[1].type, 1);
    EXPECT_EQ(whole.records[1].value, "/var/log/x.core");
    EXPECT_EQ(whole.records[2].value, std::string(508, 'z'));

    // Every cut point: the complete records before it, nothing torn.
    for (size_t cut = 0; cut < all.size(); ++cut) {
        const auto part = decode_stream(bytes(all), cut);
        const size_t expect = cut < a.size() ? 0 : cut < a.size() + b.size() ? 1 : 2;
        ASSERT_EQ(part.records.size(), expect) << cut;
        EXPECT_EQ(part.status, HeaderStatus::kOk);
        EXPECT_LE(part.consumed, cut);
    }

    // A malformed header ends the stream where it stands.
    const std::string bad = a + header(7, 3) + "abc" + b;
    const auto stopped = decode_stream(bytes(bad), bad.size());
    EXPECT_EQ(stopped.status, HeaderStatus::kBadType);
    EXPECT_EQ(stopped.consumed, a.size());
    EXPECT_EQ(stopped.records.size(), 1u);
}

TEST(RecordDecoder, StoreLinesStayOneLineAndDistinct) {
    using tech_collector::store_line;
    EXPECT_EQ(store_line(0, "show clock\n"), "cmd show clock");
    EXPECT_EQ(store_line(0, "show clock"), "cmd show clock");  // a foreign client's, unterminated
    EXPECT_EQ(store_line(0, "a\n\n"), "cmd a\\n");             // only the final LF goes
    EXPECT_EQ(store_line(1, "/var/log/x.core"), "dump /var/log/x.core");
    EXPECT_EQ(store_line(1, "/a\n"), "dump /a\\n");  // a path keeps every byte
    EXPECT_EQ(store_line(0, std::string("a\\b\r\x01\x7f\0z\n", 9)),
              "cmd a\\\\b\\r\\x01\\x7f\\x00z");
    EXPECT_EQ(store_line(1, "caf\xc3\xa9"), "dump caf\xc3\xa9");
    EXPECT_EQ(store_line(2, "x"), "");
    // Escaping keeps distinct values apart.
    EXPECT_NE(store_line(0, "a\\n\n"), store_line(0, "a\n\n"));
}

TEST(RecordDecoder, SpoolEntriesAreItsLines) {
    using tech_collector::spool_entries;
    EXPECT_EQ(spool_entries(""), std::vector<std::string_view>{});
    EXPECT_EQ(spool_entries("a\nb\n"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(spool_entries("a\n\n\nb"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(spool_entries("\n"), std::vector<std::string_view>{});
}

}  // namespace
