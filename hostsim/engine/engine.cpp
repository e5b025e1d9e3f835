// Modes, append points, the command builder, the walker with its node
// actions, sessions and the "?" offers query of the stand-in engine.
//
// Walking protocol: the walker keeps its state in a WalkCtx whose first
// member is the cli_parse_ctx handed to every node action. walk() runs a
// node and then each node of its alternative chain at the same word
// position; an action only handles its own node (a keyword descends to its
// match link one word further, a test descends to its pass or fail node, an
// append point walks the commands hung there). Library nodes are never
// written: commands hung at an append point are kept in the engine's own
// table, keyed by the append point's node.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>

#include "internal.h"

// The engine's terminal node: no action, no links.
cli_node Tno_alt = {nullptr, nullptr, nullptr, nullptr, 0};

namespace {

using hostsim::ParseStatus;

// Builder records: an end-of-line record carrying the builder's function and
// user pointer after the three words the tables use.
struct BuilderEolRec {
    // Must stay first: run_parsed reads the node's arg as a plain cli_eol_rec, and
    // builder_trampoline casts the same pointer back to the full record.
    cli_eol_rec base;
    hs_cmd_fn fn;
    void *user;
};

// Standard-layout with the node first, so a node of a builder chain can be
// turned back into its BuilderKeyword.
struct BuilderKeyword {
    cli_node node{};
    cli_keyword_rec rec{};
};

struct BuilderEol {
    cli_node node{};
    BuilderEolRec rec{};
};

// rec points either to a caller's record, which must outlive its registration, or to the one in
// owned. That one is on the heap, so moving the entry inside the vector leaves rec valid.
struct ModeEntry {
    cli_mode *rec = nullptr;
    std::unique_ptr<cli_mode> owned;  // engine-provided modes
    cli_node *root = &Tno_alt;        // commands added with hs_define
};

// cmds may hold nodes that the builder did not make, and those must not be cast to BuilderKeyword.
// built lists the ones for which that cast holds.
struct AppendPoint {
    int num = 0;
    cli_node *node = nullptr;
    std::string desc;
    std::vector<cli_node *> cmds;   // hung with cli_add_command, in order
    std::vector<cli_node *> built;  // of those, the ones hs_define_at made
};

struct Engine {
    // Recursive because parse_line and offers_in_mode hold it during a walk, and
    // append_here_action takes it again on the same thread.
    std::recursive_mutex mu;
    std::vector<ModeEntry> modes;
    std::vector<AppendPoint> points;
    std::vector<hs_reg_rec> reg_log;
    // Builder nodes live as long as the process: a walker on another
    // thread may still hold one across hs_reset.
    std::vector<std::unique_ptr<BuilderKeyword>> keywords;
    std::vector<std::unique_ptr<BuilderEol>> eols;
    std::deque<std::string> texts;  // keyword and help texts of builder nodes

    // The returned pointer stays valid because growing a deque at its end does not move the
    // strings already in it. In a vector, a short string's characters could move with the string
    // object.
    const char *keep(const char *s) {
        texts.emplace_back(s ? s : "");
        return texts.back().c_str();
    }

    // The result points into the vector, so it is good only until a mode is added or the list is
    // cleared.
    ModeEntry *mode(const char *name) {
        if (name == nullptr)
            return nullptr;
        for (auto &m : modes)
            if (m.rec->name && std::strcmp(m.rec->name, name) == 0)
                return &m;
        return nullptr;
    }
    AppendPoint *point(int num) {
        for (auto &p : points)
            if (p.num == num)
                return &p;
        return nullptr;
    }
};

void builder_trampoline(void *arg);
// Does nothing, so "enable" parses as a complete command and leaves the session's mode alone.
void enable_command(hs_exec *, void *) {}

void add_exec_mode(Engine &e) {
    ModeEntry m;
    m.owned = std::make_unique<cli_mode>();
    m.owned->name = hostsim::kExecMode;
    m.owned->prompt = "";
    m.rec = m.owned.get();
    e.modes.push_back(std::move(m));
}

int define_in_chain(Engine &e, cli_node **head, const std::vector<std::string> &words,
                    const char *help, hs_cmd_fn fn, void *user);

void add_enable(Engine &e) {
    // The mode lookup is not checked here, so add_exec_mode has to run first.
    define_in_chain(e, &e.mode(hostsim::kExecMode)->root, {"enable"}, "Turn on privileged commands",
                    enable_command, nullptr);
}

Engine &engine() {
    // Never destroyed: the lumo worker may still walk at process exit.
    static Engine *e = [] {
        // The helpers get the new object as an argument; calling engine() from inside this
        // initializer would re-enter the initialization of the same static.
        auto *eng = new Engine();
        add_exec_mode(*eng);
        add_enable(*eng);
        return eng;
    }();
    return *e;
}

// Both endings occur in builder chains: keyword links start at &Tno_alt, while an end-of-line
// node's match link stays null.
bool terminal(const cli_node *n) {
    return n == nullptr || n == &Tno_alt;
}

// Reads up to the first CR or LF and treats runs of blanks as one separator: "  show\tver \r\n"
// gives "show" and "ver". A null line gives no words.
std::vector<std::string> split_words(const char *line) {
    std::vector<std::string> words;
    std::string cur;
    for (const char *p = line; p && *p && *p != '\r' && *p != '\n'; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!cur.empty())
                words.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is emptied before the next word.
            cur.clear();
        } else {
            cur.push_back(*p);
        }
    }
    if (!cur.empty())
        words.push_back(std::move(cur));
    return words;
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

