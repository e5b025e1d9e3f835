// The installed package as an outside project meets it: `cmake --install`
// into a temporary prefix, then a small consumer built once through the
// CMake package (find_package(tech_cli), target tech_cli::tech_cli) and
// once through pkg-config on a plain compiler line; and the DEB package
// that cpack makes from this build.
#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "test_support.h"

namespace {

using tech_cli_test::ProgramOptions;
using tech_cli_test::ProgramResult;
using tech_cli_test::read_file;
using tech_cli_test::run_program;

const std::string kSource = TECH_CLI_SOURCE_DIR;
const std::string kLibdir = TECH_CLI_LIBDIR;

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string real(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string show(const ProgramResult &r) {
    return "status " + std::to_string(r.status) + "\n--- out\n" + r.out + "--- err\n" + r.err;
}

// The directories named by the -I and -L flags of a pkg-config answer.
std::vector<std::string> flag_dirs(const std::string &flags, const std::string &flag) {
    std::vector<std::string> dirs;
    std::istringstream in(flags);
    for (std::string tok; in >> tok;) {
        if (tok.rfind(flag, 0) == 0) {
            dirs.push_back(real(tok.substr(flag.size())));
        }
    }
    return dirs;
}

class InstallTest : public tech_cli_test::TmpdirTest {
  protected:
    void SetUp() override {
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
        const std::string tmp = root() + "/run-" + name;
        ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
        opt.env.emplace_back("TMPDIR", tmp);
        ProgramResult r = run_program({exe, TECH_CLI_VERSION, prefix_}, opt);
        ASSERT_EQ(r.status, 0) << show(r);
        EXPECT_EQ(read_file(tmp + "/mng/tech_support/.tech_cmd.txt"), "show consumer status\n");
    }

    std::string prefix_;
};

TEST_F(InstallTest, InstallsTheLibraryHeadersPackageFilesAndPrograms) {
    const std::vector<std::string> files = {
        kLibdir + "/libtech_cli.so", kLibdir + "/libtech_cli.so.1",
        kLibdir + "/libtech_cli.so." TECH_CLI_VERSION, std::string("include/tech_cli.h"),
        std::string("include/tech_cli_engine.h"), std::string("include/tech_cli_version.h"),
        kLibdir + "/cmake/tech_cli/tech_cliConfig.cmake",
        kLibdir + "/cmake/tech_cli/tech_cliConfigVersion.cmake",
        kLibdir + "/cmake/tech_cli/tech_cliTargets.cmake", kLibdir + "/pkgconfig/tech_cli.pc",
        std::string("bin/tech-collector"), std::string("bin/tech-reg"),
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

TEST_F(InstallTest, ConsumerBuildsThroughTheCMakePackage) {
    const std::string build = root() + "/consumer-build";
    ProgramResult cfg =
        run_program({TECH_CLI_CMAKE, "-S", kSource + "/tests/integration/consumer", "-B", build,
                     "-DCMAKE_PREFIX_PATH=" + prefix_, "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
                     "-DCMAKE_C_COMPILER=" TECH_CLI_CC, "-DCMAKE_C_FLAGS=" TECH_CLI_CFLAGS,
                     "-DTECH_CLI_CONSUMER_HOSTSIM=ON"});
    ASSERT_EQ(cfg.status, 0) << show(cfg);
    ProgramResult make = run_program({TECH_CLI_CMAKE, "--build", build});
    ASSERT_EQ(make.status, 0) << show(make);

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
    opt.env.emplace_back("PKG_CONFIG_PATH", prefix_ + "/" + kLibdir + "/pkgconfig");
    ProgramResult flags = run_program({pkg_config, "--cflags", "--libs", "tech_cli"}, opt);
    ASSERT_EQ(flags.status, 0) << show(flags);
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
    ProgramResult cc = run_program(
        {"sh", "-c", "\"$CC\" $CFLAGS -o \"$1\" \"$2\" $(\"$PKG_CONFIG\" --cflags --libs tech_cli)",
         "sh", exe, kSource + "/tests/integration/consumer/consumer.c"},
        opt);
    ASSERT_EQ(cc.status, 0) << show(cc);

    ProgramOptions run;
    run.env.emplace_back("LD_LIBRARY_PATH", prefix_ + "/" + kLibdir);
    run_consumer(exe, "pkg-config", run);
}

class PackageTest : public tech_cli_test::TmpdirTest {};

TEST_F(PackageTest, CpackMakesADebWithTheDevelopmentFiles) {
    const std::string dpkg_deb = TECH_CLI_DPKG_DEB;
    if (dpkg_deb.empty()) {
        GTEST_SKIP() << "dpkg-deb is not installed";
    }
    const std::string out = root() + "/pkg";
    ProgramResult pack =
        run_program({TECH_CLI_CPACK, "-G", "DEB", "--config",
                     tech_cli_test::binary_dir() + "/CPackConfig.cmake", "-B", out});
    ASSERT_EQ(pack.status, 0) << show(pack);
    std::string deb;
    DIR *dir = opendir(out.c_str());
    ASSERT_NE(dir, nullptr);
    for (dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.substr(name.size() - 4) == ".deb") {
            deb = out + "/" + name;
        }
    }
    closedir(dir);
    ASSERT_FALSE(deb.empty()) << show(pack);

    ProgramResult list = run_program({dpkg_deb, "-c", deb});
    ASSERT_EQ(list.status, 0) << show(list);
    const std::vector<std::string> entries = {
        "./usr/" + kLibdir + "/libtech_cli.so." TECH_CLI_VERSION,
        "./usr/" + kLibdir + "/libtech_cli.so.1 -> ",
        "./usr/include/tech_cli.h",
        "./usr/include/tech_cli_engine.h",
        std::string("./usr/include/tech_cli_version.h"),
        "./usr/" + kLibdir + "/pkgconfig/tech_cli.pc",
        "./usr/" + kLibdir + "/cmake/tech_cli/tech_cliConfig.cmake",
        "./usr/" + kLibdir + "/cmake/tech_cli/tech_cliTargets.cmake"};
    for (const std::string &path : entries) {
        EXPECT_NE(list.out.find(path), std::string::npos) << path << "\n" << list.out;
    }
    // The stand-in engine is for off-device tests and stays out of the package.
    EXPECT_EQ(list.out.find("hostsim"), std::string::npos) << list.out;
}

}  // namespace
