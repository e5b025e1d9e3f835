// Writes the bundle's members in their fixed order: dump files (before the
// commands run, so that no slow command keeps them out), the transcript
// with every command's output, working files, the page, the manifest and
// the member checksums. Before each member the output folder's free space
// is asked: what does not fit is left out ("no-space") and the rest of the
// bundle is still written.
#pragma once

#include <cstdint>
#include <string>

#include "archive_writer.h"
#include "output.h"
#include "progress.h"
#include "report.h"

namespace tech_bundle {

// The output folder's room for what the bundle still has to write. Every
// size is taken uncompressed: what a member compresses to is known only
// once it is written, and a write that fails then costs the whole bundle.
class Space {
  public:
    Space(const Output &out, const ArchiveWriter &w, const Report &r, Progress *progress)
        : out_(out), w_(w), r_(r), progress_(progress) {}
    // Free bytes less what the archive has been given but not yet written.
    uint64_t free_now() const;
    // Room kept after a member for the closing members (page, manifest,
    // checksums), and after a dump file also for the outputs still to come.
    uint64_t after_closing() const;
    uint64_t after_dump_file() const;
    // Whether a member of size bytes fits with after bytes left behind it.
    // If not, says "no space for NAME (N bytes, M free): left out" at once
    // and *why is the detail for the manifest.
    bool fits(const std::string &name, uint64_t size, uint64_t after, std::string *why) const;
    // How many bytes of one more command output may be kept: each byte is
    // needed twice, in the scratch file now and in the transcript later.
    // freed: what keeping it frees on the way (its temporary file). A share
    // stays for each command still to end.
    uint64_t output_room(uint64_t freed) const;
    // Tells the caller at once.
    void say(const std::string &text) const;

  private:
    const Output &out_;
    const ArchiveWriter &w_;
    const Report &r_;
    Progress *progress_;
};

// The transcript's banner line for one command.
std::string banner(const std::string &command);

// The lines after a command's output in the transcript, as a CLI prints
// them when the command did not end well ("% timed out after 60 s\r\n");
// "" for an ok one. ends_line: whether its output ends with a line end.
std::string status_lines(const CommandResult &c, double command_timeout_s, bool ends_line);

// Writes the dump files. must_stop(*budget) is asked before each file and
// between pieces of one; once they say stop, the rest
// are "skipped". False when the archive could not be written.
bool write_dump_files(ArchiveWriter *w, const Space &space, Report *r, CopyBudget *budget);

// Writes everything after the commands ran. False with *error when the
// archive could not be written.
bool write_bundle(ArchiveWriter *w, Output *out, const Space &space, Report *r,
                  const CopyBudget &budget, std::string *error);

}  // namespace tech_bundle
