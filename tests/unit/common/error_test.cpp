/*
 * Checks the error type: how context() builds a chain of messages, how full() joins it and
 * report() lays it out, how already shown messages keep their styling, how errno values become
 * messages, and how the TRY macros pass values or add context. The chain_of helper rebuilds a
 * chain from a list, so a table of cases can compare chain() and report() against fixed texts.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavrin {
namespace {

// Builds an error whose chain is `chain`, outermost first.
Error chain_of(const std::vector<std::string>& chain) {
  // The last entry is the innermost cause, so it seeds the error and each earlier entry is wrapped
  // around it going backwards. For {"top","a","b"}: start with "b", wrap "a", then "top", which
  // gives chain() == {"top","a","b"}. The list must not be empty, since back() on an empty vector
  // is undefined.
  Error e(chain.back());
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) e = std::move(e).context(*it);
  return e;
}

// One table row: a label printed on failure, the chain outermost first, and the exact report text
// expected.
struct ReportCase {
  const char* name;
  std::vector<std::string> chain;
  std::string report;
};

TEST(Error, ReportMatchesTheFixedLayout) {
  // The cases pin the layout. A lone cause is indented four spaces with no number. Two or more
  // causes are numbered. Continuation lines of a cause line up under its text. From ten causes on,
  // the index is right-aligned, so "10:" uses the last space of the indent.
  const ReportCase cases[] = {
      {"no cause", {"Failed to open global database"}, "Error: Failed to open global database\n"},
      {"one cause",
       {"Failed to read manifest at: /p", "No such file or directory (os error 2)"},
       "Error: Failed to read manifest at: /p\n\nCaused by:\n"
       "    No such file or directory (os error 2)\n"},
      {"two causes", {"top", "a", "b"}, "Error: top\n\nCaused by:\n    0: a\n    1: b\n"},
      {"three causes",
       {"top", "a", "b", "c"},
       "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n"},
      {"one multi-line cause", {"top", "first\nsecond\nthird"},
       "Error: top\n\nCaused by:\n    first\n    second\n    third\n"},
      {"numbered multi-line cause", {"top", "a\nmore", "b"},
       "Error: top\n\nCaused by:\n    0: a\n       more\n    1: b\n"},
      {"multi-line message itself", {"line one\nline two"}, "Error: line one\nline two\n"},
      {"eleven causes right-align the index",
       {"top", "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"},
       "Error: top\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n"
       "    4: c4\n    5: c5\n    6: c6\n    7: c7\n    8: c8\n    9: c9\n"
       "   10: c10\n"},
  };
  for (const auto& c : cases) {
    Error e = chain_of(c.chain);
    EXPECT_EQ(e.chain(), c.chain) << c.name;
    EXPECT_EQ(e.report(), c.report) << c.name;
  }
}

TEST(Error, ContextAddsOutermostMessageAndFullJoinsTheChain) {
  // Each context() call adds a new outermost message, so message() is the last one added and
  // full() joins from outer to inner with ": ".
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.full(), "outer: middle: inner");
  // The const& overload leaves the original alone.
  const Error base("base");
  // Context on a const lvalue produces a new error, and base keeps its one-entry chain.
  Error wrapped = base.context("wrapper");
  EXPECT_EQ(base.chain().size(), 1u);
  EXPECT_EQ(wrapped.full(), "wrapper: base");
}

// A message built already shown keeps its own words and styling in every place it
// stands in the chain; every other message goes through the helper.
TEST(Error, ReportPassesAlreadyShownMessagesAsWritten) {
  // Brackets its input, so the expected texts show which messages went through the helper.
  auto marked = [](std::string_view text) { return "<" + std::string(text) + ">"; };
  const std::string styled = "run \x1b[36mtavrin init\x1b[0m";
  Error e = Error("inner")
                .context(Error::already_shown(styled))
                .context("outer");
  // The already shown message appears unbracketed even as a numbered cause, while the outer and
  // inner messages are bracketed. full() carries the styled text as it is.
  EXPECT_EQ(e.report(marked),
            "Error: <outer>\n\nCaused by:\n    0: " + styled + "\n    1: <inner>\n");
  EXPECT_EQ(e.full(), "outer: " + styled + ": inner");

  Error alone = Error::already_shown(styled);
  EXPECT_EQ(alone.report(marked), "Error: " + styled + "\n");
  EXPECT_EQ(alone.shown_message(marked), styled);
  EXPECT_EQ(Error("raw").shown_message(marked), "<raw>");

  // Wrapped in an already shown message: both keep their kind.
  Error wrapped = Error("cause").context(Error::already_shown(styled));
  // is_shown takes a chain index, with the outermost message at 0.
  EXPECT_TRUE(wrapped.is_shown(0));
  EXPECT_FALSE(wrapped.is_shown(1));
  EXPECT_EQ(wrapped.report(marked), "Error: " + styled + "\n\nCaused by:\n    <cause>\n");
}

TEST(Error, FromErrnoNamesTheOsCause) {
  EXPECT_EQ(Error::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_error_code(std::make_error_code(std::errc::permission_denied)).message(),
            "Permission denied (os error 13)");
}

// Fails for zero or negative values, with the value formatted into the message.
Result<int> parse_positive(int v) {
  if (v <= 0) return fail("value {} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  // TRY_CTX yields the value on success. On failure it returns early from doubled with the error
  // wrapped in the formatted context. For -1 the inner message is "value -1 is not positive" and
  // the outer one is "Cannot double -1".
  int x = TRY_CTX(parse_positive(v), "Cannot double {}", v);
  return 2 * x;
}

Result<void> check(int v) {
  // TRY_VOID discards the value and only passes an error upward without adding context, so
  // check(0) has the same two-entry chain as doubled(0).
  TRY_VOID(doubled(v));
  return {};
}

TEST(Error, TryMacrosPassValuesAndChainErrors) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "Cannot double -1: value -1 is not positive");
  EXPECT_TRUE(check(3));
  EXPECT_EQ(check(0).error().chain().size(), 2u);
  // with_context wraps the error of a failed result in one more outer message.
  auto ctx = with_context(parse_positive(0), "outer");
  EXPECT_EQ(ctx.error().report(), "Error: outer\n\nCaused by:\n    value 0 is not positive\n");
}

}  // namespace
}  // namespace tavrin
