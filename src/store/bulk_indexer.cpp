#include "store/bulk_indexer.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/fs.h"
#include "common/log.h"
#include "common/time.h"
#include "store/busy_retry.h"
#include "store/index_swap.h"
#include "store/local_index.h"
#include "store/new_index.h"
#include "store/parser.h"
#include "store/source_file.h"
#include "store/utils.h"

namespace tavrin::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tavrin::search";

// Source bytes that workers may be parsing at once: a syntax tree takes many times
// its text (up to about 60 times for minified code), so this, not the thread
// count, bounds the parsers' memory. A file of the largest size parsed is taken
// alone.
constexpr uint64_t kParseBudgetBytes = kMaxSymbolFileBytes;
// Finished files waiting for a writer: at most this many per worker, and no new
// file is started while those waiting hold more than the bytes.
constexpr size_t kQueuedPerWorker = 16;
constexpr size_t kQueuedBytes = 16 * 1024 * 1024;
// Files pass between the workers and the writer in groups, so that the lock they share
// is taken a few times per group rather than per file: a worker takes up to this many
// files at once, as long as they add up to at most the bytes, and hands their results
// over together; the writer takes up to a quarter of the queue at once.
constexpr size_t kClaimFiles = 16;
constexpr uint64_t kClaimBytes = 64 * 1024;
// Files stored and waiting for the full-text thread: at most this many, and the
// writer waits while those hold more than kQueuedBytes. They are handed over at
// most kFullTextGroup at once.
constexpr size_t kFullTextQueue = 256;
constexpr size_t kFullTextGroup = 64;

// An existing index: after this much time holding the write lock, the writer
// leaves it free for kPauseForOthers.
constexpr std::chrono::milliseconds kHoldBeforePause{500};
constexpr std::chrono::milliseconds kPauseForOthers{150};

// The processors this process may run on (taskset and cgroups included).
size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// One file's result: what the writer stores, or nothing when it could not be read.
struct Prepared {
  bool readable = false;
  PreparedFile units;
};

// About what a prepared file holds in memory.
size_t held_bytes(const PreparedFile& file) {
  size_t bytes = sizeof file + file.path_text.size() + file.content.size();
  for (const PreparedSymbol& s : file.symbols)
    bytes += sizeof s + s.id.size() + s.name.size() + s.signature.size() + s.doc.size();
  return bytes;
}

// Everything but the database write: one read of the file for its hash, its
// symbols and its stored text. One file never ends the run: one whose extraction
// runs out of memory is kept with no symbols, and one that cannot even be kept
// so is skipped like an unreadable file.
Prepared prepare(const fs::path& path) {
  Prepared p;
  try {
    auto source = read_source_file(path);
    if (!source) return p;
    try {
      auto symbols = extract_symbols_from_source(path, *source);
      p.units = prepare_source_units(path, *source, source->hash, symbols);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "{}: {}; indexed without symbols", path.string(), e.what());
      p.units = prepare_source_units(path, *source, source->hash, {});
    }
    p.readable = true;
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "{}: {}; not indexed", path.string(), e.what());
    p = Prepared{};
  }
  return p;
}

