// What goes in: the store, both spools (under their locks, left as they
// were), --command and --commands-file, deduplicated in registration order.
#include <fcntl.h>
#include <sys/wait.h>

#include "../fault/fault_util.h"
#include "bundle_fixture.h"
#include "lock_holder.h"

namespace bundle_test {
namespace {

// Feeds the bundle program commands and dump files by every route it reads (the store, the two
// spools and the options) and checks which entries reach the manifest and in what order. Tests
// first write the inputs into workdir() or root(), then run the program and open the bundle found
// in out_. For the lock tests a separate process holds the command spool's lock while the program
// runs, so the order of taking the lock, starting the run and letting go decides what is tested.
class InputsTest : public BundleTest {
  protected:
    // Holds the command spool's lock in a child for hold_ms; returns when
    // the lock is taken.
    pid_t hold_cmd_lock(int hold_ms) {
        // The child writes one byte once it has the lock, and the parent's read() blocks until
        // then, so a run started afterwards is sure to meet a held lock. The caller has to reap
        // the returned process.
        tech_cli_test::Pipe ready;
        const std::string lock = workdir() + "/.tech_cmd.lock";
        const pid_t pid = tech_cli_test::fork_child([&] {
            // Ends the child after 30 seconds whatever happens, so hold_ms has to stay below 30000
            // for the full hold.
            alarm(30);
            const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0666);
            // Zeroed start and length mean the whole file. F_SETLKW waits for the lock instead of
            // failing if another process has it.
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLKW, &fl) != 0) {
                return 1;
            }
            [[maybe_unused]] ssize_t n = write(ready.w, "x", 1);
            usleep(static_cast<useconds_t>(hold_ms) * 1000);
            // The lock is not released explicitly: the kernel drops it when the child ends.
            return 0;
        });
        char c;
        EXPECT_EQ(read(ready.r, &c, 1), 1);
        return pid;
    }
};

TEST_F(InputsTest, StoreThenSpoolsThenOptionsOnceEach) {
    // "\\x09" reaches the store as a four-character escape and comes back as a tab. The garbage
    // line matches neither form of entry and must not disturb the ones around it.
    const std::string store =
        "cmd show clock\n"
        "dump " +
        root() +
        "/a.core\n"
        "cmd show tab\\x09bed\n"
        "garbage line\n"
        "cmd show version\n";
    write_store(store);
    write_cmd_spool("show version\nshow interfaces\nshow clock\n");
    write_dump_spool(root() + "/b.core\n" + root() + "/a.core\n");
    // The list mixes a comment, an empty line and a CRLF ending, of which just the two commands
    // should remain, without the carriage return.
    tech_cli_test::write_file(root() + "/list.txt", "# a comment\n\nshow extra\r\nshow clock\n");
    tech_cli_test::write_file(root() + "/a.core", "A");
    tech_cli_test::write_file(root() + "/b.core", "BB");
    const ProgramResult r = bundle({"--command", "show interfaces", "--command", "show last",
                                    "--commands-file", root() + "/list.txt"});
    // The exit status is left open between success and failed commands, as this test is about
    // which inputs are taken, not whether the runner knows them.
    ASSERT_NE(r.status, 3) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    std::vector<std::string> texts;
    for (const json &c : b.manifest["commands"]) {
        texts.push_back(c["text"]);
    }
    // The store gives clock, tab and version; the spool adds interfaces, its other two being known
    // already. Of the options, "show interfaces" is a repeat and "show last" is new, and the list
    // adds "show extra". An entry keeps the place where it was first seen.
    EXPECT_EQ(texts, (std::vector<std::string>{"show clock", "show tab\tbed", "show version",
                                               "show interfaces", "show last", "show extra"}));
    ASSERT_EQ(b.manifest["files"].size(), 2u);
    EXPECT_EQ(b.manifest["files"][0]["path"], root() + "/a.core");
    EXPECT_EQ(b.manifest["files"][1]["path"], root() + "/b.core");
    // Read, never emptied; and the working files go in as they are.
    EXPECT_EQ(tech_cli_test::read_file(workdir() + "/.tech_cmd.txt"),
              "show version\nshow interfaces\nshow clock\n");
    // Compared byte for byte with what was written, garbage line included: the bundle holds the
    // raw file, not a cleaned list.
    EXPECT_EQ(b.file("working/.tech_collected.txt"), store);
    EXPECT_EQ(b.file("working/.tech_dump.txt"),
              tech_cli_test::read_file(workdir() + "/.tech_dump.txt"));
}

