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
// - An index in use (index_files: the watch daemon's first index of a tree) is
//   written in short transactions, each file replacing its previous units, so
//   that another process gets its write in between: a batch is sized to commit
//   within `batch_time`, and after every half second of writing the writer
//   leaves the lock free for longer than SQLite's busy handler sleeps between
//   its tries.
// - A new index (build_local_index_aside) is built in a file of its own that no
//   other process can see, with durability relaxed, its full-text index built
//   beside it on a second thread (new_index.h). It is then put in place whole
//   (store/index_swap.h): renamed where there is no index, or, where there is
//   one, copied into it through SQLite in one transaction once what must stay of
//   it has been copied into the new file. power-up takes this way whether the
//   project has an index or not, so a second run costs about what the first does.
//   A kill at any moment leaves the index as it was (or none) or the whole new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "store/database.h"

namespace tavrin::store {

struct BulkIndexStats {
  uint64_t files = 0;    // files stored
  uint64_t symbols = 0;  // symbols found in them
  // Files the index that was replaced held and that no longer belong in it
  // (left behind; store/index_swap.h).
  size_t removed = 0;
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

// A new index of the project, finished in a build file of its own beside the
// index path ("index.sqlite.build-<pid>.tmp") that nothing else opens, and not
// yet in place. The file is removed when the value goes, unless it was renamed
// into place meanwhile (store/index_swap.h).
class BuiltIndex {
 public:
  explicit BuiltIndex(std::filesystem::path file) : file_(std::move(file)) {}
  BuiltIndex(BuiltIndex&& other) noexcept;
  BuiltIndex& operator=(BuiltIndex&&) = delete;
  ~BuiltIndex();

  const std::filesystem::path& file() const { return file_; }
  // What the build stored: the files (their path texts) and its counts.
  BulkIndexStats stats;
  std::unordered_set<std::string> stored_paths;

 private:
  std::filesystem::path file_;  // empty once moved from
};

// Builds the project's index from the files aside (see above). A file that
// cannot be read is skipped silently. Fails with the first error of the build,
// and then leaves nothing behind. Leftover build files of killed runs are removed.
Result<BuiltIndex> build_local_index_aside(const std::filesystem::path& root,
                                           const std::vector<std::filesystem::path>& files,
                                           const BulkIndexOptions& options = {});

// build_local_index_aside while the files are still being found: the build runs
// on threads of its own from the start, its workers on the first files added and
// its writer storing them as they are ready, so a walk of the tree overlaps the
// work. `progress` is called on the build's writer thread, with the files added
// so far as the total. An unfinished build is stopped and removed when the value
// goes.
class IndexBuildAside {
 public:
  IndexBuildAside(const std::filesystem::path& root, const BulkIndexOptions& options = {});
  IndexBuildAside(const IndexBuildAside&) = delete;
  IndexBuildAside& operator=(const IndexBuildAside&) = delete;
  ~IndexBuildAside();

  // Files to store; a file added twice is stored twice.
  void add(const std::vector<std::filesystem::path>& files);
  // No more files: waits for the build and gives it (as build_local_index_aside).
  // Called once.
  Result<BuiltIndex> finish();

 private:
  struct Build;
  std::unique_ptr<Build> build_;
};

// build_local_index_aside, then put_index_in_place (store/index_swap.h): the
// project's index holds the files as read now, and what must stay of the index
// it replaces, if any.
Result<BulkIndexStats> build_local_index(const std::filesystem::path& root,
                                         const std::vector<std::filesystem::path>& files,
                                         const BulkIndexOptions& options = {});

// Held by a bulk index of a project (power-up) for its whole run, from before
// its walk of the tree until its new index is in place: an flock shared on
// <root>/.tavrin/bulk_index.lock, released when the process ends however it
// ends. The watch daemon asks bulk_index_running, keeps its own transactions
// short meanwhile (the index is taken over under its write lock), makes no index
// in place of one that is being built, and compares the tree with the index once
// a run it met is done.
// A run that lets the mark go stamps its file first (its modification time), so
// that a daemon that finds the index written after the run is over still tells
// the run's write from another hand's: a write it had not seen at its last look
// came from a run when one is running now or the stamp changed since that look
// (asked in that order, before the index is looked at: the run wrote before it
// stamped, and stamped before it let go).
class BulkIndexMark {
 public:
  // Never fails: without the mark the daemon merely writes larger batches.
  static BulkIndexMark hold(const std::filesystem::path& root);
  BulkIndexMark(BulkIndexMark&&) noexcept = default;
  BulkIndexMark& operator=(BulkIndexMark&&) = delete;
  ~BulkIndexMark();

 private:
  explicit BulkIndexMark(int fd) : fd_(fd) {}
  UniqueFd fd_;
};
bool bulk_index_running(const std::filesystem::path& root);
// The stamp of the last run that let the mark go (nanoseconds); 0 when there is no
// mark file.
int64_t bulk_index_stamp(const std::filesystem::path& root);

}  // namespace tavrin::store
