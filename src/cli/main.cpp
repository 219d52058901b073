#include <csignal>
#include <cstdio>

#include "cli/dispatch.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  tavrin::platform::fill_closed_standard_streams();
  // A closed pipe must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return tavrin::cli::run_program(argc, argv);
}
