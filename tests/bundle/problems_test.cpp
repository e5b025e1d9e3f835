// index.html leads to the problem: the verdict with its totals, then every
// command that did not end ok and every file not copied whole, each linked
// to its row and with the first lines of what the command printed; a table
// of the slowest commands; sizes and times in human units.
#include <algorithm>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

class ProblemsTest : public BundleTest {
  protected:
    std::string at(const std::string &name) const { return root() + "/" + name; }

    // The part of the page between the start of the element with this id
    // and its end tag.
    static std::string section(const std::string &html, const std::string &id,
                               const std::string &end = "</section>") {
        const std::size_t from = html.find("id=\"" + id + "\"");
        if (from == std::string::npos) {
            ADD_FAILURE() << "no element " << id;
            return "";
        }
        return html.substr(from, html.find(end, from) - from);
    }
    // The command numbers linked from text, in order.
    static std::vector<int> linked_commands(const std::string &text) {
        std::vector<int> out;
        const std::string mark = "href=\"#cmd-";
        for (std::size_t p = text.find(mark); p != std::string::npos; p = text.find(mark, p + 1)) {
            out.push_back(std::stoi(text.substr(p + mark.size())));
        }
        return out;
    }
};

TEST_F(ProblemsTest, LeadWithLinksStatusesAndFirstLines) {
    const std::string runner = at("noisy.sh");
    write_executable(runner, R"(#!/bin/sh
case "$1" in
  noisy) printf '\n%% error: <b>bad</b> \033[31mred\n'; head -c 1000 /dev/zero | tr '\0' y
         printf '\nthird\nfourth line never shown\n'; exit 4 ;;
  hang) exec sleep 300 ;;
  flood) head -c 5000000 /dev/zero ;;
  *) echo "fine $1" ;;
esac
)");
    tech_cli_test::write_file(at("ok.log"), "a log\n");
    tech_cli_test::write_file(at("empty.core"), "");
    write_dump_spool(at("ok.log") + "\n" + at("empty.core") + "\n" + at("missing.core") + "\n");
    const ProgramResult r =
        run_bundle({"--cli", runner, "--output-dir", out_, "--command", "show a", "--command",
                    "noisy", "--command", "hang", "--command", "show b", "--command", "flood",
                    "--command-timeout", limit_s(1), "--max-output", "1M"});
    ASSERT_EQ(r.status, 1) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    ASSERT_EQ(command_entry(b, "hang")["status"], "timed-out");
    const std::string html = b.file("index.html");

    // First: the problems come before the summary and the full tables.
    const std::size_t problems_at = html.find("<section id=\"problems\">");
    ASSERT_NE(problems_at, std::string::npos);
    EXPECT_LT(problems_at, html.find("<h2>Summary"));
    EXPECT_LT(problems_at, html.find("id=\"commands\""));
    EXPECT_NE(html.find("<span class=\"incomplete\">incomplete</span> &ndash; 5 commands: 2 ok, "
                        "1 failed, 1 timed-out, 1 truncated; 3 dump files: 2 copied, 1 missing"),
              std::string::npos);

    const std::string problems = section(html, "problems");
    EXPECT_EQ(linked_commands(problems), (std::vector<int>{2, 3, 5}));
    for (const int n : {2, 3, 5}) {
        EXPECT_NE(html.find("id=\"cmd-" + std::to_string(n) + "\""), std::string::npos) << n;
    }
    for (const char *status :
         {">failed</td>", ">timed-out</td>", ">truncated</td>", ">empty</td>", ">missing</td>"}) {
        EXPECT_NE(problems.find(status), std::string::npos) << status;
    }
    // The empty and the missing dump file, not the one copied whole; the
    // spools that do not exist are no problem.
    EXPECT_EQ(problems.find("href=\"#file-1\""), std::string::npos);
    EXPECT_NE(problems.find("href=\"#file-2\""), std::string::npos);
    EXPECT_NE(problems.find("href=\"#file-3\""), std::string::npos);
    EXPECT_NE(html.find("id=\"file-3\""), std::string::npos);
    EXPECT_EQ(problems.find("working"), std::string::npos) << problems;
    EXPECT_NE(problems.find("exit 4"), std::string::npos);
    // Three lines, escaped, the long one cut; nothing after them.
    EXPECT_NE(problems.find("<pre>% error: &lt;b&gt;bad&lt;/b&gt; \\x1b[31mred\n" +
                            std::string(200, 'y') + " ...\nthird</pre>"),
              std::string::npos)
        << problems;
    EXPECT_EQ(html.find("fourth line never shown"), std::string::npos);
    EXPECT_EQ(html.find('\x1b'), std::string::npos);

    // Human units, the exact figure beside them.
    // The flood keeps half its cap and the marker line: a little over 512 KiB.
    const uint64_t flood = command_entry(b, "flood")["bytes"];
    ASSERT_GT(flood, 512u << 10);
    ASSERT_LT(flood, (512u << 10) + 100);
    EXPECT_NE(section(html, "commands", "</table>")
                  .find("title=\"" + std::to_string(flood) + " bytes\">512 KiB</td>"),
              std::string::npos);
    const int hang_ms = command_entry(b, "hang")["duration_ms"];
    EXPECT_NE(html.find("title=\"" + std::to_string(hang_ms) + " ms\">"), std::string::npos);
    EXPECT_NE(html.find(" s</td>"), std::string::npos);
}

