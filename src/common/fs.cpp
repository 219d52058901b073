#include "common/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/ids.h"

namespace tavrin {

Result<fs::path> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fail(Error::from_error_code(ec));
  return cwd;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> read_fd_chunks(int fd, const std::function<void(std::string_view)>& chunk) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return {};
    chunk(std::string_view(buf, static_cast<size_t>(n)));
  }
}

namespace {

std::optional<std::string_view> irregular_kind(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a file";
}

// The refusal of what is not a regular file: a folder keeps the system's own words.
Error refusal(mode_t mode) {
  if (S_ISDIR(mode)) return Error::from_errno(EISDIR);
  return not_regular_file(*irregular_kind(mode));
}

}  // namespace

std::optional<std::string_view> irregular_file_kind(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return irregular_kind(st.st_mode);
}

Error not_regular_file(std::string_view kind) { return Error::format("not a regular file ({})", kind); }

std::optional<std::string_view> irregular_file_kind(unsigned mode) {
  return irregular_kind(static_cast<mode_t>(mode));
}

namespace {

// The file that `look` (an O_PATH descriptor) names, opened anew with `flags`
// through /proc/self/fd: the very file looked at, whatever stands at its path by
// now, by a plain blocking open. The flags that only matter for a path are left out:
// the file is there (O_CREAT, O_EXCL), and the name to open is /proc's own link,
// which O_NOFOLLOW would refuse.
int reopen(int look, int flags, unsigned mode) {
  const std::string self = "/proc/self/fd/" + std::to_string(look);
  return ::open(self.c_str(), flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), static_cast<mode_t>(mode));
}

// Closes `fd`, keeping errno as it was; gives `result`.
int close_keeping_errno(int fd, int result) {
  const int err = errno;
  ::close(fd);
  errno = err;
  return result;
}

}  // namespace

int open_without_waiting(const char* path, int flags, unsigned mode, bool folders,
                         std::string_view* refused) {
  auto let_through = [&](mode_t type) { return S_ISREG(type) || (folders && S_ISDIR(type)); };
  auto refuse = [&](mode_t type) {
    if (refused) *refused = *irregular_kind(type);
    errno = S_ISDIR(type) ? EISDIR : ENXIO;
    return -1;
  };
  // Never a terminal made the process's own by an open.
  flags |= O_CLOEXEC | O_NOCTTY;
  // A file made by the open itself is a new regular file, and nothing else is opened.
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return ::open(path, flags, mode);
  // The look: an O_PATH descriptor names the file without opening it, so a FIFO, a
  // socket or a device is neither waited on nor acted on. What passes is opened
  // through that descriptor by a blocking open: O_NONBLOCK on a regular file would
  // turn the break of another process's lease into a failed open (EWOULDBLOCK),
  // which SQLite would take for a file it may only read.
  const int look = ::open(path, O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY)));
  if (look >= 0) {
    struct stat st {};
    if (::fstat(look, &st) != 0) return close_keeping_errno(look, -1);
    if (S_ISLNK(st.st_mode)) {  // O_NOFOLLOW, at a link: the open's own error
      ::close(look);
      errno = ELOOP;
      return -1;
    }
    if (!let_through(st.st_mode)) {
      ::close(look);
      return refuse(st.st_mode);
    }
    return close_keeping_errno(look, reopen(look, flags, mode));
  }
  if (errno != ENOENT || !(flags & O_CREAT)) return -1;
  // Nothing there: the open makes the file. It is opened without waiting, in case
  // something was put there since the look, looked at through the descriptor and,
  // when it may pass, opened anew through it as above.
  const int made = ::open(path, flags | O_NONBLOCK, static_cast<mode_t>(mode));
  if (made < 0) return -1;
  struct stat st {};
  if (::fstat(made, &st) != 0) return close_keeping_errno(made, -1);
  if (!let_through(st.st_mode)) {
    ::close(made);
    return refuse(st.st_mode);
  }
  return close_keeping_errno(made, reopen(made, flags & ~O_TRUNC, mode));
}

Result<UniqueFd> open_regular_file(const fs::path& path, int flags, unsigned mode) {
  std::string_view refused;
  UniqueFd fd{open_without_waiting(path.c_str(), flags, mode, /*folders=*/false, &refused)};
  if (fd.valid()) return fd;
  const int err = errno;
  // A folder keeps the system's own words.
  if (!refused.empty() && err != EISDIR) return fail(not_regular_file(refused));
  return fail_errno(err);
}

Error full_disk_error(Error cause, const fs::path& path) {
  return std::move(cause).context(fmt::format("The disk holding {} is full", path.parent_path().string()));
}

Error write_error(int err, const fs::path& path) {
  if (err != ENOSPC && err != EDQUOT) return Error::from_errno(err);
  return full_disk_error(Error::from_errno(err), path);
}

Error write_error(const std::error_code& ec, const fs::path& path) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return write_error(ec.value(), path);
  return Error::from_error_code(ec);
}

Result<void> copy_regular_file(const fs::path& from, const fs::path& to, unsigned mode) {
  auto source = TRY(open_regular_file(from, O_RDONLY));
  const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (target < 0) return fail(write_error(errno, to));
  int write_errno = 0;  // the first failed write's
  auto read = read_fd_chunks(source.get(), [&](std::string_view bytes) {
    while (!write_errno && !bytes.empty()) {
      const ssize_t n = ::write(target, bytes.data(), bytes.size());
      if (n >= 0) bytes.remove_prefix(static_cast<size_t>(n));
      else if (errno != EINTR) write_errno = errno;
    }
  });
  if (::close(target) != 0 && !write_errno) write_errno = errno;
  if (write_errno || !read) ::unlink(to.c_str());
  if (write_errno) return fail(write_error(write_errno, to));
  return read;
}

