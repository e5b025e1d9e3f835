// Command-line options of tech-bundle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tech_bundle {

struct Options {
    std::vector<std::string> cli;  // runner program and its arguments
    bool cli_given = false;
    std::vector<std::string> commands;       // --command, in order
    std::vector<std::string> command_files;  // --commands-file, in order
    std::string output_dir = ".";
    double command_timeout_s = 60;
    double timeout_s = 900;
    uint64_t max_output = 16ull << 20;
    uint64_t max_file = 1ull << 30;
    uint64_t max_total = 0;  // 0: no limit
    int jobs = 4;
    std::string compression = "zstd";  // or "gzip"
    int compression_level = 0;         // 0: the method's default
    int compression_threads = 0;       // 0: as many as CPUs, at most 8
    std::string root;                  // --root: the temporary root to read
    bool redact = true;
    std::vector<std::string> redact_patterns;
    bool no_binary = false;  // leave out files that cannot be redacted
    bool quiet = false;
    bool no_registrations = false;
    std::string label;                          // --label / --case-id, in the bundle's name
    std::vector<uint32_t> trusted_uids;         // --trust-uid: their commands run
    std::vector<std::string> allowed_commands;  // --allow-command patterns; none: all
};

// Longest --label; the characters allowed are letters, digits, '.', '_'
// and '-', starting with a letter or digit.
constexpr std::size_t kMaxLabel = 64;

enum class ParseResult { run, help, version, usage_error };

// Fills opt from argv. On a usage error, *error says what was wrong.
ParseResult parse_options(int argc, char **argv, Options *opt, std::string *error);

// Splits a runner given as one string into words: blanks separate words,
// single and double quotes group, a backslash escapes the next byte. No
// shell is involved. False on an unterminated quote or an empty result.
bool split_words(const std::string &text, std::vector<std::string> *words);

extern const char kUsage[];

}  // namespace tech_bundle
