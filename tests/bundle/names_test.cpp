// The bundle's names and modes: a name reserved before any work, unique
// within a second, that nobody can take over or fill in advance, with the
// label and the redaction mark in it; members readable by root alone once
// extracted.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

class NamesTest : public BundleTest {
  protected:
    // Starts tech-bundle in the background, its output to files.
    pid_t start(const std::vector<std::string> &extra, const std::string &tag) const {
        return start_bundle(extra, "stderr." + tag, 60);
    }
    std::vector<std::string> archives() const {
        std::vector<std::string> found;
        for (const std::string &n : list_dir(out_)) {
            if (!archive_suffix_of(n).empty()) {
                found.push_back(n);
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }
};

std::string host_for_file() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string safe;
    for (const char *p = host; *p != '\0' && safe.size() < 64; ++p) {
        const bool plain =
            std::isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '.' || *p == '_';
        safe += plain ? *p : '_';
    }
    return safe.empty() ? "localhost" : safe;
}

std::string regex_quoted(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

TEST_F(NamesTest, NameCarriesLabelSuffixAndRedactionMark) {
    const std::string host = regex_quoted(host_for_file());
    const std::string stamp = "[0-9]{8}T[0-9]{6}Z-[0-9a-f]{6}";
    const std::string label64(64, 'L');
    struct Case {
        std::vector<std::string> args;
        std::string name;  // a pattern
        const char *label;
    };
    const std::string zst = "\\.tar\\.zst";
    const Case cases[] = {
        {{}, "tech-support-" + host + "-" + stamp + zst, nullptr},
        {{"--label", "CASE-42"}, "tech-support-" + host + "-CASE-42-" + stamp + zst, "CASE-42"},
        {{"--case-id", "x.y_z", "--no-redact"},
         "tech-support-" + host + "-x\\.y_z-" + stamp + "-unredacted" + zst,
         "x.y_z"},
        {{"--label", label64},
         "tech-support-" + host + "-" + label64 + "-" + stamp + zst,
         label64.c_str()},
        // The compression's suffix follows the whole name.
        {{"--label", "G", "--no-redact", "--compression", "gzip"},
         "tech-support-" + host + "-G-" + stamp + "-unredacted\\.tar\\.gz",
         "G"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_tool({"rm", "-rf", out_});
        mkdir(out_.c_str(), 0755);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--command", "show clock"});
        const ProgramResult r = bundle(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> names = archives();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(std::regex_match(names[0], std::regex(c.name))) << names[0];
        const Bundle b = open_bundle(out_ + "/" + names[0]);  // the top folder is the name
        if (c.label == nullptr) {
            EXPECT_TRUE(b.manifest["options"]["label"].is_null());
        } else {
            EXPECT_EQ(b.manifest["options"]["label"], c.label);
        }
    }
}

TEST_F(NamesTest, LabelsOutsideTheSafeSetAreUsageErrors) {
    for (const std::string &label :
         {std::string(""), std::string("../up"), std::string("a/b"), std::string("-lead"),
          std::string(".hidden"), std::string("a b"), std::string("caf\xc3\xa9"),
          std::string("x\ny"), std::string(65, 'L')}) {
        const ProgramResult r = bundle({"--label", label, "--command", "show clock"});
        EXPECT_EQ(r.status, 2) << label;
        EXPECT_NE(r.err.find("--label"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(list_dir(out_).empty());
}

// Runs started in the same second each get a name of their own.
TEST_F(NamesTest, RunsOfOneSecondGetNamesOfTheirOwn) {
    constexpr int kRuns = 4;
    std::vector<pid_t> pids;
    for (int i = 0; i < kRuns; ++i) {
        pids.push_back(start({"--command", "show clock", "--quiet"}, std::to_string(i)));
    }
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_EQ(tech_cli_test::wait_child(pids[i], static_cast<int>(60000 * slow_factor())), 0)
            << tech_cli_test::read_file(root() + "/stderr." + std::to_string(i));
    }
    const std::vector<std::string> names = archives();
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kRuns));
    for (const std::string &n : names) {
        EXPECT_TRUE(tech_cli_test::exists(out_ + "/" + n + ".sha256")) << n;
    }
    EXPECT_EQ(list_dir(out_).size(), 2u * kRuns);
}

// Another user who sees the partial archive and creates the names it will
// take: the archive's or the checksum's name costs a new suffix, a
// checksum partial is never written through or taken over. What they
// planted stays as it was.
TEST_F(NamesTest, NamesPlantedDuringTheRunAreNeverTakenOver) {
    const std::string victim = root() + "/victim";
    struct Case {
        const char *planted;  // appended to the archive's name
        bool as_link;         // a symbolic link to the victim rather than a file
    };
    const Case cases[] = {
        {"", false},
        {".sha256.partial", false},
        {".sha256.partial", true},
        {".sha256", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.planted) + (c.as_link ? " (link)" : ""));
        run_tool({"rm", "-rf", out_, root() + "/pids"});
        mkdir(out_.c_str(), 0777);
        tech_cli_test::write_file(victim, "victim\n");
        const pid_t pid = start({"--command", "hang"}, "plant");
        ASSERT_TRUE(tech_cli_test::wait_until(
            [&] { return !tech_cli_test::read_file(root() + "/pids").empty(); },
            static_cast<int>(20000 * slow_factor())));
        const std::vector<std::string> names = list_dir(out_);
        ASSERT_EQ(names.size(), 1u);
        const std::string partial = names[0];
        ASSERT_EQ(partial.substr(partial.size() - 8), ".partial");
        const std::string name = out_ + "/" + partial.substr(0, partial.size() - 8);
        const std::string planted = name + c.planted;
        if (c.as_link) {
            ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        } else {
            tech_cli_test::write_file(planted, "another user's\n");
            ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
        }
        kill(pid, SIGTERM);  // finishes the bundle now
        const int status = tech_cli_test::wait_child(pid, static_cast<int>(30000 * slow_factor()));
        const std::string err = tech_cli_test::read_file(root() + "/stderr.plant");
        EXPECT_EQ(status, 1) << err;  // stopped by the signal: incomplete
        EXPECT_EQ(tech_cli_test::read_file(victim), "victim\n");
        if (!c.as_link) {
            EXPECT_EQ(tech_cli_test::read_file(planted), "another user's\n");
        }
        struct stat st {};
        ASSERT_EQ(lstat(planted.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.as_link ? 0u : 65534u);
        // The archive is whole under a name of root's, with its checksum.
        std::vector<std::string> mine;
        for (const std::string &n : archives()) {
            if (out_ + "/" + n != planted) {
                mine.push_back(n);
            }
        }
        ASSERT_EQ(mine.size(), 1u) << err;
        EXPECT_EQ(archive_suffix_of(mine[0]), ".tar.zst");  // a new name keeps it
        const std::string archive = out_ + "/" + mine[0];
        ASSERT_EQ(lstat(archive.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(tech_cli_test::mode_of(archive), 0600u);
        ASSERT_EQ(lstat((archive + ".sha256").c_str(), &st), 0) << err;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        tech_cli_test::ProgramOptions in_out;
        in_out.cwd = out_;
        const ProgramResult sum = run_tool({"sha256sum", "-c", mine[0] + ".sha256"}, in_out);
        EXPECT_EQ(sum.status, 0) << sum.out << sum.err;
        for (const std::string &n : list_dir(out_)) {
            EXPECT_EQ(n.find(".partial") == std::string::npos || out_ + "/" + n == planted, true)
                << "left behind: " << n;
        }
    }
}

// An output folder that cannot take the bundle is said before anything
// else: no registration is read (no lock file made), no command runs.
TEST_F(NamesTest, UnusableOutputFolderIsSaidBeforeAnyWork) {
    const std::string marker = root() + "/ran";
    const std::string runner = root() + "/marking.sh";
    write_executable(runner, "#!/bin/sh\necho \"$1\" >> " + marker + "\n");
    write_cmd_spool("show clock\n");
    tech_cli_test::write_file(root() + "/plain", "x");
    for (const std::string &dir : {root() + "/absent", root() + "/plain"}) {
        const ProgramResult r =
            run_bundle({"--cli", runner, "--output-dir", dir, "--command", "show version"});
        EXPECT_EQ(r.status, 3) << dir;
        EXPECT_NE(r.err.find(dir), std::string::npos) << r.err;
    }
    EXPECT_FALSE(tech_cli_test::exists(marker));
    EXPECT_FALSE(tech_cli_test::exists(workdir() + "/.tech_cmd.lock"));
    EXPECT_FALSE(tech_cli_test::exists(workdir() + "/.tech_dump.lock"));
}

}  // namespace
}  // namespace bundle_test
