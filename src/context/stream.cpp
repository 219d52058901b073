#include "context/stream.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "common/fs.h"
#include "common/utf8.h"
#include "context/dedup.h"
#include "context/intent.h"
#include "context/project_context.h"
#include "store/config.h"
#include "store/database.h"
#include "store/dependency.h"
#include "store/global_index.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "store/masked_answer.h"
#include "store/shown.h"

namespace tavrin::context {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kShownSiblings = 3;
constexpr std::string_view kNoFocusPlaceholder =
    "*(No files under active edit within the last 10 minutes. Edit some files to populate stream "
    "context.)*\n";
constexpr std::string_view kNoAdjacentPlaceholder = "*(No adjacent structures found)*\n";

// ?1 a sibling's full path. Only structures an agent navigates by; constants and
// imports say little about a neighbouring file.
constexpr store::Sql kSiblingStructures =
    "SELECT symbol_name, symbol_type, semantic_intent FROM memory_units "
    "WHERE file_path = ?1 AND unit_type != 'file' "
    "AND symbol_type IN ('class', 'struct', 'interface', 'method', 'function') LIMIT 3";

// ?1 a focal file's stored path. Only what the index holds is shown: an ignored
// file (.env, credentials) never is, whatever the focus log names.
constexpr store::Sql kIndexedFile = "SELECT 1 FROM memory_units WHERE file_path = ?1 LIMIT 1";

// Bytes read past what the budget can still show: redaction runs over them too,
// so that a secret that starts in the shown text and runs on past the cut is
// masked whole. One that runs on past this margin as well (a value or a key block
// still open where the read stopped) is masked to the margin's end, as the read is
// masked as a window of the file (store/masked_cut.h).
constexpr size_t kRedactionMarginBytes = 256 * 1024;

// ?1 a focal file's stored path, ?2 "%name%" (LIKE: "_" and "%" in the name match anything).
constexpr store::Sql kUsesSymbol =
    "SELECT COUNT(*) FROM memory_units WHERE file_path = ?1 AND content LIKE ?2";

bool metadata_readable(const stdfs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool regular_file_at(const stdfs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path below the root when it lies under it (compared component by
// component), else the path as stored.
std::string display_path(const stdfs::path& root, const stdfs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return store::shown_name(path.native());
  }
  stdfs::path below;
  for (; p != path.end(); ++p) below /= *p;
  return store::shown_name(below.native());
}

// The logged error while it is fresh: at most 600 whole seconds old, or stamped
// in the future.
std::optional<ErrorLog> fresh_error(const stdfs::path& root, Timestamp now) {
  auto log = load_error_log(root);
  if (!log) return std::nullopt;
  auto logged = parse_rfc3339(log->logged_at);
  if (!logged) return std::nullopt;
  const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - *logged).count();
  if (age > kFreshErrorSeconds) return std::nullopt;
  return log;
}

std::vector<std::string> focal_files(const stdfs::path& root) {
  std::vector<std::string> files;
  auto log = load_intent_log(root);
  if (!log) return files;
  for (const FocusEntry& e : log->entries) {
    if (files.size() == kMaxFocalFiles) break;
    if (e.score >= kFocalScore) files.push_back(e.file_path);
  }
  return files;
}

// The text of a focal file that the budget can use: the bytes the budget can
// still take plus the redaction margin, shown as prose (masked, then printable
// with its line feeds and tabs, store/shown.h); none when they are not UTF-8
// (an incomplete character at the end of a partial read aside). `partial` tells
// that the file goes on past what was read.
std::optional<std::string> focal_text(const stdfs::path& file, uint64_t room, bool& partial) {
  const size_t want = room >= SIZE_MAX - kRedactionMarginBytes ? SIZE_MAX - 1
                                                               : static_cast<size_t>(room) + kRedactionMarginBytes;
  auto read = read_regular_file_prefix(file, want);
  if (!read) return std::nullopt;
  partial = !read->whole;
  std::string_view bytes = read->bytes;
  if (partial) {
    // Leave out a character the read cut in two.
    size_t lead = bytes.size();
    while (lead > 0 && bytes.size() - lead < 4 && (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0) == 0x80)
      --lead;
    if (lead > 0) {
      const auto c = static_cast<unsigned char>(bytes[lead - 1]);
      const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (bytes.size() - (lead - 1) < length) bytes = bytes.substr(0, lead - 1);
    }
  }
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return store::shown_prose(bytes, partial ? store::Extent::Window : store::Extent::Whole);
}

std::string structure_line(const store::Row& row) {
  std::string intent = row.is_null(2) ? std::string() : store::shown_line(row.text(2));
  return fmt::format("      - `{}` ({}) - *Intent:* {}\n", store::shown_name(row.text(0)),
                     store::shown_name(row.text(1)), intent.empty() ? "—" : intent);
}

// The adjacent section of a focal file: the indexed structures of up to three
// other regular files of its folder, in listing order, each line an item. Fails
// only when the folder cannot be listed.
Result<store::MaskedAnswer> adjacent_section(const stdfs::path& root, const stdfs::path& focal,
                                             store::Connection& conn) {
  const stdfs::path folder = focal.parent_path();
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::from_error_code(ec));
  auto query = conn.prepare(kSiblingStructures);

  store::MaskedAnswer out("#### 🧩 Adjacent Structural Context\n");
  size_t shown = 0;
  for (const stdfs::directory_iterator end; it != end && shown < kShownSiblings;
       it.increment(ec)) {
    const stdfs::path sibling = it->path();
    if (sibling == focal || !regular_file_at(sibling)) continue;
    if (!query) continue;
    auto rows = query->bind(store::file_path_text(sibling)).fetch_all();
    if (!rows || rows->empty()) continue;
    out.add(fmt::format("*   **{}**:\n", display_path(root, sibling)));
    for (const auto& row : *rows) out.add(structure_line(row));
    ++shown;
  }
  // An entry that cannot be read ends the listing; what was shown stands.
  if (shown == 0) out.add(kNoAdjacentPlaceholder);
  out.add("\n");
  return out;
}

// The parent workspaces' recent signature changes whose names occur in the
// focal file's indexed content, each line an item. Any failure on the way leaves
// them out.
store::MaskedAnswer parent_mutation_sections(const std::string& project_name, const std::string& focal,
                                             store::Connection& conn) {
  store::MaskedAnswer out;
  // Without a global index there is nothing to report, and looking the project
  // up would create one.
  auto global = store::global_index_path();
  if (!global || !metadata_readable(*global)) return out;
  auto project_id = store::resolve_alias(project_name);
  if (!project_id) return out;
  auto parents = store::parent_ids_of(*project_id);
  if (!parents) return out;
  auto uses = conn.prepare(kUsesSymbol);
  if (!uses) return out;
  for (const auto& parent : *parents) {
    auto mutations = store::recent_mutations(parent, kParentMutationHours);
    if (!mutations) continue;
    std::vector<std::string> lines;
    for (const auto& m : *mutations) {
      auto count = uses->bind(focal, "%" + m.symbol_name + "%").fetch_one();
      if (!count || count->int64(0) <= 0) continue;
      lines.push_back(fmt::format("*   `{}` ({}) — changed at `{}`", store::shown_name(m.symbol_name),
                                  store::shown_name(m.symbol_type),
                                  store::shown_name(store::masked_prefix(m.changed_at, 19))));
    }
    if (lines.empty()) continue;
    out.add("#### ⚠️ At-Risk Parent Mutations Used Here\n");
    for (size_t i = 0; i < lines.size(); ++i) out.add(i ? "\n" + lines[i] : lines[i]);
    out.add("\n\n");
  }
  return out;
}

}  // namespace

