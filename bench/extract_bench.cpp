// Symbol extraction throughput on one thread: symbols per second and MB per second over every
// source file of a tree. The files are read into memory first, so the figures are extraction
// alone (parsing, walking, signatures and docs), not disk speed. It also names the file that came
// nearest its parse budget (parse_time_limit), and how near.
//
//   extract_bench TREE [--repeat N]
//   extract_bench --generate DIR [FILES]     writes a synthetic tree (default 1200 files)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/time.h"
#include "store/parser.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------------------------
// Synthetic tree: modules shaped like ordinary application code, each file a variant of its
// language's template ({0} is the file's number, {1} the section number) with 1 to 6 sections.

constexpr const char* kRustHead = R"(//! Storage module {0}: keeps records and their indexes.
use std::collections::HashMap;
use std::fmt;
use std::io::{{self, Read}};

)";
// Section text is formatted with the file number and the section number. {1} in every type and
// function name keeps a file's sections from clashing, and doubled braces come out as single
// literal braces. It mixes struct, enum, trait with default method, impl blocks, a nested fn, doc
// and plain comments and a test module.
constexpr const char* kRustSection = R"(/// A record kept by store {0}, section {1}.
#[derive(Debug, Clone, PartialEq)]
pub struct Record{1} {{
    pub id: u64,
    pub name: String,
    pub tags: Vec<String>,
}}

/// What can go wrong while loading.
#[derive(Debug)]
pub enum LoadError{1} {{
    Io(io::Error),
    Corrupt {{ offset: usize, reason: String }},
    Missing(u64),
}}

impl fmt::Display for LoadError{1} {{
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {{
        match self {{
            LoadError{1}::Io(e) => write!(f, "i/o: {{}}", e),
            LoadError{1}::Corrupt {{ offset, reason }} => write!(f, "corrupt at {{}}: {{}}", offset, reason),
            LoadError{1}::Missing(id) => write!(f, "missing {{}}", id),
        }}
    }}
}}

/// Anything that can be stored.
pub trait Storable{1} {{
    fn key(&self) -> u64;
    /// The encoded form.
    fn encode(&self) -> Vec<u8> {{
        self.key().to_le_bytes().to_vec()
    }}
}}

pub struct Store{1} {{
    records: HashMap<u64, Record{1}>,
    dirty: bool,
}}

impl Store{1} {{
    /// An empty store.
    pub fn new() -> Self {{
        Store{1} {{ records: HashMap::new(), dirty: false }}
    }}

    pub fn insert(&mut self, record: Record{1}) -> Option<Record{1}> {{
        self.dirty = true;
        self.records.insert(record.id, record)
    }}

    // Loads every record from a reader; later duplicates win.
    pub fn load<R: Read>(&mut self, mut reader: R) -> Result<usize, LoadError{1}> {{
        let mut buf = String::new();
        reader.read_to_string(&mut buf).map_err(LoadError{1}::Io)?;
        let mut count = 0;
        for (line_no, line) in buf.lines().enumerate() {{
            let mut parts = line.splitn(2, ',');
            let id = parts
                .next()
                .and_then(|p| p.trim().parse::<u64>().ok())
                .ok_or(LoadError{1}::Corrupt {{ offset: line_no, reason: "id".into() }})?;
            let name = parts.next().unwrap_or_default().trim().to_string();
            self.insert(Record{1} {{ id, name, tags: Vec::new() }});
            count += 1;
        }}
        Ok(count)
    }}

    pub fn get(&self, id: u64) -> Result<&Record{1}, LoadError{1}> {{
        self.records.get(&id).ok_or(LoadError{1}::Missing(id))
    }}
}}

fn checksum{1}(bytes: &[u8]) -> u32 {{
    fn mix(a: u32, b: u8) -> u32 {{
        a.rotate_left(5) ^ u32::from(b)
    }}
    bytes.iter().fold(0u32, |acc, b| mix(acc, *b))
}}

#[cfg(test)]
mod tests{1} {{
    use super::*;

