#include "daemon/daemon.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>

#include "common/console.h"
#include "common/fs.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/utf8.h"
#include "daemon/loop_guard.h"
#include "daemon/watcher.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "store/parser.h"
#include "store/utils.h"

namespace tavrin::daemon {

namespace fs = std::filesystem;
using console::Color;
using console::styled;

namespace {

constexpr std::string_view kWatcherTarget = "tavrin::watcher";
constexpr std::string_view kGitTarget = "tavrin::git";
constexpr size_t kLedgerLimit = 50;
// A commit event records at most this many commits (a checkout of a far branch
// must not pour its history into the index).
constexpr size_t kMaxCommitsPerEvent = 100;
// inotify and the clocks need a finite window; no sane setting comes near it.
constexpr uint64_t kMaxDebounceMs = 24ull * 3600 * 1000;

std::string display(const fs::path& path) { return lossy_utf8(path.native()); }

// Closes a descriptor at scope end.
struct Fd {
  int fd = -1;
  explicit Fd(int d) : fd(d) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// ---------------------------------------------------------------------------
// libgit2

void ensure_libgit2() {
  [[maybe_unused]] static const int initialised = git_libgit2_init();
}

struct GitFree {
  void operator()(git_repository* p) const { git_repository_free(p); }
  void operator()(git_reference* p) const { git_reference_free(p); }
  void operator()(git_commit* p) const { git_commit_free(p); }
  void operator()(git_revwalk* p) const { git_revwalk_free(p); }
};
template <typename T>
using GitPtr = std::unique_ptr<T, GitFree>;

std::string git_error_text() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "an unknown git error occurred";
}

std::string oid_text(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

GitPtr<git_repository> open_repository(const fs::path& root) {
  ensure_libgit2();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, root.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr) != 0)
    return nullptr;
  return GitPtr<git_repository>(raw);
}

struct CommitFacts {
  std::string id;
  std::string summary;
  std::string author;
};

CommitFacts commit_facts(git_commit* commit) {
  CommitFacts facts;
  facts.id = oid_text(*git_commit_id(commit));
  const char* summary = git_commit_summary(commit);
  if (summary && is_valid_utf8(summary)) facts.summary = summary;
  const git_signature* author = git_commit_author(commit);
  facts.author = author && author->name && is_valid_utf8(author->name) ? author->name : "unknown";
  return facts;
}

Result<bool> commit_recorded(const store::DatabasePool& pool, const std::string& id) {
  auto row = TRY(pool.query_optional(
      "SELECT 1 FROM memory_units WHERE unit_type = 'git_commit' AND sha256 = ?1 LIMIT 1", id));
  return row.has_value();
}

Result<void> record_commit(const store::DatabasePool& pool, const CommitFacts& facts) {
  std::string now = format_rfc3339(now_utc(), UtcSuffix::PlusZero);
  TRY_VOID(pool.execute(
      "INSERT OR IGNORE INTO memory_units (id, unit_type, symbol_name, language, content, sha256, "
      "created_at, updated_at) VALUES (?1, 'git_commit', ?2, 'git', ?3, ?4, ?5, ?5)",
      new_uuid_v4(), facts.summary,
      fmt::format("commit {}\nAuthor: {}\n\n{}", facts.id, facts.author, facts.summary), facts.id,
      now));
  console::print("  {} Indexed commit: {} — {}\n", styled("⚡", Color::BrightYellow),
                 styled(facts.id.substr(0, 8), Color::Yellow), styled(facts.summary).bold());
  log::debug(kGitTarget, "Indexed git commit {}: {}", facts.id, facts.summary);
  return {};
}

// ---------------------------------------------------------------------------
// File changes

// The bytes of a regular file inside the root. A FIFO would block the daemon,
// and a link may lead out of the project, whose files are never indexed.
std::optional<std::string> read_indexable(const fs::path& root, const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path target = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    auto rel = target.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  }
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

std::string relative_text(const fs::path& root, const fs::path& path) {
  std::string below = text_below_root(root, path);
  std::string whole = display(path);
  if (below != whole && below.size() > 1) return below.substr(1);
  return whole;
}

std::string tweak_text(const std::string& rel, int64_t before, int64_t after) {
  if (before < after) return fmt::format("`{}` — added {} symbol(s)", rel, after - before);
  if (before > after) return fmt::format("`{}` — removed {} symbol(s)", rel, before - after);
  return fmt::format("`{}` — modified (symbols unchanged)", rel);
}

void append_ledger_entry(const fs::path& root, store::EvolutionEntry entry) {
  auto saved = store::update_manifest(root, [&](store::TavrinManifest& m) -> Result<void> {
    auto& ledger = m.evolution_ledger;
    ledger.push_back(entry);
    if (ledger.size() > kLedgerLimit)
      ledger.erase(ledger.begin(), ledger.begin() + static_cast<long>(ledger.size() - kLedgerLimit));
    return {};
  });
  // The change itself is indexed; only its ledger line is lost.
  if (!saved) log::debug(kWatcherTarget, "Ledger entry not saved: {}", saved.error().full());
}

// ---------------------------------------------------------------------------
// The lock

// An exclusive flock of the project's .tavrin folder, held while the lock file
// is examined and replaced.
Result<Fd> lock_data_folder(const fs::path& root) {
  fs::path folder = root / ".tavrin";
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return fail(Error::from_errno(errno).context(
      fmt::format("Cannot open {}", display(folder))));
  while (::flock(dir.fd, LOCK_EX) != 0) {
    if (errno != EINTR)
      return fail(Error::from_errno(errno).context(fmt::format("Cannot lock {}", display(folder))));
  }
  return dir;
}

Result<void> write_new_lock(const fs::path& lock, int fd) {
  if (auto written = write_all(fd, std::to_string(::getpid())); !written) {
    ::unlink(lock.c_str());
    return written;
  }
  return {};
}

// ---------------------------------------------------------------------------
// The event loop

class Daemon {
 public:
  Daemon(fs::path root, store::DatabasePool pool, LoopGuard guard, CommitWindow commits)
      : root_(std::move(root)), pool_(std::move(pool)), guard_(std::move(guard)),
        commits_(std::move(commits)) {}

