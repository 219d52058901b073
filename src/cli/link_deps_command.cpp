// `link-deps`: adds, removes or lists the dependency arcs of registered
// workspaces, named by alias (their registry name). Names are shown masked and
// without their control characters (store::shown_name), as in the table.
#include <string>

#include "cli/handlers.h"
#include "common/console.h"
#include "common/table.h"
#include "store/dependency.h"
#include "store/shown.h"

namespace tavrin::cli {

using console::Color;
using console::styled;

namespace {

// Shows the parents and children of one workspace; only a failed alias lookup makes it return an
// error.
Result<void> list_arcs(const store::DatabasePool& pool, const std::string& alias) {
  store::ProjectRef project = TRY(store::lookup_project_by_alias(pool, alias));
  // A direction whose query fails is shown as empty: the listing is a view.
  store::DependencyNeighbours arcs =
      store::dependency_neighbours(pool, project.id).value_or(store::DependencyNeighbours{});
  console::print("\n{} Dependency topology for: {}\n\n", styled("◈", Color::BrightCyan).bold(),
                 styled(store::shown_name(project.name)).bold());
  // No arcs in either direction, including when both queries failed, gives the hint instead of an
  // empty table.
  if (arcs.parents.empty() && arcs.children.empty()) {
    console::print("  {} No arcs registered. Use {} to add one.\n\n", styled("ℹ", Color::Cyan),
                   styled("tavrin link-deps --parent <alias> --child <alias>", Color::Yellow));
    return {};
  }
  // Parents are listed before children, each in the order the query returned them.
  console::Table table({"Direction", "Workspace"});
  for (const auto& name : arcs.parents) table.add_row({"↑ Parent", store::shown_name(name)});
  for (const auto& name : arcs.children) table.add_row({"↓ Child", store::shown_name(name)});
  console::write_out(table.render() + "\n\n");
  return {};
}

// Both alias lookups come before the removal, so an unknown name fails as an error and is not
// reported as "nothing removed".
Result<void> unlink_arc(const store::DatabasePool& pool, const LinkDeps& args) {
  store::ProjectRef parent = TRY(store::lookup_project_by_alias(pool, args.parent));
  store::ProjectRef child = TRY(store::lookup_project_by_alias(pool, args.child));
  bool removed = TRY(store::unlink_dependency(pool, parent.id, child.id));
  if (!removed) {
    // Saying "removed" here would report a failure as success.
    console::print("\n{} No dependency arc {} → {} is registered; nothing was removed.\n\n",
                   styled("ℹ", Color::Cyan), styled(store::shown_name(args.parent), Color::BrightCyan),
                   styled(store::shown_name(args.child), Color::Yellow));
    return {};
  }
  // Echoes the aliases as typed, while link_arc shows the registered names from the lookups.
  console::print("\n{} Dependency arc removed: {} → {}\n\n", styled("✓", Color::Green).bold(),
                 styled(store::shown_name(args.parent), Color::BrightCyan),
                 styled(store::shown_name(args.child), Color::Yellow));
  return {};
}

Result<void> link_arc(const store::DatabasePool& pool, const LinkDeps& args) {
  store::ProjectRef parent = TRY(store::lookup_project_by_alias(pool, args.parent));
  store::ProjectRef child = TRY(store::lookup_project_by_alias(pool, args.child));
  // A failed insert returns before anything prints, so the success line appears only once the arc
  // is stored.
  TRY_VOID(store::link_dependency(pool, parent.id, child.id));
  console::print("\n{} Dependency arc registered:\n  {} {} → {}\n\n",
                 styled("✓", Color::Green).bold(), styled("Parent:").dimmed(),
                 styled(store::shown_name(parent.name), Color::BrightCyan).bold(),
                 styled(store::shown_name(child.name), Color::Yellow).bold());
  return {};
}

}  // namespace

// The flags are checked in order: --list wins over --unlink, and neither flag means link; --list
// uses only the parent alias.
Result<void> run_link_deps(const LinkDeps& args) {
  // One pool is opened here and shared by whichever action runs.
  auto pool = TRY(store::open_dependency_db());
  if (args.list) return list_arcs(pool, args.parent);
  if (args.unlink) return unlink_arc(pool, args);
  return link_arc(pool, args);
}

}  // namespace tavrin::cli
