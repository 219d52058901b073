/*
 * Keeps the workspace dependency arcs and signature snapshots in the global index database, and
 * applies both tables each time the database is opened. Each query either opens its own pool
 * through open_dependency_db or runs on a pool the caller passes. first_column and arc_from_row
 * turn the rows into the header's structs. SharedDependencyDb caches one pool under its mutex: it
 * drops the pool when the index file is gone and reopens it when the file was replaced.
 */
#include "store/dependency.h"

#include <filesystem>

#include "common/console.h"
#include "common/ids.h"
#include "common/time.h"
#include "common/utf8.h"
#include "store/echo.h"
#include "store/global_index.h"

namespace tavrin::store {

namespace {

// Every statement uses IF NOT EXISTS, so running this on each open leaves an existing index as it
// is. UNIQUE(parent_id, child_id) is the conflict target that the upsert in link_dependency names.
constexpr const char* kDependencySchema = R"sql(
CREATE TABLE IF NOT EXISTS workspace_dependencies (
    id TEXT PRIMARY KEY,
    parent_id TEXT NOT NULL,
    child_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE(parent_id, child_id)
);

CREATE TABLE IF NOT EXISTS signature_snapshots (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    symbol_name TEXT NOT NULL,
    symbol_type TEXT NOT NULL,
    signature_hash TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    changed_at TEXT,
    UNIQUE(project_id, symbol_name)
);
)sql";

// Takes column 0 of each row, in row order, for queries that select a single text column.
std::vector<std::string> first_column(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(row.text(0));
  return out;
}

// Reads the columns by name, so both the RETURNING clause and the full SELECT work, since each
// gives these four columns.
DependencyArc arc_from_row(const Row& row) {
  return {row.text("id"), row.text("parent_id"), row.text("child_id"), row.text("created_at")};
}

}  // namespace

Result<DatabasePool> open_dependency_db() {
  auto path = TRY(global_index_path());
  TRY_VOID(detail::ensure_global_index_folder(path));
  auto pool = TRY_CTX(DatabasePool::open(path, {.mode = OpenMode::ReadWriteCreate,
                                                .busy_timeout = kBusyTimeoutShort}),
                      "Cannot open global index at: {}", lossy_utf8(path.native()));
  // Both CREATE TABLE statements run in one transaction; if exec fails, the early return leaves tx
  // uncommitted.
  auto applied = pool.with_connection([](Connection& conn) -> Result<void> {
    auto tx = TRY(Transaction::begin(conn, Transaction::Lock::Deferred));
    TRY_VOID(conn.exec(kDependencySchema));
    return tx.commit();
  });
  // Only the error, with context added, leaves this function; the pool that was opened is
  // discarded.
  if (!applied)
    return fail(std::move(applied).error().context("Failed to apply dependency schema"));
  return pool;
}

Result<std::optional<DatabasePool>> SharedDependencyDb::pool() {
  // A path that cannot be determined counts as no index rather than an error, and the error_code
  // form of exists keeps a filesystem failure from throwing.
  auto path = global_index_path();
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec)) {
    std::lock_guard lock(mu_);
    // Clearing the cache here makes sure that a file created at the path later is opened anew
    // rather than served from the old pool.
    pool_.reset();
    return std::optional<DatabasePool>();
  }
  {
    std::lock_guard lock(mu_);
    // The cached pool is returned only while file_replaced reports false.
    if (pool_ && !pool_->file_replaced()) return pool_;
  }
  // Opening runs outside the lock, so other callers are not held up by disk work; two threads may
  // both open, and the one that stores last wins.
  auto opened = TRY(open_dependency_db());
  std::lock_guard lock(mu_);
  pool_ = opened;
  return std::optional<DatabasePool>(std::move(opened));
}

Result<ProjectRef> lookup_project_by_alias(const DatabasePool& pool, std::string_view alias) {
  auto row = TRY_CTX(pool.query_optional("SELECT id, name FROM projects WHERE name = ?1 LIMIT 1",
                                         alias),
                     "Global index lookup failed");
  // An absent row becomes an error, so a successful result always carries an id and a name.
  if (!row)
    return fail(error_showing("No project found with alias '{}'. Run {} to see registered workspaces.",
                              alias, console::styled("tavrin list", console::Color::Cyan)));
  return ProjectRef{row->text(0), row->text(1)};
}

Result<std::string> resolve_alias(std::string_view alias) {
  auto pool = TRY(open_dependency_db());
  // The pool opened here lives only for this lookup.
  return TRY(lookup_project_by_alias(pool, alias)).id;
}

