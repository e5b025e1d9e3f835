// The store-line format both ways, and the spool splitter, on arbitrary
// bytes.
//
// The input is a kind, a sender and a value: the encoded line must hold no
// control byte or line end but the sender's TAB, begin with its kind's
// tag, and decode back to the value (a command without its one final line
// feed) and the sender. The same bytes read
// as a line must either be refused or be exactly what the encoder writes
// for the value they decode to. Split as a spool file, the entries must
// be its non-empty lines, in order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/store_line.h"
#include "fuzz_support.h"

namespace {

using tech_cli::format::Kind;
using tech_cli::format::Sender;

void check_encoded(Kind kind, std::string_view value, const Sender &sender) {
    const std::string line = tech_cli::format::encode_store_line(kind, value, sender);
    const std::string_view tag = kind == Kind::kCommand ? "cmd " : "dump ";
    FUZZ_CHECK(std::string_view(line).substr(0, tag.size()) == tag);
    std::size_t tabs = 0;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        tabs += byte == '\t' ? 1 : 0;
        FUZZ_CHECK((byte >= 0x20 && byte != 0x7f) || byte == '\t');
    }
    FUZZ_CHECK(tabs == (sender.known ? 1u : 0u));
    Kind back_kind = kind == Kind::kCommand ? Kind::kDump : Kind::kCommand;
    std::string back;
    Sender back_sender{!sender.known, sender.uid + 1, sender.gid + 1};
    FUZZ_CHECK(tech_cli::format::decode_store_line(line, &back_kind, &back, &back_sender));
    FUZZ_CHECK(back_kind == kind);
    FUZZ_CHECK(back_sender == sender);
    if (kind == Kind::kCommand && !value.empty() && value.back() == '\n') {
        value.remove_suffix(1);
    }
    FUZZ_CHECK(back == value);
}

void check_decoded(std::string_view line) {
    Kind kind;
    std::string value;
    Sender sender;
    if (!tech_cli::format::decode_store_line(line, &kind, &value, &sender)) {
        return;
    }
    if (kind == Kind::kCommand) {
        value.push_back('\n');  // the final line feed the encoder drops
    }
    FUZZ_CHECK(tech_cli::format::encode_store_line(kind, value, sender) == line);
}

void check_spool_entries(std::string_view contents) {
    std::string expected;
    std::size_t start = 0;
    while (start < contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string_view::npos) {
            end = contents.size();
        }
        if (end > start) {
            expected.append(contents.substr(start, end - start));
            expected.push_back('\n');
        }
        start = end + 1;
    }
    std::string joined;
    for (std::string_view entry : tech_cli::format::spool_entries(contents)) {
        FUZZ_CHECK(!entry.empty());
        FUZZ_CHECK(entry.find('\n') == std::string_view::npos);
        joined.append(entry);
        joined.push_back('\n');
    }
    FUZZ_CHECK(joined == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tech_cli_fuzz::Input in(data, size);
    const unsigned flags = in.byte();
    const Kind kind = (flags & 1u) != 0 ? Kind::kDump : Kind::kCommand;
    Sender sender;
    sender.known = (flags & 2u) != 0;
    for (int i = 0; i < 4; ++i) {
        sender.uid = sender.uid << 8 | in.byte();
    }
    for (int i = 0; i < 4; ++i) {
        sender.gid = sender.gid << 8 | in.byte();
    }
    if (!sender.known) {
        sender.uid = sender.gid = 0;
    }
    const std::string_view rest = in.rest();
    check_encoded(kind, rest, sender);
    check_decoded(rest);
    check_spool_entries(rest);
    return 0;
}
