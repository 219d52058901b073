#include "context/conversation.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <compare>
#include <vector>

#include "common/fs.h"
#include "common/ids.h"
#include "store/git.h"
#include "store/utils.h"

namespace tavrin::context {

namespace stdfs = std::filesystem;

stdfs::path conversations_dir(const stdfs::path& root) { return root / ".tavrin" / "conversations"; }

namespace {

constexpr std::string_view kSnapshotExtension = ".md";
// A second holds at most this many snapshots: past them a snapshot fails rather
// than try names without end.
constexpr size_t kMaxSnapshotsPerSecond = 1000;

// "%Y-%m-%d_%H-%M-%S" as written by snapshot_file_name.
bool is_snapshot_time(std::string_view s) {
  constexpr std::string_view kShape = "0000-00-00_00-00-00";  // '0': any digit
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (kShape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i])
      return false;
  return true;
}

// A name's place in snapshot order: "<time>_<n>.md" sorts as "<time>.md" followed
// by n; every other name as itself.
struct SnapshotOrderKey {
  std::string name;
  uint64_t nth = 0;
  auto operator<=>(const SnapshotOrderKey&) const = default;
};

SnapshotOrderKey snapshot_order_key(std::string_view name) {
  SnapshotOrderKey plain{std::string(name)};
  if (!name.ends_with(kSnapshotExtension)) return plain;
  std::string_view stem = name.substr(0, name.size() - kSnapshotExtension.size());
  size_t mark = stem.rfind('_');
  if (mark == std::string_view::npos) return plain;
  std::string_view time = stem.substr(0, mark), digits = stem.substr(mark + 1);
  if (!is_snapshot_time(time) || digits.empty() || digits.size() > 9 || digits[0] == '0')
    return plain;
  uint64_t nth = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), nth);
  if (ec != std::errc() || end != digits.data() + digits.size()) return plain;
  return {std::string(time) + std::string(kSnapshotExtension), nth};
}

}  // namespace

std::string snapshot_file_name(Timestamp t, size_t nth) {
  std::string time = format_utc(t, "%Y-%m-%d_%H-%M-%S");
  if (nth > 1) time += fmt::format("_{}", nth);
  return time + std::string(kSnapshotExtension);
}

bool snapshot_name_before(std::string_view a, std::string_view b) {
  return snapshot_order_key(a) < snapshot_order_key(b);
}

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
  std::sort(snapshots.begin(), snapshots.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return snapshot_name_before(a.filename().native(), b.filename().native());
  });
  for (size_t i = 0; i < snapshots.size() - keep; ++i) stdfs::remove(snapshots[i], ec);
  return {};
}

namespace {

// Renames the written snapshot `temp` to the first free name of the second of
// `now`, never over an existing entry: an earlier snapshot of the same second, or
// one that another process is writing now, keeps its name and its text.
Result<std::string> publish_snapshot(const stdfs::path& temp, const stdfs::path& folder,
                                     const stdfs::path& root, Timestamp now) {
  for (size_t nth = 1; nth <= kMaxSnapshotsPerSecond; ++nth) {
    std::string name = snapshot_file_name(now, nth);
    TRY_VOID(store::refuse_link_out(folder / name, root));
    if (TRY(rename_no_replace(temp, folder / name))) return name;
  }
  return fail("No free snapshot name: {} snapshots of {} exist", kMaxSnapshotsPerSecond,
              snapshot_file_name(now));
}

}  // namespace

Result<std::string> write_conversation_snapshot(const stdfs::path& root,
                                                const std::optional<std::string>& note,
                                                Timestamp now) {
  const stdfs::path folder = conversations_dir(root);
  // A folder linked out of the project is not written through, and nothing there
  // is pruned; a link that stays inside is followed.
  TRY_VOID(store::refuse_link_out(folder, root));
  TRY_VOID(store::create_dir_all_async(folder));
  std::string branch = store::current_branch(root).value_or("unknown");
  std::string commit = store::last_commit_message(root).value_or("(none)");
  // Written whole under a temp name, then renamed: a snapshot appears complete or
  // not at all. The name sorts before every snapshot and ends in ".tmp", so neither
  // the newest-snapshot lookup, pruning nor a backup takes it.
  const stdfs::path temp = folder / ("." + new_uuid_v4() + ".tmp");
  if (!TRY(write_new_file(temp, snapshot_text(now, branch, commit, note))))
    return fail_errno(EEXIST);
  auto name = publish_snapshot(temp, folder, root, now);
  if (!name) {
    std::error_code ec;
    stdfs::remove(temp, ec);
    return fail(std::move(name).error());
  }
  TRY_VOID(prune_snapshots(folder, kKeptSnapshots));
  return *name;
}

Result<std::string> write_conversation_snapshot(const stdfs::path& root,
                                                const std::optional<std::string>& note) {
  return write_conversation_snapshot(root, note, now_utc());
}

}  // namespace tavrin::context
