#include "daemon/commits.h"

#include <git2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "common/console.h"
#include "common/log.h"
#include "common/utf8.h"
#include "store/git.h"
#include "store/local_index.h"
#include "store/shown.h"
#include "store/utils.h"

namespace tavrin::daemon {

namespace fs = std::filesystem;
using console::Color;
using console::styled;

namespace {

constexpr std::string_view kGitTarget = "tavrin::git";
constexpr size_t kMaxCommitsPerEvent = 100;

struct GitFree {
  void operator()(git_reference* p) const { git_reference_free(p); }
  void operator()(git_reference_iterator* p) const { git_reference_iterator_free(p); }
  void operator()(git_object* p) const { git_object_free(p); }
  void operator()(git_commit* p) const { git_commit_free(p); }
  void operator()(git_revwalk* p) const { git_revwalk_free(p); }
  void operator()(git_reflog* p) const { git_reflog_free(p); }
};
template <typename T>
using GitPtr = std::unique_ptr<T, GitFree>;

std::string git_error_text() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "an unknown git error occurred";
}

std::string oid_text(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

// The commit a reference leads to, through tags; nothing for a ref to a tree or blob.
std::optional<git_oid> peeled_commit(git_reference* ref) {
  git_object* raw = nullptr;
  if (git_reference_peel(&raw, ref, GIT_OBJECT_COMMIT) != 0) return std::nullopt;
  GitPtr<git_object> object(raw);
  return *git_object_id(object.get());
}

// The commit's unit, its texts masked as the store prepares every unit's: a
// token pasted into a commit message or used as an author's name stays masked
// where it is stored, printed and logged.
store::PreparedCommit commit_unit(git_commit* commit) {
  const char* summary = git_commit_summary(commit);
  const git_signature* author = git_commit_author(commit);
  return store::prepare_commit_unit(
      oid_text(*git_commit_id(commit)),
      author && author->name && is_valid_utf8(author->name) ? author->name : "unknown",
      summary && is_valid_utf8(summary) ? summary : "");
}

Result<bool> commit_recorded(const store::DatabasePool& pool, const std::string& id) {
  auto row = TRY(pool.query_optional(
      "SELECT 1 FROM memory_units WHERE unit_type = 'git_commit' AND sha256 = ?1 LIMIT 1", id));
  return row.has_value();
}

Result<void> record_commit(const store::DatabasePool& pool, const store::PreparedCommit& commit) {
  TRY_VOID(store::store_commit_unit(pool, commit));
  // On the console the summary is one line with no control character, so a
  // commit message cannot steer the terminal.
  console::print("  {} Indexed commit: {} — {}\n", styled("⚡", Color::BrightYellow),
                 styled(commit.commit_id.substr(0, 8), Color::Yellow),
                 styled(store::shown_line(commit.summary)).bold());
  log::debug(kGitTarget, "Indexed git commit {}: {}", commit.commit_id, commit.summary);
  return {};
}

// The commits HEAD leads to that were unknown at the start, newest first; empty
// when HEAD itself was known.
std::vector<git_oid> new_commits(git_repository* repo, const git_oid& head, const CommitWindow& window) {
  git_revwalk* walk_raw = nullptr;
  if (git_revwalk_new(&walk_raw, repo) != 0) return {};
  GitPtr<git_revwalk> walk(walk_raw);
  git_revwalk_sorting(walk.get(), GIT_SORT_TIME);
  if (git_revwalk_push(walk.get(), &head) != 0) return {};
  for (const auto& id : window.known_at_start) {
    git_oid known;
    // A commit that has gone since (rewritten history) hides nothing.
    if (git_oid_fromstr(&known, id.c_str()) == 0) git_revwalk_hide(walk.get(), &known);
  }
  // Every ancestor of a hidden commit is hidden too, so HEAD was known exactly
  // when the walk yields nothing at all.
  std::vector<git_oid> found;
  git_oid oid;
  bool any = false;
  while (found.size() + 1 < kMaxCommitsPerEvent && git_revwalk_next(&oid, walk.get()) == 0) {
    any = true;
    if (git_oid_equal(&oid, &head)) continue;
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &oid) != 0) break;
    GitPtr<git_commit> commit(raw);
    if (git_commit_time(commit.get()) < window.started_at) break;
    found.push_back(oid);
  }
  if (!any) return {};
  found.insert(found.begin(), head);
  return found;
}

// One reflog entry, as the mark keeps it: git appends entries and never edits
// one in place, so the same text at the same position is the same entry.
std::string entry_key(const git_reflog_entry* entry) {
  const git_signature* who = git_reflog_entry_committer(entry);
  const char* message = git_reflog_entry_message(entry);
  return fmt::format("{} {} {} {}", oid_text(*git_reflog_entry_id_old(entry)),
                     oid_text(*git_reflog_entry_id_new(entry)), who ? who->when.time : 0,
                     message ? message : "");
}

