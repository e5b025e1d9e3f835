#include "archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util.h"

namespace tech_bundle {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

void Sha256::update(const void *data, std::size_t len) {
    EVP_DigestUpdate(ctx_, data, len);
}

std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

ArchiveWriter::~ArchiveWriter() {
    if (a_ != nullptr) {
        archive_write_free(a_);
    }
}

long ArchiveWriter::on_write(archive *a, void *self, const void *buf, std::size_t len) {
    auto *w = static_cast<ArchiveWriter *>(self);
    if (!write_all(w->fd_, buf, len)) {
        archive_set_error(a, errno, "%s", std::strerror(errno));
        return -1;
    }
    w->archive_hash_.update(buf, len);
    w->written_ += len;
    return static_cast<long>(len);
}

bool ArchiveWriter::fail(const char *what) {
    const char *msg = a_ != nullptr ? archive_error_string(a_) : nullptr;
    error_ = std::string(what) + ": " + (msg != nullptr ? msg : "unknown error");
    return false;
}

bool ArchiveWriter::open(int fd, const std::string &top, int level) {
    fd_ = fd;
    top_ = top;
    a_ = archive_write_new();
    if (a_ == nullptr) {
        error_ = "cannot start the archive: out of memory";
        return false;
    }
    const std::string lvl = std::to_string(level);
    if (archive_write_set_format_pax(a_) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(a_) != ARCHIVE_OK ||
        archive_write_set_filter_option(a_, "gzip", "compression-level", lvl.c_str()) !=
            ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK) {
        return fail("cannot set up the archive");
    }
    if (archive_write_open2(a_, this, nullptr, &ArchiveWriter::on_write, nullptr, nullptr) !=
        ARCHIVE_OK) {
        return fail("cannot start the archive");
    }
    return true;
}

bool ArchiveWriter::write_header(const std::string &path, bool folder, uint64_t size) {
    constexpr int kMemberMode = 0600;
    constexpr int kFolderMode = 0700;
    archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, folder ? kFolderMode : kMemberMode);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(e, time(nullptr), 0);
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    archive_entry_set_uname(e, "root");
    archive_entry_set_gname(e, "root");
    const int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    return rc == ARCHIVE_OK || fail(("cannot write " + path).c_str());
}

// Each folder above path, parent first, once.
bool ArchiveWriter::add_folders(const std::string &path) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (folders_.insert(folder).second && !write_header(folder, true, 0)) {
            return false;
        }
    }
    return true;
}

bool ArchiveWriter::begin(const std::string &name, uint64_t size) {
    const std::string full = top_ + "/" + name;
    if (!add_folders(full) || !write_header(full, false, size)) {
        return false;
    }
    current_ = name;
    return true;
}

bool ArchiveWriter::write(const void *data, std::size_t len) {
    member_sha_.update(data, len);
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        const la_ssize_t n = archive_write_data(a_, p, len);
        if (n <= 0) {
            return fail(("cannot write " + top_ + "/" + current_).c_str());
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string ArchiveWriter::end() {
    std::string sha = member_sha_.hex();
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) {
        fail(("cannot write " + top_ + "/" + current_).c_str());
        return "";
    }
    sums_.emplace_back(current_, sha);
    return sha;
}

bool ArchiveWriter::add(const std::string &name, std::string_view data) {
    return begin(name, data.size()) && write(data.data(), data.size()) && !end().empty();
}

bool ArchiveWriter::close() {
    if (archive_write_close(a_) != ARCHIVE_OK) {
        return fail("cannot finish the archive");
    }
    archive_sha_ = archive_hash_.hex();
    return true;
}

}  // namespace tech_bundle
