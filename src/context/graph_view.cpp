/*
 * Turns the global workspace index into console text. One report is a forest of registered
 * workspaces, each tagged with a focus level and the time since it was last accessed. The other
 * shows where a changed symbol is used in consumer workspaces. render_workspace_graph builds nodes
 * and parent-to-children lists from the index, then hands them to ForestPrinter, which walks them
 * depth first and accumulates the text. run_graph and run_mutation_trace fetch the data, render it
 * and pass the result to the output callback rather than printing it themselves.
 */
#include "context/graph_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "common/console.h"
#include "store/global_index.h"
#include "store/shown.h"

namespace tavrin::context {

using console::Color;
using console::styled;

namespace {

// A workspace accessed within this age, and not HIGH or MEDIUM, is drawn in plain white instead of
// dimmed.
constexpr int64_t kRecentAccessSeconds = 48 * 3600;

struct GraphNode {
  std::string id;
  std::string name;
  std::string language;
  std::string level;
  Timestamp last_accessed;
};

// Truncated to whole seconds, and negative when `to` is before `from`.
int64_t whole_seconds(Timestamp from, Timestamp to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Holds references to the caller's maps, so it must not outlive them. visited_ persists across
// print calls, which lets later starting nodes skip workspaces already shown.
class ForestPrinter {
 public:
  ForestPrinter(const std::map<std::string, GraphNode>& nodes,
                const std::map<std::string, std::vector<std::string>>& children, Timestamp now)
      : nodes_(nodes), children_(children), now_(now) {}

  void print(const GraphNode& node, size_t depth) {
    // Each workspace is printed once. A node reached again through another parent or through a
    // cycle is skipped, which also ends the recursion.
    if (!visited_.insert(node.id).second) return;
    std::string prefix;
    for (size_t i = 0; i < depth; ++i)
      prefix += i + 1 == depth ? "├── " : (later_sibling_[i] ? "│   " : "    ");
    out_ += console::format("{}{} {}\n", prefix, name_of(node),
                            styled(fmt::format("({} | {})", node.language,
                                           graph_age_text(whole_seconds(node.last_accessed, now_))))
                            .dimmed());

    auto it = children_.find(node.id);
    if (it == children_.end()) return;
    // A child id with no registered project has no name to sort by or show: passed over.
    std::vector<const GraphNode*> kids;
    for (const auto& id : it->second)
      if (auto n = nodes_.find(id); n != nodes_.end()) kids.push_back(&n->second);
    // Siblings are sorted by shown name, and the stable sort keeps arc order for equal names.
    std::stable_sort(kids.begin(), kids.end(),
                     [](const GraphNode* a, const GraphNode* b) { return a->name < b->name; });
    for (size_t k = 0; k < kids.size(); ++k) {
      // Pushed before recursing and popped after, so the vector holds one entry per level above
      // the node being printed.
      later_sibling_.push_back(k + 1 < kids.size());
      print(*kids[k], depth + 1);
      later_sibling_.pop_back();
    }
  }

  // Moves the accumulated text out to the caller.
  std::string take() { return std::move(out_); }

 private:
  // The focus level takes precedence over recency.
  std::string name_of(const GraphNode& node) const {
    if (node.level == "HIGH") return styled(node.name + " [ACTIVE FOCUS]", Color::Cyan).bold().render();
    if (node.level == "MEDIUM") return styled(node.name, Color::Yellow).bold().render();
    if (now_ - node.last_accessed <= std::chrono::seconds(kRecentAccessSeconds))
      return styled(node.name, Color::White).render();
    return styled(node.name).dimmed().render();
  }

  const std::map<std::string, GraphNode>& nodes_;
  const std::map<std::string, std::vector<std::string>>& children_;
  Timestamp now_;
  std::set<std::string> visited_;
  std::vector<bool> later_sibling_;
  std::string out_;
};

}  // namespace

std::string focus_level(const std::optional<IntentLog>& focus, Timestamp last_accessed, Timestamp now) {
  if (focus) {
    // With an intent log, the highest entry score decides: 100 or more gives HIGH and 50 to 99
    // gives MEDIUM. Anything lower, or a log with no entries, gives LOW.
    uint32_t best = 0;
    for (const auto& e : focus->entries) best = std::max(best, e.score);
    return best > 99 ? "HIGH" : best > 49 ? "MEDIUM" : "LOW";
  }
  // Without a log, access age decides: under 2 minutes is HIGH and under 10 minutes is MEDIUM. An
  // access time in the future gives a negative age and so HIGH.
  int64_t age = whole_seconds(last_accessed, now);
  return age < 120 ? "HIGH" : age < 600 ? "MEDIUM" : "LOW";
}

// Counts whole units, rounded down: 3599 gives "59m ago" and 3600 gives "1h ago". Negative ages
// read "just now", and hours are not turned into days.
std::string graph_age_text(int64_t age) {
  if (age < 60) return "just now";
  if (age < 3600) return fmt::format("{}m ago", age / 60);
  return fmt::format("{}h ago", age / 3600);
}

std::string render_workspace_graph(const store::WorkspaceGraph& graph, const FocusLoader& focus,
                                   Timestamp now) {
  if (graph.projects.empty())
    return console::format("\n{} No workspaces registered. Use {} to add projects.\n\n",
                           styled("ℹ", Color::Cyan),
                           styled("tavrin power-up <path> --alias <name>", Color::Yellow));

  std::map<std::string, GraphNode> nodes;
  for (const auto& p : graph.projects) {
    auto parsed = parse_rfc3339(p.last_accessed);
    // An access time that does not parse is treated as now, so it reads "just now" and, with no
    // intent log, HIGH.
    Timestamp accessed = parsed ? *parsed : now;
    // Names and languages are shown as they may be: masked, without control characters.
    nodes[p.id] = GraphNode{p.id, store::shown_name(p.name), store::shown_name(p.language),
                            focus_level(focus(p.root_path), accessed, now), accessed};
  }
  std::set<std::string> child_ids;
  std::map<std::string, std::vector<std::string>> children;
  // A child listed under several parents is printed only under the first one the walk reaches.
  // Duplicate arcs add duplicate ids, which the visited set skips.
  for (const auto& [parent, child] : graph.arcs) {
    child_ids.insert(child);
    children[parent].push_back(child);
  }
  std::vector<const GraphNode*> by_name;
  for (const auto& [id, node] : nodes) by_name.push_back(&node);
  // Roots and fallback starts follow shown-name order, and equal names keep the map's id order.
  std::stable_sort(by_name.begin(), by_name.end(),
                   [](const GraphNode* a, const GraphNode* b) { return a->name < b->name; });

  ForestPrinter printer(nodes, children, now);
  // A root is any workspace that is not the child of any arc.
  for (const GraphNode* node : by_name)
    if (!child_ids.count(node->id)) printer.print(*node, 0);
  // Workspaces that no root reaches (a cycle, or the children of a parent that is not
  // registered) would otherwise not show at all: the first of them by name starts a tree.
  for (const GraphNode* node : by_name) printer.print(*node, 0);
  return console::format("\n{} TAVRIN TOPOLOGICAL MEMORY GRAPH\n\n",
                         styled("◈", Color::BrightCyan).bold()) +
         printer.take() + "\n";
}

std::string render_impact_trace(std::string_view symbol_text, const store::ImpactTrace& trace) {
  // The symbol is the caller's text; names, paths and snapshot values are stored text.
  using store::shown_name;
  const std::string symbol = shown_name(symbol_text);
  // Without a snapshot, nothing else in the trace is shown.
  if (!trace.snapshot)
    return console::format(
        "\n{} Symbol '{}' is not registered in any signature snapshots. Run `tavrin analyze` on "
        "the parent workspace first.\n\n",
        styled("✗", Color::Red).bold(), styled(symbol, Color::Yellow));
  const auto label = [](const char* text) { return styled(text).dimmed(); };
  std::string out =
      console::format("\n{} CASCADING MUTATION TRACER\n", styled("⚡", Color::BrightYellow).bold());
  out += console::format("  {} `{}` ({})\n", label("Symbol:"), styled(symbol, Color::Cyan).bold(),
                         shown_name(trace.snapshot->symbol_type));
  out += console::format("  {} {} ({})\n", label("Source:"),
                         styled(shown_name(trace.source_name), Color::BrightCyan),
                         styled(shown_name(trace.source_root)).dimmed());
  out += console::format("  {} `{}`\n", label("Current Hash:"), shown_name(trace.snapshot->signature_hash));
  out += console::format("  {} {}\n", label("Last Changed:"), shown_name(trace.snapshot->last_changed()));
  out += console::format("\n{} Tracing usages across consumer workspaces...\n\n",
                         styled("🔍", Color::Cyan));
  // A false has_children and an empty consumers list give different messages. The first is about
  // registered consumer projects, the second about usages found in them.
  if (!trace.has_children)
    return out + console::format("  {} No downstream consumer projects registered for '{}'.\n\n",
                                 styled("✓", Color::Green), shown_name(trace.source_name));
  for (const auto& consumer : trace.consumers) {
    out += console::format("  {} `{}`:\n", styled("Consumer Workspace", Color::Yellow).bold(),
                           shown_name(consumer.name));
    for (const auto& f : consumer.files) {
      // synced marks a file modified after the parent signature changed; any other file is flagged
      // as out of date.
      if (f.synced)
        out += console::format("    ├── {}  {} {}\n", styled(shown_name(f.shown_path), Color::Green),
                               styled("[✓ Synced]", Color::Green).bold(),
                               styled("(Modified after parent signature change)").dimmed());
      else
        out += console::format("    ├── {}  {} {}\n", styled(shown_name(f.shown_path), Color::Red),
                               styled("[⚠️ MUTATED]", Color::Red).bold(),
                               styled("(File out-of-date, modified before parent signature change)").dimmed());
    }
  }
  if (trace.consumers.empty())
    return out + console::format("  {} No downstream usage of '{}' detected in children.\n\n",
                                 styled("✓", Color::Green), symbol);
  return out + "\n";
}

Result<void> run_graph(const GraphOutput& out) {
  auto global = TRY(store::connect_global_index());
  auto graph = TRY(store::read_workspace_graph(global));
  // Each workspace's intent log is loaded by its root path while its node is built.
  out(render_workspace_graph(
      graph, [](const std::string& root) { return load_intent_log(root); }, now_utc()));
  return {};
}

Result<void> run_mutation_trace(std::string_view symbol, const GraphOutput& out) {
  auto trace = TRY(store::trace_symbol_impact(symbol));
  out(render_impact_trace(symbol, trace));
  return {};
}

}  // namespace tavrin::context
