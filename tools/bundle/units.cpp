/*
 * Turns byte counts and millisecond spans into short text. Both public functions pick the unit by
 * how the value would print, not by its raw size, so that rounding does not show 1024 KiB or 60.0
 * s. They share two helpers and no state.
 */
#include "units.h"

#include <array>
#include <cstdio>

namespace tech_bundle {

namespace {

// value with one decimal while it prints below 100, none from there on.
std::string one_decimal(double value, const char *unit) {
    char buf[48];
    // From 99.95 on, one decimal would print 100.0, so 99.96 comes out as 100.
    std::snprintf(buf, sizeof buf, value < 99.95 ? "%.1f %s" : "%.0f %s", value, unit);
    return buf;
}

// Whether value would print as limit or more.
bool rounds_to(double value, double limit) {
    return value >= (limit >= 100 ? limit - 0.5 : limit - 0.05);
}

}  // namespace

std::string human_bytes(uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    constexpr std::array<const char *, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // 1048064 bytes are 1023.5 KiB, which would print as 1024, so they become 1.0 MiB. TiB is the
    // last unit and takes whatever is larger.
    while (unit + 1 < kUnits.size() && rounds_to(value, 1024)) {
        value /= 1024;
        ++unit;
    }
    return one_decimal(value, kUnits[unit]);
}

std::string human_ms(int64_t ms) {
    constexpr int64_t kMinute = 60 * 1000;
    constexpr int64_t kHour = 60 * kMinute;
    constexpr int64_t kDay = 24 * kHour;
    ms = ms < 0 ? 0 : ms;
    if (ms < 1000) {
        return std::to_string(ms) + " ms";
    }
    if (const double s = static_cast<double>(ms) / 1000; !rounds_to(s, 60)) {
        return one_decimal(s, "s");
    }
    if (const double min = static_cast<double>(ms) / kMinute; !rounds_to(min, 60)) {
        return one_decimal(min, "min");
    }
    char buf[48];
    // Rounded before the split, so the minutes cannot show 60: 3599000 ms gives 60 minutes,
    // printed as 1 h 00 min.
    if (const int64_t minutes = (ms + kMinute / 2) / kMinute; minutes < kDay / kMinute) {
        std::snprintf(buf, sizeof buf, "%lld h %02lld min", static_cast<long long>(minutes / 60),
                      static_cast<long long>(minutes % 60));
    } else {
        const int64_t hours = (ms + kHour / 2) / kHour;
        std::snprintf(buf, sizeof buf, "%lld d %02lld h", static_cast<long long>(hours / 24),
                      static_cast<long long>(hours % 24));
    }
    return buf;
}

}  // namespace tech_bundle
