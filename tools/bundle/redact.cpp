#include "redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tech_bundle {

const char kRedacted[] = "<redacted>";
const char kUncheckedRule[] = "unchecked-line";

namespace {

// A secret word: a quoted string or the next run of non-blanks.
#define Q R"re((?|"([^"]*)"|(\S+)))re"
// An optional encryption or hash type before a secret: a number (0, 5, 7,
// 10...) or a word (sha512, md5, encrypted, clear...).
#define T                                                                                      \
    R"re((?:\s+(?:\d{1,2}|sha\d+|md5|scrypt|pbkdf2|encrypted|clear|cleartext|plain|hidden|)re" \
    R"re(unencrypted|ascii|hex|ascii-text|hexadecimal))?)re"
// Key names that hold a secret in JSON, YAML, XML and key=value text, with
// an optional prefix ending in '_', '.' or '-' (db_password, client-secret).
#define KEYNAME                                                                                     \
    R"re((?:password|passwd|pass|secret|token|api[_-]?key|apikey|access[_-]?key|secret[_-]?key|)re" \
    R"re(auth[_-]?key|private[_-]?key|passphrase|psk|credentials?|(?-i:community)))re"
#define PREFIX R"re((?:[\w.-]*[_.-])?)re"

constexpr int kAllGroups = 1;   // every capture group that took part is a secret
constexpr int kInAaaBlock = 2;  // only inside a "tacacs server"/"radius server" block

// A rule's words let the prefilter skip the rule on a line that cannot
// match it; each is a literal that every match of the pattern holds.
struct DefaultRule {
    const char *name;
    const char *pattern;
    std::array<const char *, 16> keywords;  // lower case; one must be on the line
    int flags;
    std::array<const char *, 4> also = {};  // lower case; one must be on the line too
    const char *needs = "";                 // bytes that must all be on the line
};

// Each rule captures the secrets and keeps the keywords around them.
// Matching is caseless, on bytes.
const DefaultRule kDefaultRules[] = {
    // IOS, IOS-XE, NX-OS, IOS-XR, EOS
    {"enable-secret",
     R"re(\benable\s+(?:secret|password)(?:\s+level\s+\d+)?)re" T R"re(\s+)re" Q,
     {"enable"},
     0,
     {"secret", "password"}},
    {"username-secret",
     R"re(\busername\s+\S+.*?\s(?:secret|password))re" T R"re(\s+)re" Q,
     {"username"},
     0,
     {"secret", "password"}},
    {"password-line",
     R"re(^\s*(?:password|secret))re" T R"re(\s+)re" Q R"re(;?\s*$)re",
     {"password", "secret"},
     0},
    {"secret",
     R"re(\bsecret(?:\s+level\s+\d+)?)re" T R"re(\s+(?|"([^"]*)"|(\$\S+)))re",
     {"secret"},
     0,
     {"\"", "$"}},
    {"authentication-key",
     R"re(\b(?:authentication-key|auth-key|encrypted-password|simple-password|hello-password|)re"
     R"re(area-password|domain-password|hello-authentication-key))re"
     R"re((?:\s+\d+\s+(?:md5|sha\S*|hmac-\S+|cmac\S*))?)re" T R"re(\s+)re" Q,
     {"authentication-key", "auth-key", "-password"},
     0},
    {"message-digest-key",
     R"re(\bmessage-digest-key\s+\d+\s+md5)re" T R"re(\s+)re" Q,
     {"message-digest-key"},
     0},
    {"snmp-community",
     R"re(\bsnmp(?:-server)?\s+community\s+(?:\d\s+)?)re" Q R"re(|\bcommunity\s+name:\s*(\S+))re",
     {"community"},
     kAllGroups},
    {"snmp-host",
     R"re(\bsnmp-server\s+host\s+\S+(?:\s+vrf\s+\S+)?(?:\s+(?:informs|traps))?)re"
     R"re((?:\s+version\s+(?:1|2c))?(?:\s+(?:encrypted|clear))?)re"
     R"re(\s+((?!(?:version|informs|traps|vrf|use-vrf)\b)\S+))re",
     {"snmp-server"},
     0},
    {"snmp-auth-key",
     R"re((?<!version 3 )\bauth\s+(?:md5|sha[-\d]*)\s+(?:(?:encrypted|clear)\s+)?)re" Q,
     {"auth"},
     0,
     {"md5", "sha"}},
    {"snmp-priv-key",
     R"re((?<!version 3 )\bpriv\s+(?:(?:des56|3des|des|aes(?:-?\d+)?)(?:\s+\d+)?\s+)?(?:(?:encrypted|clear)\s+)?)re" Q,
     {"priv"},
     0},
    {"aaa-server-key",
     R"re(\b(?:tacacs|radius)-server\b.*?\bkey(?:\s+\d)?\s+)re" Q
     R"re(|\bserver-private\s+\S+.*?\bkey(?:\s+\d)?\s+)re" Q R"re(|\bserver-key(?:\s+\d)?\s+)re" Q,
     {"tacacs-server", "radius-server", "server-private", "server-key"},
     kAllGroups,
     {"key"}},
    {"aaa-block-key", R"re(^\s+(?:pac\s+)?key(?:\s+\d)?\s+)re" Q, {"key"}, kInAaaBlock},
    {"key-type", R"re((?<![-\w])key\s+[067]\s+(\S+))re", {"key"}, 0},
    {"key-string", R"re(\bkey-string(?:\s+\d)?\s+)re" Q, {"key-string"}, 0},
    {"isakmp-key", R"re(\bcrypto\s+isakmp\s+key(?:\s+\d)?\s+(\S+))re", {"isakmp"}, 0, {"key"}},
    {"pre-shared-key",
     R"re(\bpre-shared-key\s+(?:(?:address\s+\S+(?:\s+\d+\.\d+\.\d+\.\d+)?|hostname\s+\S+)\s+key\s+)re"
     R"re(|(?:local|remote|ascii|hex|ascii-text|hexadecimal)\s+)?(?:\d\s+)?)re" Q,
     {"pre-shared-key"},
     0},
    {"ppp-password",
     R"re(\bppp\s+(?:chap|pap)\s+(?:password|sent-username\s+\S+\s+password)(?:\s+\d)?\s+)re" Q,
     {"ppp"},
     0,
     {"password"}},
    // FRR (and the same commands on IOS)
    {"isis-password",
     R"re(\bisis\s+password(?:\s+(?:clear|md5))?\s+)re" Q,
     {"isis"},
     0,
     {"password"}},
    {"rip-authentication",
     R"re(\bip\s+rip\s+authentication\s+string\s+)re" Q,
     {"rip"},
     0,
     {"authentication"}},
    {"authentication-text", R"re(\bauthentication\s+text\s+)re" Q, {"authentication"}, 0, {"text"}},
    {"neighbor-password",
     R"re(\bneighbor\s+\S+\s+password(?:\s+\d)?\s+)re" Q,
     {"neighbor"},
     0,
     {"password"}},
    // Junos
    {"junos-9", R"re((\$9\$[^\s"';]+))re", {"$9$"}, 0},
    {"junos-community",
     R"re(^\s*community\s+(?|"([^"]*)"|([^\s;{]+))\s*[{;]\s*$)re",
     {"community"},
     0,
     {"{", ";"}},
    // FortiOS
    {"fortios-set",
     R"re(\bset\s+(?:password|passwd|psksecret|psksecret-remote|secret|key|auth-pwd|priv-pwd|)re"
     R"re(auth-password|passphrase|sae-password|ppk-secret|ldap-password|server-key|)re"
     R"re(private-key-password)\s+(?:ENC\s+)?)re" Q,
     {"set"},
     0,
     {"pass", "secret", "key", "pwd"}},
    // Hashes in crypt(3) form: IOS types 5, 8 and 9, Linux shadow, htpasswd
    {"crypt-hash",
     R"re((?<![\w$])(\$(?:1|2[abxy]?|5|6|7|8|y|gy|apr1|sha1|md5)\$[^\s"';:,<>]{4,}))re",
     {"$1$", "$2$", "$2a$", "$2b$", "$2x$", "$2y$", "$5$", "$6$", "$7$", "$8$", "$y$", "$gy$",
      "$apr1$", "$sha1$", "$md5$"},
     0},
    // WireGuard
    {"wireguard-key",
     R"re(^\s*(?:PrivateKey|PresharedKey)\s*=\s*(\S+))re",
     {"privatekey", "presharedkey"},
     0},
    // wpa_supplicant, hostapd, ifupdown, NetworkManager
    {"wifi-passphrase",
     R"re((?:^|[\s{;,])(?:wpa[-_]passphrase|wpa[-_]psk|sae[-_]password|wep[-_]key\d|psk|)re"
     R"re(private_key_passwd|eap_password)\s*=\s*(?|"([^"]*)"|(\S.*?))\s*$)re"
     R"re(|^\s*wpa-(?:passphrase|psk)\s+(\S.*?)\s*$)re",
     {"wpa", "sae", "wep", "psk", "private_key_passwd", "eap_password"},
     kAllGroups},
    // Linux daemons: snmpd, OpenLDAP and nslcd, redis, keepalived, sssd,
    // strongSwan, ntpd/chronyd key files, .netrc, command lines
    {"snmpd-community",
     R"re(^\s*(?:ro|rw)community6?\s+(\S+)|^\s*com2sec6?\s+(?:-cn\s+\S+\s+)?\S+\s+\S+\s+(\S+))re",
     {"rocommunity", "rwcommunity", "com2sec"},
     kAllGroups},
    {"snmpd-user",
     R"re(^\s*createuser\s+(?:-e\s+\S+\s+)?\S+\s+(?:md5|sha\S*)\s+(\S+)(?:\s+(?:des|aes\S*)\s+(\S+))?)re",
     {"createuser"},
     kAllGroups},
    {"daemon-secret",
     R"re(^\s*(?:bindpw|rootpw|requirepass|masterauth|auth_pass|ldap_default_authtok|)re"
     R"re(shared_secret|client_secret|preshared_key|secret_key|access_key|api_key|apikey)\s+)re" Q,
     {"bindpw", "rootpw", "requirepass", "masterauth", "auth_pass", "ldap_default_authtok",
      "_secret", "_key", "apikey"},
     0},
    {"ipsec-secret",
     R"re(:\s*(?:PSK|EAP|XAUTH|NTLM|P12|PIN)\s+(?|"([^"]*)"|(\S+)))re",
     {"psk", "eap", "xauth", "ntlm", "p12", "pin"},
     0},
    {"ntp-keyfile",
     R"re(^\s*\d+\s+(?:md5|sha1|sha256|sha384|sha512|aes128cmac|aes-128-cmac)\s+(?:hex:|ascii:)?(\S+))re",
     {"md5", "sha", "aes"},
     0},
    {"netrc-password", R"re(\bmachine\s+\S+.*?\bpassword\s+(\S+))re", {"machine"}, 0, {"password"}},
    {"command-line-secret",
     R"re(\bsshpass\s+-p\s*(\S+))re"
     R"re(|(?<![\w-])--?(?:password|passwd|pass|secret|token|api-key|apikey|auth-token))re"
     R"re((?:\s+|=)(?|"([^"]*)"|(\S+)))re",
     {"sshpass", "-pass", "-secret", "-token", "-api", "-auth"},
     kAllGroups},
    // Structured text: key=value, YAML, JSON, XML
    {"key-value",
     R"re((?<![\w-]))re" PREFIX KEYNAME R"re(\s*=\s*(?|"([^"]*)"|'([^']*)'|([^\s"',;&]+)))re",
     {"pass", "secret", "token", "key", "psk", "credential", "authorization", "community"},
     0,
     {},
     "="},
    {"yaml",
     R"re(^\s*(?:-\s+)?)re" PREFIX KEYNAME
     R"re(\s*:\s+(?|"([^"]*)"|'([^']*)'|([^\s|>"'].*?))\s*$)re",
     {"pass", "secret", "token", "key", "psk", "credential", "authorization", "community"},
     0,
     {},
     ":"},
    {"json",
     R"re(")re" PREFIX R"re((?:authorization|)re" KEYNAME
     R"re()"\s*:\s*(?|"((?:[^"\\]|\\.)*)"|([\w.+-]+)))re",
     {"pass", "secret", "token", "key", "psk", "credential", "authorization", "community"},
     0,
     {},
     "\":"},
    {"xml",
     R"re(<(?:[\w.:-]*[_.:-])?(?:password|passwd|secret|token|api[_-]?key|apikey|access[_-]?key|)re"
     R"re(secret[_-]?key|auth[_-]?key|private[_-]?key|passphrase|psk|credentials?|community|)re"
     R"re(authentication-key|encrypted-password|pre-shared-key|key-string)(?:\s[^>]*)?>([^<]+)<)re",
     {"pass", "secret", "token", "key", "psk", "credential", "community"},
     0,
     {},
     "<>"},
    // HTTP
    {"http-authorization",
     R"re(\b(?:proxy-)?authorization\s*:\s*(?:(?:bearer|basic|digest|token|negotiate|ntlm)\s+)?)re"
     R"re((\S.*?)\s*$|\b(?:x-api-key|x-auth-token|x-access-token|cookie|set-cookie)\s*:\s*(\S.*?)\s*$)re",
     {"authorization", "x-api-key", "x-auth-token", "x-access-token", "cookie"},
     kAllGroups,
     {},
     ":"},
    {"url-password", R"re(\b[a-z][a-z0-9+.-]*://[^/\s:@]+:([^/\s@]+)@)re", {"://"}, 0, {}, "@"},
};

