/*
 * tech_cli.h - the tech-support facility of the management CLI.
 *
 * One header for every caller: the CLI process (start-up, collection runs),
 * daemons (registration of diagnostic commands and dump files) and the
 * collector's side of the registration socket (listen, accept, receive).
 *
 * Conventions: nothing is raised; failures come back as -1, a null pointer,
 * or as documented at each function, and most are also written as one
 * time-stamped record to the debug log in the working directory
 * ($TMPDIR/mng/tech_support/.tech_cli_dbg.txt, $TMPDIR defaulting to /tmp).
 * Descriptors are int32_t, -1 when absent.
 */
#ifndef TECH_CLI_H
#define TECH_CLI_H

#include <stddef.h>
#include <stdint.h>

#include "tech_cli_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Command lists
 * ------------------------------------------------------------------------ */

/* Head of a circular doubly linked list, and the link pair that opens every
 * entry. An empty list is a head whose next and prev point to itself. */
typedef struct tech_cmd_list {
    struct tech_cmd_list *next;
    struct tech_cmd_list *prev;
} tech_cmd_list;

/* Size of the text area of an entry: 512 characters from the caller, one
 * line feed added by normalisation, and the terminating NUL. */
#define TECH_CMD_TEXT_SIZE 514

/* One command of a list. The link pair comes first, so a link pointer met
 * while walking a list is the entry's address. */
typedef struct tech_cmd_node {
    struct tech_cmd_list *next;
    struct tech_cmd_list *prev;
    uint32_t executed; /* 0 until a chained run takes the command */
    char cmd[TECH_CMD_TEXT_SIZE];
} tech_cmd_node;

/* Command texts in a list are normalised (see tech_cli_construct_cmd) and
 * unique; entries keep the order in which they were added. Every function
 * below refuses a null list head without touching memory (tech_client_add_cmd
 * logs it like an unusable command); a head that was never made a list with
 * tech_reg_cmdlist must not be passed. Only tech_client_add_cmd takes the
 * library lock: a list must not be emptied or run while another thread adds
 * to it. */

/* Makes the caller's head an empty list. */
void tech_reg_cmdlist(tech_cmd_list *list);
/* Unlinks and frees every entry; the head is left as an empty list. */
void tech_unreg_cmdlist(tech_cmd_list *list);
/* 1 when an entry's text equals cmd byte for byte, else 0 (also for a null
 * text). No normalisation: "show clock" does not find "show clock\n". */
int32_t tech_client_find_cmd(tech_cmd_list *list, const char *cmd);
/* Stores a normalised copy of exactly len bytes of cmd (2 to 512; a NUL
 * among them ends the text) at the tail, unless an equal text is there.
 * Returns the new entry, or null when nothing was added (logged). A text
 * whose first byte is NUL is stored empty, once. */
tech_cmd_node *tech_client_add_cmd(tech_cmd_list *list, const char *cmd, int32_t len);
/* Adds each text of the null-terminated array in turn; refused texts are
 * logged and skipped. A null array adds nothing.
 * C callers: a "char **" array does not convert to "const char *const *"
 * in C without a cast (C++ converts it); pass (const char *const *)array. */
void tech_client_regcmd(tech_cmd_list *list, const char *const *cmds);
/* Normalises a command text in place so that it ends in one line feed: a
 * final CR LF or lone CR becomes LF, a missing LF is added (one pass, so CR
 * CR ends as CR LF). The buffer needs room for two bytes more than the text.
 * A null or empty text is logged and left as it is. */
void tech_cli_construct_cmd(char *cmd);

/* ------------------------------------------------------------------------
 * Collection runs
 * ------------------------------------------------------------------------ */

/* Run record of a chained run. */
typedef struct tech_client_arg {
    tech_cmd_list *cmd_list;
    void *display;
    void *engine_arg;
} tech_client_arg;

/* Both runs print, before each command's output, the banner
 * "\r\n------------------ <command> ------------------\r\n\r\n" with the
 * command shown without its line feed. An empty entry (see
 * tech_client_add_cmd) is run like any other, under an empty banner.
 * In a process without a host CLI engine, or with an incomplete one (see
 * tech_client_init), the runs and their callbacks return at once, do
 * nothing and log nothing. */

