#include "daemon/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <unordered_map>

#include "common/fs.h"
#include "common/log.h"
#include "common/utf8.h"

namespace tavrin::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavrin::watcher";

// Held paths beyond this count make the throttle forget paths whose window has
// run out; a forgotten path behaves exactly like one never seen.
constexpr size_t kThrottlePruneAt = 4096;

// How often folders that could not be read are tried again.
constexpr std::chrono::milliseconds kRefusedRetry{1000};

constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// An entry that is whole once it appears, with no write to wait for: a symbolic
// link, or a new name of a file that exists already (a hard link).
bool complete_when_made(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1);
}

bool in_own_data_folder(std::string_view below) {
  return below == "/.tavrin" || starts_with(below, "/.tavrin/");
}

bool dropped_by_fixed_rules(std::string_view text) {
  static constexpr std::string_view kNeedles[] = {"/target/",      "\\target\\",
                                                  ".git/objects",  ".git\\objects",
                                                  ".tavrin\\backups", ".tavrin/backups"};
  for (auto needle : kNeedles)
    if (contains(text, needle)) return true;
  return ends_with(text, ".tmp");
}

// True when some component ".git" has further components after it.
bool inside_git_folder(std::string_view below) {
  size_t pos = 0;
  while (pos < below.size()) {
    size_t next = below.find('/', pos);
    if (next == std::string_view::npos) return false;
    if (below.substr(pos, next - pos) == ".git") return true;
    pos = next + 1;
  }
  return false;
}

// Git moves a branch's ref file into place as the last step of a commit (the
// message file and the reflog are written before the commit is in place).
constexpr std::string_view kRootBranchRefs = "/.git/refs/heads";

bool under_root_branch_refs(std::string_view below) {
  return starts_with(below, kRootBranchRefs) &&
         (below.size() == kRootBranchRefs.size() || below[kRootBranchRefs.size()] == '/');
}

// What the daemon stands on went, as the root's own watch reports it: the root
// itself moved or removed, or its .tavrin folder removed or moved away.
bool ground_shaken(const inotify_event& ev) {
  if (ev.mask & (IN_MOVE_SELF | IN_DELETE_SELF)) return true;
  return ev.len > 0 && (ev.mask & IN_ISDIR) && (ev.mask & (IN_DELETE | IN_MOVED_FROM)) &&
         std::string_view(ev.name) == ".tavrin";
}

// The repository's own ignore file: the walk reads it like a .gitignore.
constexpr std::string_view kRootExcludeFolder = "/.git/info";
constexpr std::string_view kRootExclude = "/.git/info/exclude";

}  // namespace

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Modified: return "Modified";
    case ChangeKind::Created: return "Created";
    case ChangeKind::Removed: return "Removed";
    case ChangeKind::GitCommit: return "GitCommit";
    case ChangeKind::BranchSwitch: return "BranchSwitch";
    case ChangeKind::Rescan: return "Rescan";
  }
  return "Unknown";
}

// ---------------------------------------------------------------------------
// EventChannel

bool EventChannel::send(WatchEvent event) {
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return false;
  queue_.push_back(std::move(event));
  not_empty_.notify_one();
  return true;
}

std::optional<WatchEvent> EventChannel::pop_locked() {
  if (rescan_) {
    WatchEvent event{std::move(*rescan_), ChangeKind::Rescan};
    rescan_.reset();
    return event;
  }
  if (queue_.empty()) {
    woken_ = false;
    return std::nullopt;
  }
  WatchEvent event = std::move(queue_.front());
  queue_.pop_front();
  not_full_.notify_one();
  return event;
}

std::optional<WatchEvent> EventChannel::receive() {
  std::unique_lock lock(mutex_);
  not_empty_.wait(lock, [&] { return closed_ || woken_ || !queue_.empty() || rescan_; });
  return pop_locked();
}

std::optional<WatchEvent> EventChannel::try_receive() { return receive_for(std::chrono::milliseconds(0)); }

std::optional<WatchEvent> EventChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  not_empty_.wait_for(lock, timeout, [&] { return closed_ || woken_ || !queue_.empty() || rescan_; });
  return pop_locked();
}

namespace {

// The nearest folder that holds both paths.
fs::path common_folder(const fs::path& a, const fs::path& b) {
  fs::path common;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end() && *i == *j; ++i, ++j) common /= *i;
  return common;
}

}  // namespace

