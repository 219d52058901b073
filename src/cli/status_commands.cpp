// `status` and `diagnose`: reports on the current project and the
// installation. Neither creates a file, a folder or a database; the only write
// is the access stamp `status` leaves in the manifest.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "cli/handlers.h"
#include "cli/path_check.h"
#include "common/console.h"
#include "common/time.h"
#include "daemon/daemon.h"
#include "store/database.h"
#include "store/git.h"
#include "store/global_index.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "store/utils.h"
#include "store/shown.h"

namespace tavrin::cli {

namespace fs = std::filesystem;
using console::Color;
using console::styled;

namespace {

// Whether anything stands at `p` (a folder counts), links followed; false when
// nothing does. A path that cannot be looked at (a loop of symbolic links, a folder
// on the way that may not be searched) is the look's error: something stands there
// that cannot be read, which is not nothing.
Result<bool> present_at(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return false;
  return fail_errno(err);
}

// SQLite opens any file lazily; reading the schema shows whether it is a
// database at all (a text file, a locked or damaged one fails here).
Result<void> readable(const store::DatabasePool& pool) {
  TRY_VOID(pool.query_one("SELECT COUNT(*) FROM sqlite_master"));
  return {};
}

// status

std::string status_row(std::string_view label, const console::Styled& value) {
  return console::format("  {} {}\n", styled(fmt::format("{:<20}", label)).dimmed(), value);
}

// The unit count of an existing index (0 when the query fails); no index, 0.
Result<int64_t> memory_unit_count(const fs::path& root) {
  fs::path index = store::local_index_path(root);
  if (!TRY_CTX(present_at(index), "Cannot open local DB: {}", store::file_path_text(index))) return 0;
  auto pool = TRY(store::open_local_index(index));
  // A file that is no database is an error, not an empty index.
  TRY_VOID_CTX(readable(pool), "Cannot open local DB: {}", store::file_path_text(index));
  auto row = pool.query_one("SELECT COUNT(*) FROM memory_units");
  return row ? row->int64(0) : 0;
}

void print_no_project() {
  console::print("{} No Tavrin project detected in current directory or parents.\n",
                 styled("⚠", Color::Yellow).bold());
  console::print("  Run {} to initialize, or {} to restore.\n", styled("tavrin init", Color::Cyan),
                 styled("tavrin restore", Color::Cyan));
}

// diagnose

enum class Check { Ok, Warn, Fail, Info };

struct DiagnosticStatus {
  Check kind;
  std::string detail;
};

// The detail may name paths and quote errors: shown without control characters.
void print_diagnostic_row(std::string_view label, const DiagnosticStatus& status) {
  const std::string text = store::shown_name(status.detail);
  console::Styled mark = styled("✓", Color::Green).bold();
  console::Styled detail = styled(text, Color::Green);
  switch (status.kind) {
    case Check::Ok: break;
    case Check::Warn:
      mark = styled("⚠", Color::Yellow).bold();
      detail = styled(text, Color::Yellow);
      break;
    case Check::Fail:
      mark = styled("✗", Color::Red).bold();
      detail = styled(text, Color::Red);
      break;
    case Check::Info:
      mark = styled("ℹ", Color::Cyan);
      detail = styled(text).dimmed();
      break;
  }
  console::print("  {}  {} {}\n", mark, styled(fmt::format("{:<22}", label)).dimmed(), detail);
}

DiagnosticStatus binary_check() {
  std::optional<fs::path> exe = executable_path();
  if (exe && executable_on_path(*exe)) return {Check::Ok, "Found in PATH"};
  return {Check::Warn,
          fmt::format("Not on PATH — add: {}", exe ? exe->parent_path().string() : "")};
}

// A file that is there but is no readable database must not pass as healthy,
// so the existing global index is opened read-only and its schema read.
DiagnosticStatus global_db_check() {
  auto path = store::global_index_path();
  Result<bool> present = path ? present_at(*path) : false;
  if (!present)
    return {Check::Fail, fmt::format("Cannot open: {}: {}", path->string(), present.error().full())};
  if (!*present) return {Check::Warn, "Not found — run `tavrin init` in a project"};
  auto pool = store::DatabasePool::open(*path, {.mode = store::OpenMode::ReadOnly,
                                                .busy_timeout = store::kBusyTimeoutShort});
  Result<void> probe = pool ? readable(*pool) : Result<void>(fail(pool.error()));
  if (!probe) return {Check::Fail, fmt::format("Cannot open: {}", probe.error().full())};
  return {Check::Ok, path->string()};
}

// The "Local DB" row and, when the index can be read, the "Loop Guardian" row.
std::pair<DiagnosticStatus, std::optional<DiagnosticStatus>> local_db_checks(
    const std::optional<fs::path>& root) {
  if (!root)
    return {{Check::Warn, "No project in scope — run from project dir"},
            DiagnosticStatus{Check::Warn, "No project in scope"}};
  fs::path index = store::local_index_path(*root);
  Result<bool> present = present_at(index);
  if (!present)
    return {{Check::Fail, fmt::format("Cannot open: {}: {}", index.string(), present.error().full())},
            {}};
  if (!*present)
    return {{Check::Warn, "Not found — run `tavrin watch`"},
            DiagnosticStatus{Check::Warn, "DB unavailable — cannot audit"}};

  // An existing file only: ReadWrite never creates one. The opener refuses an
  // index that a link takes out of the project.
  auto pool = store::open_local_index(index, store::OpenMode::ReadWrite);
  Result<void> probe = pool ? readable(*pool) : Result<void>(fail(pool.error()));
  if (!probe) return {{Check::Fail, fmt::format("Cannot open: {}", probe.error().full())}, {}};

  auto units = pool->query_one("SELECT COUNT(*) FROM memory_units");
  int64_t unit_count = units ? units->int64(0) : 0;
  DiagnosticStatus local =
      unit_count > 0
          ? DiagnosticStatus{Check::Ok, fmt::format("{} memory units indexed", unit_count)}
          : DiagnosticStatus{Check::Warn, "0 units — run `tavrin watch` to index"};

  auto open_events = pool->query_one("SELECT COUNT(*) FROM loop_events WHERE terminated = 0");
  int64_t event_count = open_events ? open_events->int64(0) : 0;
  DiagnosticStatus guardian =
      event_count > 0
          ? DiagnosticStatus{Check::Warn, fmt::format("{} unresolved loop event(s)", event_count)}
          : DiagnosticStatus{Check::Ok, "No active loop events"};
  return {local, guardian};
}

DiagnosticStatus watcher_check(const std::optional<fs::path>& root) {
  if (root) {
    if (auto pid = daemon::running_watcher_pid(*root))
      return {Check::Info, fmt::format("Running in foreground — PID {} holds the watcher lock", *pid)};
  }
  return {Check::Info, "No persistent daemon — watcher runs in foreground via `tavrin watch`"};
}

}  // namespace

Result<void> run_status(const Status&) {
  auto found = store::require_project_root();
  if (!found) {
    print_no_project();
    check_binary_on_path();
    return {};
  }
  const fs::path& root = *found;

  // The access this command makes is not the one to show: read the stored
  // time before load_manifest stamps it.
  auto before = store::read_manifest(root);
  store::TavrinManifest manifest = TRY(store::load_manifest(root));
  Timestamp last_accessed = before ? before->last_accessed : manifest.last_accessed;

  int64_t units = TRY(memory_unit_count(root));
  std::string branch = store::current_branch(root).value_or("unknown");
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now_utc() - last_accessed).count();
  std::optional<uint32_t> watcher = daemon::running_watcher_pid(root);

