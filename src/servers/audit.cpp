#include "servers/audit.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/error.h"
#include "common/fs.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/time.h"
#include "common/utf8.h"
#include "platform/home.h"
#include "servers/jsonrpc.h"
#include "store/sanitize.h"

namespace tavrin::servers {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kAuditGenesisHash(64, '0');

namespace {

constexpr const char* kTarget = "tavrin::audit";
constexpr size_t kTailChunk = 8192;

// Closes a descriptor on scope exit; closing also drops the flock.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Masks the secrets of every text in `value`, at any depth (object keys are the
// tools' own argument names and stay).
void mask_texts(json& value) {
  if (value.is_string()) {
    value = store::redact_secrets(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (json& item : value) mask_texts(item);
  }
}

// The `hash` of a log line that qualifies as a chain link, if it does.
std::optional<std::string> line_hash(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || !is_valid_utf8(line)) return std::nullopt;
  json v = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("hash");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<void> pread_all(int fd, char* out, size_t n, off_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (got == 0) return fail("unexpected end of file");
    out += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return {};
}

// The hash of the last qualifying line, read backwards from the end so that an append
// costs the same however long the log has grown. Equivalent to reading every line
// from the start and keeping the last good hash. A line longer than one block (a
// damaged tail with no line feed can be megabytes) is kept as its blocks and joined
// once, when its start is found, so the cost stays linear in the bytes read.
std::string last_chain_hash(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return kAuditGenesisHash;
  off_t pos = st.st_size;
  std::vector<std::string> later;  // the current line's bytes after this block, as read (its end first)
  auto line_ending_with = [&later](std::string_view start) {
    std::string line(start);
    for (auto it = later.rbegin(); it != later.rend(); ++it) line += *it;
    later.clear();
    return line_hash(line);
  };
  while (pos > 0) {
    size_t chunk = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(kTailChunk)));
    pos -= static_cast<off_t>(chunk);
    std::string block(chunk, '\0');
    if (!pread_all(fd, block.data(), chunk, pos)) return kAuditGenesisHash;
    size_t end = block.size();
    for (size_t nl; end > 0 && (nl = block.rfind('\n', end - 1)) != std::string::npos; end = nl) {
      std::string_view start = std::string_view(block).substr(nl + 1, end - nl - 1);
      auto h = later.empty() ? line_hash(start) : line_ending_with(start);
      if (h) return *h;
    }
    block.resize(end);
    later.push_back(std::move(block));
  }
  if (auto h = line_ending_with("")) return *h;
  return kAuditGenesisHash;
}

Result<void> ensure_log_folder(const fs::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_error_code(ec));
  // Holds the audit log: keep it private to the user.
  if (::chmod(folder.c_str(), 0700) != 0) return fail_errno(errno);
  return {};
}

// Opens the log for appending and takes its exclusive lock. `audit --clear` may
// delete the file between our open and our lock; then the lock is on a dead inode,
// so open again.
Result<int> open_locked(const fs::path& path) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail_errno(errno);
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      return fail_errno(err);
    }
    struct stat held{}, named{};
    if (attempt >= 10 || (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
                          held.st_ino == named.st_ino && held.st_dev == named.st_dev))
      return fd;
    ::close(fd);
  }
}

// Whether the file is non-empty and its last byte is not a line feed.
bool ends_mid_line(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  return pread_all(fd, &last, 1, st.st_size - 1) && last != '\n';
}

// The log this process appended to last, kept open, and what the file was when this
// process's last line went in: the same file, not written since by any other hand,
// ends with that line, whose hash is then the one to chain to. Anything else (another
// process appended, the log was cleared or edited, its mode changed) sends the append
// back to reading the file's tail. Appends of one process take turns on it.
struct KnownLog {
  fs::path path;
  int fd = -1;
  struct stat opened {};   // the file `fd` holds, as it was opened
  struct stat written {};  // the file after our last line; st_ino 0: not known
  std::string last_hash;

