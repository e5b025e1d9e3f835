/*
 * hostsim.h - control interface of the stand-in host CLI engine.
 *
 * libtech_cli_hostsim.so implements the engine contract of tech_cli_engine.h
 * (cli_add_mode, cli_printf_cdb, the execute calls, the node actions,
 * Tno_alt, ...). This header is what tests, tools
 * and the demo use on top of that: displays that record what reaches them,
 * a builder for commands, interactive sessions with modes, the "?" offers
 * query, logs of what the engine received, and scripted failures.
 *
 * Thread rules: every function may be called from any thread; the engine
 * guards its state with internal mutexes, none of which is held while a
 * node action, test function, command function or output callback runs. Text returned by the
 * display and log accessors is a copy owned by the caller's buffer or valid until the next call on
 * the same object from any thread, as documented below.
 */
#ifndef HOSTSIM_H
#define HOSTSIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- displays */

typedef struct hs_display hs_display;

enum hs_event_kind {
    HS_EV_PRINT = 1,      /* cli_printf_cdb: text is the formatted output */
    HS_EV_FLUSH = 2,      /* cli_flush_cdb */
    HS_EV_PAGE_ALL = 3,   /* cli_page_all_cdb */
    HS_EV_THREAD_END = 4, /* cli_proc_thread_end; text is empty */
};

hs_display *hs_display_new(void);
void hs_display_free(hs_display *d);
/* Flushed text is also written to fd (the demo's terminal); -1 stops it. */
void hs_display_forward(hs_display *d, int fd);
/* Everything printed so far, concatenated, copied into a new malloc'd
 * NUL-terminated buffer that the caller frees; *len gets its length. */
char *hs_display_text(hs_display *d, size_t *len);
/* Number of events recorded on the display, and event i: its kind, and for
 * a print a malloc'd copy of the printed text (caller frees; NULL for other
 * kinds) with its length. Returns -1 when i is out of range. */
size_t hs_display_event_count(hs_display *d);
int hs_display_event(hs_display *d, size_t i, char **text, size_t *len);
/* Counters of the four kinds. */
size_t hs_display_count(hs_display *d, enum hs_event_kind kind);
/* Forgets all events and text of the display. */
void hs_display_clear(hs_display *d);
/* Waits until the display has seen at least `count` thread ends; 0 when it
 * did, -1 after timeout_ms milliseconds. */
int hs_display_wait_thread_end(hs_display *d, size_t count, int timeout_ms);

/* ------------------------------------------------------- command builder */

/* The running command line, handed to every end-of-line command function
 * of the engine (this is the "engine's argument" of a command function). */
typedef struct hs_exec hs_exec;
typedef void (*hs_cmd_fn)(hs_exec *ex, void *user);

/* Output of the running command: for an execute call it is collected and
 * handed to the output callback; in a session it goes to the display. */