// --------------------------------------------------------------- walker

constexpr uint32_t kWalkMagic = 0x68735763;  // "hsWc"
constexpr int kMaxDepth = 256;               // word positions and nested tests
constexpr int kMaxChain = 100000;            // alternatives at one position

// State of one walk over one line. pos is the index of the next word to match, so pos equal to
// words.size() means that every word has been used. depth counts the walk() calls now nested,
// whether a keyword, a test or an append point opened them.
struct WalkState {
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
    // The cast back relies on base being at offset 0, as asserted above; a context without the
    // magic gives null, which the actions answer with -1.
    return w->magic == kWalkMagic ? w->st : nullptr;
}

// Runs the chain at the current word position without moving pos; descending is left to the
// actions, which call back here. The two limits end walks over graphs that loop: the depth limit
// for nested links, the guard for alt links.
void walk(cli_parse_ctx *ctx, cli_node *node) {
    WalkState *st = state_of(ctx);
    if (st == nullptr || st->depth >= kMaxDepth)
        return;
    ++st->depth;
    int guard = 0;
    for (cli_node *n = node; !terminal(n) && guard < kMaxChain; n = n->alt, ++guard) {
        // A parse ends at its first match, while an offers query has to visit the remaining
        // alternatives too.
        if (!st->offers && st->found)
            break;
        if (n->action)
            n->action(ctx, n);
    }
    --st->depth;
}

void walk_mode(WalkState &st, const ModeEntry &m) {
    WalkCtx ctx{{m.rec, nullptr}, kWalkMagic, &st};
    // The mode's own tree goes first, so when both trees accept a line, its command wins over one
    // added with hs_define.
    walk(&ctx.base, m.rec->top);
    walk(&ctx.base, m.root);
}

// ------------------------------------------------------------- builder

static_assert(std::is_standard_layout_v<BuilderKeyword> && offsetof(BuilderKeyword, node) == 0);

// Only for nodes of builder chains, which hold nothing but builder nodes.
BuilderKeyword *as_keyword(cli_node *n) {
    return reinterpret_cast<BuilderKeyword *>(n);
}

BuilderKeyword *find_keyword(cli_node *head, const std::string &word) {
    for (cli_node *n = head; !terminal(n); n = n->alt) {
        // The action has to be checked before arg is read, since end-of-line nodes in the same
        // chain carry a different record type.
        if (n->action != common_keyword_action)
            continue;
        auto *rec = static_cast<const cli_keyword_rec *>(n->arg);
        if (rec && rec->text && word == rec->text)
            return as_keyword(n);
    }
    return nullptr;
}

bool has_eol(cli_node *head) {
    for (cli_node *n = head; !terminal(n); n = n->alt)
        if (n->action == eol_action)
            return true;
    return false;
}

// Takes the address of the link, so an empty chain is started by replacing its &Tno_alt and the
// shared terminal node is never written. Adding at the end keeps the order of definition, which is
// also the order of the offers. n must not be part of another chain, because its alt is
// overwritten.
void append_to_chain(cli_node **head, cli_node *n) {
    n->alt = &Tno_alt;
    if (terminal(*head)) {
        *head = n;
        return;
    }
    cli_node *last = *head;
    while (!terminal(last->alt))
        last = last->alt;
    last->alt = n;
}

