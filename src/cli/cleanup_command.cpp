// `cleanup`: storage maintenance of one project. VACUUM and ANALYZE of the
// per-user global index and of the project's local index, then the rotation of
// the focus log when it has grown past 10 MiB.
//
// Each of the three steps reports "Success" or "Failed" on its own line and the
// next one runs regardless; the command succeeds once it has found the project
// and the profile folder.
//
// The rotation never loses the log: the rotated copy
// (.tavrin/intent_log.old.json) is written from the very bytes that are then
// filtered, through a temp file and a rename; when that copy fails, the log is
// left exactly as it was. The filtered log replaces the old one atomically.
// A log, rotated copy or local index that a symbolic link takes out of the
// project is left alone and its step fails, naming the link.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "cli/handlers.h"
#include "common/console.h"
#include "common/fs.h"
#include "common/time.h"
#include "context/intent.h"
#include "store/cleanup.h"
#include "store/global_index.h"
#include "store/local_index.h"
#include "store/utils.h"
#include "store/shown.h"

namespace tavrin::cli {

namespace fs = std::filesystem;
using console::Color;
using console::styled;

namespace {

// A log larger than this is rotated.
constexpr uintmax_t kRotationThreshold = 10 * 1024 * 1024;
// Entries modified longer ago than this are dropped from a rotated log.
constexpr std::chrono::seconds kKeptAge{7 * 24 * 3600};

std::string shown(const fs::path& p) { return store::shown_name(p.native()); }

// The step's outcome on the line it began; the error's outermost message on
// standard error.
void finish_step(const Result<void>& outcome) {
  if (outcome) {
    console::print("{}\n", styled("Success", Color::Green));
    return;
  }
  console::print("{}\n", styled("Failed", Color::Red));
  console::eprint("    Error: {}\n", store::shown_name(outcome.error().message()));
}

// Entries with a readable time older than the cut-off go; unreadable times stay.
std::vector<context::FocusEntry> recent_entries(const std::vector<context::FocusEntry>& entries,
                                                Timestamp cutoff) {
  std::vector<context::FocusEntry> kept;
  for (const auto& entry : entries) {
    auto modified = parse_rfc3339(entry.last_modified);
    if (!modified || *modified >= cutoff) kept.push_back(entry);
  }
  return kept;
}

Result<void> rotate_intent_log(const fs::path& root) {
  const fs::path log = context::intent_log_path(root);
  // A log linked out of the project is neither measured, read nor rewritten.
  TRY_VOID(store::refuse_link_out(log, root));
  std::error_code ec;
  if (!fs::exists(log, ec) && !ec) return {};
  const uintmax_t size = fs::file_size(log, ec);
  if (ec)
    return fail("Cannot read the size of {}: {}", shown(log), Error::from_error_code(ec).message());
  if (size <= kRotationThreshold) return {};

  console::print("  {} Intent log size exceeds 10MB ({} bytes). Rotating...\n",
                 styled("⚠", Color::Yellow), size);
  auto bytes = read_file(log);
  if (!bytes) return fail("Cannot read {}: {}", shown(log), bytes.error().message());
  const fs::path copy = log.parent_path() / "intent_log.old.json";
  auto copied = store::refuse_link_out(copy, root);
  if (copied) copied = write_file_atomic(store::resolved_path(copy), *bytes);
  if (!copied)
    return fail("Intent log kept unrotated: its copy to {} failed: {}", shown(copy),
                copied.error().message());

  // Not a focus log: nothing to filter, and it is not rewritten.
  auto parsed = context::parse_intent_log(*bytes);
  if (!parsed) return {};
  const Timestamp now = now_utc();
  context::IntentLog rotated{format_rfc3339(now, UtcSuffix::PlusZero),
                             recent_entries(parsed->entries, now - kKeptAge)};
  TRY_VOID(context::save_intent_log(root, rotated));
  console::print("  {} Intent log rotated and filtered to 7-day cutoff.\n",
                 styled("✓", Color::Green));
  return {};
}

// The project's index is compacted in place only when no link takes it out of the project.
Result<void> optimize_local_index(const fs::path& root) {
  const fs::path index = store::local_index_path(root);
  TRY_VOID(store::refuse_link_out(index, root));
  return store::optimize_database(index);
}

}  // namespace

Result<void> run_cleanup(const Cleanup&) {
  fs::path root = TRY(store::require_project_root());
  console::print("\n{} Running storage maintenance & vacuum protocol...\n\n",
                 styled("⚙", Color::BrightCyan).bold());
  fs::path global = TRY(store::global_index_path());

  console::print("  Optimizing global registry database... ");
  finish_step(store::optimize_database(global));
  console::print("  Optimizing local index database... ");
  finish_step(optimize_local_index(root));
  console::print("  Evaluating log rotation policy... ");
  finish_step(rotate_intent_log(root));

  console::print("\n{} Maintenance protocols complete. Storage optimized.\n\n",
                 styled("✓", Color::Green).bold());
  return {};
}

}  // namespace tavrin::cli
