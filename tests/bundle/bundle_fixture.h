// Fixture of the tech-bundle tests: a fresh TMPDIR with the runner script,
// an output folder, and writers for the store and the spools.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "bundle_util.h"

namespace bundle_test {

class BundleTest : public tech_cli_test::TmpdirTest {
  protected:
    void SetUp() override {
        TmpdirTest::SetUp();
        runner_ = root() + "/run.sh";
        out_ = root() + "/out";
        write_executable(runner_, kRunnerScript);
        mkdir(out_.c_str(), 0755);
        // Root's own and closed to others whatever the umask: a working
        // directory that tech-bundle trusts.
        for (const std::string &dir : {root() + "/mng", workdir()}) {
            mkdir(dir.c_str(), 0755);
            chmod(dir.c_str(), 0755);
        }
    }

    // Options every run takes: the test's runner and output folder.
    std::vector<std::string> base_args() const { return {"--cli", runner_, "--output-dir", out_}; }
    ProgramResult bundle(std::vector<std::string> extra, int timeout_s = 60) const {
        std::vector<std::string> args = base_args();
        args.insert(args.end(), extra.begin(), extra.end());
        return run_bundle(args, timeout_s);
    }
    void write_store(const std::string &text) const {
        tech_cli_test::write_file(workdir() + "/.tech_collected.txt", text);
    }
    void write_cmd_spool(const std::string &text) const {
        tech_cli_test::write_file(workdir() + "/.tech_cmd.txt", text);
    }
    void write_dump_spool(const std::string &text) const {
        tech_cli_test::write_file(workdir() + "/.tech_dump.txt", text);
    }
    std::string runner_;
    std::string out_;
};

}  // namespace bundle_test
