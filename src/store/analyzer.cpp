/*
 * Detects interface changes in a parent workspace and lists the files of its child workspaces that
 * may be affected. It loads every named non-file symbol from the parent's local index and reduces
 * each symbol name to one signature hash. It upserts those hashes into signature_snapshots in the
 * dependency database, all in one transaction. A name whose stored hash differs becomes a
 * mutation. Each child workspace that has a local index is then scanned for files mentioning that
 * name, and the results go to the caller's output callback as a table. A name seen for the first
 * time is stored but does not count as a mutation.
 */
#include "store/analyzer.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "common/console.h"
#include "common/ids.h"
#include "common/table.h"
#include "common/time.h"
#include "common/utf8.h"
#include "store/dependency.h"
#include "store/global_index.h"
#include "store/graph.h"
#include "store/local_index.h"
#include "store/shown.h"

namespace tavrin::store {

namespace fs = std::filesystem;
using console::Color;
using console::styled;

namespace {

// Symbols that are not functions, methods, structs or enums are compared on their content after
// truncate_chars cuts it to this limit, so changes past it leave the hash unchanged.
constexpr size_t kOtherSignatureChars = 512;

// The lines of `content` ("\n" ends a line, a trailing one starts none), trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    // With no '\n' left, npos makes substr take the rest, so a last line without a terminator is
    // kept; "a\n\nb" gives "a", "", "b".
    size_t nl = content.find('\n');
    lines.push_back(trim_unicode(content.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return lines;
}

// Sorting makes the result independent of line order, so reordering struct fields or enum members
// keeps the hash; {"b: u8", "a: i32"} gives "a: i32;b: u8".
std::string sorted_and_joined(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());  // by bytes: a prefix sorts first
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += ';';
    out += line;
  }
  return out;
}

struct ParentSymbol {
  std::string name;
  std::string type;
  std::string content;
};

struct Mutation {
  std::string name;
  std::string type;
};

// The query has no ORDER BY, so symbols arrive in whatever order the index returns them;
// snapshots_by_name is built so that this order does not change the hashes.
Result<std::vector<ParentSymbol>> load_parent_symbols(const DatabasePool& index) {
  auto rows = TRY(index.query(
      "SELECT symbol_name, symbol_type, content FROM memory_units "
      "WHERE unit_type != 'file' AND symbol_name IS NOT NULL"));
  std::vector<ParentSymbol> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.text(0), r.text(1), r.text(2)});  // NULL reads ""
  return out;
}

// What one name's snapshot row records for a run.
struct NameSnapshot {
  std::string name;
  std::string type;  // of the name's last symbol read
  std::string hash;
};

// One snapshot per symbol name, in the order names first appear. A name held by
// one symbol hashes that symbol's signature text. A name held by several (methods
// named `new` in many types, two commits with one summary) hashes the sorted
// hashes of all their texts, so the row changes only when one of them does,
// whatever order the index gives them in.
std::vector<NameSnapshot> snapshots_by_name(const std::vector<ParentSymbol>& symbols) {
  std::vector<NameSnapshot> out;
  std::vector<std::vector<std::string>> hashes;
  // Maps a name to its position in out and hashes; the keys view strings inside `symbols`, which
  // outlives the map.
  std::unordered_map<std::string_view, size_t> slot;
  for (const auto& s : symbols) {
    auto [it, added] = slot.try_emplace(s.name, out.size());
    if (added) {
      out.push_back({s.name, s.type, ""});
      hashes.emplace_back();
    }
    out[it->second].type = s.type;
    hashes[it->second].push_back(sha256_hex(signature_text(s.type, s.content)));
  }
  for (size_t i = 0; i < out.size(); ++i) {
    auto& h = hashes[i];
    // A name with two symbols whose hashes sort as h1 and h2 gets sha256("h1\nh2\n").
    if (h.size() == 1) {
      out[i].hash = std::move(h[0]);
      continue;
    }
    std::sort(h.begin(), h.end());
    std::string joined;
    for (const auto& one : h) joined += one + "\n";
    out[i].hash = sha256_hex(joined);
  }
  return out;
}

// Every child's rows for every mutation: mutation by mutation, child by child.
// A child without a local index is passed over; each other child's index is opened
// once for the whole scan.
Result<std::vector<ImpactRow>> collect_impact(const std::vector<Mutation>& mutations,
                                              const std::vector<ChildWorkspace>& children) {
  // indexes[c] belongs to children[c]; an empty entry keeps the positions aligned for a child
  // without an index. A child index that fails to open ends the whole scan.
  std::vector<std::optional<DatabasePool>> indexes;
  for (const auto& child : children) {
    if (!has_local_index(child.root_path)) {
      indexes.emplace_back();
      continue;
    }
    indexes.emplace_back(TRY(open_local_index(local_index_path(child.root_path))));
  }
  std::vector<ImpactRow> rows;
  for (const auto& m : mutations) {
    for (size_t c = 0; c < children.size(); ++c) {
      if (!indexes[c]) continue;
      // Rows come out mutation by mutation, then child by child, then in the order
      // files_mentioning returns the files.
      auto files = TRY_CTX(files_mentioning(*indexes[c], m.name),
                           "Failed to scan child workspace '{}'", children[c].name);
      for (auto& file : files) rows.push_back({m.name, m.type, children[c].name, std::move(file)});
    }
  }
  return rows;
}

