// The collector's record decoder: header checks at their exact limits and
// records back to back in a stream; the store lines they become, both ways.
#include "record_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "format/store_line.h"
#include "test_support.h"

namespace {

using tech_collector::decode_header;
using tech_collector::decode_stream;
using tech_collector::HeaderStatus;
using tech_collector::RecordHeader;

using tech_cli_test::record;
// Builds a header with no value behind it, so a test can announce a type and a length that
// record() would not pair with real bytes.
constexpr auto header = tech_cli_test::record_header;

// Borrows the string's own buffer: the pointer lasts as long as the string. Passing a temporary
// works inside a single call expression, but the result must not be kept past it.
const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

TEST(RecordDecoder, HeaderTypeAndLengthLimits) {
    // The boundary rows below are written in terms of this limit, so a change to it stops the
    // build here first.
    static_assert(TECH_TLV_VALUE_MAX == 508, "a 512-byte record less its 4-byte header");
    struct Case {
        uint16_t type;
        uint16_t length;
        HeaderStatus status;
    };
    // Lengths 1 and 508 are the accepted ends; 0 and 509 fall just outside. Type 0x0100 has a low
    // byte of 0, so a decoder that looked at that byte alone would take it for type 0. No row
    // breaks both rules at once, so which check comes first is left open.
    const Case cases[] = {
        {0, 1, HeaderStatus::kOk},
        {1, 1, HeaderStatus::kOk},
        {0, TECH_TLV_VALUE_MAX, HeaderStatus::kOk},
        {1, TECH_TLV_VALUE_MAX, HeaderStatus::kOk},
        {0, 0, HeaderStatus::kBadLength},
        {1, TECH_TLV_VALUE_MAX + 1, HeaderStatus::kBadLength},
        {0, 0xFFFF, HeaderStatus::kBadLength},
        {2, 5, HeaderStatus::kBadType},
        {0xFFFF, 5, HeaderStatus::kBadType},
        {0x0100, 5, HeaderStatus::kBadType},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << "/" << c.length);
        // Left unset on purpose of the checks below: decode_header has to fill in both fields even
        // when it refuses the header.
        RecordHeader h;
        EXPECT_EQ(decode_header(bytes(header(c.type, c.length)), &h), c.status);
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(h.length, c.length);
    }
}

TEST(RecordDecoder, StreamOfRecordsBackToBack) {
    // With 4-byte headers the three records take 15, 19 and 512 bytes, 546 in all, and the last
    // one has the longest value allowed.
    const std::string a = record(0, "show clock\n");
    const std::string b = record(1, "/var/log/x.core");
    const std::string c = record(0, std::string(TECH_TLV_VALUE_MAX, 'z'));
    const std::string all = a + b + c;

    auto whole = decode_stream(bytes(all), all.size());
    EXPECT_EQ(whole.status, HeaderStatus::kOk);
    EXPECT_EQ(whole.consumed, all.size());
    ASSERT_EQ(whole.records.size(), 3u);
    EXPECT_EQ(whole.records[0].type, 0);
    EXPECT_EQ(whole.records[0].value, "show clock\n");
    EXPECT_EQ(whole.records[1].type, 1);
    EXPECT_EQ(whole.records[1].value, "/var/log/x.core");
    EXPECT_EQ(whole.records[2].value, std::string(TECH_TLV_VALUE_MAX, 'z'));

    // Every cut point: the complete records before it, nothing torn.
    for (size_t cut = 0; cut < all.size(); ++cut) {
        const auto part = decode_stream(bytes(all), cut);
        // A cut at 14 gives no record, at 15 the first, at 33 still one, and from 34 two. The
        // third is never complete, since cut stays below the full size. A torn header or value is
        // still kOk: more bytes may follow.
        const size_t expect = cut < a.size() ? 0 : cut < a.size() + b.size() ? 1 : 2;
        ASSERT_EQ(part.records.size(), expect) << cut;
        EXPECT_EQ(part.status, HeaderStatus::kOk);
        EXPECT_LE(part.consumed, cut);
    }

    // A malformed header ends the stream where it stands.
    const std::string bad = a + header(7, 3) + "abc" + b;
    // Type 7 carries a valid length, so the type alone is refused. Consumed stays at 15, the start
    // of the bad header, and the good record behind it is not reached.
    const auto stopped = decode_stream(bytes(bad), bad.size());
    EXPECT_EQ(stopped.status, HeaderStatus::kBadType);
    EXPECT_EQ(stopped.consumed, a.size());
    EXPECT_EQ(stopped.records.size(), 1u);
}

using tech_cli::format::decode_store_line;
using tech_cli::format::encode_store_line;
using tech_cli::format::Kind;
using tech_cli::format::Sender;

