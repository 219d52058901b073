// Brain sync: the project's memory written into the files coding agents read.
//
// One sync gathers its inputs once (manifest, `.agent` documents, the ten most
// recent commits, the key modules under `src`) and rewrites four outputs
// concurrently, each on its own thread:
//
//   TAVRIN_CONTEXT.md   in the project root: the full rendering
//   CLAUDE.md           in the project root: a two-line comment header and the
//                       short rendering; a CLAUDE.md of the user's own (one that
//                       does not begin with that header) keeps its text and gets
//                       the rendering as a marked block, as .cursorrules does
//   .cursorrules        in the project root: the user's own text, trimmed, then
//                       the block between "<!-- TAVRIN_START -->" and
//                       "<!-- TAVRIN_END -->"; a sync replaces only blocks, a
//                       start marker with the end marker that belongs to it, and
//                       keeps every unmatched marker and the text around it
//                       (context/markers.h)
//   knowledge item      <knowledge root>/tavrin/metadata.json and, in artifacts/,
//                       context.md, recent_activity.md and, when a document's
//                       name holds "patent" or "Form2", patent_status.md
//
// The knowledge root is $ANTIGRAVITY_KI_DIR, else ~/.gemini/antigravity/knowledge.
// Files are replaced whole through a temp file and a rename, so an agent never
// reads half a file. A `.cursorrules` or user's `CLAUDE.md` that exists but is not
// UTF-8 text is never rewritten: that output fails and the file stays as it is.
// Symbolic links in the project are followed only when their target lies inside
// the project root: an agent file linked out of it is left alone (that output
// fails), and an `.agent` document linked out of it is not read (a warning each).
// Everything a sync copies from elsewhere (documents, names, paths, commit
// summaries, the ledger) is shown through store/shown.h: its secrets masked first
// (the agent files are often committed, and the knowledge item lives outside the
// project), then without control characters, one record per line; a document
// keeps its line feeds and tabs.
// Every failure is a warning; the caller of brain_sync_all never fails.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace tavrin::context {

struct AgentDocument {
  std::string name;     // file name inside .agent
  std::string content;  // the whole file, as shown (masked, printable with its lines)
};

struct BrainSyncContext {
  std::string project_name;
  std::string version;
  std::filesystem::path root;
  std::string timestamp;                     // "%Y-%m-%d %H:%M UTC"
  std::vector<AgentDocument> documents;      // the seven fixed names first, then other .md files
  std::vector<std::string> recent_changes;   // at most 20, newest first
  std::vector<std::string> git_commits;      // at most 10, newest first, "- <short id> <summary>"
  std::vector<std::string> key_modules;      // "src/<name>.rs", sorted
};

// One result per output; an error carries the reason that output was not written.
struct BrainOutputs {
  Result<void> context_file;
  Result<void> claude_file;
  Result<void> cursor_rules;
  Result<void> knowledge_item;
};

// Which of the four outputs a sync wrote.
struct BrainSyncReport {
  bool context_file = false;
  bool claude_file = false;
  bool cursor_rules = false;
  bool knowledge_item = false;
};

// Gathers, writes the four outputs and logs one warning per failed output; the
// report says what was written, so that a caller never claims a file it did not write.
BrainSyncReport brain_sync_all(const std::filesystem::path& root);

// A file one sync wrote (the path written, a link's target) and its new bytes.
struct WrittenFile {
  std::filesystem::path path;
  std::string bytes;
};
// brain_sync_all that also gives back every file it wrote, so that a watcher can
// tell its own writes from other writers' (files of failed writes are left out).
std::vector<WrittenFile> brain_sync_all_recorded(const std::filesystem::path& root);

// The inputs of one sync taken at `now`; every missing input leaves its part empty.
// Loading the manifest stamps its last access.
BrainSyncContext gather_brain_context(const std::filesystem::path& root, Timestamp now);

// Writes the four outputs concurrently and waits for all of them.
BrainOutputs write_brain_outputs(const std::filesystem::path& root, const BrainSyncContext& ctx);

// The Markdown rendering; `full` selects the long header of TAVRIN_CONTEXT.md.
std::string render_context_markdown(const BrainSyncContext& ctx, bool full);

// The status sentence chosen by the documents' names.
std::string patent_status_text(const std::vector<AgentDocument>& documents);

// The most recent commits reachable from HEAD of the repository holding `root`,
// newest first, as "<short id> <summary>"; empty without a repository or commits,
// or when the repository cannot be read (store/git.h tells why).
std::vector<std::string> recent_commits(const std::filesystem::path& root, size_t limit);

// $ANTIGRAVITY_KI_DIR when it is set to non-empty UTF-8 text, else
// <home>/.gemini/antigravity/knowledge; fails with "Cannot determine home directory".
Result<std::filesystem::path> knowledge_root();

}  // namespace tavrin::context