// Returns a keyword that belongs to the engine but is not yet in a chain. Its help stays empty
// until a definition ends on it, so a word that only leads further is offered without help.
BuilderKeyword *new_keyword(Engine &e, const std::string &word) {
    auto k = std::make_unique<BuilderKeyword>();
    k->rec.text = e.keep(word.c_str());
    k->rec.help = "";
    k->rec.text2 = k->rec.text;
    k->node.action = common_keyword_action;
    k->node.arg = &k->rec;
    k->node.match = &Tno_alt;
    k->node.alt = &Tno_alt;
    e.keywords.push_back(std::move(k));
    return e.keywords.back().get();
}

// The former text remains in texts, so a pointer to it that was read earlier stays valid.
void set_help(Engine &e, BuilderKeyword *k, const char *help) {
    k->rec.help = e.keep(help);
}

// Every builder command gets the same func, the trampoline; what differs is fn and user in the
// record that arg points to.
BuilderEol *new_eol(Engine &e, hs_cmd_fn fn, void *user) {
    auto x = std::make_unique<BuilderEol>();
    x->rec.base = {1, builder_trampoline, 0};
    x->rec.fn = fn;
    x->rec.user = user;
    x->node.action = eol_action;
    x->node.arg = &x->rec;
    e.eols.push_back(std::move(x));
    return e.eols.back().get();
}

// True when the words already lead to an end-of-line node below head.
bool defined_below(cli_node *head, const std::vector<std::string> &words, size_t from) {
    // Succeeds only on a full path: with "show ver" defined, "show" alone reaches a chain without
    // an end-of-line node and can still be defined.
    for (size_t i = from; i < words.size(); ++i) {
        BuilderKeyword *k = find_keyword(head, words[i]);
        if (k == nullptr)
            return false;
        head = k->node.match;
    }
    return has_eol(head);
}

// Merges the words into the chain at head (keywords already there are
// shared) and ends them with an end-of-line node. Caller holds e.mu.
int define_in_chain(Engine &e, cli_node **head, const std::vector<std::string> &words,
                    const char *help, hs_cmd_fn fn, void *user) {
    // Checked before anything is linked, so a refused duplicate leaves the chain as it was.
    if (words.empty() || defined_below(*head, words, 0))
        return -1;
    // With "show ver" present, adding "show clock" finds "show", steps to its match link, appends
    // "clock" after "ver" and hangs the end-of-line node below "clock".
    for (size_t i = 0; i < words.size(); ++i) {
        BuilderKeyword *k = find_keyword(*head, words[i]);
        if (k == nullptr) {
            k = new_keyword(e, words[i]);
            append_to_chain(head, &k->node);
        }
        // Only the last word takes the help. A word that so far only led to others gets its text
        // here once a command ends on it, and a shared leading word keeps what it had.
        if (i + 1 == words.size())
            set_help(e, k, help);
        head = &k->node.match;
    }
    append_to_chain(head, &new_eol(e, fn, user)->node);
    return 0;
}

// Command function of every builder end-of-line record: the record that
// matched is in the running line.
void builder_trampoline(void *arg) {
    auto *ex = static_cast<hs_exec *>(arg);
    auto *b = static_cast<const BuilderEolRec *>(ex->eol_rec);
    // Set before the call so that hs_exec_user gives the same pointer while fn runs.
    ex->user = b->user;
    if (b->fn)
        b->fn(ex, b->user);
}

void log_reg(Engine &e, hs_reg_op op, int num, const void *node, const char *desc) {
    hs_reg_rec r{};
    r.op = op;
    r.num = num;
    r.node = node;
    // The record starts zeroed, so a null description reads as an empty string; a long one is cut
    // to fit the array.
    if (desc)
        std::snprintf(r.desc, sizeof r.desc, "%s", desc);
    e.reg_log.push_back(r);
}

// One line for each offer, word and help parted by a tab, with "<cr>" last when the words so far
// already form a command.
std::string offers_text(const WalkState &st) {
    std::string s;
    for (const auto &[kw, help] : st.keywords)
        s += kw + "\t" + help + "\n";
    if (st.cr)
        s += "<cr>\n";
    return s;
}

