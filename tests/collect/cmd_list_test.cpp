// Command lists: normalisation, the length limits of an added command,
// duplicates, order, search, emptying, and a null head.
#include <cstring>
#include <string>
#include <vector>

#include "collect/cmd_list.h"
#include "collect_fixture.h"

namespace {

using collect_test::added;
using collect_test::CollectTest;
using collect_test::existed;
using collect_test::not_available;
using collect_test::texts;
using Records = std::vector<std::string>;

// Tests compare records whole, so the function name and line number in this text must match what
// the library writes, character for character.
const std::string kConstructFailed =
    "tech-cli-lib: failed in func: tech_cli_construct_cmd, line: 176.\n";

// A list head that frees its entries when the test ends.
struct List {
    // Entries link back to the address of this member, so a List must stay where it was made: a
    // copied head would still point into the ring of the first one.
    tech_cmd_list head;
    List() { tech_reg_cmdlist(&head); }
    // A test may have emptied the list already; the head then points to itself and this call finds
    // no entry to free.
    ~List() { tech_unreg_cmdlist(&head); }
    tech_cmd_list *get() { return &head; }
};

// Bytes of exactly the given size on the heap, so that a read past them is
// caught under AddressSanitizer.
std::vector<char> exact_bytes(const std::string &s) {
    // The braces pick the iterator-range constructor, since a string iterator does not convert to
    // char. No NUL is added, unlike with c_str(), so a callee that relies on one reads outside the
    // allocation.
    return {s.begin(), s.end()};
}

struct NormCase {
    const char *in;
    const char *out;
};

class Normalise : public CollectTest, public ::testing::WithParamInterface<NormCase> {};

TEST_P(Normalise, OnePassRuleInBufferOfLengthPlusTwo) {
    const std::string in = GetParam().in;
    // Exactly the room the rule needs: one added character and the NUL.
    std::vector<char> buf(in.size() + 2, '\x7f');
    // The size plus one brings the NUL along. For "x" the three bytes become 'x', NUL, 0x7f, and
    // the result "x\n" fills all three; if the LF replaced the NUL and no new one were written,
    // the 0x7f would show up in the text.
    std::memcpy(buf.data(), in.c_str(), in.size() + 1);
    tech_cli_construct_cmd(buf.data());
    EXPECT_EQ(std::string(buf.data()), GetParam().out);
    EXPECT_EQ(records(), Records{});
}

// Only the end of the text counts, and it is changed once: CR LF becomes LF, otherwise a last CR
// becomes LF, a last LF stays, and anything else gains an LF. So "x\r\r\n" gives "x\r\n", which
// ends in CR LF again and is not reduced further.
INSTANTIATE_TEST_SUITE_P(Rules, Normalise,
                         ::testing::Values(NormCase{"x", "x\n"},             // LF added
                                           NormCase{"x\n", "x\n"},           // unchanged
                                           NormCase{"\n", "\n"},             // a single LF
                                           NormCase{"x\r\n", "x\n"},         // CR LF to LF
                                           NormCase{"\r\n", "\n"},           // CR LF alone
                                           NormCase{"x\r", "x\n"},           // lone CR to LF
                                           NormCase{"\r", "\n"},             // a single CR
                                           NormCase{"x\r\r", "x\r\n"},       // CR CR: one pass
                                           NormCase{"x\r\r\n", "x\r\n"},     // CR CR LF
                                           NormCase{"x\n\n", "x\n\n"},       // LF LF kept
                                           NormCase{"a\rb\nc", "a\rb\nc\n"}  // inner ones kept
                                           ));

TEST_F(CollectTest, NormaliseRefusesEmptyAndNullText) {
    char empty[4] = {'\0', 'z', 'z', 'z'};
    tech_cli_construct_cmd(empty);
    // All four bytes are compared, not just the text up to the NUL, so an LF written over the NUL
    // or a changed byte behind it would be noticed.
    EXPECT_EQ(std::string(empty, 4), std::string("\0zzz", 4));
    tech_cli_construct_cmd(nullptr);
    EXPECT_EQ(records(), (Records{kConstructFailed, kConstructFailed}));
}

struct LenCase {
    int len;
    bool stored;
};

class AddLength : public CollectTest, public ::testing::WithParamInterface<LenCase> {};

// The caller's bytes hold no NUL: the copy takes exactly len bytes.
TEST_P(AddLength, AcceptsTwoTo512Bytes) {
    const int len = GetParam().len;
    List list;
    // A length of 0 or less still gets one byte, so data() is not null and the refusal can only
    // come from the length. The cast is made for positive values only, as -1 would turn into a
    // huge size.
    std::vector<char> bytes(len > 0 ? static_cast<std::size_t>(len) : 1, 'a');
    tech_cmd_node *node = tech_client_add_cmd(list.get(), bytes.data(), len);
    if (GetParam().stored) {
        // The limit applies to the bytes passed in, not to the stored text: 512 bytes are stored
        // as 513 characters with the added LF, so cmd has to hold 514 bytes with its NUL.
        const std::string stored = std::string(static_cast<std::size_t>(len), 'a') + "\n";
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(std::string(node->cmd), stored);
        EXPECT_EQ(node->executed, 0u);
        EXPECT_EQ(texts(list.get()), Records{stored});
        // For the long cases added() cuts the expected record as the log does. With 512 bytes the
        // message is 43 + 513 + 2 = 558 characters, of which the first 494 and the closing LF
        // remain.
        EXPECT_EQ(records(), Records{added(stored)});
    } else {
        EXPECT_EQ(node, nullptr);
        EXPECT_EQ(texts(list.get()), Records{});
        // The refused length is logged as it was passed, so -1 appears as "len: -1".
        EXPECT_EQ(records(), Records{not_available(len)});
    }
}

// Both limits are tested from either side: 1 and 2 at the bottom, 512 and 513 at the top.
INSTANTIATE_TEST_SUITE_P(Limits, AddLength,
                         ::testing::Values(LenCase{-1, false}, LenCase{0, false}, LenCase{1, false},
                                           LenCase{2, true}, LenCase{511, true}, LenCase{512, true},
                                           LenCase{513, false}));

TEST_F(CollectTest, AddNullCommandIsRefusedWithItsLength) {
    List list;
    // Length 10 is within the limits, so the null pointer alone causes the refusal; the record has
    // the same form as for a bad length.
    EXPECT_EQ(tech_client_add_cmd(list.get(), nullptr, 10), nullptr);
    EXPECT_EQ(texts(list.get()), Records{});
    EXPECT_EQ(records(), Records{not_available(10)});
}

TEST_F(CollectTest, AddStoresNormalisedCopyUpToFirstNul) {
    List list;
    // The explicit 5 is needed because a string built from the literal alone would end at the
    // inner NUL.
    const auto ab = exact_bytes(std::string("ab\0xy", 5));
    const auto crlf = exact_bytes("show version\r\n");
    // This is the longest accepted command and already ends in LF, so it is stored unchanged at
    // 512 characters.
    const auto full = exact_bytes(std::string(511, 'b') + "\n");
    ASSERT_NE(tech_client_add_cmd(list.get(), ab.data(), 5), nullptr);
    ASSERT_NE(tech_client_add_cmd(list.get(), crlf.data(), 14), nullptr);
    ASSERT_NE(tech_client_add_cmd(list.get(), full.data(), 512), nullptr);
    const std::string full_text(full.begin(), full.end());
    EXPECT_EQ(texts(list.get()), (Records{"ab\n", "show version\n", full_text}));
    EXPECT_EQ(records(), (Records{added("ab\n"), added("show version\n"), added(full_text)}));
}

TEST_F(CollectTest, DuplicatesAreJudgedOnNormalisedText) {
    List list;
    ASSERT_NE(tech_client_add_cmd(list.get(), "show clock", 10), nullptr);
    // Drops the record of the first addition, leaving only those of the four variants.
    clear_log();
    for (const std::string variant :
         {"show clock\r\n", "show clock\n", "show clock\r", "show clock"}) {
        const auto bytes = exact_bytes(variant);
        const int len = static_cast<int>(bytes.size());
        // A duplicate returns null just as a refused command does; only the record tells the two
        // apart.
        EXPECT_EQ(tech_client_add_cmd(list.get(), bytes.data(), len), nullptr) << variant;
    }
    EXPECT_EQ(texts(list.get()), Records{"show clock\n"});
    // The length in each record is the caller's, before normalisation (12 for the CR LF variant),
    // while the text beside it is the stored one.
    EXPECT_EQ(records(), (Records{existed(12, "show clock\n"), existed(11, "show clock\n"),
                                  existed(11, "show clock\n"), existed(10, "show clock\n")}));
    // Normalisation is one pass: CR CR LF is a different command.
    EXPECT_NE(tech_client_add_cmd(list.get(), "show clock\r\r\n", 13), nullptr);
    EXPECT_EQ(texts(list.get()), (Records{"show clock\n", "show clock\r\n"}));
}

TEST_F(CollectTest, TextStartingWithNulIsStoredEmptyOnce) {
    List list;
    // The two bytes pass the length check although the text they form is empty. The temporary
    // string lives until the call has returned, which is long enough because the list keeps its
    // own copy.
    tech_cmd_node *node = tech_client_add_cmd(list.get(), std::string("\0x", 2).c_str(), 2);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->cmd[0], '\0');
    EXPECT_EQ(tech_client_add_cmd(list.get(), std::string("\0yz", 3).c_str(), 3), nullptr);
    EXPECT_EQ(texts(list.get()), Records{""});
    // Normalisation comes before the duplicate search, so its failure record is first in each
    // pair. That failure does not stop the addition, and the bytes behind the NUL play no part in
    // the comparison.
    EXPECT_EQ(records(), (Records{kConstructFailed, added(""), kConstructFailed, existed(3, "")}));
}