  void sync_brain() { own_writes_.remember(context::brain_sync_all_recorded(root_)); }

  void handle(const WatchEvent& event) {
    const bool file_change = event.kind == ChangeKind::Modified || event.kind == ChangeKind::Created;
    if (file_change && own_writes_.holds_own_bytes(event.path)) {
      log::trace(kWatcherTarget, "Own write: {}", display(event.path));
      return;
    }
    const std::string key = display(event.path);
    if (guard_.record_and_check(key)) {
      guard_.pause_and_reset(key);
      return;
    }
    switch (event.kind) {
      case ChangeKind::Removed:
        log::debug(kWatcherTarget, "Deleted: {}", key);
        return;
      case ChangeKind::BranchSwitch:
        console::print("  Git branch switched - run tavrin restore for updated context\n");
        return;
      case ChangeKind::GitCommit:
        console::print("  New git commit detected\n");
        if (auto done = index_git_commit(root_, pool_, commits_); !done)
          log::error(kWatcherTarget, "Git index error: {}", done.error().full());
        sync_brain();
        console::print("  Brain synced after commit -- all agents updated\n");
        return;
      case ChangeKind::Modified:
      case ChangeKind::Created:
        if (auto done = process_file_change(root_, pool_, event.path); !done) {
          log::error(kWatcherTarget, "Error processing {}: {}", key, done.error().full());
          return;
        }
        sync_brain();
        return;
    }
  }

  void run(EventChannel& channel) {
    while (auto event = channel.receive()) {
      try {
        handle(*event);
      } catch (const std::exception& e) {  // one event's failure never ends the daemon
        log::error(kWatcherTarget, "Error processing {}: {}", display(event->path), e.what());
      }
    }
  }

 private:
  fs::path root_;
  store::DatabasePool pool_;
  LoopGuard guard_;
  CommitWindow commits_;
  OwnWrites own_writes_;
};

fs::path resolved_root(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (!ec) return canonical;
  return fs::absolute(root, ec).lexically_normal();
}

std::string normalised(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return lossy_utf8((ec ? path : absolute).lexically_normal().native());
}

}  // namespace