// Workers prepare files largest first and hand them over in completion order.
//
// Files may be added while the workers run (a walk of the tree finds them): a
// worker takes the largest of those waiting, so the largest-first order holds for
// what has been found, and workers start on the first files found instead of
// after the walk.
//
// Each round of the shared lock, and above all each wake of a thread, costs system calls;
// on an oversubscribed machine a thread preempted while holding the lock stalls all the
// others. So files pass in groups (kClaimFiles), and a wake is made only where the woken
// thread can proceed, and rarely. On a tree of small files the writer is the bottleneck:
// the finished files fill their queue and the workers wait. The writer wakes one of them
// only once the queue has drained to half, and each worker that takes files wakes the next
// only while there is room for more, so the workers refill the queue together. Waking every
// waiting worker for each file taken made them race for the one free place, most going back
// to sleep, in a storm of system calls that grew with the number of processors.
class PreparedStream {
 public:
  explicit PreparedStream(size_t threads) : max_queued_(kQueuedPerWorker * threads) {
    for (size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }
  // Every file at once, and no more.
  PreparedStream(const std::vector<fs::path>& files, size_t threads) : PreparedStream(threads) {
    add(files);
    close();
  }

  ~PreparedStream() {
    stop();
    workers_.clear();  // joins
  }

  // Adds files to prepare; their sizes are read here, before the lock is taken.
  void add(const std::vector<fs::path>& files) {
    std::vector<uint64_t> sizes(files.size());
    for (size_t i = 0; i < files.size(); ++i) sizes[i] = parse_cost(files[i]);
    bool wake_worker;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < files.size(); ++i) {
        waiting_.push_back(Waiting{sizes[i], files_.size()});
        files_.push_back(files[i].native());
        std::push_heap(waiting_.begin(), waiting_.end());
      }
      added_.store(files_.size(), std::memory_order_relaxed);
      wake_worker = claim_wake();
    }
    if (wake_worker) space_.notify_one();
  }
  // No more files come.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    space_.notify_all();
    ready_.notify_all();
  }
  // Hands over nothing more, and the workers leave once done with the files they
  // hold (the writer stopped early, or the caller gave up). Any thread may call it.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = closed_ = true;
    }
    space_.notify_all();
    ready_.notify_all();
  }

  // The files added so far.
  size_t total() const { return added_.load(std::memory_order_relaxed); }

  // Whether next() has a finished file at hand, without waiting or taking the lock.
  bool has_in_hand() const { return !taken_.empty(); }

  // The next finished file; none once every file has been handed over.
  std::optional<Prepared> next() {
    if (taken_.empty() && !take()) return std::nullopt;
    Prepared out = std::move(taken_.front());
    taken_.pop_front();
    return out;
  }

 private:
  // A file not yet taken; the heap's top is the largest, the first added among equals.
  struct Waiting {
    uint64_t size;
    size_t index;  // in files_
    bool operator<(const Waiting& o) const {
      return size != o.size ? size < o.size : index > o.index;
    }
  };

  // What the file costs the parser: a large file is streamed, never held.
  static uint64_t parse_cost(const fs::path& file) {
    std::error_code ec;
    uint64_t size = fs::file_size(file, ec);
    return ec ? 0 : size > kMaxSymbolFileBytes ? kLargeFileWindowBytes : size;
  }

  bool all_handed() const { return stopped_ || (closed_ && handed_ == files_.size()); }

  // Moves finished files from the queue to the writer's own, waiting for one when there is
  // none; false once every file has been handed over.
  bool take() {
    bool wake_worker = false;
    {
      std::unique_lock lock(mu_);
      while (queue_.empty() && !all_handed()) {
        writer_waiting_ = true;
        ready_.wait(lock);
      }
      writer_waiting_ = false;
      if (queue_.empty() || stopped_) return false;
      size_t n = std::min(queue_.size(), std::max<size_t>(1, max_queued_ / 4));
      for (size_t i = 0; i < n; ++i) {
        queued_bytes_ -= held_bytes(queue_.front().units);
        taken_.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      handed_ += n;
      wake_worker = queue_.size() + preparing_ <= max_queued_ / 2 &&
                    queued_bytes_ <= kQueuedBytes / 2 && claim_wake();
    }
    if (wake_worker) space_.notify_one();
    return true;
  }

  bool nothing_to_claim() const { return stopped_ || (closed_ && waiting_.empty()); }

  // Whether a worker may take the next file: there is one, the parse budget has room for
  // it, and the finished files leave room for its result.
  bool may_start() const {
    if (nothing_to_claim()) return true;  // to leave
    return !waiting_.empty() && fits(waiting_.front().size) &&
           queue_.size() + preparing_ < max_queued_ && queued_bytes_ < kQueuedBytes;
  }
  bool fits(uint64_t cost) const {
    return in_flight_ == 0 || in_flight_ + cost <= kParseBudgetBytes;
  }

  // Under the lock: true, and a wake counted as on its way, when a waiting worker should be
  // woken (one may start and none is being woken already). The caller then notifies one,
  // after letting go of the lock so that the woken worker does not wait for it.
  bool claim_wake() {
    if (workers_waiting_ == 0 || wake_pending_ || !may_start()) return false;
    wake_pending_ = true;
    return true;
  }

  void work() {
    std::vector<const std::string*> claimed;
    std::vector<Prepared> results;
    for (;;) {
      uint64_t cost = 0;
      bool wake_next;
      claimed.clear();
      {
        std::unique_lock lock(mu_);
        while (!may_start()) {
          ++workers_waiting_;
          space_.wait(lock);
          --workers_waiting_;
          wake_pending_ = false;  // whoever wakes takes the wake, a spurious one included
        }
        if (nothing_to_claim()) {
          wake_next = claim_wake();  // the others leave too
          lock.unlock();
          if (wake_next) space_.notify_one();
          return;
        }
        // The next file, and the ones after it while they are small and there is room.
        do {
          std::pop_heap(waiting_.begin(), waiting_.end());
          const Waiting next = waiting_.back();
          waiting_.pop_back();
          claimed.push_back(&files_[next.index]);  // a deque's elements stay where they are
          cost += next.size;
          in_flight_ += next.size;
          ++preparing_;
        } while (claimed.size() < kClaimFiles && !waiting_.empty() &&
                 cost + waiting_.front().size <= kClaimBytes && fits(waiting_.front().size) &&
                 queue_.size() + preparing_ < max_queued_);
        wake_next = claim_wake();
      }
      if (wake_next) space_.notify_one();
      results.clear();
      for (const std::string* file : claimed) results.push_back(prepare(fs::path(*file)));
      bool wake_writer = false;
      {
        std::lock_guard lock(mu_);
        in_flight_ -= cost;
        preparing_ -= claimed.size();
        for (Prepared& result : results) {
          queued_bytes_ += held_bytes(result.units);
          queue_.push_back(std::move(result));
        }
        // One wake per wait of the writer, however many files arrive before it runs.
        wake_writer = writer_waiting_;
        writer_waiting_ = false;
      }
      if (wake_writer) ready_.notify_one();
      // The parse budget these files freed is taken by this worker first: it goes back for
      // more, and wakes another when that leaves room.
    }
  }

  const size_t max_queued_;
  std::deque<Prepared> taken_;  // the writer's own, out of the lock
  std::atomic<size_t> added_{0};

  std::mutex mu_;
  std::condition_variable ready_, space_;
  // As text: a path's parts, kept apart by std::filesystem::path, would take
  // several times the memory on a tree of many small files.
  std::deque<std::string> files_;
  std::vector<Waiting> waiting_;  // a heap
  std::deque<Prepared> queue_;
  size_t preparing_ = 0, handed_ = 0, workers_waiting_ = 0;
  size_t queued_bytes_ = 0;
  uint64_t in_flight_ = 0;
  bool writer_waiting_ = false;
  bool wake_pending_ = false;  // a worker was notified and has not yet woken
  bool closed_ = false, stopped_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the state above goes
};

