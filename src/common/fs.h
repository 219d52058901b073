// Whole-file reads and writes with errors that name the operating-system cause.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace tavrin {

namespace fs = std::filesystem;

// Every read of a file, and every write that replaces one, goes through
// open_regular_file (write_file, for a path the user names as an output, aside): a
// FIFO, a socket or a device where a file is expected is refused before anything
// opens it, and nothing waits on it. A FIFO named CLAUDE.md would otherwise hold a
// reader in open() until some writer came, a device could be read without end.

// The file's bytes; the error is the operating-system error ("... (os error 2)"),
// or open_regular_file's refusal.
Result<std::string> read_file(const fs::path& path);
// At most `max_bytes` of a regular file from its start, and whether that is all of
// it. Anything but a regular file is refused as open_regular_file refuses it.
// For files a peer can plant, which must neither hang a reader nor fill its memory.
struct FilePrefix {
  std::string bytes;
  bool whole = false;
};
Result<FilePrefix> read_regular_file_prefix(const fs::path& path, size_t max_bytes);
// Hands the file's bytes to `chunk` piece by piece, in order, without holding the whole
// file; the error is the operating-system error (or open_regular_file's refusal),
// after the pieces read before it.
Result<void> read_file_chunks(const fs::path& path,
                              const std::function<void(std::string_view)>& chunk);
// The same from an open descriptor, read from where it stands to its end.
Result<void> read_fd_chunks(int fd, const std::function<void(std::string_view)>& chunk);
// Hands each line of the file to `line` in order ("\n" removed, a "\r" before it kept
// for the caller; a last line without "\n" is a line too), holding one line at a time.
// The error is the operating-system error, after the lines read before it.
Result<void> read_file_lines(const fs::path& path,
                             const std::function<void(std::string_view)>& line);
// The current working directory; the error is the operating-system error.
Result<fs::path> current_dir();
// Flushes the file or folder at `path` to stable storage (a folder: its entries,
// as after a rename); the error is the operating-system error.
Result<void> fsync_path(const fs::path& path);
// What tells one file from another: its device and inode numbers. A file renamed
// over a path, or made anew there, has another identity than the one it replaced
// while that one is still open somewhere.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at `path`, links followed; none when nothing can be
// examined there, and then `error`, when given, holds why (the errno of the look).
std::optional<FileIdentity> file_identity(const fs::path& path, int* error = nullptr);
// The identity of the file open as `fd`; none when it cannot be examined.
std::optional<FileIdentity> file_identity(int fd);
// Whether `path` is `folder` or lies below it, told from their text alone (no link
// is resolved). In a sorted set of paths, those at or below a folder follow it in a run.
bool at_or_below(const fs::path& path, const fs::path& folder);
// Whether the operating-system error `err` of a look at a path says this user may
// not look there (EACCES, EPERM: a folder on the way it may not read or search),
// which tells nothing of what stands there.
bool access_denied(int err);
// An open descriptor, closed at scope end (closing also drops an flock held on it).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The descriptor, no longer closed here.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_;
};

// What stands at `path` (links followed) when it is there and is not a regular
// file: "a folder", "a FIFO", "a socket", "a device"; none when it is a regular file
// or nothing can be examined there.
std::optional<std::string_view> irregular_file_kind(const fs::path& path);
// The same for a file's type bits (st_mode).
std::optional<std::string_view> irregular_file_kind(unsigned mode);
// The path's file open with `flags` (O_RDONLY, O_RDWR | O_CREAT...; O_CLOEXEC is
// added; a file it creates gets `mode`), only when it is a regular file: a folder
// fails with the operating-system error EISDIR, anything else that is not a regular
// file with "not a regular file (a FIFO)" and the like, without being opened or
// waited on (an O_PATH look first; the file that passes it is then opened through
// that descriptor, as usual, never with O_NONBLOCK). Otherwise the error is the
// operating-system error of the open. No open makes a terminal the controlling one.
Result<UniqueFd> open_regular_file(const fs::path& path, int flags, unsigned mode = 0644);
// The refusal of a file that is not a regular file: "not a regular file ({kind})",
// with `kind` as irregular_file_kind says it.
Error not_regular_file(std::string_view kind);
// The check of open_regular_file in the system call's own terms, for a caller that
// hands the descriptor on (SQLite's own opens, store/sqlite_open.h): the descriptor,
// or -1 with errno set, the open's own or, for what is refused, EISDIR (a folder) or
// ENXIO (anything else) with `*refused` saying what stands there ("a FIFO"). With
// `folders`, a folder is opened as asked.
int open_without_waiting(const char* path, int flags, unsigned mode, bool folders,
                         std::string_view* refused);