// ---------------------------------------------------------------------------

fs::path watcher_lock_path(const fs::path& root) { return root / ".tavrin" / "watcher.lock"; }

std::optional<uint32_t> parse_lock_pid(std::string_view text) {
  std::string trimmed(trim_unicode(text));
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool pid_is_running(uint32_t pid) {
  if (pid == 0 || pid == static_cast<uint32_t>(::getpid())) return false;
  std::string entry = "/proc/" + std::to_string(pid);
  struct stat st;
  return ::stat(entry.c_str(), &st) == 0;
}

std::optional<uint32_t> running_watcher_pid(const fs::path& root) {
  auto text = read_file(watcher_lock_path(root));
  if (!text) return std::nullopt;
  auto pid = parse_lock_pid(*text);
  if (!pid || !pid_is_running(*pid)) return std::nullopt;
  return pid;
}

Result<void> acquire_watcher_lock(const fs::path& root) {
  const fs::path lock = watcher_lock_path(root);
  Fd folder = TRY(lock_data_folder(root));
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd file{::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (file.fd >= 0) return write_new_lock(lock, file.fd);
    last_error = errno;
    if (last_error != EEXIST) break;
    if (auto text = read_file(lock)) {
      if (auto pid = parse_lock_pid(*text)) {
        if (pid_is_running(*pid)) return fail("Watcher daemon is already running under PID: {}", *pid);
        log::warn(kWatcherTarget, "Stale watcher lock found for dead PID {}. Evicting lock.", *pid);
      }
    }
    ::unlink(lock.c_str());  // a failure shows in the next attempt
  }
  return fail(Error::from_errno(last_error).context(
      fmt::format("Cannot write watcher lock {}", display(lock))));
}

void OwnWrites::remember(const std::vector<context::WrittenFile>& files) {
  for (const auto& file : files) digests_[normalised(file.path)] = sha256_hex(file.bytes);
}

bool OwnWrites::holds_own_bytes(const fs::path& path) const {
  auto it = digests_.find(normalised(path));
  if (it == digests_.end()) return false;
  auto bytes = read_file(path);
  return bytes && sha256_hex(*bytes) == it->second;
}

CommitWindow commit_window(const fs::path& root, Timestamp started) {
  CommitWindow window;
  window.started_at = unix_seconds(started);
  if (auto repo = open_repository(root)) {
    git_oid head;
    if (git_reference_name_to_id(&head, repo.get(), "HEAD") == 0) window.head_at_start = oid_text(head);
  }
  return window;
}

Result<size_t> index_git_commit(const fs::path& root, const store::DatabasePool& pool,
                                const CommitWindow& window) {
  auto repo = open_repository(root);
  if (!repo) {
    log::warn(kGitTarget, "Git repo not found: {}", git_error_text());
    return size_t{0};
  }
  git_reference* head_raw = nullptr;
  int rc = git_repository_head(&head_raw, repo.get());
  if (rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND) return size_t{0};  // no commit yet
  if (rc != 0) return fail(git_error_text());
  GitPtr<git_reference> head(head_raw);
  const git_oid* target = git_reference_target(head.get());
  if (!target) return size_t{0};

  // HEAD's commit, then those behind it that this run has not seen yet, newest first.
  std::vector<git_oid> candidates{*target};
  git_revwalk* walk_raw = nullptr;
  if (git_revwalk_new(&walk_raw, repo.get()) == 0) {
    GitPtr<git_revwalk> walk(walk_raw);
    git_revwalk_sorting(walk.get(), GIT_SORT_TIME);
    if (git_revwalk_push(walk.get(), target) == 0) {
      git_oid start;
      // A start commit that has gone since (rewritten history) is simply not hidden.
      if (window.head_at_start && git_oid_fromstr(&start, window.head_at_start->c_str()) == 0)
        git_revwalk_hide(walk.get(), &start);
      git_oid oid;
      while (candidates.size() < kMaxCommitsPerEvent && git_revwalk_next(&oid, walk.get()) == 0) {
        if (git_oid_equal(&oid, target)) continue;
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo.get(), &oid) != 0) break;
        GitPtr<git_commit> commit(raw);
        if (git_commit_time(commit.get()) < window.started_at) break;
        candidates.push_back(oid);
      }
    }
  }

  size_t recorded = 0;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo.get(), &*it) != 0) return fail(git_error_text());
    GitPtr<git_commit> commit(raw);
    CommitFacts facts = commit_facts(commit.get());
    if (TRY(commit_recorded(pool, facts.id))) continue;
    TRY_VOID(record_commit(pool, facts));
    ++recorded;
  }
  return recorded;
}

