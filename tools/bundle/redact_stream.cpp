// The prefilter that picks the rules for a line, and the stream that
// redacts line by line with them: one file, so that the per-line path
// stays within reach of the compiler's inlining.
#include <algorithm>
#include <bit>
#include <string>

#include "redact.h"
#include "redact_detail.h"

namespace tech_bundle {

// The rules whose words are on the line. Each position's three bytes are
// hashed; a set bit in gram_bits_ sends it to the bucket's words, which
// are compared whole. A rule with a second word, or bytes it needs, is
// then dropped when the line lacks them.
uint64_t Redactor::rules_for(std::string_view line) const {
    uint64_t want = always_;
    uint64_t also = 0;
    if (line.size() >= kGram && !words_.empty()) {
        scan_words(line, &want, &also);
    }
    return drop_unmet(line, want, also);
}

// Adds to *want the rules, and to *also the second words, of every word on
// the line.
void Redactor::scan_words(std::string_view line, uint64_t *want, uint64_t *also) const {
    const auto *p = reinterpret_cast<const unsigned char *>(line.data());
    const std::size_t n = line.size();
    const uint64_t *bits = gram_bits_.data();
    const auto maybe = [bits](uint32_t gram) {
        const uint32_t h = gram_hash(gram, kGramBits);
        return (bits[h / 64] >> (h % 64) & 1) != 0;
    };
    // The words that start at i, whose first bytes make gram.
    const auto visit = [&](std::size_t i, uint32_t gram) {
        const uint32_t b = gram_hash(gram, kGramBits) >> (kGramBits - kBucketBits);
        for (uint32_t at = bucket_start_[b]; at < bucket_start_[b + 1]; ++at) {
            if (bucket_grams_[at] != gram) {
                continue;
            }
            const Word &w = words_[bucket_words_[at]];
            if (w.text.size() <= n - i && equal_caseless(line.data() + i, w.text)) {
                *want |= w.rules;
                *also |= w.also;
            }
        }
    };
    std::size_t i = 0;
    while (i + sizeof(uint32_t) <= n) {
        // Most positions hash to a clear bit: this loop is the cost of a line.
        while (i + sizeof(uint32_t) <= n && !maybe(gram_at(p + i))) {
            ++i;
        }
        if (i + sizeof(uint32_t) <= n) {
            visit(i, gram_at(p + i));
            ++i;
        }
    }
    for (; i + kGram <= n; ++i) {
        if (maybe(gram_of(p + i))) {
            visit(i, gram_of(p + i));
        }
    }
}

// A closer look at the rules that need more than one of their words, or
// bytes of their own: those the line lacks are dropped from want.
uint64_t Redactor::drop_unmet(std::string_view line, uint64_t want, uint64_t also) const {
    const uint64_t unmet = want & has_also_ & ~also;
    for (uint64_t check = want & has_needs_; check != 0; check &= check - 1) {
        const auto r = static_cast<std::size_t>(std::countr_zero(check));
        const Rule &rule = *rules_[r];
        bool ok = (unmet >> r & 1) == 0;
        for (std::size_t k = 0; !ok && k < rule.short_also.size(); ++k) {
            ok = find_caseless(line, rule.short_also[k]) != std::string_view::npos;
        }
        for (std::size_t k = 0; ok && k < rule.needs.size(); ++k) {
            ok = std::memchr(line.data(), rule.needs[k], line.size()) != nullptr;
        }
        if (!ok) {
            want &= ~(uint64_t{1} << r);
        }
    }
    return want;
}

uint64_t Redactor::every_rule() const {
    const std::size_t n = std::min(rules_.size(), kMaxRuleBits);
    return ((uint64_t{1} << n) - 1) | uint64_t{1} << kBlockBit;
}

Redactor::Stream::Stream(const Redactor &r) : r_(r) {
    uint32_t groups = 0;
    for (const auto &rule : r.rules_) {
        groups = std::max(groups, rule->groups);
    }
    state_ = std::make_unique<State>(groups);
}
Redactor::Stream::~Stream() = default;

namespace {

// The marker that stands for a line that was not checked.
std::string unchecked_marker(uint64_t bytes, const std::string &why) {
    return "<redacted: a line of " + std::to_string(bytes) + " bytes was not checked: " + why + ">";
}

bool starts_aaa_block(std::string_view line) {
    static constexpr std::string_view kOpeners[] = {"tacacs server ", "radius server ",
                                                    "tacacs-server host ", "radius-server host ",
                                                    "aaa server radius "};
    for (const std::string_view o : kOpeners) {
        if (line.size() >= o.size() && equal_caseless(line.data(), o)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Inside a private-key block left open: a body line stands for the whole
// body (the first one is replaced, the rest go); the END line closes the
// block, and what stands before it is a secret. True when the line is
// done with.
bool Redactor::Stream::in_open_block(std::string_view body, std::string_view eol, std::string *out,
                                     uint64_t *block_hits) {
    State &s = *state_;
    const std::size_t end = find_end(body, 0);
    if (end == std::string_view::npos) {
        if (s.block == State::Block::kBegun) {
            s.block = State::Block::kInside;
            *out += kRedacted;
            out->append(eol);
            ++redactions_;
            ++counts_[kKeyBlockRule];
        }
        return true;
    }
    if (end > 0) {
        s.spans.emplace_back(0, end);
        *block_hits += s.block == State::Block::kBegun ? 1 : 0;
    }
    s.block = State::Block::kOutside;
    return false;
}

// Private-key blocks that begin on the line: every body on it goes, and a
// block left open takes the following lines up to its END line. The
// number of bodies found.
uint64_t Redactor::Stream::cut_private_keys(std::string_view body) {
    State &s = *state_;
    uint64_t hits = 0;
    std::size_t from = s.spans.empty() ? 0 : s.spans.back().second;
    for (Marker m = find_private_begin(body, from); m.at != std::string_view::npos;
         m = find_private_begin(body, from)) {
        const std::size_t end = find_end(body, m.end);
        if (end == std::string_view::npos) {
            if (m.end < body.size()) {
                s.spans.emplace_back(m.end, body.size());
                ++hits;
                s.block = State::Block::kInside;
            } else {
                s.block = State::Block::kBegun;
            }
            break;
        }
        if (end > m.end) {
            s.spans.emplace_back(m.end, end);
            ++hits;
        }
        from = end + 1;
    }
    return hits;
}

// Adds rule i's secrets on the line (already padded into the state's
// subject) to the spans and its finds to the hits; false when the matcher
// gave up.
bool Redactor::Stream::match_rule(std::size_t i, std::string_view body) {
    State &s = *state_;
    const Rule &rule = *r_.rules_[i];
    if (rule.in_aaa_block && !s.aaa) {
        return true;
    }
    const auto subject = reinterpret_cast<PCRE2_SPTR>(s.subject.data());
    for (PCRE2_SIZE start = 0; start <= body.size();) {
        const int rc = pcre2_match(rule.code, subject, body.size(), start, 0, s.match, s.mctx);
        if (rc == PCRE2_ERROR_NOMATCH) {
            break;
        }
        if (rc < 0) {  // a limit or an error: the line cannot be trusted
            return false;
        }
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(s.match);
        bool any = false;
        if (rule.groups == 0) {
            any = ov[1] > ov[0];
            if (any) {
                s.spans.emplace_back(ov[0], ov[1]);
            }
        } else {
            const uint32_t last = rule.all_groups ? static_cast<uint32_t>(rc) - 1 : 1;
            for (uint32_t g = 1; g <= last && g < static_cast<uint32_t>(rc); ++g) {
                if (ov[2 * g] != PCRE2_UNSET && ov[2 * g + 1] > ov[2 * g]) {
                    s.spans.emplace_back(ov[2 * g], ov[2 * g + 1]);
                    any = true;
                }
            }
        }
        if (any && i < kMaxRuleBits) {
            const uint64_t bit = uint64_t{1} << i;
            s.rule_hits[i] = (s.hit_rules & bit) != 0 ? s.rule_hits[i] + 1 : 1;
            s.hit_rules |= bit;
        } else if (any) {
            ++counts_[rule.name];
        }
        start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
    }
    return true;
}

// Runs the rules of run (bit i: rule i), then those past the prefilter's
// bits, and counts what they found; false when the matcher gave up.
bool Redactor::Stream::match_rules(uint64_t run, std::string_view body) {
    State &s = *state_;
    const std::size_t n_rules = r_.rules_.size();
    s.hit_rules = 0;
    if (run != 0 || n_rules > kMaxRuleBits) {
        s.padded(body);
    }
    bool failed = false;
    for (uint64_t left = run; left != 0 && !failed; left &= left - 1) {
        failed = !match_rule(static_cast<std::size_t>(std::countr_zero(left)), body);
    }
    for (std::size_t i = kMaxRuleBits; i < n_rules && !failed; ++i) {
        failed = !match_rule(i, body);
    }
    if (failed) {
        return false;
    }
    for (uint64_t hit = s.hit_rules; hit != 0; hit &= hit - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(hit));
        counts_[r_.rules_[i]->name] += s.rule_hits[i];
    }
    return true;
}

// Appends the line with its merged spans replaced.
void Redactor::Stream::replace_spans(std::string_view body, std::string_view eol,
                                     std::string *out) {
    State &s = *state_;
    std::sort(s.spans.begin(), s.spans.end());
    std::size_t pos = 0;
    std::size_t i = 0;
    while (i < s.spans.size()) {
        const std::size_t from = s.spans[i].first;
        std::size_t to = s.spans[i].second;
        for (++i; i < s.spans.size() && s.spans[i].first <= to; ++i) {
            to = std::max(to, s.spans[i].second);
        }
        out->append(body.substr(pos, from - pos));
        *out += kRedacted;
        ++redactions_;
        pos = to;
    }
    out->append(body.substr(pos));
    out->append(eol);
}

// One line without its line end. The prefilter picks the rules whose
// keywords are on the line; each runs on the original line and adds its
// secrets' spans; the merged spans are replaced.
void Redactor::Stream::line(std::string_view body, std::string_view eol, std::string *out) {
    State &s = *state_;
    s.spans.clear();
    uint64_t block_hits = 0;
    if (r_.key_blocks_ && s.block != State::Block::kOutside &&
        in_open_block(body, eol, out, &block_hits)) {
        return;
    }
    // Column 0 opens or closes a tacacs/radius server block.
    if (!body.empty() && body[0] != ' ' && body[0] != '\t') {
        s.aaa = starts_aaa_block(body);
    }
    const uint64_t want = r_.prefilter_ ? r_.rules_for(body) : r_.every_rule();
    if (r_.key_blocks_ && (want >> kBlockBit & 1) != 0) {
        block_hits += cut_private_keys(body);
    }
    if (!match_rules(want & ~(uint64_t{1} << kBlockBit), body)) {
        *out += unchecked_marker(body.size(), "the matcher gave up");
        out->append(eol);
        ++redactions_;
        ++counts_[kUncheckedRule];
        return;
    }
    if (block_hits != 0) {
        counts_[kKeyBlockRule] += block_hits;
    }
    if (s.spans.empty()) {
        out->append(body);
        out->append(eol);
        return;
    }
    replace_spans(body, eol, out);
}

void Redactor::Stream::overlong_done(std::string_view eol, std::string *out) {
    *out +=
        unchecked_marker(overlong_ - (overlong_cr_ && !eol.empty() ? 1 : 0),
                         "longer than the bound of " + std::to_string(kMaxCheckedLine) + " bytes");
    out->append(eol);
    ++redactions_;
    ++counts_[kUncheckedRule];
    overlong_ = 0;
    skipping_ = false;
}

void Redactor::Stream::feed(std::string_view data, std::string *out) {
    while (!data.empty()) {
        const std::size_t nl = data.find('\n');
        const std::string_view piece =
            data.substr(0, nl == std::string_view::npos ? data.size() : nl);
        if (!skipping_ && pending_.size() + piece.size() > kMaxCheckedLine) {
            // Too long to check: the line is counted, not kept.
            skipping_ = true;
            overlong_ = pending_.size();
            std::string().swap(pending_);
        }
        if (skipping_) {
            overlong_ += piece.size();
            overlong_cr_ = !piece.empty() ? piece.back() == '\r' : overlong_cr_;
            if (nl == std::string_view::npos) {
                return;
            }
            overlong_done(overlong_cr_ ? "\r\n" : "\n", out);
        } else if (nl == std::string_view::npos) {
            pending_.append(piece);
            return;
        } else {
            std::string_view body = piece;
            if (!pending_.empty()) {
                pending_.append(piece);
                body = pending_;
            }
            const bool cr = !body.empty() && body.back() == '\r';
            line(body.substr(0, body.size() - (cr ? 1 : 0)), cr ? "\r\n" : "\n", out);
            pending_.clear();
        }
        data.remove_prefix(nl + 1);
    }
}

void Redactor::Stream::finish(std::string *out) {
    if (skipping_) {
        overlong_done("", out);
    } else if (!pending_.empty()) {
        const bool cr = pending_.back() == '\r';
        line(std::string_view(pending_).substr(0, pending_.size() - (cr ? 1 : 0)), cr ? "\r" : "",
             out);
    }
    pending_.clear();
}

}  // namespace tech_bundle