// The workers asked for, or one per usable processor; never more than the files
// when their number is known.
size_t worker_count(const BulkIndexOptions& options, size_t files = SIZE_MAX) {
  size_t threads = options.threads ? options.threads : usable_processors();
  return std::clamp<size_t>(threads, 1, std::max<size_t>(1, files));
}

void count(BulkIndexStats& stats, const Prepared& p) {
  if (!p.readable) return;
  stats.files += 1;
  stats.symbols += p.units.symbols.size();
}

// --------------------------------------------------------------------- existing index

// One committed batch: each file replaces its previous units (a savepoint each)
// and the full-text rows of the batch's files are brought up to date at its end.
Result<void> write_batch(Connection& conn, const std::vector<Prepared>& batch,
                         std::optional<Error>& failed) {
  std::vector<std::string> paths;
  for (const Prepared& p : batch)
    if (p.readable) paths.push_back(p.units.path_text);
  auto tx = TRY(Transaction::begin(conn));
  TRY_VOID(begin_fts_batch(conn, paths));
  for (const Prepared& p : batch) {
    if (!p.readable) continue;
    if (auto stored = store_prepared_file(conn, p.units); !stored) {
      // SQLite rolled the whole batch back itself (a full disk, an I/O error): nothing
      // of it stays, and this is the batch's error, not what a next step would meet.
      if (!conn.in_transaction()) return fail(std::move(stored).error());
      failed = std::move(stored).error();
      break;
    }
  }
  // Even after a failure, the files stored before it stay: close the batch and commit.
  TRY_VOID(finish_fts_batch(conn));
  return tx.commit();
}

