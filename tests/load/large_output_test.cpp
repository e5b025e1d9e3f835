// A synchronous run over one command whose output is 16 MiB of patterned
// bytes without NULs: the display receives the banner and then the output
// in pieces of at most 2048 bytes whose bytes are exactly the output.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hostsim.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

constexpr std::size_t kOutput = 16u << 20;
constexpr std::size_t kPiece = 2048;

// Printable bytes from a linear congruential sequence: no NUL, and no
// stretch repeats at a piece's distance, so a lost or doubled piece shows.
const std::string &pattern() {
    static const std::string data = [] {
        std::string s(kOutput, '\0');
        uint32_t x = 12345;
        for (auto &c : s) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(' ' + (x >> 16) % 95);
        }
        return s;
    }();
    return data;
}

void bulk(hs_exec *ex, void *) {
    hs_out_write(ex, pattern().data(), pattern().size());
}

class LargeOutputTest : public tech_cli_test::TmpdirTest {
  protected:
    void SetUp() override {
        TmpdirTest::SetUp();
        hs_reset();
        ASSERT_EQ(hs_define("exec", "show bulk", "16 MiB of output", bulk, nullptr), 0);
    }
    void TearDown() override {
        hs_reset();
        TmpdirTest::TearDown();
    }
};

TEST_F(LargeOutputTest, SixteenMebibytesArriveWholeInPieces) {
    hs_display *d = hs_display_new();
    tech_cmd_list list;
    tech_reg_cmdlist(&list);
    ASSERT_NE(tech_client_add_cmd(&list, "show bulk", 9), nullptr);
    tech_client_execute_cmd(d, &list);
    tech_unreg_cmdlist(&list);

    const std::string banner = "\r\n------------------ show bulk ------------------\r\n\r\n";
    size_t len = 0;
    char *text = hs_display_text(d, &len);
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(len, banner.size() + kOutput);
    EXPECT_EQ(std::string(text, banner.size()), banner);
    EXPECT_TRUE(std::string(text + banner.size(), kOutput) == pattern())
        << "the output bytes differ from what the command wrote";
    std::free(text);

    // Banner print, then one print per piece, each at most 2048 bytes.
    const size_t events = hs_display_event_count(d);
    size_t prints = 0, largest = 0, total = 0;
    for (size_t i = 0; i < events; ++i) {
        char *piece = nullptr;
        size_t n = 0;
        if (hs_display_event(d, i, &piece, &n) == HS_EV_PRINT) {
            if (prints++ > 0) {
                largest = std::max(largest, n);
                total += n;
            }
        }
        std::free(piece);
    }
    EXPECT_EQ(prints, 1 + kOutput / kPiece);
    EXPECT_EQ(largest, kPiece);
    EXPECT_EQ(total, kOutput);
    EXPECT_EQ(hs_display_count(d, HS_EV_FLUSH), 1u);
    EXPECT_EQ(hs_display_count(d, HS_EV_PAGE_ALL), 1u);
    hs_display_free(d);
}

}  // namespace
