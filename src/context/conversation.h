// Conversation snapshots: <root>/.tavrin/conversations/<UTC time>.md
//
// A snapshot records the git state at a moment of an agent session, an optional
// note and empty sections for the agent or the user to fill in. Its name is the
// UTC time as "%Y-%m-%d_%H-%M-%S.md", so names sort in time order and two
// snapshots within one second share a name (the later replaces the earlier).
// The folder keeps the 100 newest files with the extension "md" by name; other
// files are neither counted nor deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/time.h"

namespace tavrin::context {

inline constexpr size_t kKeptSnapshots = 100;

// <root>/.tavrin/conversations
std::filesystem::path conversations_dir(const std::filesystem::path& root);

// "%Y-%m-%d_%H-%M-%S.md" in UTC.
std::string snapshot_file_name(Timestamp t);

// The snapshot's text; the note, when given (even empty), gets its own section.
std::string snapshot_text(Timestamp t, std::string_view branch, std::string_view last_commit,
                          const std::optional<std::string>& note);

// Writes a snapshot taken now, prunes the folder and returns the file name.
// Prints nothing. Fails with "{path} is a symbolic link to {target}, outside
// the project; not followed" when the folder or the file name leads out of the
// project (nothing written or pruned), with "Failed to create directory: {}"
// (cause: the operating system's error), or with the operating system's error
// of the write or of listing the folder; a snapshot that cannot be pruned stays.
Result<std::string> write_conversation_snapshot(const std::filesystem::path& root,
                                                const std::optional<std::string>& note);
// The same at a given time.
Result<std::string> write_conversation_snapshot(const std::filesystem::path& root,
                                                const std::optional<std::string>& note,
                                                Timestamp now);

// Deletes the oldest ".md" files by name until `keep` remain; failed deletes are
// skipped. Fails only when the folder cannot be listed.
Result<void> prune_snapshots(const std::filesystem::path& folder, size_t keep);

}  // namespace tavrin::context
