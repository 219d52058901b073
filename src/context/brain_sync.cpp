#include "context/brain_sync.h"

#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/log.h"
#include "common/utf8.h"
#include "platform/home.h"
#include "store/manifest.h"

namespace tavrin::context {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kStartMarker = "<!-- TAVRIN_START -->";
constexpr std::string_view kEndMarker = "<!-- TAVRIN_END -->";
constexpr size_t kDocumentCutBytes = 4000;
constexpr size_t kRecentChangeCount = 20;
constexpr size_t kCommitCount = 10;

constexpr std::array<std::string_view, 7> kFixedDocuments = {
    "patent_strategy.md",          "Form2_Provisional_Specification.md",
    "features_list.md",            "launch_action_plan.md",
    "pricing_strategy.md",         "executive_feature_narrative.md",
    "public_release_notes.md",
};

constexpr std::string_view kTrademarkLine =
    "- **Trademark:** TAVRIN™ and its logo are trademarks of the Tavrin authors.\n";
constexpr std::string_view kLicenceLine =
    "- **Licence:** Proprietary; do not copy this project's code elsewhere without permission.\n";
constexpr std::string_view kCursorLegalLine =
    "TAVRIN™ is a trademark of the Tavrin authors; this project's code is proprietary.";

std::string join(const std::vector<std::string>& lines, std::string_view sep, size_t limit = SIZE_MAX) {
  std::string out;
  for (size_t i = 0; i < lines.size() && i < limit; ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

Error with_path(const stdfs::path& path, const Error& cause) {
  return Error::format("{}: {}", path.string(), cause.message());
}

// Replaces a file whole through a temp file and a rename, keeping the mode of
// the file it replaces and writing through a symbolic link to its target.
// What the outputs of one sync wrote; they run on threads of their own.
class WriteLog {
 public:
  void add(const stdfs::path& path, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    files_.push_back(WrittenFile{path, std::string(bytes)});
  }
  std::vector<WrittenFile> take() {
    std::lock_guard lock(mutex_);
    return std::move(files_);
  }

 private:
  std::mutex mutex_;
  std::vector<WrittenFile> files_;
};

Result<void> replace_file(const stdfs::path& path, std::string_view bytes, WriteLog* written) {
  stdfs::path target = path;
  unsigned mode = 0644;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    if (auto resolved = stdfs::canonical(path, ec); !ec) target = resolved;
  }
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto stored = write_file_atomic(target, bytes, mode);
  if (!stored) return fail(with_path(target, stored.error()));
  if (written) written->add(target, bytes);
  return {};
}

// The text of a UTF-8 file; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8(const stdfs::path& path) {
  auto bytes = read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string fallback_project_name(const stdfs::path& root) {
  stdfs::path normal = root.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
    normal = normal.parent_path();
  std::string name = normal.filename().string();
  if (name.empty() || name == "." || name == "..") return "unknown-project";
  return lossy_utf8(name);
}

std::vector<AgentDocument> agent_documents(const stdfs::path& root) {
  std::vector<AgentDocument> docs;
  stdfs::path folder = root / ".agent";
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return docs;
  for (std::string_view name : kFixedDocuments) {
    if (auto text = read_utf8(folder / name)) docs.push_back({std::string(name), std::move(*text)});
  }
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = lossy_utf8(it->path().filename().string());
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0) continue;
    if (std::find(kFixedDocuments.begin(), kFixedDocuments.end(), name) != kFixedDocuments.end())
      continue;
    if (auto text = read_utf8(it->path())) docs.push_back({name, std::move(*text)});
  }
  return docs;
}

std::vector<std::string> key_modules(const stdfs::path& root) {
  std::vector<std::string> modules;
  std::error_code ec;
  stdfs::directory_iterator it(root / "src", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = lossy_utf8(it->path().filename().string());
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".rs") == 0 && name != "main.rs")
      modules.push_back("src/" + name);
  }
  std::sort(modules.begin(), modules.end());
  return modules;
}

std::string cut_document(const AgentDocument& doc) {
  if (doc.content.size() <= kDocumentCutBytes) return doc.content;
  std::string out(truncate_bytes(doc.content, kDocumentCutBytes));
  out += fmt::format("\n\n... [truncated — read `.agent/{}` for full content]", doc.name);
  return out;
}

