// A stand-in host engine that defines every name the library uses except
// the one named by STUB_LACKS (none when it is not set). Each operation only
// counts its calls; the test loads it before the library and reads the
// count back through stub_engine_calls().
#include <tech_cli_engine.h>

namespace {
int g_calls = 0;
}

extern "C" {

__attribute__((visibility("default"))) int stub_engine_calls() {
    return g_calls;
}

#if !defined(STUB_LACKS_cli_add_mode)
int cli_add_mode(cli_mode *) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_cli_add_append_point)
int cli_add_append_point(int, cli_node *, const char *) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_cli_add_command)
int cli_add_command(int, cli_node *, const char *) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_cli_printf_cdb)
int cli_printf_cdb(void *, const char *, ...) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_cli_flush_cdb)
int cli_flush_cdb(void *) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_cli_page_all_cdb)
int cli_page_all_cdb(void *) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_cli_client_execute_cmd)
int cli_client_execute_cmd(const char *, const char *, void *) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_cli_client_execute_cmd_with_arg)
int cli_client_execute_cmd_with_arg(const char *, const char *, cli_output_fn, void *) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_cli_client_execute_cmd_lumo_thread_with_arg)
// Refuses every submission, so a chained run ends in the caller's thread.
int cli_client_execute_cmd_lumo_thread_with_arg(const char *, const char *, cli_output_fn, void *,
                                                void *) {
    return ++g_calls, -1;
}
#endif
#if !defined(STUB_LACKS_cli_proc_thread_end)
int cli_proc_thread_end(void *, int) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_common_keyword_action)
int common_keyword_action(cli_parse_ctx *, cli_node *) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_eol_action)
int eol_action(cli_parse_ctx *, cli_node *) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_append_here_action)
int append_here_action(cli_parse_ctx *, cli_node *) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_help_string_action)
int help_string_action(cli_parse_ctx *, cli_node *) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_test_expression_action)
int test_expression_action(cli_parse_ctx *, cli_node *) {
    return ++g_calls, 0;
}
#endif
#if !defined(STUB_LACKS_comm_exit_command)
void comm_exit_command(void *) {
    ++g_calls;
}
#endif
#if !defined(STUB_LACKS_comm_end_command)
void comm_end_command(void *) {
    ++g_calls;
}
#endif
#if !defined(STUB_LACKS_Tno_alt)
cli_node Tno_alt = {nullptr, nullptr, nullptr, nullptr, 0};
#endif

}  // extern "C"
