/*
 * Builds a Redactor's rule set and applies it to whole strings and to lists of words. add_rule()
 * compiles a pattern and, while bits last, gives the rule a bit in a 64-bit mask; the rule's
 * keywords go into words_ under that bit, and build_prefilter() turns words_ into the hash tables
 * of the prefilter. apply() and redact_words() then run a Stream over the finished set, the first
 * taking its output and the second only the spans it found.
 */
#include "redact.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "redact_detail.h"
#include "redact_rules.h"

namespace tech_bundle {

const char kRedacted[] = "<redacted>";
const char kUncheckedRule[] = "unchecked-line";

Redactor::Redactor() = default;
Redactor::~Redactor() = default;

namespace {

// The compiled pattern, or nullptr with *error ("bad pattern 'P' at N:
// why").
pcre2_code *compile_pattern(const std::string &pattern, std::string *error) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // The length is passed, so a pattern may hold NUL bytes. With no options set, case counts
    // unless the pattern itself says otherwise.
    pcre2_code *compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                                         pattern.size(), 0, &code, &offset, nullptr);
    if (compiled == nullptr) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(code, msg, sizeof msg);
        *error = "bad pattern '" + pattern + "' at " + std::to_string(offset) + ": " +
                 reinterpret_cast<const char *>(msg);
    }
    return compiled;
}

}  // namespace

// Adds one rule and files it for the prefilter. Nothing is added when the pattern does not
// compile. The word lists may end early with a null pointer; needs must not be null, as its first
// byte is read.
bool Redactor::add_rule(const char *name, const std::string &pattern, const char *const *keywords,
                        std::size_t n_keywords, const char *const *also, std::size_t n_also,
                        const char *needs, int flags, std::string *error) {
    auto rule = std::make_unique<Rule>();
    rule->name = name;
    rule->code = compile_pattern(pattern, error);
    if (rule->code == nullptr) {
        return false;
    }
    // The JIT makes matching several times faster; where it is not
    // available the interpreter runs the same pattern.
    pcre2_jit_compile(rule->code, PCRE2_JIT_COMPLETE);
    pcre2_pattern_info(rule->code, PCRE2_INFO_CAPTURECOUNT, &rule->groups);
    rule->all_groups = (flags & kAllGroups) != 0;
    rule->in_aaa_block = (flags & kInAaaBlock) != 0;
    rule->needs = needs;
    const std::size_t index = rules_.size();
    // The rule at index 3 gets bit 8 (1 << 3). Past the limit the bit is 0, which also avoids a
    // shift wider than the type.
    const uint64_t bit = index < kMaxRuleBits ? uint64_t{1} << index : 0;
    std::size_t long_also = 0;
    for (std::size_t k = 0; k < n_also && also[k] != nullptr; ++k) {
        // A word under kGram bytes has no full gram to hash, so it is kept with the rule instead
        // of in words_.
        if (std::strlen(also[k]) < kGram) {
            rule->short_also.push_back(also[k]);
        } else {
            ++long_also;
        }
    }
    const bool has_keywords = n_keywords > 0 && keywords[0] != nullptr;
    // Second words count only beside keywords: a rule without keywords goes into always_ and is
    // not picked by words at all.
    const bool has_also = has_keywords && (long_also > 0 || !rule->short_also.empty());
    // The pointer is empty after this move, so the tests on short_also come before it and the rest
    // works from locals.
    rules_.push_back(std::move(rule));
    if (bit == 0) {
        return true;  // past the prefilter's bits: runs on every line
    }
    if (!has_keywords) {
        always_ |= bit;
        return true;
    }
    index_words(bit, keywords, n_keywords, has_also ? also : nullptr, has_also ? n_also : 0);
    if (has_also || needs[0] != '\0') {
        has_needs_ |= bit;
    }
    // During add_defaults() the build waits until all rules are in; otherwise the tables would be
    // rebuilt for each rule.
    if (!building_) {
        build_prefilter();
    }
    return true;
}