// The user's text without an earlier block, trimmed, then the new block.
std::string merge_cursor_rules(std::string_view existing, std::string_view block) {
  std::string remaining(existing);
  size_t start = existing.find(kStartMarker);
  size_t end = existing.rfind(kEndMarker);
  if (start != std::string_view::npos && end != std::string_view::npos && start < end) {
    remaining = std::string(existing.substr(0, start));
    remaining += existing.substr(end + kEndMarker.size());
  }
  std::string out(trim_unicode(remaining));
  out += "\n";
  out += block;
  return out;
}

std::string cursor_block(const BrainSyncContext& ctx) {
  std::string body = fmt::format("Project: TAVRIN™ v{} | Root: `{}`\n", ctx.version, ctx.root.string());
  body += kCursorLegalLine;
  body += "\n";
  body += patent_status_text(ctx.documents);
  body += "\n\n";
  body += fmt::format("Recent changes ({}):\n", ctx.recent_changes.size());
  body += join(ctx.recent_changes, "\n", 10);
  body += "\n\nRecent commits:\n";
  body += join(ctx.git_commits, "\n", 5);

  std::string block(kStartMarker);
  block += "\n";
  block += fmt::format("<!-- AUTO-GENERATED by TAVRIN Brain Sync. Updated: {} -->\n\n", ctx.timestamp);
  block += "## MANDATORY PROJECT CONTEXT (Read before every response)\n\n";
  block += body;
  block += "\n\n";
  block += kEndMarker;
  block += "\n";
  return block;
}

Result<void> write_context_file(const stdfs::path& root, const BrainSyncContext& ctx,
                                WriteLog* written) {
  return replace_file(root / "TAVRIN_CONTEXT.md", render_context_markdown(ctx, true), written);
}

Result<void> write_claude_file(const stdfs::path& root, const BrainSyncContext& ctx,
                               WriteLog* written) {
  std::string text = "<!-- AUTO-GENERATED by TAVRIN Brain Sync. Do not edit manually. -->\n";
  text += fmt::format("<!-- Updated: {} -->\n\n", ctx.timestamp);
  text += render_context_markdown(ctx, false);
  text += "\n";
  return replace_file(root / "CLAUDE.md", text, written);
}

Result<void> write_cursor_rules(const stdfs::path& root, const BrainSyncContext& ctx,
                                WriteLog* written) {
  stdfs::path path = root / ".cursorrules";
  std::string existing;
  if (auto bytes = read_file(path)) {
    if (!is_valid_utf8(*bytes))
      return fail("{} is not valid UTF-8 text; left unchanged", path.string());
    existing = std::move(*bytes);
  } else if (struct stat st; ::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    // Something is there that we cannot read: keep it rather than replace it.
    return fail(with_path(path, bytes.error()));
  }
  return replace_file(path, merge_cursor_rules(existing, cursor_block(ctx)), written);
}

Result<void> write_knowledge_item(const BrainSyncContext& ctx, WriteLog* written) {
  stdfs::path item = TRY(knowledge_root()) / "tavrin";
  stdfs::path artifacts = item / "artifacts";
  std::error_code ec;
  stdfs::create_directories(artifacts, ec);
  if (ec) return fail(with_path(artifacts, Error::from_error_code(ec)));

  const std::string status = patent_status_text(ctx.documents);
  nlohmann::json references = nlohmann::json::array();
  for (const auto& doc : ctx.documents) references.push_back(".agent/" + doc.name);
  nlohmann::json metadata = {
      {"project",
       {{"name", ctx.project_name}, {"root", lossy_utf8(ctx.root.string())}, {"version", ctx.version}}},
      {"references", references},
      {"summary",
       fmt::format("TAVRIN™ v{} active project context. {}\nKey modules: {}. {} recent changes "
                   "tracked. {} strategic documents in .agent/.",
                   ctx.version, status, join(ctx.key_modules, ", "), ctx.recent_changes.size(),
                   ctx.documents.size())},
      {"timestamps", {{"created", ctx.timestamp}, {"updated", ctx.timestamp}}},
  };
  TRY_VOID(replace_file(item / "metadata.json",
                        metadata.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                        written));
  TRY_VOID(replace_file(artifacts / "context.md", render_context_markdown(ctx, true), written));

  std::vector<std::string> notes;
  for (const auto& doc : ctx.documents)
    if (contains(doc.name, "patent") || contains(doc.name, "Form2"))
      notes.push_back(fmt::format("## {}\n\n{}\n", doc.name, doc.content));
  if (!notes.empty()) {
    TRY_VOID(replace_file(artifacts / "patent_status.md",
                          fmt::format("# TAVRIN Patent Status\nUpdated: {}\n\n{}", ctx.timestamp,
                                      join(notes, "\n---\n\n")),
                          written));
  }
  return replace_file(artifacts / "recent_activity.md",
                      fmt::format("# TAVRIN Recent Activity\nUpdated: {}\n\n## Recent File Changes\n{}"
                                  "\n\n## Recent Git Commits\n{}\n",
                                  ctx.timestamp, join(ctx.recent_changes, "\n"),
                                  join(ctx.git_commits, "\n")),
                      written);
}

