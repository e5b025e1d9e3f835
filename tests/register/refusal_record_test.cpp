// Refusal records name the refused text with its control bytes escaped;
// the escape must be unambiguous, so a backslash in the text is escaped
// too and a text that spells an escape never reads like the byte it names.
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tech_cli.h"
#include "test_support.h"

namespace {

class RefusalRecordTest : public tech_cli_test::TmpdirTest {
  protected:
    std::string cmd_record(const std::string &shown) const {
        return prefix() + "tech reg wrong cmd " + shown + ".\r\n";
    }
    std::string dump_record(const std::string &shown) const {
        return prefix() + "tech reg wrong dump file: " + shown + ".\r\n";
    }

  private:
    static std::string prefix() { return "tech-cli-lib(" + std::to_string(::getpid()) + ": ): "; }
};

TEST_F(RefusalRecordTest, BackslashesAndControlBytesReadDistinctly) {
    const std::string long_path = std::string(60, 'p') + "\\";  // 61: refused by its length
    struct Case {
        const char *what;
        bool dump;
        std::string text;
        std::string shown;
    };
    // Each text is refused (a control byte, or its length); texts in pairs
    // that an escape of control bytes alone would print alike.
    const Case cases[] = {
        {"backslash and n", false, "show a\\nb\x7f", "show a\\\\nb\\x7f"},
        {"line feed", false, "show a\nb\x7f", "show a\\nb\\x7f"},
        {"backslash, x, 1b", false, "show \\x1b\x01", "show \\\\x1b\\x01"},
        {"ESC", false, "show \x1b\x01", "show \\x1b\\x01"},
        {"backslash and r", true, "/var/a\\r.core\n", "/var/a\\\\r.core\\n"},
        {"carriage return", true, "/var/a\r.core\n", "/var/a\\r.core\\n"},
        {"two backslashes and n", true, "/var/\\\\n\n", "/var/\\\\\\\\n\\n"},
        {"backslash and line feed", true, "/var/\\\n\n", "/var/\\\\\\n\\n"},
        {"a lone backslash", false, "\\", "\\\\"},
        {"a path ending in a backslash", true, long_path, std::string(60, 'p') + "\\\\"},
    };
    std::set<std::string> seen;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        const int32_t rc =
            c.dump ? tech_reg_dump_file(c.text.c_str()) : tech_reg_diagnostic_cmd(c.text.c_str());
        EXPECT_EQ(rc, -1);
        const std::string expected = c.dump ? dump_record(c.shown) : cmd_record(c.shown);
        EXPECT_EQ(log_messages(), std::vector<std::string>{expected});
        EXPECT_TRUE(seen.insert(expected).second) << "two texts gave the same record";
    }
}

}  // namespace
