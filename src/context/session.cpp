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
#include "store/sanitize.h"
#include "store/utils.h"

namespace tavrin::context {

namespace {

namespace stdfs = std::filesystem;
using console::Color;
using console::styled;

constexpr size_t kRecentFiles = 8;
constexpr size_t kSnapshotQuoteBytes = 500;
constexpr size_t kCommitShownBytes = 50;
constexpr size_t kPreviewLines = 5;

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
    while (files.size() < kRecentFiles && TRY(stmt.step())) {
      std::string path = stmt.text(0);
      if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(std::move(path));
    }
    return files;
  });
}


// Lines split at "\n" with one "\r" before it removed, no empty last line.
std::vector<std::string_view> text_lines(std::string_view text, size_t limit) {
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < limit) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

std::string label_row(std::string_view label, const console::Styled& value) {
  return fmt::format("  {} {}\n", styled(fmt::format("{:<22}", label)).dimmed(), value);
}

}  // namespace

stdfs::path session_context_path(const stdfs::path& root) {
  return root / ".tavrin" / "session_context.md";
}

Result<bool> replace_session_context(const stdfs::path& root, std::string_view text) {
  const stdfs::path path = session_context_path(root);
  TRY_VOID(store::refuse_link_out(path, root));
  if (auto stored = read_file(path); stored && *stored == text) return false;
  TRY_VOID(write_file_atomic(store::resolved_path(path), text));
  return true;
}

Result<SessionFacts> gather_session_facts(const stdfs::path& root) {
  SessionFacts facts;
  const stdfs::path index = store::local_index_path(root);
  if (metadata_readable(index)) {
    auto pool = TRY(store::open_local_index(index));
    if (auto row = pool.query_one("SELECT COUNT(*) FROM memory_units")) facts.unit_count = row->int64(0);
    // One file unit per indexed file; the type index answers the count.
    if (auto row = pool.query_one("SELECT COUNT(*) FROM memory_units WHERE unit_type = 'file'"))
      facts.indexed_files = row->int64(0);
    if (auto files = newest_indexed_files(pool)) facts.recent_files = std::move(*files);
  }
  if (auto branch = store::current_branch(root)) facts.branch = std::move(*branch);
  if (auto commit = store::last_commit_message(root)) facts.last_commit = std::move(*commit);
  facts.latest_snapshot = latest_snapshot(conversations_dir(root), root);
  return facts;
}

