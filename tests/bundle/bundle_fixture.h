// Fixture of the tech-bundle tests: a fresh TMPDIR with the runner script,
// an output folder, and writers for the store and the spools.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bundle_util.h"
#include "process.h"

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

    // Starts tech-bundle in the background with the options every run takes
    // and extra, its stderr to root()/err_name; the child is stopped by an
    // alarm after alarm_s seconds (stretched under memcheck).
    pid_t start_bundle(const std::vector<std::string> &extra, const std::string &err_name,
                       unsigned alarm_s) const {
        std::vector<std::string> args = {TECH_BUNDLE_PATH};
        for (const std::string &a : base_args()) {
            args.push_back(a);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string err = root() + "/" + err_name;
        return tech_cli_test::fork_child([args, err, alarm_s] {
            alarm(static_cast<unsigned>(alarm_s * slow_factor()));
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            std::vector<char *> argv;
            for (const std::string &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            return 127;
        });
    }
    // How far pid has read the file at path (its descriptor's offset), or -1.
    static long long read_offset(pid_t pid, const std::string &path) {
        const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        for (const std::string &n : list_dir(fd_dir)) {
            char target[4096] = {};
            const ssize_t len = readlink((fd_dir + "/" + n).c_str(), target, sizeof target - 1);
            if (len > 0 && std::string(target, static_cast<std::size_t>(len)) == path) {
                const std::string info =
                    tech_cli_test::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + n);
                return std::atoll(info.c_str() + info.find("pos:") + 4);
            }
        }
        return -1;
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
