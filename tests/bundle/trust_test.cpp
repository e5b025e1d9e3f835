// Who may put what into a root bundle: a file only when its registrant
// could read it, as the kernel judges for that user; a command only from a
// registrant the run trusts; nothing of unknown sender from a working
// directory another user controls; and no symbolic link in the working
// directory's chain is ever followed. The other user is a real one: a
// child that drops to uid 65534 before it registers.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr char kSecret[] = "root-only secret\n";

class TrustTest : public BundleTest {
  protected:
    void SetUp() override {
        BundleTest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as a second user";
        }
        chmod(root().c_str(), 0755);  // made 0700: the other user could look at nothing
        victim_ = root() + "/victim";
        tech_cli_test::write_file(victim_, kSecret);
        chmod(victim_.c_str(), 0600);
    }

    // Runs fn in a child that has become uid/gid 65534 with no groups.
    static int as_nobody(const std::function<int()> &fn) {
        const pid_t pid = tech_cli_test::fork_child([&] {
            alarm(60);
            if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0) {
                return 90;
            }
            return fn();
        });
        return tech_cli_test::wait_child(pid, 60000);
    }

    // The temporary root open to everyone, as /tmp is, and no working
    // directory yet: the other user makes it.
    void hand_root_to_others() const {
        chmod(root().c_str(), 01777);
        rmdir(workdir().c_str());
        rmdir((root() + "/mng").c_str());
    }

    // Every name below dir with its size, to see that nothing was made,
    // emptied or changed there.
    static std::map<std::string, off_t> tree(const std::string &dir) {
        std::map<std::string, off_t> out;
        for (const std::string &n : list_dir(dir)) {
            struct stat st {};
            const std::string p = dir + "/" + n;
            if (lstat(p.c_str(), &st) != 0) {
                continue;
            }
            out[p] = st.st_size;
            if (S_ISDIR(st.st_mode)) {
                for (const auto &[q, size] : tree(p)) {
                    out[q] = size;
                }
            }
        }
        return out;
    }

    static void expect_no_secret(const Bundle &b) {
        const ProgramResult grep = run_tool({"grep", "-rl", "root-only secret", b.top});
        EXPECT_EQ(grep.out, "") << "the secret reached the bundle";
    }

    std::string victim_;
};

