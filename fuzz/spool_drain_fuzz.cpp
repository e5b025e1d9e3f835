// The collector's spool drain on arbitrary spool text: the real store and
// drain code on real files in a private temporary root.
//
// The input is a flags byte and the spool's bytes. Bit 0 picks the kind;
// with bit 1 the store already holds the line of the spool's first entry;
// with bit 2 the store ends in a torn tail, a line cut before its line end
// as a killed collector leaves it: the whole line of the first entry with
// bit 3, else its first half. After the drain the spool must be empty and
// the store must hold, after its complete lines, exactly the store lines
// of the spool's distinct non-empty lines not stored before, in order,
// and nothing of the torn tail; every store line decodes back to one
// entry.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "format/store_line.h"
#include "format/working_path.h"
#include "fuzz_support.h"
#include "runtime/working_names.h"
#include "spool_drain.h"
#include "store.h"
#include "working_file.h"

namespace {

using tech_cli::format::Kind;

std::string read_whole(const std::string &path) {
    std::string out;
    const tech_cli::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) {
        FUZZ_CHECK(tech_collector::read_all(fd.get(), &out));
    }
    return out;
}

void write_whole(const std::string &path, std::string_view data) {
    const tech_cli::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    FUZZ_CHECK(fd.valid());
    FUZZ_CHECK(tech_collector::write_all(fd.get(), data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tech_cli_fuzz::use_private_tmpdir();
    tech_cli_fuzz::Input in(data, size);
    const uint8_t flags = in.byte();
    const tech_collector::SpoolFiles &files =
        (flags & 1u) != 0 ? tech_collector::kDumpSpool : tech_collector::kCmdSpool;
    const std::string_view spool_text = in.rest();

    const std::string store_path = tech_cli::format::working_path(tech_cli::kStoreName);
    const std::string spool_path = tech_cli::format::working_path(files.spool_name);
    FUZZ_CHECK(!store_path.empty() && !spool_path.empty());
    const std::vector<std::string_view> entries = tech_cli::format::spool_entries(spool_text);
    std::string before;
    if ((flags & 2u) != 0 && !entries.empty()) {
        before = tech_cli::format::encode_store_line(files.kind, entries[0]) + "\n";
    }
    std::string torn;
    if ((flags & 4u) != 0) {
        torn = entries.empty() ? std::string("dump /torn")
                               : tech_cli::format::encode_store_line(files.kind, entries[0]);
        if ((flags & 8u) == 0) {
            torn.resize(torn.size() / 2 + 1);
        }
    }
    write_whole(store_path, before + torn);
    write_whole(spool_path, spool_text);

    {
        tech_collector::Store store;
        FUZZ_CHECK(store.open_at(store_path));
        FUZZ_CHECK(tech_collector::drain_spool(store, files, nullptr));
        FUZZ_CHECK(store.queued() == 0);
    }
    FUZZ_CHECK(read_whole(spool_path).empty());

    std::string expected = before;
    std::set<std::string> seen;
    if (!before.empty()) {
        seen.insert(before.substr(0, before.size() - 1));
    }
    for (std::string_view entry : entries) {
        const std::string line = tech_cli::format::encode_store_line(files.kind, entry);
        if (seen.insert(line).second) {
            expected += line + "\n";
        }
    }
    const std::string stored = read_whole(store_path);
    FUZZ_CHECK(stored == expected);
    for (std::string_view line : tech_cli::format::spool_entries(stored)) {
        Kind kind;
        std::string value;
        FUZZ_CHECK(tech_cli::format::decode_store_line(line, &kind, &value));
        FUZZ_CHECK(kind == files.kind);
    }
    return 0;
}
