// Reads a store or spool file line by line in fixed pieces, so that a
// file of any size is read whole with little memory and no line is cut.
// Used by tech-bundle and techsh; not part of the shared library.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tech_cli::format {

// Calls on_line for every non-empty line of fd, from its current offset to
// its end, each without its line feed; an unterminated tail counts as a
// line (as spool_entries splits). A read interrupted by a signal is
// resumed. False with errno set when a read fails; the lines before it
// were given.
bool for_each_line(int fd, const std::function<void(std::string_view)> &on_line);

}  // namespace tech_cli::format