  const std::string rule = styled(console::repeat("─", 50)).dimmed().render();
  std::string out = fmt::format("\n  {}\n", rule);
  out += console::format("  {} {}  {}\n", styled("◉", Color::BrightCyan).bold(),
                         styled(store::shown_name(manifest.name), Color::White).bold(),
                         styled(fmt::format("({})", store::shown_name(manifest.language))).dimmed());
  out += fmt::format("  {}\n", rule);
  out += status_row("Project ID:", styled(store::shown_name(manifest.id), Color::Yellow));
  out += status_row("Root:", styled(store::shown_name(root.native()), Color::Cyan));
  out += status_row("Git Branch:", styled(store::shown_name(branch), Color::BrightYellow));
  out += status_row("Memory Units:", styled(std::to_string(units), Color::Green).bold());
  out += status_row("Last Accessed:", styled(store::format_age(age), Color::White));
  out += status_row("Loop Guard:", watcher ? styled("Active ✓", Color::Green)
                                           : styled("Inactive — no watcher running (start "
                                                    "`tavrin watch`)",
                                                    Color::Yellow));
  out += fmt::format("  {}\n\n", rule);
  console::write_out(out);
  check_binary_on_path();
  return {};
}

Result<void> run_diagnose(const Diagnose&) {
  std::optional<fs::path> root;
  if (auto found = store::require_project_root()) root = *found;

  console::print("\n  {}\n", styled("TAVRIN DIAGNOSTIC REPORT", Color::BrightCyan).bold());
  const std::string rule = styled(console::repeat("═", 52), Color::BrightCyan).render();
  console::print("  {}\n", rule);
  print_diagnostic_row("Binary on PATH", binary_check());
  print_diagnostic_row("Global DB", global_db_check());
  auto [local, guardian] = local_db_checks(root);
  print_diagnostic_row("Local DB", local);
  if (guardian) print_diagnostic_row("Loop Guardian", *guardian);
  print_diagnostic_row("Watcher Process", watcher_check(root));
  console::print("  {}\n\n", rule);
  return {};
}

}  // namespace tavrin::cli
