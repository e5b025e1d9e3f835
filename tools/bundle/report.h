// Everything the manifest and the page describe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dump_files.h"
#include "identity.h"
#include "options.h"
#include "redact.h"
#include "runner.h"

namespace tech_bundle {

struct Report {
    std::string top;  // the bundle's top folder and base name
    std::string host;
    std::string kernel;
    Identity identity;  // the device and the moment, for the top of the page
    std::string root;   // the temporary root whose working files were read
    int64_t start_unix = 0;
    int64_t end_unix = 0;
    int64_t duration_ms = 0;
    int64_t start_mono_ms = 0;  // now_ms() at the start
    const Options *options = nullptr;
    const Redactor *redactor = nullptr;  // the rules in use; null when redaction is off
    std::vector<std::string> runner;     // the runner actually used
    bool complete = true;
    std::vector<std::string> reasons;  // why not complete
    std::vector<CommandResult> commands;
    // tech-support.txt: copied, or no-space (left out: the output
    // folder had no room for it; transcript_detail says how much).
    FileStatus transcript_status = FileStatus::kCopied;
    std::string transcript_detail;
    uint64_t transcript_size = 0;
    std::vector<FileResult> files;
    std::vector<FileResult> working;
    bool working_trusted = true;  // the working directory's folders (see registrations.h)
    bool working_present = true;  // both folders were there when checked
    std::string working_reason;   // why not trusted
};

// In the transcript: under its banner, with its status line when it did
// not run. A command registered by someone not trusted is not: its text
// is theirs, and the transcript holds only what this run believes (the
// manifest and the page list it).
inline bool in_transcript_of(const CommandResult &c) {
    return c.status != CommandStatus::kUntrusted;
}

// manifest.json's text.
std::string manifest_json(const Report &r);
// index.html's text.
std::string index_html(const Report &r);

// Complete, and every command ended ok: what the exit status 0 says.
bool ended_ok(const Report &r);

}  // namespace tech_bundle
