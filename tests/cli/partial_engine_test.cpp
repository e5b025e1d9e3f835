// Start-up and runs in a process whose host engine lacks one of the names
// the library uses. Each case loads a stand-in engine built without that
// name, then the library, in a child of its own (the weak references are
// resolved when the library is loaded), and drives start-up, both runs and
// the output callback there. Start-up must write one record naming the
// first missing name and register nothing, and no call may reach the
// engine; with a complete engine everything is called as usual.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tech_cli.h"
#include "test_support.h"

#ifndef TECH_CLI_LIBRARY
#define TECH_CLI_LIBRARY ""
#endif
#ifndef STUB_ENGINE_DIR
#define STUB_ENGINE_DIR ""
#endif

namespace {

using tech_cli_test::TmpdirTest;

struct Case {
    const char *lacks;  // the name the stand-in leaves out; "none" for a complete one
    const char *first_missing;
};

// Exit codes of the child beyond the engine call count.
constexpr int kLoadFailed = 100;
constexpr int kWrongResult = 101;

struct Library {
    decltype(&tech_client_init) init;
    decltype(&tech_reg_cmdlist) reg_cmdlist;
    decltype(&tech_client_add_cmd) add_cmd;
    decltype(&tech_client_execute_cmd) execute;
    decltype(&tech_unreg_cmdlist) unreg_cmdlist;
    decltype(&tech_client_execute_cmd_lumo_thread) execute_lumo;
    decltype(&tech_client_show_result) show_result;
    decltype(&tech_client_show_result_lumo_thread) show_result_lumo;
};

template <typename F>
bool resolve(void *lib, const char *name, F &out) {
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
}

// In the child: loads the stand-in globally, then the library, and drives
// every entry point that would call the engine. Exits with the number of
// engine calls made.
int drive(const std::string &stub_path) {
    alarm(10);
    void *engine = dlopen(stub_path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    void *lib = dlopen(TECH_CLI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (engine == nullptr || lib == nullptr) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return kLoadFailed;
    }
    int (*calls)() = nullptr;
    Library l{};
    if (!resolve(engine, "stub_engine_calls", calls) || !resolve(lib, "tech_client_init", l.init) ||
        !resolve(lib, "tech_reg_cmdlist", l.reg_cmdlist) ||
        !resolve(lib, "tech_client_add_cmd", l.add_cmd) ||
        !resolve(lib, "tech_client_execute_cmd", l.execute) ||
        !resolve(lib, "tech_unreg_cmdlist", l.unreg_cmdlist) ||
        !resolve(lib, "tech_client_execute_cmd_lumo_thread", l.execute_lumo) ||
        !resolve(lib, "tech_client_show_result", l.show_result) ||
        !resolve(lib, "tech_client_show_result_lumo_thread", l.show_result_lumo)) {
        return kLoadFailed;
    }
    if (l.init("cli") != 0 || l.init("cli") != -1) {
        return kWrongResult;
    }
    int display = 0;
    tech_cmd_list list;
    l.reg_cmdlist(&list);
    l.add_cmd(&list, "show clock", 10);
    l.execute(&display, &list);
    l.unreg_cmdlist(&list);
    const char *cmds[] = {"show clock", nullptr};
    l.execute_lumo(&display, &display, cmds);
    l.show_result(&display, "x", 1);
    l.show_result_lumo(nullptr, "x", 1);
    return calls();
}

class PartialEngine : public TmpdirTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PartialEngine, StartUpNamesTheFirstMissingNameAndNothingCallsTheEngine) {
    const Case &c = GetParam();
    const std::string stub = std::string(STUB_ENGINE_DIR) + "/libstub_engine_" + c.lacks + ".so";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _exit(drive(stub));
    }
    int status = 0;
    ASSERT_TRUE(tech_cli_test::wait_status(pid, 60000, &status)) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status))
        << "the child did not finish (signal " << WTERMSIG(status) << ")";
    const int calls = WEXITSTATUS(status);
    ASSERT_NE(calls, kLoadFailed) << stub;
    ASSERT_NE(calls, kWrongResult) << "start-up results changed";

    const std::string p = std::to_string(pid);
    std::vector<std::string> expected = {
        "tech-cli-lib(" + p + ": cli): tech lib inited.\r\n",
    };
    if (c.first_missing != nullptr) {
        expected.push_back(std::string("tech-cli-lib: host CLI engine lacks ") + c.first_missing +
                           ".\r\n");
    }
    expected.push_back("tech-cli_lib(" + p + ": cli): tech lib has been inited.\r\n");
    expected.push_back("tech-cli-lib: tech_client_add_cmd add cmd: show clock\n.\n");
    if (c.first_missing != nullptr) {
        EXPECT_EQ(calls, 0) << "an engine lacking " << c.first_missing << " was called";
    } else {
        // Start-up 6; sync run: page-all, enable, banner, command, flush;
        // chained run: the refused enable and the thread end; one output.
        EXPECT_EQ(calls, 6 + 5 + 2 + 1);
        // The chained run's own list.
        expected.push_back("tech-cli-lib: tech_client_add_cmd add cmd: show clock\n.\n");
        expected.push_back(
            "tech-cli-lib: tech_client_execute_cmd_lumo_thread fail to execute "
            "enable\r.\r\n");
        expected.push_back(
            "tech-cli-lib: failed in func: tech_client_show_result_lumo_thread, "
            "line: 319\n");
    }
    EXPECT_EQ(log_messages(), expected);
}

// The first and the last operation, one in the middle, a node action the
// library calls itself, a name only the tables hold, and the control.
INSTANTIATE_TEST_SUITE_P(Lacking, PartialEngine,
                         ::testing::Values(Case{"cli_add_mode", "cli_add_mode"},
                                           Case{"cli_printf_cdb", "cli_printf_cdb"},
                                           Case{"cli_proc_thread_end", "cli_proc_thread_end"},
                                           Case{"test_expression_action", "test_expression_action"},
                                           Case{"Tno_alt", "Tno_alt"}, Case{"none", nullptr}),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.lacks);
                         });

}  // namespace