// Offers what may follow the given words. Words are matched whole, so "show" and "show " both list
// what comes after "show", while "sh" matches no keyword "show" and does not complete to it.
size_t offers_in_mode(const char *mode, const char *partial, char *buf, size_t size) {
    WalkState st;
    st.offers = true;
    st.words = split_words(partial);
    {
        Engine &e = engine();
        std::lock_guard<std::recursive_mutex> lock(e.mu);
        if (ModeEntry *m = e.mode(mode))
            walk_mode(st, *m);
    }
    std::string s = offers_text(st);
    if (buf && size) {
        // Cuts the text to leave room for the terminator: 20 characters into a buffer of 8 copy 7
        // and put the zero at index 7. The returned count is of offers, not bytes, and is the same
        // whether or not the text was cut.
        size_t n = std::min(s.size(), size - 1);
        std::memcpy(buf, s.data(), n);
        buf[n] = '\0';
    }
    return st.keywords.size() + (st.cr ? 1 : 0);
}

}  // namespace

// ----------------------------------------------------------- node actions

int common_keyword_action(cli_parse_ctx *ctx, cli_node *node) {
    WalkState *st = state_of(ctx);
    if (st == nullptr || node == nullptr)
        return -1;
    auto *rec = static_cast<const cli_keyword_rec *>(node->arg);
    if (rec == nullptr || rec->text == nullptr)
        return 0;
    if (st->pos == st->words.size()) {
        if (!st->offers) {
            // Only a note that more words could follow; parse_line uses it when no end-of-line
            // node matched.
            st->incomplete = true;
            return 0;
        }
        // The same word can be reached through several chains, such as the mode's tree and an
        // append point. It is listed once, with the help found first.
        for (const auto &kw : st->keywords)
            if (kw.first == rec->text)
                return 0;
        st->keywords.emplace_back(rec->text, rec->help ? rec->help : "");
        return 0;
    }
    if (st->words[st->pos] != rec->text)
        return 0;
    // The position is put back after the descent because the alternatives that walk() visits next
    // must see the same word.
    ++st->pos;
    walk(ctx, node->match);
    --st->pos;
    return 1;
}

// Matches only when no word is left over, so "enable now" does not run "enable". While parsing,
// the first match is kept; for offers it only notes that <cr> applies.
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
    // The list is copied under the lock and walked from the copy, so a registration made during
    // the walk cannot invalidate the iteration. A node registered under several numbers collects
    // the commands of each.
    std::vector<cli_node *> cmds;
    {
        Engine &e = engine();
        std::lock_guard<std::recursive_mutex> lock(e.mu);
        for (const auto &p : e.points)
            if (p.node == node)
                cmds.insert(cmds.end(), p.cmds.begin(), p.cmds.end());
    }
    for (cli_node *c : cmds)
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
    // The test runs whenever the walker gets here, for an offers query as well as for a parse, so
    // it can run when no command follows. It uses up no word: the chosen branch starts at the same
    // position.
    int r = rec->test(ctx);
    walk(ctx, r ? rec->pass : rec->fail);
    return r ? 1 : 0;
}

// ------------------------------------------------------- command functions

void comm_exit_command(void *arg) {
    auto *ex = static_cast<hs_exec *>(arg);
    if (ex == nullptr || ex->session == nullptr)
        return;
    Engine &e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mu);
    ModeEntry *cur = e.mode(ex->session->mode.c_str());
    // A mode without a parent, or with one that is not registered, leaves the session where it is.
    if (cur == nullptr || cur->rec->parent == nullptr)
        return;
    if (ModeEntry *parent = e.mode(cur->rec->parent))
        ex->session->mode = parent->rec->name;
}

void comm_end_command(void *arg) {
    auto *ex = static_cast<hs_exec *>(arg);
    if (ex == nullptr || ex->session == nullptr)
        return;
    ex->session->mode = hostsim::kExecMode;
}

// -------------------------------------------------------- registrations

int cli_add_mode(cli_mode *mode) {
    Engine &e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mu);
    // Logged before the checks, so a refused registration appears in the log as well; the return
    // value alone tells the two apart.
    log_reg(e, HS_REG_MODE, 0, mode, mode ? mode->name : nullptr);
    if (mode == nullptr || mode->name == nullptr || e.mode(mode->name))
        return -1;
    ModeEntry m;
    // The record is kept by pointer, not copied, so later changes to it show in parsing and
    // prompts.
    m.rec = mode;
    e.modes.push_back(std::move(m));
    return 0;
}

