// index.html: one self-contained page, inline CSS and SVG only, no script
// and nothing fetched. Every text that came from a registration or an
// output goes through escape().
#include <tech_cli_version.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "report.h"
#include "util.h"

namespace tech_bundle {

namespace {

constexpr int kBarWidth = 240;

std::string escape(const std::string &text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                append_visible(&out, c);
        }
    }
    return out;
}

// Member names are plain ASCII; anything but unreserved bytes and '/' is
// percent-encoded so the link stays a relative path.
std::string href(const std::string &member) {
    std::string out;
    for (const char c : member) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '/') {
            out += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            out += hex;
        }
    }
    return out;
}

const char kStyle[] =
    "body{font:14px/1.4 sans-serif;margin:2em;color:#222;background:#fff}"
    "table{border-collapse:collapse;margin:1em 0}"
    "th,td{border:1px solid #ccc;padding:3px 8px;text-align:left;vertical-align:top}"
    "th{background:#eee}td.num{text-align:right;font-variant-numeric:tabular-nums}"
    "code{white-space:pre-wrap;word-break:break-all}"
    ".ok,.copied{background:#d8f5d8}.failed,.unreadable,.missing{background:#f8d0d0}"
    ".timed-out,.changed{background:#fbe3b8}.truncated,.too-large,.cut{background:#f5f0b0}"
    ".not-run,.not-regular,.skipped,.left-out{background:#e4e4e4}.not-redacted{background:#fbe3b8}"
    ".untrusted,.not-allowed{background:#f0c8f0}"
    ".incomplete{color:#a00;font-weight:bold}.complete{color:#070;font-weight:bold}";

std::string link_or_dash(const std::string &member, const std::string &label) {
    if (member.empty()) {
        return "&ndash;";
    }
    return "<a href=\"" + href(member) + "\">" + escape(label) + "</a>";
}

std::string bar(int64_t ms, int64_t longest) {
    const int64_t w = longest > 0 ? std::max<int64_t>(1, ms * kBarWidth / longest) : 1;
    return "<svg width=\"" + std::to_string(kBarWidth) + "\" height=\"12\" role=\"img\">" +
           "<rect x=\"0\" y=\"1\" width=\"" + std::to_string(w) +
           "\" height=\"10\" fill=\"#4a7bd0\"/></svg>";
}

// "enable-secret 2, crypt-hash 1": rule names are the program's own.
std::string rules_text(const std::map<std::string, uint64_t> &counts) {
    std::string s;
    for (const auto &[name, n] : counts) {
        s += (s.empty() ? "" : ", ") + escape(name) + " " + std::to_string(n);
    }
    return s;
}

std::string redaction_row(const Report &r) {
    if (r.redactor == nullptr) {
        return "<span class=\"incomplete\">off</span> (--no-redact): outputs and files are "
               "as they were";
    }
    std::map<std::string, uint64_t> rules;
    uint64_t total = 0;
    const auto add = [&](std::size_t n, const std::map<std::string, uint64_t> &counts) {
        total += n;
        for (const auto &[name, k] : counts) {
            rules[name] += k;
        }
    };
    int not_redacted = 0;
    for (const CommandResult &c : r.commands) {
        add(c.redactions, c.redaction_rules);
    }
    for (const auto *list : {&r.files, &r.working}) {
        for (const FileResult &f : *list) {
            add(f.redactions, f.redaction_rules);
            not_redacted += f.redaction == "not-redacted" ? 1 : 0;
        }
    }
    std::string s = "on: " + std::to_string(total) + " replaced";
    if (!rules.empty()) {
        s += " (" + rules_text(rules) + ")";
    }
    s += "; default rules and " + std::to_string(r.redactor->extra_patterns()) + " extra patterns";
    if (not_redacted > 0) {
        s += "; <span class=\"incomplete\">" + std::to_string(not_redacted) +
             " files not redacted</span>";
    }
    return s;
}