void EventChannel::request_rescan(fs::path folder) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  rescan_ = rescan_ ? common_folder(*rescan_, folder) : std::move(folder);
  not_empty_.notify_one();
}

void EventChannel::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  not_empty_.notify_one();
}

void EventChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  not_full_.notify_all();
  not_empty_.notify_all();
}

bool EventChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t EventChannel::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// ---------------------------------------------------------------------------
// Classification

namespace {

// `path` below `folder` with its leading "/" ("" for the folder itself); nothing
// when it does not lie at or below the folder.
std::optional<std::string> text_below(const fs::path& folder, const fs::path& path) {
  std::string folder_text = lossy_utf8(folder.native());
  while (folder_text.size() > 1 && folder_text.back() == '/') folder_text.pop_back();
  if (folder_text == "/") folder_text.clear();
  std::string text = lossy_utf8(path.native());
  if (!starts_with(text, folder_text) ||
      (text.size() != folder_text.size() && text[folder_text.size()] != '/'))
    return std::nullopt;
  return text.substr(folder_text.size());
}

// What of the common git folder a linked worktree's git reads as its own: the
// refs (its branches among them) and info (the exclude file). The rest, HEAD and
// COMMIT_EDITMSG above all, is the main worktree's.
bool shared_by_every_checkout(std::string_view below_common) {
  if (below_common.empty()) return true;  // the folder itself
  const std::string_view first = below_common.substr(1, below_common.find('/', 1) - 1);
  return first == "refs" || first == "info";
}

}  // namespace

std::string text_below_root(const fs::path& root, const fs::path& path) {
  auto below = text_below(root, path);
  if (!below) return lossy_utf8(path.native());
  return below->empty() ? "/" : *below;
}

std::optional<std::string> classified_text(const fs::path& root, const std::optional<store::GitFolders>& git,
                                           const fs::path& path) {
  if (git) {
    // The own folder first: a linked worktree's lies inside the common one.
    if (auto below = text_below(git->own, path)) return "/.git" + *below;
    if (auto below = text_below(git->common, path)) {
      if (git->own != git->common && !shared_by_every_checkout(*below)) return std::nullopt;
      return "/.git" + *below;
    }
  }
  return text_below_root(root, path);
}

std::optional<ChangeKind> classify_path(std::string_view below, std::optional<ChangeKind> reported) {
  if (in_own_data_folder(below) || dropped_by_fixed_rules(below)) return std::nullopt;
  if (ends_with(below, "COMMIT_EDITMSG")) return ChangeKind::GitCommit;
  if (ends_with(below, ".git/HEAD") || ends_with(below, ".git\\HEAD")) return ChangeKind::BranchSwitch;
  if (under_root_branch_refs(below) && below.size() > kRootBranchRefs.size() &&
      !ends_with(below, ".lock"))
    return ChangeKind::GitCommit;
  if (below == kRootExclude) return reported;
  if (inside_git_folder(below)) return std::nullopt;
  return reported;
}

bool watches_folder(std::string_view below) {
  if (in_own_data_folder(below)) return false;
  std::string as_folder(below);
  if (as_folder.empty() || as_folder.back() != '/') as_folder += '/';
  if (dropped_by_fixed_rules(as_folder)) return false;
  if (inside_git_folder(as_folder.substr(0, as_folder.size() - 1)))
    return below == "/.git/refs" || under_root_branch_refs(below) || below == kRootExcludeFolder;
  return true;
}

// ---------------------------------------------------------------------------
// Throttle

std::optional<WatchEvent> Throttle::offer(WatchEvent event, Clock::time_point now) {
  // Nothing can have run out within one window of the last pruning: a burst of
  // thousands of paths costs one pass per window, not one per event.
  if (paths_.size() >= kThrottlePruneAt && (!last_prune_ || now - *last_prune_ > window_)) {
    prune(now);
    last_prune_ = now;
  }
  auto [it, inserted] = paths_.try_emplace(event.path);
  PathState& state = it->second;
  if (!inserted) {
    auto elapsed = now - state.last_passed;
    if (elapsed < Clock::duration::zero()) elapsed = Clock::duration::zero();
    if (elapsed <= window_) {
      if (!state.held) state.held_order = next_order_++;
      state.held = event.kind;
      return std::nullopt;
    }
  }
  state.last_passed = now;
  state.held.reset();
  return event;
}

