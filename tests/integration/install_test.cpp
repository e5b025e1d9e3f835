// The installed package as an outside project meets it: `cmake --install`
// into a temporary prefix, then a small consumer built once through the
// CMake package (find_package(tech_cli), target tech_cli::tech_cli) and
// once through pkg-config on a plain compiler line. The Debian packages
// have their own test (package_test.sh).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using tech_cli_test::ProgramOptions;
using tech_cli_test::ProgramResult;
using tech_cli_test::read_file;
using tech_cli_test::run_program;

// Both values are fixed when the test is compiled. kLibdir is used relative to an install prefix,
// so it is always joined as prefix + "/" + kLibdir, or listed next to paths such as
// "include/tech_cli.h".
const std::string kSource = TECH_CLI_SOURCE_DIR;
const std::string kLibdir = TECH_CLI_LIBDIR;

// lstat looks at the entry itself and does not follow it, so a symbolic link such as
// libtech_cli.so counts as present whatever it points to.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Resolves links and ".." so that two spellings of one directory compare equal, for example
// "/p/lib/pkgconfig/../../include" and "/p/include". A path that cannot be resolved gives an empty
// string.
std::string real(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Failure text for the assertions: cmake and compilers may report on either stream, so both are
// kept beside the status.
std::string show(const ProgramResult &r) {
    return "status " + std::to_string(r.status) + "\n--- out\n" + r.out + "--- err\n" + r.err;
}

// The directories named by the -I and -L flags of a pkg-config answer.
std::vector<std::string> flag_dirs(const std::string &flags, const std::string &flag) {
    // Splits at whitespace and keeps the tokens that begin with the flag: with "-I", the answer
    // "-I/p/include -L/p/lib -ltech_cli" yields only the resolved /p/include. The directory must
    // be attached to its flag and contain no spaces.
    std::vector<std::string> dirs;
    std::istringstream in(flags);
    for (std::string tok; in >> tok;) {
        if (tok.rfind(flag, 0) == 0) {
            dirs.push_back(real(tok.substr(flag.size())));
        }
    }
    return dirs;
}

// Every test gets its own complete install, so one test can change its prefix without affecting
// another. A fatal failure in SetUp keeps the test body from running.
class InstallTest : public tech_cli_test::TmpdirTest {
  protected:
    void SetUp() override {
        // The base class goes first, because the prefix is placed below root().
        TmpdirTest::SetUp();
        prefix_ = root() + "/prefix";
        ProgramResult r = run_program(
            {TECH_CLI_CMAKE, "--install", tech_cli_test::binary_dir(), "--prefix", prefix_});
        ASSERT_EQ(r.status, 0) << show(r);
        // The stand-in engine is installed only on request.
        ProgramResult hs = run_program({TECH_CLI_CMAKE, "--install", tech_cli_test::binary_dir(),
                                        "--prefix", prefix_, "--component", "hostsim"});
        ASSERT_EQ(hs.status, 0) << show(hs);
    }

    // Runs a consumer program in a fresh temporary root of its own and
    // checks that its registration went to that root's command spool.
    void run_consumer(const std::string &exe, const std::string &name, ProgramOptions opt = {}) {
        // The name keeps several runs within one test apart; mkdir fails on a directory that
        // already exists, so a name can be used once per test.
        const std::string tmp = root() + "/run-" + name;
        ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
        // opt is a copy, so the caller's options do not gain this TMPDIR. It is appended last and
        // therefore also replaces a TMPDIR the caller had set.
        opt.env.emplace_back("TMPDIR", tmp);
        ProgramResult r = run_program({exe, TECH_CLI_VERSION, prefix_}, opt);
        ASSERT_EQ(r.status, 0) << show(r);
        // Compares the whole file, so a second registration or a leftover line fails as well as a
        // missing one.
        EXPECT_EQ(read_file(tmp + "/mng/tech_support/.tech_cmd.txt"), "show consumer status\n");
    }

    std::string prefix_;
};

TEST_F(InstallTest, InstallsTheLibraryHeadersPackageFilesAndPrograms) {
    // Paths are relative to the prefix. Libraries and package files follow kLibdir, while the
    // systemd and tmpfiles.d entries are expected under plain "lib" whatever kLibdir is.
    const std::vector<std::string> files = {
        kLibdir + "/libtech_cli.so", kLibdir + "/libtech_cli.so.1",
        kLibdir + "/libtech_cli.so." TECH_CLI_VERSION, std::string("include/tech_cli.h"),
        std::string("include/tech_cli_engine.h"), std::string("include/tech_cli_version.h"),
        kLibdir + "/cmake/tech_cli/tech_cliConfig.cmake",
        kLibdir + "/cmake/tech_cli/tech_cliConfigVersion.cmake",
        kLibdir + "/cmake/tech_cli/tech_cliTargets.cmake", kLibdir + "/pkgconfig/tech_cli.pc",
        std::string("bin/tech-collector"), std::string("bin/tech-reg"), std::string("bin/techsh"),
        std::string("share/man/man1/tech-reg.1.gz"), std::string("share/man/man1/techsh.1.gz"),
        std::string("share/man/man8/tech-collector.8.gz"),
        std::string("share/man/man3/libtech_cli.3.gz"),
        std::string("lib/systemd/system/tech-collector.service"),
        std::string("lib/tmpfiles.d/tech-cli.conf"),
        std::string("share/doc/tech-cli-tools/copyright"),
        // the hostsim component
        kLibdir + "/libtech_cli_hostsim.so", std::string("include/hostsim.h"),
        kLibdir + "/cmake/tech_cli/tech_cliHostsimTargets.cmake"};
    for (const std::string &rel : files) {
        EXPECT_TRUE(exists(prefix_ + "/" + rel)) << rel;
    }
    EXPECT_NE(read_file(prefix_ + "/include/tech_cli_version.h")
                  .find("#define TECH_CLI_VERSION_STRING \"" TECH_CLI_VERSION "\""),
              std::string::npos);
}

// Lists the regular files and links below a directory, relative to it.
void list_tree(const std::string &dir, const std::string &rel, std::vector<std::string> *out) {
    // The first call passes an empty rel, and each level adds "/name". A directory that cannot be
    // opened adds nothing, so a missing tree shows up as an empty list.
    DIR *d = opendir((dir + rel).c_str());
    if (d == nullptr) {
        return;
    }
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st;
        const std::string sub = rel + "/" + name;
        // With lstat, a link to a directory is listed as an entry and not entered, so links cannot
        // lead the walk out of the tree or round in a loop.
        if (lstat((dir + sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            list_tree(dir, sub, out);
        } else {
            // Drops the leading slash: "/include/hostsim.h" becomes "include/hostsim.h", the form
            // the expected lists use.
            out->push_back(sub.substr(1));
        }
    }
    closedir(d);
}

// "--component hostsim" alone installs the stand-in engine and nothing else.
TEST_F(InstallTest, HostsimComponentInstallsOnlyTheStandIn) {
    // Needs a prefix of its own, since SetUp has already put the full install into prefix_.
    const std::string only = root() + "/hostsim-only";
    ProgramResult r = run_program({TECH_CLI_CMAKE, "--install", tech_cli_test::binary_dir(),
                                   "--prefix", only, "--component", "hostsim"});
    ASSERT_EQ(r.status, 0) << show(r);
    std::vector<std::string> files;
    list_tree(only, "", &files);
    std::sort(files.begin(), files.end());
    std::vector<std::string> want = {std::string("include/hostsim.h"),
                                     kLibdir + "/cmake/tech_cli/tech_cliHostsimTargets.cmake",
                                     kLibdir + "/libtech_cli_hostsim.so"};
    // The first loop reports files that should not be there, the second those that are missing.
    // The skipped name ends in "-" after "Targets", so tech_cliHostsimTargets.cmake itself is
    // still checked.
    for (const std::string &f : files) {
        if (f.find("tech_cliHostsimTargets-") != std::string::npos) {
            continue;  // the per-configuration part of the export
        }
        EXPECT_NE(std::find(want.begin(), want.end(), f), want.end()) << f;
    }
    for (const std::string &f : want) {
        EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f;
    }
}

// The service unit starts the collector installed beside it.
TEST_F(InstallTest, ServiceUnitNamesTheInstalledCollector) {
    const std::string unit = read_file(prefix_ + "/lib/systemd/system/tech-collector.service");
    // The line feeds on both sides make this a match of the whole line, so extra arguments or a
    // longer path would fail.
    EXPECT_NE(unit.find("\nExecStart=" + prefix_ + "/bin/tech-collector\n"), std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nEnvironment=TMPDIR=/run/tech-cli\n"), std::string::npos) << unit;
}

TEST_F(InstallTest, ConsumerBuildsThroughTheCMakePackage) {
    const std::string build = root() + "/consumer-build";
    // The prefix path leads find_package to this install, and turning the package registry off
    // keeps a copy registered by the user from being found instead.
    ProgramResult cfg =
        run_program({TECH_CLI_CMAKE, "-S", kSource + "/tests/integration/consumer", "-B", build,
                     "-DCMAKE_PREFIX_PATH=" + prefix_, "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
                     "-DCMAKE_C_COMPILER=" TECH_CLI_CC, "-DCMAKE_C_FLAGS=" TECH_CLI_CFLAGS,
                     "-DTECH_CLI_CONSUMER_HOSTSIM=ON"});
    ASSERT_EQ(cfg.status, 0) << show(cfg);
    ProgramResult make = run_program({TECH_CLI_CMAKE, "--build", build});
    ASSERT_EQ(make.status, 0) << show(make);

    // No library path is set here: by default CMake records the directories of linked shared
    // libraries in programs run from the build tree.
    run_consumer(build + "/consumer", "cmake");

    const std::string tmp = root() + "/run-cli";
    ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
    ProgramOptions opt;
    opt.env.emplace_back("TMPDIR", tmp);
    ProgramResult cli = run_program({build + "/consumer_cli"}, opt);
    EXPECT_EQ(cli.status, 0) << show(cli);
}

TEST_F(InstallTest, ConsumerBuildsThroughPkgConfig) {
    const std::string pkg_config = TECH_CLI_PKG_CONFIG;
    if (pkg_config.empty()) {
        GTEST_SKIP() << "pkg-config is not installed";
    }
    ProgramOptions opt;
    // pkg-config searches this path before its default directories, so a tech_cli installed on the
    // system does not answer in place of the one under test.
    opt.env.emplace_back("PKG_CONFIG_PATH", prefix_ + "/" + kLibdir + "/pkgconfig");
    ProgramResult flags = run_program({pkg_config, "--cflags", "--libs", "tech_cli"}, opt);
    ASSERT_EQ(flags.status, 0) << show(flags);
    // Equality with a one-element list also rejects any additional -I directory; both sides are
    // resolved, so only the directory matters and not its spelling.
    EXPECT_EQ(flag_dirs(flags.out, "-I"), std::vector<std::string>{real(prefix_ + "/include")})
        << flags.out;
    EXPECT_EQ(flag_dirs(flags.out, "-L"), std::vector<std::string>{real(prefix_ + "/" + kLibdir)})
        << flags.out;
    ProgramResult version = run_program({pkg_config, "--modversion", "tech_cli"}, opt);
    EXPECT_EQ(version.out, TECH_CLI_VERSION "\n");

    // What a user types, with the compiler and flags of this build.
    const std::string exe = root() + "/consumer-pc";
    opt.env.emplace_back("CC", TECH_CLI_CC);
    opt.env.emplace_back("CFLAGS", TECH_CLI_CFLAGS);
    opt.env.emplace_back("PKG_CONFIG", pkg_config);
    // After the command string, "sh" becomes $0, exe $1 and the source file $2. $CFLAGS and the
    // pkg-config answer are left unquoted so that they split into separate arguments. opt still
    // carries PKG_CONFIG_PATH, which the nested pkg-config call needs.
    ProgramResult cc = run_program(
        {"sh", "-c", "\"$CC\" $CFLAGS -o \"$1\" \"$2\" $(\"$PKG_CONFIG\" --cflags --libs tech_cli)",
         "sh", exe, kSource + "/tests/integration/consumer/consumer.c"},
        opt);
    ASSERT_EQ(cc.status, 0) << show(cc);

    // Fresh options keep the build variables away from the consumer. The loader does not search
    // the temporary prefix by default, hence LD_LIBRARY_PATH.
    ProgramOptions run;
    run.env.emplace_back("LD_LIBRARY_PATH", prefix_ + "/" + kLibdir);
    run_consumer(exe, "pkg-config", run);
}

// `make demo` builds through cmake/quiet_run.sh: one line names the log,
// the build's own output goes there, and a failed build shows it in full.
class QuietRunTest : public tech_cli_test::TmpdirTest {};

TEST_F(QuietRunTest, KeepsTheOutputInTheLogAndShowsItOnFailure) {
    const std::string script = kSource + "/cmake/quiet_run.sh";
    // The test does not create "logs" itself before handing this path to the script.
    const std::string log = root() + "/logs/build.log";
    ProgramResult ok = run_program(
        {"bash", script, log, "Building", "sh", "-c", "echo compiling; echo warning >&2"});
    EXPECT_EQ(ok.status, 0) << show(ok);
    EXPECT_EQ(ok.out, "Building (output in " + log + ") ...\n");
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(read_file(log), "compiling\nwarning\n");

    // Uses the same log again: the expected error text holds only this run's two lines, so the
    // script has to start the log afresh and not append. The command's own status, 3, must come
    // through as the script's status.
    ProgramResult bad = run_program({"bash", script, log, "Building", "sh", "-c",
                                     "echo step one; echo 'error: it broke' >&2; exit 3"});
    EXPECT_EQ(bad.status, 3) << show(bad);
    EXPECT_EQ(bad.out, "Building (output in " + log + ") ...\n");
    EXPECT_EQ(bad.err, "Building failed (status 3); its output, also in " + log +
                           ":\nstep one\nerror: it broke\n");
}

}  // namespace
