// Start-up in a process without a host engine, as in a daemon that only
// registers: the name is kept and the records written as usual, nothing is
// registered (there is nothing to register with, and one record says so),
// and the hook still works.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::TmpdirTest;

int g_calls = 0;
void handler(void *) {
    ++g_calls;
}

class NoEngine : public TmpdirTest {};

TEST_F(NoEngine, StartUpRecordsTheNameAndRegistersNothing) {
    ASSERT_FALSE(tech_cli::engine_present());
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(tech_client_init("daemon"), 0);
    EXPECT_EQ(tech_client_init("daemon2"), -1);
    tech_lib_cmd_init();  // no engine: registers nothing, says why, no crash
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{
                  "tech-cli-lib(" + pid + ": daemon): tech lib inited.\r\n",
                  "tech-cli-lib: host CLI engine lacks cli_add_mode.\r\n",
                  "tech-cli_lib(" + pid + ": daemon2): tech lib has been inited.\r\n",
                  "tech-cli-lib: host CLI engine lacks cli_add_mode.\r\n",
              }));

    tech_reg_status_func(handler);
    tech_show_current_command(nullptr);
    EXPECT_EQ(g_calls, 1);
    tech_reg_status_func(nullptr);
}

}  // namespace
