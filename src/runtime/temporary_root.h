// The temporary root below which every working file lives. libc only: the
// library forms its working paths from it, and the programs (the collector,
// tech-reg) check the same directories the library will use.
#pragma once

#include <cstdlib>
#include <string_view>

namespace tech_cli {

// TMPDIR as set, even when empty; "/tmp" when unset. A set-id or
// file-capability program (secure-execution mode) has lost an inherited
// TMPDIR before main: the C library removes it on purpose, since whoever
// starts such a program must not choose where it creates files with its
// privileges. Nothing here brings the inherited value back; a TMPDIR that
// the program set again itself is its own choice and is used.
inline std::string_view temporary_root() {
    if (const char *root = std::getenv("TMPDIR"); root != nullptr) {
        return root;
    }
    return "/tmp";
}

}  // namespace tech_cli
