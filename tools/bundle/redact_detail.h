// What the redactor's parts share inside: its limits, the caseless
// matching of words, the private-key block markers, a compiled rule and a
// stream's state. For redact*.cpp only.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "redact.h"

namespace tech_bundle {

inline constexpr const char kKeyBlockRule[] = "private-key-block";
// Rule bit 63 stands for the private-key block markers in the prefilter.
inline constexpr unsigned kBlockBit = 63;
inline constexpr std::size_t kMaxRuleBits = 63;
inline constexpr std::size_t kPadding = 64;  // zero bytes after a subject, for the JIT's reads
inline constexpr uint32_t kMatchLimit = 10'000'000;

inline constexpr std::array<unsigned char, 256> make_lower() {
    std::array<unsigned char, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    }
    return t;
}
inline constexpr std::array<unsigned char, 256> kLower = make_lower();

// The prefilter's hash of three bytes: each byte with bit 5 set (which
// folds ASCII letters, and merges a few other pairs of bytes: a cheap
// superset of a caseless compare), then a multiplicative hash.
inline constexpr uint32_t kFold = 0x20202020u;
inline constexpr uint32_t kGramMask = 0x00ffffffu;

inline uint32_t gram_of(const unsigned char *p) {
    return (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
            static_cast<uint32_t>(p[2]) << 16 | kFold) &
           kGramMask;
}

// The gram at p read as one word; p[3] must be readable.
inline uint32_t gram_at(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return (v | kFold) & kGramMask;
}

inline constexpr uint32_t gram_hash(uint32_t gram, unsigned bits) {
    return (gram * 0x9e3779b1u) >> (32 - bits);
}

inline bool equal_caseless(const char *text, std::string_view lower_word) {
    for (std::size_t i = 0; i < lower_word.size(); ++i) {
        if (kLower[static_cast<unsigned char>(text[i])] !=
            static_cast<unsigned char>(lower_word[i])) {
            return false;
        }
    }
    return true;
}

inline std::size_t find_caseless(std::string_view text, std::string_view lower_word,
                                 std::size_t from = 0) {
    if (lower_word.size() > text.size()) {
        return std::string_view::npos;
    }
    for (std::size_t i = from; i + lower_word.size() <= text.size(); ++i) {
        if (equal_caseless(text.data() + i, lower_word)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// A private-key block: "-----BEGIN <label>-----" with a label that names a
// private key (PEM, OpenSSH, PGP "PRIVATE KEY BLOCK", OpenVPN "Static key").
struct Marker {
    std::size_t at = std::string_view::npos;  // where the marker starts
    std::size_t end = 0;                      // just after it
};

inline Marker find_private_begin(std::string_view line, std::size_t from) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    for (std::size_t at = line.find(kBegin, from); at != std::string_view::npos;
         at = line.find(kBegin, at + 1)) {
        const std::size_t label = at + kBegin.size();
        const std::size_t close = line.find("-----", label);
        if (close == std::string_view::npos) {
            // A marker cut off at the end of the line (an output cut short):
            // a key's label may have been lost with it.
            const std::string_view rest = line.substr(label);
            const bool label_like =
                rest.size() < 64 &&
                rest.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 -") ==
                    std::string_view::npos;
            return label_like ? Marker{at, line.size()} : Marker{};
        }
        const std::string_view name = line.substr(label, close - label);
        if (find_caseless(name, "private key") != std::string_view::npos ||
            find_caseless(name, "static key") != std::string_view::npos) {
            return {at, close + 5};
        }
    }
    return {};
}

inline std::size_t find_end(std::string_view line, std::size_t from) {
    return line.find("-----END ", from);
}

struct Redactor::Rule {
    std::string name;
    pcre2_code *code = nullptr;
    uint32_t groups = 0;
    bool all_groups = false;
    bool in_aaa_block = false;
    std::string needs;                    // bytes that every match holds
    std::vector<std::string> short_also;  // second words shorter than a gram
    ~Rule() { pcre2_code_free(code); }
};

// What a stream carries from one line to the next, and the matcher's
// resources: a stream's own, so that streams of one Redactor may run on
// different threads.
struct Redactor::Stream::State {
    enum class Block { kOutside, kBegun, kInside } block = Block::kOutside;
    bool aaa = false;  // inside a tacacs/radius server block
    pcre2_match_context *mctx = nullptr;
    pcre2_jit_stack *jit_stack = nullptr;
    pcre2_match_data *match = nullptr;                       // room for the groups of every rule
    std::string subject;                                     // the line, padded
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // secrets on the line
    uint64_t hit_rules = 0;  // bit i: rule i found a secret on the line, rule_hits[i] times
    std::array<uint32_t, kMaxRuleBits> rule_hits;
    // The line followed by zero bytes, as the matcher reads it.
    PCRE2_SPTR padded(std::string_view line) {
        subject.assign(line);
        subject.append(kPadding, '\0');
        return reinterpret_cast<PCRE2_SPTR>(subject.data());
    }
    explicit State(uint32_t groups) {
        match = pcre2_match_data_create(groups + 1, nullptr);
        mctx = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(mctx, kMatchLimit);
        jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        if (jit_stack != nullptr) {
            pcre2_jit_stack_assign(mctx, nullptr, jit_stack);
        }
    }
    ~State() {
        pcre2_match_data_free(match);
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(mctx);
    }
};

}  // namespace tech_bundle
