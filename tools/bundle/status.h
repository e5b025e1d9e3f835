// What became of a command and of a file, and the one word for each that
// the manifest, the page, the summary and the progress lines print.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tech_bundle {

// In the order the totals list them. The last three are decided before the
// run, and such a command is never started: not-run (the run stopped first,
// or it was asked for twice), untrusted, not-allowed.
enum class CommandStatus : uint8_t {
    kOk,
    kFailed,
    kTimedOut,
    kTruncated,
    kNoSpace,
    kNotRun,
    kUntrusted,
    kNotAllowed,
};

inline constexpr std::array<const char *, 8> kCommandStatusWords = {
    "ok", "failed", "timed-out", "truncated", "no-space", "not-run", "untrusted", "not-allowed"};
static_assert(kCommandStatusWords.size() ==
                  static_cast<std::size_t>(CommandStatus::kNotAllowed) + 1,
              "one word for every command status");

enum class FileStatus : uint8_t {
    kCopied,
    kMissing,
    kUnreadable,
    kNotRegular,
    kTooLarge,
    kChanged,
    kSkipped,
    kUntrusted,
    kLeftOut,
    kCut,
    kTruncated,
    kNoSpace,
};

inline constexpr std::array<const char *, 12> kFileStatusWords = {
    "copied",  "missing",   "unreadable", "not-regular", "too-large", "changed",
    "skipped", "untrusted", "left-out",   "cut",         "truncated", "no-space"};
static_assert(kFileStatusWords.size() == static_cast<std::size_t>(FileStatus::kNoSpace) + 1,
              "one word for every file status");

constexpr const char *word(CommandStatus s) {
    return kCommandStatusWords[static_cast<std::size_t>(s)];
}
constexpr const char *word(FileStatus s) {
    return kFileStatusWords[static_cast<std::size_t>(s)];
}

constexpr const auto &words_of(CommandStatus) {
    return kCommandStatusWords;
}
constexpr const auto &words_of(FileStatus) {
    return kFileStatusWords;
}

// Every status in the totals' order, for loops over them.
template <typename Status>
constexpr auto every_status() {
    constexpr std::size_t n = words_of(Status{}).size();
    std::array<Status, n> all{};
    for (std::size_t i = 0; i < n; ++i) {
        all[i] = static_cast<Status>(i);
    }
    return all;
}

// How many of a list of results (CommandResult or FileResult) have the
// status.
template <typename List, typename Status>
int count_status(const List &list, Status status) {
    int n = 0;
    for (const auto &item : list) {
        n += item.status == status ? 1 : 0;
    }
    return n;
}

}  // namespace tech_bundle
