// A store write cut short (here by a file-size limit, as by a full disk)
// must not leave its partial line in the store: every reader takes a last
// line without a line end as a registration, a command nobody registered.
#include <sys/resource.h>

#include <string>

#include "collector_process.h"
#include "runtime/working_names.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::OnceResult;
using tech_cli_test::read_file;
using tech_cli_test::write_file;

constexpr rlim_t kStoreLimit = 4096;

// The store may grow to kStoreLimit bytes; a write past it stops there.
void limit_file_size() {
    rlimit rl{kStoreLimit, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &rl);
}

class StoreTornWriteTest : public tech_cli_test::TmpdirTest {};

TEST_F(StoreTornWriteTest, AWriteCutShortLeavesNoPartialLineInTheStore) {
    char buf[512] = {};
    tech_cli_make_tmp_file(tech_cli::kListenName, buf, sizeof buf);
    ASSERT_NE(buf[0], '\0');
    const std::string old = "cmd old\n";
    write_file(path(tech_cli::kStoreName), old);
    std::string spool;
    for (int i = 0; spool.size() < 3 * kStoreLimit; ++i) {
        spool += "show entry " + std::to_string(i) + " " + std::string(200, 'z') + "\n";
    }
    write_file(path(tech_cli::kCmdSpoolName), spool);

    const OnceResult cut =
        tech_cli_test::run_collector_once(collector_test::in_root(root(), limit_file_size));
    EXPECT_EQ(cut.status, 1) << cut.err;
    EXPECT_EQ(read_file(path(tech_cli::kStoreName)), old);
    EXPECT_EQ(read_file(path(tech_cli::kCmdSpoolName)), spool);

    const OnceResult done =
        tech_cli_test::run_collector_once(collector_test::in_root(root(), nullptr));
    EXPECT_EQ(done.status, 0) << done.err;
    const std::string store = read_file(path(tech_cli::kStoreName));
    EXPECT_EQ(store.find("cmd old\ncmd show entry 0 "), 0u) << store.substr(0, 80);
    EXPECT_EQ(store.back(), '\n');
    EXPECT_EQ(tech_cli_test::count_of(store, "\n"), tech_cli_test::count_of(spool, "\n") + 1);
    EXPECT_EQ(read_file(path(tech_cli::kCmdSpoolName)), "");
}

}  // namespace
