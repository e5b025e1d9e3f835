// Sizes and times as a reader takes them in at a glance: "1.5 MiB",
// "850 ms", "2.5 min". The exact figures stay in the manifest.
#pragma once

#include <cstdint>
#include <string>

namespace tech_bundle {

// "0 B" to "1023 B", then KiB, MiB, GiB, TiB with one decimal below 100
// and none above; a value that rounds up to 1024 moves to the next unit.
std::string human_bytes(uint64_t bytes);
// "0 ms" to "999 ms", "1.0 s" to "59.9 s", "1.0 min" to "59.9 min",
// "1 h 05 min", "3 d 04 h". Negative values read as 0.
std::string human_ms(int64_t ms);

}  // namespace tech_bundle
