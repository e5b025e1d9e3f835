// The reference collector as a real process: its store, deduplication and
// order, spool draining under the writers' locks, clients served side by
// side, malformed records, its fault modes and its shutdown.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lock_holder.h"
#include "reg_support.h"
#include "sender.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using namespace reg_test::names;
using tech_cli_test::exists;
using tech_cli_test::own_line;
using tech_cli_test::record;

using Client = tech_cli_test::RawClient;

// Runs the collector as a child process, feeds it through spool files, socket clients or a signal,
// and judges it by the text of its store file. The collector works on its own time, so a test
// either waits for a line with store_has() or stops the process before it compares the whole
// store. Tests that put files in place before the collector runs call make_workdir() first. Lines
// that came over a socket are compared through own_line(), spooled ones as plain text.
class CollectorTest : public tech_cli_test::TmpdirTest {
  protected:
    // The path is thrown away; the call is made for the directory that the spools are then written
    // into. The buffer starts zeroed, so a call that leaves it untouched is caught. A failed
    // ASSERT here returns from this helper only, and the test goes on.
    void make_workdir() {
        char buf[512] = {};
        tech_cli_make_tmp_file(tech_cli::kListenName, buf, sizeof buf);
        ASSERT_NE(buf[0], '\0');
    }
    // Reads the file afresh on each call, so two calls can differ while the collector runs.
    std::string store() const { return tech_cli_test::read_file(path(tech_cli::kStoreName)); }
    // Polls until the text turns up anywhere in the store. It is a substring match, so a line
    // should be passed whole for a short command not to match inside a longer one.
    bool store_has(const std::string &line) {
        return tech_cli_test::wait_until([&] { return store().find(line) != std::string::npos; });
    }
    bool start(tech_cli_test::CollectorProcess &c, const std::vector<std::string> &args = {}) {
        return c.start(args);
    }
};

TEST_F(CollectorTest, StartUpDrainsBothSpoolsIntoTheStoreAndEmptiesThem) {
    make_workdir();
    // The second "show a" must be dropped, and "show c" must be taken although no newline ends it.
    tech_cli_test::write_file(path(tech_cli::kCmdSpoolName), "show a\nshow b\nshow a\nshow c");
    tech_cli_test::write_file(path(tech_cli::kDumpSpoolName), "/x.core\n/y.core\n/x.core\n");
    tech_cli_test::write_file(path(tech_cli::kStoreName),
                              "cmd show b\n");  // kept from an earlier run

    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(start(collector));
    // "show b" keeps its old place and is not added again; then come the new commands in spool
    // order, then the dumps. The store is read without waiting, so the drain has to be over when
    // start() returns.
    EXPECT_EQ(store(), "cmd show b\ncmd show a\ncmd show c\ndump /x.core\ndump /y.core\n");
    // The spool must still be there, emptied rather than removed.
    ASSERT_TRUE(exists(path(tech_cli::kCmdSpoolName)));
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)), "");
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kDumpSpoolName)), "");
    EXPECT_TRUE(exists(path(tech_cli::kListenName)));

    EXPECT_EQ(collector.stop(), 0);
    EXPECT_FALSE(exists(path(tech_cli::kListenName)));  // a clean shutdown removes its socket
}

TEST_F(CollectorTest, RegistrationsAreStoredOnceInArrivalOrder) {
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(start(collector));
    Client a(path(tech_cli::kListenName));
    Client b(path(tech_cli::kListenName));
    ASSERT_TRUE(a.connected() && b.connected());

    ASSERT_TRUE(a.send(record(0, "show clock\n")));
    // Waiting here fixes the arrival order. Without it the records of a and b, on two sockets,
    // could be handled either way round.
    ASSERT_TRUE(store_has(own_line("cmd show clock")));
    // Of these three records the first repeats what a sent and adds nothing; the other two are
    // new.
    ASSERT_TRUE(
        b.send(record(0, "show clock\n") + record(1, "show clock") + record(1, "/var/a.core")));
    ASSERT_TRUE(store_has(own_line("dump /var/a.core")));
    // Here a repeats a path that b registered, so duplicates are recognised across connections.
    ASSERT_TRUE(a.send(record(1, "/var/a.core") + record(0, "show version\n")));
    ASSERT_TRUE(store_has(own_line("cmd show version")));
    EXPECT_EQ(collector.stop(), 0);
    // Same text, different kind: two registrations.
    EXPECT_EQ(store(), own_line("cmd show clock") + own_line("dump show clock") +
                           own_line("dump /var/a.core") + own_line("cmd show version"));
}

