// The null-tolerant libc wrappers and the library lock, in the forms the
// library's own code calls (the exported tech_cli_* names are their C face).
#pragma once

#include <cstdint>

namespace tech_cli {

// tech_cli_malloc / tech_cli_free: a zeroed block, or null; null is ignored.
void *allocate_zeroed(uint64_t size);
void free_block(void *block);

// tech_cli_strcmp / tech_cli_strlen: a null text sorts first and is empty.
int32_t compare_text(const char *a, const char *b);
int32_t text_length(const char *s);

// tech_cli_lock / tech_cli_unlock: the library's recursive lock.
int32_t library_lock();
int32_t library_unlock();

}  // namespace tech_cli
