// The redactor on its own: the corpora of secrets (nothing marked may
// remain, and nothing else may change) and of ordinary lines (byte for
// byte), rules that see the original line, failing closed, pieces, rule
// counts, command lines and the binary check.
#include "redact.h"

#include "corpus_files.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bundle_test::corpus_files;
using tech_bundle::Redactor;
using tech_bundle::RuleCounts;

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A corpus file of secret lines: lines starting with '#' are notes; every
// secret is marked {{...}}. A line that is one whole secret is a key
// block's body: a run of them becomes one "<redacted>" line, or vanishes
// when the line before it already ended in a secret.
struct Marked {
    std::string input;
    std::string expected;
    std::vector<std::string> secrets;
};

Marked parse_marked(const std::string &text) {
    Marked m;
    std::istringstream in(text);
    std::string line;
    bool in_body = false;
    bool prev_ends_in_secret = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') {
            continue;
        }
        std::string plain;
        std::string want;
        std::size_t pos = 0;
        bool whole = false;
        bool ends_in_secret = false;
        for (;;) {
            const std::size_t open = line.find("{{", pos);
            if (open == std::string::npos) {
                plain += line.substr(pos);
                want += line.substr(pos);
                break;
            }
            const std::size_t close = line.find("}}", open + 2);
            const std::string secret = line.substr(open + 2, close - open - 2);
            whole = open == 0 && close + 2 == line.size();
            ends_in_secret = close + 2 == line.size();
            plain += line.substr(pos, open - pos) + secret;
            want += line.substr(pos, open - pos) + tech_bundle::kRedacted;
            if (secret.size() >= 4) {
                m.secrets.push_back(secret);
            }
            pos = close + 2;
        }
        m.input += plain + "\n";
        if (whole) {
            if (!in_body && !prev_ends_in_secret) {
                m.expected += std::string(tech_bundle::kRedacted) + "\n";
            }
            in_body = true;
            continue;  // prev_ends_in_secret stays as the block began
        }
        in_body = false;
        prev_ends_in_secret = ends_in_secret;
        m.expected += want + "\n";
    }
    return m;
}

TEST(RedactCorpus, NoMarkedSecretRemainsAndNothingElseChanges) {
    const std::vector<std::string> files = corpus_files(REDACT_CORPUS_DIR "/secrets");
    ASSERT_GE(files.size(), 10u);
    for (const std::string &file : files) {
        const Marked m = parse_marked(read_text(file));
        std::string text = m.input;
        Redactor::defaults().apply(&text);
        EXPECT_EQ(text, m.expected) << file;
        for (const std::string &secret : m.secrets) {
            EXPECT_EQ(text.find(secret), std::string::npos) << file << ": " << secret;
        }
    }
}

TEST(RedactCorpus, OrdinaryLinesSurviveByteForByte) {
    const std::vector<std::string> files = corpus_files(REDACT_CORPUS_DIR "/ordinary");
    ASSERT_GE(files.size(), 2u);
    for (const std::string &file : files) {
        const std::string original = read_text(file);
        std::istringstream in(original);
        std::string line;
        while (std::getline(in, line)) {
            std::string text = line + "\n";
            EXPECT_EQ(Redactor::defaults().apply(&text), 0u) << file << ": " << line;
            EXPECT_EQ(text, line + "\n") << file;
        }
        // And the file as one output, where key blocks and server blocks
        // carry from line to line.
        std::string whole = original;
        Redactor::defaults().apply(&whole);
        EXPECT_EQ(whole, original) << file;
    }
}

// Pieces of any size give what the whole text gives: a dump file is
// redacted as it streams by.
TEST(RedactStream, PiecesGiveTheSameResultAsTheWhole) {
    std::string all;
    for (const char *dir : {REDACT_CORPUS_DIR "/secrets", REDACT_CORPUS_DIR "/ordinary"}) {
        for (const std::string &file : corpus_files(dir)) {
            all += parse_marked(read_text(file)).input;
        }
    }
    all += "last line without an end password=abc";
    std::string whole = all;
    const std::size_t n = Redactor::defaults().apply(&whole);
    for (const std::size_t piece : {1u, 2u, 7u, 100u, 4096u}) {
        Redactor::Stream s(Redactor::defaults());
        std::string out;
        for (std::size_t at = 0; at < all.size(); at += piece) {
            s.feed(std::string_view(all).substr(at, piece), &out);
        }
        s.finish(&out);
        EXPECT_EQ(out, whole) << "pieces of " << piece;
        EXPECT_EQ(s.redactions(), n);
    }
}

