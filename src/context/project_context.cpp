#include "context/project_context.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>

#include "common/utf8.h"
#include "context/project_context_sql.h"
#include "store/config.h"
#include "store/database.h"
#include "store/dependency.h"
#include "store/git.h"
#include "store/global_index.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "store/masked_answer.h"
#include "store/shown.h"

namespace tavrin::context {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoSymbolsPlaceholder =
    "*(No symbols indexed yet — run `tavrin watch` to index your codebase)*";
constexpr std::string_view kNoTweaksPlaceholder =
    "*   No tweaks recorded yet — start `tavrin watch` to begin tracking.";
constexpr std::string_view kTruncatedNote = "\n> *[Cross-project output truncated at token cap]*\n";

// Every other workspace gets the same fixed share, whatever this project's profile.
constexpr int32_t kAliasFiles = 3;
constexpr int32_t kAliasSymbolsPerFile = 3;
constexpr size_t kAliasTweaks = 2;

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void add_module_heading(store::MaskedAnswer& out, std::string_view file_path) {
  out.add_shown("\n### Module: `{}`\n", store::Shown::name(file_path));
}

// Names, types and doc comments come from the indexed files: masked, and one
// symbol stays one line.
void add_symbol_line(store::MaskedAnswer& out, std::string_view name, std::string_view type,
                     std::string_view intent) {
  using store::Shown;
  const Shown shown_intent = Shown::line(intent);
  if (shown_intent.empty())
    out.add_shown("*   `{}` ({}) - *Intent:* —\n", Shown::name(name), Shown::name(type));
  else
    out.add_shown("*   `{}` ({}) - *Intent:* {}\n", Shown::name(name), Shown::name(type),
                  shown_intent);
}

// The newest files that have units besides their whole-file unit; a failed query
// lists none.
std::vector<std::string> recent_files(store::Connection& conn, int32_t limit) {
  std::vector<std::string> files;
  auto rows = conn.query(sql::kRecentFiles, limit);
  if (!rows) return files;
  files.reserve(rows->size());
  for (const auto& row : *rows) files.push_back(row.text(0));
  return files;
}

struct SymbolRow {
  std::string name;
  std::string type;
  std::string intent;  // NULL reads as ""
};

// Runs a prepared symbol query for one file; a failed query gives no rows.
std::vector<SymbolRow> file_symbols(store::Statement& stmt, const std::string& file_path,
                                    int32_t limit) {
  std::vector<SymbolRow> out;
  auto rows = stmt.bind(file_path, limit).fetch_all();
  if (!rows) return out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back({row.text(0), row.text(1), row.text(2)});
  return out;
}

// The memory-unit count (symbols and commits, not whole files) and the modules
// section, read through one pool on the project's index. A missing index gives 0
// and the placeholder; an index that exists but cannot be opened is an error.
struct LocalMemory {
  int64_t unit_count = 0;
  store::MaskedAnswer modules;
};

// A connection on the project's index as found (no schema applied), or none when
// there is no index file.
Result<std::optional<store::PooledConnection>> project_index(const fs::path& root,
                                                             const ProjectContextSources& sources) {
  if (sources.local_index)
    return sources.local_index->acquire(store::SharedLocalIndex::SchemaUse::AsFound);
  fs::path index_path = store::local_index_path(root);
  if (!path_exists(index_path)) return std::optional<store::PooledConnection>();
  auto pool = TRY(store::open_local_index(index_path));
  return std::optional<store::PooledConnection>(TRY(pool.acquire()));
}

Result<LocalMemory> read_local_memory(const fs::path& root, const ProfileLimits& limits,
                                      const ProjectContextSources& sources) {
  LocalMemory memory;
  auto index = TRY(project_index(root, sources));
  if (!index) {
    memory.modules.add_shown(kNoSymbolsPlaceholder);
    return memory;
  }
  store::PooledConnection& conn = *index;
  // One read transaction for every statement below: one lock and one look for a
  // hot journal instead of one per statement, and one snapshot of the index.
  auto snapshot = store::Transaction::begin(*conn, store::Transaction::Lock::Deferred);

  auto take_count = [&]() -> Result<int64_t> {
    return TRY(conn->query_one(sql::kCountUnits)).int64(0);
  };
  auto count = sources.unit_counts ? sources.unit_counts->count(*conn, take_count) : take_count();
  if (count) memory.unit_count = *count;

  std::vector<std::string> files = recent_files(*conn, limits.files);
  if (files.empty()) {
    memory.modules.add_shown(kNoSymbolsPlaceholder);
    return memory;
  }
  auto stmt = limits.structural_kinds_only ? conn->prepare(sql::kFileStructuralSymbols)
                                           : conn->prepare(sql::kFileSymbols);
  for (const auto& file : files) {
    add_module_heading(memory.modules, file);
    if (!stmt) continue;
    for (const auto& s : file_symbols(*stmt, file, limits.symbols_per_file))
      add_symbol_line(memory.modules, s.name, s.type, s.intent);
  }
  return memory;
}

store::MaskedAnswer render_tweaks(const std::vector<store::EvolutionEntry>& ledger, size_t limit) {
  store::MaskedAnswer out;
  if (limit == 0 || ledger.empty()) {
    out.add_shown(kNoTweaksPlaceholder);
    return out;
  }
  size_t shown = std::min(limit, ledger.size());
  for (size_t i = 0; i < shown; ++i) {
    const auto& e = ledger[ledger.size() - 1 - i];
    if (i > 0) out.add_shown("\n");
    // Ledger texts name files and may come from any earlier version: masked and
    // cleaned as shown.
    out.add_shown("*   **{}** - *Tweak:* {} -> *Reason:* {}", store::Shown::name(e.timestamp),
                  store::Shown::name(e.tweak), store::Shown::name(e.reason));
  }
  return out;
}

// One included workspace's section. Returns false when the alias stopped before
// its section (unregistered, or no index), which the budget check ignores.
Result<bool> append_alias_section(const std::string& alias, store::MaskedAnswer& out) {
  auto alias_root = store::alias_root_path(alias);
  if (!alias_root) {
    out.add_shown("\n### ⚠ Alias `{}` not found: {}\n", store::Shown::name(alias),
                  store::Shown::line(alias_root.error().message()));
    return false;
  }
  fs::path index_path = store::local_index_path(*alias_root);
  if (!path_exists(index_path)) {
    out.add_shown("\n### `{}` — no index found (run `tavrin power-up` on that workspace)\n",
                  store::Shown::name(alias));
    return false;
  }
  auto pool = TRY(store::open_local_index(index_path));
  auto conn = TRY(pool.acquire());
  std::vector<std::string> files = recent_files(*conn, kAliasFiles);
  out.add_shown("\n---\n## 🔗 Cross-Project: `{}`\n", store::Shown::name(alias));
  auto stmt = conn->prepare(sql::kFileSymbols);
  for (const auto& file : files) {
    add_module_heading(out, file);
    if (!stmt) continue;
    for (const auto& s : file_symbols(*stmt, file, kAliasSymbolsPerFile))
      add_symbol_line(out, s.name, s.type, s.intent);
  }

  // Another workspace's manifest is only read here: building this project's
  // context must not stamp or rewrite it.
  if (auto manifest = store::read_manifest(*alias_root);
      manifest && !manifest->evolution_ledger.empty()) {
    const auto& ledger = manifest->evolution_ledger;
    out.add_shown("\n**Recent tweaks:**\n");
    size_t shown = std::min(kAliasTweaks, ledger.size());
    for (size_t i = 0; i < shown; ++i) {
      const auto& e = ledger[ledger.size() - 1 - i];
      out.add_shown("*   **{}** - {}\n", store::Shown::name(e.timestamp), store::Shown::name(e.tweak));
    }
  }
  return true;
}

Result<store::MaskedAnswer> render_cross_project(const std::vector<std::string>& aliases,
                                                 uint64_t token_cap) {
  store::MaskedAnswer out;
  const uint64_t budget = token_cap / 4;
  for (const auto& alias : aliases) {
    bool sectioned = TRY(append_alias_section(alias, out));
    if (sectioned && out.size() > budget) {
      out.add_shown(kTruncatedNote);
      break;
    }
  }
  return out;
}

// The first 19 characters of an RFC 3339 stamp: date, "T" and time to the second.
// A shorter stamp is shown whole; a cut never splits a character, and falls on the
// stamp masked, as a stored text that is no stamp may hold anything.
std::string stamp_to_second(std::string_view changed_at) {
  return store::masked_prefix(changed_at, 19);
}

// The registered name of a project id, or the id itself when the global index has
// no such row or cannot be read.
std::string parent_display_name(const store::DatabasePool& pool, const std::string& parent_id) {
  auto row = pool.query_optional(sql::kProjectName, parent_id);
  if (!row || !*row) return parent_id;
  return (*row)->text(0);
}

// Signature changes of the last 48 hours in every workspace this project depends
// on. Any failure on the way leaves the part (or that parent's section) out.
store::MaskedAnswer render_parent_mutations(const std::string& project_name,
                                            store::SharedDependencyDb* kept) {
  store::MaskedAnswer out;
  // Without a global index there is nothing to report, and looking the project
  // up would create one.
  std::optional<store::DatabasePool> pool;
  if (kept) {
    auto found = kept->pool();
    if (!found || !*found) return out;
    pool = std::move(**found);
  } else {
    auto global = store::global_index_path();
    if (!global || !path_exists(*global)) return out;
    // One pool on the global index for every lookup of this part.
    auto opened = store::open_dependency_db();
    if (!opened) return out;
    pool = std::move(*opened);
  }
  auto project = store::lookup_project_by_alias(*pool, project_name);
  if (!project) return out;
  auto parents = store::parent_ids_of(*pool, project->id);
  if (!parents) return out;
  for (const auto& parent_id : *parents) {
    auto mutations = store::recent_mutations(*pool, parent_id, kParentMutationHours);
    if (!mutations || mutations->empty()) continue;
    out.add_shown(
        "\n---\n## ⚠️ Parent Interface Mutations: `{}`\n"
        "> *Detected within last 48 hours — review before building*\n\n",
        store::Shown::name(parent_display_name(*pool, parent_id)));
    for (const auto& m : *mutations)
      out.add_shown("* `{}` ({}) — signature changed at `{}`\n", store::Shown::name(m.symbol_name),
                    store::Shown::name(m.symbol_type),
                    store::Shown::name(stamp_to_second(m.changed_at)));
  }
  return out;
}

// The default intent is Tavrin's own tagline, not the project's purpose: shown as unset.
// An intent is a paragraph of its own and may keep its lines.
void add_intent(store::MaskedAnswer& out, const store::TavrinManifest& manifest) {
  if (manifest.top_level_intent == store::default_top_level_intent())
    out.add_shown("— (not set)");
  else
    out.add_shown("{}", store::Shown::prose(manifest.top_level_intent));
}

}  // namespace

