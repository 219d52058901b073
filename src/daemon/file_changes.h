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
// transaction (each file a savepoint, so one bad file fails alone), and the
// batch gives back their ledger entries for the caller to save, so that a
// burst of thousands of files costs one commit per batch and one manifest save
// when the burst is done instead of both per file. Reading, hashing and
// extraction happen before the transaction begins, so the write lock is held
// only while rows are written.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.h"
#include "store/database.h"
#include "store/manifest.h"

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

struct ChangeBatch {
  std::vector<ChangeResult> results;           // one per path, in order
  std::vector<store::EvolutionEntry> ledger;   // one per indexed file, in order; not saved yet
};

// Processes distinct changed paths as one batch.
ChangeBatch process_file_changes(const std::filesystem::path& root, const store::DatabasePool& pool,
                                 const std::vector<std::filesystem::path>& paths);

// Appends entries to the manifest's evolution ledger in one save, keeping the
// newest 50. A failed save loses only the entries (logged at DEBUG).
void append_ledger_entries(const std::filesystem::path& root,
                           const std::vector<store::EvolutionEntry>& entries);
// The newest 50 entries are all a ledger keeps.
inline constexpr size_t kLedgerLimit = 50;

// One changed file, its ledger entry saved at once. Fails only when storing its
// units fails.
Result<void> process_file_change(const std::filesystem::path& root, const store::DatabasePool& pool,
                                 const std::filesystem::path& path);

// The bytes of a regular file inside the root, read without blocking on a FIFO
// and without following a link that leads out of the root.
std::optional<std::string> read_indexable(const std::filesystem::path& root,
                                          const std::filesystem::path& path);

}  // namespace tavrin::daemon