std::string summary(const Report &r) {
    std::string s = "<h1>Support bundle " + escape(r.top) + "</h1>\n<table class=\"summary\">";
    auto row = [&s](const char *k, const std::string &v) {
        s += "<tr><th>" + std::string(k) + "</th><td>" + v + "</td></tr>";
    };
    row("host", escape(r.host));
    row("kernel", escape(r.kernel));
    row("start", iso_utc(r.start_unix));
    row("end", iso_utc(r.end_unix));
    row("complete", r.complete ? "<span class=\"complete\">yes</span>"
                               : "<span class=\"incomplete\">no</span>");
    std::string reasons;
    for (const std::string &why : r.reasons) {
        reasons += escape(why) + "<br>";
    }
    row("reasons", reasons.empty() ? "&ndash;" : reasons);
    std::string counts;
    for (const char *st : kCommandStatuses) {
        counts += std::string(st) + " " + std::to_string(count_status(r.commands, st)) + " ";
    }
    row("commands", counts);
    row("files", std::to_string(r.files.size()));
    row("redaction", redaction_row(r));
    row("members",
        "<a href=\"manifest.json\">manifest.json</a> <a href=\"tech-support.txt\">"
        "tech-support.txt</a> <a href=\"SHA256SUMS\">SHA256SUMS</a>");
    return s + "</table>\n";
}

std::string commands_table(const Report &r) {
    int64_t longest = 0;
    for (const CommandResult &c : r.commands) {
        longest = std::max(longest, c.duration_ms);
    }
    std::string s =
        "<h2>Commands</h2>\n<table class=\"commands\"><tr><th>#</th><th>command</th>"
        "<th>status</th><th>exit</th><th>time (ms)</th><th>duration</th><th>bytes</th>"
        "<th>redactions</th><th>output</th></tr>\n";
    for (std::size_t i = 0; i < r.commands.size(); ++i) {
        const CommandResult &c = r.commands[i];
        const std::string status =
            c.status + (c.detail.empty() ? "" : " (" + escape(c.detail) + ")");
        s += "<tr class=\"" + c.status + "\"><td class=\"num\">" + std::to_string(i + 1) +
             "</td><td><code>" + escape(c.text) + "</code></td><td>" + status +
             "</td><td class=\"num\">" + (c.exited ? std::to_string(c.exit_code) : "&ndash;") +
             "</td><td class=\"num\">" + std::to_string(c.duration_ms) + "</td><td>" +
             bar(c.duration_ms, longest) + "</td><td class=\"num\">" + std::to_string(c.bytes) +
             "</td><td class=\"num\">" + std::to_string(c.redactions) +
             (c.redaction_rules.empty()
                  ? ""
                  : "<br><small>" + rules_text(c.redaction_rules) + "</small>") +
             "</td><td>" +
             link_or_dash(
                 r.transcript_status == "copied" && in_transcript_of(c) ? "tech-support.txt" : "",
                 "output") +
             "</td></tr>\n";
    }
    return s + "</table>\n";
}

std::string files_table(const char *title, const std::vector<FileResult> &files) {
    std::string s = "<h2>" + std::string(title) +
                    "</h2>\n<table class=\"files\"><tr><th>path</th><th>status</th>"
                    "<th>size</th><th>sha256</th><th>member</th><th>redaction</th></tr>\n";
    for (const FileResult &f : files) {
        s += "<tr class=\"" + f.status + "\"><td><code>" + escape(f.path) + "</code></td><td>" +
             f.status + (f.detail.empty() ? "" : " (" + escape(f.detail) + ")") +
             "</td><td class=\"num\">" + std::to_string(f.size) + "</td><td><code>" +
             escape(f.sha256) + "</code></td><td>" + link_or_dash(f.member, f.member) + "</td><td" +
             (f.redaction == "not-redacted" ? " class=\"not-redacted\"" : "") + ">" +
             (f.redaction.empty() ? "&ndash;" : f.redaction) +
             (f.redaction_rules.empty() ? "" : " (" + rules_text(f.redaction_rules) + ")") +
             "</td></tr>\n";
    }
    return s + "</table>\n";
}

}  // namespace

std::string index_html(const Report &r) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "style-src 'unsafe-inline'; img-src data:\">"
           "<title>" +
           escape(r.top) + "</title><style>" + kStyle + "</style></head><body>\n" + summary(r) +
           commands_table(r) + files_table("Dump files", r.files) +
           files_table("Working files", r.working) + "<p>tech-bundle " + TECH_CLI_VERSION_STRING +
           "</p>\n</body></html>\n";
}

}  // namespace tech_bundle
