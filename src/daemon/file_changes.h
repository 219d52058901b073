// Re-indexing the files the watch daemon sees change.
//
// A change is taken as a whole file, read with the same bound as power-up
// (store/source_file): a file over the symbol size limit is streamed for its
// hash and only its first bytes are held. Only a regular file inside the root is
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
#include "store/source_file.h"
#include "store/selection.h"

namespace tavrin::daemon {

enum class ChangeOutcome {
  Indexed,       // units replaced, ledger entry written
  Unchanged,     // the stored hash equals the file's
  Removed,       // the file is gone (or now left out): its units were removed
  NotIndexable,  // gone with nothing stored, a folder, a FIFO, unreadable, a link out of the root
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

// Processes distinct changed paths as one batch. A path that no longer belongs in
// the index (gone, now a folder, ignored: store::belongs_in_index) takes with it
// the units of every stored file at or below it that does not belong either, so
// a folder moved away or removed whole leaves nothing behind though only the
// folder itself was reported. Removals are written in the batch's transaction
// and get no ledger entry. `ignore` is the caller's matcher, kept across batches.
ChangeBatch process_file_changes(const std::filesystem::path& root, const store::DatabasePool& pool,
                                 const std::vector<std::filesystem::path>& paths,
                                 store::IgnoreMatcher& ignore);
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

// A regular file inside the root, read as indexing reads it (store/source_file:
// streamed for its hash, at most its first bytes held), without blocking on a
// FIFO and without following a link that leads out of the root.
std::optional<store::SourceBytes> read_indexable(const std::filesystem::path& root,
                                                 const std::filesystem::path& path);

}  // namespace tavrin::daemon
