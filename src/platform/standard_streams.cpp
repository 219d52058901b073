#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::platform {

void fill_closed_standard_streams() {
  for (int stream = 0; stream <= 2; ++stream) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    // open() gives the lowest free descriptor: this one, as the lower ones are open.
    (void)::open("/dev/null", O_RDONLY | O_NOCTTY);
  }
}

}  // namespace tavrin::platform
