// The command builder behind hs_define and hs_define_at. Builder nodes are
// only ever added, never changed back or freed: a walker on another thread
// may hold one across hs_reset, and each addition is published with one
// release store (see load_link in internal.h). Edits run under the
// registry's lock, which serialises them.
#include "builder.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "registry.h"
#include "walk.h"

namespace {

using hostsim::load_link;
using hostsim::store_link;
using hostsim::terminal;

// An end-of-line record carrying the builder's function and user pointer
// after the three words the tables use.
struct BuilderEolRec {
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
static_assert(std::is_standard_layout_v<BuilderKeyword> && offsetof(BuilderKeyword, node) == 0);

struct BuilderEol {
    cli_node node{};
    BuilderEolRec rec{};
};

// Storage of every builder node and text, for the life of the process.
struct Store {
    std::mutex mu;
    std::vector<std::unique_ptr<BuilderKeyword>> keywords;
    std::vector<std::unique_ptr<BuilderEol>> eols;
    std::deque<std::string> texts;
};

Store &store() {
    static Store *s = new Store();  // never destroyed, like the nodes' readers
    return *s;
}

const char *keep(const char *s) {
    Store &st = store();
    std::lock_guard<std::mutex> lock(st.mu);
    st.texts.emplace_back(s ? s : "");
    return st.texts.back().c_str();
}

// Command function of every builder end-of-line record: the record that
// matched is in the running line.
void builder_trampoline(void *arg) {
    auto *ex = static_cast<hs_exec *>(arg);
    auto *b = static_cast<const BuilderEolRec *>(ex->eol_rec);
    ex->user = b->user;
    if (b->fn)
        b->fn(ex, b->user);
}

BuilderKeyword *new_keyword(const std::string &word) {
    auto k = std::make_unique<BuilderKeyword>();
    k->rec.text = keep(word.c_str());
    k->rec.help = "";
    k->rec.text2 = k->rec.text;
    k->node.action = common_keyword_action;
    k->node.arg = &k->rec;
    k->node.match = &Tno_alt;
    k->node.alt = &Tno_alt;
    Store &st = store();
    std::lock_guard<std::mutex> lock(st.mu);
    st.keywords.push_back(std::move(k));
    return st.keywords.back().get();
}

BuilderEol *new_eol(hs_cmd_fn fn, void *user) {
    auto x = std::make_unique<BuilderEol>();
    x->rec.base = {1, builder_trampoline, 0};
    x->rec.fn = fn;
    x->rec.user = user;
    x->node.action = eol_action;
    x->node.arg = &x->rec;
    x->node.alt = &Tno_alt;
    Store &st = store();
    std::lock_guard<std::mutex> lock(st.mu);
    st.eols.push_back(std::move(x));
    return st.eols.back().get();
}

void set_help(BuilderKeyword *k, const char *help) {
    hostsim::store_text(k->rec.help, keep(help));
}

// Only for nodes of builder chains, which hold nothing but builder nodes.
BuilderKeyword *as_keyword(cli_node *n) {
    return reinterpret_cast<BuilderKeyword *>(n);
}

BuilderKeyword *find_keyword(cli_node *head, const std::string &word) {
    for (cli_node *n = head; !terminal(n); n = load_link(n->alt)) {
        if (n->action != common_keyword_action)
            continue;
        auto *rec = static_cast<const cli_keyword_rec *>(n->arg);
        if (rec && rec->text && word == rec->text)
            return as_keyword(n);
    }
    return nullptr;
}

bool has_eol(cli_node *head) {
    for (cli_node *n = head; !terminal(n); n = load_link(n->alt))
        if (n->action == eol_action)
            return true;
    return false;
}

// Publishes the finished node n at the end of the chain at *head.
void append_to_chain(cli_node **head, cli_node *n) {
    cli_node *first = load_link(*head);
    if (terminal(first)) {
        store_link(*head, n);
        return;
    }
    cli_node *last = first;
    while (!terminal(load_link(last->alt)))
        last = load_link(last->alt);
    store_link(last->alt, n);
}

// True when the words already lead to an end-of-line node below head.
bool defined_below(cli_node *head, const std::vector<std::string> &words) {
    for (const std::string &w : words) {
        BuilderKeyword *k = find_keyword(head, w);
        if (k == nullptr)
            return false;
        head = load_link(k->node.match);
    }
    return has_eol(head);
}

// Merges the words into the chain at *head (keywords already there are
// shared) and ends them with an end-of-line node.
int define_in_chain(cli_node **head, const std::vector<std::string> &words, const char *help,
                    hs_cmd_fn fn, void *user) {
    if (words.empty() || defined_below(load_link(*head), words))
        return -1;
    for (size_t i = 0; i < words.size(); ++i) {
        BuilderKeyword *k = find_keyword(load_link(*head), words[i]);
        if (k == nullptr) {
            k = new_keyword(words[i]);
            append_to_chain(head, &k->node);
        }
        if (i + 1 == words.size())
            set_help(k, help);
        head = &k->node.match;
    }
    append_to_chain(head, &new_eol(fn, user)->node);
    return 0;
}

void enable_command(hs_exec *, void *) {}

// hs_define_at on the builder's heads at one append point: a first word
// that an earlier call hung there is shared; otherwise a new chain is made
// and handed back in *hang for the registry to add.
int define_at(std::vector<cli_node *> &built, cli_node **hang, const std::vector<std::string> &w,
              const char *help, hs_cmd_fn fn, void *user) {
    for (cli_node *top : built) {
        BuilderKeyword *k = as_keyword(top);
        if (w[0] != k->rec.text)
            continue;
        if (w.size() == 1) {
            if (has_eol(load_link(k->node.match)))
                return -1;
            set_help(k, help);
            append_to_chain(&k->node.match, &new_eol(fn, user)->node);
            return 0;
        }
        return define_in_chain(&k->node.match, {w.begin() + 1, w.end()}, help, fn, user);
    }
    cli_node *head = &Tno_alt;
    define_in_chain(&head, w, help, fn, user);
    *hang = head;
    return 0;
}

}  // namespace

namespace hostsim {

void add_builtin_commands(cli_node **root) {
    define_in_chain(root, {"enable"}, "Turn on privileged commands", enable_command, nullptr);
}

}  // namespace hostsim

int hs_define(const char *mode, const char *words, const char *help, hs_cmd_fn fn, void *user) {
    const std::vector<std::string> w = hostsim::split_words(words);
    return hostsim::edit_mode_root(
        mode, [&](cli_node **root) { return define_in_chain(root, w, help, fn, user); });
}

int hs_define_at(int num, const char *words, const char *help, hs_cmd_fn fn, void *user) {
    const std::vector<std::string> w = hostsim::split_words(words);
    if (w.empty())
        return -1;
    return hostsim::edit_point(num, help, [&](std::vector<cli_node *> &built, cli_node **hang) {
        return define_at(built, hang, w, help, fn, user);
    });
}
