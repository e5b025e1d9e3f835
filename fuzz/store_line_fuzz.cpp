// The store-line format both ways, and the spool splitter, on arbitrary
// bytes.
//
// The input is a kind and a value: the encoded line must hold no control
// byte or line end, begin with its kind's tag, and decode back to the
// value (a command without its one final line feed). The same bytes read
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

void check_encoded(Kind kind, std::string_view value) {
    const std::string line = tech_cli::format::encode_store_line(kind, value);
    const std::string_view tag = kind == Kind::kCommand ? "cmd " : "dump ";
    FUZZ_CHECK(std::string_view(line).substr(0, tag.size()) == tag);
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte >= 0x20 && byte != 0x7f);
    }
    Kind back_kind = kind == Kind::kCommand ? Kind::kDump : Kind::kCommand;
    std::string back;
    FUZZ_CHECK(tech_cli::format::decode_store_line(line, &back_kind, &back));
    FUZZ_CHECK(back_kind == kind);
    if (kind == Kind::kCommand && !value.empty() && value.back() == '\n') {
        value.remove_suffix(1);
    }
    FUZZ_CHECK(back == value);
}

void check_decoded(std::string_view line) {
    Kind kind;
    std::string value;
    if (!tech_cli::format::decode_store_line(line, &kind, &value)) {
        return;
    }
    if (kind == Kind::kCommand) {
        value.push_back('\n');  // the final line feed the encoder drops
    }
    FUZZ_CHECK(tech_cli::format::encode_store_line(kind, value) == line);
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
    const Kind kind = (in.byte() & 1u) != 0 ? Kind::kDump : Kind::kCommand;
    const std::string_view rest = in.rest();
    check_encoded(kind, rest);
    check_decoded(rest);
    check_spool_entries(rest);
    return 0;
}
