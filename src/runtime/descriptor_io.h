// Descriptor I/O shared inside the library: the logged open behind
// tech_cli_open, and the mode of every file the library creates.
#pragma once

#include <cstdint>

namespace tech_cli {

// Mode of every regular file the library creates (reduced by the umask).
inline constexpr unsigned kFileMode = 0666;

// Opens path with flags | O_CLOEXEC and mode kFileMode. On failure logs
// "tech-cli-lib: pid(%d) open file: %s fail, err: %s.\r\n" and returns -1
// with errno as the open left it.
int32_t open_logged(const char *path, int flags);

}  // namespace tech_cli
