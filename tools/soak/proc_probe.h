// Reads a running process's resident memory, open descriptors and threads
// from /proc.
#pragma once

#include <sys/types.h>

#include "base/result.h"
#include "soak/rtp_checks.h"

namespace veltra::soak {

// A sample of `pid` now; `seconds` is left for the caller.
Result<Sample> sampleProcess(pid_t pid);

}  // namespace veltra::soak
