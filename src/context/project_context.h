// The project context block: the "active workspace context" an agent reads at
// the start of its work.
//
// One Markdown text in a fixed section order:
//
//   # TAVRIN ACTIVE WORKSPACE CONTEXT
//   > **Project:** name | **Branch:** `branch` | **Memory Units:** n
//   ## 🎯 TOP-LEVEL INTENT                      the manifest's intent
//   ## 🛠️ RECENT ARCHITECTURAL TWEAKS (...)    newest evolution-ledger entries
//   ## 🧩 CRITICAL MODULES & SYMBOLS IN FOCUS   newest indexed files and their symbols
//   [one "🔗 Cross-Project" section per included alias, within a byte budget]
//   [one "⚠️ Parent Interface Mutations" section per parent with recent changes]
//
// How much is shown is set by the profile of the project's Tavrin.toml
// (ProfileLimits). Everything is read afresh on each call, except what a
// long-running caller keeps (ProjectContextSources), which is read again as soon as
// it may differ: the text is the same either way.
//
// Only three failures end a build: the project's manifest cannot be loaded, the
// project's index file exists but cannot be opened, or an included alias's index
// file exists but cannot be opened. Every other missing or unreadable input
// (git, the index's tables, the global index, an alias's registry row or
// manifest) degrades to a placeholder line or an omitted part.
//
// Every text read from the manifest, the indexes, git or another workspace
// (names, paths, symbol names, intents, tweaks) is shown through store/shown.h:
// its secrets masked first, then without control characters, one record per line
// (doc comments folded onto one line, the intent keeps its lines). This
// holds for every caller, `tavrin context` as much as the MCP tool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/branch_memo.h"
#include "store/masked_answer.h"
#include "store/project_files_memo.h"

namespace tavrin::store {
class Connection;
class SharedLocalIndex;
class SharedDependencyDb;
}

namespace tavrin::context {

// What a profile shows of the project's own memory.
struct ProfileLimits {
  int32_t files = 3;             // newest files listed
  int32_t symbols_per_file = 2;  // symbols listed under each file
  bool structural_kinds_only = false;  // only class, struct, module and enum symbols
  size_t tweaks = 0;             // newest ledger entries listed; 0 shows the placeholder

  bool operator==(const ProfileLimits&) const = default;
};

// The limits for a profile name, compared byte for byte: "claude" 5/3 with 5
// tweaks, "antigravity" 8/6 with 50 tweaks, "openai" 3/2 structural kinds only
// with no tweaks; any other text 3/2 with no tweaks.
ProfileLimits profile_limits(std::string_view profile);

// The parent-interface mutations look back this far.
inline constexpr int64_t kParentMutationHours = 48;

// The memory-unit count of the project's index as each connection last took it,
// with the file's data_version (SQLite's count of commits by other connections) and
// schema cookie then: while both stand, no other hand has written the file and no
// table was made or dropped, so the count is the same. A count walks an index page
// by page; a long-running server asks for one at every call. Thread-safe.
class UnitCountMemo {
 public:
  // The count on `conn` (inside the caller's read transaction): the one kept for
  // it, or `take`'s when the file changed since or nothing is kept.
  Result<int64_t> count(store::Connection& conn, const std::function<Result<int64_t>()>& take);

 private:
  struct Entry {
    const void* db = nullptr;  // with when it was opened: a handle's address may come again
    std::chrono::steady_clock::time_point opened_at;
    int64_t data_version = 0;
    int64_t schema_version = 0;
    int64_t units = 0;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// The project's own files as a long-running caller reads them for the builder:
// its manifest, Tavrin.toml and git's HEAD, each read again only when one of the
// files it comes from changes. Thread-safe.
struct ProjectFileMemos {
  store::ManifestMemo manifest;
  store::BrainConfigMemo config;
  store::BranchMemo branch;
};

// What a long-running caller (the MCP server) keeps for the builder across calls.
// Left empty, the builder opens what it needs and stamps the manifest itself, as
// a one-off command does; the text is the same either way.
struct ProjectContextSources {
  // The project's own local index, kept open; it is read as found (no schema).
  store::SharedLocalIndex* local_index = nullptr;
  // When set, the manifest is only read, and this is called to have its last
  // access stamped by the caller (which may do it after its reply).
  std::function<void()> stamp_access;
  // The global index, kept open; without it the parents' mutations open it afresh.
  store::SharedDependencyDb* dependency_db = nullptr;
  // Unit counts kept across calls; without it every build counts.
  UnitCountMemo* unit_counts = nullptr;
  // Without it every build reads the project's files afresh. The manifest is taken
  // from it only where the caller stamps the access (stamp_access): a load that
  // stamps it reads and writes the file.
  ProjectFileMemos* files = nullptr;
};

// Builds the context block of the project at `root`, merging one section per
// alias in `aliases`, in the order given. Loading the manifest stamps its last
// access (as every manifest load does; see ProjectContextSources). Nothing else
// is written, except that looking an alias up creates the per-user global index
// when it is missing; other workspaces' manifests are only read. The block is
// masked item by item (a heading, a module, a symbol, a tweak).
Result<store::MaskedAnswer> build_project_context(const std::filesystem::path& root,
                                          const std::vector<std::string>& aliases,
                                          const ProjectContextSources& sources = {});

}  // namespace tavrin::context