// --------------------------------------------------------------------- new index

// "<index>.build-<pid>.tmp" and "<index>.build-<pid>-fts.tmp": the files a new
// index and its full-text index are built in, named after the building process
// so that a later run can tell a killed build's files.
fs::path build_file_path(const fs::path& index, pid_t pid, std::string_view part = "") {
  fs::path out = index;
  out += ".build-" + std::to_string(pid) + std::string(part) + ".tmp";
  return out;
}

// Build files whose process is gone (killed mid-build) are removed.
void remove_stale_build_files(const fs::path& index) {
  std::error_code ec;
  const std::string prefix = index.filename().string() + ".build-";
  for (fs::directory_iterator it(index.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string rest = name.substr(prefix.size());
    size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos) continue;
    std::string pid = rest.substr(0, digits), tail = rest.substr(digits);
    if (tail != ".tmp" && tail != "-fts.tmp") continue;
    std::error_code alive_ec;
    if (pid != std::to_string(getpid()) && fs::exists("/proc/" + pid, alive_ec)) continue;
    std::error_code rm_ec;
    fs::remove(it->path(), rm_ec);
    log::debug(kLogTarget, "Removed the build file of an interrupted run: {}", it->path().string());
  }
}

// The full-text side of a new index, on a thread of its own: files stored by the
// writer are handed over with their first rowid and indexed as they come, while
// the workers go on parsing.
//
// Files pass in groups, as between the workers and the writer: the writer gathers
// them out of the lock and hands a group over at once, the thread takes all that
// waits at once, and either wakes the other only when it waits. A lock and a wake
// per file cost more system calls than indexing the file's rows.
class FullTextThread {
 public:
  explicit FullTextThread(fs::path db) : db_(std::move(db)), thread_([this] { run(); }) {}
  ~FullTextThread() { (void)finish(); }

  // Adds a file to the group being gathered; false once the thread has failed
  // (finish() tells why).
  bool push(int64_t first_rowid, PreparedFile file) {
    gathered_bytes_ += held_bytes(file);
    gathered_.emplace_back(first_rowid, std::move(file));
    return gathered_.size() < kFullTextGroup || hand_over();
  }

  // Hands the gathered files over; the writer calls it before it would wait.
  // False once the thread has failed.
  bool hand_over() {
    if (gathered_.empty()) return !failed_;
    bool wake;
    {
      std::unique_lock lock(mu_);
      while (!failed_ && !queue_.empty() &&
             (queue_.size() >= kFullTextQueue || queued_bytes_ >= kQueuedBytes)) {
        writer_waiting_ = true;
        space_.wait(lock);
      }
      writer_waiting_ = false;
      if (failed_) return false;
      queued_bytes_ += gathered_bytes_;
      for (auto& item : gathered_) queue_.push_back(std::move(item));
      wake = std::exchange(thread_waiting_, false);
    }
    gathered_.clear();
    gathered_bytes_ = 0;
    if (wake) ready_.notify_one();
    return true;
  }

