// Descriptor I/O shared inside the library: the logged open behind
// tech_cli_open, and the mode of every file the library creates.
#pragma once

#include <cstdint>

namespace tech_cli {

// Mode of every regular file the library creates (reduced by the umask).
inline constexpr unsigned kFileMode = 0666;

// Whether a descriptor survives exec: the library's own are closed by it,
// those it hands to a caller (tech_cli_open) are the caller's to decide.
enum class OnExec { kClose, kKeep };

// Opens path with flags and mode kFileMode, plus O_CLOEXEC unless on_exec
// is kKeep. On failure logs
// "tech-cli-lib: pid(%d) open file: %s fail, err: %s.\r\n" and returns -1
// with errno as the open left it.
int32_t open_logged(const char *path, int flags, OnExec on_exec = OnExec::kClose);

}  // namespace tech_cli
