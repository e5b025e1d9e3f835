// Redaction through the real tech-bundle: dump files and working files
// redacted line by line, files that are not text copied as they are and
// marked (or left out with --no-binary), the manifest's runner words and
// pattern count, rule counts per member, the on/off state, and escaped
// banners in the transcript.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../fault/fault_util.h"
#include "bundle_fixture.h"
#include "runtime/working_names.h"

namespace bundle_test {
namespace {

class RedactionBundleTest : public BundleTest {
  protected:
    std::string at(const std::string &name) const { return root() + "/" + name; }
    void register_dumps(const std::vector<std::string> &paths) const {
        std::string spool;
        for (const std::string &p : paths) {
            spool += p + "\n";
        }
        write_dump_spool(spool);
    }
    // What must never reach any member of the bundle.
    static void expect_absent(const Bundle &b, const std::vector<std::string> &members,
                              const std::string &secret) {
        for (const std::string &m : members) {
            EXPECT_EQ(b.file(m).find(secret), std::string::npos) << m << ": " << secret;
        }
    }
};

const char kGzip[] = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03password=GZSECRET\n";

TEST_F(RedactionBundleTest, TextFilesAreRedactedAndOthersMarked) {
    tech_cli_test::write_file(at("startup-config"),
                              "hostname r1\nenable secret 9 $9$nhEmQVczB7dqsO$X.HsgL6x1il\n"
                              "snmp-server community DUMPCOMM RO\n");
    tech_cli_test::write_file(at("core.gz"), std::string(kGzip, sizeof kGzip - 1));
    const std::string nul("log line\0password=NULSECRET\n", 28);
    tech_cli_test::write_file(at("binary.log"), nul);
    // A line too long to check, with a secret near its end, between two
    // ordinary ones.
    tech_cli_test::write_file(
        at("huge.log"), "first\n" + std::string(2 << 20, 'x') + " password=HUGESECRET\nlast\n");
    register_dumps({at("startup-config"), at("core.gz"), at("binary.log"), at("huge.log")});
    tech_cli_test::write_file(root() + tech_cli::kDebugLogName,
                              "2026-12-25 dbg: connect to https://ops:DBGSECRET@10.0.0.1/\n");
    const ProgramResult r = bundle({});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));

    const json cfg = file_entry(b, at("startup-config"));
    EXPECT_EQ(cfg["status"], "copied");
    EXPECT_EQ(cfg["redaction"], "redacted");
    EXPECT_EQ(b.file(cfg["member"]),
              "hostname r1\nenable secret 9 <redacted>\nsnmp-server community <redacted> RO\n");
    EXPECT_EQ(cfg["size"], b.file(cfg["member"]).size());
    EXPECT_EQ(cfg["redactions"], 2);
    EXPECT_EQ(cfg["redaction_rules"]["snmp-community"], 1);
    EXPECT_EQ(cfg["redaction_rules"]["enable-secret"], 1);

    // Not text: copied byte for byte and said so.
    for (const char *name : {"core.gz", "binary.log"}) {
        const json f = file_entry(b, at(name));
        EXPECT_EQ(f["status"], "copied") << name;
        EXPECT_EQ(f["redaction"], "not-redacted") << name;
        EXPECT_EQ(b.file(f["member"]), tech_cli_test::read_file(at(name))) << name;
    }
    EXPECT_EQ(b.manifest["redaction"]["not_redacted"].size(), 2u);

    const json huge = file_entry(b, at("huge.log"));
    EXPECT_EQ(b.file(huge["member"]),
              "first\n<redacted: a line of " + std::to_string((2 << 20) + 20) +
                  " bytes was not checked: longer than the bound of 1048576 bytes>\nlast\n");
    EXPECT_EQ(huge["redaction_rules"]["unchecked-line"], 1);

    const json dbg = b.manifest["working"][0];
    ASSERT_EQ(dbg["member"], "working/.tech_cli_dbg.txt");
    EXPECT_EQ(b.file(dbg["member"]),
              "2026-12-25 dbg: connect to https://ops:<redacted>@10.0.0.1/\n");
    EXPECT_EQ(dbg["redaction"], "redacted");

    expect_absent(b, {cfg["member"], huge["member"], dbg["member"], "manifest.json", "index.html"},
                  "SECRET");
    expect_absent(b, {cfg["member"]}, "DUMPCOMM");
    // The page says which files went in as they are, and the rules.
    const std::string page = b.file("index.html");
    EXPECT_NE(page.find("class=\"not-redacted\">not-redacted"), std::string::npos);
    EXPECT_NE(page.find("snmp-community 1"), std::string::npos);
    EXPECT_NE(page.find("2 files not redacted"), std::string::npos);
}

TEST_F(RedactionBundleTest, NoBinaryLeavesOutWhatCannotBeRedacted) {
    tech_cli_test::write_file(at("core.gz"), std::string(kGzip, sizeof kGzip - 1));
    tech_cli_test::write_file(at("app.log"), "password=APPSECRET\n");
    register_dumps({at("core.gz"), at("app.log")});
    const ProgramResult r = bundle({"--no-binary"});
    ASSERT_EQ(r.status, 0) << r.err;  // a choice of the caller, not a gap
    const Bundle b = open_bundle(find_bundle(out_));
    const json gz = file_entry(b, at("core.gz"));
    EXPECT_EQ(gz["status"], "left-out");
    EXPECT_TRUE(gz["member"].is_null());
    EXPECT_NE(gz["detail"].get<std::string>().find("gzip"), std::string::npos);
    EXPECT_EQ(b.manifest["totals"]["files"]["left-out"], 1);
    EXPECT_EQ(b.file(file_entry(b, at("app.log"))["member"]), "password=<redacted>\n");
    EXPECT_NE(b.file("index.html").find("left-out"), std::string::npos);
}