  // The thread's processor time, once finished.
  std::chrono::milliseconds cpu() const { return cpu_; }

  // No more files come: the thread indexes what is left, commits and closes the
  // file while the caller goes on.
  void close() {
    (void)hand_over();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_one();
  }

  // Waits for the thread to end.
  Result<void> finish() {
    close();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  void run() {
    result_ = [&]() -> Result<void> {
      DatabaseOptions db;
      db.mode = OpenMode::ReadWriteCreate;
      auto conn = TRY(Connection::open(db_, db));
      auto builder = TRY(FullTextBuilder::begin(conn));
      std::deque<std::pair<int64_t, PreparedFile>> taken;
      for (;;) {
        bool wake_writer = false;
        {
          std::unique_lock lock(mu_);
          while (queue_.empty() && !closed_) {
            thread_waiting_ = true;
            ready_.wait(lock);
          }
          thread_waiting_ = false;
          if (queue_.empty()) break;
          taken.swap(queue_);
          queued_bytes_ = 0;
          wake_writer = std::exchange(writer_waiting_, false);
        }
        if (wake_writer) space_.notify_one();
        for (auto& [first_rowid, file] : taken) TRY_VOID(builder.add(first_rowid, file));
        taken.clear();
      }
      TRY_VOID(builder.finish());
      cpu_ = std::chrono::duration_cast<std::chrono::milliseconds>(thread_cpu_time());
      return Result<void>{};
    }();
    std::lock_guard lock(mu_);
    if (!result_) failed_ = true;
    space_.notify_all();
  }

  const fs::path db_;
  // The writer's own, out of the lock.
  std::vector<std::pair<int64_t, PreparedFile>> gathered_;
  size_t gathered_bytes_ = 0;

  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<std::pair<int64_t, PreparedFile>> queue_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool thread_waiting_ = false, writer_waiting_ = false;
  // Set under the lock; read without it only where a late look costs one more group.
  std::atomic<bool> failed_{false};
  Result<void> result_;
  std::chrono::milliseconds cpu_{};
  std::thread thread_;  // last: starts once the state above exists
};

Result<void> load_new_index(Connection& conn, const fs::path& full_text_db,
                            PreparedStream& stream, const BulkIndexOptions& options,
                            BuiltIndex& built) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  const auto started = Clock::now();
  auto loader = TRY(NewIndexLoader::begin(conn));
  BulkIndexStats& stats = built.stats;
  FullTextThread full_text(full_text_db);
  {
    size_t done = 0;
    while (auto p = stream.next()) {
      if (p->readable) {
        int64_t first = TRY(loader.add(p->units));
        count(stats, *p);
        built.stored_paths.insert(p->units.path_text);
        if (!full_text.push(first, std::move(p->units))) break;
      }
      if (options.progress) options.progress(++done, stream.total());
      // The next file may be a wait for the workers: the full-text thread gets what
      // was gathered first.
      if (!stream.has_in_hand() && !full_text.hand_over()) break;
    }
  }
  const auto loaded = Clock::now();
  // The units are committed while the full-text thread indexes what it has left.
  full_text.close();
  TRY_VOID(loader.finish_units());
  const auto made = Clock::now();
  TRY_VOID(full_text.finish());
  const auto indexed = Clock::now();
  TRY_VOID(loader.take_full_text(full_text_db));
  log::debug(kLogTarget,
             "New index: {} files stored in {} ms, committed {} ms later, full-text index "
             "done {} ms later, put together in {} ms; processor time: writer {} ms, "
             "full-text {} ms",
             stats.files, ms(loaded - started), ms(made - loaded), ms(indexed - made),
             ms(Clock::now() - indexed), ms(thread_cpu_time()), full_text.cpu().count());
  return {};
}

}  // namespace

