#include "context/dedup.h"

#include <gtest/gtest.h>

namespace tavrin::context {
namespace {

std::string note(std::string_view file, std::string_view name) {
  return std::string(" { /* [Symbol body identical to ") + std::string(file) + "::" +
         std::string(name) + " - Deduplicated to save tokens] */ }";
}

struct Case {
  const char* what;
  std::string in;
  std::string out;
};

TEST(DedupeSymbolBodies, Cases) {
  const std::string f1 = "### 📁 Focal File: `src/a.rs`\n";
  const std::string f2 = "### 📁 Focal File: `src/b.rs`\n";
  const Case cases[] = {
      {"no declaration", "# Title\nplain text { with } braces\n",
       "# Title\nplain text { with } braces\n"},
      {"empty text", "", ""},
      {"same body, other spacing, under a later file",
       f1 + "struct A {\n    x: i32,\n}\n" + f2 + "pub struct A {x:i32,}\ntail\n",
       f1 + "struct A {\n    x: i32,\n}\n" + f2 + "pub struct A" + note("src/a.rs", "A") + "\ntail\n"},
      {"same body under two names", "struct A { x: i32 }\nstruct B { x: i32 }\n",
       "struct A { x: i32 }\nstruct B { x: i32 }\n"},
      {"no heading before the first: shared", "struct A { x: i32 }\nstruct A { x: i32 }\n",
       "struct A { x: i32 }\nstruct A" + note("shared", "A") + "\n"},
      {"keyword and pub do not count", "struct P { x }\nclass P {x}\npub enum P {  x }\n",
       "struct P { x }\nclass P" + note("shared", "P") + "\npub enum P" + note("shared", "P") + "\n"},
      {"indented declaration never matches", "  struct A { x }\n  struct A { x }\n",
       "  struct A { x }\n  struct A { x }\n"},
      {"unclosed braces are left, later text still searched",
       "struct A { x }\nstruct Open { y\nstruct A { x }\n",
       "struct A { x }\nstruct Open { y\nstruct A" + note("shared", "A") + "\n"},
      {"nested declaration is part of its parent",
       "struct Inner { z }\nstruct Outer {\nstruct Inner { z }\n}\n",
       "struct Inner { z }\nstruct Outer {\nstruct Inner { z }\n}\n"},
      {"opening brace is the last character", "struct A { x }\nstruct A {",
       "struct A { x }\nstruct A {"},
      {"three identical: both repeats name the first",
       f1 + "struct A { x }\n" + f2 + "struct A { x }\nstruct A { x }\n",
       f1 + "struct A { x }\n" + f2 + "struct A" + note("src/a.rs", "A") + "\nstruct A" +
           note("src/a.rs", "A") + "\n"},
      {"header spread over lines keeps its inner spacing",
       "interface I { m() }\ninterface\nI\n{\n  m()\n}\n",
       "interface I { m() }\ninterface\nI" + note("shared", "I") + "\n"},
      {"generic header does not match", "struct G<T> { t: T }\nstruct G<T> { t: T }\n",
       "struct G<T> { t: T }\nstruct G<T> { t: T }\n"},
      {"pub(crate) does not match", "pub(crate) struct A { x }\npub(crate) struct A { x }\n",
       "pub(crate) struct A { x }\npub(crate) struct A { x }\n"},
      {"keyword needs white space after it", "structA { x }\nstructA { x }\n",
       "structA { x }\nstructA { x }\n"},
      {"braces in strings count", "struct S { s: \"}\" }\nstruct S { s: \"}\" }\n",
       "struct S { s: \"}\" }\nstruct S" + note("shared", "S") + "\" }\n"},
      {"unicode white space is white space",
       "struct A {\xC2\xA0x\xE2\x80\x83}\nstruct\xE3\x80\x80" "A { x }\n",
       "struct A {\xC2\xA0x\xE2\x80\x83}\nstruct\xE3\x80\x80" "A" + note("shared", "A") + "\n"},
      {"heading with empty name is not a heading",
       "### 📁 Focal File: ``\nstruct A { x }\nstruct A { x }\n",
       "### 📁 Focal File: ``\nstruct A { x }\nstruct A" + note("shared", "A") + "\n"},
      {"heading after the first occurrence does not name it",
       "struct A { x }\n" + f1 + "struct A { x }\n",
       "struct A { x }\n" + f1 + "struct A" + note("shared", "A") + "\n"},
      {"different bodies are both kept", "struct A { x }\nstruct A { y }\n",
       "struct A { x }\nstruct A { y }\n"},
      {"invalid UTF-8 passes through", "\xff\xfe struct A { x }\nstruct A { x }\n\xff",
       "\xff\xfe struct A { x }\nstruct A { x }\n\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(dedupe_symbol_bodies(c.in), c.out) << c.what;
}

// Many unclosed declarations must not make the pass quadratic; this finishes
// at once when each brace is matched only once.
TEST(DedupeSymbolBodies, ManyUnclosedDeclarationsStayLinear) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "struct A {\n";
  EXPECT_EQ(dedupe_symbol_bodies(text), text);
}

}  // namespace
}  // namespace tavrin::context
