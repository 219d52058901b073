#include "store/parser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <ostream>
#include <set>
#include <thread>

#include "common/utf8.h"
#include "store/sanitize.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

using namespace std::chrono_literals;

// A symbol reduced to what the case tables compare: "kind name start-end".
std::string brief(const Symbol& s) {
  return fmt::format("{} {} {}-{}", symbol_kind_name(s.kind), s.name, s.start_line, s.end_line);
}

std::vector<std::string> briefs(const std::vector<Symbol>& symbols) {
  std::vector<std::string> out;
  for (const Symbol& s : symbols) out.push_back(brief(s));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Grammars

// A grammar whose ABI the runtime refuses makes every file of its language silently give no
// symbols; this is the guard against pinning an incompatible grammar release.
TEST(Grammars, EveryGrammarLoadsIntoTheRuntime) {
  struct Case {
    const char* language;
    const char* source;
    const char* symbol;
  } cases[] = {
      {"rust", "fn main() {}\n", "function main 1-1"},
      {"python", "def main():\n    pass\n", "function main 1-2"},
      {"javascript", "function main() {}\n", "function main 1-1"},
      {"typescript", "interface Shape { area(): number }\n", "trait Shape 1-1"},
      {"tsx", "function App(): number { return 1; }\n", "function App 1-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const TSLanguage* grammar = grammar_for(c.language);
    ASSERT_NE(grammar, nullptr);
    uint32_t abi = ts_language_abi_version(grammar);
    EXPECT_GE(abi, static_cast<uint32_t>(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION));
    EXPECT_LE(abi, static_cast<uint32_t>(TREE_SITTER_LANGUAGE_VERSION));
    TSParser* parser = ts_parser_new();
    EXPECT_TRUE(ts_parser_set_language(parser, grammar));
    ts_parser_delete(parser);
    EXPECT_EQ(briefs(extract_symbols_for_language(c.language, c.source)),
              std::vector<std::string>{c.symbol});
  }
  EXPECT_EQ(grammar_for("tsx"), grammar_for("typescript"));
  EXPECT_EQ(grammar_for("java"), nullptr);
  EXPECT_EQ(grammar_for("go"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Kinds, names and order per language

struct ExtractCase {
  const char* label;
  const char* language;
  const char* source;
  std::vector<std::string> expected;
};

void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.language << ": " << c.label; }

class KindsAndNames : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(KindsAndNames, MatchesTable) {
  const ExtractCase& c = GetParam();
  EXPECT_EQ(briefs(extract_symbols_for_language(c.language, c.source)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rust, KindsAndNames,
    ::testing::Values(
        ExtractCase{"items",
                    "rust",
                    "struct Point { x: i32 }\n"
                    "enum Color { Red, Green }\n"
                    "trait Draw {\n"
                    "    fn draw(&self);\n"
                    "    fn size(&self) -> u32 { 1 }\n"
                    "}\n",
                    {"struct Point 1-1", "enum Color 2-2", "trait Draw 3-6", "function size 5-5"}},
        ExtractCase{"impl methods and nested functions",
                    "rust",
                    "fn outer() {\n"
                    "    fn inner() {}\n"
                    "}\n"
                    "impl Point {\n"
                    "    pub fn new() -> Self {\n"
                    "        fn helper() {}\n"
                    "        Point { x: 0 }\n"
                    "    }\n"
                    "}\n"
                    "impl Draw for Point { fn draw(&self) {} }\n"
                    "fn after() {}\n",
                    {"function outer 1-3", "function inner 2-2", "method new 5-8",
                     "method helper 6-6", "method draw 10-10", "function after 11-11"}},
        ExtractCase{"items inside modules and functions",
                    "rust",
                    "mod m {\n    pub struct S;\n    fn f() { struct Local; }\n}\n",
                    {"struct S 2-2", "function f 3-3", "struct Local 3-3"}}),
    [](const auto& info) { return std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    Python, KindsAndNames,
    ::testing::Values(
        ExtractCase{"class with two methods",
                    "python",
                    "class Greeter:\n"
                    "    def hello(self):\n"
                    "        pass\n"
                    "\n"
                    "    def bye(self):\n"
                    "        def inner():\n"
                    "            pass\n",
                    {"class Greeter 1-7", "method hello 2-3", "method bye 5-7", "method inner 6-7"}},
        ExtractCase{"nested functions and decorators",
                    "python",
                    "def top():\n"
                    "    def nested():\n"
                    "        pass\n"
                    "\n"
                    "@decorator\n"
                    "def decorated():\n"
                    "    class Inner:\n"
                    "        async def run(self): pass\n",
                    {"function top 1-3", "function nested 2-3", "function decorated 6-8",
                     "class Inner 7-8", "method run 8-8"}},
        ExtractCase{"lambda is not a symbol", "python", "f = lambda x: x\n", {}}),
    [](const auto& info) { return std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    JavaScript, KindsAndNames,
    ::testing::Values(
        ExtractCase{"declarations, methods and expressions",
                    "javascript",
                    "function a() {}\n"
                    "const b = function named() {};\n"
                    "const c = function () {};\n"
                    "const d = () => 1;\n"
                    "class E {\n"
                    "  constructor() {}\n"
                    "  get value() { return 1; }\n"
                    "  static make() {}\n"
                    "}\n"
                    "const F = class Named { m() {} };\n"
                    "const G = class { n() {} };\n"
                    "export default class { o() {} }\n"
                    "function* gen() {}\n",
                    {"function a 1-1", "class E 5-9", "method constructor 6-6",
                     "method value 7-7", "method make 8-8", "class Named 10-10", "method m 10-10",
                     "method n 11-11", "method o 12-12"}},
        ExtractCase{"object literal methods",
                    "javascript",
                    "const o = {\n  run() {},\n  ['x']() {},\n};\n",
                    {"method run 2-2", "method ['x'] 3-3"}}),
    [](const auto& info) { return std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    TypeScript, KindsAndNames,
    ::testing::Values(
        ExtractCase{"interfaces as traits, abstract classes",
                    "typescript",
                    "interface Shape {\n"
                    "  area(): number;\n"
                    "}\n"
                    "abstract class Base {\n"
                    "  abstract kind(): string;\n"
                    "  describe(): string { return this.kind(); }\n"
                    "}\n"
                    "export class Circle extends Base implements Shape {\n"
                    "  kind() { return 'circle'; }\n"
                    "}\n"
                    "export function make<T>(x: T): T { return x; }\n"
                    "const f = function named(): void {};\n",
                    {"trait Shape 1-3", "method describe 6-6", "class Circle 8-10",
                     "method kind 9-9", "function make 11-11"}},
        ExtractCase{"declare and overloads",
                    "typescript",
                    "declare function ambient(): void;\n"
                    "function over(a: string): void;\n"
                    "function over(a: any) {}\n"
                    "namespace NS { export class Inner {} }\n",
                    {"function over 3-3", "class Inner 4-4"}},
        ExtractCase{"tsx with the TypeScript grammar",
                    "tsx",
                    "interface Props { name: string }\n"
                    "export function Hello(p: Props) {\n"
                    "  return null;\n"
                    "}\n",
                    {"trait Props 1-1", "function Hello 2-4"}}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(Extraction, LanguageNamesFollowTheExtractor) {
  auto first_language = [](const char* language, const char* source) {
    auto symbols = extract_symbols_for_language(language, source);
    return symbols.empty() ? std::string("(none)") : symbols.front().language;
  };
  EXPECT_EQ(first_language("rust", "fn f() {}"), "rust");
  EXPECT_EQ(first_language("python", "def f(): pass"), "python");
  EXPECT_EQ(first_language("javascript", "function f() {}"), "javascript");
  EXPECT_EQ(first_language("typescript", "function f() {}"), "typescript");
  EXPECT_EQ(first_language("tsx", "function f() {}"), "typescript");
  EXPECT_EQ(first_language("java", "public class A {"), "java");
  EXPECT_EQ(first_language("dart", "class A {"), "dart");
  EXPECT_EQ(first_language("go", "func f() {}"), "(none)");
  EXPECT_EQ(first_language("cobol", "anything"), "(none)");
}

// ---------------------------------------------------------------------------------------------
// Signatures, lines and docs

TEST(Extraction, SignatureIsTheTrimmedStartLine) {
  auto symbols = extract_symbols_for_language(
      "rust", "\n\t  pub fn spaced(a: i32) -> i32 {  \n    a\n}\n\nfn last() {}");
  ASSERT_EQ(symbols.size(), 2u);
  EXPECT_EQ(symbols[0].signature, "pub fn spaced(a: i32) -> i32 {");
  EXPECT_EQ(symbols[0].start_line, 2u);
  EXPECT_EQ(symbols[0].end_line, 4u);
  EXPECT_EQ(symbols[1].signature, "fn last() {}");
  EXPECT_EQ(symbols[1].start_line, 6u);
}

TEST(Extraction, CrlfSourcesGiveTheSameRecordsAsLf) {
  const std::string lf =
      "/// Adds.\n/// Twice.\nfn add() {\n}\n\nimpl S {\n    // note\n    fn m(&self) {}\n}\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = extract_symbols_for_language("rust", lf);
  auto b = extract_symbols_for_language("rust", crlf);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b[0].doc, "Adds.\nTwice.");
  EXPECT_EQ(b[0].signature, "fn add() {");
  EXPECT_EQ(b[1].doc, "note");

  const std::string py_crlf = "class A:\r\n    # not a doc marker\r\n    def m(self):\r\n        pass\r\n";
  EXPECT_EQ(briefs(extract_symbols_for_language("python", py_crlf)),
            (std::vector<std::string>{"class A 1-4", "method m 3-4"}));
}

TEST(DocComment, MarkerForms) {
  struct Case {
    const char* label;
    const char* source;
    size_t row;
    const char* doc;
  } cases[] = {
      {"first row", "/// x\n", 0, ""},
      {"triple slash", "/// One\n///   Two  \nfn f() {}\n", 2, "One\nTwo"},
      {"double slash", "// plain\nfn f() {}\n", 1, "plain"},
      {"block comment", "/**\n * The text\n */\nfn f() {}\n", 3, "The text"},
      {"single-line block", "/* one */\nfn f() {}\n", 1, "one"},
      {"single-line doc block", "/** One. */\nfn f() {}\n", 1, "One."},
      {"bang block", "/*! One. */\nfn f() {}\n", 1, "One."},
      {"block closed on its last text line", "/** a\n * b */\nfn f() {}\n", 2, "a\nb"},
      {"block with an empty line", "/**\n * a\n *\n * b\n **/\nfn f() {}\n", 5, "a\n\nb"},
      {"empty block", "/**/\nfn f() {}\n", 1, ""},
      {"lone closing", "*/\nfn f() {}\n", 1, ""},
      {"star at the end of a line comment", "// see a*/\nfn f() {}\n", 1, "see a*/"},
      {"bare star lines", "  *\n  * b\nx\n", 2, "\nb"},
      {"empty triple slash", "///\nfn f() {}\n", 1, ""},
      {"blank line cuts", "/// far\n\nfn f() {}\n", 2, ""},
      {"whitespace-only line cuts", "/// far\n \t \nfn f() {}\n", 2, ""},
      {"code line stops", "/// a\nlet x = 1;\n// b\nfn f() {}\n", 3, "b"},
      {"python hash is not a marker", "# comment\ndef f(): pass\n", 1, ""},
      {"four slashes keep the fourth", "//// four\nfn f() {}\n", 1, "/ four"},
      {"inner doc", "//! crate doc\nfn f() {}\n", 1, "crate doc"},
      {"crlf", "// a\r\n// b\r\nfn f() {}\r\n", 2, "a\nb"},
      {"row past the end", "// a\n", 5, ""},
      {"row right after the last line", "// a\n", 1, "a"},
      {"unicode white space trimmed", "\u00a0// nb\u3000\nfn f() {}\n", 1, "nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(doc_comment_above(c.source, c.row), c.doc) << c.label;
}

TEST(DocComment, SymbolsCarryTheirDocs) {
  auto symbols = extract_symbols_for_language(
      "typescript",
      "/**\n * Shape of things.\n */\nexport interface Shape {}\n\n// lone\n\nclass A {\n  /// m doc\n  m() {}\n}\n");
  ASSERT_EQ(briefs(symbols), (std::vector<std::string>{"trait Shape 4-4", "class A 8-11", "method m 10-10"}));
  EXPECT_EQ(symbols[0].doc, "Shape of things.");
  EXPECT_EQ(symbols[1].doc, "");
  EXPECT_EQ(symbols[2].doc, "m doc");
}

// ---------------------------------------------------------------------------------------------
// Java and Dart line patterns

TEST(LineExtractors, Java) {
  const char* source =
      "package a;\n"
      "/**\n"
      " * public class InComment {\n"
      " */\n"
      "public interface Runner {\n"
      "public enum Mode { A, B }\n"
      "// public class Commented {\n"
      "public class Outer {\n"
      "    public static void main(String[] args) throws IOException, X {\n"
      "    private List<String> names(int a) {\n"
      "    void packagePrivate() {\n"
      "        if (x) {\n"
      "        } else if (y) {\n"
      "        return (a) {\n"
      "    public static int later(int a)\n"
      "    {\n"
      "class Holder { void inside() {} }\n"
      "    protected Map<K,V> generic(int a) {\n";
  auto symbols = extract_symbols_for_language("java", source);
  EXPECT_EQ(briefs(symbols),
            (std::vector<std::string>{"trait Runner 5-5", "enum Mode 6-6", "class Outer 8-8",
                                      "method main 9-9", "method names 10-10",
                                      "class Holder 17-17"}));
  ASSERT_GE(symbols.size(), 4u);
  EXPECT_EQ(symbols[3].signature, "public static void main(String[] args) throws IOException, X {");
  EXPECT_EQ(symbols[0].doc, "public class InComment {");  // the block comment above
  EXPECT_EQ(symbols[0].language, "java");
}

TEST(LineExtractors, JavaVetoedWords) {
  for (const char* word : {"if", "for", "new", "while", "catch", "switch", "return"}) {
    std::string line = fmt::format("  }} {} foo(a) {{\n", word);
    EXPECT_TRUE(extract_symbols_for_language("java", line).empty()) << word;
  }
  // "assert" is only vetoed in Dart.
  EXPECT_EQ(briefs(extract_symbols_for_language("java", " static assert check(a) {\n")),
            std::vector<std::string>{"method check 1-1"});
}

TEST(LineExtractors, Dart) {
  const char* source =
      "abstract class Animal {\n"
      "  void speak() {\n"
      "    if (loud) {\n"
      "    } else if (quiet) {\n"
      "    assert (x) {\n"
      "  Future<int> count(int a) async {\n"
      "  String get name {\n"
      "  int sum(int a, int b) {\n"
      "  // void hidden() {\n"
      "  * void starred() {\n"
      "class Zoo<T> extends Base {\n";
  auto symbols = extract_symbols_for_language("dart", source);
  EXPECT_EQ(briefs(symbols),
            (std::vector<std::string>{"class Animal 1-1", "method speak 2-2", "method sum 8-8",
                                      "class Zoo 11-11"}));
  for (const char* word : {"if", "for", "new", "while", "catch", "switch", "return", "assert"}) {
    std::string line = fmt::format("  {} foo(a) {{\n", word);
    EXPECT_TRUE(extract_symbols_for_language("dart", line).empty()) << word;
  }
  // "subclass" holds "class" but not as a word; a non-ASCII letter before it is a word letter.
  EXPECT_TRUE(extract_symbols_for_language("dart", "subclass Foo {\n").empty());
  EXPECT_TRUE(extract_symbols_for_language("dart", "\u00e9class Foo {\n").empty());
  EXPECT_EQ(briefs(extract_symbols_for_language("dart", "(class Foo {\n")),
            std::vector<std::string>{"class Foo 1-1"});
}

// Only code makes symbols: a line inside a block comment makes none however much it reads
// like a declaration, and code before "/*" or after "*/" on the same line still counts.
TEST(LineExtractors, CommentsMakeNoSymbols) {
  const struct {
    const char* name;
    const char* language;
    const char* source;
    std::vector<std::string> symbols;
  } cases[] = {
      {"Javadoc without leading stars", "java",
       "/**\n"
       " Get each of the element's class names.\n"
       " Returns the interface name token with the enum value.\n"
       "*/\n"
       "public class Element {\n",
       {"class Element 5-5"}},
      {"a commented-out method", "java",
       "public class A {\n"
       "    /*\n"
       "    public void old(int a) {\n"
       "        return;\n"
       "    }\n"
       "    */\n"
       "    public void kept() {\n",
       {"class A 1-1", "method kept 7-7"}},
      {"code around block comments", "java",
       "    public void before() { /* the old body:\n"
       "    public void hidden() {\n"
       "    */ public void after() {\n"
       "    /* legacy */ public void inline() {\n"
       "    /* one */ /* two */ class Twice {\n",
       {"method before 1-1", "method after 3-3", "method inline 4-4", "class Twice 5-5"}},
      {"a line comment holds no declaration and opens no block", "java",
       "    int x; // class Fake\n"
       "    // see /* here\n"
       "    public void visible() {\n",
       {"method visible 3-3"}},
      {"comment marks inside strings open nothing", "java",
       "    String glob = \"src/*.java\"; char c = '\"';\n"
       "    public void next() {\n"
       "    String q = \"\"\"\n"
       "        /* still the text block\n"
       "        \\\"\"\" still too\n"
       "        \"\"\";\n"
       "    public void afterBlock() {\n",
       {"method next 2-2", "method afterBlock 7-7"}},
      {"Dart doc without stars", "dart",
       "/*\n"
       " Widgets with class names and helpers.\n"
       "*/\n"
       "class Widget {\n",
       {"class Widget 4-4"}},
      {"Dart block comments nest", "dart",
       "/*\n"
       "/* inner */\n"
       "void stillComment() {\n"
       "*/\n"
       "void after() {\n",
       {"method after 5-5"}},
      {"Dart raw and multi-line strings", "dart",
       "var dir = r'C:\\'; /*\n"
       "void hidden() {\n"
       "*/\n"
       "var s = '''\n"
       "/* not a comment\n"
       "''';\n"
       "void afterString() {\n",
       {"method afterString 7-7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(briefs(extract_symbols_for_language(c.language, c.source)), c.symbols);
  }
}

// A keyword before a condition and a block is no method name, whatever word precedes it.
TEST(LineExtractors, ControlFlowKeywordsNameNoMethod) {
  const char* lines[] = {
      "} else if (ready) {",        "} on FormatException catch (e) {",
      "await for (final x in xs) {", "} else for (x) {",
      "x while (y) {",              "final switch (v) {",
      "} on Object catch (e, s) {", "} finally try (x) {",
  };
  for (const char* language : {"dart", "java"})
    for (const char* line : lines)
      EXPECT_TRUE(extract_symbols_for_language(language, std::string("   ") + line + "\n").empty())
          << language << ": " << line;
  EXPECT_EQ(briefs(extract_symbols_for_language("dart", "  Future<void> iffy(a) {\n")),
            std::vector<std::string>{"method iffy 1-1"});
}

TEST(LineExtractors, UnicodeWhiteSpaceSeparatesWords) {
  // U+00A0 (no-break space) and U+3000 count as white space, as in Perl-like engines.
  EXPECT_EQ(briefs(extract_symbols_for_language("java", "public\u00a0class\u3000Wide {\n")),
            std::vector<std::string>{"class Wide 1-1"});
  EXPECT_EQ(briefs(extract_symbols_for_language("dart", "int\u00a0sum(a)\u2003{\n")),
            std::vector<std::string>{"method sum 1-1"});
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(ExtractSymbols, ReadsFilesByExtension) {
  test::TempDir dir;
  test::write_text(dir / "lib.rs", "/// Doc.\npub fn run() {}\n");
  test::write_text(dir / "view.tsx", "export class View {}\n");
  test::write_text(dir / "main.go", "package main\nfunc main() {}\n");
  test::write_text(dir / "notes.txt", "fn not_rust() {}\n");
  test::write_text(dir / "UPPER.RS", "fn f() {}\n");

  auto rust = extract_symbols(dir / "lib.rs");
  ASSERT_EQ(rust.size(), 1u);
  EXPECT_EQ(rust[0], (Symbol{"run", "rust", "pub fn run() {}", "Doc.", 2, 2, SymbolKind::Function}));

  auto tsx = extract_symbols(dir / "view.tsx");
  ASSERT_EQ(tsx.size(), 1u);
  EXPECT_EQ(tsx[0].language, "typescript");

  EXPECT_TRUE(extract_symbols(dir / "main.go").empty());
  EXPECT_TRUE(extract_symbols(dir / "notes.txt").empty());
  EXPECT_TRUE(extract_symbols(dir / "UPPER.RS").empty());

  // The already-read variant gives the same records.
  EXPECT_EQ(extract_symbols_from_text(dir / "lib.rs", "/// Doc.\npub fn run() {}\n"), rust);
}

TEST(ExtractSymbols, UnreadableAndNonUtf8FilesGiveNothing) {
  test::TempDir dir;
  test::write_text(dir / "latin1.py", "def caf\xe9():\n    pass\n");
  test::LogCapture log(1);  // the debug filter of one -v
  EXPECT_TRUE(extract_symbols(dir / "latin1.py").empty());
  EXPECT_TRUE(extract_symbols(dir / "missing.go").empty());
  EXPECT_TRUE(extract_symbols(dir / "missing.unknown").empty());
  EXPECT_TRUE(extract_symbols(dir.path()).empty());  // a folder: no extension
  std::filesystem::create_directory(dir / "folder.rs");
  EXPECT_TRUE(extract_symbols(dir / "folder.rs").empty());
  EXPECT_TRUE(extract_symbols_from_text(dir / "x.rs", "fn f\xff() {}").empty());

  std::string text = log.text();
  EXPECT_NE(text.find(fmt::format("DEBUG tavrin::parser: Cannot read {}: stream did not contain "
                                  "valid UTF-8",
                                  (dir / "latin1.py").string())),
            std::string::npos)
      << text;
  // Files with a language are read even when they give no symbols (go); others are not.
  EXPECT_NE(text.find(fmt::format("Cannot read {}: No such file or directory (os error 2)",
                                  (dir / "missing.go").string())),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("missing.unknown"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("Cannot read {}: Is a directory", (dir / "folder.rs").string())),
            std::string::npos)
      << text;
}

TEST(ExtractSymbols, FifoIsNotRead) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.rs").c_str(), 0600), 0);
  EXPECT_TRUE(extract_symbols(dir / "pipe.rs").empty());  // must not block
}

TEST(Extraction, NonUtf8TextGivesEmptyNamesAndValidTexts) {
  // Text handed over directly may be invalid; the records must still be valid UTF-8.
  auto symbols = extract_symbols_for_language(
      "javascript", "// d\xe9j\xe0\nfunction caf\xe9() {}\nclass Ok { \"m\xff\"() {} }\n");
  EXPECT_EQ(briefs(symbols),
            (std::vector<std::string>{"function caf 2-2", "class Ok 3-3", "method  3-3"}));
  for (const Symbol& s : symbols) {
    EXPECT_TRUE(is_valid_utf8(s.name)) << s.name;
    EXPECT_TRUE(is_valid_utf8(s.signature)) << s.signature;
    EXPECT_TRUE(is_valid_utf8(s.doc)) << s.doc;
  }
  ASSERT_FALSE(symbols.empty());
  EXPECT_EQ(symbols[0].doc, "d\uFFFDj\uFFFD");
  EXPECT_EQ(symbols[0].signature, "function caf\uFFFD() {}");

  auto java = extract_symbols_for_language("java", "// x\xff\npublic class A\xff {\n");
  ASSERT_EQ(java.size(), 1u);
  EXPECT_EQ(java[0].name, "A");
  EXPECT_EQ(java[0].signature, "public class A\uFFFD {");
  EXPECT_EQ(java[0].doc, "x\uFFFD");
}

// ---------------------------------------------------------------------------------------------
// Size, depth, time and threads

TEST(Robustness, LargeFile) {
  std::string source;
  size_t functions = 0;
  while (source.size() < 3 * 1024 * 1024) {
    source += fmt::format("/** Doc {0}. */\nexport function f{0}(a) {{\n  return a + {0};\n}}\n\n",
                          functions);
    ++functions;
  }
  auto symbols = extract_symbols_for_language("javascript", source, 0us);
  ASSERT_EQ(symbols.size(), functions);
  EXPECT_EQ(symbols.back().name, fmt::format("f{}", functions - 1));
  EXPECT_EQ(symbols.back().doc, fmt::format("Doc {}.", functions - 1));
  EXPECT_EQ(symbols.back().start_line, 5 * functions - 3);
}

TEST(Robustness, DeeplyNestedSources) {
  constexpr size_t kDepth = 10000;
  std::string rust, js;
  for (size_t i = 0; i < kDepth; ++i) {
    rust += "fn f() {\n";
    js += "function f() {\n";
  }
  for (size_t i = 0; i < kDepth; ++i) {
    rust += "}\n";
    js += "}\n";
  }
  EXPECT_EQ(extract_symbols_for_language("rust", rust, 0us).size(), kDepth);
  EXPECT_EQ(extract_symbols_for_language("javascript", js, 0us).size(), kDepth);

  const std::string parens = std::string(kDepth, '(') + "1" + std::string(kDepth, ')') + "\n";
  EXPECT_EQ(briefs(extract_symbols_for_language("python", "x = " + parens + "def after(): pass\n", 0us)),
            std::vector<std::string>{"function after 2-2"});
  const std::string brackets = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_EQ(briefs(extract_symbols_for_language("typescript",
                                                "const x = " + brackets + ";\nclass After {}\n", 0us)),
            std::vector<std::string>{"class After 2-2"});
  // Unbalanced: nesting that never closes.
  extract_symbols_for_language("rust", std::string(kDepth, '{'), 0us);
  extract_symbols_for_language("python", std::string(kDepth, '['), 0us);
}

TEST(Robustness, TimedOutParseGivesNothing) {
  std::string source;
  for (int i = 0; i < 20000; ++i) source += fmt::format("function f{}() {{ return {}; }}\n", i, i);
  test::LogCapture log(1);  // the debug filter of one -v
  EXPECT_TRUE(extract_symbols_for_language("javascript", source, 1us).empty());
  EXPECT_NE(log.text().find("WARN tavrin::parser: Parsing javascript took longer than"),
            std::string::npos);
  EXPECT_EQ(extract_symbols_for_language("javascript", source, 0us).size(), 20000u);
}

TEST(Robustness, MinifiedLineKeepsSignaturesBounded) {
  std::string line;
  for (int i = 0; i < 5000; ++i) line += fmt::format("function f{}(){{return {}}}", i, i);
  auto symbols = extract_symbols_for_language("javascript", line);
  ASSERT_EQ(symbols.size(), 5000u);
  for (const Symbol& s : symbols) ASSERT_LE(s.signature.size(), kMaxSignatureBytes);
  // On a line too long to store, each symbol keeps its own text, not the line's start.
  for (int i : {0, 1, 2500, 4999})
    EXPECT_EQ(symbols[i].signature, fmt::format("function f{}(){{return {}}}", i, i));
}

TEST(Extraction, SignaturesOfLongLinesAreTheSymbolsOwnText) {
  const std::string filler(2000, 'x');
  struct Case {
    const char* language;
    std::string source;
    std::vector<std::string> signatures;
  };
  const std::string long_class = "class Big{m(){return 1}" + std::string(2000, ' ') + "n(){}}";
  const Case cases[] = {
      // A line within the limit is stored whole, text before the symbol included.
      {"javascript", "export function f() {}\n", {"export function f() {}"}},
      {"typescript", "  const a = 1; function g(): void {}  \n", {"const a = 1; function g(): void {}"}},
      // Past the limit: from where each symbol starts to where it (or its line) ends.
      {"javascript", "var " + filler + "=1;function g(){}\n", {"function g(){}"}},
      {"javascript", long_class,
       {"class Big{m(){return 1}", "m(){return 1}", "n(){}"}},
      {"rust", "const X: &str = \"" + filler + "\"; fn r() {} struct S;\n", {"fn r() {}", "struct S;"}},
      {"python", "x = '" + filler + "'; exec('')\ndef p(): pass\n", {"def p(): pass"}},
  };
  for (const Case& c : cases) {
    auto symbols = extract_symbols_for_language(c.language, c.source);
    std::vector<std::string> got;
    for (const Symbol& s : symbols) got.push_back(s.signature);
    EXPECT_EQ(got, c.signatures) << c.language << ": " << c.source.substr(0, 60);
  }
}

// Put together at run time, so that no whole secret stands in the source.
std::string key_chars(size_t n) {
  const std::string_view alphabet = "MIIEpAIBAAKCAQEA7xQ2Lm9Kd4Rt6Yb1Nm3Hs5Fg0Jx2Ae9Zq7Wc2Lp9Xv4";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[(i * 7 + i / 5) % alphabet.size()];
  return out;
}

// Whether `shown` holds a piece of `core` 6 bytes long.
bool shows_part(std::string_view shown, std::string_view core) {
  for (size_t at = 0; at + 6 <= core.size(); ++at)
    if (shown.find(core.substr(at, 6)) != std::string_view::npos) return true;
  return false;
}

// A secret that runs across the signature's cut is masked with its whole line first,
// for every way a signature is made: a short line, a long line's own text (tree
// languages), a long line whole (the line scanners), a line that is not UTF-8.
TEST(Extraction, SignaturesAreCutFromTheirLineMaskedWhole) {
  const std::string body = key_chars(900);
  std::string key = "-----BEGIN RSA PRIVATE KEY-----";
  for (size_t at = 0; at < body.size(); at += 64) key += "\\n" + body.substr(at, 64);
  key += "\\n-----END RSA PRIVATE KEY-----";
  const std::string token = "gh" "p_" + key_chars(36);
  struct Case {
    const char* language;
    std::string source;
    std::string core;  // no part of it may be shown
    std::string starts;  // the signature's start
  };
  const std::vector<Case> cases = {
      {"python",
       "def connect(x=\"" + std::string(975, 'a') +
           "\", url=\"postgres://admin:TopSecretPass@db/x\"):\n    pass\n",
       "TopSecretPass", "def connect(x=\"aaa"},
      {"javascript", "function load() { return \"" + key + "\"; }\n", body,
       "function load() { return \"[PRIVATE_KEY_REDACTED]\"; }"},
      {"typescript", "function go(t = \"" + std::string(980, 'p') + "\", u = \"" + token + "\") {}\n",
       token.substr(4), "function go(t = \"ppp"},
      {"rust", "fn r() { let password = \"" + std::string(990, 'h') + "hunter2hunter2\"; }\n",
       "hunter2hunter2", "fn r() { let password = \"[SECRET_REDACTED]\"; }"},
      {"java",
       "    public void run(String a) { String u = \"" + std::string(950, 'j') +
           "\" + \"postgres://admin:TopSecretPass@db/x\"; {\n",
       "TopSecretPass", "public void run(String a)"},
      {"javascript",
       "function bad() { return \"\xff" + std::string(960, 'b') +
           "\"; var db = \"postgres://admin:TopSecretPass@db/x\"; }\n",
       "TopSecretPass", "function bad() { return \"\xEF\xBF\xBD"},
      // A key block its line opens and does not close: the line is a window of the
      // file, whose END line comes later.
      {"javascript",
       "function open() { return \"-----BEGIN RSA PRIVATE KEY-----\\n" + body.substr(0, 64) +
           "\\n\" +\n  \"" + body.substr(64, 64) + "\\n-----END RSA PRIVATE KEY-----\"; }\n",
       body.substr(0, 64), "function open() { return \"[PRIVATE_KEY_REDACTED]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + ": " + c.source.substr(0, 40));
    auto symbols = extract_symbols_for_language(c.language, c.source);
    ASSERT_FALSE(symbols.empty());
    for (const Symbol& s : symbols) {
      EXPECT_LE(s.signature.size(), kMaxSignatureBytes);
      EXPECT_FALSE(shows_part(s.signature, c.core)) << s.signature;
    }
    EXPECT_TRUE(symbols.back().signature.starts_with(c.starts)) << symbols.back().signature;
  }
}

// A doc is what the doc rule takes from the file's text masked whole: a key block that
// ends above a symbol, or opens above it and closes below, leaves no line of itself in
// any doc or signature, and the rows below the block keep their own docs.
TEST(Extraction, DocsAreTakenFromTheTextMaskedWhole) {
  const std::string body = key_chars(64);
  // Commented out, with the empty line that usually follows its headers.
  const std::string key_above = "// -----BEGIN RSA PRIVATE KEY-----\n// Proc-Type: 4,ENCRYPTED\n"
                                "// DEK-Info: AES-128-CBC,ABCDEF\n\n// " + body +
                                "\n// -----END RSA PRIVATE KEY-----\n";
  const std::string key_opened = "// -----BEGIN PRIVATE KEY-----\n// " + body.substr(0, 32) + "\n";
  const std::string key_closed = "// " + body.substr(32) + "\n// -----END PRIVATE KEY-----\n";
  struct Case {
    const char* language;
    const char* f;  // the line of a symbol "f", then one of a symbol "g"
    const char* g;
  };
  const Case cases[] = {
      {"javascript", "function f() {}", "function g() {}"},
      {"rust", "fn f() {}", "fn g() {}"},
      {"java", "    public void f() {", "    public void g() {"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const std::string close = std::string_view(c.language) == "java" ? "    }\n" : "";
    const auto symbols_of = [&](const std::string& source) {
      std::map<std::string, Symbol> by_name;
      for (Symbol& s : extract_symbols_for_language(c.language, source)) by_name[s.name] = s;
      EXPECT_EQ(by_name.size(), 2u) << source;
      for (const auto& [name, s] : by_name) {
        EXPECT_FALSE(shows_part(s.doc, body)) << s.doc;
        EXPECT_FALSE(shows_part(s.signature, body)) << s.signature;
      }
      return by_name;
    };
    // A block that ends above the symbol: the line above it in the masked text is the
    // block's marker.
    auto ends_above = symbols_of(key_above + c.f + "\n" + close + "/// Greets.\n" + c.g + "\n" + close);
    EXPECT_EQ(ends_above["f"].doc, kKeyBlockMarker);
    EXPECT_EQ(ends_above["f"].start_line, 7u);
    EXPECT_EQ(ends_above["g"].doc, "Greets.");
    // A block that opens above the symbol and closes below it: the symbol starts on
    // the marker's line, which has nothing above it; the rows after the block keep
    // their own docs.
    auto across = symbols_of(key_opened + c.f + "\n" + close + key_closed + "\n/// Greets.\n" + c.g +
                             "\n" + close);
    EXPECT_EQ(across["f"].doc, "");
    EXPECT_EQ(across["f"].signature, trim_unicode(c.f));
    EXPECT_EQ(across["g"].doc, "Greets.");
  }
}

// A doc comment the extraction's budget cannot pay for to its first line is left out
// whole; the docs it pays for, taken from the text masked whole, hold the key block's
// marker and no line of the key.
TEST(Robustness, ADocTheBudgetWouldCutIsLeftOutWhole) {
  const std::string body = key_chars(64 * 400);
  std::string source = "class G {\n*-----BEGIN RSA PRIVATE KEY-----\n";
  for (size_t at = 0; at < body.size(); at += 64) source += "*" + body.substr(at, 64) + "\n";
  source += "*-----END RSA PRIVATE KEY-----\n";
  constexpr size_t kMethods = 20000;
  for (size_t i = 0; i < kMethods; ++i) source += fmt::format("*g{}() {{}}\n", i);
  source += "}\n";
  auto symbols = extract_symbols_for_language("javascript", source);
  ASSERT_EQ(symbols.size(), kMethods + 1);
  std::set<std::string, std::less<>> key_lines;
  for (size_t at = 0; at < body.size(); at += 64) key_lines.insert(body.substr(at, 64));
  size_t whole = 0;
  for (const Symbol& s : symbols) {
    const std::string shown = redact_secrets(s.doc);
    for (size_t from = 0; from < shown.size();) {
      const size_t end = std::min(shown.find('\n', from), shown.size());
      ASSERT_FALSE(key_lines.contains(std::string_view(shown).substr(from, end - from))) << s.name;
      from = end + 1;
    }
    if (s.doc.starts_with(kKeyBlockMarker)) ++whole;
  }
  EXPECT_GT(whole, 0u);  // the docs the budget pays for are kept
}

TEST(ExtractSymbols, FilesOverTheSizeLimitGiveNoSymbolsAndAWarning) {
  test::TempDir dir;
  std::string source;
  while (source.size() <= kMaxSymbolFileBytes) source += "function f(){}\n";
  test::write_text(dir / "big.js", source);
  test::LogCapture log(1);  // the debug filter of one -v
  EXPECT_TRUE(extract_symbols(dir / "big.js").empty());
  EXPECT_TRUE(extract_symbols_from_text(dir / "big.js", source).empty());
  EXPECT_NE(log.text().find(fmt::format("WARN tavrin::parser: {} is {} bytes, over the",
                                        (dir / "big.js").string(), source.size())),
            std::string::npos)
      << log.text();
  // At the limit a file is still parsed.
  EXPECT_FALSE(over_symbol_size_limit(dir / "big.js", kMaxSymbolFileBytes));
}

TEST(Robustness, MarkerLineSymbolsKeepDocsBounded) {
  // Every symbol starts on a line that is itself a doc-marker line, so each doc would hold all
  // the lines above it.
  std::string source = "class G {\n";
  constexpr size_t kMethods = 20000;
  for (size_t i = 0; i < kMethods; ++i) source += fmt::format("*g{}() {{}}\n", i);
  source += "}\n";
  auto symbols = extract_symbols_for_language("javascript", source);
  ASSERT_EQ(symbols.size(), kMethods + 1);
  EXPECT_EQ(symbols[2].doc, "g0() {}");
  size_t total = 0;
  for (const Symbol& s : symbols) total += s.doc.size();
  EXPECT_LE(total, 2 * source.size() + 65536);
}

TEST(Robustness, ConcurrentExtractionsAgree) {
  const std::string rust = "impl A {\n    fn m(&self) {}\n}\nfn f() {}\n";
  const std::string ts = "interface I {}\nclass C { m() {} }\n";
  const std::string java = "public class J {\n    public void run() {\n";
  const auto r0 = extract_symbols_for_language("rust", rust);
  const auto t0 = extract_symbols_for_language("typescript", ts);
  const auto j0 = extract_symbols_for_language("java", java);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (extract_symbols_for_language("rust", rust) != r0) ++mismatches;
        if (extract_symbols_for_language("typescript", ts) != t0) ++mismatches;
        if (extract_symbols_for_language("java", java) != j0) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(r0.size(), 2u);
  EXPECT_EQ(t0.size(), 3u);
  EXPECT_EQ(j0.size(), 2u);
}

}  // namespace
}  // namespace tavrin::store
