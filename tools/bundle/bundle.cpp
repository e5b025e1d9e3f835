#include "bundle.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "registrations.h"
#include "runtime/working_names.h"
#include "util.h"

namespace tech_bundle {

namespace {

constexpr const char *kWorkingNames[] = {
    tech_cli::kDebugLogName,
    tech_cli::kStoreName,
    tech_cli::kCmdSpoolName,
    tech_cli::kDumpSpoolName,
};

bool write_commands(ArchiveWriter *w, Output *out, Report *r) {
    for (CommandResult &c : r->commands) {
        if (!was_run(c)) {
            c.member.clear();
            continue;
        }
        if (!w->begin(c.member, c.bytes) || !out->copy_kept(w, c.scratch_off, c.bytes) ||
            w->end().empty()) {
            return false;
        }
    }
    return true;
}

bool write_transcript(ArchiveWriter *w, Output *out, const Report &r) {
    uint64_t size = 0;
    for (const CommandResult &c : r.commands) {
        size += was_run(c) ? banner(c.text).size() + c.bytes : 0;
    }
    if (!w->begin("tech-support.txt", size)) {
        return false;
    }
    for (const CommandResult &c : r.commands) {
        if (!was_run(c)) {
            continue;
        }
        const std::string b = banner(c.text);
        if (!w->write(b.data(), b.size()) || !out->copy_kept(w, c.scratch_off, c.bytes)) {
            return false;
        }
    }
    return !w->end().empty();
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

bool write_files(ArchiveWriter *w, Report *r, CopyBudget *budget) {
    std::set<std::string> taken;
    for (FileResult &f : r->files) {
        if (f.readers.empty()) {
            continue;  // untrusted, judged before the run
        }
        if ((budget->stop != nullptr && budget->stop()) || now_ms() >= budget->deadline_ms) {
            f.status = "skipped";
            f.detail = "the run was stopped";
            continue;
        }
        if (!copy_file(w, file_member(f.path, &taken), budget, &f)) {
            return false;
        }
    }
    return true;
}

bool write_working(ArchiveWriter *w, Report *r, const CopyBudget &budget) {
    CopyBudget unlimited;
    unlimited.max_file = UINT64_MAX;
    unlimited.redactor = budget.redactor;
    unlimited.scratch_dir = budget.scratch_dir;
    unlimited.no_binary = budget.no_binary;
    for (const char *name : kWorkingNames) {
        FileResult f;
        f.path = working_path(name);
        if (f.path.empty()) {
            continue;
        }
        const std::string base = f.path.substr(f.path.rfind('/') + 1);
        if (!r->working_trusted) {
            // Anyone may have put them there, hard links to others' files too.
            f.status = "untrusted";
            f.detail = "the working directory is not trusted: " + r->working_reason;
        } else if (!r->working_present) {
            // Not looked for by path: a folder made there since could be a link.
            f.status = "missing";
            f.detail = "no working directory";
        } else if (!copy_file(w, "working/" + base, &unlimited, &f)) {
            return false;
        }
        r->working.push_back(std::move(f));
    }
    return true;
}

std::string sums_text(const ArchiveWriter &w) {
    std::string s;
    for (const auto &[name, sha] : w.sums()) {
        s += sha + "  " + name + "\n";
    }
    return s;
}

}  // namespace

void name_command_members(Report *r) {
    const std::size_t n = r->commands.size();
    const int width = n >= 10000 ? 5 : n >= 1000 ? 4 : 3;
    for (std::size_t i = 0; i < n; ++i) {
        char num[24];
        std::snprintf(num, sizeof num, "%0*zu", width, i + 1);
        r->commands[i].member =
            "commands/" + std::string(num) + "-" + slug(r->commands[i].text) + ".txt";
    }
}

std::string banner(const std::string &command) {
    // The text may hold control bytes (an escape sequence, a line end):
    // a terminal that shows the transcript gets them escaped.
    std::string text;
    for (const char c : command) {
        append_visible(&text, c);
    }
    return "\r\n------------------ " + text + " ------------------\r\n\r\n";
}

bool write_dump_files(ArchiveWriter *w, Report *r, CopyBudget *budget) {
    return write_files(w, r, budget);
}

bool write_bundle(ArchiveWriter *w, Output *out, Report *r, const CopyBudget &budget,
                  std::string *error) {
    bool ok =
        write_commands(w, out, r) && write_transcript(w, out, *r) && write_working(w, r, budget);
    if (ok && budget.total_reached) {
        r->complete = false;
        r->reasons.push_back("dump files over --max-total were left out");
    }
    if (ok && !r->working_trusted) {
        r->complete = false;
        r->reasons.push_back(
            "the working files were left out: the working directory is not "
            "trusted: " +
            r->working_reason);
    }
    if (ok && std::any_of(r->files.begin(), r->files.end(), [](const FileResult &f) {
            return f.status == "untrusted" && !f.readers.empty();
        })) {
        r->complete = false;
        r->reasons.push_back("dump files that their registrants may not read were left out");
    }
    // A file left out for want of its redacted copy is a gap; one left
    // out by --no-binary is the caller's choice.
    for (const auto *list : {&r->files, &r->working}) {
        for (const FileResult &f : *list) {
            if (ok && f.status == "left-out" && f.detail.find("--no-binary") == std::string::npos) {
                r->complete = false;
                r->reasons.push_back(f.path + " was left out: " + f.detail);
            }
        }
    }
    if (ok && count_status(r->files, "skipped") > 0) {
        r->complete = false;
        r->reasons.push_back("the run was stopped before every dump file was copied");
    }
    if (ok && count_status(r->files, "cut") > 0) {
        r->complete = false;
        r->reasons.push_back(
            "dump files were cut: the time ran out or the run was stopped while they were copied");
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