// The operating-system error `err` of a write at `path` (a file written or made, a
// folder made): a full disk (ENOSPC; EDQUOT, a full quota) is named as such, "The
// disk holding {path's folder} is full", over the system's words, which name
// neither the disk nor the file. Any other error is the system's alone.
Error write_error(int err, const fs::path& path);
// `cause` (the words of whatever met the full disk) under "The disk holding {folder
// of `path`} is full".
Error full_disk_error(Error cause, const fs::path& path);
Error write_error(const std::error_code& ec, const fs::path& path);
// Copies the regular file `from` to a new file `to` (made with `mode`; it must not
// exist yet), byte for byte. The source is refused as open_regular_file refuses it;
// a failed write is write_error's, and leaves no file at `to`.
Result<void> copy_regular_file(const fs::path& from, const fs::path& to, unsigned mode = 0644);
// Writes all the bytes to an open descriptor, resuming after short writes and EINTR.
Result<void> write_all(int fd, std::string_view bytes);
// Replaces the file with the bytes in one write (created with `mode` when new).
// Whatever stands at the path is written to, a FIFO or a device included: for a
// path the user names as an output (/dev/stdout), never for a project's files.
Result<void> write_file(const fs::path& path, std::string_view bytes, unsigned mode = 0644);
// Writes to a unique temp file ("<name>.<uuid>.tmp"), fsyncs it and renames it over
// `path`. Something at `path` that is not a regular file (a FIFO, a folder) is
// refused as open_regular_file refuses it, and stays. The temp file is made in
// `temp_folder` when one is given, else beside `path`: a file at a project's root is
// staged in the project's .tavrin, so that no stray temp name ever shows at the root
// (where `git add -A` would try to stage it as it goes).
// Where the temp file cannot be written in `temp_folder` (a full or read-only file
// system, a folder not ours, something in the way) or renamed from it (another file
// system than `path`'s), it is made beside `path` after all.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0644,
                               const fs::path& temp_folder = {});
// Creates `path` holding the bytes, fsynced, unless something stands there already (a
// symbolic link included): then false, and that entry is left as it was. Of two
// writers at once, one gets the name. A failed write removes the file it created; the
// error is the operating system's.
Result<bool> write_new_file(const fs::path& path, std::string_view bytes, unsigned mode = 0644);
// Renames `from` (a file or a folder) to `to` unless something stands at `to` (a
// symbolic link included): then false, and both are left as they were. Of two
// renames to one name at once, one gets it. Where the file system lacks an atomic
// no-replace rename, a file is hard-linked to `to` and unlinked from `from`. The error
// is the operating system's.
Result<bool> rename_no_replace(const fs::path& from, const fs::path& to);
// Writes a file the user named (an export): a regular file, or none yet, is replaced
// through a temp file and rename as write_file_atomic does, a symbolic link's target
// in its place, and a replaced file keeps its permission bits (a private export stays
// private); anything else that stands there (a terminal, a pipe, /dev/null) is
// written in place, since a rename would replace the device node itself. The error
// is the operating system's.
Result<void> write_output_file(const fs::path& path, std::string_view bytes);

// The file `path` names, links resolved, when it is a regular file inside
// `folder` (whose own links are resolved too); none when it is missing, a
// folder, a pipe or a device, or lies elsewhere. For files that Tavrin reads
// inside a project on someone else's behalf: a link there must not carry the
// user's other files out, and a pipe would block the read.
std::optional<fs::path> regular_file_within(const fs::path& folder, const fs::path& path);

}  // namespace tavrin
