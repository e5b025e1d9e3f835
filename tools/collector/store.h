// The collector's store: the registrations it holds, deduplicated, in
// arrival order, one store line each (see format/store_line.h). Two
// registrations are the same when kind, value and sender agree, so that a
// registration of root is not hidden by an earlier one of another user.
//
// A registration counts as stored only once its line has been written and
// synced. Until then it waits in memory and every flush tries again, so a
// full disk or a file-size limit loses nothing while the collector runs; a
// spool is emptied only after a flush that stored everything (spool_drain).
//
// The file at the store's path is what readers read, so before and after
// each write the store checks that its descriptor still is that file and
// has the size it left: a store replaced (an editor's rename) or truncated
// meanwhile is opened again at its path, its lines are taken as stored and
// the pending lines go there. The store is capped in entries and bytes; at
// the cap new registrations are refused, never dropped silently.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "format/store_line.h"
#include "runtime/unique_fd.h"

namespace tech_collector {

struct StoreLimits {
    static constexpr std::size_t kDefaultEntries = 100000;
    static constexpr std::size_t kDefaultBytes = std::size_t{64} << 20;

    std::size_t max_entries = kDefaultEntries;
    std::size_t max_bytes = kDefaultBytes;
};

enum class AddResult {
    kQueued,   // new: it waits for the next flush
    kPresent,  // stored or queued already
    kRefused,  // new, but the store is at its cap: not stored
};

class Store {
  public:
    void set_limits(const StoreLimits &limits) { limits_ = limits; }

    // Opens (creating) the store file and takes its complete lines as
    // stored. A tail without a line end is the remnant of a write cut short
    // by a crash, no registration: it is cut off. False, with a diagnostic,
    // when the store cannot be used.
    bool open_at(const std::string &path);

    // A registration received from a client. A refusal at the cap is
    // counted for report_refused.
    AddResult add(tech_cli::format::Kind kind, std::string_view value,
                  const tech_cli::format::Sender &sender = {});
    // A spool entry (its sender is unknown). A refused one is not counted:
    // it stays in its spool.
    AddResult add_spooled(tech_cli::format::Kind kind, std::string_view value);

    // Appends every queued line and syncs the file. True when nothing is
    // left queued. A failed attempt keeps the queue for the next; the next
    // attempt cuts back only what this collector wrote in the failed one.
    bool flush();

    std::size_t queued() const { return queue_.size(); }
    const std::vector<std::string> &queued_lines() const { return queue_; }
    // Client registrations refused at the cap since the start.
    std::size_t refused() const { return refused_; }
    // Names the refused count on stderr, if there were any.
    void report_refused() const;

  private:
    AddResult offer(std::string line);
    bool over_cap(std::size_t bytes) const;
    bool load(bool cut_torn_tail);
    // Keeps in the queue only the lines the file does not hold yet.
    void drop_stored_from_queue();
    bool reopen(const char *what);
    bool check_in_place();
    bool write_queue();
    void cut_own_tail();

    StoreLimits limits_;
    tech_cli::UniqueFd fd_;
    std::string path_;
    dev_t dev_ = 0;  // the open file, to compare with the one at the path
    ino_t ino_ = 0;
    off_t good_size_ = 0;          // the file's size after the last successful flush
    off_t known_size_ = 0;         // its size as this collector left it (with a failed tail)
    bool needs_line_end_ = false;  // the file ends in a line without its line end
    bool failing_ = false;         // the last flush failed (its diagnostic is printed once)
    bool at_cap_ = false;          // an episode of refusals at the cap is going on
    std::string error_;            // why the last attempt failed
    std::size_t entries_ = 0;      // lines in the file
    std::size_t queued_bytes_ = 0;
    std::size_t refused_ = 0;
    std::unordered_set<std::string> stored_;
    std::unordered_set<std::string> queued_set_;
    std::vector<std::string> queue_;
};

}  // namespace tech_collector