Result<BulkIndexStats> index_files(const DatabasePool& pool, const std::vector<fs::path>& files,
                                   const BulkIndexOptions& options) {
  remove_stale_build_files(pool.path());
  auto conn = TRY(pool.acquire());
  // Each file is a savepoint inside its batch: keep the savepoints' journal and a
  // batch's pages in memory instead of spilling them to temp files mid-batch.
  TRY_VOID(conn->exec("PRAGMA temp_store = MEMORY"));
  TRY_VOID(conn->exec("PRAGMA cache_size = -65536"));
  BulkIndexStats stats;
  PreparedStream stream(files, worker_count(options, files.size()));
  const size_t most = std::max<size_t>(1, options.batch_files);
  size_t batch_limit = std::min<size_t>(most, 2);  // the largest files come first
  size_t done = 0, batches = 0;
  std::chrono::steady_clock::duration writing{}, longest{}, held_since_pause{};
  for (;;) {
    // Gather the batch before taking the write lock, so the lock is held only to write.
    std::vector<Prepared> batch;
    while (batch.size() < batch_limit) {
      auto p = stream.next();
      if (!p) break;
      batch.push_back(std::move(*p));
    }
    if (batch.empty()) break;
    auto started = std::chrono::steady_clock::now();
    std::optional<Error> failed;
    // A batch that meets the index locked (the watch daemon writing) is
    // rolled back whole and tried again: a bulk index never fails for that alone.
    TRY_VOID(retry_while_busy([&]() -> Result<void> {
      failed.reset();
      TRY_VOID(write_batch(*conn, batch, failed));
      if (failed && is_busy_error(*failed)) return fail(std::move(*failed));
      return {};
    }));
    if (failed) return fail(std::move(*failed));
    for (const Prepared& p : batch) {
      count(stats, p);
      ++done;
      if (options.progress) options.progress(done, stream.total());
    }
    // The next batch is sized to take about `batch_time` (files only get smaller).
    auto took = std::chrono::steady_clock::now() - started;
    ++batches;
    writing += took;
    longest = std::max(longest, took);
    double per_file = std::chrono::duration<double>(took).count() / static_cast<double>(batch.size());
    double target = std::chrono::duration<double>(options.batch_time).count();
    batch_limit = std::clamp<size_t>(per_file > 0 ? static_cast<size_t>(target / per_file) : most,
                                     1, most);
    // Another process's write (the watcher's) waits in SQLite's busy handler, which
    // tries again at most 100 ms apart: a lock-free pause longer than that after
    // every kHoldBeforePause of writing lets it in well within its busy timeout.
    held_since_pause += took;
    if (held_since_pause >= kHoldBeforePause && done < stream.total()) {
      std::this_thread::sleep_for(kPauseForOthers);
      held_since_pause = {};
    }
  }
  auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  log::debug(kLogTarget, "{} files in {} transactions: {} ms writing, the longest {} ms", done,
             batches, ms(writing), ms(longest));
  return stats;
}

namespace {
fs::path bulk_mark_path(const fs::path& root) { return root / ".tavrin" / "bulk_index.lock"; }

// The mark's file opened with `flags`, never waited on: a FIFO or a device there is
// refused, and said once.
UniqueFd open_mark(const fs::path& root, int flags) {
  const fs::path path = bulk_mark_path(root);
  auto fd = open_regular_file(path, flags | O_NOFOLLOW);
  if (fd) return std::move(*fd);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    warn_once(kLogTarget, fd.error().context(fmt::format("Cannot open {}", path.string())),
              "a power-up and a watch of the project do not see each other's runs");
  return UniqueFd{};
}
}  // namespace

