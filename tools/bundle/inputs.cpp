#include "inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/store_line.h"
#include "registrations.h"
#include "util.h"

namespace tech_bundle {

namespace {

// How long tech-bundle waits for a spool lock that a writer or the
// collector's drain holds: longer than the library's own wait, since a
// bundle is made once and should not lose a spool to a busy moment.
constexpr int kBundleSpoolLockWaitMs = 2000;

// One command a line. A regular file or a pipe (`<(...)`, a FIFO): the open
// never waits for a writer, and a FIFO that nobody writes reads as empty; a
// directory or device is refused.
bool read_commands_file(const std::string &path, std::vector<std::string> *out,
                        std::string *error) {
    const auto fail = [&](const char *why) {
        *error = "cannot read " + path + ": " + why;
        return false;
    };
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        return fail(std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        return fail("not a regular file or a pipe");
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(std::strerror(errno));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(std::strerror(errno));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    for (std::string_view line : tech_cli::format::spool_entries(text)) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos && line[first] != '#') {
            out->emplace_back(line);
        }
    }
    return true;
}

std::string sender_text(const Sender &s) {
    return s.known ? std::to_string(s.uid) + ":" + std::to_string(s.gid) : "unknown";
}

// Who the run believes, and why not: a registration is believed when one
// of its senders is root or this program's user, or a user given with
// --trust-uid (for commands; a dump file is read as its registrant
// instead), or unknown while the working directory is trusted.
struct Trust {
    const Options &opt;
    const WorkingDir &dir;

    bool self(const Sender &s) const {
        return s.known ? s.uid == 0 || s.uid == geteuid() : dir.trusted;
    }
    bool listed(const Sender &s) const {
        return s.known && std::find(opt.trusted_uids.begin(), opt.trusted_uids.end(), s.uid) !=
                              opt.trusted_uids.end();
    }
    std::string unknown_reason() const {
        return "sender unknown and the working directory is not trusted: " + dir.reason;
    }

    void judge(const Registration &reg, CommandResult *c) {
        for (const Sender &s : reg.senders) {
            c->senders.push_back(sender_text(s));
            if (self(s) || listed(s)) {
                c->status = CommandStatus::kNotRun;
                c->detail.clear();
                return;
            }
            c->status = CommandStatus::kUntrusted;
            if (c->detail.empty()) {
                c->detail = s.known ? "registered by uid " + std::to_string(s.uid) +
                                          ", whose commands run only with --trust-uid"
                                    : unknown_reason();
            }
        }
    }

    void judge(const Registration &reg, FileResult *f) {
        f->readers.clear();
        for (const Sender &s : reg.senders) {
            f->senders.push_back(sender_text(s));
            if (self(s)) {
                f->readers.insert(f->readers.begin(), Reader{});  // read as today, first
            } else if (s.known) {
                f->readers.push_back(Reader{false, s.uid, s.gid});
            }
        }
        if (f->readers.empty()) {
            f->status = FileStatus::kUntrusted;
            f->detail = unknown_reason();
        }
    }
};

// One reason in the report for each way registrations were refused; a
// command refused and then asked for by the caller left none.
void note_refusals(Report *r) {
    std::set<std::string> why;
    for (const CommandResult &c : r->commands) {
        if (c.status == CommandStatus::kUntrusted) {
            why.insert(c.detail);
        }
    }
    for (const FileResult &f : r->files) {
        if (f.status == FileStatus::kUntrusted) {
            why.insert(f.detail);
        }
    }
    for (const std::string &detail : why) {
        r->complete = false;
        r->reasons.push_back("registrations not trusted were left out (" + detail + ")");
    }
}

// The registered commands, then the caller's texts, each once: a caller's
// text equal to a registration refused as untrusted makes it the caller's.
void add_commands(const Registrations &regs, Trust &trust, std::vector<std::string> texts,
                  Report *r) {
    std::unordered_map<std::string, std::size_t> seen;
    for (const Registration &reg : regs.commands) {
        CommandResult c;
        c.text = reg.value;
        trust.judge(reg, &c);
        seen.emplace(c.text, r->commands.size());
        r->commands.push_back(std::move(c));
    }
    for (std::string &t : texts) {
        const auto [it, added] = seen.emplace(t, r->commands.size());
        if (added) {
            r->commands.emplace_back().text = std::move(t);
        } else if (CommandResult &c = r->commands[it->second];
                   c.status == CommandStatus::kUntrusted) {
            c.status = CommandStatus::kNotRun;  // asked for by the caller as well
            c.detail.clear();
        }
    }
}

// Refuses the commands that the site's --allow-command list does not
// match; whether there were any.
bool refuse_disallowed(const CommandAllowlist &allowlist, Report *r) {
    bool disallowed = false;
    for (CommandResult &c : r->commands) {
        if (!refused(c) && !allowlist.allows(c.text)) {
            c.status = CommandStatus::kNotAllowed;
            c.detail = "matches no --allow-command pattern";
            disallowed = true;
        }
    }
    return disallowed;
}

// Most often the wrong root: said now, not only in the bundle.
void note_nothing_to_gather(Report *r) {
    const std::string dir = (r->root == "/" ? "" : r->root) + "/mng/tech_support";
    const std::string why =
        "no registered commands or dump files below " + dir + " and no command given";
    say(why);
    r->complete = false;
    r->reasons.push_back(why);
}

}  // namespace

// Registered commands and files, then --command and --commands-file, with
// equal commands kept once. Each registration is judged as it comes; a
// command given here is the caller's own and always trusted.
bool gather_inputs(const Options &opt, const CommandAllowlist &allowlist, Report *r,
                   std::string *error) {
    Registrations regs;
    if (!opt.no_registrations) {
        regs = read_registrations(kBundleSpoolLockWaitMs);
    } else {
        regs.dir = check_working_dir();  // the working files are still copied from it
    }
    r->working_trusted = regs.dir.trusted;
    r->working_present = regs.dir.readable;
    r->working_reason = regs.dir.reason;
    if (!regs.dir.trusted) {
        say("not trusted: " + regs.dir.reason +
            "; registrations of unknown sender and the working files are left out");
    }
    Trust trust{opt, regs.dir};
    std::vector<std::string> texts;
    for (const std::string &t : opt.commands) {
        texts.push_back(t);
    }
    for (const std::string &file : opt.command_files) {
        if (!read_commands_file(file, &texts, error)) {
            return false;
        }
    }
    add_commands(regs, trust, std::move(texts), r);
    const bool disallowed = refuse_disallowed(allowlist, r);
    for (const Registration &reg : regs.dump_files) {
        FileResult &f = r->files.emplace_back();
        f.path = reg.value;
        trust.judge(reg, &f);
    }
    for (const std::string &problem : regs.problems) {
        r->complete = false;
        r->reasons.push_back(problem);
    }
    note_refusals(r);
    if (disallowed) {
        r->complete = false;
        r->reasons.push_back("commands that match no --allow-command pattern were not run");
    }
    if (r->commands.empty() && r->files.empty()) {
        note_nothing_to_gather(r);
    }
    return true;
}

}  // namespace tech_bundle
