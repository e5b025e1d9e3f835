// tech_cli_make_tlv on arbitrary buffer sizes, types and value lengths.
//
// The output is a heap block of exactly the size passed and the value a
// block of exactly the bytes the call may read, so the address sanitizer
// catches a write past the size or a read past the value. Invariants: the
// result is -1 (and the buffer untouched) or 4 + length, with the type and
// length in host byte order, the value after them and zeros up to the size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz_support.h"
#include "tech_cli.h"

namespace {

using tech_cli_fuzz::Input;

constexpr size_t kHeader = 4;
constexpr size_t kRecordMax = TECH_TLV_MAX;  // 512, header included
constexpr size_t kLargestSize = 1100;
constexpr unsigned char kUntouched = 0xCC;

enum Flags : uint8_t {
    kNullOut = 1u << 0,
    kNullValue = 1u << 1,
    kHugeSize = 1u << 2,  // a size far beyond the real block
    kWildLength = 1u << 3,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tech_cli_fuzz::use_private_tmpdir();
    Input in(data, size);

    const uint8_t flags = in.byte();
    const uint16_t type = in.take<uint16_t>();
    size_t out_size = in.take<uint16_t>() % kLargestSize;
    uint32_t len = in.take<uint32_t>();
    if ((flags & kWildLength) == 0) {
        len %= 600u;
    }

    // With a claimed size beyond the block only a refusal can be checked:
    // the length is then made too long, including sums that wrap 32 bits.
    size_t claimed = out_size;
    if ((flags & kHugeSize) != 0) {
        claimed = SIZE_MAX - (out_size & 0xFFu);
        if (len <= kRecordMax - kHeader) {
            len = UINT32_MAX - (len & 7u);
        }
    }

    const bool refused = (flags & (kNullOut | kNullValue)) != 0 ||
                         uint64_t{len} + kHeader > claimed || uint64_t{len} + kHeader > kRecordMax;

    // The value block holds len bytes when the record can be built; a
    // refused call may read none, so it gets whatever few bytes are left.
    std::string_view rest = in.rest();
    const size_t value_size = refused ? (rest.size() < 16 ? rest.size() : 16) : len;
    std::unique_ptr<uint8_t[]> value(new uint8_t[value_size]);
    for (size_t i = 0; i < value_size; ++i) {
        value[i] =
            rest.empty() ? static_cast<uint8_t>(i) : static_cast<uint8_t>(rest[i % rest.size()]);
    }

    std::unique_ptr<uint8_t[]> out(new uint8_t[out_size]);
    std::memset(out.get(), kUntouched, out_size);

    int32_t ret = tech_cli_make_tlv((flags & kNullOut) != 0 ? nullptr : out.get(), claimed, type,
                                    len, (flags & kNullValue) != 0 ? nullptr : value.get());

    if (refused) {
        FUZZ_CHECK(ret == -1);
        for (size_t i = 0; i < out_size; ++i) {
            FUZZ_CHECK(out[i] == kUntouched);
        }
        return 0;
    }

    FUZZ_CHECK(ret == static_cast<int32_t>(kHeader + len));
    uint16_t got_type;
    uint16_t got_len;
    std::memcpy(&got_type, out.get(), sizeof got_type);
    std::memcpy(&got_len, out.get() + 2, sizeof got_len);
    FUZZ_CHECK(got_type == type);
    FUZZ_CHECK(got_len == len);
    FUZZ_CHECK(std::memcmp(out.get() + kHeader, value.get(), len) == 0);
    for (size_t i = kHeader + len; i < out_size; ++i) {
        FUZZ_CHECK(out[i] == 0);
    }
    return 0;
}
