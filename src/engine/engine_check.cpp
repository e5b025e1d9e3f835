// Looks up each weak engine reference once per question; cheap enough for
// the start-up and per-run checks that ask it.
#include "engine/engine_check.h"

#include "engine/engine.h"

namespace tech_cli {

const char *first_missing_engine_name() {
    struct Name {
        const char *text;
        bool present;
    };
    // In the order of the engine's declarations: the operations the library
    // calls, then what its tables name.
    const Name names[] = {
        {"cli_add_mode", &cli_add_mode != nullptr},
        {"cli_add_append_point", &cli_add_append_point != nullptr},
        {"cli_add_command", &cli_add_command != nullptr},
        {"cli_printf_cdb", &cli_printf_cdb != nullptr},
        {"cli_flush_cdb", &cli_flush_cdb != nullptr},
        {"cli_page_all_cdb", &cli_page_all_cdb != nullptr},
        {"cli_client_execute_cmd", &cli_client_execute_cmd != nullptr},
        {"cli_client_execute_cmd_with_arg", &cli_client_execute_cmd_with_arg != nullptr},
        {"cli_client_execute_cmd_lumo_thread_with_arg",
         &cli_client_execute_cmd_lumo_thread_with_arg != nullptr},
        {"cli_proc_thread_end", &cli_proc_thread_end != nullptr},
        {"common_keyword_action", &common_keyword_action != nullptr},
        {"eol_action", &eol_action != nullptr},
        {"append_here_action", &append_here_action != nullptr},
        {"help_string_action", &help_string_action != nullptr},
        {"test_expression_action", &test_expression_action != nullptr},
        {"comm_exit_command", &comm_exit_command != nullptr},
        {"comm_end_command", &comm_end_command != nullptr},
        {"Tno_alt", &Tno_alt != nullptr},
    };
    for (const Name &name : names) {
        if (!name.present) {
            return name.text;
        }
    }
    return nullptr;
}

}  // namespace tech_cli