Result<void> process_file_change(const fs::path& root, const store::DatabasePool& pool,
                                 const fs::path& path) {
  auto bytes = read_indexable(root, path);
  if (!bytes) return {};
  const std::string hash = sha256_hex(*bytes);

  // A failed look-up counts as a file seen for the first time.
  std::optional<std::string> stored_hash;
  int64_t stored_units = 0;
  if (auto h = store::stored_file_hash(pool, path)) stored_hash = *h;
  if (auto n = pool.query_one("SELECT COUNT(*) FROM memory_units WHERE file_path = ?1",
                              store::file_path_text(path)))
    stored_units = n->int64(0);
  if (stored_units > 0 && stored_hash == hash) {
    log::debug(kWatcherTarget, "Unchanged: {}", display(path));
    return {};
  }
  const int64_t before = stored_units > 0 ? stored_units - 1 : 0;

  const std::string rel = relative_text(root, path);
  std::vector<store::Symbol> symbols = store::extract_symbols_from_text(path, *bytes);
  const auto after = static_cast<int64_t>(symbols.size());
  console::print("  {} {} ({} symbol(s))\n", styled("↺", Color::Cyan), styled(rel).bold(), after);

  store::PreparedFile prepared = store::prepare_file_units(path, *bytes, hash, symbols);
  TRY_VOID(pool.with_connection(
      [&](store::Connection& conn) { return store::store_prepared_file(conn, prepared); }));

  append_ledger_entry(root, store::EvolutionEntry{
                                format_utc(now_utc(), "%Y-%m-%d %H:%M UTC"),
                                rel,
                                tweak_text(rel, before, after),
                                "Detected by tavrin watch file-change pipeline",
                            });
  return {};
}

Result<void> run_watcher(const fs::path& given_root) {
  const fs::path root = resolved_root(given_root);
  TRY_VOID(acquire_watcher_lock(root));
  const CommitWindow commits = commit_window(root, now_utc());

  auto manifest = store::load_manifest(root);
  if (!manifest)
    return fail(std::move(manifest).error().context("Cannot start watcher: manifest not found"));
  const store::ManifestConfig config = manifest->config;
  const uint64_t debounce = std::min(config.watcher_debounce_ms, kMaxDebounceMs);

  if (config.auto_backup) {
    log::info(kWatcherTarget, "Auto-backup before watch start …");
    TRY_VOID(store::backup_workspace(root));
  }
  console::print("  {} Debounce: {}ms  |  Loop guard: {}× in {}s\n", styled("cfg").dimmed(),
                 config.watcher_debounce_ms, config.loop_guard_threshold,
                 config.loop_guard_window_sec);

  auto channel = std::make_shared<EventChannel>();
  auto watcher = TRY(FileWatcher::start(root, channel,
                                        std::chrono::milliseconds(static_cast<int64_t>(debounce))));
  LoopGuard guard(window_from_config(config.loop_guard_window_sec), config.loop_guard_threshold);
  // The schema is applied (a no-op when present) so that a project whose index
  // was never built still gets its changes recorded.
  auto pool = TRY(store::apply_local_schema(root));

  console::print("\n  {} Watching for changes. Press {} to stop.\n\n", styled("👁", Color::Cyan),
                 styled("Ctrl-C").bold());
  Daemon daemon(root, std::move(pool), std::move(guard), commits);
  daemon.sync_brain();
  console::print("  Brain synced -- TAVRIN_CONTEXT.md, CLAUDE.md, .cursorrules, KI updated\n");
  daemon.run(*channel);
  return {};
}

}  // namespace tavrin::daemon
