// Indexing many files at once, as `power-up` does.
//
// Reading, hashing, symbol extraction and redaction run on worker threads, largest
// files first; one writer stores each file as soon as it is ready (completion
// order; a file's units never depend on the order). Memory stays bounded
// whatever the tree: workers take new files only while the source bytes being
// parsed stay under a budget and the finished files waiting for a writer under a
// count and a size, and one file is bounded by read_source_file.
//
// Two writers, one result: the same units, the same full-text hits.
// - An existing index (index_files) is written in short transactions, each file
//   replacing its previous units, so that another process (the watcher) gets
//   its write in between: a batch is sized to commit within `batch_time`, and
//   after every half second of writing the writer leaves the lock free for
//   longer than SQLite's busy handler sleeps between its tries.
// - A brand-new index (build_new_local_index) is built in a file of its own that
//   no other process can see, with durability relaxed, its full-text index built
//   beside it on a second thread (new_index.h), then synced once and renamed into
//   place only when nothing stands at the index path. A kill at any moment leaves
//   either no index or a whole one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "store/database.h"

namespace tavrin::store {

struct BulkIndexStats {
  uint64_t files = 0;    // files stored
  uint64_t symbols = 0;  // symbols found in them
};

struct BulkIndexOptions {
  size_t threads = 0;  // workers; 0: one per processor this process may run on
  // An existing index: a batch commits after this many files or once its
  // writes took `batch_time`, whichever comes first.
  size_t batch_files = 1024;
  std::chrono::milliseconds batch_time{100};
  // Called by the writer after each stored or skipped file.
  std::function<void(size_t done, size_t total)> progress;
};

// Stores every file into an index that has the schema. A file that cannot be
// read is skipped silently; extraction never fails (it gives no symbols). A
// failure to store a file ends the run with that error; the batches committed
// before it stay. Build files that killed runs left beside the index are removed.
Result<BulkIndexStats> index_files(const DatabasePool& pool,
                                   const std::vector<std::filesystem::path>& files,
                                   const BulkIndexOptions& options = {});

// True when nothing (not even a dangling link) stands at the project's index path.
bool local_index_missing(const std::filesystem::path& root);

// Builds the project's index from the files when it has none (see above). When
// an index appears at the path during the build, the files are stored into that
// index with index_files instead. Leftover build files of killed runs are removed.
Result<BulkIndexStats> build_new_local_index(const std::filesystem::path& root,
                                             const std::vector<std::filesystem::path>& files,
                                             const BulkIndexOptions& options = {});

// Removes, in one transaction, the units of every file the index holds that is
// not among `files` (the files this run indexed) and does not belong in the
// index of `root` now (store::belongs_in_index: gone, ignored, left out by the
// index rules, or stored under another root, as a moved or copied project's old
// paths are). A file that belongs stays, so one the watch daemon indexed while
// the run walked the tree is kept. Commit units stay. Gives the number of files
// whose units were removed. A locked index is waited for (retry_while_busy).
Result<size_t> remove_files_not_indexed(const DatabasePool& pool, const std::filesystem::path& root,
                                        const std::vector<std::filesystem::path>& files);

// Held by a bulk index of a project (power-up) for its whole run, from before
// its walk of the tree, whether it writes the existing index or builds a new one
// aside: an flock shared on <root>/.tavrin/bulk_index.lock, released when the
// process ends however it ends. The watch daemon asks bulk_index_running, keeps
// its own transactions short meanwhile, makes no index in place of one that is
// being built, and compares the tree with the index once a run it met is done.
class BulkIndexMark {
 public:
  // Never fails: without the mark the daemon merely writes larger batches.
  static BulkIndexMark hold(const std::filesystem::path& root);

 private:
  explicit BulkIndexMark(int fd) : fd_(fd) {}
  UniqueFd fd_;
};
bool bulk_index_running(const std::filesystem::path& root);

}  // namespace tavrin::store