int cli_add_append_point(int num, cli_node *node, const char *desc) {
    Engine &e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mu);
    log_reg(e, HS_REG_APPEND, num, node, desc);
    // Numbers must be unique, but a node may be registered under more than one of them.
    if (node == nullptr || e.point(num))
        return -1;
    AppendPoint p;
    p.num = num;
    p.node = node;
    p.desc = desc ? desc : "";
    e.points.push_back(std::move(p));
    return 0;
}

int cli_add_command(int num, cli_node *node, const char *desc) {
    Engine &e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mu);
    log_reg(e, HS_REG_COMMAND, num, node, desc);
    AppendPoint *p = e.point(num);
    if (p == nullptr || node == nullptr)
        return -1;
    // Duplicates are judged by node address, so different nodes that spell the same words are both
    // accepted and the one hung first wins a parse.
    if (std::find(p->cmds.begin(), p->cmds.end(), node) != p->cmds.end())
        return -1;
    p->cmds.push_back(node);
    return 0;
}

size_t hs_reg_count(void) {
    Engine &e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mu);
    return e.reg_log.size();
}

int hs_reg_get(size_t i, hs_reg_rec *out) {
    Engine &e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mu);
    if (i >= e.reg_log.size() || out == nullptr)
        return -1;
    *out = e.reg_log[i];
    return 0;
}

// ------------------------------------------------------------- builder

int hs_define(const char *mode, const char *words, const char *help, hs_cmd_fn fn, void *user) {
    Engine &e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mu);
    ModeEntry *m = e.mode(mode);
    if (m == nullptr)
        return -1;
    // Duplicates are looked for only among commands added this way, not in the mode's own tree or
    // at append points.
    return define_in_chain(e, &m->root, split_words(words), help, fn, user);
}

int hs_define_at(int num, const char *words, const char *help, hs_cmd_fn fn, void *user) {
    Engine &e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mu);
    AppendPoint *p = e.point(num);
    std::vector<std::string> w = split_words(words);
    if (p == nullptr || w.empty())
        return -1;
    // A first word that an earlier hs_define_at hung here is shared.
    for (cli_node *top : p->built) {
        // The cast holds because built contains only heads made further down in this function.
        BuilderKeyword *k = as_keyword(top);
        if (w[0] != k->rec.text)
            continue;
        // The shared word is the whole command here. define_in_chain refuses an empty word list,
        // so the end-of-line node is added directly.
        if (w.size() == 1) {
            if (has_eol(k->node.match))
                return -1;
            set_help(e, k, help);
            append_to_chain(&k->node.match, &new_eol(e, fn, user)->node);
            return 0;
        }
        return define_in_chain(e, &k->node.match, {w.begin() + 1, w.end()}, help, fn, user);
    }
    // Starts a separate chain: define_in_chain replaces the terminal with the new first keyword,
    // and head then names the node to hang. Its result needs no check, since the words are not
    // empty and an empty chain holds no duplicate.
    cli_node *head = &Tno_alt;
    define_in_chain(e, &head, w, help, fn, user);
    if (cli_add_command(num, head, help) != 0)
        return -1;
    e.point(num)->built.push_back(head);
    return 0;
}

// ---------------------------------------------------------- output of a line

void hs_out_write(hs_exec *ex, const void *buf, size_t len) {
    if (ex == nullptr || (buf == nullptr && len))
        return;
    // Tells hs_session_line to flush after the command. Text printed straight to the display with
    // cli_printf_cdb does not set it.
    ex->wrote = true;
    if (ex->display)
        hostsim::display_print(ex->display, static_cast<const char *>(buf), len);
    else
        ex->out.append(static_cast<const char *>(buf), len);
}

