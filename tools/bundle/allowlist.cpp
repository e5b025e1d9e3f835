/*
 * Decides whether a command matches one of a set of patterns, and whether a runner program could
 * be executed, without starting it. add compiles each pattern once and keeps the compiled code in
 * codes_, which allows tries in order and the destructor frees. runner_startable is independent of
 * the patterns: it lists candidate paths as a PATH search would and checks each on disk.
 */
#include "runner.h"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tech_bundle {

CommandAllowlist::~CommandAllowlist() {
    for (void *code : codes_) {
        pcre2_code_free(static_cast<pcre2_code *>(code));
    }
}

// A rejected pattern is not stored, so callers must heed false: if it was the only one, codes_
// stays empty and allows accepts every command.
bool CommandAllowlist::add(const std::string &pattern, std::string *error) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // Anchored at both ends: "show .*" must not let "reload; show x" pass.
    pcre2_code *re =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF,
                      &code, &offset, nullptr);
    if (re == nullptr) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(code, msg, sizeof msg);
        *error = "bad --allow-command pattern '" + pattern + "' at " + std::to_string(offset) +
                 ": " + reinterpret_cast<const char *>(msg);
        return false;
    }
    codes_.push_back(re);
    return true;
}

bool CommandAllowlist::allows(const std::string &command) const {
    if (codes_.empty()) {
        return true;
    }
    for (void *code : codes_) {
        auto *re = static_cast<pcre2_code *>(code);
        pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
        // Without match data the result is -1, which counts as no match; the free below accepts
        // null.
        const int rc = md == nullptr ? -1
                                     : pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(command.data()),
                                                   command.size(), 0, 0, md, nullptr);
        pcre2_match_data_free(md);
        if (rc >= 0) {
            return true;
        }
    }
    return false;  // a match that fails or runs out of its limits allows nothing
}

bool runner_startable(const std::vector<std::string> &cli, std::string *error) {
    if (cli.empty() || cli[0].empty()) {
        *error = "cannot run an empty runner";
        return false;
    }
    const std::string &name = cli[0];
    std::vector<std::string> candidates;
    if (name.find('/') != std::string::npos) {
        candidates.push_back(name);
    } else {
        const char *env = std::getenv("PATH");
        const std::string path = env != nullptr ? env : "/bin:/usr/bin";
        std::size_t at = 0;
        for (;;) {
            const std::size_t colon = path.find(':', at);
            // On the last entry colon is npos, so the length is huge and substr takes the rest.
            // For name "x", a PATH of "/a::/b" gives "/a/x", "./x" and "/b/x".
            const std::string dir = path.substr(at, colon - at);
            candidates.push_back((dir.empty() ? "." : dir) + "/" + name);
            if (colon == std::string::npos) {
                break;
            }
            at = colon + 1;
        }
    }
    int why = ENOENT;
    for (const std::string &c : candidates) {
        struct stat st {};
        if (stat(c.c_str(), &st) != 0) {
            // A missing file does not replace an earlier, more telling reason: a non-executable
            // match in one directory followed by none in the next still reports EACCES.
            why = errno == ENOENT || errno == ENOTDIR ? why : errno;
            continue;
        }
        // Directories usually carry execute permission too, so access alone would accept one.
        if (S_ISREG(st.st_mode) && access(c.c_str(), X_OK) == 0) {
            return true;
        }
        why = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    }
    *error = "cannot run " + name + ": " + std::strerror(why);
    return false;
}

}  // namespace tech_bundle
