#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/working_file.h"
#include "working_file.h"

namespace tech_collector {

namespace {

using tech_cli::format::Kind;
using tech_cli::format::Sender;

// A store line as the dedup set holds it: re-encoded when it decodes, so
// that a line of an older collector (no sender) and a line in any form the
// decoder accepts meet the lines this collector writes; as it is otherwise.
std::string dedup_key(std::string_view line) {
    Kind kind;
    std::string value;
    Sender sender;
    if (tech_cli::format::decode_store_line(line, &kind, &value, &sender)) {
        return tech_cli::format::encode_store_line(kind, value, sender);
    }
    return std::string(line);
}

// A change made to the file while this collector writes it ends a write
// attempt; after this many in one flush it is left for the next flush.
constexpr int kAttemptsPerFlush = 3;

}  // namespace

bool Store::open_at(const std::string &path) {
    path_ = path;
    if (!load(true)) {
        note("cannot open store %s: %s", path.c_str(), error_.c_str());
        return false;
    }
    return true;
}

// Opens the file at the store's path and takes its lines as stored; the
// queue keeps only what the file does not hold yet. A tail without a line
// end is cut when cut_torn_tail is set (at the start, when only a crash of
// this collector can have left it); otherwise it is kept and completed
// with a line end before the next line, since someone else wrote it.
bool Store::load(bool cut_torn_tail) {
    tech_cli::WorkingFileRefusal why{};
    tech_cli::UniqueFd fd(
        tech_cli::open_working_file(path_.c_str(), O_RDWR | O_APPEND | O_CREAT, nullptr, &why));
    if (!fd.valid()) {
        error_ = why.data();
        return false;
    }
    std::string contents;
    struct stat st {};
    if (!read_all(fd.get(), &contents) || fstat(fd.get(), &st) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    const std::size_t complete = contents.rfind('\n') + 1;  // 0 when there is none
    bool torn = complete != contents.size();
    if (torn && cut_torn_tail) {
        if (ftruncate(fd.get(), static_cast<off_t>(complete)) != 0) {
            error_ = std::string("cannot cut its torn tail: ") + std::strerror(errno);
            return false;
        }
        note(
            "store %s: cut %zu bytes without a line end at its end (a write cut short, no "
            "registration)",
            path_.c_str(), contents.size() - complete);
        contents.resize(complete);
        torn = false;
    }
    stored_.clear();
    entries_ = 0;
    for (std::string_view line : tech_cli::format::spool_entries(contents)) {
        stored_.insert(dedup_key(line));
        ++entries_;
    }
    fd_ = std::move(fd);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    good_size_ = known_size_ = static_cast<off_t>(contents.size());
    needs_line_end_ = torn;
    drop_stored_from_queue();
    return true;
}

void Store::drop_stored_from_queue() {
    std::vector<std::string> pending;
    queued_set_.clear();
    queued_bytes_ = 0;
    for (std::string &line : queue_) {
        if (stored_.count(line) == 0) {
            queued_bytes_ += line.size() + 1;
            queued_set_.insert(line);
            pending.push_back(std::move(line));
        }
    }
    queue_ = std::move(pending);
}

bool Store::reopen(const char *what) {
    const std::size_t pending = queue_.size();
    if (!load(false)) {
        return false;
    }
    note(
        "store %s was %s while the collector ran; opened it again and stores the %zu pending "
        "registrations there (%zu more were in it already)",
        path_.c_str(), what, queue_.size(), pending - queue_.size());
    return true;
}

// True when the descriptor is the file at the store's path with the size
// this collector left it, after cutting back what a failed attempt wrote;
// a file replaced, removed or changed in size is opened again at the path.
// False when the store cannot be written now.
bool Store::check_in_place() {
    struct stat st {};
    struct stat at {};
    if (fstat(fd_.get(), &st) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    if (lstat(path_.c_str(), &at) != 0) {
        if (errno != ENOENT) {
            error_ = std::strerror(errno);
            return false;
        }
        return reopen("removed");
    }
    if (at.st_dev != dev_ || at.st_ino != ino_) {
        return reopen("replaced");
    }
    if (st.st_nlink != 1) {
        // Linked elsewhere since it was opened: not written through.
        error_ = "it has " + std::to_string(st.st_nlink) + " links";
        return false;
    }
    if (st.st_size == known_size_ && known_size_ > good_size_) {
        // Exactly what the failed attempt left: its own tail, cut back.
        if (ftruncate(fd_.get(), good_size_) != 0) {
            error_ = std::strerror(errno);
            return false;
        }
        known_size_ = good_size_;
        return true;
    }
    if (st.st_size != good_size_) {
        return reopen(st.st_size < good_size_ ? "truncated" : "changed in size");
    }
    return true;
}

// Cuts back at once what a failed attempt wrote, while the file at the
// path is still this one and holds exactly that: a line cut short by a
// full disk would otherwise be read as a registration by every reader
// until the next attempt (or for good, when the collector stops first).
void Store::cut_own_tail() {
    struct stat st {};
    struct stat at {};
    if (known_size_ > good_size_ && fstat(fd_.get(), &st) == 0 && lstat(path_.c_str(), &at) == 0 &&
        at.st_dev == dev_ && at.st_ino == ino_ && st.st_size == known_size_ &&
        ftruncate(fd_.get(), good_size_) == 0) {
        known_size_ = good_size_;
    }
}

// One attempt per pass: the file checked, the queue appended and synced,
// the file checked again. When it was replaced or changed during the
// write, the lines may not be in the file readers see, so they stay
// queued and the next pass opens the path again.
bool Store::write_queue() {
    for (int attempt = 0; attempt < kAttemptsPerFlush; ++attempt) {
        if (!check_in_place()) {
            return false;
        }
        if (queue_.empty()) {
            return true;  // the file opened again holds them all
        }
        std::string data = needs_line_end_ ? "\n" : "";
        for (const std::string &line : queue_) {
            data += line;
            data += '\n';
        }
        std::size_t written = 0;
        const bool ok = write_all(fd_.get(), data, &written);
        known_size_ = good_size_ + static_cast<off_t>(written);
        if (!ok || fdatasync(fd_.get()) != 0) {
            error_ = std::strerror(errno);
            cut_own_tail();
            return false;
        }
        struct stat st {};
        struct stat at {};
        if (fstat(fd_.get(), &st) == 0 && lstat(path_.c_str(), &at) == 0 && at.st_dev == dev_ &&
            at.st_ino == ino_ && st.st_size == known_size_) {
            good_size_ = known_size_;
            needs_line_end_ = false;
            entries_ += queue_.size();
            return true;
        }
        // Not the tail of this collector's any more: never cut back.
        good_size_ = known_size_;
    }
    error_ = "it kept changing while it was written";
    return false;
}

bool Store::flush() {
    if (queue_.empty()) {
        return true;
    }
    if (!write_queue()) {
        if (!failing_) {
            note("cannot write store %s: %s; %zu registrations kept in memory and retried",
                 path_.c_str(), error_.c_str(), queue_.size());
            failing_ = true;
        }
        return false;
    }
    if (failing_) {
        note("store %s written again", path_.c_str());
        failing_ = false;
    }
    for (std::string &line : queue_) {
        stored_.insert(std::move(line));
    }
    queue_.clear();
    queued_set_.clear();
    queued_bytes_ = 0;
    return true;
}

bool Store::over_cap(std::size_t bytes) const {
    return entries_ + queue_.size() >= limits_.max_entries ||
           static_cast<std::size_t>(good_size_) + queued_bytes_ + bytes > limits_.max_bytes;
}

AddResult Store::offer(std::string line) {
    if (queued_set_.count(line) != 0) {
        return AddResult::kPresent;
    }
    const std::size_t bytes = line.size() + 1;
    // The set and the counts may describe a file that has been edited
    // since: before a registration is dropped as present or refused at the
    // cap, they are taken from the file at the path again (once). When the
    // store cannot be checked now, they are used as they are.
    bool checked = false;
    if (stored_.count(line) != 0) {
        checked = true;
        if (!check_in_place() || stored_.count(line) != 0) {
            return AddResult::kPresent;
        }
    }
    if (over_cap(bytes) && !checked && check_in_place() && stored_.count(line) != 0) {
        return AddResult::kPresent;
    }
    if (over_cap(bytes)) {
        if (!at_cap_) {
            note(
                "store %s is at its cap (%zu entries or %zu bytes): new registrations are not "
                "stored until it has room, though their senders were told they were sent; "
                "the number refused is named at the stop",
                path_.c_str(), limits_.max_entries, limits_.max_bytes);
            at_cap_ = true;
        }
        return AddResult::kRefused;
    }
    if (at_cap_) {
        note("store %s has room again: new registrations are stored", path_.c_str());
        at_cap_ = false;
    }
    queued_bytes_ += bytes;
    queued_set_.insert(line);
    queue_.push_back(std::move(line));
    return AddResult::kQueued;
}

AddResult Store::add(Kind kind, std::string_view value, const Sender &sender) {
    const AddResult result = offer(tech_cli::format::encode_store_line(kind, value, sender));
    if (result == AddResult::kRefused) {
        ++refused_;
    }
    return result;
}

AddResult Store::add_spooled(Kind kind, std::string_view value) {
    return offer(tech_cli::format::encode_store_line(kind, value));
}

void Store::report_refused() const {
    if (refused_ > 0) {
        note("%zu new registrations were refused at the store's cap and are not stored", refused_);
    }
}

}  // namespace tech_collector
