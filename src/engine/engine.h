// The library's view of the host CLI engine: the contract of
// tech_cli_engine.h, with every engine name referenced weakly.
//
// The weakness is a property of the library's references, not of the
// contract, so it is added here rather than in the public header: an
// engine includes tech_cli_engine.h and gets ordinary declarations to
// define. `#pragma weak` marks names already declared; it has to come before
// any use, which this header guarantees for every file that includes it
// instead of the public one. A daemon that only registers then loads the
// library in a process without an engine: every name below resolves to
// null, and start-up and the runs check engine_complete() (engine_check.h)
// before they call into it. The ABI test fails when the library holds a strong reference to
// any engine name, so a name added to the contract but not here is caught.
#pragma once

#include "tech_cli_engine.h"

#pragma weak cli_add_mode
#pragma weak cli_add_append_point
#pragma weak cli_add_command
#pragma weak cli_printf_cdb
#pragma weak cli_flush_cdb
#pragma weak cli_page_all_cdb
#pragma weak cli_client_execute_cmd
#pragma weak cli_client_execute_cmd_with_arg
#pragma weak cli_client_execute_cmd_lumo_thread_with_arg
#pragma weak cli_proc_thread_end
#pragma weak common_keyword_action
#pragma weak eol_action
#pragma weak append_here_action
#pragma weak help_string_action
#pragma weak test_expression_action
#pragma weak comm_exit_command
#pragma weak comm_end_command
#pragma weak Tno_alt

namespace tech_cli {

// True when the process has a host engine at all (its first name resolved).
// The library itself asks engine_complete(), which also refuses a partial
// engine; this narrower question serves a test of a process without one.
inline bool engine_present() {
    return &cli_add_mode != nullptr;
}

}  // namespace tech_cli
