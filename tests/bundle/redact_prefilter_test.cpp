// The keyword prefilter only saves time: for any text, the redactor with it
// gives byte for byte the result and the rule counts of the same rules run
// on every line. The texts are the corpora, variants of their lines with
// the rules' words at other places and in other cases, and seeded random
// mutations of them.
#include "redact.h"

#include "corpus_files.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tech_bundle::Redactor;
using tech_bundle::RuleCounts;

std::vector<std::string> corpus_lines() {
    std::vector<std::string> lines;
    for (const char *dir : {REDACT_CORPUS_DIR "/secrets", REDACT_CORPUS_DIR "/ordinary"}) {
        for (const std::string &f : bundle_test::corpus_files(dir)) {
            std::ifstream in(f, std::ios::binary);
            std::string line;
            while (std::getline(in, line)) {
                if (line.empty() || line[0] == '#') {
                    continue;
                }
                // The secret marks go; the line is what a device prints.
                for (std::size_t at; (at = line.find("{{")) != std::string::npos;) {
                    line.erase(at, 2);
                }
                for (std::size_t at; (at = line.find("}}")) != std::string::npos;) {
                    line.erase(at, 2);
                }
                lines.push_back(line);
            }
        }
    }
    return lines;
}

// Redacts text with both redactors and describes any difference.
class Compare {
  public:
    Compare() {
        std::string error;
        EXPECT_TRUE(fast_.add_defaults(&error)) << error;
        EXPECT_TRUE(slow_.add_defaults(&error)) << error;
        slow_.set_prefilter(false);
    }
    // Empty when both agree, else what each made of text.
    std::string differs(const std::string &text) const {
        std::string a = text;
        std::string b = text;
        RuleCounts ca;
        RuleCounts cb;
        const std::size_t na = fast_.apply(&a, &ca);
        const std::size_t nb = slow_.apply(&b, &cb);
        if (a == b && ca == cb && na == nb) {
            return "";
        }
        return "input:\n" + text + "prefilter:\n" + a + "every rule:\n" + b;
    }

  private:
    Redactor fast_;
    Redactor slow_;
};

char flip_case(char c) {
    if (c >= 'a' && c <= 'z') {
        return static_cast<char>(c - 32);
    }
    if (c >= 'A' && c <= 'Z') {
        return static_cast<char>(c + 32);
    }
    return c;
}

// Each corpus line, and the same line moved, cut and recased: the words
// at the start, in the middle, in the last bytes of a line (where the
// scan reads fewer than four bytes), in upper case and in mixed case.
TEST(RedactPrefilter, AgreesWithEveryRuleOnVariantsOfTheCorpus) {
    const Compare cmp;
    const std::vector<std::string> lines = corpus_lines();
    ASSERT_GT(lines.size(), 200u);
    std::string all;
    for (const std::string &line : lines) {
        std::string upper = line;
        std::string mixed = line;
        for (std::size_t i = 0; i < line.size(); ++i) {
            upper[i] = line[i] >= 'a' && line[i] <= 'z' ? flip_case(line[i]) : line[i];
            mixed[i] = i % 2 == 0 ? flip_case(line[i]) : line[i];
        }
        const std::string variants[] = {
            line,
            upper,
            mixed,
            "x" + line,
            "Dec 25 07:00:01 host app[42]: " + line,
            "\t" + line,
            "  - " + line,
            line + "\r",
            line + " " + line,
        };
        for (const std::string &v : variants) {
            const std::string d = cmp.differs(v + "\n");
            EXPECT_EQ(d, "") << d;
        }
        // Every tail and every head of the line on its own: each word of
        // the line ends up once in the last three bytes and once at byte 0.
        for (std::size_t cut = 1; cut < line.size(); ++cut) {
            std::string d = cmp.differs(line.substr(cut) + "\n");
            EXPECT_EQ(d, "") << d;
            d = cmp.differs(line.substr(0, cut) + "\n");
            EXPECT_EQ(d, "") << d;
        }
        all += line + "\n";
    }
    // And as one text, where key blocks and server blocks span lines.
    const std::string d = cmp.differs(all);
    EXPECT_EQ(d, "") << d;
}

