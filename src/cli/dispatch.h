// Start-up after parsing: the log subscriber, the banner, and one subcommand.
#pragma once

#include "cli/commands.h"
#include "common/console.h"
#include "common/log.h"

namespace tavrin::cli {

// Runs the chosen subcommand; returns the exit status (1 after printing the error report).
int dispatch(const Commands& command);
// The whole program: parse, install logging, banner, dispatch.
int run_program(int argc, char** argv);

}  // namespace tavrin::cli