/* Synchronous run, in the caller's thread: asks the engine not to page the
 * display, executes "enable\r" without showing its output, then each entry
 * in list order with its output printed under its banner, flushing the
 * display after every command. A failed command is logged and the run goes
 * on; a failed "enable\r" ends it. The list is not changed. */
void tech_client_execute_cmd(void *display, tech_cmd_list *list);
/* Output callback (callback argument: the display): prints len bytes of
 * text, which is NUL-terminated at len, in pieces of at most 2048 bytes.
 * Nothing past len is read, even without that NUL, and nothing past the
 * text's first NUL: a text whose NUL comes before len ends there. A null
 * text prints nothing. */
void tech_client_show_result(void *display, const char *text, int32_t len);

/* Chained run: builds a run record from the null-terminated array, submits
 * "enable\r" to the engine's lumo thread and returns. Each callback prints
 * the previous output ("enable\r"'s too, without a banner), prints and
 * flushes the next command's banner and submits that command. When no
 * command is left, or a submission is refused, the record is freed and
 * cli_proc_thread_end(display, 0) is called, exactly once per run that was
 * given a display. display and engine_arg must stay valid until then; the
 * engine argument is passed through unchanged.
 * C callers: a "char **" array does not convert to "const char *const *"
 * in C without a cast (C++ converts it); pass (const char *const *)array. */
void tech_client_execute_cmd_lumo_thread(void *engine_arg, void *display, const char *const *cmds);
/* The chained run's callback; record is the run record. */
void tech_client_show_result_lumo_thread(void *record, const char *text, int32_t len);
/* A new run record with its own list of the array's commands (normalised,
 * unique), or null when an argument is null or memory runs out.
 * C callers: a "char **" array does not convert to "const char *const *"
 * in C without a cast (C++ converts it); pass (const char *const *)array. */
tech_client_arg *tech_client_arg_init(void *engine_arg, void *display, const char *const *cmds);
/* Frees the record and its list; display and engine argument are left
 * alone. A null record is ignored. */
void tech_client_arg_exit(tech_client_arg *record);

/* ------------------------------------------------------------------------
 * Registration with the collector
 * ------------------------------------------------------------------------ */

#define TECH_TLV_TYPE_CMD 0
#define TECH_TLV_TYPE_DUMP 1

/* Largest record on the collector's socket, header included. */
#define TECH_TLV_MAX 512
/* The header: type (bytes 0-1), then length (bytes 2-3). */
#define TECH_TLV_HEADER_SIZE 4
/* Most value bytes one record carries. */
#define TECH_TLV_VALUE_MAX (TECH_TLV_MAX - TECH_TLV_HEADER_SIZE)

/* Registration record as it travels on the socket: type and length in host
 * byte order, then length value bytes with no terminator. */
typedef struct tech_tlv {
    uint16_t type;
    uint16_t length;
    uint8_t value[TECH_TLV_VALUE_MAX];
} tech_tlv;

/* A registration goes to the collector listening at
 * $TMPDIR/mng/tech_support/.tech_listen as one record, over a connection the
 * library opens on first use and keeps for the process until a send on it
 * fails. While the collector cannot be reached (including a connect that
 * has not completed within 5 seconds), the text is appended to the matching
 * spool file under its lock instead. Nothing guards the cached connection:
 * within a process, callers serialise their registrations. The library
 * never reads from the connection and never raises SIGPIPE.
 *
 * A spool lock that another process holds is tried again after short,
 * growing sleeps for at most 2 s in all. When the spool does not end in
 * a line feed (an earlier append was cut), one is appended before the
 * entry, so that every entry stays a line of its own.
 *
 * Both return 0 when the record was sent in full or the text was appended
 * to the spool, and -1 when the registration went nowhere: a refused
 * argument, no socket, a spool lock still busy after 2 s, a failed spool
 * append, a record that cannot be built while connected (a command over
 * 507 characters after normalisation), or a failed send (the connection is
 * then dropped and the next registration connects anew; the record is not
 * resent). A send that finds the cached connection gone (EPIPE, ECONNRESET,
 * ENOTCONN) before any byte of the record went out is no failure: the same
 * call connects once more and sends there, or spools. A signal that
 * interrupts one of these waits does not shorten it.
 *
 * A text holding a control byte (below 0x20 but TAB, and 0x7f; CR and LF
 * among them) is refused, except for a command's final line end as
 * normalisation takes it (one LF, CR LF or CR): one registration is one
 * spool line. The refusal record shows such bytes escaped (\n, \r, \xHH). */

