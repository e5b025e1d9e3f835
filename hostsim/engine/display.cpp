// Displays of the stand-in engine: they record every print, flush, page-all
// request and thread end, and can forward flushed text to a descriptor.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "internal.h"

// Records what is printed to a display, together with its flush, page-all and thread-end marks, so
// that a caller can read them back in order. Prints and marks are appended to events, and a print
// also extends text; a flush then writes the part of text not yet forwarded to fwd_fd. Handles are
// looked up in one shared set under one lock, so calls from several threads take turns and a
// handle outside the set is turned away.
struct hs_display {
    struct Event {
        hs_event_kind kind;
        std::string text;
    };
    std::vector<Event> events;
    std::string text;      // every print, concatenated
    size_t forwarded = 0;  // bytes of text already written to fwd_fd
    int fwd_fd = -1;
};

namespace {

// One lock for all displays: their users are tests, the volume is tiny.
struct Displays {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_set<const void *> live;
};

Displays &displays() {
    static Displays *d = new Displays();  // never destroyed: threads may outlive main
    return *d;
}

// Caller holds displays().mu.
hs_display *live_display(const void *d) {
    auto &all = displays();
    // Only the address is compared, so an unregistered pointer is refused without being
    // dereferenced.
    if (d == nullptr || all.live.count(d) == 0)
        return nullptr;
    return static_cast<hs_display *>(const_cast<void *>(d));
}

void forward(hs_display *d) {
    if (d->fwd_fd < 0) {
        // With no descriptor the text still counts as forwarded, which keeps the offset at the end
        // of text.
        d->forwarded = d->text.size();
        return;
    }
    while (d->forwarded < d->text.size()) {
        // write may take fewer bytes than asked: if it takes 4 of 10 pending bytes, the next round
        // starts 4 bytes further on.
        ssize_t n = write(d->fwd_fd, d->text.data() + d->forwarded, d->text.size() - d->forwarded);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        d->forwarded += static_cast<size_t>(n);
    }
    // After a failed write the remainder is dropped, so a later flush starts with newer text.
    d->forwarded = d->text.size();
}

// The copy comes from malloc and is released with free. Text that contains zero bytes can only be
// measured by the length reported beside it.
char *malloc_copy(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p == nullptr)
        return nullptr;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

}  // namespace

namespace hostsim {

int display_print(void *dp, const char *text, size_t len) {
    auto &all = displays();
    std::lock_guard<std::mutex> lock(all.mu);
    hs_display *d = live_display(dp);
    if (d == nullptr)
        return -1;
    d->events.push_back({HS_EV_PRINT, std::string(text, len)});
    d->text.append(text, len);
    return static_cast<int>(len);
}

int display_event(void *dp, hs_event_kind kind) {
    auto &all = displays();
    std::lock_guard<std::mutex> lock(all.mu);
    hs_display *d = live_display(dp);
    if (d == nullptr)
        return -1;
    d->events.push_back({kind, std::string()});
    if (kind == HS_EV_FLUSH)
        forward(d);
    // All displays share one condition variable, so every waiter has to wake and check its own
    // display and count.
    if (kind == HS_EV_THREAD_END)
        all.cv.notify_all();
    return 0;
}

bool vformat(std::string *out, const char *fmt, va_list ap) {
    va_list ap2;
    // A va_list can be used up only once, so the measuring pass runs on a copy. For "%d" with 42
    // it gives 2; 3 bytes are reserved to hold the terminator, then the string is cut back to 2.
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0)
        return false;
    out->assign(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out->data(), out->size(), fmt, ap);
    out->resize(static_cast<size_t>(n));
    return true;
}

}  // namespace hostsim

// ------------------------------------------------------------ engine side

int cli_printf_cdb(void *display, const char *fmt, ...) {
    if (fmt == nullptr)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    std::string buf;
    const bool ok = hostsim::vformat(&buf, fmt, ap);
    va_end(ap);
    if (!ok)
        return -1;
    return hostsim::display_print(display, buf.data(), buf.size());
}

