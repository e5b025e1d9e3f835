/*
 * What tech-reg's parts share: the kind of registration, the command line
 * as read, and the steps main runs on them.
 */
#pragma once

#include <string>

namespace tech_reg {

struct kind {
    const char *name; /* as the messages say it */
    int is_cmd;
};

struct arguments {
    int verbose = 0;
    const char *tag = nullptr; /* null: none given */
    const char *kind_name = nullptr;
    const char *text = nullptr;
};

/* What the argument readers return to go on; anything else is the exit
 * status (0 after the help or the version, 2 after a usage error, named on
 * stderr). */
constexpr int kGoOn = -1;

/* arguments.cpp: the command line into *args, and a usage error named on
 * stderr (its exit status returned). */
int parse_arguments(int argc, char **argv, struct arguments *args);
int usage_error(const std::string &problem);

/* refusal.cpp: a working directory that another user could steer refused
 * before the library runs, and one line saying why the library refused. */
int refuse_unsafe_working_dir(const struct kind *k);
void explain_refusal(const struct kind *k, const char *text);

/* tech_reg.cpp: the offset of a text's first control byte or -1, and the
 * temporary root as the library reads it. */
long control_byte_at(const char *text, int is_cmd);
const char *temporary_root(void);

}  // namespace tech_reg
