#include "head_tail.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "redact.h"

namespace tech_bundle {

namespace {

constexpr uint64_t kNone = UINT64_MAX;
// What the tail's first line may be: one longer than the redactor checks
// is replaced whole by it, so only a shorter one must be whole.
constexpr uint64_t kCheckedLine = kMaxCheckedLine;
constexpr std::size_t kScanPiece = 1 << 20;

// Reads exactly len bytes at off.
bool pread_all(int fd, char *buf, std::size_t len, uint64_t off) {
    while (len > 0) {
        const ssize_t n = pread(fd, buf, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buf += n;
        len -= static_cast<std::size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

// The spans of a file as one text, read in bounded pieces.
class SpanText {
  public:
    SpanText(int fd, const std::vector<Span> &spans) : fd_(fd), spans_(spans) {
        for (const Span &s : spans) {
            size_ += s.len;
        }
    }
    uint64_t size() const { return size_; }
    bool failed() const { return failed_; }

    // Reads len bytes at the text's offset at.
    bool read(uint64_t at, char *buf, std::size_t len) {
        for (const Span &s : spans_) {
            if (len == 0) {
                break;
            }
            if (at >= s.len) {
                at -= s.len;
                continue;
            }
            const auto take = static_cast<std::size_t>(std::min<uint64_t>(s.len - at, len));
            if (!pread_all(fd_, buf, take, s.off + at)) {
                failed_ = true;
                return false;
            }
            buf += take;
            len -= take;
            at = 0;
        }
        failed_ = failed_ || len != 0;
        return len == 0;
    }

    // The bytes in [from, until), "" when they cannot be read.
    std::string load(uint64_t from, uint64_t until) {
        until = std::min(until, size_);
        std::string out(static_cast<std::size_t>(until > from ? until - from : 0), '\0');
        if (!read(from, out.data(), out.size())) {
            out.clear();
        }
        return out;
    }

    // The first offset in [from, until) where needle starts, or kNone.
    uint64_t find(uint64_t from, uint64_t until, std::string_view needle) {
        until = std::min(until, size_);
        std::vector<char> buf;
        for (uint64_t at = from; at + needle.size() <= until;) {
            const auto len = static_cast<std::size_t>(std::min<uint64_t>(until - at, kScanPiece));
            buf.resize(len);
            if (!read(at, buf.data(), len)) {
                return kNone;
            }
            const std::string_view piece(buf.data(), len);
            if (const std::size_t i = piece.find(needle); i != std::string_view::npos) {
                return at + i;
            }
            if (at + len >= until) {
                break;
            }
            at += len - (needle.size() - 1);  // a needle across two pieces
        }
        return kNone;
    }

    // Just after the first line end in [from, until), or kNone.
    uint64_t after_line_end(uint64_t from, uint64_t until) {
        const uint64_t at = find(from, until, "\n");
        return at == kNone ? kNone : at + 1;
    }

  private:
    int fd_;
    const std::vector<Span> &spans_;
    uint64_t size_ = 0;
    bool failed_ = false;
};

uint64_t search_window(uint64_t part) {
    return std::min(kLineSearchMax, part / 2);
}

// Drops the first n bytes of the spans.
void drop_front(std::vector<Span> *spans, uint64_t n) {
    while (n > 0 && !spans->empty()) {
        Span &s = spans->front();
        const uint64_t take = std::min(n, s.len);
        s.off += take;
        s.len -= take;
        n -= take;
        if (s.len == 0) {
            spans->erase(spans->begin());
        }
    }
}

// Where the head ends: after its last line end near its end; for
// redaction, also before the line of a key (or any PEM) block that it
// opens and does not close, which the redactor would otherwise take to
// run through the marker and the tail. *partial: it ends within a line.
// The head is at most kHeadMax: it is looked at in memory.
uint64_t head_end(int fd, Span head, bool for_redaction, bool *partial) {
    const std::vector<Span> spans = {head};
    SpanText text(fd, spans);
    const uint64_t last = std::max<uint64_t>(search_window(head.len), 1);
    const std::string h = text.load(for_redaction ? 0 : head.len - last, head.len);
    *partial = true;  // also when unknown: a line end of its own keeps the marker apart
    if (h.empty()) {
        return head.len;
    }
    const uint64_t base = head.len - h.size();
    const std::string_view v(h);
    uint64_t end = head.len;
    const std::size_t nl = v.find_last_of('\n');
    if (nl != std::string_view::npos && base + nl + 1 >= head.len - last) {
        end = base + nl + 1;
        *partial = false;
    }
    if (!for_redaction) {
        return end;
    }
    const std::string_view kept = v.substr(0, static_cast<std::size_t>(end));
    const std::size_t open = kept.rfind("-----BEGIN ");
    if (open == std::string_view::npos || kept.find("-----END ", open) != std::string_view::npos) {
        return end;
    }
    // Back to the start of the line that opens it.
    const std::size_t line = kept.find_last_of('\n', open);
    *partial = false;
    return line == std::string_view::npos ? 0 : line + 1;
}

// Where the tail starts: after its first line end near its start, unless
// it starts a line. For redaction, a first line that lost its start is
// dropped whatever its length up to the longest line the redactor checks
// (a secret's keyword may be in the part cut), as are the rest of a key
// (or any PEM) block whose BEGIN line was cut and, within the near
// window, the indented lines of a block whose opening line was cut (a
// tacacs or radius server block's key).
uint64_t tail_start(int fd, const std::vector<Span> &tail, bool at_line_start, bool for_redaction) {
    SpanText text(fd, tail);
    const uint64_t len = text.size();
    uint64_t start = 0;
    if (!at_line_start) {
        const uint64_t near = for_redaction ? kCheckedLine + 1 : search_window(len);
        const uint64_t after = text.after_line_end(0, near);
        if (after != kNone) {
            start = after;
        } else if (for_redaction && len <= kCheckedLine) {
            return len;  // one partial line that could not be judged
        }
    }
    if (!for_redaction) {
        return start;
    }
    const uint64_t begin = text.find(start, len, "-----BEGIN ");
    const uint64_t end = text.find(start, begin == kNone ? len : begin, "-----END ");
    if (end != kNone) {
        const uint64_t after = text.after_line_end(end, len);
        start = after == kNone ? len : after;
    }
    const std::string near = text.load(start, start + kLineSearchMax);
    for (std::size_t at = 0; at < near.size();) {
        if (near[at] != ' ' && near[at] != '\t') {
            start += at;
            break;
        }
        const std::size_t next = near.find('\n', at);
        if (next == std::string::npos) {
            break;  // all indented near the cut: a table, say, not a block
        }
        at = next + 1;
    }
    return text.failed() ? len : start;
}

}  // namespace

std::string cut_marker(uint64_t cut_bytes, bool after_partial_line) {
    return std::string(after_partial_line ? "\n" : "") + "% ... " + std::to_string(cut_bytes) +
           (cut_bytes == 1 ? " byte" : " bytes") + " cut here ...\n";
}

HeadTail cut_at_lines(int fd, Span head, std::vector<Span> tail, uint64_t total,
                      bool tail_at_line_start, bool for_redaction) {
    HeadTail r;
    bool partial = false;
    if (head.len > 0) {
        head.len = head_end(fd, head, for_redaction, &partial);
    }
    const uint64_t skip = tail_start(fd, tail, tail_at_line_start, for_redaction);
    drop_front(&tail, skip);
    uint64_t tail_len = 0;
    for (const Span &s : tail) {
        tail_len += s.len;
    }
    r.head = head;
    r.tail = std::move(tail);
    r.cut_bytes = total - head.len - tail_len;
    r.marker = cut_marker(r.cut_bytes, partial && head.len > 0);
    return r;
}

bool pwrite_all(int fd, const void *data, std::size_t len, uint64_t off) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        const ssize_t n = pwrite(fd, p, len, static_cast<off_t>(off));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace tech_bundle