// The prefilter picks the rule of bit by any of its keywords; its second
// words (those of kGram bytes or more; shorter ones are looked for on the
// line) are noted under the same bit.
void Redactor::index_words(uint64_t bit, const char *const *keywords, std::size_t n_keywords,
                           const char *const *also, std::size_t n_also) {
    for (std::size_t k = 0; k < n_keywords && keywords[k] != nullptr; ++k) {
        add_word(keywords[k], bit, 0);
    }
    if (n_also > 0) {
        // Set even when all the second words are short and none of them reaches words_.
        has_also_ |= bit;
    }
    for (std::size_t k = 0; k < n_also && also[k] != nullptr; ++k) {
        if (std::strlen(also[k]) >= kGram) {
            // Noted under also alone, so a second word by itself does not pick the rule.
            add_word(also[k], 0, bit);
        }
    }
}

// Files a word in lower case with the rules it picks and those it is a second word for. Rules that
// share a word share one entry, their bits joined by OR, so a repeat adds no duplicate.
void Redactor::add_word(std::string text, uint64_t rules, uint64_t also) {
    for (char &c : text) {
        c = static_cast<char>(kLower[static_cast<unsigned char>(c)]);
    }
    // Stops the program, since build_prefilter() takes a gram from the start of each word and
    // needs that many bytes.
    if (text.size() < kGram) {
        std::fprintf(stderr, "tech-bundle: prefilter word '%s' is shorter than %zu bytes\n",
                     text.c_str(), kGram);
        std::abort();
    }
    auto it =
        std::find_if(words_.begin(), words_.end(), [&](const Word &w) { return w.text == text; });
    if (it == words_.end()) {
        words_.push_back({text, 0, 0});
        it = words_.end() - 1;
    }
    it->rules |= rules;
    it->also |= also;
}

// Rebuilds all the tables from words_, as a counting sort by bucket: count, sum, then place. The
// words of bucket b end up at bucket_start_[b] up to, but not including, bucket_start_[b + 1].
// Positions and word indexes are 16 bits wide, which bounds how many words there can be.
void Redactor::build_prefilter() {
    constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
    gram_bits_.assign((std::size_t{1} << kGramBits) / 64, 0);
    bucket_start_.assign(kBuckets + 1, 0);
    std::vector<uint32_t> grams(words_.size());
    std::vector<uint32_t> bucket(words_.size());
    for (std::size_t k = 0; k < words_.size(); ++k) {
        grams[k] = gram_of(reinterpret_cast<const unsigned char *>(words_[k].text.data()));
        const uint32_t h = gram_hash(grams[k], kGramBits);
        // One bit per hash value: 130 sets bit 2 of element 2.
        gram_bits_[h / 64] |= uint64_t{1} << (h % 64);
        // The bucket is the top kBucketBits of the same hash, so one hash serves both tables.
        bucket[k] = h >> (kGramBits - kBucketBits);
        // Counted one slot to the right so that the sums below become starts: counts 2, 0, 1 are
        // stored as 0, 2, 0, 1 and turn into 0, 2, 2, 3.
        ++bucket_start_[bucket[k] + 1];
    }
    for (std::size_t b = 0; b < kBuckets; ++b) {
        bucket_start_[b + 1] = static_cast<uint16_t>(bucket_start_[b + 1] + bucket_start_[b]);
    }
    bucket_words_.assign(words_.size(), 0);
    bucket_grams_.assign(words_.size(), 0);
    // A copy serves as the next free place in each bucket, since bucket_start_ itself must stay as
    // it is.
    std::vector<uint16_t> fill(bucket_start_.begin(), bucket_start_.end() - 1);
    for (std::size_t k = 0; k < words_.size(); ++k) {
        const uint16_t at = fill[bucket[k]]++;
        bucket_words_[at] = static_cast<uint16_t>(k);
        bucket_grams_[at] = grams[k];
    }
}

bool Redactor::add_defaults(std::string *error) {
    key_blocks_ = true;
    // The block markers take part in the prefilter under their own bit.
    add_word("-----begin ", uint64_t{1} << kBlockBit, 0);
    building_ = true;
    for (const DefaultRule &d : default_rules()) {
        // The prefix makes the default patterns ignore case, in line with the lowered prefilter
        // words; patterns given to add() get no such prefix.
        if (!add_rule(d.name, std::string("(?i)") + d.pattern, d.keywords.data(), d.keywords.size(),
                      d.also.data(), d.also.size(), d.needs, d.flags, error)) {
            *error = std::string("default rule ") + d.name + ": " + *error;
            building_ = false;
            return false;
        }
    }
    building_ = false;
    build_prefilter();
    return true;
}

