#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

bool Store::open_at(const std::string &path) {
    path_ = path;
    std::string why;
    fd_ = open_regular(path, O_RDWR | O_APPEND | O_CREAT, &why);
    if (!fd_.valid()) {
        note("cannot open store %s: %s", path.c_str(), why.c_str());
        return false;
    }
    std::string contents;
    if (!read_all(fd_.get(), &contents)) {
        note("cannot read store %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    good_size_ = static_cast<off_t>(contents.size());
    // A tail without its line end was cut short by a crash: it is no
    // registration, and the next line must not continue it.
    const std::size_t complete = contents.rfind('\n') + 1;  // 0 when there is none
    needs_line_end_ = complete != contents.size();
    for (std::string_view line :
         tech_cli::format::spool_entries(std::string_view(contents).substr(0, complete))) {
        stored_.insert(dedup_key(line));
    }
    return true;
}

void Store::add(Kind kind, std::string_view value, const Sender &sender) {
    std::string line = tech_cli::format::encode_store_line(kind, value, sender);
    if (stored_.count(line) != 0 || !queued_set_.insert(line).second) {
        return;
    }
    queue_.push_back(std::move(line));
}

// One attempt: back to the last good size (a failed attempt may have left
// part of its lines), append the queue, sync. A store that has been given
// a second link meanwhile is not written.
bool Store::write_queue() {
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) {
        return false;
    }
    if (st.st_nlink != 1) {
        errno = EMLINK;  // linked elsewhere since it was opened: not written through
        return false;
    }
    if (st.st_size != good_size_ && ftruncate(fd_.get(), good_size_) != 0) {
        return false;
    }
    std::string data = needs_line_end_ ? "\n" : "";
    for (const std::string &line : queue_) {
        data += line;
        data += '\n';
    }
    if (!write_all(fd_.get(), data) || fdatasync(fd_.get()) != 0) {
        return false;
    }
    good_size_ += static_cast<off_t>(data.size());
    needs_line_end_ = false;
    return true;
}

bool Store::flush() {
    if (queue_.empty()) {
        return true;
    }
    if (!write_queue()) {
        if (!failing_) {
            note("cannot write store %s: %s; %zu registrations kept in memory and retried",
                 path_.c_str(), std::strerror(errno), queue_.size());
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
    return true;
}

}  // namespace tech_collector
