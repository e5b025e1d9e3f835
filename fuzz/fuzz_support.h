// Helpers shared by the fuzz targets: a private temporary root for the
// library's working files, a reader that takes typed values off the front
// of a fuzz input, and an invariant check that aborts with a message, so
// both libFuzzer and the corpus replay program report the input.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tech_cli_fuzz {

[[noreturn]] inline void invariant_failed(const char *file, int line, const char *what) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                  \
    do {                                                                  \
        if (!(cond)) {                                                    \
            ::tech_cli_fuzz::invariant_failed(__FILE__, __LINE__, #cond); \
        }                                                                 \
    } while (0)

namespace detail {

inline std::string &tmpdir_storage() {
    static std::string dir;
    return dir;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

inline void remove_tmpdir() {
    const std::string &dir = tmpdir_storage();
    if (!dir.empty()) {
        ::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

}  // namespace detail

// Makes a fresh directory below the inherited temporary root (once per
// process) and points TMPDIR at it, so the debug log and every working file
// the library touches stay private to this run. It is removed at exit.
inline const std::string &use_private_tmpdir() {
    std::string &dir = detail::tmpdir_storage();
    if (dir.empty()) {
        const char *parent = std::getenv("TMPDIR");
        std::string templ = std::string(parent != nullptr && *parent != '\0' ? parent : "/tmp") +
                            "/tech_cli_fuzz.XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        if (::setenv("TMPDIR", templ.c_str(), 1) != 0) {
            std::perror("setenv");
            std::abort();
        }
        dir = templ;
        std::atexit(detail::remove_tmpdir);
    }
    return dir;
}

// Takes values off the front of a fuzz input; once it is used up every
// value is zero and every byte run is empty, so a short input is still a
// complete test case.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }
    size_t remaining() const { return size_; }

    uint8_t byte() {
        if (size_ == 0) {
            return 0;
        }
        uint8_t b = *data_;
        ++data_;
        --size_;
        return b;
    }

    template <typename T>
    T take() {
        unsigned char raw[sizeof(T)] = {};
        size_t n = sizeof(T) < size_ ? sizeof(T) : size_;
        std::memcpy(raw, data_, n);
        data_ += n;
        size_ -= n;
        T value;
        std::memcpy(&value, raw, sizeof(T));
        return value;
    }

    // At most n bytes; fewer when the input runs out.
    std::string_view bytes(size_t n) {
        if (n > size_) {
            n = size_;
        }
        std::string_view out(reinterpret_cast<const char *>(data_), n);
        data_ += n;
        size_ -= n;
        return out;
    }

    std::string_view rest() { return bytes(size_); }

  private:
    const uint8_t *data_;
    size_t size_;
};

}  // namespace tech_cli_fuzz
