#include "cli/handlers.h"
#include "common/console.h"
#include "servers/audit_command.h"
#include "store/shown.h"

namespace tavrin::cli {

int run_audit(const Audit& args) {
  auto outcome = servers::run_audit_command({
      .tail = args.tail,
      .export_to = args.export_to,
      .clear = args.clear,
      .verify = args.verify,
  });
  if (!outcome) {
    console::write_err(outcome.error().report(store::shown_prose));
    return 1;
  }
  // A broken chain has been reported in full on standard output; the status lets a
  // script that runs `audit --verify` before anything else stop there.
  return *outcome == servers::AuditOutcome::kChainBroken ? 1 : 0;
}

}  // namespace tavrin::cli
