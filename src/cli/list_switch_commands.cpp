// `list` and `switch`: the project registry of the global index, not the
// project in the current folder. Neither changes the working folder.
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "cli/handlers.h"
#include "common/console.h"
#include "common/table.h"
#include "common/time.h"
#include "context/session.h"
#include "store/global_index.h"
#include "store/manifest.h"
#include "store/utils.h"
#include "store/shown.h"

namespace tavrin::cli {

namespace fs = std::filesystem;
using console::Color;
using console::styled;

namespace {

// The age of a stored RFC 3339 time, or the stored text when it is not one.
std::string last_accessed_text(const std::string& stored, Timestamp now) {
  auto when = parse_rfc3339(stored);
  if (!when) return stored;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *when).count();
  return store::format_age(seconds);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

}  // namespace

Result<void> run_list(const List& args) {
  auto pool = TRY(store::open_global_index());
  auto rows = TRY_CTX(pool.query("SELECT id, name, root_path, language, last_accessed "
                                 "FROM projects ORDER BY last_accessed DESC"),
                      "Failed to query global index");
  if (rows.empty()) {
    console::print("\n{} No projects registered yet. Run {} to initialize one.\n\n",
                   styled("ℹ", Color::Cyan), styled("tavrin init", Color::Yellow));
    return {};
  }
  console::print("\n{} {} known project(s):\n\n", styled("◉", Color::BrightCyan).bold(),
                 rows.size());

  std::vector<std::string> header{"#", "Name", "Language", "Last Accessed"};
  if (args.long_paths) header.push_back("Root Path");
  console::Table table(std::move(header));
  const Timestamp now = now_utc();
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> cells{std::to_string(i + 1), store::shown_name(rows[i].text(1)),
                                   store::shown_name(rows[i].text(3)), last_accessed_text(rows[i].text(4), now)};
    if (args.long_paths) cells.push_back(store::shown_name(rows[i].text(2)));
    table.add_row(std::move(cells));
  }
  console::write_out(table.render() + "\n\n");
  return {};
}

Result<void> run_switch(const Switch& args) {
  auto pool = TRY(store::open_global_index());
  // A name matches exactly; a root matches when it contains the target as a
  // LIKE pattern. Whichever row comes first in storage order wins.
  auto row = TRY_CTX(pool.query_optional("SELECT id, name, root_path FROM projects "
                                         "WHERE name = ?1 OR root_path LIKE ?2 LIMIT 1",
                                         args.target, "%" + args.target + "%"),
                     "Global index query failed");
  if (!row) {
    console::print("\n{} No project found matching: {}\n\n", styled("✗", Color::Red).bold(),
                   styled(store::shown_name(args.target), Color::Yellow));
    console::print("  Run {} to see all known projects.\n\n", styled("tavrin list", Color::Cyan));
    return {};
  }
  const std::string name = row->text(1);
  const std::string root_text = row->text(2);
  const fs::path root(root_text);
  // As shown: a name or a folder may hold escape sequences or line breaks.
  const std::string name_shown = store::shown_name(name);
  const std::string root_shown = store::shown_name(root_text);

  if (!path_exists(root)) {
    console::print("\n{} Project '{}' was at path:\n  {}\n  but that path no longer exists on "
                   "this machine.\n\n",
                   styled("⚠", Color::Yellow).bold(), styled(name_shown).bold(),
                   styled(root_shown).dimmed());
    console::print("  If you moved the project, run {} inside the new location.\n\n",
                   styled("tavrin init", Color::Cyan));
    return {};
  }

  console::print("\n{} Switching to project: {}\n  {}\n\n",
                 styled("⇄", Color::BrightCyan).bold(), styled(name_shown, Color::White).bold(),
                 styled(root_shown).dimmed());
  // Every row of that name is touched, as the registry's lookups by alias
  // cannot tell them apart either.
  TRY_VOID(pool.execute("UPDATE projects SET last_accessed = ?1 WHERE name = ?2",
                        format_rfc3339(now_utc(), UtcSuffix::PlusZero), name));
  auto manifest = TRY(store::load_manifest(root));
  TRY_VOID(context::restore_summary(root, manifest));
  return {};
}

}  // namespace tavrin::cli
