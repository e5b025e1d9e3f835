// The pieces that the copies of a dump file share, whatever its kind (a
// whole file, a pseudo-file read to its end, the head and tail of a large
// log): the plan against the deadline, the budget, streaming into the
// archive, the redacted copy in an unnamed file and the room for it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "archive_writer.h"
#include "dump_files.h"
#include "redact.h"
#include "util.h"

namespace tech_bundle {

inline constexpr std::size_t kPiece = 256 * 1024;
// The speed assumed before any has been measured: slow, so that the first
// large file under a near deadline is cut rather than overrunning it.
inline constexpr uint64_t kAssumedBytesPerMs = 16 * 1024;
// Only this share of the time left is planned for one member.
inline constexpr int kPlanPercent = 75;
// Only copies at least this large size later members: in a small one the
// cost of opening (a reader child, the member's header) outweighs the
// bytes, and many small files would make the speed look so low that a
// large file is cut with most of the time still left.
inline constexpr uint64_t kTimedCopyMin = 1024 * 1024;

// How the writing of a member ended: written, left out (its status says
// why) or the archive failed.
enum class Wrote { kMember, kLeftOut, kArchiveFailed };

// The most bytes a member can have to be written before the deadline.
uint64_t plannable(const CopyBudget &b);
// A file whose size says nothing about its content (proc, sysfs, size 0).
bool is_pseudo(int fd, const struct stat &st);
// Size and modification time unchanged.
bool same_state(const struct stat &a, const struct stat &b);
// Counts the file's size against --max-file and --max-total; false (the
// file's status says why) when it is over.
bool within_budget(const struct stat &st, CopyBudget *budget, FileResult *res);
// Streams exactly size bytes of fd into the open member (see the
// definition).
bool stream(ArchiveWriter *w, int fd, uint64_t size, const CopyBudget &budget, bool *short_read,
            int *read_error, uint64_t *stopped_at);
// An unnamed file in dir, gone when closed.
Fd unnamed_file(const std::string &dir);
bool redact_piece(Redactor::Stream *stream, std::string_view piece, int copy);
bool redact_end(Redactor::Stream *stream, int copy, FileResult *res);
bool redact_into(const CopyBudget &budget, int fd, uint64_t size, int copy, FileResult *res,
                 bool *short_read, int *read_error, uint64_t *stopped_at);
// The output folder is full (or the quota reached).
bool full_disk(int err);
bool has_room(const CopyBudget &b, uint64_t size, FileResult *res);
bool copy_has_room(const CopyBudget &b, int copy, FileResult *res);
void no_redacted_copy(const char *why, FileResult *res);
bool archive_copy(ArchiveWriter *w, const std::string &member, int copy, const CopyBudget &budget,
                  FileResult *res, int *read_error, uint64_t *copy_stopped_at);
// Why a text cannot be redacted line by line, or nullptr.
const char *not_text(std::string_view head);
const char *not_text(int fd, uint64_t size);

// The kinds of copy that copy_file chooses between.
bool copy_pseudo(ArchiveWriter *w, const std::string &member, int fd, CopyBudget *budget,
                 FileResult *res);
bool copy_head_tail(ArchiveWriter *w, const std::string &member, int fd, const struct stat &st,
                    CopyBudget *budget, FileResult *res);

}  // namespace tech_bundle
