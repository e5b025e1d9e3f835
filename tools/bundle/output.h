// The bundle's files in the output folder: the archive written under
// NAME.partial and renamed only once whole and synced, its checksum file,
// and the scratch file that holds command outputs until they are archived.
// The name is reserved before any work: the partial is created
// exclusively, and a random suffix keeps two runs of one second apart and
// lets nobody create the names in advance.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive_writer.h"
#include "util.h"

namespace tech_bundle {

class Output {
  public:
    ~Output();
    // Picks NAME = stem + "-" + a random suffix + tail and creates
    // DIR/NAME + suffix + ".partial" (suffix ".tar.zst" or ".tar.gz"; mode
    // 0600, exclusively, never through a link) and an unnamed scratch file
    // in DIR. A random suffix whose names are taken is replaced by another.
    // False with *error when DIR cannot take them.
    bool open(const std::string &dir, const std::string &stem, const std::string &tail,
              const char *suffix, std::string *error);
    // NAME: the archive's top folder.
    const std::string &top() const { return top_; }
    int fd() const { return partial_fd_.get(); }
    const std::string &partial_path() const { return partial_; }
    const std::string &final_path() const { return final_; }

    // Syncs the archive, renames it to its final name (never replacing a
    // file there; a name taken meanwhile gets another random suffix), and
    // writes the archive's name + ".sha256" the same way, created
    // exclusively.
    bool commit(const std::string &archive_sha, std::string *error);
    bool committed() const { return committed_; }
    // Removes the partial archive.
    void discard();

    // Keeps data in the scratch file; *offset is where it starts. A write
    // that fails keeps none of data (errno tells why: ENOSPC for a full
    // folder).
    bool keep(std::string_view data, uint64_t *offset, std::string *error);
    // Bytes kept in the scratch file so far.
    uint64_t kept_size() const { return scratch_size_; }
    // The kept byte at offset, or -1.
    int kept_byte(uint64_t offset) const;
    // Streams len kept bytes from offset into the open archive member.
    bool copy_kept(ArchiveWriter *w, uint64_t offset, uint64_t len);

    // Free bytes on the output folder's file system, as an unprivileged
    // user may use them; UINT64_MAX when that cannot be told.
    uint64_t free_bytes() const;

  private:
    bool write_sums(const std::string &line, std::string *error);

    std::string dir_;
    std::string stem_;
    std::string tail_;
    std::string suffix_;  // ".tar.zst" or ".tar.gz"
    std::string top_;
    std::string base_;
    std::string partial_;
    std::string final_;
    Fd partial_fd_;
    Fd scratch_;
    uint64_t scratch_size_ = 0;
    bool committed_ = false;
};

}  // namespace tech_bundle
