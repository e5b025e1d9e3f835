// The process name recorded by tech_client_init, printed by every log
// record of the "(%d: %s)" form. Empty until the first start-up call.
#pragma once

#include <cstddef>

namespace tech_cli {

inline constexpr std::size_t kClientNameSize = 33;  // 32 characters and the NUL

// Always NUL-terminated; never null.
const char *client_name();

}  // namespace tech_cli