Result<int64_t> UnitCountMemo::count(store::Connection& conn,
                                     const std::function<Result<int64_t>()>& take) {
  const int64_t data_version = TRY(conn.query_one("PRAGMA data_version")).int64(0);
  const int64_t schema_version = TRY(conn.query_one("PRAGMA schema_version")).int64(0);
  const Entry look{conn.handle(), conn.opened_at(), data_version, schema_version, 0};
  auto same_connection = [&](const Entry& e) {
    return e.db == look.db && e.opened_at == look.opened_at;
  };
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_)
      if (same_connection(e) && e.data_version == data_version &&
          e.schema_version == schema_version)
        return e.units;
  }
  const int64_t units = TRY(take());
  std::lock_guard lock(mu_);
  std::erase_if(entries_, same_connection);
  // Connections a pool renewed leave their entries behind: the oldest go.
  constexpr size_t kMaxEntries = 32;
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  entries_.push_back(look);
  entries_.back().units = units;
  return units;
}

ProfileLimits profile_limits(std::string_view profile) {
  if (profile == "claude") return {5, 3, false, 5};
  if (profile == "antigravity") return {8, 6, false, 50};
  if (profile == "openai") return {3, 2, true, 0};
  return {3, 2, false, 0};
}

Result<store::MaskedAnswer> build_project_context(const fs::path& root,
                                          const std::vector<std::string>& aliases,
                                          const ProjectContextSources& sources) {
  store::TavrinManifest manifest;
  ProjectFileMemos* const files = sources.files;
  if (sources.stamp_access) {
    manifest = TRY(files ? files->manifest.read(root) : store::read_manifest(root));
    sources.stamp_access();
  } else {
    manifest = TRY(store::load_manifest(root));
  }
  std::string branch = files ? files->branch.branch(root).value_or("unknown")
                             : store::current_branch(root).value_or("unknown");
  store::BrainConfig config = files ? files->config.load(root) : store::load_brain_config(root);
  ProfileLimits limits = profile_limits(config.profile);

  LocalMemory memory = TRY(read_local_memory(root, limits, sources));
  store::MaskedAnswer tweaks = render_tweaks(manifest.evolution_ledger, limits.tweaks);
  store::MaskedAnswer cross_project = TRY(render_cross_project(aliases, config.token_cap));
  store::MaskedAnswer parent_mutations = render_parent_mutations(manifest.name, sources.dependency_db);

  // Each section's heading, and each module, symbol and tweak in it, is an item of
  // its own (store/masked_answer.h).
  store::MaskedAnswer out;
  out.add_shown(
      "# TAVRIN ACTIVE WORKSPACE CONTEXT\n"
      "> **Project:** {} | **Branch:** `{}` | **Memory Units:** {}\n\n",
      store::Shown::name(manifest.name), store::Shown::name(branch), memory.unit_count);
  out.add_shown("## 🎯 TOP-LEVEL INTENT\n");
  add_intent(out, manifest);
  out.add_shown("\n\n");
  out.add_shown("## 🛠️ RECENT ARCHITECTURAL TWEAKS (Last 3 Sessions)\n").add(tweaks).add_shown("\n\n");
  out.add_shown("## 🧩 CRITICAL MODULES & SYMBOLS IN FOCUS\n").add(memory.modules);
  out.add(cross_project);
  out.add(parent_mutations);
  return out;
}

}  // namespace tavrin::context