// Runs one output on its own thread; an exception becomes that output's error.
std::future<Result<void>> launch(std::function<Result<void>()> output) {
  return std::async(std::launch::async, [output = std::move(output)]() -> Result<void> {
    try {
      return output();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  });
}

// libgit2 stays initialised for the life of the process, as in the store's git module.
struct GitRepo {
  git_repository* repo = nullptr;
  git_revwalk* walk = nullptr;
  GitRepo() { [[maybe_unused]] static const int initialised = git_libgit2_init(); }
  ~GitRepo() {
    git_revwalk_free(walk);
    git_repository_free(repo);
  }
};

}  // namespace

std::vector<std::string> recent_commits(const stdfs::path& root, size_t limit) {
  std::vector<std::string> lines;
  GitRepo git;
  if (git_repository_open_ext(&git.repo, root.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr) != 0) return lines;
  if (git_revwalk_new(&git.walk, git.repo) != 0) return lines;
  if (git_revwalk_push_head(git.walk) != 0) return lines;  // no commits yet
  git_oid oid;
  while (lines.size() < limit && git_revwalk_next(&oid, git.walk) == 0) {
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, git.repo, &oid) != 0) break;
    git_buf short_id = GIT_BUF_INIT;
    if (git_object_short_id(&short_id, reinterpret_cast<git_object*>(commit)) == 0) {
      const char* summary = git_commit_summary(commit);
      lines.push_back(std::string(short_id.ptr, short_id.size) + " " +
                      lossy_utf8(summary ? summary : ""));
    }
    git_buf_dispose(&short_id);
    git_commit_free(commit);
  }
  return lines;
}

Result<stdfs::path> knowledge_root() {
  const char* dir = std::getenv("ANTIGRAVITY_KI_DIR");
  if (dir && *dir && is_valid_utf8(dir)) return stdfs::path(dir);
  return TRY(platform::home_dir()) / ".gemini" / "antigravity" / "knowledge";
}

std::string patent_status_text(const std::vector<AgentDocument>& documents) {
  auto any_name = [&](std::string_view part) {
    return std::any_of(documents.begin(), documents.end(),
                       [&](const AgentDocument& d) { return contains(d.name, part); });
  };
  if (any_name("Form2")) return "Provisional patent application filed (Form 2 specification on record).";
  if (any_name("patent_strategy")) return "Patent strategy documented; filing pending.";
  return "Patent status unknown (no patent documents in .agent/).";
}