    #[test]
    fn inserts_and_gets() {{
        let mut s = Store{1}::new();
        s.insert(Record{1} {{ id: 1, name: "a".into(), tags: vec![] }});
        assert_eq!(s.get(1).unwrap().name, "a");
        assert_eq!(checksum{1}(b"ab"), checksum{1}(b"ab"));
    }}
}}

)";

// File heads take only the file number; none holds {1}, which generate never passes to a head.
constexpr const char* kPythonHead = R"("""Report helpers, module {0}."""
from __future__ import annotations

import dataclasses
import json
from typing import Iterable, Optional

)";
// Holds a dataclass with methods, a class with a nested function, a property, a module function
// and an underscore-prefixed helper. Its f-string braces are doubled to survive formatting.
constexpr const char* kPythonSection = R"(@dataclasses.dataclass
class Entry{1}:
    """One line of report {0}."""

    name: str
    amount: float
    note: Optional[str] = None

    def total(self, rate: float = 1.0) -> float:
        return self.amount * rate

    def as_dict(self) -> dict:
        data = dataclasses.asdict(self)
        if self.note is None:
            del data["note"]
        return data


class Report{1}:
    # Keeps entries in insertion order.
    def __init__(self, title: str) -> None:
        self.title = title
        self._entries: list[Entry{1}] = []

    def add(self, entry: Entry{1}) -> None:
        self._entries.append(entry)

    def extend(self, entries: Iterable[Entry{1}]) -> None:
        for entry in entries:
            self.add(entry)

    def summary(self) -> str:
        def line(e: Entry{1}) -> str:
            return f"{{e.name:<20}} {{e.total():>10.2f}}"

        lines = [self.title, "=" * len(self.title)]
        lines.extend(line(e) for e in self._entries)
        return "\n".join(lines)

    @property
    def grand_total(self) -> float:
        return sum(e.total() for e in self._entries)


def load_report{1}(path: str) -> Report{1}:
    with open(path, encoding="utf-8") as fh:
        raw = json.load(fh)
    report = Report{1}(raw.get("title", "untitled"))
    report.extend(Entry{1}(**item) for item in raw.get("entries", []))
    return report


def _format_amount{1}(value: float) -> str:
    return f"{{value:,.2f}}"

)";

// This head and its section also serve the .tsx template.
constexpr const char* kTsHead = R"(// Client for service {0}.
import {{ EventEmitter }} from "events";

export type Id = string;

)";
constexpr const char* kTsSection = R"(/**
 * A user as the service returns it.
 */
export interface User{1} {{
  id: Id;
  name: string;
  email?: string;
  roles: ReadonlyArray<string>;
}}

export interface Page{1}<T> {{
  items: T[];
  next?: string;
}}

export enum Status{1} {{
  Active = "active",
  Disabled = "disabled",
}}

export abstract class BaseClient{1} extends EventEmitter {{
  protected abstract endpoint(): string;

  protected async request<T>(path: string, init?: RequestInit): Promise<T> {{
    const res = await fetch(`${{this.endpoint()}}${{path}}`, init);
    if (!res.ok) {{
      throw new Error(`request failed: ${{res.status}}`);
    }}
    return (await res.json()) as T;
  }}
}}

export class UserClient{1} extends BaseClient{1} {{
  private cache = new Map<Id, User{1}>();

  constructor(private readonly base: string) {{
    super();
  }}

  protected endpoint(): string {{
    return this.base;
  }}

  /// Fetches one user, from the cache when possible.
  async get(id: Id): Promise<User{1}> {{
    const hit = this.cache.get(id);
    if (hit) return hit;
    const user = await this.request<User{1}>(`/users/${{id}}`);
    this.cache.set(id, user);
    this.emit("user", user);
    return user;
  }}

  async *all(): AsyncGenerator<User{1}> {{
    let next: string | undefined = "/users";
    while (next) {{
      const page: Page{1}<User{1}> = await this.request(next);
      yield* page.items;
      next = page.next;
    }}
  }}
}}

export function isAdmin{1}(user: User{1}): boolean {{
  return user.roles.includes("admin");
}}

export const byName{1} = (a: User{1}, b: User{1}) => a.name.localeCompare(b.name);

)";

constexpr const char* kJsHead = R"('use strict';
// Event queue {0}.
const {{ setTimeout }} = require('timers');

)";
// Covers a class with async and plain methods, a top-level function, and an object literal with
// one shorthand method and one function-valued property.
constexpr const char* kJsSection = R"(/**
 * A queue that retries failed jobs.
 */
class RetryQueue{1} {{
  constructor(worker, {{ attempts = 3, delay = 100 }} = {{}}) {{
    this.worker = worker;
    this.attempts = attempts;
    this.delay = delay;
    this.pending = [];
  }}

  push(job) {{
    this.pending.push({{ job, tries: 0 }});
    return this;
  }}

  async drain() {{
    const failed = [];
    while (this.pending.length) {{
      const item = this.pending.shift();
      try {{
        await this.worker(item.job);
      }} catch (err) {{
        item.tries += 1;
        if (item.tries < this.attempts) {{
          await wait{1}(this.delay * item.tries);
          this.pending.push(item);
        }} else {{
          failed.push({{ job: item.job, err }});
        }}
      }}
    }}
    return failed;
  }}
}}

function wait{1}(ms) {{
  return new Promise((resolve) => setTimeout(resolve, ms));
}}

const handlers{1} = {{
  start() {{ return 'start'; }},
  stop: function () {{ return 'stop'; }},
}};

module.exports = {{ RetryQueue{1}, wait{1}, handlers{1} }};

)";

constexpr const char* kJavaHead = R"(package com.example.orders{0};

import java.util.ArrayList;
import java.util.List;

)";
// Covers a public class with constructor, a throws clause and a static method, plus a
// package-level interface and enum.
constexpr const char* kJavaSection = R"(/** Orders of one customer. */
public class OrderBook{1} {{
    private final List<String> orders = new ArrayList<>();

    public OrderBook{1}() {{
    }}

    public void add(String order) {{
        if (order == null) {{
            throw new IllegalArgumentException("order");
        }}
        orders.add(order);
    }}

    public List<String> all() {{
        return new ArrayList<>(orders);
    }}

    private static int parse(String raw) throws NumberFormatException {{
        return Integer.parseInt(raw.trim());
    }}
}}

interface Pricing{1} {{
    double price(String order);
}}

enum Priority{1} {{ LOW, HIGH }}

)";

constexpr const char* kDartHead = R"(// Widgets for screen {0}.
import 'package:flutter/material.dart';

)";
// Covers a widget class with a const named-parameter constructor and an underscore-prefixed state
// class with @override methods.
constexpr const char* kDartSection = R"(/// A counter card.
class CounterCard{1} extends StatefulWidget {{
  const CounterCard{1}({{super.key}});

  @override
  State<CounterCard{1}> createState() => _CounterCardState{1}();
}}

class _CounterCardState{1} extends State<CounterCard{1}> {{
  int _count = 0;

  void _increment() {{
    setState(() {{
      _count++;
    }});
  }}

  @override
  Widget build(BuildContext context) {{
    if (_count > 10) {{
      return const Text('done');
    }}
    return ElevatedButton(onPressed: _increment, child: Text('$_count'));
  }}
}}

)";

// One language's template: file extension, head text written once, and section text repeated 1 to
// 6 times.
struct Template {
  const char* extension;
  const char* head;
  const char* section;
  // Relative count, not a percentage. The seven weights sum to 14, so of every 14 files 3 are rs,
  // 3 py, 3 ts, 1 tsx, 2 js, 1 java and 1 dart.
  unsigned weight;  // share of the generated files
};

constexpr Template kTemplates[] = {
    {"rs", kRustHead, kRustSection, 3},       {"py", kPythonHead, kPythonSection, 3},
    {"ts", kTsHead, kTsSection, 3},           {"tsx", kTsHead, kTsSection, 1},
    {"js", kJsHead, kJsSection, 2},           {"java", kJavaHead, kJavaSection, 1},
    {"dart", kDartHead, kDartSection, 1},
};

// Writes `files` synthetic sources under dir, in folders of 100. It stops with status 1 at the
// first file it cannot write.
int generate(const fs::path& dir, unsigned files) {
  unsigned total_weight = 0;
  for (const Template& t : kTemplates) total_weight += t.weight;
  uint64_t bytes = 0;
  for (unsigned i = 0; i < files; ++i) {
    // Picks the template by walking the weights. For i = 8, 8 − 3 − 3 leaves 2, which is below
    // ts's weight, so ts is chosen. For i = 13 the walk runs through every earlier weight and
    // lands on dart.
    unsigned pick = i % total_weight;
    const Template* t = kTemplates;
    while (pick >= t->weight) pick -= (t++)->weight;
    // fmt::runtime is needed because the template is a runtime pointer, not a compile-time format
    // string.
    std::string text = fmt::format(fmt::runtime(t->head), i);
    // This gives 1 to 6 sections: i = 0 gets 1 and i = 1 gets 1 + 7919 % 6 = 6, varying file sizes
    // without a random source.
    unsigned sections = 1 + (i * 7919u) % 6;
    for (unsigned s = 0; s < sections; ++s) text += fmt::format(fmt::runtime(t->section), i, s);
    // Files are grouped 100 per folder: file 250 becomes pkg2/mod250.<ext>.
    fs::path path = dir / fmt::format("pkg{}", i / 100) / fmt::format("mod{}.{}", i, t->extension);
    fs::create_directories(path.parent_path());
    if (auto r = tavrin::write_file(path, text); !r) {
      fmt::print(stderr, "cannot write {}: {}\n", path.string(), r.error().full());
      return 1;
    }
    bytes += text.size();
  }
  // Megabytes here and in the tables are 10^6 bytes.
  fmt::print("wrote {} files, {:.1f} MB, under {}\n", files, bytes / 1e6, dir.string());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Measurement

struct SourceFile {
  // Paths keep the form the iterator produced under the given root; they are used for language
  // detection, sorting and printing.
  fs::path path;
  // The whole file is held in memory, so timing excludes disk reads.
  std::string bytes;
};

// Running sums for one table row. seconds is wall time spent in extraction only.
struct Tally {
  size_t files = 0;
  uint64_t bytes = 0;
  uint64_t symbols = 0;
  double seconds = 0;
};

// Rates are derived from the sums, so a row's symbols/s is its total symbols over its total
// extraction seconds.
void print_row(const std::string& label, const Tally& t) {
  fmt::print("{:<12} {:>7} {:>9.2f} {:>9} {:>9.3f} {:>12.0f} {:>8.2f}\n", label, t.files,
             t.bytes / 1e6, t.symbols, t.seconds, t.symbols / t.seconds, t.bytes / 1e6 / t.seconds);
}

// Reads every file with a recognised language under root, then extracts each one `repeat` times.
// It tallies per language and overall, and tracks the slowest file by wall time and the file
// nearest its parse budget.
int measure(const fs::path& root, unsigned repeat) {
  std::vector<SourceFile> files;
  std::error_code ec;
  // Unreadable folders are skipped. Any other iteration error ends the walk, keeping whatever was
  // gathered so far.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       it != end; it.increment(ec)) {
    if (ec) break;
    // Only files detect_language recognises are kept, which is why the later dereference of its
    // result always has a value.
    if (!it->is_regular_file() || !tavrin::store::detect_language(it->path())) continue;
    auto bytes = tavrin::read_file(it->path());
    // Files that fail to read are skipped without a message.
    if (bytes) files.push_back({it->path(), std::move(*bytes)});
  }
  if (files.empty()) {
    fmt::print(stderr, "no source files under {}\n", root.string());
    return 1;
  }
  // Directory order is unspecified, so sorting by path keeps both the extraction order and the
  // ties in "nearest" the same from run to run.
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });

  // std::map prints language rows in name order.
  std::map<std::string, Tally> by_language;
  Tally total;
  double slowest = 0;
  fs::path slowest_path;
  // The file whose extraction came nearest its parse budget, in processor time as the
  // budget is counted (parsing is only part of it, so this overstates how near).
  double nearest = 0, nearest_budget = 0, nearest_seconds = 0;
  fs::path nearest_path;
  // Tallies keep accumulating across rounds, so with --repeat 3 the files column shows three times
  // the file count.
  for (unsigned round = 0; round < repeat; ++round) {
    for (const SourceFile& f : files) {
      auto start = Clock::now();
      auto cpu_start = tavrin::thread_cpu_time();
      auto symbols = tavrin::store::extract_symbols_from_text(f.path, f.bytes);
      // Processor time is read inside the wall-clock window. Both cover the same single extraction
      // call.
      double cpu = std::chrono::duration<double>(tavrin::thread_cpu_time() - cpu_start).count();
      double s = std::chrono::duration<double>(Clock::now() - start).count();
      // Each file adds to its own language row and to the total row.
      for (Tally* t : {&by_language[*tavrin::store::detect_language(f.path)], &total}) {
        t->files += 1;
        t->bytes += f.bytes.size();
        t->symbols += symbols.size();
        t->seconds += s;
      }
      // Only the single slowest file over all rounds is kept.
      if (s > slowest) {
        slowest = s;
        slowest_path = f.path;
      }
      // The budget depends only on the file's size, and is converted to seconds to compare with
      // cpu.
      double budget = std::chrono::duration<double>(
                          tavrin::store::parse_time_limit(f.bytes.size()))
                          .count();
      // Compares files by ratio, not by raw time. 30 ms against a 200 ms budget is 0.15, shown as
      // 15.0%. The strict > keeps the first file among equals.
      if (cpu / budget > nearest) {
        nearest = cpu / budget;
        nearest_budget = budget;
        nearest_seconds = cpu;
        nearest_path = f.path;
      }
    }
  }
  fmt::print("{} source files under {}, {} round(s), one thread\n\n", files.size(), root.string(),
             repeat);
  fmt::print("{:<12} {:>7} {:>9} {:>9} {:>9} {:>12} {:>8}\n", "language", "files", "MB", "symbols",
             "seconds", "symbols/s", "MB/s");
  for (const auto& [language, t] : by_language) print_row(language, t);
  print_row("all", total);
  fmt::print("\nslowest file: {} ({:.1f} ms)\n", slowest_path.string(), slowest * 1000);
  fmt::print("nearest its parse budget: {} ({:.1f} ms of processor time of {:.0f} ms, {:.1f}%)\n",
             nearest_path.string(), nearest_seconds * 1000, nearest_budget * 1000, nearest * 100);
  return 0;
}

void usage() {
  fmt::print(stderr,
             "usage: extract_bench TREE [--repeat N]\n"
             "       extract_bench --generate DIR [FILES]\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments after the program name; an empty list means no arguments were given.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    usage();
    // A bare call is an error (status 2); an explicit help request exits 0.
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--generate") {
    if (args.size() < 2) {
      usage();
      return 2;
    }
    // strtoul turns a non-numeric FILES into 0, which writes no files. Without FILES the default
    // is 1,200.
    unsigned files = args.size() > 2 ? static_cast<unsigned>(std::strtoul(args[2].c_str(), nullptr, 10)) : 1200;
    return generate(args[1], files);
  }
  unsigned repeat = 1;
  // Only the exact form TREE --repeat N is accepted. N of 0 or a non-numeric N becomes 1.
  if (args.size() == 3 && args[1] == "--repeat") {
    repeat = std::max(1u, static_cast<unsigned>(std::strtoul(args[2].c_str(), nullptr, 10)));
  } else if (args.size() != 1) {
    usage();
    return 2;
  }
  return measure(args[0], repeat);
}
