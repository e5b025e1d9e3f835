// index.html in a real browser: headless Chromium opens the page of an
// extracted bundle, takes a screenshot and dumps its DOM.
#include "chromium.h"

namespace bundle_test {
namespace {

using PageTest = ChromiumTest;

TEST_F(PageTest, RendersRowsAndShowsMarkupAsText) {
    if (under_valgrind()) {
        GTEST_SKIP() << "memcheck would follow Chromium itself";
    }
    if (chromium_.empty()) {
        GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    }
    write_store(
        "cmd show clock\ncmd <script>document.title='owned'</script>\ncmd fail\n"
        "dump " +
        root() + "/<b>bold.core\n");
    tech_cli_test::write_file(root() + "/<b>bold.core", "core");
    ASSERT_EQ(bundle({}).status, 1);
    const Bundle b = open_bundle(find_bundle(out_));
    const std::string html = b.file("index.html");
    EXPECT_EQ(html.find("<script"), std::string::npos);
    for (const char *fetch : {"http:", "https:", "src=", "url("}) {
        EXPECT_EQ(html.find(fetch), std::string::npos) << fetch;  // nothing fetched
    }

    ASSERT_FALSE(browser_tmp().empty()) << "mkdtemp below /tmp failed";
    const std::string page = b.top + "/index.html";
    const ProgramResult dom = chromium("--dump-dom", page);
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_EQ(dom.out.find("<script"), std::string::npos);
    EXPECT_NE(dom.out.find("&lt;script&gt;document.title='owned'&lt;/script&gt;"),
              std::string::npos);
    EXPECT_NE(dom.out.find("&lt;b&gt;bold.core"), std::string::npos);
    EXPECT_EQ(tech_cli_test::count_of(dom.out, "<tr class=\"ok\">"), 1u);
    EXPECT_EQ(tech_cli_test::count_of(dom.out, "<tr class=\"failed\">"), 2u);
    EXPECT_EQ(tech_cli_test::count_of(dom.out, "<tr class=\"copied\">"), 2u)  // core, store
        << b.manifest.dump();
    EXPECT_EQ(tech_cli_test::count_of(dom.out, "<rect "), 3u);  // a bar per command
    EXPECT_EQ(tech_cli_test::count_of(dom.out, "<a href=\"tech-support.txt\">transcript</a>"), 3u);

    const std::string shot = root() + "/shot.png";
    const ProgramResult ss = chromium("--screenshot=" + shot, page);
    ASSERT_EQ(ss.status, 0) << ss.err;
    const ProgramResult variety = run_tool({"python3", "-c", kPngVariety, shot});
    ASSERT_EQ(variety.status, 0) << variety.err;
    EXPECT_GT(std::stoi(variety.out), 32) << "the screenshot looks blank";
}

}  // namespace
}  // namespace bundle_test