std::string impact_table(const std::vector<ImpactRow>& rows) {
  // Every cell goes through shown_name, and the file column is shortened by impact_file_label.
  console::Table table({"Symbol", "Change", "Child Workspace", "At-Risk File"});
  for (const auto& r : rows)
    table.add_row({shown_name(r.symbol_name), shown_name(r.symbol_type) + " ↻", shown_name(r.child_name),
                   shown_name(impact_file_label(r.file_path))});
  return table.render();
}

std::string joined_names(const std::vector<ChildWorkspace>& children) {
  std::string out;
  for (const auto& c : children) {
    if (!out.empty()) out += ", ";
    out += shown_name(c.name);
  }
  return out;
}

// The two statements of a snapshot upsert, prepared once for a whole run.
class SnapshotWriter {
 public:
  // Both statements are prepared on the given connection, so each upsert runs inside whatever
  // transaction that connection has open.
  static Result<SnapshotWriter> prepare(Connection& global) {
    auto read = TRY(global.prepare(
        "SELECT signature_hash FROM signature_snapshots WHERE project_id = ?1 AND symbol_name = ?2"));
    // On conflict the row keeps its first id. changed_at moves to the new last_seen_at only when
    // the hash differs. A new row takes ?7 as changed_at, which upsert binds to null because no
    // stored hash exists.
    auto write = TRY(global.prepare(
        "INSERT INTO signature_snapshots (id, project_id, symbol_name, symbol_type, "
        "signature_hash, last_seen_at, changed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
        "ON CONFLICT(project_id, symbol_name) DO UPDATE SET "
        "symbol_type = excluded.symbol_type, signature_hash = excluded.signature_hash, "
        "last_seen_at = excluded.last_seen_at, "
        "changed_at = CASE WHEN signature_snapshots.signature_hash != excluded.signature_hash "
        "THEN excluded.last_seen_at ELSE signature_snapshots.changed_at END"));
    return SnapshotWriter(std::move(read), std::move(write));
  }

  // True when a stored hash differed from the new one.
  Result<bool> upsert(std::string_view project_id, std::string_view symbol_name,
                      std::string_view symbol_type, std::string_view signature_hash,
                      std::string_view now) {
    // The stored hash is read before writing so the caller can be told whether it changed; a
    // missing row counts as unchanged.
    auto stored = TRY(read_.bind(project_id, symbol_name).fetch_optional());
    const bool changed = stored && stored->text(0) != signature_hash;
    TRY_VOID_CTX(write_
                     .bind(new_uuid_v4(), project_id, symbol_name, symbol_type, signature_hash, now,
                           changed ? std::optional<std::string_view>(now) : std::nullopt)
                     .run(),
                 "Failed to upsert signature snapshot");
    return changed;
  }

 private:
  SnapshotWriter(Statement read, Statement write) : read_(std::move(read)), write_(std::move(write)) {}
  Statement read_;
  Statement write_;
};

}  // namespace

// Keeps the trimmed lines that contain ':' and do not start with "//"; "x: i32," is kept and
// "struct A {" is dropped.
std::vector<std::string> keep_field_lines(std::string_view content) {
  std::vector<std::string> kept;
  for (auto line : trimmed_lines(content))
    if (line.find(':') != std::string_view::npos && !line.starts_with("//")) kept.emplace_back(line);
  return kept;
}

// Drops empty lines, lone braces and "//" lines; the enum's own header line such as "enum E {" is
// kept, so renaming the enum changes its text.
std::vector<std::string> keep_body_lines(std::string_view content) {
  std::vector<std::string> kept;
  for (auto line : trimmed_lines(content))
    if (!line.empty() && line != "{" && line != "}" && !line.starts_with("//")) kept.emplace_back(line);
  return kept;
}

// For a function or method only the first non-empty line that does not start with "//" or "#"
// counts. "#[inline]\nfn f(x: u8) {" gives "fn f(x: u8) {", and content with no such line gives
// "".
std::string signature_text(std::string_view symbol_type, std::string_view content) {
  if (symbol_type == "function" || symbol_type == "method") {
    for (auto line : trimmed_lines(content))
      if (!line.empty() && !line.starts_with("//") && !line.starts_with("#")) return std::string(line);
    return "";
  }
  if (symbol_type == "struct") return sorted_and_joined(keep_field_lines(content));
  if (symbol_type == "enum") return sorted_and_joined(keep_body_lines(content));
  return std::string(truncate_chars(content, kOtherSignatureChars));
}

