// Whether another process still runs (the Linux form of a process-table query).
#pragma once

#include <cstdint>

namespace tavrin::platform {

// Whether a process with that id runs: its /proc entry exists, it is not a
// zombie (ended, not yet reaped) and it is not this process. An unreadable
// entry counts as not running.
bool pid_is_running(uint32_t pid);

}  // namespace tavrin::platform
