// The banner that a collection prints before each command's output, spelled
// once: the runs print it through the engine's printf, tech-bundle writes
// it into its transcripts. libc only, so that the programs can include it.
#pragma once

#include <array>
#include <cstddef>

namespace tech_cli {

// What stands before and after the command text (shown without its line
// feed).
inline constexpr char kBannerHead[] = "\r\n------------------ ";
inline constexpr char kBannerTail[] = " ------------------\r\n\r\n";

namespace banner_detail {

template <std::size_t A, std::size_t B, std::size_t C>
constexpr std::array<char, A + B + C - 2> join(const char (&a)[A], const char (&b)[B],
                                               const char (&c)[C]) {
    std::array<char, A + B + C - 2> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < A; ++i) {
        out[n++] = a[i];
    }
    for (std::size_t i = 0; i + 1 < B; ++i) {
        out[n++] = b[i];
    }
    for (std::size_t i = 0; i < C; ++i) {
        out[n++] = c[i];  // with the NUL
    }
    return out;
}

}  // namespace banner_detail

// The banner as a printf format for the command text.
inline constexpr auto kBannerFormat = banner_detail::join(kBannerHead, "%s", kBannerTail);

}  // namespace tech_cli
