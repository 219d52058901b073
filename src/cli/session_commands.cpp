// `snapshot`, `session` and `log-error`: the conversation, focus and failure
// memories of a project.
#include "cli/handlers.h"
#include "common/console.h"
#include "context/conversation.h"
#include "context/intent.h"
#include "context/intent_tracker.h"
#include "platform/stop_signal.h"
#include "store/utils.h"
#include "store/shown.h"

namespace tavrin::cli {

using console::Color;
using console::styled;

Result<void> run_snapshot(const Snapshot& args) {
  auto root = TRY(store::require_project_root());
  std::string name = TRY(context::write_conversation_snapshot(root, args.note));
  console::print("\n{} Snapshot saved: {}\n\n", styled("📸", Color::Cyan), styled(name).bold());
  return {};
}

Result<void> run_session(const Session& args) {
  if (!args.track) {
    console::print("{} Please use --track to start the background session focus score poller.\n",
                   styled("⚠", Color::Yellow).bold());
    return {};
  }
  auto root = TRY(store::require_project_root());
  // Ctrl-C and SIGTERM end the tracker between passes, so the process ends
  // with status 0 and never in the middle of writing the log.
  platform::TerminationSignals* stop = TRY(platform::TerminationSignals::install());
  console::print("\n{} Intent tracker started — polling every 15s\n  {} Focus state → {}\n\n",
                 styled("◎", Color::BrightCyan).bold(), styled("→").dimmed(),
                 styled(store::shown_name(context::intent_log_path(root).native())).dimmed());
  context::run_intent_tracker(root, *stop);
  return {};
}

Result<void> run_log_error(const LogError& args) {
  auto root = TRY(store::require_project_root());
  TRY_VOID(context::write_error_log(root, args.cmd, args.err));
  console::print("\n{} Error logged. Next stream payload will include {} section.\n\n",
                 styled("✓", Color::Green).bold(),
                 styled("🔴 Active Execution Failure", Color::Red).bold());
  return {};
}

}  // namespace tavrin::cli