/* Registers a command of 2 to 512 characters; it is normalised first (see
 * tech_cli_construct_cmd) and travels with its final line feed. */
int32_t tech_reg_diagnostic_cmd(const char *cmd);
/* Registers a dump-file path of 1 to 60 characters, as given (no line end). */
int32_t tech_reg_dump_file(const char *path);
/* Builds a record in out: type and len in host byte order, then len bytes
 * of value; the rest of out's size bytes is zeroed. Returns 4 + len, or -1
 * (logged) when out or value is null or 4 + len exceeds size or 512. A
 * size above INT32_MAX is refused the same way, with errno EINVAL, before
 * anything is written. */
int32_t tech_cli_make_tlv(void *out, size_t size, uint16_t type, uint32_t len, const void *value);

/* Spool files $TMPDIR/mng/tech_support/.tech_cmd.txt and .tech_dump.txt,
 * with the lock files .tech_cmd.lock and .tech_dump.lock. Files are created
 * with mode 0660 less the umask (owner and group only, like the debug log,
 * so that no other user can read them or hold a lock on them); no open
 * follows a symbolic link and no descriptor survives an exec. Each is
 * opened without blocking and used only when it is a regular file with a
 * single link: a FIFO, socket, device or directory at the name fails the
 * open (ENXIO, or EISDIR for a directory), and so does a hard link
 * (EMLINK), with the open record. The library only appends: it never
 * removes a spool or lock file, truncates a spool only to cut off the part
 * of a registration's own entry that a failed append left (under the lock),
 * and reads nothing but a spool's last byte (see the registrations above). */

/* Open the lock file and take an exclusive lock on the whole file without
 * waiting. Returns the descriptor (blocking), whose close releases the
 * lock, or -1 (logged; the descriptor is closed when the lock is
 * refused). */
int32_t tech_cli_lock_cmdfile(void);
/* Open the spool for synchronous appending; the descriptor (blocking), or
 * -1 (logged). */
int32_t tech_cli_open_cmdfile(void);
/* Appends exactly len bytes, nothing added; 0, or -1 (logged) when the
 * spool cannot be opened or the write fails. */
int32_t tech_cli_write_cmdfile(const char *buf, size_t len);
/* The same two operations for the dump spool and its lock file. */
int32_t tech_cli_lock_dumpfile(void);
int32_t tech_cli_open_dumpfile(void);
/* Appends the path up to its NUL, at most 510 characters, and one line
 * feed. len serves only as a limit: 511 or more is refused before anything
 * is opened. A null path is refused the same way (-1, logged), whatever len
 * is. Otherwise 0, or -1 (logged) when the spool cannot be opened or the
 * write fails. */
int32_t tech_cli_write_dumpfile(const char *path, size_t len);

/* ------------------------------------------------------------------------
 * Start-up and command tree
 * ------------------------------------------------------------------------ */

/* Parse nodes and mode records belong to the host CLI engine; their layout
 * is the engine's, so they are declared here as incomplete types. */
struct cli_node;
struct cli_mode;

/* Current-business handler: called with the engine's argument. */
typedef void (*tech_current_hb_fn)(void *arg);

/* Start-up of the management CLI process, called once from one thread.
 * Records name (cut to 32 characters; a null name counts as empty) as the
 * process name of later log records, logs, and the first time registers the
 * debug_support mode and its command tree with the host CLI engine: returns
 * 0 then, and -1 on every later call, which only replaces the name. In a
 * process without a host CLI engine, or with one that lacks any name the
 * library uses (its operations, node actions, command functions, Tno_alt),
 * nothing is registered and one record "tech-cli-lib: host CLI engine lacks
 * <name>." names the first missing one; the name and the results are the
 * same, and the runs then return without calling the engine. */
int32_t tech_client_init(const char *name);
/* The registrations of tech_client_init: the mode, append points 520, 521
 * and 522, and the library's commands at 520 and 521. Registers nothing,
 * and writes the record above, when the engine is absent or incomplete. */
void tech_lib_cmd_init(void);
/* Logs and stores the current-business handler, replacing any earlier one;
 * null clears it. Safe on any thread while the engine walks the tree:
 * "show tech-support current-business" is offered from the next walk on
 * exactly while a handler is stored. */
void tech_reg_status_func(tech_current_hb_fn handler);
/* Command function of "show tech-support current-business": calls the
 * stored handler, if any, with arg unchanged. */