// The user made the working directory first and registered a root-only
// file and a command through the library (spooled: no collector runs).
// Neither is believed; each says why, naming the folder and its owner; the
// working files stay out; the folder is left exactly as it was.
TEST_F(TrustTest, UnknownSendersInAnotherUsersWorkingDirectory) {
    hand_root_to_others();
    const std::string own = root() + "/own.txt";
    ASSERT_EQ(as_nobody([&] {
                  tech_cli_test::write_file(own, "mine\n");
                  const ProgramResult r =
                      run_program({tech_cli_test::tech_reg_path(), "cmd", "echo pwned"});
                  tech_cli_test::write_file(workdir() + "/.tech_dump.txt",
                                            victim_ + "\n" + own + "\n");
                  return r.status;
              }),
              0);
    struct stat st {};
    ASSERT_EQ(stat(workdir().c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kNobody);
    const auto before = tree(root() + "/mng");
    const ProgramResult r = bundle({"--command", "show clock"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(tree(root() + "/mng"), before);
    const Bundle b = open_bundle(find_bundle(out_));
    EXPECT_FALSE(b.manifest["complete"]);
    EXPECT_FALSE(b.manifest["working_directory"]["trusted"]);
    const std::string why = root() + "/mng is owned by uid 65534";
    for (const std::string &path : {victim_, own}) {
        const json f = file_entry(b, path);
        EXPECT_EQ(f["status"], "untrusted") << path;
        EXPECT_TRUE(f["member"].is_null());
        EXPECT_NE(f["detail"].get<std::string>().find(why), std::string::npos) << f.dump();
    }
    const json pwned = command_entry(b, "echo pwned");
    EXPECT_EQ(pwned["status"], "untrusted");
    EXPECT_TRUE(pwned["transcript_offset"].is_null());  // not in the transcript at all
    EXPECT_NE(pwned["detail"].get<std::string>().find(why), std::string::npos) << pwned.dump();
    EXPECT_EQ(command_entry(b, "show clock")["status"], "ok");  // the caller's own
    for (const json &w : b.manifest["working"]) {
        EXPECT_EQ(w["status"], "untrusted") << w.dump();
        EXPECT_TRUE(w["member"].is_null());
    }
    bool said = false;
    for (const json &reason : b.manifest["reasons"]) {
        said = said || reason.get<std::string>().find(why) != std::string::npos;
    }
    EXPECT_TRUE(said) << b.manifest["reasons"].dump();
    EXPECT_EQ(b.file("tech-support.txt").find("pwned"), std::string::npos);
    expect_no_secret(b);
    EXPECT_NE(b.file("index.html").find("untrusted"), std::string::npos);
}

// The user runs a collector of their own in the working directory they
// made, and registers through it: whatever its store says about senders,
// it is that user's file, and nothing of it is believed.
TEST_F(TrustTest, RegistrationsThroughAUsersOwnCollectorAreNotTrusted) {
    hand_root_to_others();
    tech_cli_test::CollectorOptions as_user;
    as_user.before_exec = [] {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            _exit(90);
        }
    };
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(collector.start({}, as_user)) << collector.errors();
    ASSERT_EQ(as_nobody([] {
                  return run_program({tech_cli_test::tech_reg_path(), "cmd", "echo pwned"}).status;
              }),
              0);
    const std::string store = workdir() + "/.tech_collected.txt";
    ASSERT_TRUE(tech_cli_test::wait_until(
        [&] { return tech_cli_test::read_file(store).find("echo pwned") != std::string::npos; }));
    EXPECT_EQ(collector.stop(), 0) << collector.errors();
    struct stat st {};
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kNobody);
    const ProgramResult r = bundle({});
    EXPECT_EQ(r.status, 1) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    const json c = command_entry(b, "echo pwned");
    EXPECT_EQ(c["status"], "untrusted");
    EXPECT_TRUE(c["transcript_offset"].is_null());  // not in the transcript at all
    EXPECT_EQ(c["registered_by"], json::array({"unknown"}));
}

// A hard link to someone else's file planted at a spool's or the store's
// name (where the system lets users link files they cannot read) is not
// read: its lines would reach the manifest as registrations.
TEST_F(TrustTest, HardLinksAtTheWorkingNamesAreNotRead) {
    hand_root_to_others();
    ASSERT_EQ(as_nobody([&] {
                  return mkdir((root() + "/mng").c_str(), 0755) == 0 &&
                                 mkdir(workdir().c_str(), 0755) == 0
                             ? 0
                             : 1;
              }),
              0);
    for (const char *name : {"/.tech_cmd.txt", "/.tech_dump.txt", "/.tech_collected.txt"}) {
        ASSERT_EQ(link(victim_.c_str(), (workdir() + name).c_str()), 0);
    }
    const ProgramResult r = bundle({"--command", "show clock"});
    EXPECT_EQ(r.status, 1) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    EXPECT_EQ(b.manifest["commands"].size(), 1u);
    EXPECT_TRUE(b.manifest["files"].empty());
    EXPECT_NE(b.manifest["reasons"].dump().find("Too many links"), std::string::npos)
        << b.manifest["reasons"].dump();
    expect_no_secret(b);
}

// A store that only the collector could have written (root's, one link,
// not writable by others) is believed about its senders, and each file is
// opened as its registrant: the kernel's rules for that user decide, with
// the folders on the way, the user's group and every registrant of a path.
TEST_F(TrustTest, KnownSendersAreJudgedByTheKernel) {
    const std::string open_file = root() + "/public.log";
    const std::string group_file = root() + "/group.log";
    const std::string hidden_dir = root() + "/private";
    const std::string hidden = hidden_dir + "/readable.log";  // 0644, in a 0700 folder
    const std::string daemons = root() + "/daemon.log";       // uid 1 alone
    const std::string link = root() + "/link";
    tech_cli_test::write_file(open_file, "public\n");
    tech_cli_test::write_file(group_file, "group\n");
    ASSERT_EQ(chown(group_file.c_str(), 0, kNobody), 0);
    chmod(group_file.c_str(), 0640);
    mkdir(hidden_dir.c_str(), 0700);
    tech_cli_test::write_file(hidden, "hidden\n");
    tech_cli_test::write_file(daemons, "daemon\n");
    ASSERT_EQ(chown(daemons.c_str(), 1, 1), 0);
    chmod(daemons.c_str(), 0600);
    ASSERT_EQ(symlink(victim_.c_str(), link.c_str()), 0);
    struct Case {
        std::string path;
        std::string senders;  // store-line sender fields, one line each
        const char *status;
    };
    const Case cases[] = {
        {victim_, "65534:65534", "untrusted"},
        {open_file, "65534:65534", "copied"},
        {group_file, "65534:65534", "copied"},
        {hidden, "65534:65534", "untrusted"},
        {link, "65534:65534", "not-regular"},
        {daemons, "65534:65534 1:1", "copied"},        // any registrant who could read it
        {victim_ + "2", "65534:65534 0:0", "copied"},  // root is trusted
        {root() + "/gone", "65534:65534", "missing"},
    };
    tech_cli_test::write_file(victim_ + "2", kSecret);
    chmod((victim_ + "2").c_str(), 0600);
    std::string store;
    for (const Case &c : cases) {
        std::istringstream senders(c.senders);
        for (std::string s; senders >> s;) {
            store += "dump " + c.path + "\t" + s + "\n";
        }
    }
    write_store(store);
    chmod((workdir() + "/.tech_collected.txt").c_str(), 0600);
    const ProgramResult r = bundle({});
    EXPECT_EQ(r.status, 1) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    for (const Case &c : cases) {
        const json f = file_entry(b, c.path);
        EXPECT_EQ(f["status"], c.status) << f.dump();
        EXPECT_EQ(f["member"].is_null(), std::string(c.status) != "copied") << f.dump();
    }
    const json refused = file_entry(b, victim_);
    EXPECT_EQ(refused["detail"],
              "registered by uid 65534 (nobody), who may not read it: Permission denied");
    EXPECT_EQ(refused["registered_by"], json::array({"65534:65534"}));
    EXPECT_EQ(b.file(file_entry(b, daemons)["member"]), "daemon\n");
    EXPECT_FALSE(b.manifest["complete"]);
    EXPECT_TRUE(b.manifest["working_directory"]["trusted"]);
    EXPECT_EQ(b.file(file_entry(b, victim_ + "2")["member"]), kSecret);
}

// Commands: root's run, an ordinary user's only with --trust-uid, one of
// unknown sender from a trusted working directory runs; one the caller
// also asked for runs whoever registered it.
TEST_F(TrustTest, CommandsRunOnlyForTrustedRegistrants) {
    write_store(
        "cmd echo from root\t0:0\n"
        "cmd echo from nobody\t65534:65534\n"
        "cmd echo from daemon\t1:1\n"
        "cmd echo from both\t65534:65534\n"
        "cmd echo from both\t0:0\n"
        "cmd echo also asked\t65534:65534\n"
        "cmd echo from old collector\n");
    chmod((workdir() + "/.tech_collected.txt").c_str(), 0600);
    const ProgramResult r = bundle({"--trust-uid", "1", "--command", "echo also asked"});
    EXPECT_EQ(r.status, 1) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    const std::pair<const char *, const char *> cases[] = {
        {"echo from root", "ok"},   {"echo from nobody", "untrusted"},
        {"echo from daemon", "ok"}, {"echo from both", "ok"},
        {"echo also asked", "ok"},  {"echo from old collector", "ok"},
    };
    for (const auto &[text, status] : cases) {
        EXPECT_EQ(command_entry(b, text)["status"], status) << text;
    }
    const json nobody = command_entry(b, "echo from nobody");
    EXPECT_EQ(nobody["detail"],
              "registered by uid 65534, whose commands run only with --trust-uid");
    EXPECT_TRUE(nobody["transcript_offset"].is_null());
    EXPECT_EQ(b.file("tech-support.txt").find("from nobody"), std::string::npos);
    EXPECT_EQ(command_entry(b, "echo from both")["registered_by"],
              json::array({"65534:65534", "0:0"}));
}

// A user's own store in their own working directory can claim anything,
// root as the sender too: its senders count as unknown. The store of a
// root collector there is believed line by line.
TEST_F(TrustTest, StoreOfAnotherUserIsNotBelievedAboutItsSenders) {
    hand_root_to_others();
    const std::string store_path = workdir() + "/.tech_collected.txt";
    const std::string forged = "dump " + victim_ + "\t0:0\ncmd echo forged\t0:0\n";
    struct Case {
        bool users_store;
        const char *file_status;
        const char *command_status;
    };
    for (const Case c : {Case{true, "untrusted", "untrusted"}, Case{false, "copied", "ok"}}) {
        SCOPED_TRACE(c.users_store ? "the user's store" : "root's store");
        run_tool({"rm", "-rf", root() + "/mng", out_});
        mkdir(out_.c_str(), 0755);
        ASSERT_EQ(as_nobody([&] {
                      return mkdir((root() + "/mng").c_str(), 0755) == 0 &&
                                     mkdir(workdir().c_str(), 0755) == 0
                                 ? 0
                                 : 1;
                  }),
                  0);
        if (c.users_store) {
            ASSERT_EQ(as_nobody([&] {
                          tech_cli_test::write_file(store_path, forged);
                          return chmod(store_path.c_str(), 0600);
                      }),
                      0);
        } else {
            tech_cli_test::write_file(store_path, forged);
            chmod(store_path.c_str(), 0600);
        }
        const ProgramResult r = bundle({});
        const Bundle b = open_bundle(find_bundle(out_));
        EXPECT_EQ(file_entry(b, victim_)["status"], c.file_status);
        EXPECT_EQ(command_entry(b, "echo forged")["status"], c.command_status);
        EXPECT_EQ(r.status, 1) << r.err;  // the working files stay out either way
        if (c.users_store) {
            expect_no_secret(b);
        }
    }
}

// A symbolic link at mng or at mng/tech_support is never followed: nothing
// is read, made or emptied where it points, and the run says so.
TEST_F(TrustTest, LinksInTheWorkingDirectoryChainAreNotFollowed) {
    const std::string target = root() + "/target";  // root's own, root-only
    for (const bool at_mng : {true, false}) {
        SCOPED_TRACE(at_mng ? "mng" : "mng/tech_support");
        run_tool({"rm", "-rf", target, root() + "/mng", out_});
        mkdir(out_.c_str(), 0755);
        mkdir(target.c_str(), 0700);
        mkdir((target + "/tech_support").c_str(), 0700);
        for (const std::string &dir : {target, target + "/tech_support"}) {
            tech_cli_test::write_file(dir + "/.tech_cmd.txt", "echo leaked\n");
            tech_cli_test::write_file(dir + "/.tech_dump.txt", victim_ + "\n");
        }
        chmod(root().c_str(), 01777);
        const std::string link = at_mng ? root() + "/mng" : workdir();
        ASSERT_EQ(as_nobody([&] {
                      if (!at_mng && mkdir((root() + "/mng").c_str(), 0755) != 0) {
                          return 1;
                      }
                      return symlink(target.c_str(), link.c_str());
                  }),
                  0);
        const auto before = tree(target);
        const ProgramResult r = bundle({"--command", "show clock"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(tree(target), before);
        const Bundle b = open_bundle(find_bundle(out_));
        ASSERT_EQ(b.manifest["commands"].size(), 1u);
        EXPECT_EQ(b.manifest["commands"][0]["text"], "show clock");
        EXPECT_TRUE(b.manifest["files"].empty());
        const std::string why = link + " is a symbolic link (owner uid 65534 (nobody))";
        EXPECT_NE(b.manifest["reasons"].dump().find(why), std::string::npos)
            << b.manifest["reasons"].dump();
        for (const json &w : b.manifest["working"]) {
            EXPECT_EQ(w["status"], "untrusted") << w.dump();
        }
        expect_no_secret(b);
    }
}

// --allow-command: a command runs only when a pattern matches its whole
// text, the caller's own commands included; the others are listed and
// not run.
TEST_F(TrustTest, AllowCommandPatternsMatchTheWholeText) {
    write_cmd_spool("echo 42\necho 42 43\nxecho 1\n");
    const ProgramResult r =
        bundle({"--allow-command", "echo [0-9]+", "--allow-command", "show (clock|version)",
                "--command", "show clock", "--command", "show clock; reload"});
    EXPECT_EQ(r.status, 1) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    const std::pair<const char *, const char *> cases[] = {
        {"echo 42", "ok"},    {"echo 42 43", "not-allowed"},         {"xecho 1", "not-allowed"},
        {"show clock", "ok"}, {"show clock; reload", "not-allowed"},
    };
    for (const auto &[text, status] : cases) {
        const json c = command_entry(b, text);
        EXPECT_EQ(c["status"], status) << text;
        if (std::string(status) == "not-allowed") {
            EXPECT_EQ(output_of(b, c), "");  // never run
            EXPECT_EQ(c["detail"], "matches no --allow-command pattern");
        }
    }
    EXPECT_FALSE(b.manifest["complete"]);
    EXPECT_EQ(b.manifest["totals"]["commands"]["not-allowed"], 3);
    const ProgramResult bad = bundle({"--allow-command", "(open", "--command", "show clock"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--allow-command"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace bundle_test