// Has no keywords, so the rule runs on every line and the prefilter tables need no rebuild. The
// number in the name moves on only after success: a bad pattern leaves "pattern-1" for the next
// one.
bool Redactor::add(const std::string &pattern, std::string *error) {
    const std::string name = "pattern-" + std::to_string(extra_ + 1);
    if (!add_rule(name.c_str(), pattern, nullptr, 0, nullptr, 0, "", 0, error)) {
        return false;
    }
    ++extra_;
    return true;
}

// Built on the first call and shared from then on; a default rule that does not compile ends the
// program.
const Redactor &Redactor::defaults() {
    struct Defaults {
        Redactor r;
        Defaults() {
            std::string error;
            if (!r.add_defaults(&error)) {
                std::fprintf(stderr, "tech-bundle: %s\n", error.c_str());
                std::abort();
            }
        }
    };
    static const Defaults d;
    return d.r;
}

std::size_t Redactor::apply(std::string *text, RuleCounts *counts) const {
    if (!enabled()) {
        return 0;
    }
    Stream s(*this);
    std::string out;
    out.reserve(text->size());
    s.feed(*text, &out);
    s.finish(&out);
    text->swap(out);
    if (counts != nullptr) {
        for (const auto &[name, n] : s.counts()) {
            (*counts)[name] += n;
        }
    }
    return s.redactions();
}

namespace {

// The words again, each run of secret bytes (secret[starts[w] + x]) in one
// marker.
std::vector<std::string> with_markers(const std::vector<std::string> &words,
                                      const std::vector<std::size_t> &starts,
                                      const std::vector<bool> &secret) {
    std::vector<std::string> result;
    for (std::size_t w = 0; w < words.size(); ++w) {
        std::string r;
        // Starts afresh for each word, so a secret that spans two words leaves a marker in both
        // and the number of words stays the same.
        bool in_secret = false;
        for (std::size_t x = 0; x < words[w].size(); ++x) {
            if (secret[starts[w] + x]) {
                r += in_secret ? "" : kRedacted;
                in_secret = true;
            } else {
                r += words[w][x];
                in_secret = false;
            }
        }
        result.push_back(std::move(r));
    }
    return result;
}

}  // namespace

// Matches across word borders, so that a rule can see an option and its value together, then maps
// the spans back to the words. For "-p" and "abc" the line is "-p abc" with starts 0 and 3; a span
// from 3 to 6 gives "-p" and "<redacted>".
std::vector<std::string> Redactor::redact_words(const std::vector<std::string> &words) const {
    if (!enabled()) {
        return words;
    }
    // The words as one line; a line end inside a word is a blank here.
    std::string joined;
    std::vector<std::size_t> starts;
    for (const std::string &w : words) {
        // Tests starts, not joined, so an empty first word still gets its separator.
        if (!starts.empty()) {
            joined += ' ';
        }
        starts.push_back(joined.size());
        joined += w;
    }
    for (char &c : joined) {
        // One byte for one byte, so the offsets in starts stay right.
        c = c == '\n' || c == '\r' ? ' ' : c;
    }
    std::vector<bool> secret(joined.size(), false);
    Stream s(*this);
    std::string ignored;
    // Too long to be checked: the whole line counts as secret, and each word that is not empty
    // becomes a marker.
    if (joined.size() > kMaxCheckedLine) {
        secret.assign(joined.size(), true);
    } else {
        // The redacted line is dropped because it no longer shows where each word begins; the
        // spans hold offsets into joined.
        s.line(joined, "", &ignored);
        const bool unchecked = s.counts().count(kUncheckedRule) != 0;
        for (const auto &[from, to] : s.state_->spans) {
            for (std::size_t x = from; x < to; ++x) {
                secret[x] = true;
            }
        }
        // A line that could not be checked in full is treated like one that is too long, whatever
        // spans were found.
        if (unchecked) {
            secret.assign(joined.size(), true);
        }
    }
    return with_markers(words, starts, secret);
}

}  // namespace tech_bundle
