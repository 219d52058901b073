#include "store/manifest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <utility>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/ids.h"
#include "common/utf8.h"
#include "store/strict_json.h"
#include "store/utils.h"

namespace tavrin::store {

namespace fs = std::filesystem;
using namespace strict_json;

namespace {

constexpr std::array<std::string_view, 11> kManifestFields{
    "id",       "name",       "version",       "root_path",        "language",
    "created_at", "last_accessed", "top_level_intent", "evolution_ledger", "tags",
    "config"};
constexpr std::array<std::string_view, 4> kEntryFields{"timestamp", "file_path", "tweak",
                                                        "reason"};
constexpr std::array<std::string_view, 7> kConfigFields{
    "watcher_debounce_ms",   "loop_guard_window_sec", "loop_guard_threshold",
    "auto_backup",           "backup_on_switch",      "max_conversation_snapshots",
    "ignored_paths"};

const RecordShape kManifestShape{"struct TavrinManifest", kManifestFields, 7};
const RecordShape kEntryShape{"struct EvolutionEntry", kEntryFields, 4};
const RecordShape kConfigShape{"struct ManifestConfig", kConfigFields, 7};

// ---- reading ---------------------------------------------------------------

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UUID text forms the manifest accepts, normalised to lower-case hyphenated.
Result<std::string> parse_uuid_text(std::string_view s) {
  std::string_view body = s;
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    body = s.substr(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    body = s.substr(1, 36);
  }
  std::string hex;
  if (body.size() == 36) {
    for (size_t i = 0; i < body.size(); ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (body[i] == '-') || (!hyphen_place && !is_hex(body[i])))
        return fail("invalid character `{}` at {}: expected hexadecimal digits in groups "
                    "8-4-4-4-12",
                    body[i], i + 1);
      if (!hyphen_place) hex += body[i];
    }
  } else if (body.size() == 32) {
    for (size_t i = 0; i < body.size(); ++i) {
      if (!is_hex(body[i]))
        return fail("invalid character `{}` at {}: expected a hexadecimal digit", body[i], i + 1);
    }
    hex = body;
  } else {
    return fail("invalid length {}: expected 32 hexadecimal digits or the hyphenated form",
                s.size());
  }
  hex = to_lower_ascii(hex);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

Result<std::string> read_uuid(const Document& doc, const Node& node) {
  if (node.kind != Node::Kind::String) return fail(invalid_type(doc, node, "a UUID string"));
  auto id = parse_uuid_text(node.text);
  if (!id) return fail(doc.error_at("UUID parsing failed: " + id.error().message(), node.end));
  return *id;
}

Result<Timestamp> read_time(const Document& doc, const Node& node) {
  if (node.kind != Node::Kind::String)
    return fail(invalid_type(doc, node, "an RFC 3339 date-time string"));
  auto t = parse_rfc3339(node.text);
  if (!t) return fail(doc.error_at(t.error().message(), node.end));
  return *t;
}

Result<EvolutionEntry> read_entry(const Document& doc, const Node& node) {
  RecordReader reader(doc, kEntryShape);
  RecordFields f = TRY(reader.fields(node));
  EvolutionEntry e;
  if (f[0]) e.timestamp = TRY(read_string(doc, *f[0]));
  if (f[1]) e.file_path = TRY(read_string(doc, *f[1]));
  if (f[2]) e.tweak = TRY(read_string(doc, *f[2]));
  if (f[3]) e.reason = TRY(read_string(doc, *f[3]));
  TRY_VOID(reader.check_missing(node, f));
  return e;
}

Result<ManifestConfig> read_config(const Document& doc, const Node& node) {
  RecordReader reader(doc, kConfigShape);
  RecordFields f = TRY(reader.fields(node));
  ManifestConfig c;
  if (f[0]) c.watcher_debounce_ms = TRY(read_u64(doc, *f[0]));
  if (f[1]) c.loop_guard_window_sec = TRY(read_u64(doc, *f[1]));
  if (f[2]) c.loop_guard_threshold = TRY(read_u32(doc, *f[2]));
  if (f[3]) c.auto_backup = TRY(read_bool(doc, *f[3]));
  if (f[4]) c.backup_on_switch = TRY(read_bool(doc, *f[4]));
  if (f[5]) c.max_conversation_snapshots = TRY(read_u32(doc, *f[5]));
  if (f[6]) c.ignored_paths = TRY(read_string_list(doc, *f[6]));
  TRY_VOID(reader.check_missing(node, f));
  return c;
}

Result<TavrinManifest> read_manifest_record(const Document& doc, const Node& node) {
  RecordReader reader(doc, kManifestShape);
  RecordFields f = TRY(reader.fields(node));
  TavrinManifest m;
  if (f[0]) m.id = TRY(read_uuid(doc, *f[0]));
  if (f[1]) m.name = TRY(read_string(doc, *f[1]));
  if (f[2]) m.version = TRY(read_string(doc, *f[2]));
  if (f[3]) m.root_path = TRY(read_string(doc, *f[3]));
  if (f[4]) m.language = TRY(read_string(doc, *f[4]));
  if (f[5]) m.created_at = TRY(read_time(doc, *f[5]));
  if (f[6]) m.last_accessed = TRY(read_time(doc, *f[6]));
  m.top_level_intent = f[7] ? TRY(read_string(doc, *f[7])) : default_top_level_intent();
  if (f[8]) m.evolution_ledger = TRY(read_list(doc, *f[8], read_entry));
  if (f[9]) m.tags = TRY(read_string_list(doc, *f[9]));
  m.config = f[10] ? TRY(read_config(doc, *f[10])) : manifest_config_default();
  TRY_VOID(reader.check_missing(node, f));
  return m;
}

// ---- files and the lock ------------------------------------------------------

fs::path tavrin_dir(const fs::path& root) { return root / ".tavrin"; }
fs::path lock_path(const fs::path& root) { return tavrin_dir(root) / "tavrin_manifest.lock"; }

// A temp name no other save uses, in .tavrin and ending ".tmp" (the watcher
// ignores such paths).
fs::path unique_temp_path(const fs::path& root) {
  return tavrin_dir(root) / ("tavrin_manifest.json." + new_uuid_v4() + ".tmp");
}

// An exclusive flock on .tavrin/tavrin_manifest.lock, held for the object's life.
// flock locks belong to the open file, so threads of one process exclude each
// other as processes do. The lock file is never removed: removing it would let
// a waiter lock an unlinked file while a newcomer locks a fresh one.
class ManifestLock {
 public:
  static Result<ManifestLock> acquire(const fs::path& root) {
    TRY_VOID(refuse_link_out(lock_path(root), root));
    auto opened = open_regular_file(lock_path(root), O_RDWR | O_CREAT);
    if (!opened)
      return fail(std::move(opened).error().context(fmt::format("Cannot open {}", lock_path(root).string())));
    const int fd = opened->release();
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail_errno(err);
    }
    return ManifestLock(fd);
  }
  ManifestLock(ManifestLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ManifestLock& operator=(ManifestLock&&) = delete;
  ~ManifestLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  }