TEST_F(CollectorTest, RecordsSentBeforeStopAreStored) {
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(start(collector));
    std::string expected;
    {
        Client c(path(tech_cli::kListenName));
        std::string burst;
        for (int i = 0; i < 50; ++i) {
            burst += record(0, "show item " + std::to_string(i) + "\n");
            expected += own_line("cmd show item " + std::to_string(i));
        }
        // One send carries all 50 records and the stop follows with no wait, while the client is
        // still connected. The collector has to read what is already queued before it exits.
        ASSERT_TRUE(c.send(burst));
        EXPECT_EQ(collector.stop(), 0);
    }
    EXPECT_EQ(store(), expected);
}

// The good client stays connected through all the cases and registers one command after each bad
// client, which shows that the collector survived and closed only the offender.
TEST_F(CollectorTest, AMalformedRecordDropsOnlyItsClient) {
    struct Case {
        const char *what;
        std::string bytes;
    };
    const auto header = tech_cli_test::record_header;
    const Case cases[] = {
        {"type 2", header(2, 3) + "abc"},
        {"type 0xffff", header(0xFFFF, 3) + "abc"},
        {"length 0", header(0, 0)},
        {"length 509", header(1, 509) + std::string(509, 'x')},
        {"after a good record", record(0, "show fine\n") + header(3, 1) + "z"},
    };
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(start(collector));
    Client good(path(tech_cli::kListenName));
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client bad(path(tech_cli::kListenName));
        ASSERT_TRUE(bad.send(c.bytes));
        EXPECT_TRUE(bad.closed_by_peer());
        // The number makes each text new. With a repeated text store_has() would find the earlier
        // line and prove nothing.
        const std::string text = "show good " + std::to_string(n++);
        ASSERT_TRUE(good.send(record(0, text + "\n")));
        EXPECT_TRUE(store_has(own_line("cmd " + text)));
    }
    // A zero timeout asks for the present state without waiting.
    EXPECT_FALSE(good.closed_by_peer(0));
    EXPECT_EQ(collector.stop(), 0);
    const std::string errors = collector.errors();
    EXPECT_NE(errors.find("malformed record (bad type: type 2, length 3), dropped"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("malformed record (bad length: type 1, length 509), dropped"),
              std::string::npos);
    // The valid record ahead of the malformed one in the same send is kept.
    EXPECT_NE(store().find(own_line("cmd show fine")), std::string::npos);
}

// A client that has sent only part of a record holds up nobody.
TEST_F(CollectorTest, AStalledClientDoesNotHoldUpOthers) {
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(start(collector));
    Client slow(path(tech_cli::kListenName));
    Client fast(path(tech_cli::kListenName));
    const std::string slow_record = record(0, "show slow\n");
    ASSERT_TRUE(slow.send(slow_record.substr(0, 2)));  // half a header
    ASSERT_TRUE(fast.send(record(0, "show fast 1\n")));
    ASSERT_TRUE(store_has(own_line("cmd show fast 1")));
    ASSERT_TRUE(slow.send(slow_record.substr(2, 5)));  // header done, part of the value
    ASSERT_TRUE(fast.send(record(0, "show fast 2\n")));
    ASSERT_TRUE(store_has(own_line("cmd show fast 2")));
    // The slow record is stored when it is complete, not when it began, so it lands after "show
    // fast 2" in the final comparison.
    ASSERT_TRUE(slow.send(slow_record.substr(7)));
    ASSERT_TRUE(store_has(own_line("cmd show slow")));

    // One that closes in the middle of a record is dropped, nothing stored.
    {
        // The end of the block closes this socket after 8 bytes of the record.
        Client torn(path(tech_cli::kListenName));
        ASSERT_TRUE(torn.send(record(1, "/torn.core").substr(0, 8)));
    }
    ASSERT_TRUE(fast.send(record(0, "show fast 3\n")));
    ASSERT_TRUE(store_has(own_line("cmd show fast 3")));
    EXPECT_EQ(collector.stop(), 0);
    EXPECT_EQ(store(), own_line("cmd show fast 1") + own_line("cmd show fast 2") +
                           own_line("cmd show slow") + own_line("cmd show fast 3"));
}

TEST_F(CollectorTest, SigusrDrainsWhatWasSpooledMeanwhile) {
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(start(collector));
    // Appended as the library appends, under the lock.
    int lock = tech_cli_lock_cmdfile();
    ASSERT_GE(lock, 0);
    // The 13 counts the newline of the command; the dump path below is 13 bytes with no newline.
    ASSERT_EQ(tech_cli_write_cmdfile("show spooled\n", 13), 0);
    close(lock);
    lock = tech_cli_lock_dumpfile();
    ASSERT_GE(lock, 0);
    ASSERT_EQ(tech_cli_write_dumpfile("/spooled.core", 13), 0);
    // Closing the descriptor gives up the lock. This must come before the signal, because a drain
    // leaves a locked spool alone.
    close(lock);

    ASSERT_EQ(kill(collector.pid(), SIGUSR1), 0);
    // Commands are drained before dumps, so once the dump line is there the whole store can be
    // compared.
    ASSERT_TRUE(store_has("dump /spooled.core\n"));
    EXPECT_EQ(store(), "cmd show spooled\ndump /spooled.core\n");
    // A spool is emptied only after the store is synced, so a little after
    // its lines appear in the store.
    EXPECT_TRUE(tech_cli_test::wait_until([&] {
        return tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)).empty() &&
               tech_cli_test::read_file(path(tech_cli::kDumpSpoolName)).empty();
    }));
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)), "");
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kDumpSpoolName)), "");
    EXPECT_EQ(collector.stop(), 0);
}

