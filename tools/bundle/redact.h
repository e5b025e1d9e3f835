// Redaction of secrets in command outputs, dump files and working files,
// line by line, with PCRE2. Every rule looks at the original line; the
// secrets all rules found are merged and then replaced, so no rule ever
// sees another rule's output. A line that cannot be checked is replaced by
// one marker line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tech_bundle {

extern const char kRedacted[];  // what replaces a secret

// Replacements per rule name (never the secrets themselves).
using RuleCounts = std::map<std::string, uint64_t>;

// The longest line that is checked; a longer one is replaced by a marker.
constexpr std::size_t kMaxCheckedLine = 1u << 20;
// The name under which lines that could not be checked are counted.
extern const char kUncheckedRule[];

class Redactor {
  public:
    Redactor();
    ~Redactor();
    Redactor(const Redactor &) = delete;
    Redactor &operator=(const Redactor &) = delete;

    // Adds the default rules for the secrets of network operating systems,
    // Linux daemons, WireGuard, Wi-Fi, JSON/YAML/XML, HTTP and URLs, and the
    // removal of the body of every private-key block. False with *error
    // ("default rule NAME: bad pattern ...") when one of them does not
    // compile: the program is broken, and nothing may be collected with
    // fewer rules than it promises.
    [[nodiscard]] bool add_defaults(std::string *error);
    // Adds a rule named "pattern-N" (N counts from 1). Capture group 1, when
    // the pattern has one, is the secret; otherwise the whole match is.
    // False with *error on a bad pattern.
    bool add(const std::string &pattern, std::string *error);

    // Whether any rule is in place.
    bool enabled() const { return !rules_.empty() || key_blocks_; }
    std::size_t extra_patterns() const { return extra_; }

    // Replaces every secret in text; the number of replacements. counts,
    // when given, gets the replacements per rule added to it.
    std::size_t apply(std::string *text, RuleCounts *counts = nullptr) const;

    // The words of a command line with their secrets replaced, the rules
    // applied to the words joined by blanks (so "-p SECRET" and
    // "user:SECRET@host" are seen as a whole).
    std::vector<std::string> redact_words(const std::vector<std::string> &words) const;

    // The default rules alone, built once; tech-bundle has checked at its
    // start that they compile.
    static const Redactor &defaults();

    // Redacts a text that arrives in pieces (a dump file), with the same
    // result as apply() on the whole text. Memory stays bounded by the
    // longest checked line.
    class Stream {
      public:
        explicit Stream(const Redactor &r);
        ~Stream();
        Stream(const Stream &) = delete;
        Stream &operator=(const Stream &) = delete;
        // Appends to out what the data's complete lines become.
        void feed(std::string_view data, std::string *out);
        // Appends the last line when it had no line end.
        void finish(std::string *out);
        uint64_t redactions() const { return redactions_; }
        const RuleCounts &counts() const { return counts_; }

      private:
        friend class Redactor;
        void line(std::string_view body, std::string_view eol, std::string *out);
        bool in_open_block(std::string_view body, std::string_view eol, std::string *out,
                           uint64_t *block_hits);
        uint64_t cut_private_keys(std::string_view body);
        bool match_rule(std::size_t i, std::string_view body);
        bool match_rules(uint64_t run, std::string_view body);
        void replace_spans(std::string_view body, std::string_view eol, std::string *out);
        void overlong_done(std::string_view eol, std::string *out);

        struct State;
        const Redactor &r_;
        std::unique_ptr<State> state_;
        std::string pending_;    // the start of a line not yet ended
        uint64_t overlong_ = 0;  // bytes of a line over the bound, while skipping it
        bool skipping_ = false;  // inside a line over the bound
        bool overlong_cr_ = false;
        uint64_t redactions_ = 0;
        RuleCounts counts_;
    };

    // Whether the keyword prefilter picks the rules for each line (the
    // default). Without it every rule runs on every line: the slow path
    // that the prefilter must agree with.
    void set_prefilter(bool on) { prefilter_ = on; }

  private:
    struct Rule;
    // A word of the prefilter: the rules it lets run (bit i: rule i) and the
    // rules whose second word it is.
    struct Word {
        std::string text;  // lower case, at least kGram bytes
        uint64_t rules = 0;
        uint64_t also = 0;
    };
    static constexpr std::size_t kGram = 3;  // bytes of a word hashed by the prefilter
    static constexpr unsigned kGramBits = 16;
    static constexpr unsigned kBucketBits = 10;

    bool add_rule(const char *name, const std::string &pattern, const char *const *keywords,
                  std::size_t n_keywords, const char *const *also, std::size_t n_also,
                  const char *needs, int flags, std::string *error);
    void index_words(uint64_t bit, const char *const *keywords, std::size_t n_keywords,
                     const char *const *also, std::size_t n_also);
    void add_word(std::string text, uint64_t rules, uint64_t also);
    void build_prefilter();
    // The rules the line may need (bit i: rule i; bit 63: a private-key
    // block marker).
    uint64_t rules_for(std::string_view line) const;
    void scan_words(std::string_view line, uint64_t *want, uint64_t *also) const;
    uint64_t drop_unmet(std::string_view line, uint64_t want, uint64_t also) const;
    uint64_t every_rule() const;  // what the slow path runs

    std::vector<std::unique_ptr<Rule>> rules_;
    bool key_blocks_ = false;
    bool prefilter_ = true;
    std::size_t extra_ = 0;
    std::vector<Word> words_;
    // gram_bits_: bit h is set when a word's first kGram bytes hash to h;
    // the words of bucket b (the hash's top kBucketBits) are
    // bucket_words_[bucket_start_[b] .. bucket_start_[b + 1]).
    std::vector<uint64_t> gram_bits_;
    std::vector<uint16_t> bucket_start_;
    std::vector<uint16_t> bucket_words_;
    std::vector<uint32_t> bucket_grams_;  // the gram of each entry of bucket_words_
    bool building_ = false;   // within add_defaults(): the prefilter is built once, at the end
    uint64_t always_ = 0;     // rules without keywords: run on every line
    uint64_t has_also_ = 0;   // rules that need a second word
    uint64_t has_needs_ = 0;  // rules looked at again: a second word or bytes they need
};

// Why a file's leading bytes say it is not text ("gzip data", "NUL
// bytes"...), or nullptr when it can be redacted line by line.
const char *binary_kind(std::string_view head);
// How many leading bytes binary_kind() wants to see.
constexpr std::size_t kBinaryWindow = 64 * 1024;

}  // namespace tech_bundle
