// `search`: a full-text query over the current project's local index, once from
// the command line or one per line in the interactive shell (`--interactive`).
//
// The index is never created by a search: without an index file the command says
// so and ends. A query the full-text syntax rejects is searched as its terms
// (store/memory_search.h); a query over the size bounds, one that runs past its
// time budget, and an index that is busy, locked or unreadable are errors (the
// shell reports them and goes on), never "no results".
//
// With `--global` the search covers the local index of every registered project
// instead of the current one: the hits of all of them are merged by rank, the
// limit applies to the total, and each hit names its project. A project whose
// index is missing, busy or unreadable is passed over with one warning line on
// standard error; the others are still searched.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "cli/handlers.h"
#include "common/console.h"
#include "common/utf8.h"
#include "store/global_index.h"
#include "store/local_index.h"
#include "store/memory_search.h"
#include "store/query_bounds.h"
#include "store/utils.h"
#include "store/shown.h"

namespace tavrin::cli {

namespace fs = std::filesystem;
using console::Color;
using console::styled;

namespace {

constexpr int kCommandLineSnippetTokens = 10;
constexpr int kShellSnippetTokens = 12;
constexpr int64_t kShellLimit = 15;

console::Styled warning_mark() { return styled("⚠", Color::Yellow); }

// The index of the project, opened with its schema; none (after the no-index
// lines) when there is no index file.
Result<std::optional<store::DatabasePool>> open_index(const fs::path& root) {
  std::error_code ec;
  if (fs::symlink_status(store::local_index_path(root), ec).type() == fs::file_type::not_found) {
    console::print("\n{} No memory index found. Run {} first.\n\n", warning_mark(),
                   styled("tavrin watch", Color::Cyan));
    return std::optional<store::DatabasePool>();
  }
  // Opened without creating: the file may go between the look and the open.
  return std::optional<store::DatabasePool>(
      TRY(store::apply_local_schema(root, store::OpenMode::ReadWrite)));
}

// The hits of `query`; an error when the query is too large, runs past its budget
// or the index cannot be read.
Result<std::vector<store::MemoryHit>> run_query(const store::DatabasePool& pool,
                                                const std::string& query, int64_t limit,
                                                int snippet_tokens) {
  TRY_VOID(store::check_query_size(query));
  auto conn = TRY(pool.acquire());
  return store::run_bounded_query(*conn, query, [&](store::Connection& c) {
    return store::search_memory(c, query, limit, snippet_tokens);
  });
}

// One index searched: the current project's (no name) or, with --global, one
// registered project's.
struct Target {
  std::optional<std::string> project;
  std::string root;
  store::DatabasePool pool;
};

struct Hit {
  store::MemoryHit hit;
  const std::optional<std::string>* project;
};

void warn_skipped(const store::ProjectRecord& project, const std::string& reason) {
  console::eprint("{} Skipped project {} ({}): {}\n", warning_mark(),
                  store::shown_name(project.name), store::shown_name(project.root_path),
                  store::shown_name(reason));
}

// Every registered project whose index opens, in registry order.
Result<std::vector<Target>> open_global_targets() {
  std::vector<Target> targets;
  for (const auto& project : TRY(store::registered_projects())) {
    const fs::path root(project.root_path);
    std::error_code ec;
    if (fs::symlink_status(store::local_index_path(root), ec).type() == fs::file_type::not_found) {
      warn_skipped(project, "no memory index found");
      continue;
    }
    auto pool = store::apply_local_schema(root, store::OpenMode::ReadWrite);
    if (!pool) {
      warn_skipped(project, pool.error().full());
      continue;
    }
    targets.push_back(Target{project.name, project.root_path, std::move(*pool)});
  }
  return targets;
}

// The best `limit` hits of all targets (a negative limit: all), best first. With
// several targets, one that fails is passed over with a warning; the bounds of
// the query are checked once, as they are the query's own.
Result<std::vector<Hit>> search_targets(const std::vector<Target>& targets,
                                        const std::string& query, int64_t limit,
                                        int snippet_tokens) {
  std::vector<Hit> hits;
  if (targets.size() == 1 && !targets.front().project) {
    for (auto& hit : TRY(run_query(targets.front().pool, query, limit, snippet_tokens)))
      hits.push_back(Hit{std::move(hit), &targets.front().project});
    return hits;
  }
  TRY_VOID(store::check_query_size(query));
  for (const Target& target : targets) {
    auto found = run_query(target.pool, query, limit, snippet_tokens);
    if (!found) {
      console::eprint("{} Skipped project {} ({}): {}\n", warning_mark(),
                      store::shown_name(*target.project), store::shown_name(target.root),
                      store::shown_name(found.error().full()));
      continue;
    }
    for (auto& hit : *found) hits.push_back(Hit{std::move(hit), &target.project});
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.hit.rank < b.hit.rank; });
  if (limit >= 0 && hits.size() > static_cast<uint64_t>(limit)) hits.resize(static_cast<size_t>(limit));
  return hits;
}

// Every text of a hit comes from the indexed files: names and paths are shown
// without their control characters, snippets and doc comments on one line, so a
// hit can neither steer the terminal nor forge a line of another hit.
std::string hit_lines(size_t n, const Hit& found, bool with_intent) {
  using store::shown_name;
  const store::MemoryHit& hit = found.hit;
  std::string label =
      hit.symbol_name
          ? console::format("{} ({})", styled(shown_name(*hit.symbol_name), Color::White).bold(),
                            styled(shown_name(hit.unit_type)).dimmed())
          : styled(shown_name(hit.unit_type)).dimmed().render();
  if (*found.project)
    label += console::format(" [{}]", styled(shown_name(**found.project), Color::Green));
  std::string out = fmt::format("  {}. {}\n", n, label);
  out += console::format("     {} {}\n", styled("📄").dimmed(),
                         styled(shown_name(hit.file_path.value_or("")), Color::Cyan));
  if (with_intent && hit.semantic_intent && !hit.semantic_intent->empty())
    out += console::format("     {} {}\n", styled("💡").dimmed(),
                           styled(store::shown_line(*hit.semantic_intent)).dimmed());
  if (hit.snippet) out += console::format("     {}\n", styled(store::shown_line(*hit.snippet)).dimmed());
  out += "\n";
  return out;
}

std::string count_line(size_t count, const std::string& query) {
  return console::format("{} {} result(s) for {}", styled("◉", Color::BrightCyan).bold(), count,
                         styled(store::shown_name(query), Color::Yellow).bold());
}

std::string no_results(const std::string& query) {
  return console::format("{} No results for: {}", styled("○").dimmed(),
                         styled(store::shown_name(query), Color::Yellow));
}

// The current project's index, or with --global every registered project's that
// opens; none (after the no-index lines) when the current project has no index.
Result<std::optional<std::vector<Target>>> open_targets(const std::optional<fs::path>& root) {
  std::vector<Target> targets;
  if (!root) {
    targets = TRY(open_global_targets());
  } else {
    auto pool = TRY(open_index(*root));
    if (!pool) return std::optional<std::vector<Target>>();
    targets.push_back(Target{std::nullopt, root->string(), std::move(*pool)});
  }
  return std::optional<std::vector<Target>>(std::move(targets));
}

Result<void> search_once(const std::optional<fs::path>& root, const std::string& query,
                         uint64_t limit) {
  auto targets = TRY(open_targets(root));
  if (!targets) return {};
  // A limit above the largest signed value keeps its bits: SQLite reads a negative
  // limit as none.
  auto hits =
      TRY(search_targets(*targets, query, static_cast<int64_t>(limit), kCommandLineSnippetTokens));
  if (hits.empty()) {
    console::print("\n{}\n\n", no_results(query));
    return {};
  }
  std::string out = console::format("\n{}\n\n  {}\n", count_line(hits.size(), query),
                                    styled(console::repeat("─", 55)).dimmed());
  for (size_t i = 0; i < hits.size(); ++i) out += hit_lines(i + 1, hits[i], false);
  console::write_out(out);
  return {};
}

// ---- the shell ----

void print_shell_banner() {
  const std::string bar = console::repeat("═", 54);
  std::string out = "\n";
  out += styled("╔" + bar + "╗", Color::BrightCyan).render() + "\n";
  out += styled("║   TAVRIN INTERACTIVE SEARCH — FTS5 Query Shell      ║", Color::BrightCyan)
             .bold()
             .render() +
         "\n";
  out += styled("╚" + bar + "╝", Color::BrightCyan).render() + "\n";
  const std::string pointer = styled("›", Color::Cyan).render();
  out += fmt::format("  {} Type a search term and press Enter.\n", pointer);
  out += console::format("  {} Special: {} to exit, {} for help.\n\n", pointer,
                         styled(":q", Color::Yellow), styled(":help", Color::Yellow));
  console::write_out(out);
}

void print_shell_help() {
  std::string out = console::format("\n  {}\n", styled("TAVRIN INTERACTIVE SEARCH HELP", Color::BrightCyan));
  out += "  " + console::repeat("─", 49) + "\n";
  out += "  Type any keyword to search symbols, file paths, and semantic intents.\n";
  out += "  Results are ranked by FTS5 relevance score.\n\n";
  out += console::format("  {}\n", styled("Special commands:").bold());
  out += console::format("    {} — exit the search shell\n", styled(":q / :quit", Color::Yellow));
  out += console::format("    {} — show this help\n", styled(":help", Color::Yellow));
  out += console::format("    {} — clear results (re-prompt)\n", styled("<Enter>", Color::Yellow));
  out += "\n";
  console::write_out(out);
}

void shell_query(const std::vector<Target>& targets, const std::string& text) {
  auto hits = search_targets(targets, text, kShellLimit, kShellSnippetTokens);
  if (!hits) {
    // The index may be busy only for a moment: say so and keep the shell.
    console::eprint("  {} Search failed: {}\n", console::cross_mark(),
                    store::shown_name(hits.error().full()));
    return;
  }
  if (hits->empty()) {
    console::print("  {}\n\n", no_results(text));
    return;
  }
  std::string out = console::format("\n  {}\n  {}\n\n", count_line(hits->size(), text),
                                    styled(console::repeat("─", 50)).dimmed());
  for (size_t i = 0; i < hits->size(); ++i) out += hit_lines(i + 1, (*hits)[i], true);
  console::write_out(out);
}

Result<void> run_shell(const std::optional<fs::path>& root) {
  auto targets = TRY(open_targets(root));
  if (!targets) return {};
  print_shell_banner();
  const std::string prompt = styled("tavrin›", Color::BrightCyan).bold().render() + " ";
  std::string line;
  for (;;) {
    TRY_VOID(console::write_out_checked(prompt));
    // End of input, a read error and a line that is not UTF-8 all leave quietly.
    if (!std::getline(std::cin, line) || !is_valid_utf8(line)) return {};
    std::string text(trim_unicode(line));
    if (text.empty()) continue;
    if (text == ":q" || text == ":quit" || text == ":exit") {
      console::print("{} Exiting interactive search.\n\n", styled("◎").dimmed());
      return {};
    }
    if (text == ":help") {
      print_shell_help();
      continue;
    }
    shell_query(*targets, text);
  }
}

}  // namespace

Result<void> run_search(const Search& args) {
  // --global needs no current project: it searches every registered one.
  std::optional<fs::path> root;
  if (!args.global) root = TRY(store::require_project_root());
  if (args.interactive) return run_shell(root);
  if (!args.query) {
    console::print("{}: Please specify a search query or run with --interactive.\n",
                   styled("⚠", Color::Yellow).bold());
    return {};
  }
  return search_once(root, *args.query, args.limit);
}

}  // namespace tavrin::cli