void tech_show_current_command(void *arg);

/* Parse nodes where other modules hang commands, and the mode record. Append
 * points: Tdebug_support_extend_here (520, start of a debug_support line),
 * Tdebug_support_show_command_extend_here (521, after "show"),
 * Tshow_tech_support_extend_here (522, after "show tech-support").
 * Tshow_tech_supprot_test passes only in the debug_support mode;
 * Tshow_current_business_test only while a handler is stored. */
extern struct cli_node Tshow_tech_support_extend_here;
extern struct cli_node Tshow_current_business_test;
extern struct cli_node Tshow_tech_supprot_test;
extern struct cli_node Tdebug_support_show_command_extend_here;
extern struct cli_node Tdebug_support_extend_here;
extern struct cli_mode mode_debug_support;
extern tech_current_hb_fn g_tech_show_current_hb;

/* ------------------------------------------------------------------------
 * Runtime support
 * ------------------------------------------------------------------------ */

/* Working path: the temporary root ($TMPDIR as set, even empty; "/tmp" when
 * unset) followed by name (one of the "/mng/tech_support/..." names),
 * creating root/mng and root/mng/tech_support (mode 0777 less the umask)
 * when missing. out is cleared over size bytes and receives the path; errno
 * is left as it was. out is left untouched, and nothing is created, when
 * name or out is null or size <= 0 (errno EINVAL), when root followed by
 * "/mng/tech_support" exceeds 511 characters or root followed by name
 * exceeds size - 1 (errno ENAMETOOLONG), when a directory cannot be
 * created (errno from mkdir), or when root/mng or root/mng/tech_support is
 * a symbolic link (errno ELOOP; the root itself may be one). Callers pass a
 * cleared 512-byte buffer, so a failure leaves an empty path. TMPDIR is
 * read with getenv at every call. In secure-execution mode (a set-id
 * program, or one with file capabilities) the C library has removed an
 * inherited TMPDIR, and the library does not bring it back: such a program
 * uses "/tmp" unless it set TMPDIR again itself. A daemon that needs
 * capabilities should get them from its service unit (systemd's
 * AmbientCapabilities=), which keeps its TMPDIR, rather than from setcap. */
void tech_cli_make_tmp_file(const char *name, char *out, int32_t size);
/* Appends one record to the debug log: a 16-character local time stamp
 * ("Mmm dd hh:mm:ss ") and the formatted message cut to 495 characters,
 * nothing else; a cut message still ends with the line end ("\r\n" or
 * "\n") that ends the format. The log is emptied first when it is larger
 * than 131072 bytes. Only a regular file with a single link takes records:
 * at a FIFO, device, directory, symbolic or hard link the record is lost,
 * as is any record that cannot be written, silently and without blocking.
 * A null format writes nothing. errno is preserved. */
