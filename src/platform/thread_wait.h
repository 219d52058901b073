// What a thread of this process waits on, as the kernel shows it
// (/proc/self/task/<id>/syscall), for naming what a thread that no longer answers
// is stuck on.
#pragma once

#include <optional>
#include <string>

namespace tavrin::platform {

// The path that the thread `thread_id` (gettid()) of this process is blocked
// opening: it is inside an open() or openat() (a FIFO that no writer opens holds it
// there). None when it is in no such call, or the kernel does not say.
std::optional<std::string> file_being_opened(int thread_id);

}  // namespace tavrin::platform
