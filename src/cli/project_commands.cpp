// `init` and `power-up`: give a folder its .tavrin folder, manifest, local
// index, session context and registry entry; power-up also indexes the tree.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/path_check.h"
#include "common/console.h"
#include "common/fs.h"
#include "common/utf8.h"
#include "context/brain_sync.h"
#include "context/session.h"
#include "daemon/autostart.h"
#include "store/bulk_indexer.h"
#include "store/busy_retry.h"
#include "store/config.h"
#include "store/damaged_index.h"
#include "store/echo.h"
#include "store/global_index.h"
#include "store/index_swap.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "store/symbol.h"
#include "store/tavrin_folder.h"
#include "store/utils.h"
#include "store/selection.h"
#include "store/shown.h"

namespace tavrin::cli {

namespace fs = std::filesystem;
using console::Color;
using store::shown_name;
using console::styled;

namespace {

// .tavrin, .tavrin/conversations and .tavrin/backups, each reported with a "✓" line,
// and the .gitignore that keeps git out of .tavrin where the folder has none.
Result<void> create_project_folders(const fs::path& root) {
  // A .tavrin that leads out of the project would put every file of it elsewhere.
  TRY_VOID(store::refuse_link_out(root / ".tavrin", root));
  for (const fs::path& dir :
       {root / ".tavrin", root / ".tavrin" / "conversations", root / ".tavrin" / "backups"}) {
    TRY_VOID(store::create_dir_all_async(dir));
    console::print("  {} {}\n", styled("✓", Color::Green), styled(shown_name(dir.native())).dimmed());
  }
  store::keep_out_of_git(root);
  return {};
}

std::string file_name_or_unnamed(const std::optional<std::string>& name, const fs::path& root) {
  if (name) return *name;
  fs::path last = root.filename();
  if (last.empty()) last = root.parent_path().filename();  // "/srv/app/" ends in a separator
  if (!last.empty() && last != "/") return lossy_utf8(last.string());
  return "unnamed";
}

// The language with the highest count; ties go to the language seen first.
std::string census_winner(const std::vector<std::string>& seen_order,
                          const std::map<std::string, uint64_t>& counts) {
  std::string best = "unknown";
  uint64_t best_count = 0;
  for (const auto& lang : seen_order) {
    uint64_t c = counts.at(lang);
    if (c > best_count) {
      best = lang;
      best_count = c;
    }
  }
  return best;
}

// A live "files done / total" line on standard error while it is a terminal.
class ProgressLine {
 public:
  ProgressLine() : enabled_(isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}
  ~ProgressLine() { finish(); }
  void update(size_t done, size_t total) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (done != total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    double secs = std::chrono::duration<double>(now - start_).count();
    double rate = secs > 0 ? done / secs : 0;
    console::write_err(fmt::format("\r\x1b[2K  {} / {} files  ({:.0f} files/s)", done, total, rate));
    shown_ = true;
  }
  void finish() {
    if (shown_) console::write_err("\r\x1b[2K");
    shown_ = false;
  }

