// Re-indexing the files the watch daemon sees change.
//
// A change is taken as a whole file. Only a regular file inside the root is
// read (a link only when its target lies inside the root; a FIFO is never
// opened for reading, it would block). Its SHA-256 is compared with the hash
// stored for it: equal means unchanged and nothing is written. Otherwise its
// symbols are extracted, its units replaced, a "↺" line printed and one
// evolution-ledger entry appended (newest 50 kept).
//
// Files changed together are one batch: their rows are written in one write
// transaction (each file a savepoint, so one bad file fails alone) and their
// ledger entries go into the manifest in one save. Reading, hashing and
// extraction happen before the transaction begins, so the write lock is held
// only while rows are written, and a burst of thousands of files costs one
// commit and one manifest save per batch instead of per file.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.h"
#include "store/database.h"

namespace tavrin::daemon {

enum class ChangeOutcome {
  Indexed,       // units replaced, ledger entry written
  Unchanged,     // the stored hash equals the file's
  NotIndexable,  // gone, a folder, a FIFO, unreadable, a link leading out of the root
  Failed,        // storing the units failed (for instance "database is locked")
};

struct ChangeResult {
  std::filesystem::path path;
  ChangeOutcome outcome = ChangeOutcome::NotIndexable;
  std::optional<Error> error;  // set for Failed
};

// Processes distinct changed paths as one batch; one result per path, in order.
std::vector<ChangeResult> process_file_changes(const std::filesystem::path& root,
                                               const store::DatabasePool& pool,
                                               const std::vector<std::filesystem::path>& paths);

// One changed file. Fails only when storing its units fails.
Result<void> process_file_change(const std::filesystem::path& root, const store::DatabasePool& pool,
                                 const std::filesystem::path& path);

// The bytes of a regular file inside the root, read without blocking on a FIFO
// and without following a link that leads out of the root.
std::optional<std::string> read_indexable(const std::filesystem::path& root,
                                          const std::filesystem::path& path);

}  // namespace tavrin::daemon
