// Fixture of the collection tests: the debug log read back as records
// (which may hold line feeds of their own, a stored command's), the
// records the collection writes, and a command list's texts.
#pragma once

#include <string>
#include <vector>

#include "tech_cli.h"
#include "test_support.h"

namespace collect_test {

// A debug-log record holds at most 495 characters of its message; a longer
// one is cut so that it still ends with its line end.
inline std::string logged(const std::string &message) {
    if (message.size() <= 495) {
        return message;
    }
    const std::size_t end = message.ends_with("\r\n") ? 2 : message.ends_with('\n') ? 1 : 0;
    return message.substr(0, 495 - end) + message.substr(message.size() - end);
}

// Records of tech_client_add_cmd.
inline std::string added(const std::string &stored) {
    return logged("tech-cli-lib: tech_client_add_cmd add cmd: " + stored + ".\n");
}
inline std::string not_available(int len) {
    return "tech-cli-lib: tech_client_add_cmd cmd is not available, len: " + std::to_string(len) +
           ".\r\n";
}
inline std::string existed(int len, const std::string &stored) {
    return logged("tech-cli-lib: tech_client_add_cmd cmd already existed, len: " +
                  std::to_string(len) + ", cmd: " + stored + ".\n");
}

// The texts of a list, head's next to tail, checking the back links on the
// way.
inline std::vector<std::string> texts(tech_cmd_list *list) {
    std::vector<std::string> out;
    tech_cmd_list *prev = list;
    for (tech_cmd_list *link = list->next; link != list; link = link->next) {
        EXPECT_EQ(link->prev, prev);
        out.push_back(reinterpret_cast<tech_cmd_node *>(link)->cmd);
        prev = link;
    }
    EXPECT_EQ(list->prev, prev);
    return out;
}

class CollectTest : public tech_cli_test::TmpdirTest {
  protected:
    std::vector<std::string> records() const { return log_messages(); }
};

}  // namespace collect_test