TEST_F(CollectTest, FindIsExactAndKeepsListOrder) {
    List list;
    EXPECT_EQ(tech_client_find_cmd(list.get(), "show clock\n"), 0);
    for (const char *cmd : {"show clock", "show version", "show uptime"}) {
        ASSERT_NE(tech_client_add_cmd(list.get(), cmd, static_cast<int>(std::strlen(cmd))),
                  nullptr);
    }
    EXPECT_EQ(texts(list.get()), (Records{"show clock\n", "show version\n", "show uptime\n"}));
    EXPECT_EQ(tech_client_find_cmd(list.get(), "show uptime\n"), 1);
    EXPECT_EQ(tech_client_find_cmd(list.get(), "show clock\n"), 1);
    // The search does not normalise its argument: a caller has to pass the stored form with its
    // LF, or gets 0 even for a command that was added in these very words.
    EXPECT_EQ(tech_client_find_cmd(list.get(), "show clock"), 0);
    EXPECT_EQ(tech_client_find_cmd(list.get(), "show clock\r\n"), 0);
    EXPECT_EQ(tech_client_find_cmd(list.get(), "show\n"), 0);
    EXPECT_EQ(tech_client_find_cmd(list.get(), nullptr), 0);
}

TEST_F(CollectTest, RegcmdSkipsRefusedTextsAndKeepsOrder) {
    List list;
    // A null pointer ends the array, so the command behind it is not reached.
    const char *none[] = {nullptr, "show clock"};
    tech_client_regcmd(list.get(), none);
    EXPECT_EQ(texts(list.get()), Records{});
    tech_client_regcmd(list.get(), nullptr);
    EXPECT_EQ(records(), Records{});

    // "x" is too short and "show clock\r" is a duplicate once normalised; neither ends the loop,
    // which runs up to the closing null.
    const char *cmds[] = {"show clock", "x", "show version\r\n", "show clock\r", nullptr};
    tech_client_regcmd(list.get(), cmds);
    EXPECT_EQ(texts(list.get()), (Records{"show clock\n", "show version\n"}));
    EXPECT_EQ(records(), (Records{added("show clock\n"), not_available(1), added("show version\n"),
                                  existed(11, "show clock\n")}));
}

