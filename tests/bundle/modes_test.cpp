// Modes and owners in the archive: extracted by root, nothing of a bundle
// is readable by another user.
#include <sstream>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

class ModesTest : public BundleTest {};

// Extracted by root, nothing of a bundle is readable by another user: every
// member 0600, every folder 0700 with an entry of its own before its
// members, all owned by root.
TEST_F(ModesTest, MembersAndFoldersAreRootOnly) {
    tech_cli_test::write_file(root() + "/secret.conf", "secret\n");
    chmod((root() + "/secret.conf").c_str(), 0600);
    write_dump_spool(root() + "/secret.conf\n");
    const ProgramResult r = bundle({"--command", "show clock"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string archive = find_bundle(out_);
    const ProgramResult listing =
        run_tool({"tar", tar_filter(archive), "--numeric-owner", "-tvf", archive});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::set<std::string> folders;
    int members = 0;
    for (const std::string &line : tech_cli_test::split_lines(listing.out)) {
        std::istringstream in(line);
        std::string mode, owner, size, day, time, path;
        in >> mode >> owner >> size >> day >> time >> path;
        EXPECT_EQ(owner, "0/0") << line;
        if (mode[0] == 'd') {
            EXPECT_EQ(mode, "drwx------") << line;
            folders.insert(path.substr(0, path.size() - 1));
            continue;
        }
        ++members;
        EXPECT_EQ(mode, "-rw-------") << line;
        EXPECT_TRUE(folders.count(path.substr(0, path.rfind('/')))) << "no folder before " << path;
    }
    EXPECT_GT(members, 5);
    const ProgramResult names = run_tool({"tar", tar_filter(archive), "-tvf", archive});
    EXPECT_EQ(tech_cli_test::count_of(names.out, " root/root "),
              tech_cli_test::split_lines(names.out).size());
    const Bundle b = open_bundle(archive);
    for (const std::string &folder : {b.top, b.top + "/files"}) {
        EXPECT_EQ(tech_cli_test::mode_of(folder), 0700u) << folder;
    }
    const std::string copy = b.top + "/files" + root() + "/secret.conf";
    EXPECT_EQ(tech_cli_test::read_file(copy), "secret\n");
    for (const std::string &member : {copy, b.top + "/manifest.json", b.top + "/index.html"}) {
        EXPECT_EQ(tech_cli_test::mode_of(member), 0600u) << member;
    }
}

}  // namespace
}  // namespace bundle_test
