// Opening a file to copy: a dump file by the reader's rules (as this
// program, or in a child with the registrant's ids), a working file by the
// working files' rules.
#pragma once

#include <sys/stat.h>

#include <string>

#include "dump_files.h"
#include "util.h"

namespace tech_bundle {

// Opens path as the reader, with its state in *st; a failure is the
// file's status.
Fd open_regular(const Reader &r, const std::string &path, const CopyBudget &budget, FileResult *res,
                struct stat *st);

}  // namespace tech_bundle