TEST_F(CollectorTest, OnceDrainsUnderTheWritersLockAndExits) {
    make_workdir();
    tech_cli_test::write_file(path(tech_cli::kCmdSpoolName), "show a\n");
    tech_cli_test::write_file(path(tech_cli::kDumpSpoolName), "/a.core\n");
    const std::string program = tech_cli_test::collector_path();
    {
        // A writer holds the command spool's lock: that spool is left as it is.
        tech_cli_test::LockHolder holder;
        ASSERT_TRUE(holder.hold(false));
        // The locked spool makes the exit status 1, yet the dump spool is still drained in the
        // same run.
        const auto busy = tech_cli_test::run_program({program, "--once"});
        EXPECT_EQ(busy.status, 1);
        EXPECT_NE(busy.err.find("spool left for the next drain"), std::string::npos) << busy.err;
        EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)), "show a\n");
        EXPECT_EQ(store(), "dump /a.core\n");
    }
    const auto done = tech_cli_test::run_program({program, "--drain-once"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "");  // it never listened
    // The command comes second because it was only taken by the second run, after the holder had
    // gone out of scope and freed the lock.
    EXPECT_EQ(store(), "dump /a.core\ncmd show a\n");
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)), "");
    EXPECT_FALSE(exists(path(tech_cli::kListenName)));
}

TEST_F(CollectorTest, CloseAfterEndsEachConnectionAfterItsRecords) {
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(start(collector, {"--close-after", "2"}));
    Client c(path(tech_cli::kListenName));
    // With a limit of 2 the third record is lost: "one" and "two" are stored, then the connection
    // is closed.
    ASSERT_TRUE(c.send(record(0, "one\n") + record(0, "two\n") + record(0, "three\n")));
    EXPECT_TRUE(c.closed_by_peer());
    // The count belongs to the connection, so d starts again from zero.
    Client d(path(tech_cli::kListenName));
    ASSERT_TRUE(d.send(record(0, "four\n")));
    ASSERT_TRUE(store_has(own_line("cmd four")));
    EXPECT_EQ(collector.stop(), 0);
    EXPECT_EQ(store(), own_line("cmd one") + own_line("cmd two") + own_line("cmd four"));
}

TEST_F(CollectorTest, StopReadingAcceptsButNeverReads) {
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(start(collector, {"--stop-reading"}));
    Client c(path(tech_cli::kListenName));
    ASSERT_TRUE(c.connected());
    // The send succeeds because the kernel queues the bytes, whether or not the collector reads
    // them.
    ASSERT_TRUE(c.send(record(0, "unread\n")));
    EXPECT_FALSE(c.closed_by_peer(300));
    EXPECT_EQ(collector.stop(), 0);
    // Even the shutdown leaves the queued record unread, unlike a normal stop.
    EXPECT_EQ(store(), "");
}

TEST_F(CollectorTest, OptionsAndPidfile) {
    const std::string program = tech_cli_test::collector_path();
    const auto help = tech_cli_test::run_program({program, "--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 matches only at the very start, so this checks a prefix.
    EXPECT_EQ(help.out.rfind("usage: tech-collector", 0), 0u);
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
             {"--bogus"},
             {"--foreground"},  // it always runs in the foreground; the option is gone
             {"--close-after", "0"},
             {"--close-after", "x"},
             {"--max-clients", "0"},
             {"--partial-timeout-ms", "-5"},
             {"extra"}}) {
        std::vector<std::string> args{program};
        args.insert(args.end(), bad.begin(), bad.end());
        EXPECT_EQ(tech_cli_test::run_program(args).status, 2) << bad[0];
    }
    tech_cli_test::CollectorProcess collector;
    const std::string pidfile = root() + "/collector.pid";
    ASSERT_TRUE(start(collector, {"--pidfile", pidfile}));
    // The file is read as soon as start() returns, so it must be written by then: the process
    // number in decimal and a newline.
    EXPECT_EQ(tech_cli_test::read_file(pidfile), std::to_string(collector.pid()) + "\n");
    EXPECT_EQ(collector.stop(), 0);
}

}  // namespace