uint64_t stream_budget_bytes(uint64_t token_cap) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return token_cap > kMax / 4 ? kMax : token_cap * 4;
}

std::string cut_to_stream_budget(std::string text, uint64_t token_cap, bool cut_anyway) {
  const uint64_t budget = stream_budget_bytes(token_cap);
  if (text.size() <= budget && !cut_anyway) return text;
  const std::string note =
      fmt::format("\n\n... [STREAM CONTEXT TRUNCATED TO FIT {} TOKEN BUDGET] ...", token_cap);
  // What the note leaves of the budget holds the kept text and, when the cut falls
  // inside a focal file's fence, the line that closes it: the note is the stream's
  // own words and must not render as the file's code. Cutting further back may
  // leave another fence open, so the cut moves back until both fit.
  const uint64_t room = budget > note.size() ? budget - note.size() : 0;
  std::string_view kept = truncate_bytes(text, static_cast<size_t>(std::min<uint64_t>(text.size(), room)));
  std::string closer = store::fence_closer(kept);
  while (kept.size() + closer.size() > room) {
    kept = truncate_bytes(kept, room > closer.size() ? room - closer.size() : 0);
    closer = store::fence_closer(kept);
  }
  text.resize(kept.size());
  text += closer;
  text += note;
  return text;
}