void hs_out_printf(hs_exec *ex, const char *fmt, ...) {
    if (ex == nullptr || fmt == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string s;
    const bool ok = hostsim::vformat(&s, fmt, ap);
    va_end(ap);
    if (ok)
        hs_out_write(ex, s.data(), s.size());
}

hs_display *hs_exec_display(hs_exec *ex) {
    return ex ? ex->display : nullptr;
}
hs_session *hs_exec_session(hs_exec *ex) {
    return ex ? ex->session : nullptr;
}
void *hs_exec_user(hs_exec *ex) {
    return ex ? ex->user : nullptr;
}
const char *hs_exec_line(hs_exec *ex) {
    return ex ? ex->line.c_str() : "";
}

// ------------------------------------------------------- parse and run

namespace hostsim {

Parsed parse_line(const char *mode, const char *line) {
    Parsed p;
    WalkState st;
    st.words = split_words(line);
    // Commands see the line with single blanks and no line end: "show   ver\r\n" becomes "show
    // ver".
    p.line = join_words(st.words);
    if (st.words.empty()) {
        p.status = ParseStatus::blank;
        return p;
    }
    Engine &e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mu);
    // A mode name that is not registered skips the walk, and the line then counts as unknown.
    if (ModeEntry *m = e.mode(mode))
        walk_mode(st, *m);
    p.eol = st.found;
    // A match outranks incomplete, so a command that could also take more words still runs as
    // typed.
    p.status = st.found        ? ParseStatus::complete
               : st.incomplete ? ParseStatus::incomplete
                               : ParseStatus::unknown;
    return p;
}

// Works from the parse result after parse_line has released its lock. A blank line and a completed
// command give 0, whatever the command itself did; the two error cases write their text and give
// -1.
int run_parsed(const Parsed &p, hs_exec *ex) {
    ex->line = p.line;
    switch (p.status) {
        case ParseStatus::blank:
            return 0;
        case ParseStatus::unknown:
            hs_out_write(ex, kUnknownText, sizeof kUnknownText - 1);
            return -1;
        case ParseStatus::incomplete:
            hs_out_write(ex, kIncompleteText, sizeof kIncompleteText - 1);
            return -1;
        case ParseStatus::complete:
            break;
    }
    auto *rec = static_cast<const cli_eol_rec *>(p.eol->arg);
    if (rec == nullptr || rec->func == nullptr)
        return 0;
    // Has to be set before the call, because builder_trampoline finds its function and user
    // pointer through it.
    ex->eol_rec = rec;
    rec->func(ex);
    return 0;
}

}  // namespace hostsim

// ------------------------------------------------------------- sessions

hs_session *hs_session_new(hs_display *d) {
    auto *s = new hs_session();
    // The display is borrowed: hs_session_free does not release it.
    s->display = d;
    s->mode = hostsim::kExecMode;
    return s;
}

void hs_session_free(hs_session *s) {
    delete s;
}

int hs_session_line(hs_session *s, const char *line) {
    if (s == nullptr)
        return -1;
    hostsim::Parsed p = hostsim::parse_line(s->mode.c_str(), line);
    hs_exec ex;
    ex.session = s;
    ex.display = s->display;
    int rc = hostsim::run_parsed(p, &ex);
    // At most one flush for each line, and none when the command wrote nothing through
    // hs_out_write. The error texts go that way too and are flushed.
    if (ex.wrote && s->display)
        cli_flush_cdb(s->display);
    return rc;
}

const char *hs_session_mode(hs_session *s) {
    // The pointer refers to the session's own string and holds only until the mode changes or the
    // session is freed.
    return s ? s->mode.c_str() : "";
}

int hs_session_set_mode(hs_session *s, const char *mode) {
    if (s == nullptr)
        return -1;
    Engine &e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mu);
    ModeEntry *m = e.mode(mode);
    if (m == nullptr)
        return -1;
    s->mode = m->rec->name;
    return 0;
}

const char *hs_session_prompt(hs_session *s) {
    if (s == nullptr)
        return "";
    Engine &e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mu);
    ModeEntry *m = e.mode(s->mode.c_str());
    return m && m->rec->prompt ? m->rec->prompt : "";
}

size_t hs_session_offers(hs_session *s, const char *partial, char *buf, size_t size) {
    // Cleared first so that the buffer holds a valid string even when the session is null.
    if (buf && size)
        buf[0] = '\0';
    if (s == nullptr)
        return 0;
    return offers_in_mode(s->mode.c_str(), partial, buf, size);
}

size_t hs_offers(const char *mode, const char *partial, char *buf, size_t size) {
    if (buf && size)
        buf[0] = '\0';
    return offers_in_mode(mode, partial, buf, size);
}

// ---------------------------------------------------------------- reset

void hs_reset(void) {
    Engine &e = engine();
    {
        std::lock_guard<std::recursive_mutex> lock(e.mu);
        // Sessions are not touched: one whose mode is gone keeps the name, and its lines parse as
        // unknown until the mode is registered again or another is set.
        e.modes.clear();
        e.points.clear();
        e.reg_log.clear();
        // Same order as at first use, since add_enable needs the mode to exist. The earlier
        // "enable" nodes stay allocated and new ones are made.
        add_exec_mode(e);
        add_enable(e);
    }
    hostsim::reset_execute_state();
}
