// The registration client's process-wide state, visible to the tests of
// internals, and the record it sends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tech_cli {

// Connected stream socket to the collector, shared by registrations of
// both kinds, or -1. Closed and reset only when a send fails or a fresh
// socket fails to connect; otherwise it lives as long as the process.
// Nothing guards it: callers serialise their registrations.
extern int32_t tech_reg_sock;

// tech_cli_make_tlv: one record of type and len value bytes into out.
int32_t make_tlv(void *out, std::size_t size, uint16_t type, uint32_t len, const void *value);

}  // namespace tech_cli
