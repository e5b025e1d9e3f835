// The collector's store: the registrations it holds, deduplicated, in
// arrival order, one store line each (see format/store_line.h). Two
// registrations are the same when kind, value and sender agree, so that a
// registration of root is not hidden by an earlier one of another user.
//
// A registration counts as stored only once its line has been written and
// synced. Until then it waits in memory and every flush tries again, so a
// full disk or a file-size limit loses nothing while the collector runs; a
// spool is emptied only after a flush that stored everything (spool_drain).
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

class Store {
  public:
    // Opens (creating) the store file and takes its complete lines as
    // stored. False, with a diagnostic, when it cannot be used.
    bool open_at(const std::string &path);

    // Queues the registration unless an equal one is stored or queued.
    // Spool entries have no sender.
    void add(tech_cli::format::Kind kind, std::string_view value,
             const tech_cli::format::Sender &sender = {});

    // Appends every queued line and syncs the file. True when nothing is
    // left queued. A failed attempt leaves the file as it was after the
    // last successful one and keeps the queue for the next.
    bool flush();

    std::size_t queued() const { return queue_.size(); }
    const std::vector<std::string> &queued_lines() const { return queue_; }

  private:
    bool write_queue();

    tech_cli::UniqueFd fd_;
    std::string path_;
    off_t good_size_ = 0;          // the file's size after the last successful flush
    bool needs_line_end_ = false;  // the file ends in a torn line
    bool failing_ = false;         // the last flush failed (its diagnostic is printed once)
    std::unordered_set<std::string> stored_;
    std::unordered_set<std::string> queued_set_;
    std::vector<std::string> queue_;
};

}  // namespace tech_collector