  void forget() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    opened = {};
    written = {};
  }
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Nothing but our own last line has touched the file since: same size, same
// modification and change times (a chmod moves the latter), same mode, and the file
// still ends with that line's hash. The times move in steps of a clock tick, so the
// end is read too: an edit of the last hash in place within the tick is seen.
bool as_we_left_it(int fd, const struct stat& now, const KnownLog& known) {
  const struct stat& written = known.written;
  if (written.st_ino == 0 || !same_file(now, written) || now.st_size != written.st_size ||
      now.st_mode != written.st_mode || now.st_mtim.tv_sec != written.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != written.st_mtim.tv_nsec ||
      now.st_ctim.tv_sec != written.st_ctim.tv_sec ||
      now.st_ctim.tv_nsec != written.st_ctim.tv_nsec)
    return false;
  const std::string end = known.last_hash + "\"}\n";
  if (now.st_size < static_cast<off_t>(end.size())) return false;
  std::string tail(end.size(), '\0');
  return pread_all(fd, tail.data(), tail.size(), now.st_size - static_cast<off_t>(end.size())) &&
         tail == end;
}

// The kept descriptor locked, when it still names the file at the path; otherwise
// none (it is closed). `held` is then what the file is now: the path's stat is the
// descriptor's own, since an open file's inode is never another file's.
int relock_known(KnownLog& known, const fs::path& path, struct stat& held) {
  if (known.fd < 0 || known.path != path) return -1;
  int rc;
  do rc = ::flock(known.fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc == 0 && ::stat(path.c_str(), &held) == 0 && same_file(held, known.opened) &&
      (held.st_mode & 0777) == (known.written.st_mode & 0777))
    return known.fd;
  known.forget();
  return -1;
}

KnownLog& known_log() {
  static KnownLog known;
  // A child made by fork shares the descriptor's lock with its parent (a flock
  // belongs to the open file, not to the process): it opens the log anew.
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      KnownLog& inherited = known_log();
      if (inherited.fd >= 0) ::close(inherited.fd);
      inherited.fd = -1;
      inherited.written = {};
    });
  });
  return known;
}

Result<AuditEntry> append_locked(const fs::path& log_path, AuditEntry entry) {
  static std::mutex mu;
  std::lock_guard turn(mu);
  KnownLog& known = known_log();
  struct stat held {};
  int fd = relock_known(known, log_path, held);
  if (fd < 0) {
    known.forget();
    TRY_VOID(ensure_log_folder(log_path.parent_path()));
    fd = TRY(open_locked(log_path));
    known.path = log_path;
    known.fd = fd;
    if (::fstat(fd, &held) != 0) held = {};
    known.opened = held;
  }
  // Unlocked however the append ends; the descriptor stays open for the next one.
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{fd};
  const bool ours = as_we_left_it(fd, held, known);
  entry.previous_hash = ours ? known.last_hash : last_chain_hash(fd);
  entry.hash = audit_entry_hash(entry);
  std::string line = !ours && ends_mid_line(fd) ? "\n" : "";
  line += audit_entry_line(entry);
  line += '\n';
  known.written = {};
  TRY_VOID(write_all(fd, line));
  if (::fstat(fd, &known.written) != 0) known.written = {};
  known.last_hash = entry.hash;
  return entry;
}

}  // namespace

fs::path audit_log_path() {
  if (auto dir = platform::user_tavrin_dir()) return *dir / "audit.log";
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return (ec ? fs::path() : cwd) / ".tavrin" / "audit.log";
}

const std::string& audit_session_id() {
  static const std::string id = new_uuid_v4();  // thread-safe one-time initialisation
  return id;
}

std::string audit_entry_hash(const AuditEntry& e) {
  Sha256 h;
  h.update(e.id);
  h.update(e.timestamp);
  h.update(e.session_id);
  h.update(e.tool);
  h.update(compact_json(e.params));
  h.update(std::to_string(e.response_bytes));
  h.update(std::to_string(e.duration_ms));
  h.update(e.project);
  h.update(e.previous_hash);
  return h.hex_digest();
}

std::string audit_entry_line(const AuditEntry& e) {
  // The compact text of an object with these keys in this order, as the JSON writer
  // gives it (texts unescaped where they need no escape, invalid UTF-8 replaced),
  // written piece by piece: an append makes no JSON object to write one line.
  std::string line;
  line.reserve(256 + e.project.size() + e.tool.size());
  auto text = [&line](std::string_view key, const std::string& value) {
    line += key;
    append_json_string(line, value);
  };
  text("{\"id\":", e.id);
  text(",\"timestamp\":", e.timestamp);
  text(",\"session_id\":", e.session_id);
  text(",\"tool\":", e.tool);
  line += ",\"params\":";
  line += compact_json(e.params);
  line += ",\"response_bytes\":";
  line += std::to_string(e.response_bytes);
  line += ",\"duration_ms\":";
  line += std::to_string(e.duration_ms);
  text(",\"project\":", e.project);
  text(",\"previous_hash\":", e.previous_hash);
  text(",\"hash\":", e.hash);
  line += '}';
  return line;
}

