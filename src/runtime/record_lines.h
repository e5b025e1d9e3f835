// The fixed numbers of the records that name a failed step by function and
// line ("failed in func: %s, line: %d" and its few siblings). They are not
// lines of this source and do not follow it: each is the number the record
// has always carried for that step, which log readers filter on, so every
// value stays as it is and no two steps of one function share one. Grouped
// by the function that the record names.
#pragma once

namespace tech_cli {

// The common form, also written at the chained run's normal end.
inline constexpr const char kFailedInFunc[] = "tech-cli-lib: failed in func: %s, line: %d\n";

namespace record_line {

// tech_client_add_cmd, tech_cli_construct_cmd
inline constexpr int kAddCmdLock = 117;
inline constexpr int kConstructEmpty = 176;

// tech_client_show_result, tech_client_execute_cmd
inline constexpr int kShowResultDisplay = 165;
inline constexpr int kExecuteArgs = 202;
inline constexpr int kExecuteEnable = 218;
inline constexpr int kExecuteCmd = 239;

// tech_client_arg_init
inline constexpr int kArgInitArgs = 273;
inline constexpr int kArgInitRecord = 279;
inline constexpr int kArgInitList = 285;

// tech_client_show_result_lumo_thread
inline constexpr int kCallbackRecord = 319;
inline constexpr int kCallbackDone = 353;
inline constexpr int kCallbackSubmit = 364;

// tech_client_execute_cmd_lumo_thread
inline constexpr int kStartDisplay = 393;
inline constexpr int kStartArgs = 398;
inline constexpr int kStartRecord = 405;

// tech_cli_make_tlv
inline constexpr int kTlvNull = 53;
inline constexpr int kTlvSize = 58;

// tech_reg_dump_file, tech_reg_diagnostic_cmd: the spool lock was not had
inline constexpr int kDumpSpoolLock = 498;
inline constexpr int kCmdSpoolLock = 582;

}  // namespace record_line
}  // namespace tech_cli