int cli_flush_cdb(void *display) {
    return hostsim::display_event(display, HS_EV_FLUSH);
}

int cli_page_all_cdb(void *display) {
    return hostsim::display_event(display, HS_EV_PAGE_ALL);
}

int cli_proc_thread_end(void *display, int) {
    return hostsim::display_event(display, HS_EV_THREAD_END);
}

// ---------------------------------------------------------- control side

hs_display *hs_display_new(void) {
    auto *d = new hs_display();
    auto &all = displays();
    std::lock_guard<std::mutex> lock(all.mu);
    all.live.insert(d);
    return d;
}

void hs_display_free(hs_display *d) {
    if (d == nullptr)
        return;
    auto &all = displays();
    {
        std::lock_guard<std::mutex> lock(all.mu);
        // Once erased under the lock, the display can no longer be looked up by the other calls,
        // so the delete may follow outside it.
        if (all.live.erase(d) == 0)
            return;
    }
    delete d;
}

void hs_display_forward(hs_display *dp, int fd) {
    auto &all = displays();
    std::lock_guard<std::mutex> lock(all.mu);
    hs_display *d = live_display(dp);
    if (d == nullptr)
        return;
    d->fwd_fd = fd;
    d->forwarded = d->text.size();  // only text flushed from now on
}

char *hs_display_text(hs_display *dp, size_t *len) {
    auto &all = displays();
    std::lock_guard<std::mutex> lock(all.mu);
    hs_display *d = live_display(dp);
    std::string empty;
    const std::string &s = d ? d->text : empty;
    if (len)
        *len = s.size();
    return malloc_copy(s);
}

size_t hs_display_event_count(hs_display *dp) {
    auto &all = displays();
    std::lock_guard<std::mutex> lock(all.mu);
    hs_display *d = live_display(dp);
    return d ? d->events.size() : 0;
}

int hs_display_event(hs_display *dp, size_t i, char **text, size_t *len) {
    auto &all = displays();
    std::lock_guard<std::mutex> lock(all.mu);
    if (text)
        *text = nullptr;
    if (len)
        *len = 0;
    hs_display *d = live_display(dp);
    if (d == nullptr || i >= d->events.size())
        return -1;
    const auto &ev = d->events[i];
    // Only a print hands back text; for another kind the text stays null and the length 0.
    if (ev.kind == HS_EV_PRINT) {
        if (text)
            *text = malloc_copy(ev.text);
        if (len)
            *len = ev.text.size();
    }
    return ev.kind;
}

size_t hs_display_count(hs_display *dp, enum hs_event_kind kind) {
    auto &all = displays();
    std::lock_guard<std::mutex> lock(all.mu);
    hs_display *d = live_display(dp);
    if (d == nullptr)
        return 0;
    size_t n = 0;
    for (const auto &ev : d->events)
        n += ev.kind == kind;
    return n;
}

void hs_display_clear(hs_display *dp) {
    auto &all = displays();
    std::lock_guard<std::mutex> lock(all.mu);
    hs_display *d = live_display(dp);
    if (d == nullptr)
        return;
    d->events.clear();
    d->text.clear();
    // An offset into text has to fall back with it. The descriptor stays set, and text not flushed
    // before the clear is not forwarded.
    d->forwarded = 0;
}

int hs_display_wait_thread_end(hs_display *dp, size_t count, int timeout_ms) {
    auto &all = displays();
    std::unique_lock<std::mutex> lock(all.mu);
    // The display is looked up again at each check, because the wait gives up the lock and the
    // display may be freed meanwhile. Ends are counted since the last clear, not since this call:
    // with two already recorded, a count of 2 returns at once.
    auto ends = [&] {
        hs_display *d = live_display(dp);
        if (d == nullptr)
            return false;
        size_t n = 0;
        for (const auto &ev : d->events)
            n += ev.kind == HS_EV_THREAD_END;
        return n >= count;
    };
    bool ok =
        all.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms), ends);
    return ok ? 0 : -1;
}
