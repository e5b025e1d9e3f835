#include "redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string_view>

namespace tech_bundle {

const char kRedacted[] = "<redacted>";

namespace {

// Each rule keeps the keyword (and an encryption-type digit after it) and
// captures the secret as group 1. Matching is caseless, on bytes.
constexpr const char *kDefaultRules[] = {
    // enable secret 5 $1$x, username u password 7 0822, enable password x,
    // password: x, secret=x
    R"(\b(?:password|passwd|secret)(?:\s+level\s+\d+)?(?:\s+[0-9])?(?:\s*[:=]\s*|\s+)("[^"]*"|\S+))",
    // snmp-server community public RO, community string in other forms
    R"(\bcommunity(?:-string)?\s+(?:[0-9]\s+)?("[^"]*"|\S+))",
    // tacacs-server key 7 x, radius-server host h key x, tacacs/radius ... key x
    R"(\b(?:tacacs|radius)\S*\b.*?\bkey(?:\s+[0-9])?\s+("[^"]*"|\S+))",
    // pre-shared-key, key-string, authentication-key, auth-key, psk
    R"(\b(?:pre-shared-key|key-string|authentication-key|auth-key|psk|wpa-psk)(?:\s+(?:[0-9]|ascii|hex))?(?:\s*[:=]\s*|\s+)("[^"]*"|\S+))",
    // message-digest-key 1 md5 x, ntp authentication-key 1 md5 x
    R"(\bmd5\s+(?:[0-9]\s+)?("[^"]*"|\S+))",
    // key 7 x (an encrypted key of any feature)
    R"((?<![-\w])key\s+[0-9]\s+(\S+))",
    // private-key x, api-key: x, token=x
    R"(\b(?:private[-_ ]key|api[-_ ]?key|token)(?:\s*[:=]\s*|\s+)("[^"]*"|\S+))",
};

// A PEM private key spans lines that no line rule sees as a secret; its
// body is dropped between the BEGIN and END lines, which stay.
constexpr std::string_view kKeyBlockBegin = "-----BEGIN ";
constexpr std::string_view kKeyBlockEnd = "-----END ";
constexpr std::string_view kPrivateKeyTail = "PRIVATE KEY-----";

// Where the key's text starts after a BEGIN line's marker, or npos.
std::size_t key_text_start(std::string_view line) {
    const std::size_t at = line.find(kKeyBlockBegin);
    if (at == std::string_view::npos) {
        return at;
    }
    const std::size_t tail = line.find(kPrivateKeyTail, at + kKeyBlockBegin.size());
    return tail == std::string_view::npos ? tail : tail + kPrivateKeyTail.size();
}

// Follows private-key blocks through the lines of one output. The body of a
// block becomes one "<redacted>" line; a block without its END line loses
// everything after BEGIN (a cut output would otherwise show the key); a
// block on one line (as in an escaped JSON string) loses the text between
// its markers.
class KeyBlocks {
  public:
    enum class Action { kKeep, kReplace, kDrop };

    // What to do with the next line (without its line end); on kKeep, *cut
    // is the line with an inline key removed, or empty when it holds none.
    Action next(std::string_view line, std::string *cut) {
        if (state_ != State::kOutside) {
            if (line.find(kKeyBlockEnd) != std::string_view::npos) {
                state_ = State::kOutside;
                return Action::kKeep;
            }
            const bool first = state_ == State::kBegun;
            state_ = State::kDropping;
            return first ? Action::kReplace : Action::kDrop;
        }
        const std::size_t key = key_text_start(line);
        if (key == std::string_view::npos) {
            return Action::kKeep;
        }
        const std::size_t key_end = line.find(kKeyBlockEnd, key);
        if (key_end == std::string_view::npos) {
            state_ = State::kBegun;
        } else if (key_end > key) {
            cut->append(line.substr(0, key)).append(kRedacted).append(line.substr(key_end));
        }
        return Action::kKeep;
    }

  private:
    enum class State { kOutside, kBegun, kDropping } state_ = State::kOutside;
};

}  // namespace

