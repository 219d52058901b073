/*
 * Keeps the per-user registry of projects in one SQLite file. The path helpers locate that file;
 * open_global_index creates the folder, the file and the tables, while the two connect functions
 * only open a file that already exists. register_project resolves the root, settles an id already
 * stored under another root, then upserts the projects row by root path and this machine's
 * path_aliases row. machine_id hashes host and user names from the environment into the short key
 * path_aliases uses. Readers get rows back as ProjectRecord through project_record_from_row, which
 * maps columns by name.
 */
#include "store/global_index.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/console.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/time.h"
#include "common/utf8.h"
#include "platform/home.h"
#include "store/manifest.h"
#include "store/shown.h"

namespace tavrin::store {

namespace {

// Every statement is IF NOT EXISTS, so running the schema on each open_global_index is harmless.
// The UNIQUE on root_path is the conflict target of register_project's upsert, and the
// path_aliases key allows one local path per project per machine.
constexpr const char* kRegistrySchema = R"sql(
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    root_path TEXT NOT NULL UNIQUE,
    tavrin_path TEXT NOT NULL,
    language TEXT NOT NULL DEFAULT 'unknown',
    last_accessed TEXT NOT NULL,
    created_at TEXT NOT NULL,
    tags TEXT NOT NULL DEFAULT '[]'
);

CREATE TABLE IF NOT EXISTS path_aliases (
    project_id TEXT NOT NULL,
    machine_id TEXT NOT NULL,
    local_path TEXT NOT NULL,
    PRIMARY KEY (project_id, machine_id)
);
)sql";

// Paths whose native text is not valid UTF-8 still give a string to bind or print, through
// lossy_utf8, instead of an error.
std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Tries `first` and then `second`. A set value that fails the UTF-8 check falls through to the
// next name rather than straight to the fallback.
std::string env_or(const char* first, const char* second, const char* fallback) {
  for (const char* name : {first, second}) {
    const char* value = std::getenv(name);
    if (value && is_valid_utf8(value)) return value;
  }
  return fallback;
}

