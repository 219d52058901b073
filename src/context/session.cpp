/*
 * Gathers the session facts (index counts, the newest indexed files, git branch and last commit,
 * the newest conversation snapshot) and turns them into the session context page and a console
 * restore report. gather_session_facts reads every source once and puts a fallback in place of
 * whatever it cannot read. session_context_answer renders the facts item by item as a
 * MaskedAnswer. replace_session_context then writes the page only when its bytes differ from the
 * stored file. Both session_context_text and restore_summary gather, render and write in that
 * order, and only then return the text or print the report.
 */
#include "context/session.h"

#include <sys/stat.h>

#include <algorithm>


#include "common/console.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/utf8.h"
#include "context/conversation.h"
#include "store/git.h"
#include "store/local_index.h"
#include "store/masked_answer.h"
#include "store/shown.h"
#include "store/utils.h"

namespace tavrin::context {

namespace {

namespace stdfs = std::filesystem;
using console::Color;
using console::styled;

// Cap on the distinct paths newest_indexed_files collects, matching the "up to 8" of
// SessionFacts::recent_files.
constexpr size_t kRecentFiles = 8;
// The snapshot quote is cut to this many bytes after it is masked and before it is fenced.
constexpr size_t kSnapshotQuoteBytes = 500;
// A shown commit longer than this is cut with truncate_bytes at one byte less, and "…" is
// appended.
constexpr size_t kCommitShownBytes = 50;
// At most this many snapshot lines appear in the restore report's preview.
constexpr size_t kPreviewLines = 5;

// gather_session_facts opens the index only when stat succeeds, so a project without one keeps the
// zero counts and the empty file list.
bool metadata_readable(const stdfs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The distinct paths of the newest file units, newest first. The walk goes down
// idx_memory_updated and stops at the eighth path ("+" keeps the planner off
// idx_memory_type, which would sort every file unit first: milliseconds per
// call on a large index, for every bridge request).
Result<std::vector<std::string>> newest_indexed_files(const store::DatabasePool& pool) {
  return pool.with_connection([](store::Connection& conn) -> Result<std::vector<std::string>> {
    auto stmt = TRY(conn.prepare(
        "SELECT file_path FROM memory_units WHERE +unit_type = 'file' AND file_path IS NOT NULL "
        "ORDER BY updated_at DESC"));
    std::vector<std::string> files;
    // The size test comes first, so no further row is stepped once eight paths are held. A step
    // error ends the lookup, and gather_session_facts then ignores it.
    while (files.size() < kRecentFiles && TRY(stmt.step())) {
      std::string path = stmt.text(0);
      // Rows repeat a path when it has several file units, so duplicates are dropped: rows a, b,
      // a, c give a, b, c. The linear search stays cheap because at most eight paths are held.
      if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(std::move(path));
    }
    return files;
  });
}


// Lines split at "\n", no empty last line.
std::vector<std::string_view> text_lines(std::string_view text, size_t limit) {
  // Interior empty lines are kept ("a\n\nb" gives "a", "", "b"), and a trailing "\n" leaves no
  // empty last line because the loop stops once the text is empty.
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < limit) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    // Without a newline the substr above took the whole rest, so the remaining text becomes empty.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

std::string label_row(std::string_view label, const console::Styled& value) {
  // The label is padded to 22 columns and dimmed, so the values of all rows line up.
  return console::format("  {} {}\n", styled(fmt::format("{:<22}", label)).dimmed(), value);
}

}  // namespace

stdfs::path session_context_path(const stdfs::path& root) {
  return root / ".tavrin" / "session_context.md";
}

Result<bool> replace_session_context(const stdfs::path& root, std::string_view text) {
  const stdfs::path path = session_context_path(root);
  // The link check comes before the comparing read, so a file that a link takes out of the project
  // is neither read nor written.
  TRY_VOID(store::refuse_link_out(path, root));
  // A file that cannot be read counts as different and is rewritten; equal bytes return false
  // without touching the file.
  if (auto stored = read_file(path); stored && *stored == text) return false;
  if (auto written = write_file_atomic(store::resolved_path(path), text); !written)
    return fail(std::move(written).error().context(fmt::format("Cannot write {}", path.string())));
  return true;
}

Result<SessionFacts> gather_session_facts(const stdfs::path& root) {
  SessionFacts facts;
  const stdfs::path index = store::local_index_path(root);
  if (metadata_readable(index)) {
    auto pool = TRY(store::open_local_index(index));
    // Unlike the context block's kCountUnits, this count includes the file units. A failing query
    // leaves the count at 0.
    if (auto row = pool.query_one("SELECT COUNT(*) FROM memory_units")) facts.unit_count = row->int64(0);
    // One file unit per indexed file; the type index answers the count.
    if (auto row = pool.query_one("SELECT COUNT(*) FROM memory_units WHERE unit_type = 'file'"))
      facts.indexed_files = row->int64(0);
    // An error from the file lookup is dropped and leaves recent_files empty.
    if (auto files = newest_indexed_files(pool)) facts.recent_files = std::move(*files);
  }
  // Git failures keep the defaults "unknown" and "(no commits yet)".
  if (auto branch = store::current_branch(root)) facts.branch = std::move(*branch);
  if (auto commit = store::last_commit_message(root)) facts.last_commit = std::move(*commit);
  facts.latest_snapshot = latest_snapshot(conversations_dir(root), root);
  return facts;
}

// A fixed template in which only the manifest's name, id and language and the time vary.
std::string initial_session_context(const store::TavrinManifest& manifest, Timestamp now) {
  using store::shown_name;
  std::string text = "# Tavrin Session Context\n";
  text += fmt::format("**Project**: {} ({})\n", shown_name(manifest.name), shown_name(manifest.id));
  text += fmt::format("**Language**: {}\n", shown_name(manifest.language));
  text += fmt::format("**Initialized**: {}\n", format_utc(now, "%Y-%m-%d %H:%M UTC"));
  text +=
      "**Status**: 🟢 Active — Project just initialized\n"
      "\n"
      "---\n"
      "\n"
      "## Current Focus\n"
      "Project freshly initialized. No files indexed yet.\n"
      "Run `tavrin watch` to begin real-time indexing.\n"
      "\n"
      "## Open Decisions\n"
      "- [ ] Confirm primary source directories to watch\n"
      "- [ ] Set up `.tavrinignore` if needed\n"
      "\n"
      "## Last Git Branch\n"
      "*(not yet detected — start `tavrin watch` to activate git tracking)*\n"
      "\n"
      "## Next Steps\n"
      "1. Run `tavrin watch` to start indexing\n"
      "2. Make some commits — Tavrin will track them\n"
      "3. Run `tavrin status` to see memory state\n"
      "4. Run `tavrin restore` after any directory change to reload context\n"
      "\n"
      "---\n"
      "*Auto-generated by Tavrin session engine on init. Run `tavrin restore` to reload.*\n";
  return text;
}

namespace {

// The regenerated file's text, each line, quote and name list an item of its own
// (store/masked_answer.h).
store::MaskedAnswer session_context_answer(const store::TavrinManifest& manifest,
                                           const SessionFacts& facts, Timestamp now) {
  // The file is handed to agents (the bridge serves it). Names, paths and the
  // commit summary come from the project: masked, one line each, no control
  // character; the snapshot quote is masked before it is cut, keeps its lines, and
  // is fenced so that none of them can close its fence.
  using store::shown_name;
  store::MaskedAnswer text("# Tavrin Session Context\n");
  text.add(fmt::format("**Project**: {} ({}) | **Language**: {} | **Branch**: `{}`\n",
                       shown_name(manifest.name), shown_name(manifest.id), shown_name(manifest.language),
                       shown_name(facts.branch)));
  text.add(fmt::format("**Memory Units**: {} | **Restored**: {}\n", facts.unit_count,
                       format_utc(now, "%Y-%m-%d %H:%M UTC")));
  text.add("**Status**: 🟢 Active\n\n## Git State\n");
  text.add(fmt::format("- **Last Commit**: {}\n\n", store::shown_line(facts.last_commit)));
  text.add("## Recently Indexed Files\n");
  if (facts.recent_files.empty()) text.add("*(no files indexed yet)*");
  // Only entries after the first get a leading newline, so ["a", "b"] renders as "- `a`\n- `b`".
  for (size_t i = 0; i < facts.recent_files.size(); ++i)
    text.add(fmt::format("{}- `{}`", i ? "\n" : "", shown_name(facts.recent_files[i])));
  text.add("\n\n## Last Conversation Snapshot\n");
  if (facts.latest_snapshot)
    text.add(store::fenced(
        truncate_bytes(store::shown_prose(*facts.latest_snapshot), kSnapshotQuoteBytes)));
  else
    text.add("*(no snapshots yet)*");
  text.add("\n\n---\n*Auto-generated by Tavrin v7. Run `tavrin restore` to regenerate.*\n");
  return text;
}

}  // namespace

std::string render_session_context(const store::TavrinManifest& manifest, const SessionFacts& facts,
                                   Timestamp now) {
  // Returns only the text; session_context_text keeps the MaskedAnswer for its callers.
  return session_context_answer(manifest, facts, now).text();
}

Result<void> write_session_context(const stdfs::path& root, const store::TavrinManifest& manifest) {
  // Whether the file was actually rewritten is dropped; only a failure matters here.
  TRY_VOID(replace_session_context(root, initial_session_context(manifest, now_utc())));
  return {};
}

Result<store::MaskedAnswer> session_context_text(const stdfs::path& root,
                                                 const store::TavrinManifest& manifest) {
  SessionFacts facts = TRY(gather_session_facts(root));
  store::MaskedAnswer text = session_context_answer(manifest, facts, now_utc());
  // The text is returned only after the file is stored, so a write failure fails the whole call.
  TRY_VOID(replace_session_context(root, text.text()));
  return text;
}

std::optional<std::string> latest_snapshot(const stdfs::path& folder,
                                           const stdfs::path& project_root) {
  std::error_code ec;
  std::optional<stdfs::path> last;
  stdfs::directory_iterator it(folder, ec), end;
  // A directory error ends the scan silently. Every entry, directories included, takes part in
  // choosing the last name.
  for (; !ec && it != end; it.increment(ec))
    if (!last || snapshot_name_before(last->filename().native(), it->path().filename().native()))
      last = it->path();
  if (!last) return std::nullopt;
  // The last-named entry is not replaced by an earlier one when it fails this check; the result is
  // simply none.
  auto file = regular_file_within(project_root, *last);
  if (!file) return std::nullopt;
  auto text = read_file(*file);
  // Unreadable or non-UTF-8 content gives none rather than partial text.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string restore_report(const stdfs::path& root, const store::TavrinManifest& manifest,
                           const SessionFacts& facts) {
  std::string rule_text;
  // 60 copies of a multi-byte box character, so the string's size in bytes is larger than 60.
  for (int i = 0; i < 60; ++i) rule_text += "═";
  const std::string rule = styled(rule_text, Color::BrightCyan).render();

  // Every text below comes from the project (a cloned repository's commit
  // messages and file names included): masked, then shown without its control
  // characters; the commit is cut after it is masked.
  using store::shown_name;
  std::string commit = store::shown_line(facts.last_commit);
  // Example: an 80-byte masked commit keeps truncate_bytes' cut at 49 bytes followed by "…".
  if (commit.size() > kCommitShownBytes)
    commit = std::string(truncate_bytes(commit, kCommitShownBytes - 1)) + "…";

  std::string out = fmt::format("  {}\n", rule);
  out += console::format("  {} Context Restored: {}\n", styled("◈", Color::BrightCyan).bold(),
                         styled(shown_name(manifest.name), Color::White).bold());
  out += fmt::format("  {}\n", rule);
  out += label_row("Project:", styled(shown_name(manifest.name), Color::BrightWhite).bold());
  out += label_row("Language:", styled(shown_name(manifest.language), Color::BrightYellow));
  out += label_row("Root:", styled(shown_name(root.native()), Color::Cyan));
  out += label_row("Git Branch:", styled(shown_name(facts.branch), Color::BrightYellow));
  out += label_row("Last Commit:", styled(commit, Color::White));
  out += label_row("Memory Units:", styled(std::to_string(facts.unit_count), Color::Green).bold());
  out += label_row("Indexed Files:", styled(std::to_string(facts.indexed_files), Color::Green));
  if (!facts.recent_files.empty()) {
    out += console::format("\n  {} Recent files:\n", styled("📂", Color::Cyan));
    for (const auto& path : facts.recent_files)
      out += console::format("     {} {}\n", styled("·").dimmed(), styled(shown_name(path)).dimmed());
  }
  if (facts.latest_snapshot) {
    out += console::format("\n  {} Last snapshot preview:\n", styled("💬", Color::Cyan));
    const std::string shown = store::shown_prose(*facts.latest_snapshot);
    // The preview is taken from the masked, printable text, never from the raw snapshot.
    for (auto line : text_lines(shown, kPreviewLines)) out += console::format("     {}\n", styled(line).dimmed());
  }
  out += fmt::format("\n  {}\n", rule);
  out += console::format("  {} Run {} to search memory, {} to watch files.\n\n", styled("ℹ", Color::Cyan),
                         styled("tavrin search <query>", Color::Yellow), styled("tavrin watch", Color::Yellow));
  return out;
}

Result<void> restore_summary(const stdfs::path& root, const store::TavrinManifest& manifest) {
  SessionFacts facts = TRY(gather_session_facts(root));
  // The facts are gathered once for both the file and the report. A failing write returns through
  // TRY_VOID before anything is printed.
  TRY_VOID(replace_session_context(root, render_session_context(manifest, facts, now_utc())));
  console::write_out(restore_report(root, manifest, facts));
  return {};
}

}  // namespace tavrin::context
