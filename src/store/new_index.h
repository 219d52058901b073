// Loading a brand-new local index, in database files that no other connection
// can see (see build_local_index_aside in bulk_indexer.h).
//
// Two threads share the work, each on a file of its own, so that neither waits
// for the other's database lock:
// - NewIndexLoader writes the units into the index file: the schema without its
//   triggers, rows appended with statements prepared once (no per-file delete or
//   savepoint).
// - FullTextBuilder builds `memory_fts` of those same units, under the same
//   rowids, in a second file, a row at a time inside one transaction: FTS5 keeps
//   what it is given in memory and writes a segment only as that fills (or at a
//   savepoint, of which there is none here), so the segments are as few as when
//   whole ranges of rows are inserted at once.
// Once the units are in, NewIndexLoader::finish_units commits them and makes the
// triggers from the schema text while the full-text thread finishes; then
// take_full_text copies the full-text index's tables (FTS5's shadow tables %_data,
// %_idx, %_docsize and %_config, which hold all of it) into the index file. The
// index file ends as the schema applied and every file stored with index_file
// would leave it: the same units, the same full-text hits.
//
// Durability is off on both files (no journal, no syncs): a failed load is
// thrown away whole, and the finished file is synced before it is named, or copied
// into the index in use through SQLite, which journals and syncs that copy.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "store/database.h"
#include "store/local_index.h"

namespace tavrin::store {

class NewIndexLoader {
 public:
  // Applies the schema to the empty database on `conn` and opens the load.
  static Result<NewIndexLoader> begin(Connection& conn);
  NewIndexLoader(NewIndexLoader&& other) noexcept;
  NewIndexLoader& operator=(NewIndexLoader&&) = delete;
  ~NewIndexLoader();

  // Stores the file's units; gives the rowid of its file unit, its symbols'
  // following in order.
  Result<int64_t> add(const PreparedFile& file);
  // Commits the units, then makes the schema's triggers (while the full-text
  // thread finishes its part).
  Result<void> finish_units();
  // After finish_units: takes in the full-text index finished in `full_text_db`
  // (FullTextBuilder::finish returned and its connection closed).
  Result<void> take_full_text(const std::filesystem::path& full_text_db);

 private:
  NewIndexLoader(Connection& conn, Statement file_insert, Statement symbol_insert);
  Connection* conn_;
  Statement file_insert_, symbol_insert_;
  int64_t next_rowid_ = 1, committed_rowid_ = 1;
  bool open_ = true;
};

class FullTextBuilder {
 public:
  static Result<FullTextBuilder> begin(Connection& conn);
  FullTextBuilder(FullTextBuilder&& other) noexcept;
  FullTextBuilder& operator=(FullTextBuilder&&) = delete;
  ~FullTextBuilder();

  // Indexes the file's searchable texts under the rowids NewIndexLoader::add gave.
  Result<void> add(int64_t first_rowid, const PreparedFile& file);
  // Commits.
  Result<void> finish();

 private:
  FullTextBuilder(Connection& conn, Statement insert);
  Connection* conn_;
  Statement insert_;
  bool open_ = true;
};

}  // namespace tavrin::store
