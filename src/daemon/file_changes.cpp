#include "daemon/file_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "common/console.h"
#include "common/fs.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/utf8.h"
#include "daemon/watcher.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "store/parser.h"
#include "store/shown.h"
#include "store/utils.h"

namespace tavrin::daemon {

namespace fs = std::filesystem;
using console::Color;
using console::styled;

namespace {

constexpr std::string_view kWatcherTarget = "tavrin::watcher";
// From this many files on, a batch fills the full-text table in one go.
constexpr size_t kFtsBatchFrom = 8;

std::string display(const fs::path& path) { return lossy_utf8(path.native()); }

std::string relative_text(const fs::path& root, const fs::path& path) {
  std::string below = text_below_root(root, path);
  std::string whole = display(path);
  if (below != whole && below.size() > 1) return below.substr(1);
  return whole;
}

std::string tweak_text(const std::string& rel, int64_t before, int64_t after) {
  if (before < after) return fmt::format("`{}` — added {} symbol(s)", rel, after - before);
  if (before > after) return fmt::format("`{}` — removed {} symbol(s)", rel, before - after);
  return fmt::format("`{}` — modified (symbols unchanged)", rel);
}

}  // namespace

void append_ledger_entries(const fs::path& root, const std::vector<store::EvolutionEntry>& entries) {
  if (entries.empty()) return;
  auto saved = store::update_manifest(root, [&](store::TavrinManifest& m) -> Result<void> {
    auto& ledger = m.evolution_ledger;
    ledger.insert(ledger.end(), entries.begin(), entries.end());
    if (ledger.size() > kLedgerLimit)
      ledger.erase(ledger.begin(), ledger.begin() + static_cast<long>(ledger.size() - kLedgerLimit));
    return {};
  });
  // The changes themselves are indexed; only their ledger lines are lost.
  if (!saved) log::debug(kWatcherTarget, "Ledger entry not saved: {}", saved.error().full());
}

namespace {

// What the index holds for a file: its stored hash and its number of units.
struct StoredState {
  std::optional<std::string> hash;
  int64_t units = 0;
};

// A file ready to be written, with what its ledger entry needs.
struct ToStore {
  size_t result;  // index into the results
  std::string rel;
  int64_t before = 0, after = 0;
  store::PreparedFile units;
};

}  // namespace

std::optional<store::SourceBytes> read_indexable(const fs::path& root, const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode) && !store::lies_inside(path, root)) return std::nullopt;
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) return std::nullopt;
  auto source = store::read_source_descriptor(file->get());
  if (!source) return std::nullopt;
  return std::move(*source);
}

ChangeBatch process_file_changes(const fs::path& root, const store::DatabasePool& pool,
                                 const std::vector<fs::path>& paths) {
  store::IgnoreMatcher ignore(root);
  return process_file_changes(root, pool, paths, ignore);
}

