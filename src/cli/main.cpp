#include <csignal>
#include <cstdio>

#include "cli/dispatch.h"

int main(int argc, char** argv) {
  // A closed pipe must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return tavrin::cli::run_program(argc, argv);
}
