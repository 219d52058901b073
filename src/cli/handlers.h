// One handler per subcommand. Each returns success or the error that start-up
// reports; long-running handlers return only when their loop ends.
#pragma once

#include "cli/commands.h"
#include "common/error.h"

namespace tavrin::cli {

Result<void> run_init(const Init& args);
Result<void> run_power_up(const PowerUp& args);
Result<void> run_watch(const std::optional<std::string>& path, bool bridge);
Result<void> run_context(const Context& args);
Result<void> run_restore(const Restore& args);
Result<void> run_switch(const Switch& args);
Result<void> run_list(const List& args);
Result<void> run_search(const Search& args);
Result<void> run_snapshot(const Snapshot& args);
Result<void> run_status(const Status& args);
Result<void> run_backup(const Backup& args);
Result<void> run_export(const Export& args);
Result<void> run_diagnose(const Diagnose& args);
Result<void> run_link_deps(const LinkDeps& args);
Result<void> run_analyze(const Analyze& args);
Result<void> run_session(const Session& args);
Result<void> run_log_error(const LogError& args);
Result<void> run_graph(const Graph& args);
Result<void> run_cleanup(const Cleanup& args);
Result<void> run_start_mcp(const StartMcp& args);
Result<void> run_start_server(const StartServer& args);
Result<void> run_start_portal(const StartPortal& args);
// `login` prints its own failure line; its result is the exit status.
int run_login(const Login& args);
// `audit` ends with status 1 when --verify finds the hash chain broken.
int run_audit(const Audit& args);
Result<void> run_digest(const Digest& args);
Result<void> run_sessions(const Sessions& args);
// `tray` prints its own failure line; its result is the exit status.
int run_tray(const Tray& args);
Result<void> run_autostart(const Autostart& args);

// The error of a subcommand whose body is not built yet.
Error not_built(const char* subcommand);

}  // namespace tavrin::cli