Result<void> read_file_chunks(const fs::path& path,
                              const std::function<void(std::string_view)>& chunk) {
  auto fd = TRY(open_regular_file(path, O_RDONLY));
  return read_fd_chunks(fd.get(), chunk);
}

Result<void> read_file_lines(const fs::path& path,
                             const std::function<void(std::string_view)>& line) {
  std::string pending;  // the start of a line that goes on in the next piece
  TRY_VOID(read_file_chunks(path, [&](std::string_view chunk) {
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (pending.empty()) {
        line(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        line(pending);
        pending.clear();
      }
    }
    pending.append(chunk);
  }));
  if (!pending.empty()) line(pending);
  return {};
}

Result<void> fsync_path(const fs::path& path) {
  // Without waiting: what stands there now may be a FIFO put in place of the file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail_errno(err);
  return {};
}

namespace {

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path, int* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return identity_of(st);
  if (error) *error = errno;
  return std::nullopt;
}

std::optional<FileIdentity> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

bool at_or_below(const fs::path& path, const fs::path& folder) {
  const fs::path rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

bool access_denied(int err) { return err == EACCES || err == EPERM; }

Result<FilePrefix> read_regular_file_prefix(const fs::path& path, size_t max_bytes) {
  auto fd = TRY(open_regular_file(path, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  FilePrefix out;
  // One byte past the limit tells a file of exactly max_bytes from a longer one.
  const size_t want = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  out.bytes.resize(std::min<uint64_t>(want, static_cast<uint64_t>(st.st_size) + 1));
  size_t got = 0;
  for (;;) {
    if (got == out.bytes.size()) {
      if (got >= want) break;
      out.bytes.resize(std::min(want, got + 64 * 1024));  // the file grew since fstat
    }
    ssize_t n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.whole = got <= max_bytes;
  out.bytes.resize(std::min(got, max_bytes));
  return out;
}

Result<std::string> read_file(const fs::path& path) {
  std::string out;
  TRY_VOID(read_file_chunks(path, [&out](std::string_view bytes) { out.append(bytes); }));
  return out;
}

Result<void> write_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail_errno(errno);
  auto r = write_all(fd, bytes);
  if (::close(fd) != 0 && r) return fail_errno(errno);
  return r;
}

namespace {

// Writes to a unique temp file in `temp_folder` (beside `path` when it is empty),
// fsyncs it and renames it over `path`. With `exact`, the file gets `mode` whatever
// the umask (it keeps the mode of the file it replaces); otherwise `mode` less the
// umask, as for any new file. A temp file that cannot be made or written in
// `temp_folder` (full, read-only, not ours, something in the way), or that cannot be
// renamed from there (another file system), is made beside `path` instead: the
// target's own folder may well take what the temp folder cannot.
Result<void> replace_file(const fs::path& path, std::string_view bytes, unsigned mode, bool exact,
                          const fs::path& temp_folder = {}) {
  // A rename would put a file in place of a FIFO or a device: refused, it stays.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(refusal(st.st_mode));
  fs::path tmp = temp_folder.empty() ? path : temp_folder / path.filename();
  tmp += "." + new_uuid_v4() + ".tmp";
  const bool aside = !temp_folder.empty();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exact ? 0600 : mode);
  if (fd < 0) {
    if (aside) return replace_file(path, bytes, mode, exact);
    return fail_errno(errno);
  }
  Result<void> r;
  if (exact && ::fchmod(fd, mode) != 0) r = fail_errno(errno);
  if (r) r = write_all(fd, bytes);
  if (r && ::fsync(fd) != 0) r = fail_errno(errno);
  if (::close(fd) != 0 && r) r = fail_errno(errno);
  const bool temp_written = bool(r);
  int rename_error = 0;
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = fail_errno(rename_error = errno);
  if (!r) ::unlink(tmp.c_str());
  if (aside && (!temp_written || rename_error == EXDEV)) return replace_file(path, bytes, mode, exact);
  return r;
}

}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode,
                               const fs::path& temp_folder) {
  return replace_file(path, bytes, mode, /*exact=*/false, temp_folder);
}

Result<bool> write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail_errno(errno);
  }
  Result<void> r = write_all(fd, bytes);
  if (r && ::fsync(fd) != 0) r = fail_errno(errno);
  if (::close(fd) != 0 && r) r = fail_errno(errno);
  if (!r) {
    ::unlink(path.c_str());  // created above, so ours
    return fail(r.error());
  }
  return true;
}

Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int rename_error = errno;
  if (rename_error == EEXIST) return false;
  if (rename_error != EINVAL && rename_error != ENOSYS) return fail_errno(rename_error);
  // A file system without the flag: a hard link is made only where no name is. A
  // folder cannot be linked; it keeps the rename's own error.
  struct stat st {};
  if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail_errno(rename_error);
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return fail_errno(errno);
  }
  ::unlink(from.c_str());
  return true;
}

Result<void> write_output_file(const fs::path& path, std::string_view bytes) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return write_file_atomic(path, bytes);  // none yet
  if (!S_ISREG(st.st_mode)) return write_file(path, bytes);
  // A symbolic link's target is replaced, not the link; the file keeps its mode.
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return replace_file(ec ? path : resolved, bytes, st.st_mode & 0777, /*exact=*/true);
}

namespace {

// Whether `path` is `folder` or lies below it, component by component as given.
bool path_within(const fs::path& folder, const fs::path& path) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // a trailing separator of the folder
    if (p == path.end() || *f != *p) return false;
    ++p;
  }
  return true;
}

}  // namespace

std::optional<fs::path> regular_file_within(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(target, ec) || !path_within(real_folder, target)) return std::nullopt;
  return target;
}

}  // namespace tavrin
