/*
 * Splits each piece read at its line feeds and hands out views into the read buffer. Only a line
 * that crosses a piece boundary is gathered in a string first, so memory grows with the longest
 * such line. The callback must copy whatever it wants to keep.
 */
#include "format/line_stream.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace tech_cli::format {

namespace {
constexpr std::size_t kPiece = 64 * 1024;
}  // namespace

bool for_each_line(int fd, const std::function<void(std::string_view)> &on_line) {
    std::array<char, kPiece> buf;
    std::string carry;  // a line begun in an earlier piece
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        std::string_view piece(buf.data(), static_cast<std::size_t>(n));
        for (std::size_t end = piece.find('\n'); end != std::string_view::npos;
             end = piece.find('\n')) {
            if (carry.empty()) {
                if (end > 0) {
                    on_line(piece.substr(0, end));
                }
            } else {
                carry.append(piece.substr(0, end));
                on_line(carry);
                carry.clear();
            }
            piece.remove_prefix(end + 1);
        }
        // Keeps the unfinished rest: with the pieces "ab\ncd" and "ef\n", "cd" waits here until
        // the next line feed completes "cdef".
        carry.append(piece);
    }
    if (!carry.empty()) {
        on_line(carry);
    }
    return true;
}

}  // namespace tech_cli::format
