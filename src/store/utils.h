// Workspace files: finding the project root, folders, file hashes, recursive
// copies and timestamped backups of a project's .tavrin folder, and the age
// text of list and status.
//
// A project root is a folder that directly holds a folder named ".tavrin".
// Backups live in <root>/.tavrin/backups/backup_<%Y%m%d_%H%M%S UTC>[_N], each a
// copy of .tavrin without any entry named "backups" (at any depth).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace tavrin::store {

// The nearest folder at or above `start` (taken as given, not made absolute)
// that holds a .tavrin folder (links followed). A relative start is searched up
// to the current directory, which is returned as "."; nothing above it is tried.
std::optional<std::filesystem::path> find_project_root(const std::filesystem::path& start);

// find_project_root from the current directory. Fails with the operating-system
// error when there is no current directory, else with the guidance message
// "No Tavrin project detected in current directory or parents.\n\nTo start a new
// project:\n  tavrin init\n\nOr switch to an existing project:\n  tavrin switch <name>"
// (the two commands in cyan when colour is on).
Result<std::filesystem::path> require_project_root();

// "No .tavrin/ folder found upward from {start}".
Error no_project_upward_error(const std::filesystem::path& start);

// Creates the folder and its missing parents; an existing folder is success.
// Fails with "Failed to create directory: {dir}" over the operating-system error.
Result<void> create_dir_all_async(const std::filesystem::path& dir);

// SHA-256 of the file's bytes, 64 lower-case hexadecimal digits. Fails with
// "Failed to read file for hashing: {file}" over the read error (a folder, a
// missing file).
Result<std::string> hash_file(const std::filesystem::path& file);

// Copies the folder's contents into `target` (created), leaving out every entry
// named "backups". Files replace existing ones; symbolic links are copied as
// links (a link to a folder never drags its target in); sockets, pipes and
// devices are skipped. Stops at the first error: "Failed to create directory: {}",
// "Cannot read dir: {}" or "Copy failed: {source} → {target}".
Result<void> copy_dir_recursive(const std::filesystem::path& source,
                                const std::filesystem::path& target);

// Copies <root>/.tavrin into a new backup folder, logs "Backup created at: {}"
// (tavrin::utils, INFO), prints "  ✓ Backup → {folder}" and returns the folder.
// Every backup gets a folder of its own ("backup_<time>", then "_2", "_3", ... within
// one second). A backup is built under a temporary name in the backups folder and
// renamed once complete, so a "backup_<time>" folder is always whole; the temp
// folders of killed backups are removed by the next backup. Databases are copied through SQLite's online backup, so a backup
// taken while another process writes is still one consistent database; their
// journals and every "*.tmp" file are left out.
Result<std::filesystem::path> backup_workspace(const std::filesystem::path& root);

// Where `path` leads once every symbolic link on it is followed, as an absolute
// path; the part that does not exist (a dangling link's target) is kept as named.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// True when `path`, its links followed, lies below `root` (its links followed too).
// Files Tavrin reads or writes inside a project go through links only when this holds.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// Fails with "{path} is a symbolic link to {target}, outside the project; not followed"
// when a link on the way to `path` leads out of `root`. A path that no link
// touches passes, whether or not it exists.
Result<void> refuse_link_out(const std::filesystem::path& path, const std::filesystem::path& root);

// Warns (WARN, `target`) that the project file at `path` is not read when it is a
// FIFO, a socket or a device (common/fs.h refuses such a file to every reader), for
// a reader that goes on without the file. A folder is left to the reader's own ways.
void warn_if_not_regular(std::string_view target, const std::filesystem::path& path);

// Warns (WARN, `target`) "{refusal}; {goes_on}" the first time this process meets
// `refusal` (an error naming a path that is not opened, such as a FIFO where Tavrin
// or a library it uses would read), never again: a daemon that meets it at each look
// says so once.
void warn_once(std::string_view target, const Error& refusal, std::string_view goes_on);

// "{n}s ago" below 60 seconds (negative counts included), "{n/60}m ago" below an
// hour, "{n/3600}h ago" below a day, else "{n/86400}d ago".
std::string format_age(int64_t seconds);

}  // namespace tavrin::store