TEST_F(InputsTest, LineEndsAndControlBytesInTextsStayInsideOneEntry) {
    // Escaped in the store: a line feed, a carriage return, an escape byte.
    write_store(
        "cmd show\\nfake 2\\r\\x1b[31m\n"
        "dump " +
        root() + "/odd\\nname\n");
    tech_cli_test::write_file(root() + "/odd\nname", "odd");
    const ProgramResult r = bundle({});
    ASSERT_EQ(r.status, 1) << r.err;  // the runner does not know the command
    const Bundle b = open_bundle(find_bundle(out_));
    ASSERT_EQ(b.manifest["commands"].size(), 1u);
    const json c = b.manifest["commands"][0];
    // The manifest gives back the real bytes once parsed; the places meant for reading, checked
    // below, show them as \x escapes. The line feed written as \n in the store therefore appears
    // there as \x0a.
    EXPECT_EQ(c["text"], "show\nfake 2\r\x1b[31m");
    // Its banner in the transcript shows the text escaped: no line end, no
    // escape byte of its own.
    EXPECT_EQ(b.file("tech-support.txt").substr(0, c["transcript_offset"].get<std::size_t>()),
              "\r\n------------------ show\\x0afake 2\\x0d\\x1b[31m ------------------\r\n\r\n");
    const json f = file_entry(b, root() + "/odd\nname");
    EXPECT_EQ(f["status"], "copied");
    // The name inside the archive may not carry the line feed, although the path in the manifest
    // does.
    EXPECT_EQ(f["member"].get<std::string>().find('\n'), std::string::npos);
    const std::string html = b.file("index.html");
    EXPECT_NE(html.find("show\\x0afake 2\\x0d\\x1b[31m"), std::string::npos);
    EXPECT_EQ(html.find('\x1b'), std::string::npos);
    EXPECT_NE(r.err.find("show\\x0afake 2\\x0d\\x1b[31m: failed"), std::string::npos) << r.err;
}

TEST_F(InputsTest, BriefSpoolLockIsWaitedFor) {
    write_cmd_spool("show clock\n");
    tech_cli_test::LockHolder holder;
    ASSERT_TRUE(holder.hold());
    const pid_t pid = start_bundle({}, "stderr", 60);
    // Let go once tech-bundle has the lock file open: it is waiting now.
    const std::string lock = workdir() + "/.tech_cmd.lock";
    // Releasing before the program has opened the lock file would test an ordinary free lock. The
    // generous limit only matters on slow machines.
    ASSERT_TRUE(tech_cli_test::wait_until([&] { return read_offset(pid, lock) >= 0; },
                                          static_cast<int>(20000 * slow_factor())));
    holder.release();
    int status = 0;
    ASSERT_TRUE(tech_cli_test::wait_status(pid, static_cast<int>(60000 * slow_factor()), &status));
    ASSERT_TRUE(WIFEXITED(status)) << tech_cli_test::read_file(root() + "/stderr");
    // Exit 0 and a complete bundle show that having waited for the lock leaves no trace in the
    // result.
    EXPECT_EQ(WEXITSTATUS(status), 0) << tech_cli_test::read_file(root() + "/stderr");
    const Bundle b = open_bundle(find_bundle(out_));
    ASSERT_EQ(b.manifest["commands"].size(), 1u);
    EXPECT_TRUE(b.manifest["complete"]);
}

TEST_F(InputsTest, SpoolLockHeldTooLongLeavesItOutAndSaysSo) {
    write_cmd_spool("show clock\n");
    // Held far longer than tech-bundle waits: the run ends while it is
    // still held, however slow the machine.
    const pid_t holder = hold_cmd_lock(25000);
    const ProgramResult r = bundle({"--command", "show version"});
    int held = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running. That proves the program
    // gave up by itself, as the lock is held until the child ends.
    EXPECT_EQ(waitpid(holder, &held, WNOHANG), 0) << "the run waited until the lock was free";
    kill(holder, SIGKILL);
    int status = 0;
    tech_cli_test::wait_status(holder, 5000, &status);
    EXPECT_EQ(r.status, 1) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    EXPECT_FALSE(b.manifest["complete"]);
    // One reason, naming the lock file, and one command: "show version" from the option is kept,
    // while "show clock" from the locked spool is left out.
    ASSERT_EQ(b.manifest["reasons"].size(), 1u);
    EXPECT_NE(b.manifest["reasons"][0].get<std::string>().find(".tech_cmd.lock"),
              std::string::npos);
    ASSERT_EQ(b.manifest["commands"].size(), 1u);
}

