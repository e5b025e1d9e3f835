// What the synchronous and the chained collection run share.
#pragma once

#include <cstddef>

#include "collect/banner.h"
#include "collect/cmd_list.h"

namespace tech_cli {

// Executed first by every run, so that privileged commands are allowed.
inline constexpr const char kEnableCmd[] = "enable\r";

// Largest piece of output handed to the display in one print.
inline constexpr int kPieceSize = 2048;

// Output callback of both runs: prints text up to its length or its first
// NUL, whichever comes first, to the display in pieces of at most
// kPieceSize bytes.
void show_result(void *display, const char *text, int len);

// Prints the banner of a command text held in a writable command buffer:
// its last character (the line feed) is hidden for the print and put back.
// An empty text gets an empty banner.
void print_banner(void *display, char *cmd);

}  // namespace tech_cli