TEST_F(CollectTest, UnregEmptiesAndListCanBeRefilled) {
    List list;
    tech_unreg_cmdlist(list.get());
    // An empty list is a head linked to itself both ways, not one with null links.
    EXPECT_EQ(list.head.next, list.get());
    EXPECT_EQ(list.head.prev, list.get());

    const char *cmds[] = {"show clock", "show version", "show uptime", nullptr};
    tech_client_regcmd(list.get(), cmds);
    tech_unreg_cmdlist(list.get());
    EXPECT_EQ(list.head.next, list.get());
    EXPECT_EQ(list.head.prev, list.get());
    EXPECT_EQ(tech_client_find_cmd(list.get(), "show clock\n"), 0);
    EXPECT_EQ(tech_client_find_cmd(list.get(), "show uptime\n"), 0);

    // The texts freed with their entries may come back.
    tech_client_regcmd(list.get(), cmds + 1);
    EXPECT_EQ(texts(list.get()), (Records{"show version\n", "show uptime\n"}));
}

TEST_F(CollectTest, NullHeadIsRefusedByEveryListFunction) {
    tech_reg_cmdlist(nullptr);
    tech_unreg_cmdlist(nullptr);
    EXPECT_EQ(tech_client_find_cmd(nullptr, "show clock\n"), 0);
    // These three functions return without a record on a null head, unlike the additions below.
    EXPECT_EQ(records(), Records{});

    EXPECT_EQ(tech_client_add_cmd(nullptr, "show clock", 10), nullptr);
    const char *cmds[] = {"show clock", "show version", nullptr};
    tech_client_regcmd(nullptr, cmds);
    // The first record is from the direct call. The other two show that tech_client_regcmd goes
    // through all its texts even without a head, passing 10 and 12 as their lengths.
    EXPECT_EQ(records(), (Records{not_available(10), not_available(10), not_available(12)}));
}