void tech_cli_debug(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* Zero-filled block of size bytes, or null (nothing logged). */
void *tech_cli_malloc(uint64_t size);
/* Releases a block of tech_cli_malloc; null is ignored. */
void tech_cli_free(void *ptr);
/* 0 for two nulls, -1 when only a is null, 1 when only b is null, otherwise
 * libc's strcmp result unchanged (any sign and size). */
int32_t tech_cli_strcmp(const char *a, const char *b);
/* Length without the NUL; 0 for null. */
int32_t tech_cli_strlen(const char *s);
/* The library's recursive lock: 0 when the calling thread holds it (it may
 * lock again), -1 after a failure (logged). It survives fork: the forking
 * thread waits for a holder in another thread, and the child holds the lock
 * exactly as often as its forking thread did. */
int32_t tech_cli_lock(void);
/* 0, or the error number of the unlock (EPERM when the caller does not hold
 * the lock; the holder keeps it). Nothing is logged. */
int32_t tech_cli_unlock(void);

/* Unix stream sockets. The descriptors returned here are the caller's and
 * not close-on-exec (the registration's own connection is). Paths
 * are cut to 107 characters in the address. A null or empty path is refused
 * with errno EINVAL: it names no file. */

/* Listening socket at path: whatever exists at path is removed first;
 * SO_REUSEADDR, SO_KEEPALIVE, a 32768-byte send buffer, backlog 128.
 * For a path longer than 107 characters a socket under the cut name is
 * removed too, but nothing else there: a file, directory or FIFO under the
 * cut name stays and the bind fails with EADDRINUSE. Returns the
 * descriptor, or -1 after logging the failed step (no descriptor left open;
 * from the bind on, the path removed; a null or empty path is logged as a
 * bind failure). */
int32_t tech_cli_sock_listen(const char *path);
/* One connection from the listening descriptor, in its blocking mode; the
 * connected descriptor or -1. */
int32_t tech_cli_sock_accept(int32_t fd);
/* Clear (bk) or set (nbk) O_NONBLOCK: 0, or -1 (descriptor not open). The
 * flags are written only when the mode changes. */
int32_t tech_cli_sock_bk(int32_t fd);
int32_t tech_cli_sock_nbk(int32_t fd);
/* Receives exactly len bytes, after clearing buf and making fd
 * non-blocking; waits for data in poll. Returns len; 0 when the peer closed
 * first (earlier bytes stay in buf, uncounted); the count so far on
 * ENOBUFS; -1 on any other error. len 0 makes no receive and returns 0.
 * len above INT32_MAX, or a null buf with len > 0, gives -1 with EINVAL
 * before anything is done. */
int32_t tech_cli_sock_recv(int32_t fd, void *buf, uint64_t len);
/* Makes fd blocking and sends the whole buffer as tech_cli_write does.
 * Sends never raise SIGPIPE: a closed peer gives -1 with EPIPE. On a
 * descriptor that is not a socket (a pipe, a file) both sends write
 * instead, with the results and records of tech_cli_write (of
 * tech_cli_write_times for the budgeted send); as there, a pipe whose
 * reader has gone raises SIGPIPE. */
int32_t tech_cli_sock_send(int32_t fd, const void *buf, uint64_t len);
/* Makes fd non-blocking and sends as tech_cli_write_times with budget 5:
 * at most five one-second waits while the peer does not read. A signal
 * that interrupts a wait does not end it early nor spend a retry. */
int32_t tech_cli_sock_send_nbk(int32_t fd, const void *buf, uint64_t len);
/* New blocking client socket with a 4096-byte send buffer, or -1. */
int32_t tech_cli_sock_unix(void);
/* Makes fd blocking and connects it to path: 0, or -1 with errno from the
 * connect. A listener whose backlog stays full is waited for at most five
 * seconds (or the caller's shorter SO_SNDTIMEO), then -1 with ETIMEDOUT;
 * a signal does not cut that wait short. fd is left blocking, with the
 * caller's send timeout as it was. Nothing is logged. */
int32_t tech_cli_sock_connect(int32_t fd, const char *path);

/* Opens path for synchronous appending (read-write, created with mode 0666
 * less the umask, not close-on-exec): the descriptor, or -1 after logging
 * "tech-cli-lib: pid(<pid>) open file: <path> fail, err: <error>." (errno
 * kept; a null path gives EINVAL). */
int32_t tech_cli_open(const char *path);
/* Writes all len bytes: len, or the result of the write that ended the
 * loop (-1, or 0). Short writes are logged and continued; interrupted
 * writes are retried at once, would-block ones after waiting in poll. len 0
 * makes no call and returns 0. len above INT32_MAX, or a null buf with
 * len > 0, gives -1 with EINVAL before any call (here and in
 * tech_cli_write_times, tech_cli_sock_send, tech_cli_sock_send_nbk). */
int32_t tech_cli_write(int32_t fd, const void *buf, uint64_t len);
/* As tech_cli_write, but EAGAIN, EINPROGRESS and EINTR count against a
 * budget of times retries over the whole call; before each retry it waits
 * up to one second for fd to become writable, so the call waits at most
 * times seconds. The failure that exceeds the budget is logged and gives
 * -1 (times <= 0: the first, without waiting). */
int32_t tech_cli_write_times(int32_t fd, const void *buf, uint64_t len, int32_t times);
/* Makes fd blocking, clears size bytes of buf and reads one byte per call
 * until a line feed or NUL (stored and counted), end of file, or size
 * bytes: the count stored, 0 at end of file, -1 on error. No byte past the
 * line end is taken. size 0 reads nothing and returns 0 (fd untouched);
 * size above INT32_MAX, or a null buf with size > 0, gives -1 with EINVAL. */
int32_t tech_cli_read_line(int32_t fd, void *buf, uint64_t size);

#ifdef __cplusplus
}
#endif

#endif /* TECH_CLI_H */