 private:
  explicit ManifestLock(int fd) : fd_(fd) {}
  int fd_;
};

Result<TavrinManifest> read_unlocked(const fs::path& root) {
  fs::path path = manifest_path(root);
  const std::string read_failed = fmt::format("Failed to read manifest at: {}", path.string());
  // A manifest linked out of the project (to a credentials file, say) is not read.
  if (auto inside = refuse_link_out(path, root); !inside)
    return fail(std::move(inside).error().context(read_failed));
  auto bytes = read_file(path);
  if (!bytes) return fail(std::move(bytes).error().context(read_failed));
  if (!is_valid_utf8(*bytes))
    return fail(Error("stream did not contain valid UTF-8").context(read_failed));
  auto manifest = parse_manifest(*bytes);
  if (!manifest)
    return fail(std::move(manifest).error().context(
        fmt::format("Invalid JSON in manifest: {}", path.string())));
  return manifest;
}

// Writes, fsyncs and closes a new file at `tmp`; removes it again on failure.
Result<void> write_temp(const fs::path& tmp, std::string_view text) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail_errno(errno);
  auto r = write_all(fd, text);
  if (r && ::fsync(fd) != 0) r = fail_errno(errno);
  if (::close(fd) != 0 && r) r = fail_errno(errno);
  if (!r) ::unlink(tmp.c_str());
  return r;
}

// Temp files that a killed save left in .tavrin. A manifest temp is always stale
// here, since every manifest save holds the lock that the caller holds now; another
// file's temp (session_context.md's, say) is taken as stale once it is a minute
// old, as no save of those small files lasts that long.
void remove_stale_temps(const fs::path& root) {
  constexpr auto kStaleAfter = std::chrono::minutes(1);
  const std::string manifest_prefix = manifest_path(root).filename().string() + ".";
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(tavrin_dir(root), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_ec;
    if (!name.ends_with(".tmp") || !it->is_regular_file(entry_ec)) continue;
    bool stale = name.starts_with(manifest_prefix);
    if (!stale) {
      auto modified = it->last_write_time(entry_ec);
      stale = !entry_ec && now - modified > kStaleAfter;
    }
    if (stale) ::unlink(it->path().c_str());  // a failure only leaves it for the next save
  }
}

