// What the parts of the page (index.html) share: the escaping of texts
// and the links to a command's row, and the section of problems.
#pragma once

#include <cstddef>
#include <string>

#include "report.h"

namespace tech_bundle {

// The text with &, <, > and quotes as entities, control bytes visible.
std::string escape(const std::string &text);
// The same for lines, each line end kept.
std::string escape_lines(const std::string &text);
// The anchor of command i's row ("cmd-1") and a link to it.
std::string cmd_anchor(std::size_t i);
std::string cmd_link(std::size_t i);

// The problems section: the reasons, then the commands and files that
// did not end well.
std::string problems(const Report &r);

}  // namespace tech_bundle
