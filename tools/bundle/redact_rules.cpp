/*
 * Supplies the table of built-in patterns that find passwords, keys and community strings in
 * configuration and log lines, along with the words that decide whether a pattern is worth
 * running. The macros are string literals, pasted into the patterns when the table is built and
 * undefined after it, so changing one changes every rule that uses it. A row's pattern and its
 * words must be edited together: the prefilter looks only at the words, and a match that holds
 * none of them is skipped without any error. Rows share no state, and default_rules() is the one
 * way to reach them.
 */
#include "redact_rules.h"

namespace tech_bundle {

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
// Takes everything up to the last separator that still leaves a key name behind it. In
// "db_password=abc" it first runs over the whole name, then backs up to "db_", KEYNAME matches
// "password", and group 1 is "abc". In "api_key=abc" it tries "api_", finds that "key" alone is no
// key name, and gives way to an empty prefix so that "api_key" matches whole. "mypassword=abc" has
// no separator and does not match in the key-value rule. The groups here and in KEYNAME must stay
// non-capturing, because a rule without kAllGroups takes group 1 as the secret.
#define PREFIX R"re((?:[\w.-]*[_.-])?)re"

// Each rule captures the secrets and keeps the keywords around them.
// Matching is caseless, on bytes.
constexpr DefaultRule kDefaultRules[] = {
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

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run,
// and callers neither free nor change anything. A rule's index is also its bit in the prefilter's
// 64-bit masks, of which bits 0 to 62 are for rules. The 40 rows here, when added first, take bits
// 0 to 39 and leave 23 for further patterns; a rule past those still works, but match_rules() runs
// it on every line. Row order does not change the redacted text, since each rule reads the
// original line and overlapping or touching spans are merged before they are replaced.
std::span<const DefaultRule> default_rules() {
    // The span takes its length from the array, so a new row needs no count to be updated. Slots a
    // row leaves out of keywords and also are null pointers, and a reader has to stop at the first
    // null as well as at the array's size: crypt-hash fills 15 of its 16 keyword slots, while
    // fortios-set fills all four of its second-word slots and so has no null at the end. A row
    // that leaves out needs gets an empty string, not null, which asks for no extra bytes. The two
    // lists work differently: one word of also is enough, but each byte of needs must be on the
    // line, so the json row wants both a quote and a colon.
    return kDefaultRules;
}

}  // namespace tech_bundle