Result<store::MaskedAnswer> build_stream_context(const stdfs::path& root, Timestamp now) {
  const store::TavrinManifest manifest = TRY(store::load_manifest(root));
  const store::BrainConfig config = store::load_brain_config(root);

  // Every heading, quoted text, line and note is an item of its own
  // (store/masked_answer.h): one focal file's text never runs into the next.
  store::MaskedAnswer text("# TAVRIN LIVE STREAM CONTEXT\n");
  text.add(fmt::format("> **Project:** {} | **Mode:** Active Focus Stream\n\n",
                       store::shown_name(manifest.name)));
  if (auto error = fresh_error(root, now)) {
    text.add("## 🔴 Active Execution Failure\n");
    text.add(fmt::format("**Command:** `{}`\n", store::shown_line(error->command)));
    text.add("**Error stderr:**\n");
    text.add(store::fenced(store::shown_prose(error->stderr_text)) + "\n\n");
  }

  const std::vector<std::string> focal = focal_files(root);
  if (focal.empty()) return std::move(text.add(kNoFocusPlaceholder));

  auto pool = TRY(store::open_local_index(store::local_index_path(root)));
  auto conn = TRY(pool.acquire());
  auto indexed = TRY(conn->prepare(kIndexedFile));
  const uint64_t budget = stream_budget_bytes(config.token_cap);
  // Set when a focal file goes on past what was read: the text is then cut with
  // the note even if what was read happens to fit.
  bool partial_read = false;
  for (const std::string& stored : focal) {
    const stdfs::path path(stored);
    // Deleted since the last tracker pass, or nothing to show: the focus log
    // lies in the project folder, where a checked-out repository can put one.
    auto target = regular_file_within(root, path);
    if (!target) continue;
    auto held = indexed.bind(store::file_path_text(path)).fetch_optional();
    if (!held || !*held) continue;
    text.add(fmt::format("### 📁 Focal File: `{}`\n", display_path(root, path)));
    const uint64_t room = text.size() < budget ? budget - text.size() : 0;
    bool partial = false;
    if (auto content = focal_text(*target, room, partial)) {
      text.add(store::fenced(*content) + "\n\n");
      partial_read = partial_read || partial;
    }
    if (!path.parent_path().empty()) text.add(TRY(adjacent_section(root, path, *conn)));
    text.add(parent_mutation_sections(manifest.name, stored, *conn));
  }
  return std::move(text)
      .rewritten([&](std::string whole) {
        return cut_to_stream_budget(std::move(whole), config.token_cap, partial_read);
      })
      .rewritten(dedupe_symbol_bodies);
}

Result<store::MaskedAnswer> build_stream_context(const stdfs::path& root) {
  return build_stream_context(root, now_utc());
}

}  // namespace tavrin::context
