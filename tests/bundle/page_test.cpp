// index.html in a real browser: headless Chromium opens the page of an
// extracted bundle, takes a screenshot and dumps its DOM.
#include <unistd.h>

#include <filesystem>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

// Reads the PNG's image data and counts the distinct byte values in it: a
// blank page gives a handful (filter bytes and one colour), a page with
// text, bars and coloured rows many.
const char kPngVariety[] = R"(
import sys, zlib, struct
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat = 8, b''
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    if kind == b'IDAT':
        idat += data[pos + 8:pos + 8 + n]
    pos += 12 + n
print(len(set(zlib.decompress(idat))))
)";

std::string find_chromium() {
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(p, X_OK) == 0) {
            return p;
        }
    }
    return "";
}

class PageTest : public BundleTest {
  protected:
    void TearDown() override {
        if (!browser_tmp_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(browser_tmp_, ec);
        }
        BundleTest::TearDown();
    }

    // Chromium puts its singleton socket below TMPDIR, in a name 38
    // characters long; below a deep build tree that passes the 107 that a
    // socket address holds and the browser aborts. It gets a short private
    // TMPDIR (and its profile there) of its own.
    const std::string &browser_tmp() {
        if (browser_tmp_.empty()) {
            char tmpl[] = "/tmp/tech-bundle-page.XXXXXX";
            if (mkdtemp(tmpl) != nullptr) {
                browser_tmp_ = tmpl;
            }
        }
        return browser_tmp_;
    }

    ProgramResult chromium(const std::string &what, const std::string &page) {
        std::vector<std::string> argv = {
            chromium_,
            "--headless",
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + browser_tmp() + "/profile-" + what.substr(2, 6),
            "--window-size=1280,1024",
            what,
            "file://" + page};
        if (geteuid() == 0) {
            argv.insert(argv.begin() + 1, "--no-sandbox");
        }
        ProgramOptions opt;
        opt.timeout_s = 90;
        opt.env = {{"HOME", browser_tmp()}, {"TMPDIR", browser_tmp()}};
        return run_program(argv, opt);
    }
    std::string chromium_ = find_chromium();
    std::string browser_tmp_;
};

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
    EXPECT_EQ(tech_cli_test::count_of(dom.out, "<a href=\"tech-support.txt\">output</a>"), 3u);

    const std::string shot = root() + "/shot.png";
    const ProgramResult ss = chromium("--screenshot=" + shot, page);
    ASSERT_EQ(ss.status, 0) << ss.err;
    const ProgramResult variety = run_tool({"python3", "-c", kPngVariety, shot});
    ASSERT_EQ(variety.status, 0) << variety.err;
    EXPECT_GT(std::stoi(variety.out), 32) << "the screenshot looks blank";
}

}  // namespace
}  // namespace bundle_test
