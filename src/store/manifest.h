// The project manifest: <root>/.tavrin/tavrin_manifest.json.
//
// File format (UTF-8 JSON, written pretty with a two-space indent, keys in
// this order, no newline after the closing brace):
//
//   id                UUID, written lower-case hyphenated; read also in upper case,
//                     as 32 digits, between braces or behind "urn:uuid:"
//   name, version, root_path, language                              text
//   created_at, last_accessed   RFC 3339; written in UTC with "Z" and a 3, 6 or 9
//                               digit fraction (none when zero); read with any offset
//   top_level_intent  text                   optional: the default intent
//   evolution_ledger  [EvolutionEntry]       optional: []
//   tags              [text]                 optional: []
//   config            ManifestConfig         optional: the default settings
//
// EvolutionEntry: timestamp, file_path, tweak, reason (all text, all required).
// ManifestConfig: watcher_debounce_ms (u64), loop_guard_window_sec (u64),
// loop_guard_threshold (u32), auto_backup, backup_on_switch (bool),
// max_conversation_snapshots (u32), ignored_paths ([text]); all seven required
// when "config" is present.
//
// The reader is strict: a record may also be given as an array of its values in
// declared order (optional trailing values left off); keys a record does not
// declare are skipped; a declared key given twice, a missing required key, a value
// of the wrong type, a byte-order mark and anything but white space after the
// value are refused with a message that ends " at line L column C".
//
// Concurrency: every save writes a temp file unique to that save inside .tavrin
// (ending ".tmp"), fsyncs it and renames it over the manifest, so readers see the
// old or the new file, never a partial one, also after a crash. Saves that carry
// content (save, update) then fsync the folder, so the new manifest is certain
// to survive a crash; the access stamp of load_manifest does not, so a crash
// may lose that last stamp (and nothing else). Each save first removes the temp
// files that killed saves left in .tavrin (a manifest's at once, another file's
// once it is a minute old). Every read-modify-write (load, save,
// update) holds an exclusive flock on .tavrin/tavrin_manifest.lock, so processes
// and threads that update the same manifest neither corrupt it nor lose each
// other's ledger entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace tavrin::store {

struct EvolutionEntry {
  std::string timestamp;
  std::string file_path;
  std::string tweak;
  std::string reason;

  bool operator==(const EvolutionEntry&) const = default;
};

struct ManifestConfig {
  uint64_t watcher_debounce_ms = 300;
  uint64_t loop_guard_window_sec = 60;
  uint32_t loop_guard_threshold = 5;
  bool auto_backup = true;
  bool backup_on_switch = true;
  uint32_t max_conversation_snapshots = 100;
  std::vector<std::string> ignored_paths{"target/", ".git/", "node_modules/", "*.tmp", "*.lock"};

  bool operator==(const ManifestConfig&) const = default;
};

struct TavrinManifest {
  std::string id;  // UUID, lower-case hyphenated
  std::string name;
  std::string version;
  std::filesystem::path root_path;
  std::string language;
  Timestamp created_at;
  Timestamp last_accessed;
  std::string top_level_intent;
  std::vector<EvolutionEntry> evolution_ledger;  // oldest first
  std::vector<std::string> tags;
  ManifestConfig config;

  bool operator==(const TavrinManifest&) const = default;
};

// "A universal persistent memory layer and context compiler for AI coding agents."
const std::string& default_top_level_intent();
ManifestConfig manifest_config_default();

// A fresh manifest: random id, version "1.0.0", one reading of the clock for both
// times, default intent and config, empty ledger and tags. Touches no file.
TavrinManifest new_manifest(std::string name, std::filesystem::path root_path,
                            std::string language);

// <root>/.tavrin/tavrin_manifest.json
std::filesystem::path manifest_path(const std::filesystem::path& root);

// The manifest text as stored. Fails with the reader's message ("missing field `name`
// at line 3 column 1", "duplicate field `id` ...", "invalid type: ..., expected ...",
// "trailing characters ...", "UUID parsing failed: ...").
Result<TavrinManifest> parse_manifest(std::string_view text);
// The pretty JSON text. Fails with "path contains invalid UTF-8 characters" for a
// root path, or the writer's message for any other text, that is not UTF-8.
Result<std::string> serialize_manifest(const TavrinManifest& manifest);

// Reads the manifest, stamps last_accessed with now, writes it back and returns it.
// Fails with "Failed to read manifest at: {path}" (missing, unreadable, not UTF-8),
// "Invalid JSON in manifest: {path}" (cause: the reader's message), "Cannot open
// {lock path}" over what is wrong with the lock file that stands there (not a
// regular file, a link out of the project), or the error of the write-back.
Result<TavrinManifest> load_manifest(const std::filesystem::path& root);

// Reads and parses the manifest without stamping or writing it (for views that must
// show the stored last access). Same read and parse errors as load_manifest.
Result<TavrinManifest> read_manifest(const std::filesystem::path& root);

// Replaces the manifest atomically. Does not create .tavrin. Fails with
// "Failed to serialize manifest" (nothing touched), "Failed to write temp manifest:
// {temp path}", the lock's "Cannot open {lock path}" (as load_manifest) or "Failed
// to rename manifest into place: {path}"; a failed save
// leaves the previous manifest as it was and removes its temp file.
Result<void> save_manifest(const TavrinManifest& manifest, const std::filesystem::path& root);

// A read-modify-write under the manifest lock: loads as load_manifest does (stamping
// last_accessed), lets `edit` change the record, saves it and returns what was saved.
// An error from `edit` is returned as it is and nothing is written. `edit` must not
// call the manifest operations of this header for the same root (the lock is held).
Result<TavrinManifest> update_manifest(const std::filesystem::path& root,
                                       const std::function<Result<void>(TavrinManifest&)>& edit);

// Like update_manifest, for callers that also create or replace the manifest (init):
// `decide` gets the stored manifest, or the error met reading it (missing file,
// damaged text), and returns the manifest to save. Nothing is stamped for it.
Result<TavrinManifest> update_or_create_manifest(
    const std::filesystem::path& root,
    const std::function<Result<TavrinManifest>(Result<TavrinManifest> stored)>& decide);

// Keeps the manifest file as it is, byte for byte, under a new name beside it:
// "tavrin_manifest.json.damaged-<%Y%m%d_%H%M%S UTC>" (then "-2", "-3", ... when
// taken), and returns that path. For callers that are about to replace a manifest
// that does not load; call it inside update_or_create_manifest's `decide`, where the
// lock keeps the file from changing. Fails with "Failed to keep the damaged
// manifest: {path}" over the read or write error.
Result<std::filesystem::path> keep_damaged_manifest(const std::filesystem::path& root);

}  // namespace tavrin::store