std::vector<WatchEvent> Throttle::take_due(Clock::time_point now) {
  std::vector<std::pair<uint64_t, WatchEvent>> due;
  for (auto& [path, state] : paths_) {
    if (!state.held || now - state.last_passed <= window_) continue;
    due.push_back({state.held_order, WatchEvent{path, *state.held}});
    state.held.reset();
    state.last_passed = now;
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<WatchEvent> out;
  out.reserve(due.size());
  for (auto& [order, event] : due) out.push_back(std::move(event));
  return out;
}

std::optional<Throttle::Clock::time_point> Throttle::next_due() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [path, state] : paths_) {
    if (!state.held) continue;
    auto due = state.last_passed + window_ + Clock::duration(1);
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

void Throttle::prune(Clock::time_point now) {
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (!it->second.held && now - it->second.last_passed > window_) it = paths_.erase(it);
    else ++it;
  }
}

// ---------------------------------------------------------------------------
// FileWatcher

class FileWatcher::Impl {
 public:
  Impl(fs::path root, std::optional<store::GitFolders> git, std::shared_ptr<EventChannel> channel,
       std::chrono::milliseconds debounce)
      : root_(std::move(root)), git_(std::move(git)), channel_(std::move(channel)), throttle_(debounce) {}

  ~Impl() {
    stop();
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  Result<void> set_up() {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0)
      return fail(Error::from_errno(errno).context("Failed to create watcher"));
    stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd_ < 0) return fail(Error::from_errno(errno).context("Failed to create watcher"));
    int wd = ::inotify_add_watch(inotify_fd_, root_.c_str(), kWatchMask | IN_MOVE_SELF | IN_DELETE_SELF);
    if (wd < 0) return fail(Error::from_errno(errno).context("Failed to watch project root"));
    root_wd_ = wd;
    remember_folder(wd, root_);
    watch_subfolders(root_, /*scan=*/false);
    watch_git_folders();
    tell_refused();
    return {};
  }

  Result<void> run_in_thread() {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      return fail(Error(e.what()).context("Failed to start the watcher thread"));
    }
    return {};
  }

  void stop() {
    if (stop_fd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
  }

  size_t watched() const { return watched_.load(); }

 private:
  void loop() {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      timespec timeout{};
      timespec* wait = nullptr;
      auto due = throttle_.next_due();
      if (!refused_.empty() && (!due || next_retry_ < *due)) due = next_retry_;
      if (due) {
        auto left = *due - Throttle::Clock::now();
        if (left < Throttle::Clock::duration::zero()) left = Throttle::Clock::duration::zero();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = ns / 1'000'000'000;
        timeout.tv_nsec = ns % 1'000'000'000;
        wait = &timeout;
      }
      int n = ::ppoll(fds, 2, wait, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        log::error(kTarget, "Watcher error: {}", Error::from_errno(errno).message());
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) read_notifications();
      if (!refused_.empty() && Throttle::Clock::now() >= next_retry_) retry_refused();
      tell_refused();
      for (auto& event : throttle_.take_due(Throttle::Clock::now())) channel_->send(std::move(event));
    }
  }

  // Folders this user could not read (made 0700 by another, say) are watched once
  // they can be: a chmod of a folder says nothing to the watch of its parent that
  // this watcher asks for. A folder of the tree is then compared with the index
  // (a rescan: what was made, changed or removed in it meanwhile); a git folder's
  // refs are reported as a new folder's are. One line tells them all.
  void retry_refused() {
    next_retry_ = Throttle::Clock::now() + kRefusedRetry;
    std::vector<fs::path> readable;
    for (const fs::path& folder : std::vector<fs::path>(refused_.begin(), refused_.end())) {
      const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kWatchMask);
      if (wd < 0 && access_denied(errno)) continue;
      refused_.erase(folder);
      if (wd < 0) {
        report_watch_failure(folder, errno);
        continue;
      }
      remember_folder(wd, folder);
      const auto text = text_of(folder);
      const bool git_folder = text && inside_git_folder(*text);
      watch_subfolders(folder, /*scan=*/git_folder);
      if (!git_folder) channel_->request_rescan(folder);
      readable.push_back(folder);
    }
    if (!readable.empty())
      log::info(kTarget, "{}{} can be read now: watched", lossy_utf8(readable.front().native()),
                others(readable.size()));
  }

  // How a line that names the first of `count` folders tells the rest.
  static std::string others(size_t count) {
    return count > 1 ? fmt::format(" and {} other folder(s)", count - 1) : std::string();
  }

  // The folders refused since the last line told them, in one line: a tree of
  // thousands of folders this user may not read is one line, not one per folder.
  void tell_refused() {
    if (untold_refused_.empty()) return;
    log::error(kTarget, "Watcher error: cannot watch {}{}: {}", lossy_utf8(untold_refused_.front().native()),
               others(untold_refused_.size()), Error::from_errno(untold_refused_error_).message());
    untold_refused_.clear();
  }

  void read_notifications() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN)
          log::error(kTarget, "Watcher error: {}", Error::from_errno(errno).message());
        return;
      }
      if (n == 0) return;
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        handle(*ev);
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      log::error(kTarget, "Watcher error: {}",
                 "the kernel's event queue overflowed; the tree will be rescanned");
      watch_subfolders(root_, /*scan=*/false);
      watch_git_folders();
      channel_->request_rescan(root_);
      return;
    }
    auto folder = folders_.find(ev.wd);
    if (folder == folders_.end()) return;
    if (ev.wd == root_wd_ && ground_shaken(ev)) channel_->wake();
    if (ev.mask & IN_IGNORED) {
      forget_folder(ev.wd);
      return;
    }
    if (ev.len == 0) return;  // about the watched folder itself
    fs::path path = folder->second / std::string_view(ev.name);

    if (ev.mask & IN_ISDIR) {
      if (ev.mask & IN_MOVED_FROM) unwatch_tree(path);
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) watch_tree(path);
      // A folder moved away reports no event for the files inside it: its own
      // removal stands for all of them (the daemon drops what is gone below it).
      if (ev.mask & (IN_MOVED_FROM | IN_DELETE))
        if (auto text = text_of(path); text && !inside_git_folder(*text))
          deliver(std::move(path), ChangeKind::Removed);
      return;
    }
    std::optional<ChangeKind> kind;
    if (ev.mask & IN_CREATE) {
      if (complete_when_made(path)) {
        kind = ChangeKind::Created;
      } else {
        if (fresh_.size() > kThrottlePruneAt) fresh_.clear();
        fresh_.insert(path);
      }
    } else if (ev.mask & IN_CLOSE_WRITE) {
      kind = fresh_.erase(path) ? ChangeKind::Created : ChangeKind::Modified;
    } else if (ev.mask & IN_MOVED_TO) {
      fresh_.erase(path);
      kind = ChangeKind::Modified;
    } else if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) {
      fresh_.erase(path);
      kind = ChangeKind::Removed;
    }
    if (kind) deliver(std::move(path), *kind);
  }

  std::optional<std::string> text_of(const fs::path& path) const {
    return classified_text(root_, git_, path);
  }

  void deliver(fs::path path, ChangeKind reported) {
    auto text = text_of(path);
    if (!text) return;
    auto kind = classify_path(*text, reported);
    if (!kind) return;
    auto passed = throttle_.offer(WatchEvent{std::move(path), *kind}, Throttle::Clock::now());
    if (passed) channel_->send(std::move(*passed));  // a closed channel discards it
  }

  // A folder that appeared: watched with everything below it, and its files
  // reported, since they may have been written before the watch existed.
  void watch_tree(const fs::path& folder) {
    if (!watched_folder(folder)) return;
    int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kWatchMask);
    if (wd < 0) {
      report_watch_failure(folder, errno);
      return;
    }
    remember_folder(wd, folder);
    watch_subfolders(folder, /*scan=*/true);
  }

  void watch_subfolders(const fs::path& folder, bool scan) {
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
      fs::path current = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      fs::directory_iterator it(current, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        std::error_code type_ec;
        auto type = it->symlink_status(type_ec).type();
        if (type == fs::file_type::directory) {
          if (!watched_folder(entry)) continue;
          int wd = ::inotify_add_watch(inotify_fd_, entry.c_str(), kWatchMask);
          if (wd < 0) {
            report_watch_failure(entry, errno);
            continue;
          }
          remember_folder(wd, entry);
          pending.push_back(entry);
        } else if (scan && (type == fs::file_type::regular || type == fs::file_type::symlink)) {
          deliver(entry, ChangeKind::Created);
        }
      }
    }
  }

  bool watched_folder(const fs::path& folder) const {
    auto text = text_of(folder);
    return text && watches_folder(*text);
  }

  // The repository's git folders that lie outside the root, watched as the
  // root's own `.git` is: a linked worktree keeps its HEAD and COMMIT_EDITMSG
  // in a folder of its own and its branches in the common one,
  // both outside the checkout (and a project in a subfolder of a checkout has
  // the whole `.git` above it).
  void watch_git_folders() {
    if (!git_) return;
    std::vector<fs::path> folders{git_->own};
    if (git_->common != git_->own) folders.push_back(git_->common);
    for (const fs::path& folder : folders) {
      if (text_below(root_, folder) || !watched_folder(folder)) continue;  // the tree's watch has it
      int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kWatchMask);
      if (wd < 0) {
        report_watch_failure(folder, errno);
        continue;
      }
      remember_folder(wd, folder);
      watch_subfolders(folder, /*scan=*/false);
    }
  }

  void report_watch_failure(const fs::path& folder, int err) {
    if (err == ENOENT || err == ENOTDIR) return;  // gone again before we got to it
    if (access_denied(err)) {
      if (refused_.empty()) next_retry_ = Throttle::Clock::now() + kRefusedRetry;
      if (!refused_.insert(folder).second) return;  // told when first refused
      if (untold_refused_.empty()) untold_refused_error_ = err;
      untold_refused_.push_back(folder);
      return;
    }
    if (err == ENOSPC) {
      if (watch_limit_reported_) return;
      watch_limit_reported_ = true;
    }
    log::error(kTarget, "Watcher error: cannot watch {}: {}", lossy_utf8(folder.native()),
               Error::from_errno(err).message());
  }

  void remember_folder(int wd, const fs::path& folder) {
    if (auto old = folders_.find(wd); old != folders_.end()) wds_.erase(old->second);
    folders_[wd] = folder;
    wds_[folder] = wd;
    watched_.store(folders_.size());
  }

  void forget_folder(int wd) {
    auto it = folders_.find(wd);
    if (it == folders_.end()) return;
    if (auto back = wds_.find(it->second); back != wds_.end() && back->second == wd) wds_.erase(back);
    folders_.erase(it);
    watched_.store(folders_.size());
  }

  // A folder moved away: its watches and those below it go, since their paths
  // are no longer true (a move inside the tree is watched again under the new name).
  void unwatch_tree(const fs::path& folder) {
    std::vector<int> gone;
    for (auto it = wds_.lower_bound(folder); it != wds_.end() && at_or_below(it->first, folder); ++it)
      gone.push_back(it->second);
    for (int wd : gone) {
      ::inotify_rm_watch(inotify_fd_, wd);
      forget_folder(wd);
    }
    for (auto it = refused_.lower_bound(folder); it != refused_.end() && at_or_below(*it, folder);)
      it = refused_.erase(it);
  }

  fs::path root_;
  std::optional<store::GitFolders> git_;
  std::shared_ptr<EventChannel> channel_;
  Throttle throttle_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  int root_wd_ = -1;
  std::unordered_map<int, fs::path> folders_;
  std::map<fs::path, int> wds_;
  std::set<fs::path> fresh_;
  std::atomic<size_t> watched_{0};
  bool watch_limit_reported_ = false;
  std::set<fs::path> refused_;  // folders this user may not read, tried again
  std::vector<fs::path> untold_refused_;  // refused since tell_refused last spoke
  int untold_refused_error_ = 0;          // the first one's error
  Throttle::Clock::time_point next_retry_{};
  std::thread thread_;
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWatcher::~FileWatcher() = default;

Result<std::unique_ptr<FileWatcher>> FileWatcher::start(const fs::path& root,
                                                        std::shared_ptr<EventChannel> channel,
                                                        std::chrono::milliseconds debounce) {
  auto impl = std::make_unique<Impl>(root, store::git_folders(root), std::move(channel), debounce);
  TRY_VOID(impl->set_up());
  TRY_VOID(impl->run_in_thread());
  log::info(kTarget, "File watcher active on: {}", lossy_utf8(root.native()));
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

void FileWatcher::stop() { impl_->stop(); }
size_t FileWatcher::watched_folders() const { return impl_->watched(); }

}  // namespace tavrin::daemon
