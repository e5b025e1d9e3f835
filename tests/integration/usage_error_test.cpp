// Bad command lines of the programs, as a user types them: one line on
// stderr naming the problem, then the hint to --help, exit status 2,
// nothing on stdout and nothing done.
#include <string>
#include <vector>

#include "runtime/working_names.h"
#include "test_support.h"

namespace {

using tech_cli_test::ProgramResult;

// Each test hands check() a table of argument lists with the complaint expected for each, and
// check() starts the real program once per row. Status, stdout and the whole of stderr are
// compared exactly, so one changed word in a message fails its row. The path to run and the name
// to expect are separate arguments because the messages carry the short name.
class UsageErrorTest : public tech_cli_test::TmpdirTest {
  protected:
    // args leaves out the program itself, which check() puts in front, so an empty list runs the
    // bare program.
    struct Case {
        std::vector<std::string> args;
        std::string problem;  // the first line, after "<program>: "
    };

    // Runs every case and checks the two lines, the status and that the
    // program left no working file behind.
    void check(const std::string &program, const std::string &name,
               const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            // The brackets show where one argument ends and the next begins, even when an argument
            // is blank or holds spaces.
            std::string trace = name;
            for (const std::string &a : c.args) {
                trace += " [" + a + "]";
            }
            SCOPED_TRACE(trace);
            const ProgramResult r = tech_cli_test::run_program(argv);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            // A lone -c to techsh must give "techsh: missing LINE after -c", a newline, "Try
            // 'techsh --help'." and a last newline.
            EXPECT_EQ(r.err, name + ": " + c.problem + "\nTry '" + name + " --help'.\n");
        }
        // Checked once after the last row: a leftover file shows that some row did work, but not
        // which one.
        EXPECT_FALSE(tech_cli_test::exists(path(tech_cli::kCmdSpoolName)));
        EXPECT_FALSE(tech_cli_test::exists(path(tech_cli::kDumpSpoolName)));
        EXPECT_FALSE(tech_cli_test::exists(path(tech_cli::kStoreName)));
    }
};

// In the last row the typed newline, escape byte and backslash must come back as visible escapes,
// the backslash doubled, or the message would break its line or drive the terminal.
TEST_F(UsageErrorTest, Techsh) {
    check(tech_cli_test::techsh_path(), "techsh",
          {
              {{"--bogus"}, "unknown option '--bogus'"},
              {{"-x", "script.tsh"}, "unknown option '-x'"},
              {{"-c"}, "missing LINE after -c"},
              {{"-c", " \t"}, "blank LINE after -c"},
              {{"-c", "show clock", "extra"}, "unexpected argument 'extra'"},
              {{"-c", "show clock", "-c", "show version"}, "-c given twice"},
              {{"a.tsh", "b.tsh"}, "unexpected argument 'b.tsh'"},
              // Options come before SCRIPT; after it even "-c" is an argument.
              {{"a.tsh", "-c", "show clock"}, "unexpected argument '-c'"},
              {{"--", "a.tsh", "--bogus"}, "unexpected argument '--bogus'"},
              {{"-e", "-c", "show clock"}, "-e cannot be used with -c"},
              // Whatever was typed stays on the one line, escaped.
              {{"a.tsh", "b\n\x1b[2Jc\\"}, "unexpected argument 'b\\n\\x1b[2Jc\\\\'"},
          });
}

// Short options may be joined: in -vx the v is accepted and only -x is reported. A name of 33
// characters is one over the limit, and the message repeats the option as typed, -t or --tag.
TEST_F(UsageErrorTest, TechReg) {
    check(tech_cli_test::tech_reg_path(), "tech-reg",
          {
              {{}, "missing cmd COMMAND or dump PATH"},
              {{"-v", "--"}, "missing cmd COMMAND or dump PATH"},
              {{"cmd"}, "missing COMMAND after cmd"},
              {{"dump"}, "missing PATH after dump"},
              {{"cmd", "show clock", "x"}, "unexpected argument 'x'"},
              {{"command", "show clock"}, "unknown kind 'command' (cmd or dump)"},
              {{"--bogus", "cmd", "show clock"}, "unknown option '--bogus'"},
              {{"--help=yes"}, "unknown option '--help=yes'"},
              {{"-vx", "cmd", "show clock"}, "unknown option '-x'"},
              {{"-t"}, "missing NAME after -t"},
              {{"--tag"}, "missing NAME after --tag"},
              {{"--tag=", "cmd", "show clock"},
               "bad NAME for --tag: '' (1 to 32 characters, no control bytes)"},
              {{"-t", std::string(33, 'n'), "cmd", "show clock"},
               "bad NAME for -t: '" + std::string(33, 'n') +
                   "' (1 to 32 characters, no control bytes)"},
              {{"-tbad\nname", "cmd", "show clock"},
               "bad NAME for -t: 'bad\\nname' (1 to 32 characters, no control bytes)"},
          });
}

// Long options may be shortened while they stay unique: --pidf is reported as --pidfile, but --max
// fits three options and is refused with their list.
TEST_F(UsageErrorTest, TechCollector) {
    check(tech_cli_test::collector_path(), "tech-collector",
          {
              {{"stray"}, "unexpected argument 'stray'"},
              {{"--once", "stray"}, "unexpected argument 'stray'"},
              {{"--bogus"}, "unknown option '--bogus'"},
              {{"--bogus=1"}, "unknown option '--bogus'"},
              {{"-x"}, "unknown option '-x'"},
              {{"--once=yes"}, "option '--once' takes no value"},
              {{"--max"},
               "option '--max' is ambiguous (--max-clients, --max-store-entries, "
               "--max-store-bytes)"},
              {{"--close-after"}, "missing N after --close-after"},
              {{"--partial-timeout-ms"}, "missing MS after --partial-timeout-ms"},
              {{"--pidf"}, "missing PATH after --pidfile"},
              {{"--close-after", "0"}, "bad value for --close-after: '0' (a count of 1 or more)"},
              {{"--max-clients=x"}, "bad value for --max-clients: 'x' (a count of 1 or more)"},
          });
}

}  // namespace
