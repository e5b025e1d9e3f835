/*
 * Turns the command line into an Options, and holds the help text and the word splitter for --cli.
 * parse_options walks argv from left to right: flags go to apply_flag, and a name that takes_value
 * knows goes with its value to apply_valued, which passes numbers, sizes and the method on to
 * apply_number. Values are written into *opt as they are read, so the last of a repeated single
 * option wins, repeatable ones add up, and *opt is half filled after a usage error. A refused
 * value is explained with the words from accepted.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tech_bundle {

// Defaults and ranges are plain text here and follow no constant: a new upper bound in
// kCompressionLevel, for one, has to be typed here as well.
const char kUsage[] =
    "Usage: tech-bundle [OPTION]...\n"
    "Runs every registered diagnostic command, gathers every registered dump file\n"
    "and the tech-support working files into one support bundle,\n"
    "tech-support-<host>[-<label>]-<yyyymmddThhmmssZ>-<suffix>[-unredacted].tar.zst\n"
    "(.tar.gz with --compression gzip),\n"
    "with a manifest, a page and checksums.\n"
    "\n"
    "  --cli 'PROGRAM ARG...'   runner for each command, run as PROGRAM ARG... COMMAND\n"
    "                           without a shell (default: techsh -c)\n"
    "  --command TEXT           run TEXT as well (repeatable)\n"
    "  --commands-file FILE     run each non-empty line of FILE not starting with '#'\n"
    "  --no-registrations       leave out the registered commands and dump files\n"
    "  --output-dir DIR         where the bundle goes (default: .)\n"
    "  --label TEXT             put TEXT (letters, digits, . _ -, at most 64) in the\n"
    "                           bundle's name; --case-id is the same option\n"
    "  --trust-uid UID          run the commands that user UID registered (repeatable;\n"
    "                           root's always run)\n"
    "  --allow-command REGEX    run only commands that REGEX matches whole (PCRE2,\n"
    "                           repeatable; default: every command)\n"
    "  --command-timeout S      time limit per command (default 60)\n"
    "  --timeout S              time limit for the whole run (default 900)\n"
    "  --max-output BYTES       output kept per command (default 16777216)\n"
    "  --max-file BYTES         largest dump file copied (default 1073741824)\n"
    "  --max-total BYTES        dump-file bytes copied in all (default: no limit)\n"
    "  --jobs N                 commands run at once (default 4)\n"
    "  --compression METHOD     zstd (default) or gzip\n"
    "  --compression-level N    zstd 1-19 (default 3) or gzip 1-9 (default 6)\n"
    "  --compression-threads N  zstd workers (default: the CPUs, at most 8)\n"
    "  --root DIR               read the working files below DIR/mng/tech_support\n"
    "                           (default: TMPDIR; unset, /run/tech-cli when the\n"
    "                           service's working directory is there, else /tmp)\n"
    "  --redact PATTERN         add a redaction rule (PCRE2; group 1, or the whole\n"
    "                           match, is replaced)\n"
    "  --no-redact              keep command outputs and files as they are\n"
    "  --no-binary              leave out files that cannot be redacted (not text)\n"
    "  --quiet                  no progress and no summary line\n"
    "  --help                   this text\n"
    "  --version                program and library versions\n"
    "\n"
    "Sizes take a K, M or G suffix (powers of 1024).\n"
    "Exit status: 0 complete and every command ok; 1 written but incomplete or with\n"
    "commands not ok; 2 usage error; 3 no bundle written.\n";

// Splits at blanks, tabs and newlines, with quotes and backslashes but no expansion of any kind.
// Pieces that touch are joined: a"b c"d is the single word ab cd. False for an unclosed quote or a
// text without words; *words may hold some words even then.
bool split_words(const std::string &text, std::vector<std::string> *words) {
    words->clear();
    std::string word;
    // Kept apart from word.empty() so that a quoted empty argument counts: a '' b gives three
    // words, the middle one empty.
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                // Between quotes everything but the closing quote is literal, a backslash too,
                // even in double quotes.
                word += c;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words->push_back(word);
            }
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no blank after it to push it.
    if (in_word) {
        words->push_back(word);
    }
    return quote == 0 && !words->empty();
}

// Reads a byte count with an optional suffix: 16M is 16 << 20, or 16777216. Zero passes here; an
// option that cannot take it checks for itself.
static bool parse_size(const char *text, uint64_t *out) {
    errno = 0;
    char *end = nullptr;
    // strtoull would skip leading blanks and accept a minus sign, wrapping -1 to a huge number, so
    // the first character must be a digit.
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0) {
        return false;
    }
    unsigned shift = 0;
    // The whole rest is compared, so 10K is accepted and 10KB is not.
    const std::string_view rest(end);
    if (rest == "K" || rest == "k") {
        shift = 10;
    } else if (rest == "M" || rest == "m") {
        shift = 20;
    } else if (rest == "G" || rest == "g") {
        shift = 30;
    } else if (!rest.empty()) {
        return false;
    }
    // Checked before the shift, which would silently drop high bits: with G the largest number
    // accepted is 17179869183.
    if (shift != 0 && v > (UINT64_MAX >> shift)) {
        return false;
    }
    *out = static_cast<uint64_t>(v) << shift;
    return true;
}

// Fractions are accepted, such as 0.5. strtod also reads "inf" and "nan", and a NaN would pass
// both comparisons, hence the isfinite test. *out is written only on success.
static bool parse_seconds(const char *text, double *out) {
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 1e7) {
        return false;
    }
    *out = v;
    return true;
}

static bool parse_uid(const char *text, uint32_t *out) {
    // Turns away an empty text, a sign and leading blanks; strtoull accepts the last two.
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // (uid_t)-1 means "no change" to the kernel, never a user.
    if (errno != 0 || *end != '\0' || v >= UINT32_MAX) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// The label becomes part of the bundle's file name, so no slash or blank gets in. The first
// character must be a letter or digit: case-7 passes, -7 and .x do not.
static bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabel) {
        return false;
    }
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) {
            return false;
        }
    }
    return true;
}

// The whole numbers an option takes, for its parse and for the message
// that turns a value down.
struct IntRange {
    std::string_view name;
    // Both bounds are themselves allowed.
    int lo;
    int hi;
};
constexpr IntRange kJobs{"--jobs", 1, 256};
constexpr IntRange kCompressionThreads{"--compression-threads", 1, 256};
// The wider range, that of zstd. Level 12 passes here for gzip too, and is refused at the end of
// parse_options once the method is known.
constexpr IntRange kCompressionLevel{"--compression-level", 1, 19};

// What an option's value may be, in words; "" where its help line says
// it already (a path, a text).
static std::string accepted(std::string_view name) {
    // Reads the same constants as the parse, so the message cannot name other bounds than those
    // applied.
    for (const IntRange &r : {kJobs, kCompressionThreads, kCompressionLevel}) {
        if (r.name == name) {
            return "a whole number from " + std::to_string(r.lo) + " to " + std::to_string(r.hi);
        }
    }
    if (name == "--command-timeout" || name == "--timeout") {
        return "seconds above 0";
    }
    if (name == "--max-output" || name == "--max-file" || name == "--max-total") {
        return "a number of bytes, with a K, M or G suffix or none";
    }
    if (name == "--compression") {
        return "zstd or gzip";
    }
    if (name == "--trust-uid") {
        return "a user id";
    }
    if (name == "--label" || name == "--case-id") {
        return "letters, digits, . _ -, at most " + std::to_string(kMaxLabel);
    }
    return "";
}

// The whole text must be the number: 4x and an empty value are refused. The range is compared
// while the value is still a long, so a large one cannot wrap into range when narrowed to int.
static bool parse_int(const char *text, const IntRange &range, int *out) {
    const int lo = range.lo;
    const int hi = range.hi;
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// The options that take a number, a size or a method. False when the value
// is malformed; unknown names are --compression-level.
static bool apply_number(std::string_view name, const char *value, Options *opt) {
    if (name == "--command-timeout") {
        return parse_seconds(value, &opt->command_timeout_s);
    }
    if (name == "--timeout") {
        return parse_seconds(value, &opt->timeout_s);
    }
    if (name == "--max-output") {
        return parse_size(value, &opt->max_output);
    }
    if (name == "--max-file") {
        return parse_size(value, &opt->max_file);
    }
    if (name == "--max-total") {
        // 0 stands for "no limit" in the options, so a typed 0 is refused rather than read as
        // unlimited.
        return parse_size(value, &opt->max_total) && opt->max_total > 0;
    }
    if (name == "--jobs") {
        return parse_int(value, kJobs, &opt->jobs);
    }
    if (name == "--compression") {
        // Stored before it is checked; a wrong method ends the parse, so it goes no further.
        opt->compression = value;
        return opt->compression == "zstd" || opt->compression == "gzip";
    }
    if (name == "--compression-threads") {
        return parse_int(value, kCompressionThreads, &opt->compression_threads);
    }
    // Whatever name reaches this point is parsed as the level. A new numeric option needs its own
    // branch above, or its value would land here.
    return parse_int(value, kCompressionLevel, &opt->compression_level);
}

// Options that take a value. False when the value is malformed.
static bool apply_valued(std::string_view name, const char *value, Options *opt) {
    if (name == "--cli") {
        // Tells main to use these words instead of looking for techsh. A second --cli replaces the
        // first, because split_words clears the list.
        opt->cli_given = true;
        return split_words(value, &opt->cli);
    }
    if (name == "--command") {
        opt->commands.emplace_back(value);
        // An empty value is refused, here and for the other texts below.
        return value[0] != '\0';
    }
    if (name == "--commands-file") {
        opt->command_files.emplace_back(value);
        return value[0] != '\0';
    }
    if (name == "--output-dir") {
        opt->output_dir = value;
        return value[0] != '\0';
    }
    if (name == "--label" || name == "--case-id") {
        opt->label = value;
        return valid_label(opt->label);
    }
    if (name == "--trust-uid") {
        // The new entry is added first and filled in place. A malformed value leaves it behind as
        // 0, so the list must not be used after a usage error.
        return parse_uid(value, &opt->trusted_uids.emplace_back());
    }
    if (name == "--allow-command") {
        opt->allowed_commands.emplace_back(value);
        return value[0] != '\0';
    }
    if (name == "--redact") {
        opt->redact_patterns.emplace_back(value);
        return value[0] != '\0';
    }
    if (name == "--root") {
        opt->root = value;
        return value[0] != '\0';
    }
    return apply_number(name, value, opt);
}

// Must name each option that apply_valued and apply_number handle: one missing here is reported as
// unknown before they see it.
static bool takes_value(std::string_view name) {
    static constexpr std::string_view kValued[] = {
        "--cli",           "--command",     "--commands-file",
        "--output-dir",    "--redact",      "--command-timeout",
        "--timeout",       "--max-output",  "--max-file",
        "--max-total",     "--jobs",        "--compression-level",
        "--label",         "--case-id",     "--trust-uid",
        "--allow-command", "--compression", "--compression-threads",
        "--root"};
    for (const std::string_view v : kValued) {
        if (v == name) {
            return true;
        }
    }
    return false;
}

// Handles one flag without a value; false when it is not one.
static bool apply_flag(std::string_view name, Options *opt) {
    // Reached only for an argument without "=": --quiet=1 skips the flags and is then reported as
    // an unknown option.
    if (name == "--no-redact") {
        opt->redact = false;
    } else if (name == "--quiet" || name == "-q") {
        opt->quiet = true;
    } else if (name == "--no-binary") {
        opt->no_binary = true;
    } else if (name == "--no-registrations") {
        opt->no_registrations = true;
    } else {
        return false;
    }
    return true;
}

// Stops at the first thing that settles the outcome: --help or --version wins over whatever
// follows it, but an error earlier on the line comes first. run is returned only when all
// arguments were accepted.
ParseResult parse_options(int argc, char **argv, Options *opt, std::string *error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_inline = false;
        // Splits at the first "=" only, so --redact=a=b has the value a=b. Arguments with a single
        // dash are not split.
        if (const std::size_t eq = arg.find('=');
            arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            has_inline = true;
        }
        if (arg == "--help" || arg == "-h") {
            return ParseResult::help;
        }
        if (arg == "--version") {
            return ParseResult::version;
        }
        if (!has_inline && apply_flag(arg, opt)) {
            continue;
        }
        // Catches plain words, an empty argument and a lone "-"; none of them has a meaning here.
        if (arg.size() < 2 || arg[0] != '-') {
            *error = "unexpected argument '" + arg + "'";
            return ParseResult::usage_error;
        }
        if (!takes_value(arg)) {
            *error = "unknown option '" + arg + "'";
            return ParseResult::usage_error;
        }
        if (!has_inline) {
            if (i + 1 >= argc) {
                *error = "option " + arg + " needs a value";
                return ParseResult::usage_error;
            }
            // The next argument is taken whatever it looks like: --command --quiet makes --quiet
            // the command's text, not a flag.
            value = argv[++i];
        }
        if (!apply_valued(arg, value.c_str(), opt)) {
            // Empty for options such as --cli, whose message then ends after the quoted value.
            const std::string range = accepted(arg);
            *error = "bad value for " + arg + ": '" + value + "'" +
                     (range.empty() ? "" : " (" + range + ")");
            return ParseResult::usage_error;
        }
    }
    // The level's range is the method's, whichever option came first.
    if (opt->compression == "gzip" && opt->compression_level > 9) {
        *error = "bad value for --compression-level: gzip levels are 1 to 9";
        return ParseResult::usage_error;
    }
    return ParseResult::run;
}

}  // namespace tech_bundle