#undef Q
#undef T
#undef KEYNAME
#undef PREFIX

constexpr const char kKeyBlockRule[] = "private-key-block";
// Rule bit 63 stands for the private-key block markers in the prefilter.
constexpr unsigned kBlockBit = 63;
constexpr std::size_t kMaxRuleBits = 63;
constexpr std::size_t kPadding = 64;  // zero bytes after a subject, for the JIT's reads
constexpr uint32_t kMatchLimit = 10'000'000;

constexpr std::array<unsigned char, 256> make_lower() {
    std::array<unsigned char, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    }
    return t;
}
constexpr std::array<unsigned char, 256> kLower = make_lower();

// The prefilter's hash of three bytes: each byte with bit 5 set (which
// folds ASCII letters, and merges a few other pairs of bytes: a cheap
// superset of a caseless compare), then a multiplicative hash.
constexpr uint32_t kFold = 0x20202020u;
constexpr uint32_t kGramMask = 0x00ffffffu;

uint32_t gram_of(const unsigned char *p) {
    return (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
            static_cast<uint32_t>(p[2]) << 16 | kFold) &
           kGramMask;
}

// The gram at p read as one word; p[3] must be readable.
uint32_t gram_at(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return (v | kFold) & kGramMask;
}

constexpr uint32_t gram_hash(uint32_t gram, unsigned bits) {
    return (gram * 0x9e3779b1u) >> (32 - bits);
}

