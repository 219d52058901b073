/*
 * Passes the digest options unchanged to context::run_digest and returns its result.
 */
#include "cli/handlers.h"
#include "context/digest.h"

namespace tavrin::cli {

Result<void> run_digest(const Digest& args) {
  return context::run_digest({.days = args.days, .export_to = args.export_to, .ledger = args.ledger});
}

}  // namespace tavrin::cli
