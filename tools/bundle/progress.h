// Progress on standard error: one updating line on a terminal, otherwise
// one line per finished command; nothing with --quiet.
#pragma once

#include <string>
#include <vector>

#include "runner.h"

namespace tech_bundle {

class Progress {
  public:
    Progress(bool quiet, bool terminal) : quiet_(quiet), terminal_(terminal) {}
    void tick(int done, int total, const std::vector<RunningView> &running);
    void finished(int done, int total, const CommandResult &result);
    // A line that stays (clears an updating line first); shown even when
    // quiet when important is set.
    void line(const std::string &text, bool important = false);
    RunObserver observer();

  private:
    void clear();
    bool quiet_;
    bool terminal_;
    bool dirty_ = false;
};

// The text shown for a command: control bytes as \xHH, cut to max bytes.
std::string printable(const std::string &text, std::size_t max = 60);

}  // namespace tech_bundle
