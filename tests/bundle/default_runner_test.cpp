// Without --cli, tech-bundle runs the techsh installed beside it, else the
// one on PATH; a folder of that name beside it (as in a build tree, where
// techsh is built in tools/techsh/) is no runner.
#include <sys/stat.h>

#include <cstdlib>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

class DefaultRunnerTest : public BundleTest {};

TEST_F(DefaultRunnerTest, ARegularTechshBesideElseTheOneOnPath) {
    struct Case {
        const char *name;
        bool beside_is_folder;  // else a runner script beside
        const char *answer;     // from the runner that must be used
    };
    const Case cases[] = {
        {"script beside", false, "beside"},
        {"folder beside", true, "on path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = root() + "/" + (c.beside_is_folder ? "f" : "s");
        const std::string bin = dir + "/bin";
        const std::string path_dir = dir + "/path";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path_dir.c_str(), 0755), 0);
        ASSERT_EQ(run_tool({"cp", TECH_BUNDLE_PATH, bin + "/tech-bundle"}).status, 0);
        if (c.beside_is_folder) {
            ASSERT_EQ(mkdir((bin + "/techsh").c_str(), 0755), 0);
        } else {
            write_executable(bin + "/techsh", "#!/bin/sh\necho beside\n");
        }
        write_executable(path_dir + "/techsh", "#!/bin/sh\necho on path\n");
        const std::string out = dir + "/out";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        tech_cli_test::ProgramOptions opt;
        opt.env = {{"PATH", path_dir + ":" + std::getenv("PATH")}};
        const ProgramResult r = tech_cli_test::run_program(
            {bin + "/tech-bundle", "--output-dir", out, "--no-registrations", "--command", "x"},
            opt);
        ASSERT_EQ(r.status, 0) << r.err;
        const Bundle b = open_bundle(find_bundle(out));
        EXPECT_EQ(command_output(b, "x"), std::string(c.answer) + "\n");
    }
}

}  // namespace
}  // namespace bundle_test