std::optional<AuditEntry> append_audit_entry_to(const fs::path& log_path, std::string_view tool,
                                                const json& params, uint64_t response_bytes,
                                                uint64_t duration_ms, std::string_view project) {
  AuditEntry entry;
  entry.id = new_uuid_v4();
  entry.timestamp = format_rfc3339(now_utc(), UtcSuffix::PlusZero, Fraction::Auto);
  entry.session_id = audit_session_id();
  entry.tool = std::string(tool);
  // Masked before the hash: the chain covers, and the file holds, only the masked text.
  entry.params = params;
  mask_texts(entry.params);
  entry.response_bytes = response_bytes;
  entry.duration_ms = duration_ms;
  entry.project = std::string(project);
  auto written = append_locked(log_path, std::move(entry));
  if (!written) {
    log::warn(kTarget, "audit write failed: {}", written.error().full());
    return std::nullopt;
  }
  return std::move(*written);
}

void append_audit_entry(std::string_view tool, const json& params, uint64_t response_bytes,
                        uint64_t duration_ms, std::string_view project) {
  append_audit_entry_to(audit_log_path(), tool, params, response_bytes, duration_ms, project);
}

std::optional<AuditEntry> parse_audit_entry(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  json v = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  AuditEntry e;
  auto text = [&](const char* key, std::string& dest) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return false;
    dest = it->get<std::string>();
    return true;
  };
  auto count = [&](const char* key, uint64_t& dest) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_unsigned()) return false;
    dest = it->get<uint64_t>();
    return true;
  };
  auto params = v.find("params");
  if (params == v.end()) return std::nullopt;
  e.params = *params;
  if (!text("id", e.id) || !text("timestamp", e.timestamp) || !text("session_id", e.session_id) ||
      !text("tool", e.tool) || !count("response_bytes", e.response_bytes) ||
      !count("duration_ms", e.duration_ms) || !text("project", e.project) ||
      !text("previous_hash", e.previous_hash) || !text("hash", e.hash))
    return std::nullopt;
  return e;
}

std::vector<AuditEntry> read_audit_entries(std::string_view text) {
  std::vector<AuditEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank and damaged lines fail to read as an entry and are passed over alike.
    if (auto e = parse_audit_entry(line)) out.push_back(std::move(*e));
  }
  return out;
}

bool AuditChainWalker::add(const AuditEntry& e) {
  if (verdict_.broken_at) return false;
  if (e.previous_hash != expected_ || audit_entry_hash(e) != e.hash) {
    verdict_.broken_at = verdict_.entries;
    return false;
  }
  expected_ = e.hash;
  ++verdict_.entries;
  return true;
}

AuditChainVerdict verify_audit_chain(const std::vector<AuditEntry>& entries) {
  AuditChainWalker walker;
  for (const auto& e : entries)
    if (!walker.add(e)) break;
  return walker.verdict();
}

AuditChainVerdict verify_audit_chain(std::string_view log_text) {
  return verify_audit_chain(read_audit_entries(log_text));
}

Result<AuditChainVerdict> verify_audit_log(const fs::path& log_path) {
  AuditChainWalker walker;
  TRY_VOID(read_file_lines(log_path, [&](std::string_view line) {
    if (walker.verdict().broken_at) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = parse_audit_entry(line)) walker.add(*e);
  }));
  return walker.verdict();
}

Result<bool> clear_audit_log(const fs::path& log_path) {
  for (int attempt = 0;; ++attempt) {
    int raw = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
      if (errno == ENOENT) return false;
      return fail_errno(errno);
    }
    Fd fd(raw);
    int rc;
    do rc = ::flock(fd.get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail_errno(errno);
    // Another clear may have replaced the name while we waited; lock the file it names now.
    struct stat held{}, named{};
    if (::fstat(fd.get(), &held) != 0) return fail_errno(errno);
    if (::stat(log_path.c_str(), &named) != 0) {
      if (errno == ENOENT) return false;
      return fail_errno(errno);
    }
    if (attempt < 10 && (held.st_ino != named.st_ino || held.st_dev != named.st_dev)) continue;
    if (::unlink(log_path.c_str()) != 0) return fail_errno(errno);
    return true;
  }
}

}  // namespace tavrin::servers
