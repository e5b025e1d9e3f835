// What an output or a text file keeps when it is over its cap: its first
// bytes and its last ones, the newest lines of a log being what a support
// engineer reads first, with one marker line where the middle was left out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tech_bundle {

// The head takes at most this much of a cap, and never more than half of
// it; the tail takes the rest.
constexpr uint64_t kHeadMax = 1ull << 20;
// A cut point moves to a line end found within this many bytes of it (and
// within half of the part it ends or starts), so that the marker is a line
// of its own and no line is kept by half.
constexpr uint64_t kLineSearchMax = 64 * 1024;

constexpr uint64_t head_share(uint64_t cap) {
    return std::min(kHeadMax, cap / 2);
}

// Bytes of a file at off.
struct Span {
    uint64_t off = 0;
    uint64_t len = 0;
};

// Where a text over its cap was cut: its head, the marker line, its tail
// (one span, or two where the tail wrapped around a ring), and how many of
// its bytes are in neither.
struct HeadTail {
    Span head;
    std::string marker;
    std::vector<Span> tail;
    uint64_t cut_bytes = 0;

    uint64_t kept() const {
        uint64_t n = head.len + marker.size();
        for (const Span &s : tail) {
            n += s.len;
        }
        return n;
    }
};

// The marker line put where bytes were cut: "% ... N bytes cut here ..."
// ("1 byte"), after a line end of its own when the head ends within a
// line.
std::string cut_marker(uint64_t cut_bytes, bool after_partial_line);

// Moves the cut points of a text of total bytes, whose head and tail sit
// in fd, to line boundaries: the head ends after its last line end near
// its end, the tail starts after its first line end near its start
// (unless tail_at_line_start: the byte before it was a line end). For a
// text that is to be redacted they also keep clear of what the redactor
// could not judge once the middle is gone: a key block opened in the head
// or closed in the tail, a tail's first line that lost its start, the
// indented lines of a block whose opening line was cut. What is dropped so
// is counted as cut, and the marker is made. A read that fails leaves the
// head as it was, and drops the tail when it is to be redacted.
HeadTail cut_at_lines(int fd, Span head, std::vector<Span> tail, uint64_t total,
                      bool tail_at_line_start, bool for_redaction);

// pwrite of all len bytes at off; false with errno set on failure.
bool pwrite_all(int fd, const void *data, std::size_t len, uint64_t off);

}  // namespace tech_bundle
