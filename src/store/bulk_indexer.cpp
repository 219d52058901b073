#include "store/bulk_indexer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/fs.h"
#include "common/ids.h"
#include "store/local_index.h"
#include "store/parser.h"

namespace tavrin::store {

namespace fs = std::filesystem;

namespace {

// Everything but the database write, done on a worker thread: one read of the
// file for its hash, its symbols and its stored text.
struct Prepared {
  bool readable = false;
  PreparedFile units;
};

Prepared prepare(const fs::path& path) {
  Prepared p;
  auto bytes = read_file(path);
  if (!bytes) return p;
  p.readable = true;
  auto symbols = extract_symbols_from_text(path, *bytes);
  p.units = prepare_file_units(path, *bytes, sha256_hex(*bytes), symbols);
  return p;
}

// Slots for the results of files [written, written + window), filled by workers
// in any order and taken by the writer in input order.
class ResultWindow {
 public:
  ResultWindow(size_t total, size_t window) : total_(total), window_(window), slots_(window) {}

  // The next file a worker should prepare, or none when all are taken or the run stopped.
  std::optional<size_t> claim() {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return stopped_ || next_ >= total_ || next_ < taken_ + window_; });
    if (stopped_ || next_ >= total_) return std::nullopt;
    return next_++;
  }

  void put(size_t index, Prepared result) {
    std::lock_guard lock(mu_);
    slots_[index % window_] = std::move(result);
    ready_.notify_all();
  }

  Prepared take(size_t index) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return slots_[index % window_].has_value(); });
    Prepared out = std::move(*slots_[index % window_]);
    slots_[index % window_].reset();
    taken_ = index + 1;
    space_.notify_all();
    return out;
  }

  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    space_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, space_;
  size_t total_, window_;
  size_t next_ = 0, taken_ = 0;
  bool stopped_ = false;
  std::vector<std::optional<Prepared>> slots_;
};

}  // namespace

Result<BulkIndexStats> index_files_in_order(const DatabasePool& pool,
                                            const std::vector<fs::path>& files,
                                            const BulkIndexOptions& options) {
  const size_t total = files.size();
  size_t threads = options.threads ? options.threads
                                   : std::max<size_t>(1, std::thread::hardware_concurrency());
  threads = std::min(threads, std::max<size_t>(1, total));
  ResultWindow window(total, std::max<size_t>(64, threads * 16));

  std::vector<std::jthread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (auto index = window.claim()) window.put(*index, prepare(files[*index]));
    });
  }
  // Whatever happens below, let the workers finish before `window` goes away.
  struct StopOnExit {
    ResultWindow& w;
    std::vector<std::jthread>& threads;
    ~StopOnExit() {
      w.stop();
      threads.clear();
    }
  } stop_on_exit{window, workers};

  auto conn = TRY(pool.acquire());
  // Each file is a savepoint inside its batch: keep the savepoints' journal and a
  // batch's pages in memory instead of spilling them to temp files mid-batch.
  TRY_VOID(conn->exec("PRAGMA temp_store = MEMORY"));
  TRY_VOID(conn->exec("PRAGMA cache_size = -65536"));
  BulkIndexStats stats;
  size_t i = 0;
  while (i < total) {
    size_t batch_end = std::min(total, i + std::max<size_t>(1, options.batch_files));
    std::vector<std::string> batch_paths;
    for (size_t k = i; k < batch_end; ++k) batch_paths.push_back(file_path_text(files[k]));
    auto tx = TRY(Transaction::begin(*conn));
    TRY_VOID(begin_fts_batch(*conn, batch_paths));
    std::optional<Error> failed;
    for (; i < batch_end && !failed; ++i) {
      Prepared p = window.take(i);
      if (p.readable) {
        if (auto stored = store_prepared_file(*conn, p.units); !stored) {
          failed = std::move(stored).error();
          break;
        }
        stats.files += 1;
        stats.symbols += p.units.symbols.size();
      }
      if (options.progress) options.progress(i + 1, total);
    }
    // Even after a failure, the files stored before it stay: close the batch and commit.
    TRY_VOID(finish_fts_batch(*conn));
    TRY_VOID(tx.commit());
    if (failed) return fail(std::move(*failed));
  }
  return stats;
}

}  // namespace tavrin::store