// Prepares both statements again on every call; run_analyzer keeps one SnapshotWriter for the
// whole run instead.
Result<bool> upsert_signature_snapshot(Connection& global, std::string_view project_id,
                                       std::string_view symbol_name, std::string_view symbol_type,
                                       std::string_view signature_hash, std::string_view now) {
  auto writer = TRY(SnapshotWriter::prepare(global));
  return writer.upsert(project_id, symbol_name, symbol_type, signature_hash, now);
}

// Keeps the last two non-empty pieces split on '/' or '\\'. "src/a/b.rs" gives "a/b.rs" and "b.rs"
// stays "b.rs". A path with no pieces, such as "/", is returned unchanged.
std::string impact_file_label(std::string_view file_path) {
  std::vector<std::string_view> pieces;
  std::string_view rest = file_path;
  while (!rest.empty()) {
    size_t sep = rest.find_first_of("/\\");
    std::string_view piece = rest.substr(0, sep);
    if (!piece.empty()) pieces.push_back(piece);
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  if (pieces.size() >= 2)
    return fmt::format("{}/{}", pieces[pieces.size() - 2], pieces.back());
  if (pieces.size() == 1) return std::string(pieces[0]);
  return std::string(file_path);
}

Result<void> run_analyzer(std::string_view alias, const AnalyzerOutput& out) {
  const auto dot = [] { return styled("·").dimmed(); };
  const std::string shown_alias = shown_name(alias);
  out(console::format("\n{} Analyzing parent workspace: {}\n\n", styled("🔍", Color::Cyan),
                      styled(shown_alias, Color::BrightCyan).bold()));

  const fs::path root = TRY(alias_root_path(alias));
  const std::string parent_id = TRY(resolve_alias(alias));
  const fs::path index_path = local_index_path(root);
  // A missing index file ends the run with the power-up guidance before anything is opened or
  // written.
  struct stat st{};
  if (::stat(index_path.c_str(), &st) != 0)
    return fail("No index found for '{}'. Run `tavrin power-up {}` first.", alias, alias);
  auto index = TRY(open_local_index(index_path));
  const auto symbols = TRY(load_parent_symbols(index));
  out(console::format("  {} {} symbols loaded from parent index\n", dot(), symbols.size()));

  // All snapshots of the run are one transaction (see the header), committed at the end.
  // A page cache large enough for the run's writes keeps SQLite from spilling them
  // to the file early, which would lock other processes' readers out until the end.
  auto global = TRY(open_dependency_db());
  auto conn = TRY(global.acquire());
  TRY_VOID(conn->exec("PRAGMA cache_size = -65536"));
  auto tx = TRY(Transaction::begin(*conn));
  // Prepared on the same connection after the transaction begins, so every upsert of the run
  // belongs to that transaction.
  auto writer = TRY(SnapshotWriter::prepare(*conn));
  std::vector<Mutation> mutations;
  for (const auto& snapshot : snapshots_by_name(symbols)) {
    // Taken once per name, so the timestamps of one run can differ slightly from name to name.
    const std::string now = format_rfc3339(now_utc(), UtcSuffix::PlusZero);
    if (TRY(writer.upsert(parent_id, snapshot.name, snapshot.type, snapshot.hash, now)))
      mutations.push_back({snapshot.name, snapshot.type});
  }
  out(console::format("  {} {} mutation(s) detected in parent\n",
                      mutations.empty() ? styled("✓", Color::Green) : styled("⚠", Color::Yellow),
                      mutations.size()));
  if (mutations.empty()) {
    // Committed even when nothing changed, so first-seen names and new last_seen_at values are
    // kept.
    TRY_VOID(tx.commit());
    out(console::format("\n{} No interface changes detected. All signatures stable.\n\n",
                        styled("✅", Color::Green)));
    return {};
  }

  const auto children = TRY(child_workspaces(*conn, parent_id));
  out(console::format("  {} {} child workspace(s) to scan: {}\n\n", dot(), children.size(),
                      joined_names(children)));
  const auto rows = TRY(collect_impact(mutations, children));
  // The commit comes only after every child has been scanned; a failure while opening or scanning
  // a child returns before it.
  TRY_VOID(tx.commit());

  out(console::format("{} IMPACT MATRIX — Parent: {} → {} child(ren) scanned\n\n",
                      styled("⚡", Color::BrightYellow).bold(), styled(shown_alias, Color::BrightCyan).bold(),
                      children.size()));
  if (rows.empty()) {
    out(console::format("  {} No at-risk call sites found in registered child workspaces.\n\n",
                        styled("✓", Color::Green)));
    return {};
  }
  out(impact_table(rows) + "\n\n");
  // rows.size() counts one row per mutation, child and file, so a file mentioning two changed
  // names counts twice.
  out(console::format("{} {} at-risk file(s) across {} child workspace(s). Review before deploying.\n\n",
                      styled("⚠", Color::BrightYellow).bold(), rows.size(), children.size()));
  return {};
}

}  // namespace tavrin::store
