// What a techsh script's exit status says: 0 when every line ran, 1 when
// any line was unknown, incomplete or printed an error line; every line
// runs, unless -e stops the script at the first that failed.
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using tech_cli_test::ProgramOptions;
using tech_cli_test::ProgramResult;

constexpr char kVersionLine[] = "techsh, the tech-cli demo management shell\n";

class TechshStatusTest : public tech_cli_test::TmpdirTest {};

TEST_F(TechshStatusTest, ScriptStatusAndStopOnFailure) {
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::string script;
        int status;
        bool last_line_ran;  // the closing "show version" printed its output
    };
    const Case cases[] = {
        {"every line runs", {}, "show clock\nenable\nshow version\n", 0, true},
        {"headings, blank lines and offers",
         {},
         "# a heading\n\n?\nshow ?\nshow version\n",
         0,
         true},
        // Offers after a word the shell does not know say so, but run nothing.
        {"offers after an unknown word", {}, "show bogus ?\nshow version\n", 0, true},
        {"an unknown line", {}, "show bogus\nshow version\n", 1, true},
        {"an incomplete line", {}, "show\nshow version\n", 1, true},
        {"a failure earlier than exit", {}, "show bogus\nexit\nshow version\n", 1, false},
        {"a failure in another mode",
         {},
         "debug support\nshow tech-support bogus\nend\nshow version\n",
         1,
         true},
        {"-e with every line running", {"-e"}, "show clock\nshow version\n", 0, true},
        {"-e stops at the first failure",
         {"-e"},
         "show clock\nshow bogus\nshow version\n",
         1,
         false},
        {"-e and an incomplete line", {"-e", "--"}, "show\nshow version\n", 1, false},
    };
    const std::string path = root() + "/script.tsh";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tech_cli_test::write_file(path, c.script);
        std::vector<std::string> argv{tech_cli_test::techsh_path()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ProgramOptions from_stdin;
        from_stdin.stdin_path = path;
        std::vector<std::string> piped = argv;
        argv.push_back(path);
        // The same from the file and from standard input.
        for (const ProgramResult &r :
             {tech_cli_test::run_program(argv), tech_cli_test::run_program(piped, from_stdin)}) {
            EXPECT_EQ(r.status, c.status) << r.out;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.find(kVersionLine) != std::string::npos, c.last_line_ran) << r.out;
            // With -e the script ends at the failed line: nothing after it
            // is even echoed.
            if (!c.options.empty() && c.status != 0) {
                EXPECT_EQ(r.out.find("# show version\n"), std::string::npos) << r.out;
            }
        }
    }
}

}  // namespace