// One rule must not eat the words another rule needs: each works on the
// original line, and overlapping finds are replaced once.
TEST(RedactRules, EachRuleSeesTheOriginalLine) {
    struct Case {
        const char *line;
        const char *expected;
        std::size_t redactions;
    };
    const Case cases[] = {
        // "authentication-key" and "md5" both lead to the same secret.
        {"ntp authentication-key 1 md5 KEY", "ntp authentication-key 1 md5 <redacted>", 1},
        // The tacacs rule and the "key 7" rule find the same span.
        {"tacacs-server key 7 045802150C2E", "tacacs-server key 7 <redacted>", 1},
        // Two secrets for two rules on one line.
        {"snmp-server user u g v3 auth sha AUTHK priv aes 128 PRIVK",
         "snmp-server user u g v3 auth sha <redacted> priv aes 128 <redacted>", 2},
        // A URL password and a query token, side by side.
        {"GET https://u:pw1@h/x?token=abc", "GET https://u:<redacted>@h/x?token=<redacted>", 2},
        // A crypt hash inside a quoted Junos secret: one replacement.
        {"secret \"$9$abcdEFGH\";", "secret \"<redacted>\";", 1},
    };
    for (const Case &c : cases) {
        std::string text = std::string(c.line) + "\n";
        EXPECT_EQ(Redactor::defaults().apply(&text), c.redactions) << c.line;
        EXPECT_EQ(text, std::string(c.expected) + "\n") << c.line;
    }
}

