// The walker and the node actions it runs.
//
// Walking protocol: the walker keeps its state in a WalkCtx whose first
// member is the cli_parse_ctx handed to every node action. walk() runs a
// node and then each node of its alternative chain at the same word
// position; an action only handles its own node (a keyword descends to its
// match link one word further, a test descends to its pass or fail node, an
// append point walks the commands hung there). Library nodes are never
// written: commands hung at an append point are kept in the registry, and a
// walk reads them from the ModeView it copied before starting, so no lock
// is held while node actions and the library's test functions run.
#include "walk.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "registry.h"

// The engine's terminal node: no action, no links.
cli_node Tno_alt = {nullptr, nullptr, nullptr, nullptr, 0};

namespace {

using hostsim::load_link;
using hostsim::terminal;

constexpr uint32_t kWalkMagic = 0x68735763;  // "hsWc"
constexpr int kMaxDepth = 256;               // word positions and nested tests
constexpr int kMaxChain = 100000;            // alternatives at one position

struct WalkState {
    hostsim::ModeView view;
    std::vector<std::string> words;
    size_t pos = 0;
    bool offers = false;
    int depth = 0;
    // Parse: the first end-of-line node reached with every word used.
    cli_node *found = nullptr;
    bool incomplete = false;  // a keyword was expected after the last word
    // Offers: keywords at the next position, and whether <cr> applies.
    std::vector<std::pair<std::string, std::string>> keywords;
    bool cr = false;
};

struct WalkCtx {
    cli_parse_ctx base;
    uint32_t magic;
    WalkState *st;
};
static_assert(offsetof(WalkCtx, base) == 0);

WalkState *state_of(cli_parse_ctx *ctx) {
    if (ctx == nullptr)
        return nullptr;
    auto *w = reinterpret_cast<WalkCtx *>(ctx);
    return w->magic == kWalkMagic ? w->st : nullptr;
}

void walk(cli_parse_ctx *ctx, cli_node *node) {
    WalkState *st = state_of(ctx);
    if (st == nullptr || st->depth >= kMaxDepth)
        return;
    ++st->depth;
    int guard = 0;
    for (cli_node *n = node; !terminal(n) && guard < kMaxChain; n = load_link(n->alt), ++guard) {
        if (!st->offers && st->found)
            break;
        if (n->action)
            n->action(ctx, n);
    }
    --st->depth;
}

// Copies the mode's view, then walks its top node and its own commands.
void walk_mode(WalkState &st, const char *mode) {
    if (!hostsim::mode_view(mode, &st.view))
        return;
    WalkCtx ctx{{st.view.rec, nullptr}, kWalkMagic, &st};
    walk(&ctx.base, st.view.rec->top);
    walk(&ctx.base, st.view.root);
}

std::string join_words(const std::vector<std::string> &w) {
    std::string s;
    for (size_t i = 0; i < w.size(); ++i) {
        if (i)
            s.push_back(' ');
        s += w[i];
    }
    return s;
}

// A keyword at the end of the words: offered, or the line is incomplete.
void keyword_at_end(WalkState *st, const cli_keyword_rec *rec) {
    if (!st->offers) {
        st->incomplete = true;
        return;
    }
    for (const auto &kw : st->keywords)
        if (kw.first == rec->text)
            return;
    const char *help = hostsim::load_text(rec->help);
    st->keywords.emplace_back(rec->text, help ? help : "");
}

}  // namespace

namespace hostsim {

std::vector<std::string> split_words(const char *line) {
    std::vector<std::string> words;
    std::string cur;
    for (const char *p = line; p && *p && *p != '\r' && *p != '\n'; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!cur.empty())
                words.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(*p);
        }
    }
    if (!cur.empty())
        words.push_back(std::move(cur));
    return words;
}

Parsed parse_line(const char *mode, const char *line) {
    Parsed p;
    WalkState st;
    st.words = split_words(line);
    p.line = join_words(st.words);
    if (st.words.empty()) {
        p.status = ParseStatus::blank;
        return p;
    }
    walk_mode(st, mode);
    p.eol = st.found;
    p.status = st.found        ? ParseStatus::complete
               : st.incomplete ? ParseStatus::incomplete
                               : ParseStatus::unknown;
    return p;
}

size_t offers(const char *mode, const char *partial, char *buf, size_t size) {
    WalkState st;
    st.offers = true;
    st.words = split_words(partial);
    walk_mode(st, mode);
    std::string s;
    for (const auto &[kw, help] : st.keywords)
        s += kw + "\t" + help + "\n";
    if (st.cr)
        s += "<cr>\n";
    if (buf && size) {
        size_t n = std::min(s.size(), size - 1);
        std::memcpy(buf, s.data(), n);
        buf[n] = '\0';
    }
    return st.keywords.size() + (st.cr ? 1 : 0);
}

}  // namespace hostsim

// ----------------------------------------------------------- node actions

int common_keyword_action(cli_parse_ctx *ctx, cli_node *node) {
    WalkState *st = state_of(ctx);
    if (st == nullptr || node == nullptr)
        return -1;
    auto *rec = static_cast<const cli_keyword_rec *>(node->arg);
    if (rec == nullptr || rec->text == nullptr)
        return 0;
    if (st->pos == st->words.size()) {
        keyword_at_end(st, rec);
        return 0;
    }
    if (st->words[st->pos] != rec->text)
        return 0;
    ++st->pos;
    walk(ctx, load_link(node->match));
    --st->pos;
    return 1;
}

int eol_action(cli_parse_ctx *ctx, cli_node *node) {
    WalkState *st = state_of(ctx);
    if (st == nullptr || node == nullptr)
        return -1;
    if (st->pos != st->words.size())
        return 0;
    if (st->offers)
        st->cr = true;
    else if (st->found == nullptr)
        st->found = node;
    return 1;
}

int append_here_action(cli_parse_ctx *ctx, cli_node *node) {
    WalkState *st = state_of(ctx);
    if (st == nullptr || node == nullptr)
        return -1;
    for (const hostsim::PointView &p : st->view.points)
        if (p.node == node)
            for (cli_node *c : p.cmds)
                walk(ctx, c);
    return 0;
}

int help_string_action(cli_parse_ctx *ctx, cli_node *) {
    return state_of(ctx) ? 0 : -1;  // the text is shown by "?" of the mode, not walked
}

int test_expression_action(cli_parse_ctx *ctx, cli_node *node) {
    WalkState *st = state_of(ctx);
    if (st == nullptr || node == nullptr)
        return -1;
    auto *rec = static_cast<const cli_test_rec *>(node->arg);
    if (rec == nullptr || rec->test == nullptr)
        return 0;
    int r = rec->test(ctx);
    walk(ctx, r ? rec->pass : rec->fail);
    return r ? 1 : 0;
}
