#include "store/masked_cut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"
#include "store/sanitize.h"

namespace tavrin::store {
namespace {

// Put together at run time, so that no whole secret stands in the source.
std::string chars(std::string_view alphabet, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[(i * 7 + i / 5) % alphabet.size()];
  return out;
}

struct Secret {
  const char* form;
  std::string text;  // as code holds it
  std::string core;  // what no part of may be shown
};

// A key kept on one line of code, its lines joined by "\n" escapes.
std::string one_line_key(const std::string& body) {
  std::string key = "-----BEGIN RSA PRIVATE KEY-----";
  for (size_t at = 0; at < body.size(); at += 64) key += "\\n" + body.substr(at, 64);
  return key + "\\n-----END RSA PRIVATE KEY-----";
}

std::vector<Secret> secrets() {
  const std::string base64 = "MIIEpAIBAAKCAQEA7xQ2Lm9Kd4Rt6Yb1Nm3Hs5Fg0Jx2Ae9Zq7Wc2Lp9Xv4+/";
  const std::string body = chars(base64, 900);
  const std::string token = chars("aB3dE5fG7hJ9kLmN0pQrS2tUvW4xYz", 36);
  const std::string aws = chars("wJalrXUtnFEMIK7MDENGbPxRfiCY/+", 40);
  return {
      {"database address", "url=\"postgres://admin:TopSecretPass@db/x\"", "TopSecretPass"},
      {"key block on one line", "\"" + one_line_key(body) + "\"", body},
      {"password", "password = \"hunter2hunter2hunter2\"", "hunter2hunter2hunter2"},
      {"source-host token", "auth(\"gh" "p_" + token + "\")", token},
      {"AWS secret", "aws_secret_access_key = \"" + aws + "\"", aws},
  };
}

// The first piece of `core`, `width` bytes long, that `shown` holds; empty when none.
std::string part_shown(std::string_view shown, std::string_view core, size_t width = 6) {
  for (size_t at = 0; at + width <= core.size(); ++at)
    if (shown.find(core.substr(at, width)) != std::string_view::npos)
      return std::string(core.substr(at, width));
  return {};
}

// Where a secret is placed so that `bound` falls inside it: just after its start, in
// its middle, just before its end.
std::vector<size_t> starts_across(size_t bound, const Secret& s) {
  std::vector<size_t> starts;
  for (size_t back : {size_t{1}, s.text.size() / 2, s.text.size() - 1})
    if (back + 2 <= bound) starts.push_back(bound - back);
  return starts;
}

// Filler of `n` bytes that ends in a space, so that the secret starts a word.
std::string filler(size_t n) { return std::string(n - 1, 'x') + " "; }

TEST(MaskedCut, NoCutShowsPartOfASecretThatRunsAcrossIt) {
  for (const Secret& s : secrets()) {
    for (size_t bound : {size_t{64}, size_t{1024}, size_t{8192}}) {
      for (size_t start : starts_across(bound, s)) {
        SCOPED_TRACE(std::string(s.form) + " from " + std::to_string(start) + " across " +
                     std::to_string(bound));
        const std::string text = filler(start) + s.text + " tail\n";
        const std::string by_bytes = masked_prefix(text, bound);
        EXPECT_LE(by_bytes.size(), bound);
        EXPECT_EQ(part_shown(by_bytes, s.core), "") << by_bytes.substr(start > 40 ? start - 40 : 0);
        const std::string by_chars = masked_prefix_chars(text, bound);
        EXPECT_LE(count_chars(by_chars), bound);
        EXPECT_EQ(part_shown(by_chars, s.core), "");
        // A text that fits is masked whole and kept whole.
        EXPECT_EQ(masked_prefix(text, text.size() + 100), redact_secrets(text));
      }
    }
  }
}

TEST(MaskedCut, AWindowMasksAKeyBlockItLeavesOpenToItsEnd) {
  const std::string body = chars("ABCDEFGHabcdefgh0123456789+/", 600);
  std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t at = 0; at < body.size(); at += 64) key += body.substr(at, 64) + "\n";
  const std::string text = "let a = 1;\n" + key + "-----END OPENSSH PRIVATE KEY-----\nlet b = 2;\n";
  // The window ends inside the block: the END line lies past it.
  const std::string_view window = std::string_view(text).substr(0, text.size() / 2);
  EXPECT_EQ(masked(window, Extent::Window), "let a = 1;\n[PRIVATE_KEY_REDACTED]");
  EXPECT_EQ(masked_prefix(window, 1000, Extent::Window), "let a = 1;\n[PRIVATE_KEY_REDACTED]");
  // Whole, the same text is what the mask makes of it: the block is no block without
  // its END line. With its END line in the window, the block alone is replaced.
  EXPECT_EQ(masked(window, Extent::Whole), redact_secrets(window));
  EXPECT_EQ(masked(text, Extent::Window), "let a = 1;\n[PRIVATE_KEY_REDACTED]\nlet b = 2;\n");
  // A window without a key block is masked as a whole text is.
  const std::string plain = "password = \"hunter2hunter2\"\nlet c = 3;";
  EXPECT_EQ(masked(plain, Extent::Window), redact_secrets(plain));
}

// A window masks from a BEGIN line that the mask would pair with an END line had the
// window held it, and from no other: the two read one shape of BEGIN line.
TEST(MaskedCut, AWindowAndTheWholeTextAgreeOnWhatBeginsAKeyBlock) {
  const std::string body = chars("ABCDEFGHabcdefgh0123456789+/", 64);
  struct Case {
    const char* begin;
    const char* end;
    bool block;
  };
  const Case cases[] = {
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", "-----END PGP PRIVATE KEY BLOCK-----", true},
      {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", true},
      {"-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----", true},
      {"-----begin encrypted private key-----", "-----end encrypted private key-----", true},
      {"-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----", false},
      // Prose that names the armour lines without being them.
      {"-----BEGIN RSA PRIVATE KEY lines start the file", "-----END RSA PRIVATE KEY lines end it", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.begin);
    const std::string whole = "a\n" + std::string(c.begin) + "\n" + body + "\n" + c.end + "\nb\n";
    const std::string window = "a\n" + std::string(c.begin) + "\n" + body;
    EXPECT_EQ(redact_secrets(whole), c.block ? "a\n" + std::string(kKeyBlockMarker) + "\nb\n" : whole);
    EXPECT_EQ(masked(window, Extent::Window), c.block ? "a\n" + std::string(kKeyBlockMarker) : window);
  }
}

// Every row of a text is found on the row of the masked text that holds it: a row
// outside every key block as it is, a row inside one on the line of its marker.
TEST(MaskedRows, EachRowIsFoundOnTheMaskedLineThatHoldsIt) {
  const std::string body = chars("ABCDEFGHabcdefgh0123456789+/", 48);
  struct Line {
    std::string text;
    bool in_block;
  };
  struct Case {
    const char* form;
    std::vector<Line> lines;
    const char* line_end = "\n";
  };
  const auto plain = [](int n) { return Line{"line " + std::to_string(n), false}; };
  const auto key = [](std::string text) { return Line{std::move(text), true}; };
  const std::vector<Case> cases = {
      {"no block", {plain(0), plain(1), plain(2)}},
      {"a typed block",
       {plain(0), key("// -----BEGIN RSA PRIVATE KEY-----"), key("// " + body), key(""),
        key("// -----END RSA PRIVATE KEY-----"), plain(5)}},
      {"an untyped block that holds a typed one",
       {key("-----BEGIN PRIVATE KEY-----"), key(body), key("-----BEGIN EC PRIVATE KEY-----"), key(body),
        key("-----END EC PRIVATE KEY-----"), key(body), key("-----END PRIVATE KEY-----"), plain(7)}},
      {"a block that begins on the line where another ends",
       {plain(0), key("x = 1; -----BEGIN RSA PRIVATE KEY-----"), key(body),
        key("-----END RSA PRIVATE KEY----- -----BEGIN PGP PRIVATE KEY BLOCK-----"), key(body),
        key("-----END PGP PRIVATE KEY BLOCK----- y = 2;"), plain(6)}},
      {"a block within one line",
       {plain(0), key("k = '-----BEGIN PRIVATE KEY-----" + body + "-----END PRIVATE KEY-----'"), plain(2)}},
      {"CRLF line ends",
       {plain(0), key("-----BEGIN RSA PRIVATE KEY-----"), key(body), key("-----END RSA PRIVATE KEY-----"),
        plain(4)},
       "\r\n"},
      {"not UTF-8",
       {Line{"li\xffne 0", false}, key("-----BEGIN RSA PRIVATE KEY-----"), key(body),
        key("-----END RSA PRIVATE KEY-----"), Line{"line\xfe 4", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    std::string text;
    for (const Line& line : c.lines) text += line.text + c.line_end;
    const bool lossy = !is_valid_utf8(text);
    const MaskedRows rows(text, lossy);
    EXPECT_EQ(rows.text(), redact_secrets(lossy ? lossy_utf8(text) : text));
    std::vector<std::string> masked_lines;
    for (size_t from = 0; from < rows.text().size();) {
      const size_t feed = rows.text().find('\n', from);
      std::string line = rows.text().substr(from, feed - from);
      if (line.ends_with('\r')) line.pop_back();
      masked_lines.push_back(line);
      from = feed + 1;
    }
    for (size_t r = 0; r < c.lines.size(); ++r) {
      SCOPED_TRACE("row " + std::to_string(r));
      ASSERT_LT(rows.row(r), masked_lines.size());
      const std::string& held = masked_lines[rows.row(r)];
      if (c.lines[r].in_block) {
        EXPECT_NE(held.find(kKeyBlockMarker), std::string::npos) << held;
      } else {
        EXPECT_EQ(held, lossy ? lossy_utf8(c.lines[r].text) : c.lines[r].text);
      }
    }
  }
}

// The symbols of one long line, each cut from the line masked once.
TEST(MaskedText, EachPieceIsCutFromTheTextMaskedWhole) {
  struct Piece {
    std::string text;
    std::string core;  // a secret it holds, or empty
  };
  std::vector<Piece> pieces;
  for (const Secret& s : secrets()) {
    pieces.push_back({"function f" + std::to_string(pieces.size()) + "(){return 1}", ""});
    pieces.push_back({"function g" + std::to_string(pieces.size()) + "(){var a=" + s.text + "}", s.core});
  }
  // A key block that runs across the start of the next piece: the line masked whole
  // replaces it with that start, so that piece's own text is not found as it is.
  const std::string body = chars("QRSTUVWXqrstuvwx456789", 300);
  pieces.push_back({"function h(){return \"-----BEGIN PRIVATE KEY-----\\n" + body.substr(0, 150) + "\"}",
                    body});
  pieces.push_back({"function k(){return \"" + body.substr(150) + "\\n-----END PRIVATE KEY-----\"}",
                    body});
  pieces.push_back({"function last(){return 2}", ""});
  std::string line;
  std::vector<size_t> starts;
  for (const Piece& p : pieces) {
    starts.push_back(line.size());
    line += p.text;
  }
  MaskedText masked_line(line, Extent::Window);
  EXPECT_EQ(masked_line.text(), masked(line, Extent::Window));
  for (size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(pieces[i].text.substr(0, 40));
    const std::string cut = masked_line.cut(starts[i], starts[i] + pieces[i].text.size(), 1024);
    EXPECT_LE(cut.size(), 1024u);
    EXPECT_NE(masked_line.text().find(cut), std::string::npos) << cut;
    if (pieces[i].core.empty()) {
      EXPECT_EQ(cut, pieces[i].text);
    } else {
      EXPECT_EQ(part_shown(cut, pieces[i].core), "") << cut;
    }
  }
}

TEST(MaskedText, PiecesOfTextThatIsNotUtf8AreDecodedAsTheLineIs) {
  const std::string line = "function a(){return \"\xff\xfe\"}function b(){var password=\"hunter2hunter2\"}";
  MaskedText masked_line(line, Extent::Whole, /*lossy=*/true);
  EXPECT_EQ(masked_line.text(), redact_secrets(lossy_utf8(line)));
  const size_t b = line.find("function b");
  EXPECT_EQ(masked_line.cut(0, b, 1024), "function a(){return \"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  const std::string own = masked_line.cut(b, line.size(), 1024);
  EXPECT_EQ(own, redact_secrets(line.substr(b)));
  EXPECT_EQ(own.find("hunter2"), std::string::npos) << own;
}

}  // namespace
}  // namespace tavrin::store