TEST(StoreLine, EncodedLinesStayOneLineAndDistinct) {
    EXPECT_EQ(encode_store_line(Kind::kCommand, "show clock\n"), "cmd show clock");
    // A foreign client's, unterminated.
    EXPECT_EQ(encode_store_line(Kind::kCommand, "show clock"), "cmd show clock");
    EXPECT_EQ(encode_store_line(Kind::kCommand, "a\n\n"), "cmd a\\n");  // only the final LF goes
    EXPECT_EQ(encode_store_line(Kind::kDump, "/var/log/x.core"), "dump /var/log/x.core");
    EXPECT_EQ(encode_store_line(Kind::kDump, "/a\n"), "dump /a\\n");  // a path keeps every byte
    // The explicit length of 10 keeps the embedded NUL, where a plain literal would end. CR has a
    // short escape, while TAB is written in hex; the final LF is dropped.
    EXPECT_EQ(encode_store_line(Kind::kCommand, std::string("a\\b\r\x01\x7f\0z\t\n", 10)),
              "cmd a\\\\b\\r\\x01\\x7f\\x00z\\x09");
    EXPECT_EQ(encode_store_line(Kind::kDump, "caf\xc3\xa9"), "dump caf\xc3\xa9");
    // Escaping keeps distinct values apart.
    EXPECT_NE(encode_store_line(Kind::kCommand, "a\\n\n"),
              encode_store_line(Kind::kCommand, "a\n\n"));
    // A known sender follows a TAB, which the value never holds raw.
    EXPECT_EQ(encode_store_line(Kind::kCommand, "a\tb\n", Sender{true, 1000, 100}),
              "cmd a\\x09b\t1000:100");
    EXPECT_EQ(encode_store_line(Kind::kDump, "/c", Sender{true, 0, 0}), "dump /c\t0:0");
    // The largest 32-bit id has to print as unsigned, not as -1.
    EXPECT_EQ(encode_store_line(Kind::kDump, "/c", Sender{true, 4294967295u, 1}),
              "dump /c\t4294967295:1");
    // A default Sender adds no field at all, which keeps an unknown sender apart from 0:0.
    EXPECT_EQ(encode_store_line(Kind::kDump, "/c", Sender{}), "dump /c");
}

// The decoder takes back exactly what the encoder writes.
TEST(StoreLine, DecodeTakesOnlyWhatEncodeWrites) {
    struct Case {
        std::string line;
        bool ok;
        Kind kind;
        std::string value;
        Sender sender = {};
    };
    // An empty value is valid as long as the space after the keyword is there: "cmd " passes,
    // "cmd" does not. Bytes from 0x80 up are taken raw, with no check that they form valid UTF-8.
    const Case cases[] = {
        {"cmd show clock", true, Kind::kCommand, "show clock"},
        {"dump /var/a.core", true, Kind::kDump, "/var/a.core"},
        {"cmd ", true, Kind::kCommand, ""},
        {"cmd a\\\\b\\n\\r\\x1b\\x00\\x7f", true, Kind::kCommand,
         std::string("a\\b\n\r\x1b\0\x7f", 8)},
        {"dump caf\xc3\xa9 \x80", true, Kind::kDump, "caf\xc3\xa9 \x80"},
        {"cmd", false, Kind::kCommand, ""},
        {"command x", false, Kind::kCommand, ""},
        {"Cmd x", false, Kind::kCommand, ""},
        {"cmd a\\", false, Kind::kCommand, ""},    // a lone backslash at the end
        {"cmd a\\q", false, Kind::kCommand, ""},   // an escape never written
        {"cmd \\x1B", false, Kind::kCommand, ""},  // upper-case hex
        {"cmd \\x0a", false, Kind::kCommand, ""},  // a line feed is written \n
        {"cmd \\x41", false, Kind::kCommand, ""},  // a printable byte is written as itself
        {"cmd \\x1", false, Kind::kCommand, ""},
        {"cmd a\tb", false, Kind::kCommand, ""},  // a raw control byte
        {"dump a\rb", false, Kind::kDump, ""},
        {std::string("cmd a\0b", 7), false, Kind::kCommand, ""},
        // The sender field: exactly "<uid>:<gid>" in canonical decimal.
        {"cmd show clock\t0:0", true, Kind::kCommand, "show clock", Sender{true, 0, 0}},
        {"dump /a b\t1000:1001", true, Kind::kDump, "/a b", Sender{true, 1000, 1001}},
        {"cmd \t4294967295:4294967295", true, Kind::kCommand, "",
         Sender{true, 4294967295u, 4294967295u}},
        {"cmd x\t4294967296:0", false, Kind::kCommand, ""},  // past 32 bits
        {"cmd x\t01:0", false, Kind::kCommand, ""},          // a leading zero
        {"cmd x\t+1:0", false, Kind::kCommand, ""},
        {"cmd x\t1:", false, Kind::kCommand, ""},
        {"cmd x\t:1", false, Kind::kCommand, ""},
        {"cmd x\t1", false, Kind::kCommand, ""},
        {"cmd x\t1:2:3", false, Kind::kCommand, ""},
        {"cmd x\t1:2\t3:4", false, Kind::kCommand, ""},
        {"cmd x\t1:2 ", false, Kind::kCommand, ""},
        {"cmd x\t", false, Kind::kCommand, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The outputs start with values that a decode must overwrite. A line without a sender
        // field has to reset 7:7 to the default Sender, or the comparison below fails. After a
        // refused line they are not checked.
        Kind kind = Kind::kDump;
        std::string value = "untouched";
        Sender sender{true, 7, 7};
        ASSERT_EQ(decode_store_line(c.line, &kind, &value, &sender), c.ok);
        if (c.ok) {
            EXPECT_EQ(kind, c.kind);
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(sender, c.sender);
            // The encoder drops one final LF from a command, so one is added for it to drop. A
            // dump's value goes in as it is, because an added LF would come out escaped.
            const std::string again = c.kind == Kind::kCommand ? c.value + "\n" : c.value;
            EXPECT_EQ(encode_store_line(kind, again, c.sender), c.line);
        }
    }
}

TEST(StoreLine, SpoolEntriesAreItsLines) {
    using tech_cli::format::spool_entries;
    EXPECT_EQ(spool_entries(""), std::vector<std::string_view>{});
    EXPECT_EQ(spool_entries("a\nb\n"), (std::vector<std::string_view>{"a", "b"}));
    // Empty lines give no entry, and a last line without its LF still counts. The extra
    // parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(spool_entries("a\n\n\nb"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(spool_entries("\n"), std::vector<std::string_view>{});
}

}  // namespace
