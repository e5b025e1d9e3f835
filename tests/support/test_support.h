// Shared test fixture: a fresh temporary root per test case, helpers to
// read the debug log back as messages without their time stamps, and small
// process and file utilities.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tech_cli_test {

class TmpdirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The temporary root of this test case ($TMPDIR while it runs).
    const std::string &root() const { return root_; }
    // The working directory below it.
    std::string workdir() const { return root_ + "/mng/tech_support"; }
    // The working path of a name such as "/mng/tech_support/.tech_cmd.txt".
    std::string path(const std::string &name) const { return root_ + name; }

    // Whole debug log, or "" when there is none.
    std::string log_text() const;
    // The log split into records, each without its 16-character time stamp.
    // A record ends at the line feed that precedes the next time stamp.
    std::vector<std::string> log_messages() const;
    // Removes the debug log.
    void clear_log() const;

  private:
    std::string root_;
    std::string saved_tmpdir_;
    bool had_tmpdir_ = false;
};

// Reads a whole file; "" when it does not exist.
std::string read_file(const std::string &path);
// Writes (replacing) a whole file.
void write_file(const std::string &path, const std::string &data);
// True when the text has the shape of a time stamp: "Mmm dd hh:mm:ss ".
bool is_time_stamp(const std::string &s);
// Directory of the build tree (for helper programs), from the environment.
std::string binary_dir();

}  // namespace tech_cli_test