// The primitives keep the ring consistent both ways; a removed entry points
// to itself.
TEST(CmdListPrimitives, AddTailAndDelInit) {
    // The entries are not initialised before they are added: adding has to set both of their
    // links.
    tech_cmd_list head, a, b, c;
    tech_cli::tech_list_init(&head);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    tech_cli::tech_list_add_tail(&a, &head);
    tech_cli::tech_list_add_tail(&b, &head);
    tech_cli::tech_list_add_tail(&c, &head);
    // The expected order with the head first; the modulo below closes the ring, so at index 3 it
    // checks that c leads to head and head back to c.
    const std::vector<tech_cmd_list *> ring{&head, &a, &b, &c};
    for (std::size_t i = 0; i < ring.size(); ++i) {
        EXPECT_EQ(ring[i]->next, ring[(i + 1) % ring.size()]);
        EXPECT_EQ(ring[(i + 1) % ring.size()]->prev, ring[i]);
    }
    // Taking out the middle entry shows that its two neighbours get joined to each other, in both
    // directions.
    tech_cli::tech_list_del_init(&b);
    EXPECT_EQ(b.next, &b);
    EXPECT_EQ(b.prev, &b);
    EXPECT_EQ(a.next, &c);
    EXPECT_EQ(c.prev, &a);
    tech_cli::tech_list_del_init(&a);
    tech_cli::tech_list_del_init(&c);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
}

}  // namespace
