// Indexing many files at once, as `power-up` does.
//
// Hashing and symbol extraction run on worker threads; one writer stores the
// results strictly in the order of the input list, so the index ends up exactly
// as a one-at-a-time walk would leave it. The writer commits in batches (each
// file is a savepoint inside its batch), and a full-text 'rebuild' runs once at
// the end. Workers stay a bounded distance ahead of the writer, so memory does
// not grow with the size of the tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/error.h"
#include "store/database.h"

namespace tavrin::store {

struct BulkIndexStats {
  uint64_t files = 0;    // files stored
  uint64_t symbols = 0;  // symbols found in them
};

struct BulkIndexOptions {
  size_t threads = 0;        // 0: one per logical processor
  size_t batch_files = 1024;  // files per committed transaction
  // Called by the writer after each stored or skipped file.
  std::function<void(size_t done, size_t total)> progress;
};

// Hashes, extracts and stores each file. A file that cannot be read is skipped
// silently; extraction never fails (it gives no symbols). A failure to store a
// file ends the run with that error after committing the files before it.
Result<BulkIndexStats> index_files_in_order(const DatabasePool& pool,
                                            const std::vector<std::filesystem::path>& files,
                                            const BulkIndexOptions& options = {});

}  // namespace tavrin::store
