// Command normalisation and tech_client_add_cmd on arbitrary bytes and
// lengths.
//
// The input is a sequence of operations. Each one either normalises a text
// in place (inside a 514-byte region between guard bytes, and again in a
// heap block of exactly the text's length plus two), or adds the bytes to
// one list with an arbitrary length, from a heap block that holds only the
// bytes the call is allowed to read. A small model of the list predicts
// every result: the stored text ends in LF, is at most 513 characters, the
// list keeps arrival order and holds no duplicates.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "tech_cli.h"

namespace {

using tech_cli_fuzz::Input;

constexpr size_t kTextArea = TECH_CMD_TEXT_SIZE;  // 514
constexpr size_t kLongestCaller = 512;            // longest text a caller may give
constexpr int32_t kShortestAccepted = 2;
constexpr int32_t kLongestAccepted = 512;
constexpr size_t kGuard = 32;
constexpr unsigned char kGuardByte = 0xA5;
constexpr unsigned char kFillByte = 0x5A;

// The one-pass rule: add an LF when the text does not end in one, then turn
// a final CR LF into one LF. An empty text is left alone.
std::string normalised(std::string_view text) {
    std::string s(text);
    if (s.empty()) {
        return s;
    }
    if (s.back() != '\n') {
        s.push_back('\n');
    }
    if (s.size() >= 2 && s[s.size() - 2] == '\r') {
        s.erase(s.size() - 2, 1);
    }
    return s;
}

// The text a C caller sees: everything up to the first NUL.
std::string_view up_to_nul(std::string_view bytes) {
    size_t nul = bytes.find('\0');
    return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

void check_stored_shape(const char *text) {
    size_t n = std::strlen(text);
    FUZZ_CHECK(n <= kTextArea - 1);
    FUZZ_CHECK(n == 0 || text[n - 1] == '\n');
}

void normalise_in_region(std::string_view raw) {
    std::string_view text = up_to_nul(raw);
    if (text.size() > kLongestCaller) {
        text = text.substr(0, kLongestCaller);
    }
    const std::string expected = normalised(text);

    // The 514-byte area a command buffer has, with guard bytes on both sides
    // and a non-zero fill after the terminator.
    unsigned char region[kGuard + kTextArea + kGuard];
    std::memset(region, kGuardByte, sizeof region);
    unsigned char *area = region + kGuard;
    std::memset(area, kFillByte, kTextArea);
    std::memcpy(area, text.data(), text.size());
    area[text.size()] = '\0';

    tech_cli_construct_cmd(reinterpret_cast<char *>(area));

    for (size_t i = 0; i < kGuard; ++i) {
        FUZZ_CHECK(region[i] == kGuardByte);
        FUZZ_CHECK(region[kGuard + kTextArea + i] == kGuardByte);
    }
    FUZZ_CHECK(std::strlen(reinterpret_cast<char *>(area)) == expected.size());
    FUZZ_CHECK(std::memcmp(area, expected.data(), expected.size()) == 0);
    check_stored_shape(reinterpret_cast<char *>(area));
    // Normalisation may write at the old end and one past it, nothing later.
    for (size_t i = text.size() + 2; i < kTextArea; ++i) {
        FUZZ_CHECK(area[i] == kFillByte);
    }

    // The same text in a heap block of exactly the room the function may
    // use: a write one byte further is caught by the address sanitizer.
    std::unique_ptr<char[]> exact(new char[text.size() + 2]);
    std::memcpy(exact.get(), text.data(), text.size());
    exact[text.size()] = '\0';
    exact[text.size() + 1] = static_cast<char>(kFillByte);
    tech_cli_construct_cmd(exact.get());
    FUZZ_CHECK(std::strlen(exact.get()) == expected.size());
    FUZZ_CHECK(std::memcmp(exact.get(), expected.data(), expected.size()) == 0);
}

struct ListModel {
    tech_cmd_list head;
    std::vector<std::string> texts;

    bool holds(const std::string &text) const {
        for (const std::string &t : texts) {
            if (t == text) {
                return true;
            }
        }
        return false;
    }
};

// Picks a length: mostly around the accepted range, sometimes any 32-bit
// value (negative, huge).
int32_t pick_length(Input &in) {
    uint16_t sel = in.take<uint16_t>();
    if ((sel & 0x8000u) != 0) {
        return in.take<int32_t>();
    }
    return static_cast<int32_t>(sel % 530u);
}

void add_one(Input &in, ListModel &model, bool null_text) {
    int32_t len = pick_length(in);
    const bool in_range = len >= kShortestAccepted && len <= kLongestAccepted;
    // The call may read len bytes when len is accepted, and none otherwise:
    // a refused length gets a block of a few bytes, so any read is caught.
    std::string_view bytes = in.bytes(in_range ? static_cast<size_t>(len) : 4);
    if (in_range && bytes.size() < static_cast<size_t>(len)) {
        len = static_cast<int32_t>(bytes.size());
    }
    std::unique_ptr<char[]> block(new char[bytes.size()]);
    std::memcpy(block.get(), bytes.data(), bytes.size());

    const char *arg = null_text ? nullptr : block.get();
    tech_cmd_node *node = tech_client_add_cmd(&model.head, arg, len);

    const bool accepted_len = len >= kShortestAccepted && len <= kLongestAccepted;
    if (null_text || !accepted_len) {
        FUZZ_CHECK(node == nullptr);
        return;
    }
    const std::string expected = normalised(up_to_nul(bytes.substr(0, static_cast<size_t>(len))));
    if (model.holds(expected)) {
        FUZZ_CHECK(node == nullptr);
        return;
    }
    FUZZ_CHECK(node != nullptr);
    FUZZ_CHECK(node->executed == 0);
    check_stored_shape(node->cmd);
    FUZZ_CHECK(std::strcmp(node->cmd, expected.c_str()) == 0);
    // The entry came zero-filled; nothing may have been written into the
    // padding after its 514-byte text area.
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(node);
    for (size_t i = offsetof(tech_cmd_node, cmd) + kTextArea; i < sizeof(tech_cmd_node); ++i) {
        FUZZ_CHECK(raw[i] == 0);
    }
    // Linked at the tail.
    FUZZ_CHECK(model.head.prev == reinterpret_cast<tech_cmd_list *>(node));
    FUZZ_CHECK(node->next == &model.head);
    model.texts.push_back(expected);
}

void check_list(ListModel &model) {
    size_t i = 0;
    tech_cmd_list *prev = &model.head;
    for (tech_cmd_list *link = model.head.next; link != &model.head; link = link->next) {
        FUZZ_CHECK(i < model.texts.size());
        FUZZ_CHECK(link->prev == prev);
        const tech_cmd_node *node = reinterpret_cast<const tech_cmd_node *>(link);
        check_stored_shape(node->cmd);
        FUZZ_CHECK(model.texts[i] == node->cmd);
        prev = link;
        ++i;
    }
    FUZZ_CHECK(i == model.texts.size());
    FUZZ_CHECK(model.head.prev == prev);

    for (const std::string &text : model.texts) {
        FUZZ_CHECK(tech_client_find_cmd(&model.head, text.c_str()) == 1);
        // Without its line feed a stored text is a different text.
        if (!text.empty()) {
            std::string bare = text.substr(0, text.size() - 1);
            FUZZ_CHECK(tech_client_find_cmd(&model.head, bare.c_str()) ==
                       (model.holds(bare) ? 1 : 0));
        }
    }
    FUZZ_CHECK(tech_client_find_cmd(&model.head, nullptr) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tech_cli_fuzz::use_private_tmpdir();
    Input in(data, size);

    ListModel model;
    tech_reg_cmdlist(&model.head);
    while (!in.empty()) {
        uint8_t op = in.byte();
        switch (op % 4) {
            case 0:
                normalise_in_region(in.bytes(in.take<uint16_t>() % 600u));
                break;
            case 3:
                // Occasionally a null text with an otherwise sound length.
                add_one(in, model, (op & 0x80u) != 0);
                break;
            default:
                add_one(in, model, false);
                break;
        }
    }
    check_list(model);

    tech_unreg_cmdlist(&model.head);
    FUZZ_CHECK(model.head.next == &model.head && model.head.prev == &model.head);
    return 0;
}
