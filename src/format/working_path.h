// Working paths for the programs beside the library (the collector, techsh,
// a fuzz target): the library's tech_cli_make_tmp_file as a string, so that
// they find the working files exactly where the library puts them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "runtime/working_names.h"
#include "tech_cli.h"

namespace tech_cli::format {

// The working path of a name such as kStoreName; "" when the working
// directory cannot be created or the temporary root does not fit.
inline std::string working_path(const char *name) {
    std::array<char, kPathSize> path{};
    tech_cli_make_tmp_file(name, path.data(), static_cast<int32_t>(path.size()));
    return path.data();
}

}  // namespace tech_cli::format
