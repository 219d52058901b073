// The session context file: <root>/.tavrin/session_context.md
//
// A short page that tells an agent where the project stands. `init` and
// `power-up` write the initial version; every restore, switch and bridge
// request regenerates it from the session facts (index size, recently indexed
// files, git branch and last commit, the start of the newest conversation
// snapshot). The file is always written whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "store/manifest.h"
#include "store/masked_answer.h"

namespace tavrin::context {

// What a restore reports, each with its fallback when it cannot be read.
struct SessionFacts {
  int64_t unit_count = 0;                       // 0 without an index
  int64_t indexed_files = 0;                    // files with a file unit; 0 without an index
  std::vector<std::string> recent_files;        // up to 8, newest first
  std::string branch = "unknown";
  std::string last_commit = "(no commits yet)";
  std::optional<std::string> latest_snapshot;
};

// <root>/.tavrin/session_context.md
std::filesystem::path session_context_path(const std::filesystem::path& root);

// Replaces the file with `text` (temp file, fsync, rename) unless it already
// holds exactly those bytes; true when it was written. The text changes at most
// once a minute while nothing else does, and the bridge regenerates it on every
// request: an unchanged file is left alone rather than written and synced again.
// A file that a symbolic link takes out of the project is neither read nor
// replaced: "{path} is a symbolic link to {target}, outside the project; not
// followed". Otherwise "Cannot write {path}" over the operating system's error, or
// over the refusal of what stands there ("not a regular file (a FIFO)").
Result<bool> replace_session_context(const std::filesystem::path& root, std::string_view text);

// Fails only when an existing local index cannot be opened ("Cannot open local
// DB: {}"); a failing query, a missing repository or snapshot give fallbacks.
Result<SessionFacts> gather_session_facts(const std::filesystem::path& root);

// The text of the first version of the file.
std::string initial_session_context(const store::TavrinManifest& manifest, Timestamp now);
// The text of a regenerated file; every name, path, the commit summary and the
// snapshot quote are shown through store/shown.h (masked, then printable).
std::string render_session_context(const store::TavrinManifest& manifest, const SessionFacts& facts,
                                   Timestamp now);

// Writes the initial file; replace_session_context's error when the write fails
// (the .tavrin folder must exist).
Result<void> write_session_context(const std::filesystem::path& root,
                                   const store::TavrinManifest& manifest);
// Gathers the facts, rewrites the file and returns its text, masked item by item.
Result<store::MaskedAnswer> session_context_text(const std::filesystem::path& root,
                                         const store::TavrinManifest& manifest);

// The text of the entry of `folder` whose name sorts last (snapshot_name_before:
// byte order, the snapshots of one second by number), or none when there is no
// such entry, it cannot be read as UTF-8 text, or it is no regular file inside
// `project_root` once links are resolved (a checked-out repository can bring a
// link there that leads to the user's other files, or a pipe).
std::optional<std::string> latest_snapshot(const std::filesystem::path& folder,
                                           const std::filesystem::path& project_root);

// The restore report as printed (styled when the console shows colour).
std::string restore_report(const std::filesystem::path& root, const store::TavrinManifest& manifest,
                           const SessionFacts& facts);
// Gathers the facts once, regenerates the file from them and prints the report
// on standard output; nothing is printed when the file cannot be regenerated.
Result<void> restore_summary(const std::filesystem::path& root, const store::TavrinManifest& manifest);

}  // namespace tavrin::context