std::string initial_session_context(const store::TavrinManifest& manifest, Timestamp now) {
  using console::printable;
  std::string text = "# Tavrin Session Context\n";
  text += fmt::format("**Project**: {} ({})\n", printable(manifest.name), printable(manifest.id));
  text += fmt::format("**Language**: {}\n", printable(manifest.language));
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

std::string render_session_context(const store::TavrinManifest& manifest, const SessionFacts& facts,
                                   Timestamp now) {
  // Names, paths and the commit summary come from the project: one line each, no
  // control character; the snapshot quote keeps its lines.
  using console::printable;
  std::string files;
  if (facts.recent_files.empty()) {
    files = "*(no files indexed yet)*";
  } else {
    for (size_t i = 0; i < facts.recent_files.size(); ++i)
      files += fmt::format("{}- `{}`", i ? "\n" : "", printable(facts.recent_files[i]));
  }
  // The file is handed to agents (the bridge serves it): the commit summary and the
  // snapshot, which quote other people's text, have their secrets masked, the
  // snapshot before it is cut.
  std::string snapshot = "*(no snapshots yet)*";
  if (facts.latest_snapshot)
    snapshot = fmt::format(
        "```\n{}\n```",
        printable(truncate_bytes(store::redact_secrets(*facts.latest_snapshot), kSnapshotQuoteBytes),
                  /*keep_line_feeds=*/true));

  std::string text = "# Tavrin Session Context\n";
  text += fmt::format("**Project**: {} ({}) | **Language**: {} | **Branch**: `{}`\n",
                      printable(manifest.name), printable(manifest.id), printable(manifest.language),
                      printable(facts.branch));
  text += fmt::format("**Memory Units**: {} | **Restored**: {}\n", facts.unit_count,
                      format_utc(now, "%Y-%m-%d %H:%M UTC"));
  text += "**Status**: 🟢 Active\n\n## Git State\n";
  text += fmt::format("- **Last Commit**: {}\n\n", printable(store::redact_secrets(facts.last_commit)));
  text += "## Recently Indexed Files\n" + files + "\n\n";
  text += "## Last Conversation Snapshot\n" + snapshot + "\n\n";
  text += "---\n*Auto-generated by Tavrin v7. Run `tavrin restore` to regenerate.*\n";
  return text;
}

Result<void> write_session_context(const stdfs::path& root, const store::TavrinManifest& manifest) {
  TRY_VOID(replace_session_context(root, initial_session_context(manifest, now_utc())));
  return {};
}

Result<std::string> session_context_text(const stdfs::path& root, const store::TavrinManifest& manifest) {
  SessionFacts facts = TRY(gather_session_facts(root));
  std::string text = render_session_context(manifest, facts, now_utc());
  TRY_VOID(replace_session_context(root, text));
  return text;
}

std::optional<std::string> latest_snapshot(const stdfs::path& folder,
                                           const stdfs::path& project_root) {
  std::error_code ec;
  std::optional<stdfs::path> last;
  stdfs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (!last || snapshot_name_before(last->filename().native(), it->path().filename().native()))
      last = it->path();
  if (!last) return std::nullopt;
  auto file = regular_file_within(project_root, *last);
  if (!file) return std::nullopt;
  auto text = read_file(*file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string restore_report(const stdfs::path& root, const store::TavrinManifest& manifest,
                           const SessionFacts& facts) {
  std::string rule_text;
  for (int i = 0; i < 60; ++i) rule_text += "═";
  const std::string rule = styled(rule_text, Color::BrightCyan).render();

  // Every text below comes from the project (a cloned repository's commit
  // messages and file names included): shown without its control characters.
  using console::printable;
  std::string commit = facts.last_commit;
  if (commit.size() > kCommitShownBytes)
    commit = std::string(truncate_bytes(commit, kCommitShownBytes - 1)) + "…";
  commit = printable(commit);

  std::string out = fmt::format("  {}\n", rule);
  out += fmt::format("  {} Context Restored: {}\n", styled("◈", Color::BrightCyan).bold(),
                     styled(printable(manifest.name), Color::White).bold());
  out += fmt::format("  {}\n", rule);
  out += label_row("Project:", styled(printable(manifest.name), Color::BrightWhite).bold());
  out += label_row("Language:", styled(printable(manifest.language), Color::BrightYellow));
  out += label_row("Root:", styled(printable(root.native()), Color::Cyan));
  out += label_row("Git Branch:", styled(printable(facts.branch), Color::BrightYellow));
  out += label_row("Last Commit:", styled(commit, Color::White));
  out += label_row("Memory Units:", styled(std::to_string(facts.unit_count), Color::Green).bold());
  out += label_row("Indexed Files:", styled(std::to_string(facts.indexed_files), Color::Green));
  if (!facts.recent_files.empty()) {
    out += fmt::format("\n  {} Recent files:\n", styled("📂", Color::Cyan));
    for (const auto& path : facts.recent_files)
      out += fmt::format("     {} {}\n", styled("·").dimmed(), styled(printable(path)).dimmed());
  }
  if (facts.latest_snapshot) {
    out += fmt::format("\n  {} Last snapshot preview:\n", styled("💬", Color::Cyan));
    for (auto line : text_lines(*facts.latest_snapshot, kPreviewLines))
      out += fmt::format("     {}\n", styled(printable(line)).dimmed());
  }
  out += fmt::format("\n  {}\n", rule);
  out += fmt::format("  {} Run {} to search memory, {} to watch files.\n\n", styled("ℹ", Color::Cyan),
                     styled("tavrin search <query>", Color::Yellow), styled("tavrin watch", Color::Yellow));
  return out;
}

Result<void> restore_summary(const stdfs::path& root, const store::TavrinManifest& manifest) {
  SessionFacts facts = TRY(gather_session_facts(root));
  TRY_VOID(replace_session_context(root, render_session_context(manifest, facts, now_utc())));
  console::write_out(restore_report(root, manifest, facts));
  return {};
}

}  // namespace tavrin::context