// A private-key block whose BEGIN marker is cut off at the end of an
// output drops what follows; a line that merely mentions BEGIN does not.
TEST(RedactRules, CutKeyMarkersAndMentions) {
    struct Case {
        const char *text;
        const char *expected;
    };
    const Case cases[] = {
        {"-----BEGIN RSA PRIV\nMIIEowIBAAKCAQEA\n", "-----BEGIN RSA PRIV\n<redacted>\n"},
        {"log: saw -----BEGIN in a header, skipping it\nnext line\n",
         "log: saw -----BEGIN in a header, skipping it\nnext line\n"},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        Redactor::defaults().apply(&text);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(RedactRules, CountsNameTheRulesThatFired) {
    std::string text =
        "enable secret 5 $1$abcd$efgh\nsnmp-server community pub RO\nsnmp-server community x RW\n"
        "-----BEGIN RSA PRIVATE KEY-----\nAAAA\nBBBB\n-----END RSA PRIVATE KEY-----\n";
    RuleCounts counts;
    EXPECT_EQ(Redactor::defaults().apply(&text, &counts), 4u);
    EXPECT_EQ(counts["enable-secret"], 1u);
    EXPECT_EQ(counts["crypt-hash"], 1u);
    EXPECT_EQ(counts["snmp-community"], 2u);
    EXPECT_EQ(counts["private-key-block"], 1u);
    for (const auto &[name, n] : counts) {
        EXPECT_EQ(name.find("pub"), std::string::npos);
    }
}

// A line over the bound is one marker line, counted, whatever it holds;
// the lines around it are redacted as usual.
TEST(RedactFailClosed, AnOverlongLineBecomesOneMarker) {
    std::string big(tech_bundle::kMaxCheckedLine + 10, 'x');
    big += " password=NEARTHEEND";
    std::string text = "password=a1\n" + big + "\r\nenable password b2\n";
    RuleCounts counts;
    EXPECT_EQ(Redactor::defaults().apply(&text, &counts), 3u);
    EXPECT_EQ(text, "password=<redacted>\n<redacted: a line of " + std::to_string(big.size()) +
                        " bytes was not checked: longer than the bound of " +
                        std::to_string(tech_bundle::kMaxCheckedLine) +
                        " bytes>\r\nenable password <redacted>\n");
    EXPECT_EQ(counts[tech_bundle::kUncheckedRule], 1u);
    // The same when the text arrives in pieces and ends inside the long line.
    Redactor::Stream s(Redactor::defaults());
    std::string out;
    for (std::size_t at = 0; at < big.size(); at += 65536) {
        s.feed(std::string_view(big).substr(at, 65536), &out);
    }
    s.finish(&out);
    EXPECT_EQ(out.find("NEARTHEEND"), std::string::npos);
    EXPECT_EQ(out.rfind("<redacted: a line of ", 0), 0u);
    EXPECT_EQ(s.redactions(), 1u);
}

// A rule that the matcher gives up on (its work limit) leaves no line
// unchecked: the line is replaced, not kept.
TEST(RedactFailClosed, AMatcherLimitReplacesTheLine) {
    Redactor r;
    std::string error;
    ASSERT_TRUE(r.add("(a+)+$", &error)) << error;
    std::string text = "keep\n" + std::string(40, 'a') + "c SECRET\nkeep\n";
    RuleCounts counts;
    EXPECT_EQ(r.apply(&text, &counts), 1u);
    EXPECT_EQ(text,
              "keep\n<redacted: a line of 48 bytes was not checked: the matcher gave up>\nkeep\n");
    EXPECT_EQ(counts[tech_bundle::kUncheckedRule], 1u);
}

// Every built-in rule compiles: one that did not would stop tech-bundle at
// its start ("built-in redaction default rule NAME: bad pattern ...").
TEST(RedactRules, EveryBuiltInRuleCompiles) {
    Redactor r;
    std::string error;
    EXPECT_TRUE(r.add_defaults(&error)) << error;
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_TRUE(r.enabled());
}

TEST(RedactRules, ExtraPatternsAreNamedByNumber) {
    Redactor r;
    std::string error;
    ASSERT_TRUE(r.add("serial (\\S+)", &error));
    ASSERT_TRUE(r.add("ABC-\\d+", &error));
    EXPECT_FALSE(r.add("(open", &error));
    EXPECT_EQ(r.extra_patterns(), 2u);
    std::string text = "serial X1 and ABC-42\n";
    RuleCounts counts;
    EXPECT_EQ(r.apply(&text, &counts), 2u);
    EXPECT_EQ(text, "serial <redacted> and <redacted>\n");
    EXPECT_EQ(counts, (RuleCounts{{"pattern-1", 1}, {"pattern-2", 1}}));
}

TEST(RedactWords, CommandLineSecretsGoWordByWord) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"sshpass", "-p", "pw1", "ssh", "admin@h", "-c"},
         {"sshpass", "-p", "<redacted>", "ssh", "admin@h", "-c"}},
        {{"ssh", "https://u:pw2@h/x"}, {"ssh", "https://u:<redacted>@h/x"}},
        {{"tool", "--password", "pw3", "--password=pw4"},
         {"tool", "--password", "<redacted>", "--password=<redacted>"}},
        {{"techsh", "-c"}, {"techsh", "-c"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Redactor::defaults().redact_words(c.words), c.expected);
    }
}

TEST(RedactBinary, LeadingBytesDecide) {
    struct Case {
        std::string head;
        bool binary;
    };
    std::string latin1;
    for (int i = 0; i < 20; ++i) {
        latin1 += "Dec 25 07:00:01 host app: caf\xe9 ol\xe9 password=x\n";
    }
    const Case cases[] = {
        {"\x1f\x8b\x08\x00rest", true},
        {"\x7f"
         "ELF\x02\x01\x01",
         true},
        {"\x28\xb5\x2f\xfd", true},
        {std::string("text\0more", 9), true},
        {std::string(100, '\xff'), true},
        {"plain text\nline two\n", false},
        {latin1, false},
        {"utf-8 \xc3\xa9t\xc3\xa9\n", false},
        {"", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tech_bundle::binary_kind(c.head) != nullptr, c.binary) << c.head;
    }
}

}  // namespace
