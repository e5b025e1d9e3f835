// Small pieces shared by the tech-bundle units: an owning descriptor, clock
// readings, and the names the bundle gives its members.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tech_bundle {

// A descriptor closed with its holder.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Milliseconds on the monotonic clock.
int64_t now_ms();
// Wall-clock time as "2026-12-23T19:07:44Z".
std::string iso_utc(int64_t unix_s);
// Wall-clock time as "20261223T190744Z", for the bundle's name.
std::string compact_utc(int64_t unix_s);

// Lower-case letters, digits and single hyphens, at most max_len long;
// "command" when nothing is left.
std::string slug(std::string_view text, std::size_t max_len = 40);

// Appends c to out, a control byte (below 0x20, or 0x7f) as "\xHH", so
// that no registered text or output can move a cursor or end a line.
void append_visible(std::string *out, char c);
// A relative member name for an arbitrary path: no empty, "." or ".."
// components, no leading slash, control bytes replaced.
std::string safe_relative(std::string_view path);
// Host name usable in a file name.
std::string host_name_for_file(std::string_view host);

// Whole write; false with errno set on failure.
bool write_all(int fd, const void *data, std::size_t len);

}  // namespace tech_bundle
