// `context`, `restore`, `backup` and `export`: short commands on an existing
// project.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "cli/handlers.h"
#include "common/console.h"
#include "common/fs.h"
#include "common/time.h"
#include "context/markers.h"
#include "context/project_context.h"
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

// The block framed for copying by hand: a double-line box title above it and a
// rule below.
std::string framed_context(std::string_view block) {
  // One bar of 54 double-line characters serves as the top and bottom of the title box and,
  // without corners, as the closing rule under the block.
  const std::string bar = console::repeat("═", 54);
  std::string out = "\n";
  out += styled("╔" + bar + "╗", Color::BrightCyan).render() + "\n";
  out += styled("║      TAVRIN — COPY BELOW FOR YOUR AI AGENT          ║", Color::BrightCyan)
             .bold()
             .render() +
         "\n";
  out += styled("╚" + bar + "╝", Color::BrightCyan).render() + "\n\n";
  out += block;
  out += "\n";
  out += "\n" + styled(bar, Color::BrightCyan).render() + "\n\n";
  return out;
}

}  // namespace

// The context block is built from the project root and the `include` list, stored in the session,
// then printed framed, printed wrapped to standard output, or written wrapped to a file, depending
// on `export_to`. Outside a project, require_project_root fails and nothing is built or stored.
Result<void> run_context(const Context& args) {
  fs::path root = TRY(store::require_project_root());
  std::string block = TRY(context::build_project_context(root, args.include)).text();

  // The stored copy is the raw block, whatever the output asked for.
  TRY_VOID(context::replace_session_context(root, block));

  if (!args.export_to) {
    console::write_out(framed_context(block));
    return {};
  }
  std::string wrapped = context::wrap_context(block);
  // "-" selects standard output, so a file literally named "-" cannot be the export target.
  if (*args.export_to == "-") {
    console::write_out(wrapped + "\n");
    return {};
  }
  // On a write failure the error is returned and the confirmation is not printed.
  TRY_VOID(write_file(fs::path(*args.export_to), wrapped));
  console::print("\n{}  Context exported to {}\n\n", styled("✓", Color::Green).bold(),
                 styled(store::shown_name(*args.export_to), Color::Cyan));
  return {};
}

Result<void> run_restore(const Restore& args) {
  // The search starts from `--from` when given, otherwise from the current folder.
  fs::path start = args.from ? fs::path(*args.from) : TRY(current_dir());
  std::optional<fs::path> found = store::find_project_root(start);
  // When no root is found from `start`, the result of require_project_root is used instead, and
  // its error ends the command.
  fs::path root = found ? *found : TRY(store::require_project_root());
  // The registry keeps absolute roots, however the start folder was typed.
  if (root.is_relative()) {
    // A trailing separator survives normalisation as an empty file name, e.g. "/home/u" joined
    // with "proj/" stays "/home/u/proj/"; parent_path then gives "/home/u/proj". The
    // has_relative_path check keeps a bare "/" unchanged.
    root = (TRY(current_dir()) / root).lexically_normal();
    if (root.filename().empty() && root.has_relative_path()) root = root.parent_path();
  }

  console::print("\n{} Restoring project context from:\n  {}\n\n",
                 styled("◈", Color::BrightCyan).bold(),
                 styled(store::shown_name(root.native()), Color::Cyan));

  auto manifest = store::load_manifest(root);
  // A manifest that fails to load stops the restore before registration or the summary.
  if (!manifest)
    return fail(std::move(manifest).error().context("Failed to load manifest during restore"));
  // A root mismatch only warns on standard error; the restore goes on.
  if (auto warning = store::root_mismatch_warning(*manifest, root))
    console::eprint("{}\n", *warning);
  TRY_VOID(store::register_project(*manifest, root));
  TRY_VOID(context::restore_summary(root, *manifest));
  return {};
}

Result<void> run_backup(const Backup&) {
  fs::path root = TRY(store::require_project_root());
  TRY_VOID(store::backup_workspace(root));
  console::print("{} Backup complete.\n", styled("✓", Color::Green).bold());
  return {};
}

Result<void> run_export(const Export& args) {
  fs::path root = TRY(store::require_project_root());
  // Without `--output` the name carries the current UTC time as year, month, day, underscore, then
  // hour, minute, second.
  std::string name = args.output ? *args.output
                                 : "tavrin_export_" + format_utc(now_utc(), "%Y%m%d_%H%M%S") +
                                       ".tar.gz";
  console::print("\n{} Exporting .tavrin/ → {}\n\n", styled("📦", Color::Cyan),
                 styled(store::shown_name(name), Color::Yellow).bold());
  // Only the chosen name and the .tavrin folder are printed; the command returns success without
  // writing any file.
  console::print("  {} Archive creation will be available in v5.1.\n  For now, copy {} manually.\n\n",
                 styled("ℹ", Color::Cyan),
                 styled(store::shown_name((root / ".tavrin").native()), Color::Cyan));
  return {};
}

}  // namespace tavrin::cli
