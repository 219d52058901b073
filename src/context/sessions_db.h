// The per-user sessions database: the user's personal memory across every project
// and agent, in "sessions.db" inside the per-user ".tavrin" folder.
//
// Schema (applied in full, "IF NOT EXISTS" throughout, at every open; time stamps are
// RFC 3339 UTC text ending in "+00:00", ordered as text):
//
//   profile          key TEXT PRIMARY KEY, value, updated_at
//   episodes         id (UUID), summary, tags (JSON array of texts, default '[]'),
//                    importance INTEGER (default 5, 1..10 by convention), created_at
//   active_sessions  tab_id TEXT PRIMARY KEY, topic, llm (default 'unknown'),
//                    started_at, updated_at: one row per open agent tab
//   goals            id (UUID), title, status (default 'active'), created_at, updated_at
//   session_projects project_name (primary key), root_path, last_active_at: unused
//   corporate_hubs   id ("hub-" UUID), domain (redacted), endpoint_url, access_token,
//                    active, created_at
//   synced_memories  id ("sync-" UUID), local_episode_id (nullable), title,
//                    content (redacted), synced_at, author
//   episodes_fts     FTS5 over episodes (id unindexed, summary, tags), external content;
//                    no triggers: the sessions command copies each new episode into it
//
// No table has a foreign key or an index beyond its primary key. Nothing here deletes
// rows; users of the database open it for one operation and drop the pool afterwards,
// and processes meet only through SQLite's own locking.
//
// The file may hold hub access tokens, so the folder is created 0700 and the file 0600
// (its journal inherits the file's mode).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "store/database.h"

namespace tavrin::context {

struct ProfileRow {
  std::string key;
  std::string value;
  std::string updated_at;
  bool operator==(const ProfileRow&) const = default;
};

struct EpisodeRow {
  std::string id;
  std::string summary;
  std::vector<std::string> tags;  // empty when the stored text is not a JSON array of texts
  int64_t importance = 5;
  std::string created_at;
  bool operator==(const EpisodeRow&) const = default;
};

// <home>/.tavrin/sessions.db; when the home folder cannot be determined the current
// directory stands in for it (".tavrin/sessions.db"). Never fails.
std::filesystem::path sessions_db_path();

// Opens the database at sessions_db_path(): creates the folder (0700) and the file
// (0600) when missing, then applies the schema. Errors are those of the operating
// system or SQLite, with no message added.
Result<store::DatabasePool> open_sessions_db();
// The same for a database at an explicit path (its parent folder created as above),
// each connection waiting up to `busy_timeout` for a lock held by another.
Result<store::DatabasePool> open_sessions_db_at(
    const std::filesystem::path& path,
    std::chrono::milliseconds busy_timeout = store::kBusyTimeoutDefault);

// Every profile row, by key.
Result<std::vector<ProfileRow>> read_profile_rows(const store::DatabasePool& db);
// Up to five titles of active goals, newest first.
Result<std::vector<std::string>> read_active_goal_titles(const store::DatabasePool& db);
// Up to `limit` episodes, highest importance first, then newest first.
Result<std::vector<EpisodeRow>> read_top_episodes(const store::DatabasePool& db, int64_t limit);

// A text of a team hub as it is kept or shown (a contribution's title, content or
// author): every secret in it masked by the redaction rules, the password of an
// address included. A hub's own address is shown by store::redact_address.
std::string masked_hub_text(std::string_view text);

// The texts of a contribution to a team hub as they are stored: title, content and
// author each masked by masked_hub_text, since all three are kept, shown by the hub's
// readers and echoed in answers. Only mask() makes one, so nothing reaches
// `synced_memories` unmasked, whichever route contributes.
class MaskedContribution {
 public:
  static MaskedContribution mask(std::string_view title, std::string_view content,
                                 std::string_view author);
  const std::string& title() const { return title_; }
  const std::string& content() const { return content_; }
  const std::string& author() const { return author_; }

 private:
  MaskedContribution(std::string title, std::string content, std::string author)
      : title_(std::move(title)), content_(std::move(content)), author_(std::move(author)) {}
  std::string title_;
  std::string content_;
  std::string author_;
};

// A contribution as stored in `synced_memories`.
struct SyncedMemory {
  std::string id;         // "sync-" and a UUID v4
  std::string synced_at;  // now, RFC 3339 UTC
};
// Stores one contribution. The database error is returned unchanged.
Result<SyncedMemory> insert_synced_memory(const store::DatabasePool& db,
                                          const std::optional<std::string>& local_episode_id,
                                          const MaskedContribution& texts);

}  // namespace tavrin::context