struct HeadMoves {
  std::vector<git_oid> to;  // the commits HEAD was moved to, oldest first
  ReflogMark mark;          // past them
};

// The commits HEAD's reflog says HEAD was moved to since `mark` (a commit, an
// amend, a rebase's picks, a cherry-pick, a merge, and checkouts and resets too:
// their commits were known before, and the walk finds nothing behind them). No
// reflog (git keeps none, or it cannot be read) gives none.
HeadMoves head_moves_since(git_repository* repo, const ReflogMark& mark, int64_t started_at) {
  if (auto checked = store::check_head_log(repo); !checked) {
    store::warn_once(kGitTarget, checked.error(), "commits are found from HEAD alone");
    return {{}, mark};
  }
  git_reflog* raw = nullptr;
  if (git_reflog_read(&raw, repo, "HEAD") != 0) return {{}, mark};
  GitPtr<git_reflog> log(raw);
  // Entry 0 is the newest.
  const size_t count = git_reflog_entrycount(log.get());
  size_t fresh = 0;
  if (mark.entries > 0 && mark.entries <= count &&
      entry_key(git_reflog_entry_byindex(log.get(), count - mark.entries)) == mark.newest) {
    fresh = count - mark.entries;
  } else {
    // Expired, rewritten or made anew since: what was logged from the start on is new.
    while (fresh < count) {
      const git_signature* who = git_reflog_entry_committer(git_reflog_entry_byindex(log.get(), fresh));
      if (!who || who->when.time < started_at) break;
      ++fresh;
    }
  }
  HeadMoves moves;
  for (size_t i = fresh; i-- > 0;) {
    const git_oid* to = git_reflog_entry_id_new(git_reflog_entry_byindex(log.get(), i));
    if (!git_oid_is_zero(to)) moves.to.push_back(*to);
  }
  moves.mark.entries = count;
  if (count > 0) moves.mark.newest = entry_key(git_reflog_entry_byindex(log.get(), 0));
  return moves;
}

}  // namespace

CommitWindow commit_window(const fs::path& root, Timestamp started) {
  const int64_t started_at = unix_seconds(started);
  // No repository, or one that cannot be read (told where it is read): nothing known.
  const auto read = [started_at](git_repository* repo) {
    CommitWindow window;
    window.started_at = started_at;
    git_oid head;
    if (git_reference_name_to_id(&head, repo, "HEAD") == 0) window.known_at_start.push_back(oid_text(head));
    // Where HEAD has been so far is no news: the reflog is read on from here.
    window.head_log = head_moves_since(repo, ReflogMark{}, started_at).mark;
    git_reference_iterator* it_raw = nullptr;
    if (git_reference_iterator_new(&it_raw, repo) != 0) return window;
    GitPtr<git_reference_iterator> it(it_raw);
    git_reference* ref_raw = nullptr;
    while (git_reference_next(&ref_raw, it.get()) == 0) {
      GitPtr<git_reference> ref(ref_raw);
      if (auto commit = peeled_commit(ref.get())) window.known_at_start.push_back(oid_text(*commit));
    }
    return window;
  };
  auto window = store::read_repository<CommitWindow>(root, store::GitRefs::All, read);
  if (window) return std::move(*window);
  CommitWindow none;
  none.started_at = started_at;
  return none;
}

Result<std::vector<std::string>> new_commit_ids(const fs::path& root, CommitWindow& window) {
  struct Found {
    std::vector<std::string> ids;  // oldest first
    ReflogMark mark;
  };
  auto found = store::read_repository<Result<Found>>(
      root, store::GitRefs::HeadCommit, [window](git_repository* repo) -> Result<Found> {
        HeadMoves moves = head_moves_since(repo, window.head_log, window.started_at);
        std::vector<git_oid> tips = std::move(moves.to);
        git_reference* head_raw = nullptr;
        int rc = git_repository_head(&head_raw, repo);
        if (rc != 0 && rc != GIT_EUNBORNBRANCH && rc != GIT_ENOTFOUND) return fail(git_error_text());
        GitPtr<git_reference> head(head_raw);  // none before the first commit
        if (head)
          if (const git_oid* target = git_reference_target(head.get())) tips.push_back(*target);
        // The newest tip first: the commits behind it are walked once, with it.
        std::set<std::string> seen;
        Found found{{}, std::move(moves.mark)};  // newest first until reversed
        for (auto tip = tips.rbegin(); tip != tips.rend(); ++tip) {
          if (seen.count(oid_text(*tip))) continue;
          for (const git_oid& oid : new_commits(repo, *tip, window)) {
            std::string id = oid_text(oid);
            if (seen.insert(id).second) found.ids.push_back(std::move(id));
          }
        }
        std::reverse(found.ids.begin(), found.ids.end());
        return found;
      });
  if (!found) {
    store::warn_once(kGitTarget, found.error(), "no commits are recorded");
    return std::vector<std::string>{};
  }
  Found read = TRY(std::move(*found));
  window.head_log = std::move(read.mark);
  return std::move(read.ids);
}