// Lines built so that only one rule's words are on them, in the forms the
// patterns accept; each must reach its rule.
TEST(RedactPrefilter, AgreesOnLinesWithOneRulesWords) {
    const Compare cmp;
    const char *const lines[] = {
        "$md5$abcdefgh",
        "hash $MD5$abcdefgh here",
        "x $2$abcdefgh",
        "x $2A$abcdefgh",
        "x $2b$abcdefgh",
        "x $2X$abcdefgh",
        "x $2y$abcdefgh",
        "x $gy$abcdefgh",
        "x $y$abcdefgh",
        "user:$sha1$abcdefgh:1",
        "a $9$abcdEFGH",
        "secret \"quoted words\"",
        "SECRET $1$abcd$efgh",
        " secret 5 $1$abcd$efgh",
        "community \"a b\";",
        "community name {",
        "community: x",
        "set psksecret ENC abc",
        "SET AUTH-PWD abc",
        "set priv-pwd abc",
        "set server-key abc",
        "  rocommunity pub",
        "RWCOMMUNITY6 priv",
        "com2sec a b c d",
        "shared_secret abc",
        "CLIENT_SECRET abc",
        "preshared_key abc",
        "apikey abc",
        "access_key abc",
        "neighbor 10.0.0.1 password 7 abc",
        "NEIGHBOR x PASSWORD y",
        "machine h login l password p",
        "enable secret abc",
        "ENABLE PASSWORD abc",
        "username u privilege 15 password abc",
        "snmp-server user u g v3 AUTH SHA abc",
        "auth md5 abc",
        "tacacs-server host h KEY abc",
        "crypto isakmp key abc address 0.0.0.0",
        "ppp chap password abc",
        "isis password abc",
        "ip rip authentication string abc",
        "authentication text abc",
        "x=1 password=abc",
        "token = abc",
        "k: v\npassword: abc",
        "{\"password\": \"abc\"}",
        "{\"db_token\":123}",
        "<password>abc</password>",
        "<x><secret a=\"1\">abc</secret></x>",
        "Authorization: Bearer abc",
        "cookie: a=b",
        "https://u:p@h/",
        "ftp://u:p@h",
        "PrivateKey = abc",
        "presharedkey=abc",
        "wpa_passphrase=abc",
        "  wpa-psk abc",
        "createUser u MD5 abc",
        "1 sha1 abc",
        ": PSK \"abc\"",
        ":EAP abc",
        "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----",
        "-----begin private key-----",
        "--password=abc",
        "-secret abc",
        "sshpass -p abc ssh h",
        "tacacs server T\n key 7 abc",
        "key 7 abc",
        "key-string abc",
        "pre-shared-key abc",
        "message-digest-key 1 md5 abc",
        "hello-authentication-key abc",
        "snmp-server host 10.0.0.1 comm",
        "snmp-server community c RO",
    };
    for (const char *line : lines) {
        const std::string text = std::string(line) + "\n";
        const std::string d = cmp.differs(text);
        EXPECT_EQ(d, "") << d;
        // The same at the end of a longer line and at the very end of the
        // text without a line end.
        EXPECT_EQ(cmp.differs("prefix words " + text), "") << line;
        EXPECT_EQ(cmp.differs(std::string(line)), "") << line;
    }
}

// Seeded random edits of corpus lines: case flips, inserted and deleted
// bytes, pieces of other lines spliced in, blanks and tabs, prefixes.
TEST(RedactPrefilter, AgreesOnRandomMutationsOfTheCorpus) {
    const Compare cmp;
    const std::vector<std::string> lines = corpus_lines();
    uint64_t seed = 0x243f6a8885a308d3ull;
    const auto next = [&seed](uint64_t bound) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<std::size_t>(seed % bound);
    };
    static constexpr char kBytes[] = " \t-_.:=\"'$/@<>;{}aZ09\r";
    static const std::string kPrefixes[] = {
        "Dec 25 07:00:01 host app[1]: ", "config: ", "  ", "- ", "{\"a\": 1, ", "<x>", "GET /?"};
    std::size_t differing = 0;
    for (int iter = 0; iter < 40000; ++iter) {
        std::string l = lines[next(lines.size())];
        for (std::size_t m = 0, n = 1 + next(3); m < n; ++m) {
            const std::size_t at = next(l.size() + 1);
            switch (next(7)) {
                case 0:
                    for (char &c : l) {
                        c = next(3) == 0 ? flip_case(c) : c;
                    }
                    break;
                case 1:
                    l.insert(at, 1, kBytes[next(sizeof kBytes - 1)]);
                    break;
                case 2:
                    if (at < l.size()) {
                        l.erase(at, 1);
                    }
                    break;
                case 3: {
                    const std::string &o = lines[next(lines.size())];
                    l.insert(at, o.substr(next(o.size() + 1), next(20)));
                    break;
                }
                case 4:
                    l.insert(0, next(4), ' ');
                    break;
                case 5:
                    if (at < l.size() && l[at] == ' ') {
                        l[at] = '\t';
                    }
                    break;
                default:
                    l = kPrefixes[next(std::size(kPrefixes))] + l;
                    break;
            }
        }
        const std::string d = cmp.differs(l + "\n");
        if (!d.empty() && ++differing <= 5) {
            ADD_FAILURE() << d;
        }
    }
    EXPECT_EQ(differing, 0u);
}

// A rule added by the user has no words: it runs on every line, beside the
// default rules and their prefilter.
TEST(RedactPrefilter, ExtraPatternsRunOnEveryLine) {
    Redactor r;
    std::string error;
    ASSERT_TRUE(r.add_defaults(&error)) << error;
    ASSERT_TRUE(r.add("serial (\\S+)", &error)) << error;
    std::string text = "plain serial X1\nenable secret abc serial X2\nno words here\n";
    RuleCounts counts;
    EXPECT_EQ(r.apply(&text, &counts), 3u);
    EXPECT_EQ(text,
              "plain serial <redacted>\nenable secret <redacted> serial <redacted>\n"
              "no words here\n");
    EXPECT_EQ(counts["pattern-1"], 2u);
}

}  // namespace
