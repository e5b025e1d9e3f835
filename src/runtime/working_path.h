// Working paths: a working name (one of working_names.h) below the
// temporary root, with the working directories created on demand. Nothing
// is cached: the root is looked up at every call.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/working_names.h"

namespace tech_cli {

// Directories created on demand below the temporary root, parent first.
inline constexpr const char kMngDir[] = "/mng";
inline constexpr const char kWorkDir[] = "/mng/tech_support";
// Mode of the created directories (reduced by the umask).
inline constexpr unsigned kDirMode = 0777;

using PathBuffer = std::array<char, kPathSize>;

// tech_cli_make_tmp_file: the root joined with name into out (cleared
// first), once both working directories exist. Leaves out untouched when
// the root does not fit (ENAMETOOLONG), a directory cannot be made, or a
// symbolic link stands at `mng` or `mng/tech_support` (ELOOP).
void make_tmp_file(const char *name, char *out, int32_t size);

// The working path of name; empty (all NUL) when there is none.
PathBuffer working_path(const char *name);

}  // namespace tech_cli