void hs_out_write(hs_exec *ex, const void *buf, size_t len);
void hs_out_printf(hs_exec *ex, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
/* The display of the session the line runs in; NULL for execute calls. */
hs_display *hs_exec_display(hs_exec *ex);
/* The session running the line; NULL for execute calls. */
struct hs_session *hs_exec_session(hs_exec *ex);
/* The user pointer given to hs_define / hs_define_at. */
void *hs_exec_user(hs_exec *ex);
/* The words of the line that ran, separated by single spaces. */
const char *hs_exec_line(hs_exec *ex);

/* Adds the command made of the space-separated keywords `words` to mode
 * `mode` (an engine mode such as "exec", or one added with cli_add_mode).
 * Keywords shared with earlier commands are merged. help is the last
 * keyword's help text. Returns 0, or -1 when the mode is unknown or the
 * command exists already. */
int hs_define(const char *mode, const char *words, const char *help, hs_cmd_fn fn, void *user);
/* Builds the command's nodes the same way and hangs them at append point
 * `num` through cli_add_command, as a module of the CLI process would. */
int hs_define_at(int num, const char *words, const char *help, hs_cmd_fn fn, void *user);

/* ---------------------------------------------------------------- sessions */

typedef struct hs_session hs_session;

/* A user session: starts in mode "exec"; output goes to the display. */
hs_session *hs_session_new(hs_display *d);
void hs_session_free(hs_session *s);
/* Parses and runs one command line in the session's current mode. Returns
 * 0 when a command ran, -1 when the line is unknown or incomplete (an error
 * line is printed to the display). Blank lines return 0. */
int hs_session_line(hs_session *s, const char *line);
const char *hs_session_mode(hs_session *s);
/* Switches the session to a registered mode; -1 when unknown. */
int hs_session_set_mode(hs_session *s, const char *mode);
/* The prompt of the current mode: "techsh#" style is the caller's; this is
 * the mode record's prompt text ("(support)" for debug_support, "" for
 * exec). */
const char *hs_session_prompt(hs_session *s);
/* What may follow the partial line in the current mode, as a user's "?"
 * shows it: one entry per line, "keyword<TAB>help\n", and "<cr>\n" when
 * the line is complete as it stands. The words of partial are whole words
 * (exact matches; "show tech" does not complete "tech-support"); a keyword
 * reachable by several paths is listed once. Writes at most size-1 bytes and a NUL
 * into buf; returns the number of entries. */
size_t hs_session_offers(hs_session *s, const char *partial, char *buf, size_t size);
/* The same query in a named mode without a session. */
size_t hs_offers(const char *mode, const char *partial, char *buf, size_t size);

/* -------------------------------------------------- what the engine saw */

enum hs_exec_op {
    HS_OP_EXECUTE = 1,  /* cli_client_execute_cmd */
    HS_OP_WITH_ARG = 2, /* cli_client_execute_cmd_with_arg */
    HS_OP_LUMO = 3,     /* cli_client_execute_cmd_lumo_thread_with_arg */
};

typedef struct hs_exec_rec {
    enum hs_exec_op op;
    char cmd[600];    /* the command text as passed, cut to 599 bytes */
    char path[512];   /* the working path as passed */
    void *cb_arg;     /* callback argument (WITH_ARG, LUMO) */
    void *engine_arg; /* engine argument (LUMO) */
    int result;       /* what the call returned */
} hs_exec_rec;

size_t hs_exec_count(void);
int hs_exec_get(size_t i, hs_exec_rec *out);

enum hs_reg_op {
    HS_REG_MODE = 1,    /* cli_add_mode: node is the mode record */
    HS_REG_APPEND = 2,  /* cli_add_append_point */
    HS_REG_COMMAND = 3, /* cli_add_command */
};

typedef struct hs_reg_rec {
    enum hs_reg_op op;
    int num;          /* append-point number; 0 for a mode */
    const void *node; /* node, or the mode record for HS_REG_MODE */
    char desc[128];   /* description, or the mode name for HS_REG_MODE */
} hs_reg_rec;

size_t hs_reg_count(void);
int hs_reg_get(size_t i, hs_reg_rec *out);

/* ------------------------------------------------------ scripted faults */

/* Execute calls of kind op whose command text begins with prefix return
 * `result` without running the command (no output, no callback; for the
 * lumo thread a negative result is a refused submission). The n-th such
 * call onwards when skip is n: skip 0 makes every match fail, skip 1 lets
 * the first match pass and fails the rest. Scripts stack; the first
 * matching script decides. */
void hs_script_fail(enum hs_exec_op op, const char *prefix, int result, int skip);

enum hs_lumo_mode {
    HS_LUMO_QUEUED = 0, /* a submission is queued and runs later on the worker */
    HS_LUMO_EARLY = 1,  /* the callback has run before the submission returns */
};
void hs_lumo_set_mode(enum hs_lumo_mode mode);
/* Waits until the lumo queue is empty and no job runs; 0, or -1 on timeout. */
int hs_lumo_wait_idle(int timeout_ms);

/* Clears the logs and scripts, restores HS_LUMO_QUEUED, and forgets the
 * registered modes, append points and commands (the engine's "exec" mode
 * with its built-in "enable" stays). Displays and sessions are not freed. */
void hs_reset(void);
/* Stops and joins the lumo worker (it is started again on demand). */
void hs_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* HOSTSIM_H */