Result<size_t> record_commit_ids(const fs::path& root, const store::DatabasePool& pool,
                                 const std::vector<std::string>& ids) {
  if (ids.empty()) return size_t{0};
  // Read from the repository first, then recorded here: the read may outlive this
  // call (store/git.h), the index may not be touched from it.
  struct Units {
    std::vector<store::PreparedCommit> found;
    std::optional<Error> failed;  // the lookup error met after them
  };
  auto units = store::read_repository<Units>(root, store::GitRefs::Head, [ids](git_repository* repo) {
    Units units;
    for (const auto& id : ids) {
      git_oid oid;
      git_commit* raw = nullptr;
      if (git_oid_fromstr(&oid, id.c_str()) != 0) continue;
      const int rc = git_commit_lookup(&raw, repo, &oid);
      // Gone since it was seen (history rewritten, then pruned): nothing left to record.
      if (rc == GIT_ENOTFOUND) continue;
      if (rc != 0) {
        units.failed = Error(git_error_text());
        break;
      }
      GitPtr<git_commit> commit(raw);
      units.found.push_back(commit_unit(commit.get()));
    }
    return units;
  });
  if (!units) {
    store::warn_once(kGitTarget, units.error(), "no commits are recorded");
    return size_t{0};
  }
  size_t recorded = 0;
  for (const auto& unit : units->found) {
    if (TRY(commit_recorded(pool, unit.commit_id))) continue;
    TRY_VOID(record_commit(pool, unit));
    ++recorded;
  }
  if (units->failed) return fail(*units->failed);
  return recorded;
}

Result<size_t> index_git_commit(const fs::path& root, const store::DatabasePool& pool,
                                CommitWindow& window) {
  const auto ids = TRY(new_commit_ids(root, window));
  return record_commit_ids(root, pool, ids);
}

bool is_branch_move_to_known_commit(const fs::path& root, const fs::path& path,
                                    const store::DatabasePool& pool, const CommitWindow& window) {
  if (path.generic_string().find("/refs/heads/") == std::string::npos) return false;
  // What the repository says of the branch; whether the index holds its commit is asked after.
  enum class Branch { NotOne, Gone, Moved };
  struct Move {
    Branch branch = Branch::NotOne;
    std::string target;           // Moved: the commit it leads to
    bool known_at_start = false;  // reachable from what the repository held at the start
  };
  const auto read = [path, known = window.known_at_start](git_repository* repo) {
    // Branches live in the folder every checkout shares: a linked worktree's lies outside it.
    fs::path common = fs::path(git_repository_commondir(repo)).lexically_normal();
    if (!common.has_filename()) common = common.parent_path();
    const fs::path below = path.lexically_normal().lexically_relative(common);
    auto part = below.begin();
    if (part == below.end() || *part != "refs" || ++part == below.end() || *part != "heads") return Move{};
    git_reference* ref_raw = nullptr;
    // A deleted branch moves no commit anywhere.
    if (git_reference_lookup(&ref_raw, repo, below.generic_string().c_str()) != 0)
      return Move{Branch::Gone, {}, false};
    GitPtr<git_reference> ref(ref_raw);
    auto target = peeled_commit(ref.get());
    if (!target) return Move{Branch::Gone, {}, false};
    Move move{Branch::Moved, oid_text(*target), false};
    // Known at the start: the walk from the target, with every start commit hidden,
    // yields nothing.
    git_revwalk* walk_raw = nullptr;
    if (git_revwalk_new(&walk_raw, repo) != 0) return move;
    GitPtr<git_revwalk> walk(walk_raw);
    if (git_revwalk_push(walk.get(), &*target) != 0) return move;
    for (const auto& id : known) {
      git_oid oid;
      if (git_oid_fromstr(&oid, id.c_str()) == 0) git_revwalk_hide(walk.get(), &oid);
    }
    git_oid oid;
    move.known_at_start = git_revwalk_next(&oid, walk.get()) != 0;
    return move;
  };
  auto move = store::read_repository<Move>(root, store::GitRefs::Head, read);
  if (!move || move->branch == Branch::NotOne) return false;
  if (move->branch == Branch::Gone) return true;
  auto recorded = commit_recorded(pool, move->target);
  if (!recorded) return false;
  return *recorded || move->known_at_start;
}

}  // namespace tavrin::daemon
