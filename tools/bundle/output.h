// The bundle's files in the output folder: the archive written under
// NAME.partial and renamed only once whole and synced, its checksum file,
// and the scratch file that holds command outputs until they are archived.
#pragma once

#include <cstdint>
#include <string>

#include "archive_writer.h"
#include "util.h"

namespace tech_bundle {

class Output {
  public:
    ~Output();
    // Creates DIR/NAME.partial (mode 0600, must not exist), NAME being top
    // and suffix (".tar.zst", ".tar.gz"), and an unnamed scratch file in
    // DIR. False with *error when DIR cannot take them.
    bool open(const std::string &dir, const std::string &top, const char *suffix,
              std::string *error);
    int fd() const { return partial_fd_.get(); }
    const std::string &partial_path() const { return partial_; }
    const std::string &final_path() const { return final_; }

    // Syncs the archive, renames it to its final name (never replacing a
    // file there), and writes NAME.sha256 the same way.
    bool commit(const std::string &archive_sha, std::string *error);
    bool committed() const { return committed_; }
    // Removes the partial archive.
    void discard();

    // Keeps data in the scratch file; *offset is where it starts.
    bool keep(const std::string &data, uint64_t *offset, std::string *error);
    // Streams len kept bytes from offset into the open archive member.
    bool copy_kept(ArchiveWriter *w, uint64_t offset, uint64_t len);

  private:
    std::string dir_;
    std::string base_;
    std::string partial_;
    std::string final_;
    Fd partial_fd_;
    Fd scratch_;
    uint64_t scratch_size_ = 0;
    bool committed_ = false;
};

}  // namespace tech_bundle
