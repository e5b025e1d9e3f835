#include <tech_cli_version.h>

#include <nlohmann/json.hpp>

#include "archive_writer.h"
#include "report.h"
#include "util.h"

namespace tech_bundle {

using nlohmann::json;

const char *const kCommandStatuses[5] = {"ok", "failed", "timed-out", "truncated", "not-run"};
const char *const kFileStatuses[7] = {"copied",    "missing", "unreadable", "not-regular",
                                      "too-large", "changed", "skipped"};

int count_status(const std::vector<CommandResult> &cmds, const std::string &status) {
    int n = 0;
    for (const CommandResult &c : cmds) {
        n += c.status == status ? 1 : 0;
    }
    return n;
}

int count_status(const std::vector<FileResult> &files, const std::string &status) {
    int n = 0;
    for (const FileResult &f : files) {
        n += f.status == status ? 1 : 0;
    }
    return n;
}

namespace {

json or_null(const std::string &s) {
    return s.empty() ? json(nullptr) : json(s);
}

json options_json(const Report &r) {
    const Options &o = *r.options;
    const Compression method = o.compression == "gzip" ? Compression::gzip : Compression::zstd;
    const int level = o.compression_level > 0 ? o.compression_level : default_level(method);
    const int threads = method == Compression::gzip ? 1
                        : o.compression_threads > 0 ? o.compression_threads
                                                    : default_compression_threads();
    return json{{"cli", r.runner},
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
                {"redact_patterns", o.redact_patterns}};
}

json command_json(std::size_t i, const CommandResult &c) {
    return json{{"index", i + 1},
                {"text", c.text},
                {"status", c.status},
                {"exit", c.exited ? json(c.exit_code) : json(nullptr)},
                {"signal", c.term_signal != 0 ? json(c.term_signal) : json(nullptr)},
                {"duration_ms", c.duration_ms},
                {"bytes", c.bytes},
                {"output_bytes", c.output_bytes},
                {"redactions", c.redactions},
                {"member", or_null(c.member)}};
}

json file_json(const FileResult &f) {
    return json{{"path", f.path},
                {"status", f.status},
                {"size", f.size},
                {"sha256", or_null(f.sha256)},
                {"member", or_null(f.member)},
                {"detail", or_null(f.detail)}};
}

json totals_json(const Report &r) {
    json cmds{{"total", r.commands.size()}};
    uint64_t cmd_bytes = 0;
    std::size_t redactions = 0;
    for (const char *s : kCommandStatuses) {
        cmds[s] = count_status(r.commands, s);
    }
    for (const CommandResult &c : r.commands) {
        cmd_bytes += c.bytes;
        redactions += c.redactions;
    }
    json files{{"total", r.files.size()}};
    uint64_t file_bytes = 0;
    for (const char *s : kFileStatuses) {
        files[s] = count_status(r.files, s);
    }
    for (const FileResult &f : r.files) {
        file_bytes += f.member.empty() ? 0 : f.size;
    }
    return json{{"commands", cmds},
                {"files", files},
                {"redactions", redactions},
                {"command_bytes", cmd_bytes},
                {"file_bytes", file_bytes}};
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
           {"complete", r.complete},
           {"reasons", r.reasons}};
    json cmds = json::array();
    for (std::size_t i = 0; i < r.commands.size(); ++i) {
        cmds.push_back(command_json(i, r.commands[i]));
    }
    json files = json::array();
    for (const FileResult &f : r.files) {
        files.push_back(file_json(f));
    }
    json working = json::array();
    for (const FileResult &f : r.working) {
        working.push_back(file_json(f));
    }
    m["commands"] = std::move(cmds);
    m["files"] = std::move(files);
    m["working"] = std::move(working);
    m["totals"] = totals_json(r);
    // Registered texts need not be UTF-8: bad bytes become U+FFFD rather
    // than failing the manifest.
    return m.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace tech_bundle
