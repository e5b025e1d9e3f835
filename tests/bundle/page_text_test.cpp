// The page's text helpers: sizes and times in human units at every unit
// boundary, and the first lines of an output however it arrives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "first_lines.h"
#include "units.h"

namespace {

using tech_bundle::FirstLines;
using tech_bundle::human_bytes;
using tech_bundle::human_ms;

TEST(HumanUnits, Bytes) {
    struct Case {
        uint64_t bytes;
        const char *text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {102348, "99.9 KiB"},
        {102349, "100 KiB"},  // would print as 100.0
        {1023 * 1024, "1023 KiB"},
        {1048063, "1023 KiB"},
        {1048064, "1.0 MiB"},  // would print as 1024 KiB
        {5000000, "4.8 MiB"},
        {16ull << 20, "16.0 MiB"},
        {1ull << 30, "1.0 GiB"},
        {(1ull << 40) * 3, "3.0 TiB"},
        {UINT64_MAX, "16777216 TiB"},  // no unit beyond
    };
    for (const Case &c : cases) {
        EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
    }
}

TEST(HumanUnits, Milliseconds) {
    struct Case {
        int64_t ms;
        const char *text;
    };
    const Case cases[] = {
        {-5, "0 ms"},
        {0, "0 ms"},
        {999, "999 ms"},
        {1000, "1.0 s"},
        {1250, "1.2 s"},
        {59949, "59.9 s"},
        {59950, "1.0 min"},  // would print as 60.0 s
        {90000, "1.5 min"},
        {3596999, "59.9 min"},
        {3597000, "1 h 00 min"},
        {3900000, "1 h 05 min"},
        {86369999, "23 h 59 min"},
        {86370000, "1 d 00 h"},  // would print as 24 h 00 min
        {3 * 86400000 + 4 * 3600000, "3 d 04 h"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(human_ms(c.ms), c.text) << c.ms;
    }
}

// The same output fed whole, byte by byte and in uneven pieces gives the
// same lines.
std::string sample(const std::string &output, std::size_t piece) {
    FirstLines f;
    for (std::size_t at = 0; at < output.size(); at += piece) {
        f.feed(std::string_view(output).substr(at, piece));
    }
    return f.text();
}

TEST(FirstLinesOfOutput, TakesThreeLinesCutAndClean) {
    const std::string long_line(500, 'x');
    // 199 ASCII bytes, then a 3-byte sequence that would cross the cut.
    const std::string wide = std::string(199, 'a') + "\xe2\x82\xac" + "tail";
    struct Case {
        std::string output;
        std::string lines;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"one", "one"},
        {"one\r\ntwo\r\n", "one\ntwo"},
        {"\n\n  \nerror: x\n\n\nsecond\nthird\nfourth\n", "  \nerror: x\nsecond"},
        {long_line + "\nnext\n", std::string(200, 'x') + " ...\nnext"},
        {wide + "\n", std::string(199, 'a') + " ..."},
        {std::string(200, 'b') + "\n", std::string(200, 'b')},
        {"a\nb\nc\nd\ne\n", "a\nb\nc"},
    };
    for (const Case &c : cases) {
        for (const std::size_t piece : {c.output.size() + 1, std::size_t{1}, std::size_t{7}}) {
            EXPECT_EQ(sample(c.output, piece), c.lines) << c.output << " in pieces of " << piece;
        }
    }
}

}  // namespace
