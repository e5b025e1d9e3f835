// The lumo worker: one thread that runs submitted commands in order and
// calls each job's callback exactly once, on that thread.
#pragma once

#include <string>

#include "internal.h"

namespace hostsim {

// A submitted command. The submitter's buffers die when the submission
// returns, so the job holds copies.
struct LumoJob {
    std::string cmd;
    std::string path;
    cli_output_fn cb = nullptr;
    void *engine_arg = nullptr;
    void *cb_arg = nullptr;
};

// Queues job for the worker (started on demand). In HS_LUMO_EARLY the job
// has run, and its callback returned, before this returns.
void lumo_submit(LumoJob job);

}  // namespace hostsim
