#include "bundle.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "registrations.h"
#include "runtime/working_names.h"
#include "util.h"

namespace tech_bundle {

namespace {

// Kept free after the members that follow, besides their own estimate:
// tar headers, the archive's end, the checksum file beside it, and other
// writers on the file system.
constexpr uint64_t kSpareBytes = 256 * 1024;
// What the page, the manifest and SHA256SUMS take: a fixed part, and a
// share per command, file and reason besides its texts (which the page
// may show escaped, four bytes for one).
constexpr uint64_t kClosingFixed = 16 * 1024;
constexpr uint64_t kClosingPerEntry = 1024;
constexpr uint64_t kEscapedFactor = 4;
// Kept for each command still to run, while dump files are copied and
// while outputs are kept: the transcript is what gets read first, and
// neither a core nor one huge output that fills the folder may leave every
// other output out.
constexpr uint64_t kOutputShare = 16 * 1024;

constexpr const char *kWorkingNames[] = {
    tech_cli::kDebugLogName,
    tech_cli::kStoreName,
    tech_cli::kCmdSpoolName,
    tech_cli::kDumpSpoolName,
};

// What comes after each command's output in the transcript.
std::vector<std::string> trailers(const Output &out, const Report &r) {
    const double timeout_s = r.options != nullptr ? r.options->command_timeout_s : 0;
    std::vector<std::string> after;
    for (const CommandResult &c : r.commands) {
        const bool ends_line = c.bytes == 0 || out.kept_byte(c.scratch_off + c.bytes - 1) == '\n';
        after.push_back(status_lines(c, timeout_s, ends_line));
    }
    return after;
}

// tech-support.txt: every command in it (those that did not run too)
// under its banner, its kept output, then its status lines. Each command's
// transcript_offset and transcript_length say where its output is. A
// transcript the folder has no room for is left out.
bool write_transcript(ArchiveWriter *w, Output *out, const Space &space, Report *r) {
    const std::vector<std::string> after = trailers(*out, *r);
    uint64_t size = 0;
    for (std::size_t i = 0; i < r->commands.size(); ++i) {
        CommandResult &c = r->commands[i];
        if (!in_transcript_of(c)) {
            continue;
        }
        size += banner(c.text).size();
        c.transcript_offset = size;
        c.transcript_length = c.bytes;
        size += c.bytes + after[i].size();
    }
    r->transcript_size = size;
    std::string why;
    if (!space.fits("tech-support.txt", size, space.after_closing(), &why)) {
        r->transcript_status = FileStatus::kNoSpace;
        r->transcript_detail = why;
        return true;
    }
    if (!w->begin("tech-support.txt", size)) {
        return false;
    }
    for (std::size_t i = 0; i < r->commands.size(); ++i) {
        const CommandResult &c = r->commands[i];
        if (!in_transcript_of(c)) {
            continue;
        }
        const std::string b = banner(c.text);
        if (!w->write(b.data(), b.size()) || !out->copy_kept(w, c.scratch_off, c.bytes) ||
            !w->write(after[i].data(), after[i].size())) {
            return false;
        }
    }
    return !w->end().empty();
}

// Sets budget->fits to ask space for path's member; a file left out for
// want of room that the check did not announce (its redacted copy filled
// the folder) is said after the copy.
bool copy_with_room(ArchiveWriter *w, const std::string &member, const Space &space, uint64_t after,
                    CopyBudget *budget, FileResult *f) {
    bool said = false;
    budget->fits = [&](uint64_t size, std::string *why) {
        const bool ok = space.fits(f->path, size, after, why);
        said = said || !ok;
        return ok;
    };
    const bool ok = copy_file(w, member, budget, f);
    budget->fits = nullptr;
    if (f->status == FileStatus::kNoSpace && !said) {
        space.say("no space for " + visible(f->path) + " (" + visible(f->detail) + "): left out");
    }
    return ok;
}

// files/<path made safe>, with ~2, ~3... when two paths come out equal.
std::string file_member(const std::string &path, std::set<std::string> *taken) {
    const std::string base = "files/" + safe_relative(path);
    std::string name = base;
    for (int n = 2; !taken->insert(name).second; ++n) {
        name = base + "~" + std::to_string(n);
    }
    return name;
}

bool write_files(ArchiveWriter *w, const Space &space, Report *r, CopyBudget *budget) {
    std::set<std::string> taken;
    const uint64_t after = space.after_dump_file();
    for (FileResult &f : r->files) {
        if (f.readers.empty()) {
            continue;  // untrusted, judged before the run
        }
        if (must_stop(*budget)) {
            f.status = FileStatus::kSkipped;
            f.detail = "the run was stopped";
            continue;
        }
        if (!copy_with_room(w, file_member(f.path, &taken), space, after, budget, &f)) {
            return false;
        }
    }
    return true;
}

bool write_working(ArchiveWriter *w, const Space &space, Report *r, const CopyBudget &budget) {
    CopyBudget unlimited;
    unlimited.max_file = UINT64_MAX;
    unlimited.redactor = budget.redactor;
    unlimited.scratch_dir = budget.scratch_dir;
    unlimited.no_binary = budget.no_binary;
    for (const char *name : kWorkingNames) {
        FileResult f;
        f.path = working_path(name);
        f.working = true;
        if (f.path.empty()) {
            continue;
        }
        const std::string base = f.path.substr(f.path.rfind('/') + 1);
        if (!r->working_trusted) {
            // Anyone may have put them there, hard links to others' files too.
            f.status = FileStatus::kUntrusted;
            f.detail = "the working directory is not trusted: " + r->working_reason;
        } else if (!r->working_present) {
            // Not looked for by path: a folder made there since could be a link.
            f.status = FileStatus::kMissing;
            f.detail = "no working directory";
        } else if (!copy_with_room(w, "working/" + base, space, space.after_closing(), &unlimited,
                                   &f)) {
            return false;
        }
        r->working.push_back(std::move(f));
    }
    return true;
}

// One reason for the outputs the folder had no room for, one for the
// transcript, one for each file.
void note_no_space(Report *r) {
    const auto cut =
        std::count_if(r->commands.begin(), r->commands.end(), [](const CommandResult &c) {
            return c.status == CommandStatus::kNoSpace ||
                   (c.status == CommandStatus::kTimedOut && !c.detail.empty());
        });
    if (cut > 0) {
        r->complete = false;
        r->reasons.push_back("the output folder had no room for all of the output of " +
                             std::to_string(cut) + (cut == 1 ? " command" : " commands"));
    }
    if (r->transcript_status == FileStatus::kNoSpace) {
        r->complete = false;
        r->reasons.push_back("tech-support.txt was left out: " + r->transcript_detail);
    }
    for (const auto *list : {&r->files, &r->working}) {
        for (const FileResult &f : *list) {
            if (f.status == FileStatus::kNoSpace) {
                r->complete = false;
                r->reasons.push_back(f.path + " was left out: " + f.detail);
            }
        }
    }
}

std::string sums_text(const ArchiveWriter &w) {
    std::string s;
    for (const auto &[name, sha] : w.sums()) {
        s += sha + "  " + name + "\n";
    }
    return s;
}

}  // namespace

uint64_t Space::free_now() const {
    const uint64_t avail = out_.free_bytes();
    const uint64_t held = w_.unwritten();
    return avail > held ? avail - held : 0;
}

uint64_t Space::after_closing() const {
    uint64_t closing = kClosingFixed;
    for (const CommandResult &c : r_.commands) {
        closing += kClosingPerEntry + kEscapedFactor * (c.text.size() + c.detail.size());
    }
    for (const auto *list : {&r_.files, &r_.working}) {
        for (const FileResult &f : *list) {
            closing += kClosingPerEntry + kEscapedFactor * (f.path.size() + f.detail.size());
        }
    }
    for (const std::string &why : r_.reasons) {
        closing += kEscapedFactor * why.size();
    }
    return kSpareBytes + 2 * closing;
}

uint64_t Space::after_dump_file() const {
    const auto to_run =
        static_cast<uint64_t>(std::count_if(r_.commands.begin(), r_.commands.end(),
                                            [](const CommandResult &c) { return !refused(c); }));
    return after_closing() + 2 * kOutputShare * to_run;
}

bool Space::fits(const std::string &name, uint64_t size, uint64_t after, std::string *why) const {
    const uint64_t avail = free_now();
    if (avail >= after && avail - after >= size) {
        return true;
    }
    const std::string n = std::to_string(size);
    const std::string m = std::to_string(avail);
    *why = "no space in the output folder: " + n + " bytes, " + m + " free, " +
           std::to_string(after) + " kept for the rest of the bundle";
    say("no space for " + visible(name) + " (" + n + " bytes, " + m + " free): left out");
    return false;
}

uint64_t Space::output_room(uint64_t freed) const {
    const auto waiting = static_cast<uint64_t>(
        std::count_if(r_.commands.begin(), r_.commands.end(),
                      [](const CommandResult &c) { return c.status == CommandStatus::kNotRun; }));
    const uint64_t now = free_now();
    const uint64_t avail = now > UINT64_MAX - freed ? UINT64_MAX : now + freed;
    const uint64_t need = after_closing() + out_.kept_size() + 2 * kOutputShare * waiting;
    return avail > need ? (avail - need) / 2 : 0;
}

void Space::say(const std::string &text) const {
    progress_->line(text, true);
}

bool write_dump_files(ArchiveWriter *w, const Space &space, Report *r, CopyBudget *budget) {
    return write_files(w, space, r, budget);
}

namespace {

// The reasons the dump and working files give for an incomplete bundle.
void note_file_gaps(const CopyBudget &budget, Report *r) {
    const auto gap = [r](std::string why) {
        r->complete = false;
        r->reasons.push_back(std::move(why));
    };
    if (budget.total_reached) {
        gap("dump files over --max-total were left out");
    }
    if (!r->working_trusted) {
        gap("the working files were left out: the working directory is not trusted: " +
            r->working_reason);
    }
    if (std::any_of(r->files.begin(), r->files.end(), [](const FileResult &f) {
            return f.status == FileStatus::kUntrusted && !f.readers.empty();
        })) {
        gap("dump files that their registrants may not read were left out");
    }
    // A file left out for want of its redacted copy is a gap; one left
    // out by --no-binary is the caller's choice.
    for (const auto *list : {&r->files, &r->working}) {
        for (const FileResult &f : *list) {
            if (f.status == FileStatus::kLeftOut &&
                f.detail.find("--no-binary") == std::string::npos) {
                gap(f.path + " was left out: " + f.detail);
            }
        }
    }
    if (count_status(r->files, FileStatus::kSkipped) > 0) {
        gap("the run was stopped before every dump file was copied");
    }
    if (count_status(r->files, FileStatus::kCut) > 0) {
        gap("dump files were cut: the time ran out or the run was stopped while they were copied");
    }
}

}  // namespace

bool write_bundle(ArchiveWriter *w, Output *out, const Space &space, Report *r,
                  const CopyBudget &budget, std::string *error) {
    bool ok = write_transcript(w, out, space, r) && write_working(w, space, r, budget);
    if (ok) {
        note_no_space(r);
        note_file_gaps(budget, r);
    }
    r->end_unix = time(nullptr);
    r->duration_ms = now_ms() - r->start_mono_ms;
    ok = ok && w->add("index.html", index_html(*r)) && w->add("manifest.json", manifest_json(*r));
    ok = ok && w->add("SHA256SUMS", sums_text(*w)) && w->close();
    if (!ok) {
        *error = w->error();
    }
    return ok;
}

}  // namespace tech_bundle
