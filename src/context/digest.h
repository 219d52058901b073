// The memory digest: what the personal memory and the agents' tool-call ledger hold
// for a recent period, as one timeline, newest first.
//
// Sources, each read independently (a failing source never stops the report):
//   episodes  sessions.db, created within the period, newest 100       -> MEMORY
//   goals     sessions.db, the newest 20 of any age and status          -> MEMORY
//   ledger    audit.jsonl beside sessions.db, an SQLite file written by other
//             tools and opened read-only: table audit_log (tool, args_json,
//             timestamp, result_summary), within the period, newest 200 -> LEDGER
// Time stamps are compared as stored text against the cut-off (now minus the days,
// RFC 3339 UTC); shown times are "%Y-%m-%d %H:%M UTC". The report goes to the
// console, or as Markdown to an export file replaced through a temp file and rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace tavrin::context {

// In this order; the digest fills only Memory and Ledger.
enum class DigestCategory { Memory, LoopGuard, Session, Ledger, Project };

struct DigestEntry {
  std::string timestamp;  // as shown: format_utc_minutes of the stored time
  std::string event;
  std::optional<std::string> detail;
  DigestCategory category = DigestCategory::Memory;
  bool operator==(const DigestEntry&) const = default;
};

struct DigestOptions {
  int64_t days = 7;
  std::optional<std::string> export_to{};
  bool ledger = false;  // keep only ledger entries
};

// Where the gathering's warnings go.
using DigestWarn = std::function<void(std::string_view)>;

// Now minus `days` whole days as RFC 3339 UTC text ("+00:00"). A negative count, or
// one whose cut-off would fall before 0001-01-01, is an error naming --days.
Result<std::string> digest_cutoff(Timestamp now, int64_t days);

// RFC 3339 text (any offset) as "%Y-%m-%d %H:%M UTC"; other text cut to its first 16
// bytes on a character boundary.
std::string format_utc_minutes(std::string_view text);

// "Importance: {}/10 " and one star per point, at most ten (none for zero or less).
std::string importance_detail(int64_t importance);

// The entries of the three sources, in gathering order (not sorted). A source that
// cannot be read writes its warning (episodes, goals) or is skipped silently (ledger).
std::vector<DigestEntry> gather_digest_entries(const std::filesystem::path& sessions_db,
                                               const std::filesystem::path& ledger_db,
                                               std::string_view cutoff, const DigestWarn& warn);

// Newest first by the shown time; equal times keep their gathering order.
void sort_digest_entries(std::vector<DigestEntry>& entries);

// The console report.
std::string render_digest_console(const std::vector<DigestEntry>& entries, int64_t days);
// The Markdown document for sorted entries, stamped with `generated`.
std::string render_ledger_markdown(const std::vector<DigestEntry>& entries, int64_t days,
                                   Timestamp generated);
std::string render_ledger_markdown(const std::vector<DigestEntry>& entries, int64_t days);

// The `digest` command on the per-user files: prints the report, or writes the
// export and says so. Fails on a day count out of range or an export that cannot
// be written (the operating system's error).
Result<void> run_digest(const DigestOptions& options);

}  // namespace tavrin::context
