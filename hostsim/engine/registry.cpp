// The registry and the engine's registration operations (cli_add_mode,
// cli_add_append_point, cli_add_command), their log, and hs_reset.
#include "registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "builder.h"

namespace hostsim {
namespace {

// The engine's own top mode. Static so that a view taken before hs_reset
// still points at a live record.
constinit cli_mode exec_mode_rec = [] {
    // The value-initialised record leaves parent null, so parent_mode gives "" here and "exec" is
    // the top of the mode tree.
    cli_mode m{};
    m.name = kExecMode;
    m.prompt = "";
    return m;
}();

// rec is the registering caller's own record, not a copy, so it must stay alive while registered.
// root starts at the end marker Tno_alt, meaning an empty chain.
struct ModeEntry {
    cli_mode *rec = nullptr;
    cli_node *root = &Tno_alt;
};

struct AppendPoint {
    int num = 0;
    cli_node *node = nullptr;
    std::string desc;
    std::vector<cli_node *> cmds;   // hung with cli_add_command, in order
    std::vector<cli_node *> built;  // of those, the heads hs_define_at made
};

// The methods take no lock themselves: callers hold mu, which is not recursive, so locking again
// inside would deadlock.
struct Registry {
    std::mutex mu;
    std::vector<ModeEntry> modes;
    std::vector<AppendPoint> points;
    std::vector<hs_reg_rec> log;

    // The result points into modes and is good only until that vector changes or mu is released.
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
    // Caller holds mu.
    void add_exec_mode() {
        // The entry goes in first because the built-in commands are linked through the root stored
        // in the vector.
        modes.push_back({&exec_mode_rec, &Tno_alt});
        add_builtin_commands(&modes.back().root);
    }
    // Called ahead of the checks, so refused registrations are logged too. A null desc leaves the
    // zeroed field as "".
    void log_call(hs_reg_op op, int num, const void *node, const char *desc) {
        hs_reg_rec r{};
        r.op = op;
        r.num = num;
        r.node = node;
        if (desc)
            std::snprintf(r.desc, sizeof r.desc, "%s", desc);
        log.push_back(r);
    }
    int add_command(int num, cli_node *node, const char *desc) {
        log_call(HS_REG_COMMAND, num, node, desc);
        AppendPoint *p = point(num);
        if (p == nullptr || node == nullptr)
            return -1;
        // Compares node addresses within this one point. The same node may hang at another point,
        // and two nodes with equal keywords are not caught here.
        if (std::find(p->cmds.begin(), p->cmds.end(), node) != p->cmds.end())
            return -1;
        p->cmds.push_back(node);
        return 0;
    }
};

// The initialiser runs once, even with several threads arriving together, so "exec" is registered
// before anyone can look it up.
Registry &registry() {
    // Never destroyed: the lumo worker may still walk at process exit.
    static Registry *r = [] {
        auto *reg = new Registry();
        reg->add_exec_mode();
        return reg;
    }();
    return *r;
}

}  // namespace

// Copies node pointers, not nodes, so the lock covers only the copying. A command hung later is
// missing from this view's points. Every append point is included, whatever the mode.
bool mode_view(const char *mode, ModeView *out) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    ModeEntry *m = r.mode(mode);
    if (m == nullptr)
        return false;
    out->rec = m->rec;
    out->root = m->root;
    out->points.clear();
    for (const auto &p : r.points)
        out->points.push_back({p.node, p.cmds});
    return true;
}

bool mode_known(const char *mode) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.mode(mode) != nullptr;
}

// Returns the record's own text, not a copy, so the pointer depends on the record staying alive
// after the lock is released.
const char *mode_prompt(const char *mode) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    ModeEntry *m = r.mode(mode);
    return m && m->rec->prompt ? m->rec->prompt : "";
}

// A parent that is named in the record but not registered gives "", the same as no parent.
std::string parent_mode(const char *mode) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    ModeEntry *cur = r.mode(mode);
    if (cur == nullptr || cur->rec->parent == nullptr)
        return "";
    ModeEntry *parent = r.mode(cur->rec->parent);
    return parent ? parent->rec->name : "";
}

// edit runs with mu held, so it must not call back into functions here that lock the registry.
int edit_mode_root(const char *mode, const std::function<int(cli_node **root)> &edit) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    ModeEntry *m = r.mode(mode);
    return m ? edit(&m->root) : -1;
}

int edit_point(int num, const char *desc,
               const std::function<int(std::vector<cli_node *> &built, cli_node **hang)> &edit) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    AppendPoint *p = r.point(num);
    if (p == nullptr)
        return -1;
    cli_node *hang = nullptr;
    int rc = edit(p->built, &hang);
    // A failure from edit is passed on unchanged. A 0 without a head means there is nothing new to
    // hang, so no registration is logged either.
    if (rc != 0 || hang == nullptr)
        return rc;
    if (r.add_command(num, hang, desc) != 0)
        return -1;
    // Reached only once the head was accepted, so a refused head is never added to built.
    r.point(num)->built.push_back(hang);
    return 0;
}

// Clearing and restoring happen under one lock, so no other thread finds the registry without
// "exec". The nodes and records themselves are not freed here.
void reset_registry() {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.modes.clear();
    r.points.clear();
    r.log.clear();
    r.add_exec_mode();
}

}  // namespace hostsim

using hostsim::registry;

int cli_add_mode(cli_mode *mode) {
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.log_call(HS_REG_MODE, 0, mode, mode ? mode->name : nullptr);
    // The first registration of a name wins. "exec" is present from the start, so a caller's mode
    // of that name is refused.
    if (mode == nullptr || mode->name == nullptr || r.mode(mode->name))
        return -1;
    r.modes.push_back({mode, &Tno_alt});
    return 0;
}

int cli_add_append_point(int num, cli_node *node, const char *desc) {
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.log_call(HS_REG_APPEND, num, node, desc);
    // Numbers are unique: a second point with the same number is refused and the first keeps its
    // commands.
    if (node == nullptr || r.point(num))
        return -1;
    r.points.push_back({num, node, desc ? desc : "", {}, {}});
    return 0;
}

// Shares add_command with edit_point, so both ways of hanging a command follow the same checks and
// logging.
int cli_add_command(int num, cli_node *node, const char *desc) {
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.add_command(num, node, desc);
}

size_t hs_reg_count(void) {
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.log.size();
}

int hs_reg_get(size_t i, hs_reg_rec *out) {
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (i >= r.log.size() || out == nullptr)
        return -1;
    *out = r.log[i];
    return 0;
}

// Each step takes and releases its own lock, so no two are held together. Jobs already queued for
// the lumo worker stay queued and will parse against the reset registry.
void hs_reset(void) {
    hostsim::reset_registry();
    hostsim::reset_execute_log();
    hostsim::reset_lumo_mode();
}