bool equal_caseless(const char *text, std::string_view lower_word) {
    for (std::size_t i = 0; i < lower_word.size(); ++i) {
        if (kLower[static_cast<unsigned char>(text[i])] !=
            static_cast<unsigned char>(lower_word[i])) {
            return false;
        }
    }
    return true;
}

std::size_t find_caseless(std::string_view text, std::string_view lower_word,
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

Marker find_private_begin(std::string_view line, std::size_t from) {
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

std::size_t find_end(std::string_view line, std::size_t from) {
    return line.find("-----END ", from);
}

}  // namespace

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

Redactor::Redactor() = default;
Redactor::~Redactor() = default;

namespace {

// The compiled pattern, or nullptr with *error ("bad pattern 'P' at N:
// why").
pcre2_code *compile_pattern(const std::string &pattern, std::string *error) {
    int code = 0;
    PCRE2_SIZE offset = 0;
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
    const uint64_t bit = index < kMaxRuleBits ? uint64_t{1} << index : 0;
    std::size_t long_also = 0;
    for (std::size_t k = 0; k < n_also && also[k] != nullptr; ++k) {
        if (std::strlen(also[k]) < kGram) {
            rule->short_also.push_back(also[k]);
        } else {
            ++long_also;
        }
    }
    const bool has_keywords = n_keywords > 0 && keywords[0] != nullptr;
    const bool has_also = has_keywords && (long_also > 0 || !rule->short_also.empty());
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
        has_also_ |= bit;
    }
    for (std::size_t k = 0; k < n_also && also[k] != nullptr; ++k) {
        if (std::strlen(also[k]) >= kGram) {
            add_word(also[k], 0, bit);
        }
    }
}

void Redactor::add_word(std::string text, uint64_t rules, uint64_t also) {
    for (char &c : text) {
        c = static_cast<char>(kLower[static_cast<unsigned char>(c)]);
    }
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

void Redactor::build_prefilter() {
    constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
    gram_bits_.assign((std::size_t{1} << kGramBits) / 64, 0);
    bucket_start_.assign(kBuckets + 1, 0);
    std::vector<uint32_t> grams(words_.size());
    std::vector<uint32_t> bucket(words_.size());
    for (std::size_t k = 0; k < words_.size(); ++k) {
        grams[k] = gram_of(reinterpret_cast<const unsigned char *>(words_[k].text.data()));
        const uint32_t h = gram_hash(grams[k], kGramBits);
        gram_bits_[h / 64] |= uint64_t{1} << (h % 64);
        bucket[k] = h >> (kGramBits - kBucketBits);
        ++bucket_start_[bucket[k] + 1];
    }
    for (std::size_t b = 0; b < kBuckets; ++b) {
        bucket_start_[b + 1] = static_cast<uint16_t>(bucket_start_[b + 1] + bucket_start_[b]);
    }
    bucket_words_.assign(words_.size(), 0);
    bucket_grams_.assign(words_.size(), 0);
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
    for (const DefaultRule &d : kDefaultRules) {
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

bool Redactor::add(const std::string &pattern, std::string *error) {
    const std::string name = "pattern-" + std::to_string(extra_ + 1);
    if (!add_rule(name.c_str(), pattern, nullptr, 0, nullptr, 0, "", 0, error)) {
        return false;
    }
    ++extra_;
    return true;
}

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

std::vector<std::string> Redactor::redact_words(const std::vector<std::string> &words) const {
    if (!enabled()) {
        return words;
    }
    // The words as one line; a line end inside a word is a blank here.
    std::string joined;
    std::vector<std::size_t> starts;
    for (const std::string &w : words) {
        if (!starts.empty()) {
            joined += ' ';
        }
        starts.push_back(joined.size());
        joined += w;
    }
    for (char &c : joined) {
        c = c == '\n' || c == '\r' ? ' ' : c;
    }
    std::vector<bool> secret(joined.size(), false);
    Stream s(*this);
    std::string ignored;
    if (joined.size() > kMaxCheckedLine) {
        secret.assign(joined.size(), true);
    } else {
        s.line(joined, "", &ignored);
        const bool unchecked = s.counts().count(kUncheckedRule) != 0;
        for (const auto &[from, to] : s.state_->spans) {
            for (std::size_t x = from; x < to; ++x) {
                secret[x] = true;
            }
        }
        if (unchecked) {
            secret.assign(joined.size(), true);
        }
    }
    return with_markers(words, starts, secret);
}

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
