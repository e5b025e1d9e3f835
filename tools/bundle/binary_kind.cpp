#include <cstddef>
#include <string_view>

#include "redact.h"

namespace tech_bundle {

namespace {

// Bytes that are neither ASCII nor part of a UTF-8 sequence; a sequence
// cut by the end of head counts as valid.
std::size_t invalid_bytes(std::string_view head) {
    std::size_t invalid = 0;
    for (std::size_t i = 0; i < head.size();) {
        const auto b = static_cast<unsigned char>(head[i]);
        std::size_t len = b < 0x80         ? 1
                          : (b >> 5) == 6  ? 2
                          : (b >> 4) == 14 ? 3
                          : (b >> 3) == 30 ? 4
                                           : 0;
        bool ok = len != 0;
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = i + k >= head.size() || (static_cast<unsigned char>(head[i + k]) >> 6) == 2;
        }
        if (!ok) {
            ++invalid;
            len = 1;
        }
        i += len;
    }
    return invalid;
}

}  // namespace

const char *binary_kind(std::string_view head) {
    struct Magic {
        std::string_view bytes;
        const char *kind;
    };
    static constexpr Magic kMagics[] = {
        {"\x1f\x8b", "gzip data"},
        {"\xfd"
         "7zXZ",
         "xz data"},
        {"\x28\xb5\x2f\xfd", "zstd data"},
        {"BZh", "bzip2 data"},
        {"\x04\x22\x4d\x18", "lz4 data"},
        {"\x5d\x00\x00", "lzma data"},
        {"PK\x03\x04", "zip data"},
        {"7z\xbc\xaf\x27\x1c", "7z data"},
        {"\x7f"
         "ELF",
         "an ELF file (a core or a program)"},
    };
    for (const Magic &m : kMagics) {
        if (head.substr(0, m.bytes.size()) == m.bytes) {
            return m.kind;
        }
    }
    head = head.substr(0, kBinaryWindow);
    if (head.find('\0') != std::string_view::npos) {
        return "NUL bytes";
    }
    // Text in a legacy 8-bit encoding is still redacted; bytes that are
    // neither ASCII nor UTF-8 in more than one place in 16 say binary.
    return invalid_bytes(head) * 16 > head.size() ? "bytes that are not text" : nullptr;
}

}  // namespace tech_bundle
