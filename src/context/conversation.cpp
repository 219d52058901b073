#include "context/conversation.h"

#include <algorithm>
#include <vector>

#include "common/fs.h"
#include "store/git.h"
#include "store/utils.h"

namespace tavrin::context {

namespace stdfs = std::filesystem;

stdfs::path conversations_dir(const stdfs::path& root) { return root / ".tavrin" / "conversations"; }

std::string snapshot_file_name(Timestamp t) { return format_utc(t, "%Y-%m-%d_%H-%M-%S") + ".md"; }

std::string snapshot_text(Timestamp t, std::string_view branch, std::string_view last_commit,
                          const std::optional<std::string>& note) {
  std::string text = "# Tavrin Conversation Snapshot\n";
  text += fmt::format("**Timestamp**: {}\n", format_rfc3339(t, UtcSuffix::PlusZero, Fraction::Auto));
  text += fmt::format("**Git Branch**: {}\n", branch);
  text += fmt::format("**Last Commit**: {}\n", last_commit);
  if (note) text += fmt::format("\n## Session Note\n{}\n", *note);
  text +=
      "\n## Context at Snapshot Time\n"
      "*(Add agent context, decisions, and next steps here.)*\n"
      "\n## Files Changed This Session\n"
      "*(Populated by `tavrin watch` in future versions.)*\n"
      "\n## Open Questions\n"
      "- [ ] *(none recorded)*\n";
  return text;
}

Result<void> prune_snapshots(const stdfs::path& folder, size_t keep) {
  std::vector<stdfs::path> snapshots;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".md") snapshots.push_back(it->path());
  if (ec) return fail(Error::from_error_code(ec));
  if (snapshots.size() <= keep) return {};
  std::sort(snapshots.begin(), snapshots.end(),
            [](const stdfs::path& a, const stdfs::path& b) { return a.native() < b.native(); });
  for (size_t i = 0; i < snapshots.size() - keep; ++i) stdfs::remove(snapshots[i], ec);
  return {};
}

Result<std::string> write_conversation_snapshot(const stdfs::path& root,
                                                const std::optional<std::string>& note,
                                                Timestamp now) {
  const stdfs::path folder = conversations_dir(root);
  std::string name = snapshot_file_name(now);
  // A folder or name linked out of the project is not written through, and
  // nothing there is pruned; links that stay inside are followed.
  TRY_VOID(store::refuse_link_out(folder, root));
  TRY_VOID(store::refuse_link_out(folder / name, root));
  TRY_VOID(store::create_dir_all_async(folder));
  std::string branch = store::current_branch(root).value_or("unknown");
  std::string commit = store::last_commit_message(root).value_or("(none)");
  TRY_VOID(write_file_atomic(store::resolved_path(folder / name),
                             snapshot_text(now, branch, commit, note)));
  TRY_VOID(prune_snapshots(folder, kKeptSnapshots));
  return name;
}

Result<std::string> write_conversation_snapshot(const stdfs::path& root,
                                                const std::optional<std::string>& note) {
  return write_conversation_snapshot(root, note, now_utc());
}

}  // namespace tavrin::context