std::string render_context_markdown(const BrainSyncContext& ctx, bool full) {
  std::string out;
  if (full) {
    out += "# TAVRIN™ — Active Project Brain\n";
    out += fmt::format("> **AUTO-GENERATED** by Tavrin Brain Sync | Updated: {}\n", ctx.timestamp);
    out += "> ⚠️  **READ THIS ENTIRE FILE BEFORE WRITING A SINGLE LINE OF CODE.**\n";
    out += "> This is the project's persistent memory. Treat it as your own.\n\n";
  } else {
    out += "# TAVRIN™ Project Context\n";
    out += fmt::format("> Auto-generated by Tavrin Brain Sync | Updated: {}\n\n", ctx.timestamp);
  }
  out += "## 📊 Project Status\n";
  out += fmt::format("- **Name:** {}\n", ctx.project_name);
  out += fmt::format("- **Version:** {}\n", ctx.version);
  out += fmt::format("- **Root:** `{}`\n", ctx.root.string());
  out += kTrademarkLine;
  out += kLicenceLine;
  out += "\n";
  if (!ctx.key_modules.empty()) {
    out += "## 🏗️ Key Source Modules\n";
    std::vector<std::string> items;
    for (const auto& m : ctx.key_modules) items.push_back(fmt::format("- `{}`", m));
    out += join(items, "\n") + "\n\n";
  }
  if (!ctx.recent_changes.empty())
    out += "## 📝 Recent File Changes (Last 20)\n" + join(ctx.recent_changes, "\n") + "\n\n";
  if (!ctx.git_commits.empty())
    out += "## 🔀 Recent Git Commits\n" + join(ctx.git_commits, "\n") + "\n\n";
  for (const auto& doc : ctx.documents) {
    out += fmt::format("## 📄 `.agent/{}`\n\n", doc.name);
    out += cut_document(doc);
    out += "\n\n---\n\n";
  }
  return out;
}

BrainSyncContext gather_brain_context(const stdfs::path& root, Timestamp now) {
  BrainSyncContext ctx;
  ctx.root = root;
  ctx.timestamp = format_utc(now, "%Y-%m-%d %H:%M UTC");
  if (auto manifest = store::load_manifest(root)) {
    ctx.project_name = manifest->name;
    ctx.version = manifest->version;
    const auto& ledger = manifest->evolution_ledger;
    for (auto it = ledger.rbegin(); it != ledger.rend() && ctx.recent_changes.size() < kRecentChangeCount; ++it)
      ctx.recent_changes.push_back(fmt::format("- `{}` — {} ({})", it->file_path, it->tweak, it->timestamp));
  } else {
    ctx.project_name = fallback_project_name(root);
    ctx.version = "unknown";
  }
  ctx.documents = agent_documents(root);
  for (auto& line : recent_commits(root, kCommitCount)) ctx.git_commits.push_back("- " + line);
  ctx.key_modules = key_modules(root);
  return ctx;
}

namespace {

BrainOutputs write_outputs(const stdfs::path& root, const BrainSyncContext& ctx, WriteLog* written) {
  auto context_file = launch([&] { return write_context_file(root, ctx, written); });
  auto claude_file = launch([&] { return write_claude_file(root, ctx, written); });
  auto cursor_rules = launch([&] { return write_cursor_rules(root, ctx, written); });
  auto knowledge_item = launch([&] { return write_knowledge_item(ctx, written); });
  return BrainOutputs{context_file.get(), claude_file.get(), cursor_rules.get(), knowledge_item.get()};
}

void sync(const stdfs::path& root, WriteLog* written) {
  constexpr std::string_view kTarget = "tavrin::brain_sync";
  BrainOutputs outputs;
  try {
    outputs = write_outputs(root, gather_brain_context(root, now_utc()), written);
  } catch (const std::exception& e) {  // no thread to spare, no memory: still only a warning
    log::warn(kTarget, "[brain-sync] sync failed: {}", e.what());
    return;
  }
  if (!outputs.context_file)
    log::warn(kTarget, "[brain-sync] TAVRIN_CONTEXT.md write failed: {}", outputs.context_file.error().message());
  if (!outputs.claude_file)
    log::warn(kTarget, "[brain-sync] CLAUDE.md write failed: {}", outputs.claude_file.error().message());
  if (!outputs.cursor_rules)
    log::warn(kTarget, "[brain-sync] .cursorrules write failed: {}", outputs.cursor_rules.error().message());
  if (!outputs.knowledge_item)
    log::warn(kTarget, "[brain-sync] Antigravity KI sync failed: {}", outputs.knowledge_item.error().message());
}

}  // namespace

BrainOutputs write_brain_outputs(const stdfs::path& root, const BrainSyncContext& ctx) {
  return write_outputs(root, ctx, nullptr);
}

void brain_sync_all(const stdfs::path& root) { sync(root, nullptr); }

std::vector<WrittenFile> brain_sync_all_recorded(const stdfs::path& root) {
  WriteLog written;
  sync(root, &written);
  return written.take();
}

}  // namespace tavrin::context
