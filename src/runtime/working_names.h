// Fixed names of the working files below the temporary root, and the size
// of every working-path buffer. The collector and techsh use them too.
#pragma once

#include <cstddef>

namespace tech_cli {

inline constexpr std::size_t kPathSize = 512;

inline constexpr const char kCmdPathName[] = "/mng/tech_support/.tech_cmd_path";
inline constexpr const char kListenName[] = "/mng/tech_support/.tech_listen";
inline constexpr const char kCmdLockName[] = "/mng/tech_support/.tech_cmd.lock";
inline constexpr const char kCmdSpoolName[] = "/mng/tech_support/.tech_cmd.txt";
inline constexpr const char kDumpLockName[] = "/mng/tech_support/.tech_dump.lock";
inline constexpr const char kDumpSpoolName[] = "/mng/tech_support/.tech_dump.txt";
inline constexpr const char kDebugLogName[] = "/mng/tech_support/.tech_cli_dbg.txt";
// The collector's own store of registrations; the library never opens it.
inline constexpr const char kStoreName[] = "/mng/tech_support/.tech_collected.txt";

}  // namespace tech_cli
