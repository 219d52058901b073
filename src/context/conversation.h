// Conversation snapshots: <root>/.tavrin/conversations/<UTC time>.md
//
// A snapshot records the git state at a moment of an agent session, an optional
// note and empty sections for the agent or the user to fill in. Its name is the
// UTC time as "%Y-%m-%d_%H-%M-%S.md"; later snapshots of the same second are
// "<time>_2.md", "<time>_3.md" and so on. A snapshot never replaces another: it
// is written under a temp name and renamed only to a free name, so two writers at
// once take two names. Names in snapshot order (snapshot_name_before) are in the order
// they were written. The folder keeps the 100 newest files with the extension
// "md" in that order; other files are neither counted nor deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"

namespace tavrin::context {

inline constexpr size_t kKeptSnapshots = 100;

// <root>/.tavrin/conversations
std::filesystem::path conversations_dir(const std::filesystem::path& root);

// The name of the nth snapshot taken in the second of `t` (UTC): "%Y-%m-%d_%H-%M-%S.md"
// for the first, then "%Y-%m-%d_%H-%M-%S_{nth}.md".
std::string snapshot_file_name(Timestamp t, size_t nth = 1);

// Whether file name `a` sorts before `b`: byte by byte, except that the snapshots of
// one second follow each other by number ("<time>.md", "<time>_2.md", ... "<time>_9.md",
// "<time>_10.md"), so that the last name is the newest snapshot.
bool snapshot_name_before(std::string_view a, std::string_view b);

// The snapshot's text; the note, when given (even empty), gets its own section.
std::string snapshot_text(Timestamp t, std::string_view branch, std::string_view last_commit,
                          const std::optional<std::string>& note);

// Writes a snapshot taken now under the first free name of its second, prunes the
// folder and returns the file name. Prints nothing. A name that is taken, by a file
// or a link, is passed over. Fails with "{path} is a symbolic link to {target},
// outside the project; not followed" when the folder or a name leads out of the
// project (nothing written or pruned), with "Failed to create directory: {}"
// (cause: the operating system's error), or with the operating system's error
// of the write or of listing the folder; a snapshot that cannot be pruned stays.
Result<std::string> write_conversation_snapshot(const std::filesystem::path& root,
                                                const std::optional<std::string>& note);
// The same at a given time.
Result<std::string> write_conversation_snapshot(const std::filesystem::path& root,
                                                const std::optional<std::string>& note,
                                                Timestamp now);

// Deletes the oldest ".md" files in snapshot name order until `keep` remain; failed
// deletes are skipped. Fails only when the folder cannot be listed.
Result<void> prune_snapshots(const std::filesystem::path& folder, size_t keep);

}  // namespace tavrin::context
