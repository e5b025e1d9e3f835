// At 500 commands, the few that failed are on the first screen of
// index.html, measured by a real browser's layout: a wrapper page made
// here (with script; the bundle's page has none) frames the page at the
// size of one 1280x1000 screen and writes where each problem row sits.
#include <iostream>
#include <sstream>

#include "chromium.h"

namespace bundle_test {
namespace {

using FirstScreenTest = ChromiumTest;

constexpr int kWidth = 1280;
constexpr int kHeight = 1000;

// Reads the framed page once everything loaded: for each wanted command
// number, the top and bottom of its row in the problems section, or
// "none"; the frame's viewport last.
const char kWrapper[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body style="margin:0">
<iframe id="page" src="@PAGE@" width="@W@" height="@H@" style="border:0;display:block"></iframe>
<pre id="where">pending</pre>
<script>
window.addEventListener('load', function () {
  var out = [];
  var d = document.getElementById('page').contentDocument;
  if (!d) {
    out.push('no access to the page');
  } else {
    [@WANTED@].forEach(function (n) {
      var a = d.querySelector('#problems a[href="#cmd-' + n + '"]');
      if (!a) { out.push(n + ' none'); return; }
      var r = a.closest('tr').getBoundingClientRect();
      out.push(n + ' ' + Math.ceil(r.top) + ' ' + Math.ceil(r.bottom));
    });
    out.push('viewport ' + d.documentElement.clientWidth + ' ' +
             d.documentElement.clientHeight);
  }
  document.getElementById('where').textContent = out.join('\n');
});
</script></body></html>
)";

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST_F(FirstScreenTest, FiveFailuresAmongFiveHundredCommands) {
    if (const std::string why = unusable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_FALSE(browser_tmp().empty()) << "mkdtemp below /tmp failed";
    // Spread over the list, as they would be on a device: without a list of
    // problems at the top, the last ones are screens away.
    const std::vector<int> failing = {37, 150, 299, 420, 498};
    std::string cases;
    std::string wanted;
    for (const int n : failing) {
        cases += std::string(cases.empty() ? "" : "|") + "\"show item " + std::to_string(n) + "\"";
        wanted += (wanted.empty() ? "" : ",") + std::to_string(n);
    }
    const std::string runner = root() + "/five.sh";
    write_executable(runner, "#!/bin/sh\ncase \"$1\" in\n  " + cases +
                                 ") echo \"% cannot read the table of $1\"; "
                                 "echo 'second line of the error'; exit 2 ;;\n"
                                 "  *) echo \"output of $1\"; echo 'and a second line' ;;\nesac\n");
    std::string list;
    for (int i = 1; i <= 500; ++i) {
        list += "show item " + std::to_string(i) + "\n";
    }
    tech_cli_test::write_file(root() + "/cmds.txt", list);
    const ProgramResult r =
        run_bundle({"--cli", runner, "--output-dir", out_, "--commands-file", root() + "/cmds.txt",
                    "--no-registrations", "--jobs", "8", "--quiet"},
                   120);
    ASSERT_EQ(r.status, 1) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    ASSERT_EQ(b.manifest["totals"]["commands"]["failed"], 5) << r.err;
    const std::string page = b.top + "/index.html";
    EXPECT_EQ(b.file("index.html").find("<script"), std::string::npos);

    const std::string wrapper = root() + "/wrapper.html";
    tech_cli_test::write_file(
        wrapper,
        replace_all(replace_all(replace_all(replace_all(kWrapper, "@PAGE@", "file://" + page),
                                            "@W@", std::to_string(kWidth)),
                                "@H@", std::to_string(kHeight)),
                    "@WANTED@", wanted));
    // File pages are of one origin only with this flag: the wrapper may then
    // read the framed page's layout.
    const ProgramResult dom =
        chromium({"--allow-file-access-from-files", "--virtual-time-budget=10000", "--dump-dom"},
                 wrapper, "1400,1200");
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::size_t at = dom.out.find("<pre id=\"where\">");
    ASSERT_NE(at, std::string::npos) << dom.out;
    const std::string measured = dom.out.substr(at + 16, dom.out.find("</pre>", at) - at - 16);
    std::cout << "problem rows as laid out (command, top, bottom in px):\n" << measured << "\n";
    std::istringstream where(measured);
    std::string line;
    std::vector<int> seen;
    while (std::getline(where, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "viewport") {
            int w = 0;
            int h = 0;
            words >> w >> h;
            EXPECT_LE(h, kHeight) << line;
            continue;
        }
        std::string top;
        int bottom = 0;
        words >> top >> bottom;
        ASSERT_NE(top, "none") << "no problem row for command " << first;
        EXPECT_GE(std::stoi(top), 0) << line;
        EXPECT_LE(bottom, kHeight) << "command " << first << " is below the first screen";
        seen.push_back(std::stoi(first));
    }
    EXPECT_EQ(seen, failing) << dom.out.substr(at, 400);

    // What the reader sees, kept in the build tree.
    const std::string shot = std::string(BUNDLE_TEST_ARTEFACT_DIR) + "/first_screen_500.png";
    const ProgramResult ss = chromium({"--screenshot=" + shot}, page,
                                      std::to_string(kWidth) + "," + std::to_string(kHeight));
    ASSERT_EQ(ss.status, 0) << ss.err;
    std::cout << "screenshot of the first screen: " << shot << std::endl;
    RecordProperty("screenshot", shot);
    const ProgramResult variety = run_tool({"python3", "-c", kPngVariety, shot});
    ASSERT_EQ(variety.status, 0) << variety.err;
    EXPECT_GT(std::stoi(variety.out), 32) << "the screenshot looks blank";
}

}  // namespace
}  // namespace bundle_test