// How far a save waits for the disk. Either way the manifest is replaced
// atomically by a file whose bytes are synced before the rename, so a crash
// leaves the old manifest or the new one, whole. A durable save also syncs the
// folder, so that the new one is certain to survive: a lost ledger entry or
// setting would be lost for good. A lost access stamp is not worth that second
// sync on every load (every bridge request makes one).
enum class SaveSync { Durable, AccessStampOnly };

// The save itself; the caller holds the lock.
Result<void> save_unlocked(const TavrinManifest& manifest, const fs::path& root,
                           const fs::path& tmp, SaveSync sync = SaveSync::Durable) {
  auto text = serialize_manifest(manifest);
  if (!text) return fail(std::move(text).error().context("Failed to serialize manifest"));
  fs::path path = manifest_path(root);
  TRY_VOID_CTX(refuse_link_out(path, root), "Failed to rename manifest into place: {}",
               path.string());
  remove_stale_temps(root);
  TRY_VOID_CTX(write_temp(tmp, *text), "Failed to write temp manifest: {}", tmp.string());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    // Unlike a fixed temp name, a unique one left behind would never be reused.
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(err).context(
        fmt::format("Failed to rename manifest into place: {}", path.string())));
  }
  // Make the rename itself durable; the data is already safe, so a failure to
  // sync the folder does not undo a save that readers can already see.
  if (sync == SaveSync::Durable) (void)fsync_path(tavrin_dir(root));
  return {};
}

// The failure of an operation that would save through `tmp` to take the lock. A
// lock that could not be made means that no file can be made in .tavrin: reported
// as the operation's own failure to write its temp file. Something that stands at
// the lock's path (a FIFO, a folder, a link out of the project) is the fault itself,
// and is named alone ("Cannot open {lock}" over what is wrong with it).
Error lock_failure(Error cause, const fs::path& root, const fs::path& tmp) {
  if (struct stat st {}; ::lstat(lock_path(root).c_str(), &st) == 0) return cause;
  return std::move(cause).context(fmt::format("Failed to write temp manifest: {}", tmp.string()));
}

// Takes the lock for an operation on `root`, as lock_failure tells its failure.
Result<ManifestLock> lock_for_load(const fs::path& root) {
  auto lock = ManifestLock::acquire(root);
  if (lock) return lock;
  // Most often .tavrin is missing, and then so is the manifest: say that.
  TRY_VOID(read_unlocked(root));
  return fail(lock_failure(std::move(lock).error(), root, unique_temp_path(root)));
}

// A read-modify-write under the lock, stamping last_accessed.
Result<TavrinManifest> update_locked(const fs::path& root,
                                     const std::function<Result<void>(TavrinManifest&)>& edit,
                                     SaveSync sync) {
  ManifestLock lock = TRY(lock_for_load(root));
  TavrinManifest m = TRY(read_unlocked(root));
  m.last_accessed = now_utc();
  TRY_VOID(edit(m));
  TRY_VOID(save_unlocked(m, root, unique_temp_path(root), sync));
  return m;
}

}  // namespace

const std::string& default_top_level_intent() {
  static const std::string text =
      "A universal persistent memory layer and context compiler for AI coding agents.";
  return text;
}

ManifestConfig manifest_config_default() { return ManifestConfig{}; }

TavrinManifest new_manifest(std::string name, fs::path root_path, std::string language) {
  Timestamp now = now_utc();
  TavrinManifest m;
  m.id = new_uuid_v4();
  m.name = std::move(name);
  m.version = "1.0.0";
  m.root_path = std::move(root_path);
  m.language = std::move(language);
  m.created_at = now;
  m.last_accessed = now;
  m.top_level_intent = default_top_level_intent();
  m.config = manifest_config_default();
  return m;
}

fs::path manifest_path(const fs::path& root) { return tavrin_dir(root) / "tavrin_manifest.json"; }

Result<TavrinManifest> parse_manifest(std::string_view text) {
  Document doc = TRY(Document::parse(text));
  return read_manifest_record(doc, doc.root());
}

