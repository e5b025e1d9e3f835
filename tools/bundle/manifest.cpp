/*
 * Turns a filled-in Report into the text of the bundle's JSON manifest, and holds the test for
 * whether a run ended well. manifest_json builds the top-level object and calls a helper for each
 * section; the helpers only read the report and hand back a json value, so they share no state. An
 * unknown or inapplicable value is mostly written as null, which keeps its key in place for
 * whoever reads the manifest. The report has to be finished first: its end time, its transcript
 * result and the outcome of the commands and files are taken as they stand.
 */
#include <tech_cli_version.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "archive_writer.h"
#include "report.h"
#include "util.h"

namespace tech_bundle {

using nlohmann::json;

// Stricter than r.complete: one failed or truncated command makes this false though nothing was
// left out. With no commands, all_of is true and r.complete alone decides. main takes both the
// last word of its summary line and the exit status from here, so the two cannot disagree.
bool ended_ok(const Report &r) {
    return r.complete &&
           std::all_of(r.commands.begin(), r.commands.end(),
                       [](const CommandResult &c) { return c.status == CommandStatus::kOk; });
}

namespace {

// The report's text fields use "" for "not there"; the manifest says null instead.
json or_null(const std::string &s) {
    return s.empty() ? json(nullptr) : json(s);
}

// Records the settings in effect rather than the words typed: a compression level or thread count
// that was not given appears as the default that stands in for it. A max_total of 0 means no limit
// and becomes null. r.options must be set, since it is followed without a check.
json options_json(const Report &r) {
    const Options &o = *r.options;
    const Compression method = o.compression == "gzip" ? Compression::gzip : Compression::zstd;
    // The parser accepts no level below 1, so a value that is not above 0 means none was given.
    const int level = o.compression_level > 0 ? o.compression_level : default_level(method);
    // gzip is recorded with one thread whatever was asked: --compression gzip
    // --compression-threads 8 still gives 1.
    const int threads = method == Compression::gzip ? 1
                        : o.compression_threads > 0 ? o.compression_threads
                                                    : default_compression_threads();
    // The runner's words may carry a password ("sshpass -p", a URL): they
    // are recorded through the rules in use, the default ones when
    // redaction is off; the extra patterns only by their number.
    const Redactor &rules = r.redactor != nullptr ? *r.redactor : Redactor::defaults();
    return json{{"cli", rules.redact_words(r.runner)},
                {"commands", o.commands},
                {"commands_files", o.command_files},
                {"registrations", !o.no_registrations},
                {"output_dir", o.output_dir},
                {"command_timeout_s", o.command_timeout_s},
                {"timeout_s", o.timeout_s},
                {"max_output", o.max_output},
                {"max_file", o.max_file},
                {"max_total", o.max_total == 0 ? json(nullptr) : json(o.max_total)},
                {"jobs", o.jobs},
                {"compression", o.compression},
                {"compression_level", level},
                {"compression_threads", threads},
                {"redact", o.redact},
                {"redact_patterns", o.redact_patterns.size()},
                {"no_binary", o.no_binary},
                {"label", or_null(o.label)},
                {"trust_uids", o.trusted_uids},
                {"allow_commands", o.allowed_commands}};
}

// i is the position in r.commands, counted from 0; the manifest's index counts from 1, so the
// first command has index 1.
json command_json(const Report &r, std::size_t i, const CommandResult &c) {
    // Where its output is in tech-support.txt; null when that was left out
    // or the command is not in it.
    const bool in_transcript = r.transcript_status == FileStatus::kCopied && in_transcript_of(c);
    // The exited flag separates exit code 0 from a command that never exited by itself, which gets
    // null. A term_signal of 0 likewise means that no signal ended it.
    return json{{"index", i + 1},
                {"text", c.text},
                {"status", word(c.status)},
                {"exit", c.exited ? json(c.exit_code) : json(nullptr)},
                {"signal", c.term_signal != 0 ? json(c.term_signal) : json(nullptr)},
                {"duration_ms", c.duration_ms},
                {"bytes", c.bytes},
                {"output_bytes", c.output_bytes},
                {"cut_bytes", c.cut_bytes},
                {"redactions", c.redactions},
                {"redaction_rules", c.redaction_rules},
                {"transcript_offset", in_transcript ? json(c.transcript_offset) : json(nullptr)},
                {"transcript_length", in_transcript ? json(c.transcript_length) : json(nullptr)},
                {"detail", or_null(c.detail)},
                {"registered_by", c.senders}};
}

// Used for the registered dump files and for the working files alike, so entries of both lists
// have the same keys.
json file_json(const FileResult &f) {
    return json{{"path", f.path},
                {"status", word(f.status)},
                {"size", f.size},
                {"cut_bytes", f.cut_bytes},
                {"sha256", or_null(f.sha256)},
                {"member", or_null(f.member)},
                {"detail", or_null(f.detail)},
                {"registered_by", f.senders},
                {"redaction", or_null(f.redaction)},
                {"redactions", f.redactions},
                {"redaction_rules", f.redaction_rules}};
}

json totals_json(const Report &r) {
    // The double braces matter: a list of pairs that start with a string becomes an object, here
    // {"total": n}, to which the loop below can add keys.
    json cmds{{"total", r.commands.size()}};
    uint64_t cmd_bytes = 0;
    std::size_t redactions = 0;
    for (const CommandStatus s : every_status<CommandStatus>()) {
        // A status that no command has still gets its key, with a count of 0.
        cmds[word(s)] = count_status(r.commands, s);
    }
    for (const CommandResult &c : r.commands) {
        cmd_bytes += c.bytes;
        redactions += c.redactions;
    }
    json files{{"total", r.files.size()}};
    uint64_t file_bytes = 0;
    for (const FileStatus s : every_status<FileStatus>()) {
        files[word(s)] = count_status(r.files, s);
    }
    for (const FileResult &f : r.files) {
        // Only a file with a member in the archive adds its size: files of 100 and 50 bytes, the
        // second without a member, give 100.
        file_bytes += f.member.empty() ? 0 : f.size;
        redactions += f.redactions;
    }
    // Working files add to the redactions only; the file count and file_bytes stay those of the
    // registered dump files.
    for (const FileResult &f : r.working) {
        redactions += f.redactions;
    }
    return json{{"commands", cmds},
                {"files", files},
                {"redactions", redactions},
                {"command_bytes", cmd_bytes},
                {"file_bytes", file_bytes}};
}

// Whether redaction was on, the rules that fired over all members, and
// the files that went in as they are.
json redaction_json(const Report &r) {
    RuleCounts rules;
    // Sums by rule name: a rule that fired twice in one command and three times in a file ends at
    // 5.
    const auto add = [&rules](const std::map<std::string, uint64_t> &counts) {
        for (const auto &[name, n] : counts) {
            rules[name] += n;
        }
    };
    // An explicit array, so that an empty list is written as [] and not as null.
    json not_redacted = json::array();
    for (const CommandResult &c : r.commands) {
        add(c.redaction_rules);
    }
    // Pointers, because a braced list of the vectors themselves would copy both.
    for (const auto *list : {&r.files, &r.working}) {
        for (const FileResult &f : *list) {
            add(f.redaction_rules);
            if (f.redaction == "not-redacted") {
                // The name inside the archive, not the path on the device.
                not_redacted.push_back(f.member);
            }
        }
    }
    return json{{"enabled", r.redactor != nullptr},
                {"default_rules", r.redactor != nullptr},
                {"extra_patterns", r.redactor != nullptr ? r.redactor->extra_patterns() : 0},
                {"rules", rules},
                {"not_redacted", not_redacted}};
}

// This answer sits under the identity and not among the commands, so a failed "show version"
// changes neither the totals nor ended_ok.
json device_version_json(const DeviceVersion &d) {
    return json{{"command", kVersionCommand},
                {"status", word(d.status)},
                {"exit", d.exited ? json(d.exit_code) : json(nullptr)},
                {"duration_ms", d.duration_ms},
                {"detail", or_null(d.detail)},
                {"lines", d.lines}};
}

// What identifies the device and the moment; unknown values are null.
json identity_json(const Identity &id) {
    // An uptime of 0 is a real value; only one below 0 means unreadable. The same flag guards
    // boot_time, which is the start of the bundle less the whole seconds of uptime: a clock of
    // 5000 and an uptime of 1000.9 give 4000.
    const bool up = id.uptime_s >= 0;
    return json{{"host", id.host},
                {"kernel",
                 {{"name", id.kernel_name},
                  {"release", id.kernel_release},
                  {"version", id.kernel_version},
                  {"machine", id.machine}}},
                {"program", {{"name", "tech-bundle"}, {"version", id.program_version}}},
                {"library", {{"name", "libtech_cli"}, {"version", id.library_version}}},
                {"boot_id", or_null(id.boot_id)},
                {"uptime_s", up ? json(id.uptime_s) : json(nullptr)},
                {"boot_time", up ? json(iso_utc(id.clock_unix - static_cast<int64_t>(id.uptime_s)))
                                 : json(nullptr)},
                {"clock",
                 {{"unix", id.clock_unix},
                  {"utc", id.clock_utc},
                  {"local", or_null(id.clock_local)},
                  {"zone", or_null(id.zone)},
                  {"utc_offset", or_null(id.utc_offset)},
                  {"zone_id", or_null(id.zone_id)}}},
                {"show_version", device_version_json(id.device)}};
}

}  // namespace

std::string manifest_json(const Report &r) {
    json m{{"format_version", 1},
           {"program", {{"name", "tech-bundle"}, {"version", TECH_CLI_VERSION_STRING}}},
           {"library", {{"name", "libtech_cli"}, {"version", TECH_CLI_VERSION_STRING}}},
           {"host", r.host},
           {"kernel", r.kernel},
           {"root", r.root},
           {"start", iso_utc(r.start_unix)},
           {"end", iso_utc(r.end_unix)},
           {"duration_ms", r.duration_ms},
           {"options", options_json(r)},
           {"working_directory",
            {{"trusted", r.working_trusted}, {"reason", or_null(r.working_reason)}}},
           {"complete", r.complete},
           {"reasons", r.reasons},
           {"redaction", redaction_json(r)}};
    // Starts as an array so that a run without commands writes [], since a default json value is
    // null.
    json cmds = json::array();
    for (std::size_t i = 0; i < r.commands.size(); ++i) {
        cmds.push_back(command_json(r, i, r.commands[i]));
    }
    json files = json::array();
    for (const FileResult &f : r.files) {
        files.push_back(file_json(f));
    }
    json working = json::array();
    for (const FileResult &f : r.working) {
        working.push_back(file_json(f));
    }
    // The same status test decides in command_json whether a command has an offset, so offsets are
    // null whenever the member is.
    const bool transcript = r.transcript_status == FileStatus::kCopied;
    m["transcript"] = json{{"member", transcript ? json("tech-support.txt") : json(nullptr)},
                           {"status", word(r.transcript_status)},
                           {"size", r.transcript_size},
                           {"detail", or_null(r.transcript_detail)}};
    // Moved to spare a deep copy; the totals below are counted from r, not from these arrays. The
    // order of the assignments does not show in the output, as this json type keeps its keys
    // sorted.
    m["commands"] = std::move(cmds);
    m["files"] = std::move(files);
    m["working"] = std::move(working);
    m["totals"] = totals_json(r);
    m["identity"] = identity_json(r.identity);
    // Registered texts need not be UTF-8: bad bytes become U+FFFD rather
    // than failing the manifest.
    return m.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace tech_bundle