BulkIndexMark BulkIndexMark::hold(const fs::path& root) {
  UniqueFd fd = open_mark(root, O_RDWR | O_CREAT);
  if (fd.valid()) {
    while (::flock(fd.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  return BulkIndexMark(fd.release());
}

BulkIndexMark::~BulkIndexMark() {
  if (fd_.valid()) (void)::futimens(fd_.get(), nullptr);
}

int64_t bulk_index_stamp(const fs::path& root) {
  struct stat st {};
  if (::stat(bulk_mark_path(root).c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

bool bulk_index_running(const fs::path& root) {
  UniqueFd fd = open_mark(root, O_RDONLY);
  if (!fd.valid()) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;  // released as fd closes
  return errno == EWOULDBLOCK;
}

bool local_index_missing(const fs::path& root) {
  std::error_code ec;
  return !fs::exists(fs::symlink_status(local_index_path(root), ec));
}

BuiltIndex::BuiltIndex(BuiltIndex&& other) noexcept
    : stats(other.stats),
      stored_paths(std::move(other.stored_paths)),
      file_(std::exchange(other.file_, fs::path())) {}

BuiltIndex::~BuiltIndex() {
  if (file_.empty()) return;
  std::error_code ec;
  fs::remove(file_, ec);  // nothing there once it was put in place
}

// The build's own thread: the writer, fed by the stream that the caller adds files to.
struct IndexBuildAside::Build {
  Build(const fs::path& root, const BulkIndexOptions& options)
      : stream(worker_count(options)),
        thread([this, root, options] { run(root, options); }) {}

  void run(const fs::path& root, const BulkIndexOptions& options) {
    const fs::path index = local_index_path(root);
    remove_stale_build_files(index);
    BuiltIndex built(build_file_path(index, getpid()));
    const fs::path full_text = build_file_path(index, getpid(), "-fts");
    std::error_code ec;
    fs::remove(built.file(), ec);
    fs::remove(full_text, ec);
    auto loaded = [&]() -> Result<void> {
      DatabaseOptions db;
      db.mode = OpenMode::ReadWriteCreate;
      db.busy_timeout = kBusyTimeoutShort;
      auto conn = TRY(Connection::open(built.file(), db));
      return load_new_index(conn, full_text, stream, options, built);
    }();
    stream.stop();  // after a failure, the workers stop and later files are dropped
    fs::remove(full_text, ec);
    if (loaded) result.emplace(std::move(built));
    else result.emplace(fail(std::move(loaded).error()));
  }

  PreparedStream stream;
  std::optional<Result<BuiltIndex>> result;  // set by the thread as it ends
  std::jthread thread;                        // last: starts once the state above exists
};

IndexBuildAside::IndexBuildAside(const fs::path& root, const BulkIndexOptions& options)
    : build_(std::make_unique<Build>(root, options)) {}

IndexBuildAside::~IndexBuildAside() {
  if (!build_) return;
  build_->stream.stop();
  build_->thread.join();
}

void IndexBuildAside::add(const std::vector<fs::path>& files) { build_->stream.add(files); }

Result<BuiltIndex> IndexBuildAside::finish() {
  build_->stream.close();
  build_->thread.join();
  Result<BuiltIndex> out = std::move(*build_->result);
  build_.reset();
  return out;
}

Result<BuiltIndex> build_local_index_aside(const fs::path& root, const std::vector<fs::path>& files,
                                           const BulkIndexOptions& options) {
  IndexBuildAside build(root, options);
  build.add(files);
  return build.finish();
}

Result<BulkIndexStats> build_local_index(const fs::path& root, const std::vector<fs::path>& files,
                                         const BulkIndexOptions& options) {
  auto built = TRY(build_local_index_aside(root, files, options));
  std::optional<DatabasePool> current;
  BulkIndexStats stats = built.stats;
  stats.removed = TRY(put_index_in_place(built, root, current));
  return stats;
}

}  // namespace tavrin::store