// "complete" only when the exit status says so, never without the totals.
TEST_F(ProblemsTest, VerdictCarriesTheTotals) {
    struct Case {
        std::vector<std::string> commands;
        int status;
        const char *verdict;
    };
    const Case cases[] = {
        {{"show clock", "show version"},
         0,
         "<span class=\"complete\">complete</span> &ndash; 2 commands: 2 ok; no dump files"},
        {{"show clock", "fail"},
         1,
         "<span class=\"incomplete\">incomplete</span> &ndash; 2 commands: 1 ok, 1 failed; no "
         "dump files"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(run_tool({"rm", "-rf", out_}).status, 0);
        mkdir(out_.c_str(), 0755);
        std::vector<std::string> args = {"--no-registrations"};
        for (const std::string &cmd : c.commands) {
            args.insert(args.end(), {"--command", cmd});
        }
        const ProgramResult r = bundle(args);
        ASSERT_EQ(r.status, c.status) << r.err;
        const std::string html = open_bundle(find_bundle(out_)).file("index.html");
        EXPECT_NE(html.find(std::string("<p class=\"verdict\">") + c.verdict + "</p>"),
                  std::string::npos)
            << html.substr(0, 3000);
        if (c.status != 0) {
            EXPECT_EQ(html.find(">complete</span>"), std::string::npos);
            EXPECT_EQ(html.find(">yes</span>"), std::string::npos);
        }
    }
}

// The ten longest commands, longest first, as the manifest timed them.
TEST_F(ProblemsTest, SlowestTenInOrder) {
    std::vector<std::string> args = {"--no-registrations", "--command", "sleep 0.4", "--command",
                                     "sleep 0.2"};
    for (int i = 1; i <= 11; ++i) {
        args.insert(args.end(), {"--command", "echo " + std::to_string(i)});
    }
    ASSERT_EQ(bundle(args).status, 0);
    const Bundle b = open_bundle(find_bundle(out_));
    std::vector<std::pair<int64_t, int>> timed;
    for (const json &c : b.manifest["commands"]) {
        timed.emplace_back(-c["duration_ms"].get<int64_t>(), c["index"].get<int>());
    }
    ASSERT_EQ(timed.size(), 13u);
    std::sort(timed.begin(), timed.end());
    std::vector<int> expected;
    for (std::size_t k = 0; k < 10; ++k) {
        expected.push_back(timed[k].second);
    }
    const std::string html = b.file("index.html");
    const std::string slowest = section(html, "slowest");
    EXPECT_NE(slowest.find("<h2>Slowest 10</h2>"), std::string::npos);
    EXPECT_EQ(linked_commands(slowest), expected) << slowest;
    EXPECT_LT(html.find("id=\"slowest\""), html.find("id=\"commands\""));
}

// A run with many problems lists a bounded number and counts the rest.
TEST_F(ProblemsTest, ManyProblemsAreCountedBeyondTheList) {
    std::vector<std::string> args = {"--no-registrations", "--jobs", "8"};
    for (int i = 1; i <= 60; ++i) {
        args.insert(args.end(), {"--command", "unknown " + std::to_string(i)});
    }
    ASSERT_EQ(bundle(args).status, 1);
    const std::string problems =
        section(open_bundle(find_bundle(out_)).file("index.html"), "problems");
    EXPECT_EQ(tech_cli_test::count_of(problems, "<tr class=\"problem\">"), 41u);
    EXPECT_EQ(linked_commands(problems).size(), 40u);
    EXPECT_NE(problems.find("and 20 failed more"), std::string::npos);
}

}  // namespace
}  // namespace bundle_test