TEST_F(InputsTest, FifoAsStoreOrSpoolDoesNotHang) {
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here. The dump spool is not created at all, so one entry below is "missing" instead.
    ASSERT_EQ(mkfifo((workdir() + "/.tech_collected.txt").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((workdir() + "/.tech_cmd.txt").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((workdir() + "/.tech_cli_dbg.txt").c_str(), 0666), 0);
    const ProgramResult r = bundle({"--command", "show clock"}, 20);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;  // the store and spool could not be read
    const Bundle b = open_bundle(find_bundle(out_));
    EXPECT_FALSE(b.manifest["complete"]);
    int fifos = 0;
    for (const json &w : b.manifest["working"]) {
        const std::string p = w["path"];
        const bool fifo = p.find(".tech_dump.txt") == std::string::npos;
        EXPECT_EQ(w["status"], fifo ? "not-regular" : "missing") << p;
        fifos += fifo ? 1 : 0;
    }
    // The loop alone would pass on an empty list; the count makes sure all three FIFOs were
    // reported.
    EXPECT_EQ(fifos, 3);
}

// A commands file that is a pipe: read to its end; a FIFO that nobody
// writes reads as empty instead of waiting for a writer.
TEST_F(InputsTest, CommandsFileFromAPipeOrAnUnwrittenFifo) {
    const std::string fifo = root() + "/cmds.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The --command option gives the run something to do, so exit 0 shows that an empty list is no
    // error.
    const ProgramResult idle =
        bundle({"--no-registrations", "--commands-file", fifo, "--command", "show clock"}, 20);
    EXPECT_FALSE(idle.timed_out) << "waited for a writer of the FIFO";
    EXPECT_EQ(idle.status, 0) << idle.err;
    // The first bundle is removed so that find_bundle() below can only find the second.
    run_tool({"rm", "-rf", out_});
    mkdir(out_.c_str(), 0755);
    const std::string script = root() + "/from_pipe.sh";
    // The script replaces itself with the command it is given and puts the here-document on its
    // standard input, which --commands-file then reads through /dev/stdin.
    write_executable(script,
                     "#!/bin/sh\nexec \"$@\" --commands-file /dev/stdin <<EOF\n"
                     "# a comment\nshow version\r\n\nshow clock\nEOF\n");
    // The program's path follows the script's, so it becomes the first word of "$@" and is what
    // exec starts.
    std::vector<std::string> argv = {script, TECH_BUNDLE_PATH};
    for (const std::string &a : base_args()) {
        argv.push_back(a);
    }
    argv.push_back("--no-registrations");
    const ProgramResult piped = run_tool(argv);
    ASSERT_EQ(piped.status, 0) << piped.err;
    const Bundle b = open_bundle(find_bundle(out_));
    ASSERT_EQ(b.manifest["commands"].size(), 2u);
    EXPECT_EQ(b.manifest["commands"][0]["text"], "show version");
    EXPECT_EQ(b.manifest["commands"][1]["text"], "show clock");
}

TEST_F(InputsTest, UsageErrorsExitTwo) {
    // Covers numbers out of range or malformed, an unknown option, a missing value, an unclosed
    // quote, an unclosed regex group, and a list that is absent or is a directory.
    const std::vector<std::vector<std::string>> bad = {{"--jobs", "0"},
                                                       {"--jobs", "x"},
                                                       {"--max-output", "12Q"},
                                                       {"--timeout", "-1"},
                                                       {"--bogus"},
                                                       {"--command"},
                                                       {"--cli", "'unclosed"},
                                                       {"--redact", "(open"},
                                                       {"--compression-level", "20"},
                                                       {"--commands-file", "/nonexistent/list"},
                                                       {"--commands-file", root()}};  // a directory
    for (const auto &args : bad) {
        const ProgramResult r = bundle(args);
        // Some entries have one word, so the second is printed only if it exists.
        EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_FALSE(r.err.empty());
    }
    // Checked after all the bad runs: a usage error has to be found before anything is written to
    // the output directory.
    EXPECT_TRUE(list_dir(out_).empty());
    const ProgramResult help = run_bundle({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *opt : {"--cli", "--command-timeout", "--max-output", "--jobs", "--timeout",
                            "--max-file", "--max-total", "--redact", "--no-redact", "--quiet"}) {
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
    }
    const ProgramResult version = run_bundle({"--version"});
    EXPECT_EQ(version.status, 0);
    // rfind() with position 0 can match at the start only, which makes this a prefix test that
    // does not depend on the version number.
    EXPECT_EQ(version.out.rfind("tech-bundle ", 0), 0u);
}

}  // namespace
}  // namespace bundle_test
