#include "cli/handlers.h"
#include "servers/audit_command.h"

namespace tavrin::cli {

Result<void> run_audit(const Audit& args) {
  return servers::run_audit_command({
      .tail = args.tail,
      .export_to = args.export_to,
      .clear = args.clear,
      .verify = args.verify,
  });
}

}  // namespace tavrin::cli