 private:
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_{};
};

}  // namespace

Result<void> run_init(const Init& args) {
  fs::path root = TRY(current_dir());
  std::string name = file_name_or_unnamed(args.name, root);
  // Folder names, manifest texts and errors naming paths are shown without control
  // characters.
  console::print("\n{} Initializing Tavrin project {}\n  {} {}\n\n",
                 styled("◉", Color::BrightCyan).bold(), styled(shown_name(name), Color::White).bold(),
                 styled("→").dimmed(), styled(shown_name(root.native())).dimmed());
  TRY_VOID(create_project_folders(root));

  // A folder that already holds a project keeps its identity, ledger, tags, intent and
  // settings; only the name and language follow this command. A manifest that is there
  // but does not load is kept as a copy before a new one takes its place.
  auto manifest = TRY(store::update_or_create_manifest(
      root, [&](Result<store::TavrinManifest> stored) -> Result<store::TavrinManifest> {
        if (!stored) {
          struct stat st;
          if (::lstat(store::manifest_path(root).c_str(), &st) == 0) {
            // A manifest linked out of the project is neither copied nor replaced.
            TRY_VOID(store::refuse_link_out(store::manifest_path(root), root));
            fs::path copy = TRY(store::keep_damaged_manifest(root));
            console::eprint("  ⚠️  Existing manifest could not be read ({}); kept it as {} and "
                            "wrote a new one.\n",
                            shown_name(stored.error().full()), shown_name(copy.native()));
          }
          return store::new_manifest(name, root, args.language);
        }
        store::TavrinManifest kept = std::move(*stored);
        kept.name = name;
        kept.language = args.language;
        kept.root_path = root;
        return kept;
      }));
  console::print("  {} tavrin_manifest.json\n", styled("✓", Color::Green));

  TRY_VOID(store::apply_local_schema(root));
  console::print("  {} index.sqlite (local ledger)\n", styled("✓", Color::Green));
  TRY_VOID(context::write_session_context(root, manifest));
  console::print("  {} session_context.md\n", styled("✓", Color::Green));
  TRY_VOID(store::register_project(manifest, root));
  console::print("  {} Registered in global index (~/.tavrin/)\n", styled("✓", Color::Green));

  console::print("\n{} Project '{}' is ready. Run {} to start watching.\n\n",
                 styled("✅", Color::Green), styled(shown_name(name), Color::BrightCyan).bold(),
                 styled("tavrin watch", Color::Yellow).bold());
  console::print("  {} Hint: Add this directory or the binary location to your PATH to run 'tavrin' globally.\n\n",
                 styled("💡", Color::Yellow));
  check_binary_on_path();

  auto added = daemon::autostart_add();
  if (!added) {
    console::eprint("  ⚠️  Could not register auto-start: {}\n", shown_name(added.error().message()));
  } else if (*added) {
    console::print("  ✅ TAVRIN Loop Guardian added to OS startup.\n");
  } else {
    console::print("  ℹ️ Loop Guardian already registered in OS startup.\n");
  }

  console::print("  🧠 Syncing brain context to all agents...\n");
  // Brain sync reports each failed output as a warning of its own and never fails;
  // only what it wrote is announced.
  const context::BrainSyncReport synced = context::brain_sync_all(root);
  std::vector<std::string> generated;
  if (synced.context_file) generated.push_back("TAVRIN_CONTEXT.md");
  if (synced.claude_file) generated.push_back("CLAUDE.md");
  if (synced.cursor_rules) generated.push_back(".cursorrules");
  if (!generated.empty()) console::print("  ✅ {} generated\n", fmt::format("{}", fmt::join(generated, ", ")));
  if (synced.knowledge_item)
    console::print("  ✅ Antigravity KI synced — context survives next restart\n");
  return {};
}

Result<void> run_power_up(const PowerUp& args) {
  fs::path typed = args.path;
  if (typed.is_relative()) typed = TRY(current_dir()) / typed;
  std::error_code ec;
  fs::path root = fs::canonical(typed, ec);
  if (ec)
    return fail(Error::from_error_code(ec).context(
        store::error_showing("Cannot resolve path: {} — does it exist?", typed)));
  std::string name = file_name_or_unnamed(args.alias, root);
  console::print("\n{} Power-up: ingesting workspace {}\n  {} {}\n\n",
                 styled("⚡", Color::BrightYellow).bold(), styled(shown_name(name), Color::White).bold(),
                 styled("→").dimmed(), styled(shown_name(root.native())).dimmed());
  TRY_VOID(create_project_folders(root));
  // The mark tells a running `watch` that a power-up builds the index that is to take
  // the place of the one at the path, if any. It is taken before the index is looked
  // for (so the daemon never makes one meanwhile) and before the walk: a change the
  // daemon takes after it may be older than what this run stores, so the daemon
  // compares the tree with the index once the run is done.
  std::optional<store::BulkIndexMark> mark = store::BulkIndexMark::hold(root);
  // A damaged index answers nothing and takes no write: it is set aside, kept for the
  // commits it alone holds, and a new one is built from the tree as for a project
  // without an index. Its lock, held by a running `watch`, is waited for. The index
  // is examined (a read of the whole file) while the tree is walked and the new
  // index built aside, which needs nothing of the old one.
  auto examined = std::async(std::launch::async, [&] {
    return store::retry_while_busy([&] { return store::set_aside_damaged_index(root); });
  });

  // One walk serves both the language census and the index (store/selection.h:
  // the same selection as the watch daemon's). The index is built from the first
  // files found on, while the walk goes on; the progress line shows once the lines
  // before it are written.
  ProgressLine progress;
  std::atomic<bool> show_progress{false};
  store::BulkIndexOptions options;
  options.progress = [&](size_t files_done, size_t total) {
    if (show_progress.load(std::memory_order_acquire)) progress.update(files_done, total);
  };
  std::optional<store::IndexBuildAside> build(std::in_place, root, options);
  store::SourceSelection selection =
      store::select_sources(root, [&](const std::vector<fs::path>& found) { build->add(found); });
  std::string language = census_winner(selection.census_order, selection.census);
  if (auto aside = TRY(examined.get())) console::eprint("  ⚠️  {}.\n", store::set_aside_notice(*aside));
  bool new_index = store::local_index_missing(root);

  // The template is written only when nothing stands at the path (checked atomically).
  if (!TRY(store::write_tavrin_toml_template(root, language))) {
    console::print("  {} Tavrin.toml already exists — preserving.\n", styled("·").dimmed());
  } else {
    console::print("  {} Tavrin.toml written (profile=antigravity, lang={})\n",
                   styled("✓", Color::Green), language);
  }

  // The index is built aside and put in place whole, whether the project has one or
  // not: into an index in use it is copied through SQLite under its write lock,
  // keeping what that index alone holds (store/index_swap.h). An existing one is opened first, so that one that
  // cannot be written fails before the build. Beside a running `watch`, the index
  // may be locked for a while by the daemon's writes: every step here waits for it
  // instead of failing.
  std::optional<store::DatabasePool> pool;
  if (!new_index)
    pool = TRY(store::retry_while_busy([&] { return store::open_index_to_replace(root); }));
  console::print("  {} index.sqlite bootstrapped\n", styled("✓", Color::Green));
  store::BrainConfig config = store::load_brain_config(root);
  console::print("  {} Crawling files (profile: {}) …\n", styled("⟳", Color::Cyan),
                 shown_name(config.profile));

  store::BulkIndexStats done;
  {
    show_progress.store(true, std::memory_order_release);
    auto built = build->finish();
    build.reset();
    progress.finish();
    TRY_VOID(built);
    done = built->stats;
    auto placed = store::put_index_in_place(*built, root, pool);
    // Damage met while what stays was read from the index in use (quick_check found
    // the file sound above) is examined once met, never before: a file damaged
    // deeper is set aside and the new index takes its place as where there was none;
    // the placing is done once more in any case (a `watch` may have mended it).
    if (!placed && pool && pool->damage_seen()) {
      auto mended = TRY(store::retry_while_busy([&] { return store::mend_damaged_index(root); }));
      if (mended) console::eprint("  ⚠️  {}.\n", store::mended_notice(*mended));
      pool.reset();
      placed = store::put_index_in_place(*built, root, pool);
    }
    done.removed = TRY(std::move(placed));
  }
  console::print("  {} Indexed {} file(s), {} symbol(s)\n", styled("✓", Color::Green),
                 done.files, done.symbols);
  // An empty index would otherwise read as a success: say why nothing was taken.
  if (selection.taken == 0)
    console::print("  {} No file of a supported language was found (indexed: .rs .py .pyw .js "
                   ".mjs .cjs .ts .mts .tsx .go .java .dart)\n",
                   styled("⚠", Color::Yellow));
  if (done.removed > 0)
    console::print("  {} Removed {} file(s) no longer in the project from the index\n",
                   styled("✓", Color::Green), done.removed);
  mark.reset();

  store::TavrinManifest manifest;
  if (!fs::exists(store::manifest_path(root), ec)) {
    manifest = store::new_manifest(name, root, language);
    TRY_VOID(store::save_manifest(manifest, root));
  } else if (auto loaded = store::load_manifest(root)) {
    manifest = std::move(*loaded);
  } else {
    console::eprint("  ⚠️  Existing manifest could not be read ({}); it was left untouched.\n",
                    shown_name(loaded.error().full()));
    manifest = store::new_manifest(name, root, language);
  }
  TRY_VOID(context::write_session_context(root, manifest));
  if (auto warning = store::root_mismatch_warning(manifest, root))
    console::eprint("{}\n", *warning);
  TRY_VOID(store::register_project(manifest, root));

  // A project that was already set up keeps its stored name; report that one, never
  // a name that `switch` would not know.
  if (args.alias && *args.alias != manifest.name)
    console::eprint("  ⚠️  Alias '{}' was not applied: this project keeps its registered name '{}'.\n",
                    shown_name(*args.alias), shown_name(manifest.name));
  const std::string name_shown = shown_name(manifest.name);
  console::print("\n{} '{}' is powered up and registered.\n  {} Run {} to switch context.\n\n",
                 styled("✅", Color::Green), styled(name_shown, Color::BrightCyan).bold(),
                 styled("→").dimmed(), styled("tavrin switch " + name_shown, Color::Yellow).bold());
  return {};
}

}  // namespace tavrin::cli
