/*
 * Copies every `sessions` flag into context::SessionsOptions, lets choose_sessions_action pick the
 * single action they ask for (failing when it cannot), and runs that action.
 */
#include "cli/handlers.h"
#include "context/sessions.h"

namespace tavrin::cli {

Result<void> run_sessions(const Sessions& args) {
  context::SessionsOptions options{
      .init = args.init,
      .set = args.set,
      .episode = args.episode,
      .importance = args.importance,
      .goal = args.goal,
      .context = args.context,
      .log = args.log,
      .close = args.close,
      .show = args.show,
  };
  auto action = TRY(context::choose_sessions_action(options));
  return context::run_sessions_command(action);
}

}  // namespace tavrin::cli
