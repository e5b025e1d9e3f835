// A point on the monotonic clock by which a bounded wait must end. The
// waits that a signal can cut short (poll, connect, the spool lock's
// pauses) measure what is left against it when they resume, so a timer
// that interrupts the caller neither lengthens nor shortens the bound.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>

namespace tech_cli {

inline constexpr int64_t kNsPerUs = 1'000;
inline constexpr int64_t kNsPerMs = 1'000'000;
inline constexpr int64_t kNsPerSecond = 1'000'000'000;

inline int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

inline timespec timespec_of(int64_t ns) {
    return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

class Deadline {
  public:
    explicit Deadline(int64_t ms) : end_ns_(monotonic_ns() + ms * kNsPerMs) {}
    static Deadline after_ns(int64_t ns) {
        Deadline d(0);
        d.end_ns_ += ns;
        return d;
    }

    // Time left, 0 once the deadline has passed.
    int64_t left_ns() const {
        const int64_t left = end_ns_ - monotonic_ns();
        return left > 0 ? left : 0;
    }
    bool passed() const { return left_ns() == 0; }
    // The deadline itself, for clock_nanosleep with TIMER_ABSTIME.
    timespec end() const { return timespec_of(end_ns_); }
    int64_t end_ns() const { return end_ns_; }

  private:
    int64_t end_ns_;
};

}  // namespace tech_cli
