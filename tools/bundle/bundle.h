// Writes the bundle's members in their fixed order: dump files (before the
// commands run, so that no slow command keeps them out), the transcript
// with every command's output, working files, the page, the manifest and
// the member checksums.
#pragma once

#include <string>

#include "archive_writer.h"
#include "output.h"
#include "report.h"

namespace tech_bundle {

// The transcript's banner line for one command.
std::string banner(const std::string &command);

// The lines after a command's output in the transcript, as a CLI prints
// them when the command did not end well ("% timed out after 60 s\r\n");
// "" for an ok one. ends_line: whether its output ends with a line end.
std::string status_lines(const CommandResult &c, double command_timeout_s, bool ends_line);

// Writes the dump files. budget->stop and budget->deadline_ms are asked
// before each file and between pieces of one; once they say stop, the rest
// are "skipped". False when the archive could not be written.
bool write_dump_files(ArchiveWriter *w, Report *r, CopyBudget *budget);

// Writes everything after the commands ran. False with *error when the
// archive could not be written.
bool write_bundle(ArchiveWriter *w, Output *out, Report *r, const CopyBudget &budget,
                  std::string *error);

}  // namespace tech_bundle