std::string tags_json(const std::vector<std::string>& tags) {
  // An indent of -1 gives compact output, so {"a","b"} is stored as ["a","b"]. With ensure_ascii
  // false, non-ASCII tags stay as UTF-8, and the replace handler substitutes invalid byte
  // sequences instead of throwing.
  return nlohmann::json(tags).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The same folder, compared without touching the disk first and then by identity.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Drops a trailing separator: "/p/x/" normalizes to a path with an empty filename, whose
  // parent_path is "/p/x", so it compares equal to "/p/x".
  auto normal = [](const std::filesystem::path& p) {
    auto n = p.lexically_normal();
    return n.has_filename() ? n : n.parent_path();
  };
  // The lexical check needs no filesystem access. equivalent runs only when the spellings differ
  // and catches links to one folder; any error, such as a missing path, counts as a different
  // folder.
  if (normal(a) == normal(b)) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

Result<std::filesystem::path> global_index_path() {
  return TRY(platform::user_tavrin_dir()) / "global_index.sqlite";
}

namespace detail {

// `index_path` only names the folder in the error message; the folder created is always the one
// ensure_user_tavrin_dir makes.
Result<void> ensure_global_index_folder(const std::filesystem::path& index_path) {
  auto made = platform::ensure_user_tavrin_dir();
  if (!made)
    return fail(std::move(made).error().context(
        fmt::format("Failed to create directory: {}", path_text(index_path.parent_path()))));
  return {};
}

}  // namespace detail

Result<DatabasePool> open_global_index() {
  auto path = TRY(global_index_path());
  TRY_VOID(detail::ensure_global_index_folder(path));
  auto pool = TRY_CTX(DatabasePool::open(path, {.mode = OpenMode::ReadWriteCreate,
                                                .busy_timeout = kBusyTimeoutDefault}),
                      "Failed to open global index at: {}", path_text(path));
  auto applied = pool.with_connection([](Connection& conn) -> Result<void> {
    // Both CREATE statements commit together, so a failure leaves neither table half applied.
    auto tx = TRY(Transaction::begin(conn, Transaction::Lock::Deferred));
    TRY_VOID(conn.exec(kRegistrySchema));
    return tx.commit();
  });
  if (!applied) return fail(std::move(applied).error().context("Failed to apply global schema"));
  return pool;
}

Result<DatabasePool> connect_global_index() {
  auto path = TRY(global_index_path());
  // The short busy timeout makes a writer give up sooner on a locked file than the openers that
  // use the default.
  return TRY_CTX(DatabasePool::open(path, {.mode = OpenMode::ReadWrite,
                                           .busy_timeout = kBusyTimeoutShort}),
                 "Failed to open global database");
}

Result<DatabasePool> connect_global_index_read_only() {
  auto path = TRY(global_index_path());
  return TRY_CTX(DatabasePool::open(path, {.mode = OpenMode::ReadOnly,
                                           .busy_timeout = kBusyTimeoutDefault}),
                 "Failed to open global database");
}

std::string machine_id() {
  std::string host = env_or("COMPUTERNAME", "HOSTNAME", "unknown-host");
  std::string user = env_or("USERNAME", "USER", "unknown-user");
  // The same host and user always give the same id, so a later register_project on this machine
  // updates its path_aliases row instead of adding one.
  return sha256_hex(host + ":" + user).substr(0, 16);
}

Result<void> register_project(const TavrinManifest& manifest, const std::filesystem::path& root) {
  auto pool = TRY(open_global_index());
  const std::filesystem::path absolute_root =
      root.is_absolute() ? root : std::filesystem::absolute(root);
  // One timestamp serves as both last_accessed and created_at on insert (?6 is bound twice); on
  // conflict only last_accessed takes it.
  const std::string now = format_rfc3339(now_utc(), UtcSuffix::PlusZero);
  const std::string root_text = path_text(absolute_root);
  const std::string tavrin_text = path_text(absolute_root / ".tavrin");

  // The same project id registered under another root: the project was moved there
  // (its old folder no longer holds it), or this is a copy of a project that is still
  // in place, which cannot share its identity.
  auto elsewhere = TRY_CTX(pool.query_optional(
                               "SELECT root_path FROM projects WHERE id = ?1 AND root_path <> ?2",
                               manifest.id, root_text),
                           "Failed to register project in global index");
  // The old root is judged by its manifest. If that manifest still carries this id, the new folder
  // is a copy and registration stops. If it cannot be read or carries another id, the project
  // moved and its row is pointed at the new root.
  if (elsewhere) {
    const std::filesystem::path old_root = elsewhere->text(0);
    auto there = read_manifest(old_root);
    if (there && there->id == manifest.id)
      return fail(
          "Project id {} is already registered for {}, which still holds the same project. "
          "A copy needs an identity of its own: remove {} and run `tavrin init` there",
          manifest.id, path_text(old_root), path_text(absolute_root / ".tavrin" / "tavrin_manifest.json"));
    // Moving the row first makes the upsert below hit ON CONFLICT(root_path), so the row keeps its
    // id and created_at.
    TRY_VOID_CTX(pool.execute("UPDATE projects SET root_path = ?2 WHERE id = ?1", manifest.id,
                              root_text),
                 "Failed to register project in global index");
    log::info("tavrin::project_manager", "Project '{}' moved from {} to {}", manifest.name,
              path_text(old_root), root_text);
  }

  // When a row already stands at this root path, its id is not touched, even if the manifest
  // carries another.
  TRY_VOID_CTX(pool.execute(
                   "INSERT INTO projects (id, name, root_path, tavrin_path, language, "
                   "last_accessed, created_at, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7) "
                   "ON CONFLICT(root_path) DO UPDATE SET name = excluded.name, "
                   "tavrin_path = excluded.tavrin_path, language = excluded.language, "
                   "last_accessed = excluded.last_accessed, tags = excluded.tags",
                   manifest.id, manifest.name, root_text, tavrin_text, manifest.language, now,
                   tags_json(manifest.tags)),
               "Failed to register project in global index");

  // This is a separate statement, not in one transaction with the upsert above.
  TRY_VOID_CTX(pool.execute("INSERT INTO path_aliases (project_id, machine_id, local_path) "
                            "VALUES (?1, ?2, ?3) ON CONFLICT(project_id, machine_id) "
                            "DO UPDATE SET local_path = excluded.local_path",
                            manifest.id, machine_id(), root_text),
               "Failed to register path alias");

  log::debug("tavrin::project_manager", "Registered project '{}' (id={}) at {}", manifest.name,
             manifest.id, root_text);
  return {};
}

Result<void> register_project(const TavrinManifest& manifest) {
  // The manifest's root_path goes through the same resolution, so a relative one is taken against
  // the working directory.
  return register_project(manifest, manifest.root_path);
}

std::optional<std::string> root_mismatch_warning(const TavrinManifest& manifest,
                                                 const std::filesystem::path& root) {
  if (same_folder(manifest.root_path, root)) return std::nullopt;
  return console::format("{}  Manifest root_path {} differs from the project folder {}; registered {}",
                         console::styled("⚠️", console::Color::Yellow), shown_name(manifest.root_path.native()),
                         shown_name(root.native()), shown_name(root.native()));
}

Result<std::filesystem::path> alias_root_path(std::string_view alias) {
  auto pool = TRY(open_global_index());
  // Names are not unique, and the comparison is SQLite's default case-sensitive equality; LIMIT 1
  // takes a single match when several projects share the name.
  auto row = TRY_CTX(pool.query_optional("SELECT root_path FROM projects WHERE name = ?1 LIMIT 1",
                                         alias),
                     "Global index query failed during alias resolution");
  // Unstyled: the context block quotes this message in Markdown, where a colour
  // sequence has no place.
  if (!row) return fail("No project found with alias '{}'. Run tavrin list to see all workspaces.", alias);
  // The stored path comes back without any check that it still exists.
  return std::filesystem::path(row->text(0));
}

Result<std::vector<ProjectRecord>> registered_projects() {
  auto pool = TRY(open_global_index());
  // Since root_path is unique, ordering by name and then root_path gives every call the same
  // order, even for projects with the same name.
  auto rows = TRY_CTX(pool.query("SELECT id, name, root_path, tavrin_path, language, last_accessed, "
                                 "created_at, tags FROM projects ORDER BY name, root_path"),
                      "Failed to query global index");
  std::vector<ProjectRecord> projects;
  projects.reserve(rows.size());
  for (const Row& row : rows) projects.push_back(project_record_from_row(row));
  return projects;
}

ProjectRecord project_record_from_row(const Row& row) {
  ProjectRecord record;
  auto text = [&](std::string_view name, std::string& out) {
    // Columns the row does not name leave their field empty, so a partial SELECT still yields a
    // record.
    if (int i = row.index_of(name); i >= 0) out = row.text(i);
  };
  text("id", record.id);
  text("name", record.name);
  text("root_path", record.root_path);
  text("tavrin_path", record.tavrin_path);
  text("language", record.language);
  text("last_accessed", record.last_accessed);
  text("created_at", record.created_at);
  text("tags", record.tags);
  return record;
}

}  // namespace tavrin::store
