// Writes the bundle's members in their fixed order: command outputs, the
// transcript, dump files, working files, the page, the manifest and the
// member checksums.
#pragma once

#include <string>

#include "archive_writer.h"
#include "output.h"
#include "report.h"

namespace tech_bundle {

// Names each command's member commands/NNN-slug.txt (not-run ones too: the
// name is dropped when nothing ran).
void name_command_members(Report *r);

// The transcript's banner line for one command.
std::string banner(const std::string &command);

// Writes everything after the commands ran. stop_files() is asked before
// each dump file; when it says stop, the rest are "skipped". False with
// *error when the archive could not be written.
bool write_bundle(ArchiveWriter *w, Output *out, Report *r, CopyBudget *budget,
                  bool (*stop_files)(), std::string *error);

}  // namespace tech_bundle