Result<std::vector<std::string>> parent_ids_of(std::string_view child_id) {
  return parent_ids_of(TRY(open_dependency_db()), child_id);
}

Result<std::vector<std::string>> parent_ids_of(const DatabasePool& pool,
                                               std::string_view child_id) {
  auto rows = TRY_CTX(
      pool.query("SELECT parent_id FROM workspace_dependencies WHERE child_id = ?1", child_id),
      "Failed to query parent IDs");
  return first_column(rows);
}

Result<std::vector<RecentMutation>> recent_mutations(std::string_view project_id, int64_t hours) {
  // Checking the range before opening the database means a bad count never touches the file.
  if (hours < 0 || hours > kMaxMutationHours)
    return fail("Hour count out of range: {} (expected 0 to {})", hours, kMaxMutationHours);
  return recent_mutations(TRY(open_dependency_db()), project_id, hours);
}

Result<std::vector<RecentMutation>> recent_mutations(const DatabasePool& pool,
                                                     std::string_view project_id, int64_t hours) {
  // Checked again because callers can reach this overload directly.
  if (hours < 0 || hours > kMaxMutationHours)
    return fail("Hour count out of range: {} (expected 0 to {})", hours, kMaxMutationHours);
  // With hours 0 the cut-off is now, so only changes stamped at this instant or later match.
  const std::string cutoff =
      format_rfc3339(now_utc() - std::chrono::hours(hours), UtcSuffix::PlusZero);
  auto rows = TRY_CTX(
      pool.query("SELECT symbol_name, symbol_type, changed_at FROM signature_snapshots "
                 "WHERE project_id = ?1 AND changed_at IS NOT NULL AND changed_at >= ?2 "
                 "ORDER BY changed_at DESC",
                 project_id, cutoff),
      "Failed to query recent mutations");
  std::vector<RecentMutation> out;
  out.reserve(rows.size());
  // Fields are filled in the order the columns are selected: name, type, changed_at.
  for (const Row& row : rows) out.push_back({row.text(0), row.text(1), row.text(2)});
  return out;
}

Result<DependencyArc> link_dependency(const DatabasePool& pool, std::string_view parent_id,
                                      std::string_view child_id) {
  // The check runs before any clock read or write, so nothing reaches the database.
  if (parent_id == child_id) return fail("A project cannot depend on itself.");
  const std::string now = format_rfc3339(now_utc(), UtcSuffix::PlusZero);
  // A fresh uuid is generated on every call, but on conflict DO UPDATE keeps the stored id, and
  // RETURNING then gives back the old id with the new created_at.
  auto row = TRY_CTX(
      pool.query_one("INSERT INTO workspace_dependencies (id, parent_id, child_id, created_at) "
                     "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(parent_id, child_id) "
                     "DO UPDATE SET created_at = excluded.created_at "
                     "RETURNING id, parent_id, child_id, created_at",
                     new_uuid_v4(), parent_id, child_id, now),
      "Failed to write dependency arc");
  return arc_from_row(row);
}

Result<bool> unlink_dependency(const DatabasePool& pool, std::string_view parent_id,
                               std::string_view child_id) {
  auto removed = TRY(pool.execute(
      "DELETE FROM workspace_dependencies WHERE parent_id = ?1 AND child_id = ?2", parent_id,
      child_id));
  // The unique pair means at most one row can match, so the count is 0 or 1.
  return removed > 0;
}

Result<DependencyNeighbours> dependency_neighbours(const DatabasePool& pool,
                                                   std::string_view project_id) {
  DependencyNeighbours out;
  // The JOIN drops arcs whose other end has no row in projects, so a list can be shorter than the
  // project's arcs.
  out.parents = first_column(TRY(pool.query(
      "SELECT p.name FROM workspace_dependencies d JOIN projects p ON p.id = d.parent_id "
      "WHERE d.child_id = ?1",
      project_id)));
  out.children = first_column(TRY(pool.query(
      "SELECT p.name FROM workspace_dependencies d JOIN projects p ON p.id = d.child_id "
      "WHERE d.parent_id = ?1",
      project_id)));
  return out;
}

Result<std::vector<DependencyArc>> all_dependency_arcs(const DatabasePool& pool) {
  // rowid breaks ties between equal created_at values; a re-linked arc moves later because its
  // created_at was refreshed.
  auto rows = TRY(pool.query("SELECT id, parent_id, child_id, created_at "
                             "FROM workspace_dependencies ORDER BY created_at, rowid"));
  std::vector<DependencyArc> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(arc_from_row(row));
  return out;
}

}  // namespace tavrin::store