// The runner's words are recorded redacted, the extra patterns only by
// their number; per-command rule counts and the state are recorded.
TEST_F(RedactionBundleTest, ManifestHoldsNoSecretOfTheCommandLine) {
    tech_cli_test::write_file(root() + "/config.txt", "enable password cisco123\nserial XYZ-1\n");
    const ProgramResult r = run_bundle({"--cli", "env password=CLISECRET " + runner_,
                                        "--output-dir", out_, "--command", "show running-config",
                                        "--redact", "serial (\\S+)", "--redact", "PATTERNSECRET"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    const std::string manifest = b.file("manifest.json");
    EXPECT_EQ(manifest.find("CLISECRET"), std::string::npos);
    EXPECT_EQ(manifest.find("PATTERNSECRET"), std::string::npos);
    EXPECT_EQ(manifest.find("serial (\\\\S+)"), std::string::npos);
    EXPECT_EQ(b.manifest["options"]["cli"],
              (std::vector<std::string>{"env", "password=<redacted>", runner_}));
    EXPECT_EQ(b.manifest["options"]["redact_patterns"], 2);
    const json cmd = command_entry(b, "show running-config");
    EXPECT_EQ(cmd["redactions"], 2);
    EXPECT_EQ(cmd["redaction_rules"], (json{{"enable-secret", 1}, {"pattern-1", 1}}));
    EXPECT_EQ(b.manifest["redaction"]["enabled"], true);
    EXPECT_EQ(b.manifest["redaction"]["extra_patterns"], 2);
    EXPECT_EQ(b.manifest["redaction"]["rules"]["pattern-1"], 1);
    const std::string page = b.file("index.html");
    EXPECT_NE(page.find("enable-secret 1, pattern-1 1"), std::string::npos);
    EXPECT_NE(page.find("on: 2 replaced"), std::string::npos);
    EXPECT_EQ(page.find("CLISECRET"), std::string::npos);
}

TEST_F(RedactionBundleTest, OffIsShownAndFilesStayAsTheyAre) {
    tech_cli_test::write_file(at("app.log"), "password=KEPT\n");
    register_dumps({at("app.log")});
    const ProgramResult r = run_bundle(
        {"--cli", "env password=CLISECRET " + runner_, "--output-dir", out_, "--no-redact"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    const json f = file_entry(b, at("app.log"));
    EXPECT_EQ(b.file(f["member"]), "password=KEPT\n");
    EXPECT_TRUE(f["redaction"].is_null());
    EXPECT_EQ(b.manifest["redaction"]["enabled"], false);
    // The command line is still recorded through the default rules.
    EXPECT_EQ(b.file("manifest.json").find("CLISECRET"), std::string::npos);
    EXPECT_NE(b.file("index.html").find(">off</span>"), std::string::npos);
}

// A file whose redacted copy would not fit in the output folder is left
// out and the bundle incomplete, never copied unredacted.
TEST_F(RedactionBundleTest, NoRoomForARedactedCopyLeavesTheFileOut) {
    const std::string fs = root() + "/small";
    const std::string result = root() + "/result";
    mkdir(fs.c_str(), 0755);
    std::string log;
    for (int i = 0; log.size() < (3u << 20); ++i) {
        log += "line " + std::to_string(i) + " password=ROOMSECRET\n";
    }
    tech_cli_test::write_file(at("big.log"), log);
    register_dumps({at("big.log")});
    // The tmpfs lives in a private mount namespace of a child, which runs
    // the bundle there and reports what it saw.
    const pid_t pid = tech_cli_test::fork_child([&] {
        alarm(static_cast<unsigned>(60 * slow_factor()));
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=1m") != 0) {
            tech_cli_test::write_file(result,
                                      std::string("mount refused: ") + std::strerror(errno));
            return fault::kChildSkip;
        }
        const ProgramResult r = run_bundle({"--cli", runner_, "--output-dir", fs});
        const std::string archive = find_bundle(fs);
        const ProgramResult list = run_tool({"tar", tar_filter(archive), "-xOf", archive});
        tech_cli_test::write_file(result, std::to_string(r.status) + "\n" + list.out);
        return 0;
    });
    int status = 0;
    ASSERT_TRUE(tech_cli_test::wait_status(pid, static_cast<int>(70000 * slow_factor()), &status));
    const std::string report = tech_cli_test::read_file(result);
    if (WIFEXITED(status) && WEXITSTATUS(status) == fault::kChildSkip) {
        GTEST_SKIP() << report;
    }
    ASSERT_EQ(report.substr(0, 2), "1\n") << report.substr(0, 300);
    EXPECT_EQ(report.find("ROOMSECRET"), std::string::npos);
    EXPECT_NE(report.find("\"status\": \"no-space\""), std::string::npos);
    EXPECT_NE(report.find("no space in the output folder"), std::string::npos);
}

// A registered text with escape sequences reaches the transcript's banner
// escaped, as on the page.
TEST_F(RedactionBundleTest, BannersEscapeControlBytes) {
    const std::string text = "show \x1b]0;owned\x07title \x1b[2J";
    write_cmd_spool(text + "\n");
    const ProgramResult r = bundle({});
    ASSERT_EQ(r.status, 1) << r.err;  // the runner does not know the command
    const Bundle b = open_bundle(find_bundle(out_));
    const std::string transcript = b.file("tech-support.txt");
    const std::string banner = transcript.substr(0, transcript.find("\r\n\r\n", 2) + 4);
    EXPECT_EQ(banner,
              "\r\n------------------ show \\x1b]0;owned\\x07title \\x1b[2J ------------------"
              "\r\n\r\n");
}

}  // namespace
}  // namespace bundle_test
