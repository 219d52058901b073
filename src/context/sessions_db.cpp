#include "context/sessions_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/time.h"
#include "platform/home.h"
#include "store/sanitize.h"

namespace tavrin::context {

namespace fs = std::filesystem;
using store::DatabasePool;
using store::Row;

namespace {

// One transaction, so a first creation is all or nothing. It takes the write lock up
// front: two processes creating the file at once then wait for each other instead of
// one failing on a lock upgrade. On an existing file it changes nothing.
constexpr store::Sql kSchema = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS profile (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS episodes (
  id TEXT PRIMARY KEY,
  summary TEXT NOT NULL,
  tags TEXT NOT NULL DEFAULT '[]',
  importance INTEGER NOT NULL DEFAULT 5,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS active_sessions (
  tab_id TEXT PRIMARY KEY,
  topic TEXT NOT NULL,
  llm TEXT NOT NULL DEFAULT 'unknown',
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS goals (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS session_projects (
  project_name TEXT NOT NULL,
  root_path TEXT NOT NULL,
  last_active_at TEXT NOT NULL,
  PRIMARY KEY (project_name)
);
CREATE TABLE IF NOT EXISTS corporate_hubs (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL,
  endpoint_url TEXT NOT NULL,
  access_token TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS synced_memories (
  id TEXT PRIMARY KEY,
  local_episode_id TEXT,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  synced_at TEXT NOT NULL,
  author TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS episodes_fts USING fts5(
  id UNINDEXED,
  summary,
  tags,
  content='episodes',
  content_rowid='rowid'
);
COMMIT;
)sql";

// Creates the folder that holds the database with mode 0700 (its own ancestors with
// the usual mode); an existing folder is left as it is.
Result<void> ensure_private_folder(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(Error::from_error_code(ec));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno);
  if (!fs::is_directory(dir, ec)) return fail_errno(ENOTDIR);
  return {};
}

// SQLite would create a missing file with the process's default mode; creating it
// first keeps the hub tokens it may hold private from the start.
//
// The file itself is never opened here: closing any descriptor of a file drops every
// POSIX lock the process holds on it, so an open and close while another thread's
// connection reads or writes the database would silently lift that connection's lock,
// and another process could then write under its feet and corrupt the file. A missing
// file is made under a name of its own and linked into place (never over a file that
// appeared meanwhile).
Result<void> ensure_private_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
    return {};
  }
  if (errno != ENOENT) return fail_errno(errno);
  fs::path fresh = path;
  fresh += "." + new_uuid_v4() + ".tmp";
  int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  ::close(fd);
  int linked = ::link(fresh.c_str(), path.c_str());
  int err = errno;
  ::unlink(fresh.c_str());
  if (linked != 0 && err != EEXIST) return fail_errno(err);
  return {};
}

// Stored values must have the column's type; only another program could break that.
Result<std::string> text_column(const Row& row, std::string_view name) {
  if (row.is_null(name)) return fail("column {} holds NULL where text is expected", name);
  const store::Value& v = row.value(row.index_of(name));
  if (!std::holds_alternative<std::string>(v))
    return fail("column {} holds a number where text is expected", name);
  return std::get<std::string>(v);
}

Result<int64_t> integer_column(const Row& row, std::string_view name) {
  const store::Value& v = row.value(row.index_of(name));
  if (!std::holds_alternative<int64_t>(v))
    return fail("column {} does not hold an integer", name);
  return std::get<int64_t>(v);
}

std::vector<std::string> parse_tags(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> tags;
  if (!parsed.is_array()) return tags;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    tags.push_back(item.get<std::string>());
  }
  return tags;
}

}  // namespace

fs::path sessions_db_path() {
  auto home = platform::home_dir();
  fs::path base = home ? *home : fs::path();
  return base / ".tavrin" / "sessions.db";
}

Result<DatabasePool> open_sessions_db() {
  if (platform::user_tavrin_dir()) TRY_VOID(platform::ensure_user_tavrin_dir());
  return open_sessions_db_at(sessions_db_path());
}

Result<DatabasePool> open_sessions_db_at(const fs::path& path,
                                         std::chrono::milliseconds busy_timeout) {
  TRY_VOID(ensure_private_folder(path.parent_path()));
  TRY_VOID(ensure_private_file(path));
  auto db = TRY(DatabasePool::open(
      path, {.mode = store::OpenMode::ReadWriteCreate, .busy_timeout = busy_timeout}));
  TRY_VOID(db.exec(kSchema));
  return db;
}

Result<std::vector<ProfileRow>> read_profile_rows(const DatabasePool& db) {
  auto rows = TRY(db.query("SELECT key, value, updated_at FROM profile ORDER BY key"));
  std::vector<ProfileRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows)
    out.push_back({TRY(text_column(r, "key")), TRY(text_column(r, "value")),
                   TRY(text_column(r, "updated_at"))});
  return out;
}

Result<std::vector<std::string>> read_active_goal_titles(const DatabasePool& db) {
  auto rows = TRY(db.query(
      "SELECT title FROM goals WHERE status='active' ORDER BY created_at DESC LIMIT 5"));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(TRY(text_column(r, "title")));
  return out;
}

Result<std::vector<EpisodeRow>> read_top_episodes(const DatabasePool& db, int64_t limit) {
  auto rows = TRY(db.query(
      "SELECT id, summary, tags, importance, created_at FROM episodes "
      "ORDER BY importance DESC, created_at DESC LIMIT ?",
      limit));
  std::vector<EpisodeRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    EpisodeRow e;
    e.id = TRY(text_column(r, "id"));
    e.summary = TRY(text_column(r, "summary"));
    e.tags = parse_tags(TRY(text_column(r, "tags")));
    e.importance = TRY(integer_column(r, "importance"));
    e.created_at = TRY(text_column(r, "created_at"));
    out.push_back(std::move(e));
  }
  return out;
}

std::string masked_hub_text(std::string_view text) { return store::redact_secrets(text); }

MaskedContribution MaskedContribution::mask(std::string_view title, std::string_view content,
                                            std::string_view author) {
  return MaskedContribution(masked_hub_text(title), masked_hub_text(content), masked_hub_text(author));
}

Result<SyncedMemory> insert_synced_memory(const DatabasePool& db,
                                          const std::optional<std::string>& local_episode_id,
                                          const MaskedContribution& texts) {
  SyncedMemory row{"sync-" + new_uuid_v4(), format_rfc3339(now_utc())};
  TRY_VOID(db.execute(
      "INSERT INTO synced_memories (id, local_episode_id, title, content, synced_at, author) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      row.id, local_episode_id, texts.title(), texts.content(), row.synced_at, texts.author()));
  return row;
}

}  // namespace tavrin::context
