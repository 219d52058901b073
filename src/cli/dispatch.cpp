/*
 * Turns a parsed command line into a process exit status. run_program parses the arguments, stops
 * early on help, version or usage outcomes, switches to the portal program for start-portal and
 * tray, sets up logging and the banner by command style, and then calls dispatch. dispatch visits
 * the Commands variant and calls one handler per alternative, turning a failed Result into a
 * printed report and status 1. Login, Audit and Tray handlers return their own int status instead.
 * A failed write to standard output turns an otherwise successful run into status 1.
 */
#include "cli/dispatch.h"

#include "cli/handlers.h"
#include "portal/portal_api.h"
#include "store/sanitize.h"
#include "store/shown.h"

namespace tavrin::cli {

Error not_built(const char* subcommand) {
  return Error::format("The `{}` command is not available in this build yet", subcommand);
}

int dispatch(const Commands& command) {
  // Success gives 0; a failure is written to standard error, rendered through store::shown_prose,
  // and gives 1.
  auto report = [](const Result<void>& r) {
    if (r) return 0;
    console::write_err(r.error().report(store::shown_prose));
    return 1;
  };
  return std::visit(
      [&](const auto& c) -> int {
        using T = std::decay_t<decltype(c)>;
        // Each branch is chosen at compile time; any alternative without its own branch falls to
        // the final else and is passed to run_autostart.
        if constexpr (std::is_same_v<T, Init>) return report(run_init(c));
        else if constexpr (std::is_same_v<T, Watch>) return report(run_watch(c.path, c.bridge));
        else if constexpr (std::is_same_v<T, Start>) return report(run_watch(c.path, c.bridge));
        else if constexpr (std::is_same_v<T, Context>) return report(run_context(c));
        else if constexpr (std::is_same_v<T, PowerUp>) return report(run_power_up(c));
        else if constexpr (std::is_same_v<T, Restore>) return report(run_restore(c));
        else if constexpr (std::is_same_v<T, Switch>) return report(run_switch(c));
        else if constexpr (std::is_same_v<T, List>) return report(run_list(c));
        else if constexpr (std::is_same_v<T, Search>) return report(run_search(c));
        else if constexpr (std::is_same_v<T, Snapshot>) return report(run_snapshot(c));
        else if constexpr (std::is_same_v<T, Status>) return report(run_status(c));
        else if constexpr (std::is_same_v<T, Backup>) return report(run_backup(c));
        else if constexpr (std::is_same_v<T, Export>) return report(run_export(c));
        else if constexpr (std::is_same_v<T, Diagnose>) return report(run_diagnose(c));
        else if constexpr (std::is_same_v<T, LinkDeps>) return report(run_link_deps(c));
        else if constexpr (std::is_same_v<T, Analyze>) return report(run_analyze(c));
        else if constexpr (std::is_same_v<T, Session>) return report(run_session(c));
        else if constexpr (std::is_same_v<T, LogError>) return report(run_log_error(c));
        else if constexpr (std::is_same_v<T, Graph>) return report(run_graph(c));
        else if constexpr (std::is_same_v<T, Cleanup>) return report(run_cleanup(c));
        else if constexpr (std::is_same_v<T, StartMcp>) return report(run_start_mcp(c));
        else if constexpr (std::is_same_v<T, StartServer>) return report(run_start_server(c));
        else if constexpr (std::is_same_v<T, StartPortal>) return report(run_start_portal(c));
        else if constexpr (std::is_same_v<T, Login>) return run_login(c);
        else if constexpr (std::is_same_v<T, Audit>) return run_audit(c);
        else if constexpr (std::is_same_v<T, Digest>) return report(run_digest(c));
        else if constexpr (std::is_same_v<T, Sessions>) return report(run_sessions(c));
        else if constexpr (std::is_same_v<T, Tray>) return run_tray(c);
        else return report(run_autostart(c));
      },
      command);
}

int run_program(int argc, char** argv) {
  ParseOutcome parsed = parse_command_line(argc, argv);
  // With no Cli the parser has already printed help, version or a usage error; its status (0 or 2)
  // is returned unchanged.
  if (!parsed.cli) return parsed.exit_status;
  const Cli& cli = *parsed.cli;
  // The portal switch happens before logging and the banner; if it fails the error is reported and
  // the command never runs.
  if (std::holds_alternative<StartPortal>(cli.command) || std::holds_alternative<Tray>(cli.command)) {
    if (auto became = portal::become_portal_program(argv); !became) {
      console::write_err(became.error().report(store::shown_prose));
      return 1;
    }
  }
  bool server = is_server_style(cli.command);
  // Log messages quote file names, commit summaries and peers' text: masked first.
  log::init(cli.verbose, server ? stderr : stdout, store::redact_secrets);
  // The banner is skipped for server-style commands.
  if (!server) console::print_banner();
  int status = dispatch(cli.command);
  // Checked after the command has run; it only replaces a success status, so a handler's own
  // failure status is kept.
  if (int err = console::stdout_write_error(); err != 0 && status == 0) {
    console::write_err(
        Error::format("Failed to write to standard output: {}", Error::from_errno(err).message())
            .report(store::shown_prose));
    return 1;
  }
  return status;
}

}  // namespace tavrin::cli