ChangeBatch process_file_changes(const fs::path& root, const store::DatabasePool& pool,
                                 const std::vector<fs::path>& paths, store::IgnoreMatcher& ignore) {
  ChangeBatch batch;
  auto& results = batch.results;
  results.reserve(paths.size());
  for (const auto& path : paths) results.push_back({path, ChangeOutcome::NotIndexable, std::nullopt});

  auto conn = pool.acquire();
  auto fail_all = [&](const Error& error, auto&& which) {
    for (auto& r : results)
      if (which(r)) {
        r.outcome = ChangeOutcome::Failed;
        r.error = error;
      }
  };
  if (!conn) {
    fail_all(conn.error(), [](const ChangeResult&) { return true; });
    return batch;
  }
  // A failed look-up counts as a file seen for the first time. One pass over the
  // file's own rows: a test on unit_type in WHERE would lead the planner to the
  // unit_type index, which walks every file unit of the project.
  auto lookup = (*conn)->prepare(
      "SELECT MAX(CASE WHEN unit_type = 'file' THEN sha256 END), COUNT(*) "
      "FROM memory_units WHERE file_path = ?1");
  auto stored_state = [&](const fs::path& path) {
    StoredState state;
    if (!lookup) return state;
    if (auto row = lookup->bind(store::file_path_text(path)).fetch_optional(); row && *row) {
      state.hash = (*row)->optional_text(0);
      state.units = (*row)->int64(1);
    }
    return state;
  };

  std::vector<ToStore> to_store;
  // Stored files to remove, and which results they answer.
  std::vector<std::string> to_remove;
  std::set<std::string> removing;
  std::vector<size_t> removal_results;
  for (size_t i = 0; i < paths.size(); ++i) {
    const fs::path& path = paths[i];
    if (!store::belongs_in_index(path, root, ignore)) {
      // Checked now, not when the removal was reported: a file saved by rename
      // (written aside, moved over) is back by the time its removal is taken.
      auto stored = store::stored_paths_at_or_below(**conn, path);
      if (!stored) {
        results[i].outcome = ChangeOutcome::Failed;
        results[i].error = std::move(stored).error();
        continue;
      }
      size_t before = to_remove.size();
      for (auto& text : *stored) {
        if (removing.count(text) || store::belongs_in_index(fs::path(text), root, ignore)) continue;
        removing.insert(text);
        to_remove.push_back(std::move(text));
      }
      if (to_remove.size() > before) removal_results.push_back(i);
      continue;
    }
    auto source = read_indexable(root, path);
    if (!source) continue;
    const std::string& hash = source->hash;
    const StoredState stored = stored_state(path);
    if (stored.units > 0 && stored.hash == hash) {
      log::debug(kWatcherTarget, "Unchanged: {}", store::shown_name(path.native()));
      results[i].outcome = ChangeOutcome::Unchanged;
      continue;
    }
    std::vector<store::Symbol> symbols = store::extract_symbols_from_source(path, *source);
    ToStore item{i, relative_text(root, path), stored.units > 0 ? stored.units - 1 : 0,
                 static_cast<int64_t>(symbols.size()),
                 store::prepare_source_units(path, source, hash, symbols)};
    to_store.push_back(std::move(item));
  }
  if (!to_remove.empty()) {
    // One transaction for all of them: no reader sees part of a folder gone.
    auto removed = store::remove_file_units(**conn, to_remove);
    for (size_t i : removal_results) {
      if (removed) {
        results[i].outcome = ChangeOutcome::Removed;
      } else {
        results[i].outcome = ChangeOutcome::Failed;
        results[i].error = removed.error();
      }
    }
    if (removed)
      for (const auto& text : to_remove)
        log::info(kWatcherTarget, "Removed from the index: {}", store::shown_name(text));
  }
  if (to_store.empty()) return batch;

  std::vector<bool> in_batch(results.size(), false);
  for (const auto& item : to_store) in_batch[item.result] = true;
  auto is_stored = [&](const ChangeResult& r) {
    return in_batch[static_cast<size_t>(&r - results.data())];
  };
  auto tx = store::Transaction::begin(**conn);
  if (!tx) {
    fail_all(tx.error(), is_stored);
    return batch;
  }
  // Row by row, FTS5 flushes its pending terms at every statement, which grows
  // with the table; a batch of files brings the full-text table up to date in two.
  const bool fts_batch = to_store.size() >= kFtsBatchFrom;
  if (fts_batch) {
    std::vector<std::string> path_texts;
    for (const auto& item : to_store) path_texts.push_back(item.units.path_text);
    if (auto begun = store::begin_fts_batch(**conn, path_texts); !begun) {
      fail_all(begun.error(), is_stored);
      return batch;
    }
  }
  for (const auto& item : to_store) {
    auto& result = results[item.result];
    if (auto stored = store::store_prepared_file(**conn, item.units); !stored) {
      // SQLite rolled the whole batch back itself (a full disk, an I/O error): every
      // file of it failed so, and the steps after would only hide why.
      if (!(*conn)->in_transaction()) {
        fail_all(stored.error(), is_stored);
        return batch;
      }
      result.outcome = ChangeOutcome::Failed;
      result.error = std::move(stored).error();
    } else {
      result.outcome = ChangeOutcome::Indexed;
    }
  }
  if (fts_batch) {
    if (auto finished = store::finish_fts_batch(**conn); !finished) {
      fail_all(finished.error(), is_stored);
      return batch;
    }
  }
  if (auto committed = tx->commit(); !committed) {
    fail_all(committed.error(), is_stored);
    return batch;
  }

  const std::string stamp = format_utc(now_utc(), "%Y-%m-%d %H:%M UTC");
  // A file's line is printed once its units are in: a write that failed (and is tried
  // again, maybe many times through a long outage) shows only as its error.
  for (const auto& item : to_store) {
    if (results[item.result].outcome != ChangeOutcome::Indexed) continue;
    console::print("  {} {} ({} symbol(s))\n", styled("↺", Color::Cyan), styled(store::shown_name(item.rel)).bold(),
                   item.after);
    batch.ledger.push_back({stamp, item.rel, tweak_text(item.rel, item.before, item.after),
                            "Detected by tavrin watch file-change pipeline"});
  }
  return batch;
}

Result<void> process_file_change(const fs::path& root, const store::DatabasePool& pool,
                                 const fs::path& path) {
  auto batch = process_file_changes(root, pool, {path});
  if (batch.results.front().outcome == ChangeOutcome::Failed)
    return fail(std::move(*batch.results.front().error));
  append_ledger_entries(root, batch.ledger);
  return {};
}

}  // namespace tavrin::daemon
