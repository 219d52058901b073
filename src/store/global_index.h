// The global index: `global_index.sqlite` in the per-user `.tavrin` folder,
// shared by every project and process of the user.
//
// This module owns the registry half of the file:
//
//   projects(id TEXT PRIMARY KEY, name TEXT NOT NULL, root_path TEXT NOT NULL UNIQUE,
//            tavrin_path TEXT NOT NULL, language TEXT NOT NULL DEFAULT 'unknown',
//            last_accessed TEXT NOT NULL, created_at TEXT NOT NULL,
//            tags TEXT NOT NULL DEFAULT '[]')
//   path_aliases(project_id TEXT NOT NULL, machine_id TEXT NOT NULL,
//                local_path TEXT NOT NULL, PRIMARY KEY (project_id, machine_id))
//
// The dependency half (workspace_dependencies, signature_snapshots) is in
// dependency.h. Each opener creates only its own tables.
//
// Invariants: one row per root folder (`root_path` is unique; `name` is not);
// a row's `id` and `created_at` never change after its first insert; times are
// RFC 3339 UTC text ending "+00:00"; `tags` is a compact JSON array of strings.
// No pool survives between calls: every operation opens and drops its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/database.h"
#include "store/manifest.h"

namespace tavrin::store {

// A row of `projects`.
struct ProjectRecord {
  std::string id;
  std::string name;
  std::string root_path;
  std::string tavrin_path;
  std::string language;
  std::string last_accessed;
  std::string created_at;
  std::string tags;  // JSON array text, as stored

  bool operator==(const ProjectRecord&) const = default;
};

// A row of `path_aliases`.
struct PathAlias {
  std::string project_id;
  std::string machine_id;
  std::string local_path;

  bool operator==(const PathAlias&) const = default;
};

// <home>/.tavrin/global_index.sqlite; "Cannot determine home directory" when the
// profile folder is unknown. Creates nothing.
Result<std::filesystem::path> global_index_path();

// Creates the per-user folder (0700) and the file when missing and applies the
// registry tables. Busy timeout 5 s. Errors: "Cannot determine home directory",
// "Failed to create directory: {}", "Failed to open global index at: {}",
// "Failed to apply global schema" (each over its cause).
Result<DatabasePool> open_global_index();

// An existing global index: nothing is created and no schema applied. Busy
// timeout 1.5 s. Errors: "Cannot determine home directory", "Failed to open
// global database" (over the cause; a missing file is an error).
Result<DatabasePool> connect_global_index();

// As connect_global_index, but read-only (busy timeout 5 s), for readers that
// must never change the file.
Result<DatabasePool> connect_global_index_read_only();

// The first 16 hex digits of SHA-256("<host>:<user>"), host from COMPUTERNAME,
// else HOSTNAME, else "unknown-host"; user from USERNAME, else USER, else
// "unknown-user". A variable that is set counts even when empty; one that is not
// valid UTF-8 counts as unset.
std::string machine_id();

// Records the project under `root` (the root the command resolved, made
// absolute): upserts its `projects` row by root path (keeping a stored row's id
// and created_at) and this machine's `path_aliases` row. Errors: those of
// open_global_index, "Failed to register project in global index", "Failed to
// register path alias" (over the database error; the project row stays written
// when only the alias fails).
Result<void> register_project(const TavrinManifest& manifest, const std::filesystem::path& root);
// The same with the manifest's own root_path. Commands that resolved a root
// pass it to the overload above instead (and print root_mismatch_warning).
Result<void> register_project(const TavrinManifest& manifest);

// The warning line a command prints when the manifest's root_path is not the
// folder it resolved (the project is registered at the resolved one); none when
// both name the same folder.
std::optional<std::string> root_mismatch_warning(const TavrinManifest& manifest,
                                                 const std::filesystem::path& root);

// The stored root of the first project (in storage order) whose name equals
// `alias` exactly. Errors: those of open_global_index, "Global index query failed
// during alias resolution" (over the cause), "No project found with alias '{}'.
// Run tavrin list to see all workspaces." (the command in cyan when colour is on).
Result<std::filesystem::path> alias_root_path(std::string_view alias);

// Every registered project, by name and then root path. Errors: those of
// open_global_index, "Failed to query global index" (over the cause).
Result<std::vector<ProjectRecord>> registered_projects();

// A record from a row that names the columns of `projects` (any subset, by name).
ProjectRecord project_record_from_row(const Row& row);

namespace detail {
// Creates the per-user folder (0700) that holds `index_path`; "Failed to create
// directory: {}" over the cause.
Result<void> ensure_global_index_folder(const std::filesystem::path& index_path);
}  // namespace detail

}  // namespace tavrin::store