Result<std::string> serialize_manifest(const TavrinManifest& m) {
  if (!is_valid_utf8(m.root_path.native()))
    return fail("path contains invalid UTF-8 characters");
  using ordered_json = nlohmann::ordered_json;
  ordered_json ledger = ordered_json::array();
  for (const EvolutionEntry& e : m.evolution_ledger) {
    ordered_json entry = ordered_json::object();
    entry["timestamp"] = e.timestamp;
    entry["file_path"] = e.file_path;
    entry["tweak"] = e.tweak;
    entry["reason"] = e.reason;
    ledger.push_back(std::move(entry));
  }
  ordered_json config = ordered_json::object();
  config["watcher_debounce_ms"] = m.config.watcher_debounce_ms;
  config["loop_guard_window_sec"] = m.config.loop_guard_window_sec;
  config["loop_guard_threshold"] = m.config.loop_guard_threshold;
  config["auto_backup"] = m.config.auto_backup;
  config["backup_on_switch"] = m.config.backup_on_switch;
  config["max_conversation_snapshots"] = m.config.max_conversation_snapshots;
  config["ignored_paths"] = m.config.ignored_paths;
  ordered_json j = ordered_json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["version"] = m.version;
  j["root_path"] = m.root_path.native();
  j["language"] = m.language;
  j["created_at"] = format_rfc3339(m.created_at, UtcSuffix::Z);
  j["last_accessed"] = format_rfc3339(m.last_accessed, UtcSuffix::Z);
  j["top_level_intent"] = m.top_level_intent;
  j["evolution_ledger"] = std::move(ledger);
  j["tags"] = m.tags;
  j["config"] = std::move(config);
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // A text field that is not UTF-8; strip the library's "[json.exception...]" tag.
    std::string what = e.what();
    if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    return fail(std::move(what));
  }
}

Result<TavrinManifest> read_manifest(const fs::path& root) { return read_unlocked(root); }

Result<TavrinManifest> load_manifest(const fs::path& root) {
  return update_locked(
      root, [](TavrinManifest&) -> Result<void> { return {}; }, SaveSync::AccessStampOnly);
}

Result<void> save_manifest(const TavrinManifest& manifest, const fs::path& root) {
  fs::path tmp = unique_temp_path(root);
  // Serialising first keeps "nothing touched" true for a record that cannot be written.
  auto text = serialize_manifest(manifest);
  if (!text) return fail(std::move(text).error().context("Failed to serialize manifest"));
  auto lock = ManifestLock::acquire(root);
  if (!lock) return fail(lock_failure(std::move(lock).error(), root, tmp));
  return save_unlocked(manifest, root, tmp);
}

Result<TavrinManifest> update_manifest(const fs::path& root,
                                       const std::function<Result<void>(TavrinManifest&)>& edit) {
  return update_locked(root, edit, SaveSync::Durable);
}

Result<TavrinManifest> update_or_create_manifest(
    const fs::path& root,
    const std::function<Result<TavrinManifest>(Result<TavrinManifest> stored)>& decide) {
  fs::path tmp = unique_temp_path(root);
  auto lock = ManifestLock::acquire(root);
  if (!lock) return fail(lock_failure(std::move(lock).error(), root, tmp));
  TavrinManifest m = TRY(decide(read_unlocked(root)));
  TRY_VOID(save_unlocked(m, root, tmp));
  return m;
}

Result<fs::path> keep_damaged_manifest(const fs::path& root) {
  const fs::path path = manifest_path(root);
  const std::string failed = fmt::format("Failed to keep the damaged manifest: {}", path.string());
  if (auto inside = refuse_link_out(path, root); !inside)
    return fail(std::move(inside).error().context(failed));
  auto bytes = read_file(path);
  if (!bytes) return fail(std::move(bytes).error().context(failed));
  const std::string stem =
      path.filename().string() + ".damaged-" + format_utc(now_utc(), "%Y%m%d_%H%M%S");
  for (int n = 1;; ++n) {
    fs::path copy = path.parent_path() / (n == 1 ? stem : fmt::format("{}-{}", stem, n));
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;  // an earlier copy keeps its name
    if (fd < 0) return fail(Error::from_errno(errno).context(failed));
    auto written = write_all(fd, *bytes);
    if (written && ::fsync(fd) != 0) written = fail_errno(errno);
    if (::close(fd) != 0 && written) written = fail_errno(errno);
    if (!written) {
      ::unlink(copy.c_str());
      return fail(std::move(written).error().context(failed));
    }
    return copy;
  }
}

}  // namespace tavrin::store