struct Redactor::Rule {
    pcre2_code *code = nullptr;
    pcre2_match_data *match = nullptr;
    bool has_group = false;
    ~Rule() {
        pcre2_match_data_free(match);
        pcre2_code_free(code);
    }
};

Redactor::Redactor() = default;
Redactor::~Redactor() = default;

void Redactor::add_defaults() {
    key_blocks_ = true;
    std::string ignored;
    for (const char *pattern : kDefaultRules) {
        add(std::string("(?i)") + pattern, &ignored);
    }
}

bool Redactor::add(const std::string &pattern, std::string *error) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    auto rule = std::make_unique<Rule>();
    rule->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                               &code, &offset, nullptr);
    if (rule->code == nullptr) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(code, msg, sizeof msg);
        *error = "bad pattern '" + pattern + "' at " + std::to_string(offset) + ": " +
                 reinterpret_cast<const char *>(msg);
        return false;
    }
    // No JIT: the interpreter is fast enough for line-wise outputs, needs no
    // executable memory, and its reads stay inside the subject (JIT code
    // reads past the end in 16-byte steps, which memcheck reports).
    uint32_t groups = 0;
    pcre2_pattern_info(rule->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    rule->has_group = groups > 0;
    rule->match = pcre2_match_data_create_from_pattern(rule->code, nullptr);
    rules_.push_back(std::move(rule));
    return true;
}

// Runs every rule over one line (without its line end), appending the
// result to out. A rule works on the previous rule's result, so a secret
// is counted once.
std::size_t Redactor::apply_line(std::string_view line, std::string *out) const {
    std::string cur(line);
    std::size_t count = 0;
    for (const auto &rule : rules_) {
        std::string next;
        PCRE2_SIZE start = 0;
        while (start <= cur.size()) {
            const int rc = pcre2_match(rule->code, reinterpret_cast<PCRE2_SPTR>(cur.data()),
                                       cur.size(), start, 0, rule->match, nullptr);
            if (rc < 0) {
                break;
            }
            const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(rule->match);
            const int group = (rule->has_group && rc > 1 && ov[2] != PCRE2_UNSET) ? 1 : 0;
            const PCRE2_SIZE from = ov[2 * group];
            const PCRE2_SIZE to = ov[2 * group + 1];
            next.append(cur, start, from - start);
            if (cur.compare(from, to - from, kRedacted) != 0 && to > from) {
                next += kRedacted;
                ++count;
            } else {
                next.append(cur, from, to - from);
            }
            start = to > ov[1] ? to : ov[1];
            next.append(cur, to, start - to);
            if (ov[1] == ov[0]) {  // empty match: step over one byte
                if (start < cur.size()) {
                    next += cur[start];
                }
                ++start;
            }
        }
        if (start < cur.size()) {
            next.append(cur, start, std::string::npos);
        }
        cur.swap(next);
    }
    *out += cur;
    return count;
}

std::size_t Redactor::apply(std::string *text) const {
    if (empty()) {
        return 0;
    }
    std::string out;
    out.reserve(text->size());
    std::size_t count = 0;
    std::size_t pos = 0;
    KeyBlocks keys;
    while (pos < text->size()) {
        std::size_t end = text->find('\n', pos);
        const std::size_t next = end == std::string::npos ? text->size() : end + 1;
        if (end == std::string::npos) {
            end = text->size();
        }
        std::size_t body_end = end;
        if (body_end > pos && (*text)[body_end - 1] == '\r') {
            --body_end;
        }
        const std::string_view body = std::string_view(*text).substr(pos, body_end - pos);
        std::string cut;
        const KeyBlocks::Action action =
            key_blocks_ ? keys.next(body, &cut) : KeyBlocks::Action::kKeep;
        if (action == KeyBlocks::Action::kReplace || !cut.empty()) {
            ++count;
        }
        if (action == KeyBlocks::Action::kReplace) {
            out += kRedacted;
        } else if (action == KeyBlocks::Action::kKeep) {
            count += apply_line(cut.empty() ? body : std::string_view(cut), &out);
        }
        if (action != KeyBlocks::Action::kDrop) {
            out.append(*text, body_end, next - body_end);
        }
        pos = next;
    }
    text->swap(out);
    return count;
}

}  // namespace tech_bundle
