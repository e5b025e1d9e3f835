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

void tech_reg_cmdlist(tech_cmd_list *list);
void tech_unreg_cmdlist(tech_cmd_list *list);
int32_t tech_client_find_cmd(tech_cmd_list *list, const char *cmd);
tech_cmd_node *tech_client_add_cmd(tech_cmd_list *list, const char *cmd, int32_t len);
void tech_client_regcmd(tech_cmd_list *list, const char *const *cmds);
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

void tech_client_execute_cmd(void *display, tech_cmd_list *list);
void tech_client_show_result(void *display, const char *text, int32_t len);

void tech_client_execute_cmd_lumo_thread(void *engine_arg, void *display,
                                         const char *const *cmds);
void tech_client_show_result_lumo_thread(void *record, const char *text, int32_t len);
tech_client_arg *tech_client_arg_init(void *engine_arg, void *display, const char *const *cmds);
void tech_client_arg_exit(tech_client_arg *record);

/* ------------------------------------------------------------------------
 * Registration with the collector
 * ------------------------------------------------------------------------ */

#define TECH_TLV_TYPE_CMD 0
#define TECH_TLV_TYPE_DUMP 1

/* Largest record on the collector's socket, header included. */
#define TECH_TLV_MAX 512

/* Registration record as it travels on the socket: type and length in host
 * byte order, then length value bytes with no terminator. */
typedef struct tech_tlv {
    uint16_t type;
    uint16_t length;
    uint8_t value[TECH_TLV_MAX - 4];
} tech_tlv;

int32_t tech_reg_diagnostic_cmd(const char *cmd);
int32_t tech_reg_dump_file(const char *path);
int32_t tech_cli_make_tlv(void *out, size_t size, uint16_t type, uint32_t len, const void *value);

int32_t tech_cli_lock_cmdfile(void);
int32_t tech_cli_open_cmdfile(void);
int32_t tech_cli_write_cmdfile(const char *buf, size_t len);
int32_t tech_cli_lock_dumpfile(void);
int32_t tech_cli_open_dumpfile(void);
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

int32_t tech_client_init(const char *name);
void tech_lib_cmd_init(void);
void tech_reg_status_func(tech_current_hb_fn handler);
void tech_show_current_command(void *arg);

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

void tech_cli_make_tmp_file(const char *name, char *out, int32_t size);
void tech_cli_debug(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

void *tech_cli_malloc(uint64_t size);
void tech_cli_free(void *ptr);
int32_t tech_cli_strcmp(const char *a, const char *b);
int32_t tech_cli_strlen(const char *s);
int32_t tech_cli_lock(void);
int32_t tech_cli_unlock(void);

int32_t tech_cli_sock_listen(const char *path);
int32_t tech_cli_sock_accept(int32_t fd);
int32_t tech_cli_sock_bk(int32_t fd);
int32_t tech_cli_sock_nbk(int32_t fd);
int32_t tech_cli_sock_recv(int32_t fd, void *buf, uint64_t len);
int32_t tech_cli_sock_send(int32_t fd, const void *buf, uint64_t len);
int32_t tech_cli_sock_send_nbk(int32_t fd, const void *buf, uint64_t len);
int32_t tech_cli_sock_unix(void);
int32_t tech_cli_sock_connect(int32_t fd, const char *path);

int32_t tech_cli_open(const char *path);
int32_t tech_cli_write(int32_t fd, const void *buf, uint64_t len);
int32_t tech_cli_write_times(int32_t fd, const void *buf, uint64_t len, int32_t times);
int32_t tech_cli_read_line(int32_t fd, void *buf, uint64_t size);

#ifdef __cplusplus
}
#endif

#endif /* TECH_CLI_H */
