// Cutting outside text: masked first, cut after.
//
// A text cut before it is masked can end inside a secret: the mask no longer
// recognises what is left (`postgres://admin:TopSecret`, a key block's BEGIN line
// and its first key lines without the END line), and the part is stored or shown.
// So every bound on outside text (a signature's bytes, a file unit's characters,
// an excerpt, a timestamp's width) is applied here, to the text masked whole.
//
// Where a text cannot be masked whole because only a window of it is held (the
// first bytes of a large file, the window an excerpt is quoted from, one line of a
// file), the window is masked as a text cut open: what the mask reads up to the
// window's end (a quoted value or a private-key block whose end lies past it) is
// masked to the end. A key block's BEGIN line that the mask left in a window has no
// END line after it there, so its END, if any, lies past the window: the block runs
// on to the window's end and is replaced from its BEGIN line on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::store {

// Whether a text handed in is all of what it was taken from, or a window of it.
enum class Extent { Whole, Window };

// The text masked (redact_secrets); a Window's open key block masked to its end.
std::string masked(std::string_view text, Extent extent = Extent::Whole);

// The masked text cut to its first `max_bytes` bytes, on a character boundary. The
// text must be valid UTF-8.
std::string masked_prefix(std::string_view text, size_t max_bytes, Extent extent = Extent::Whole);
// The masked text cut to its first `max_chars` characters (Unicode scalar values).
std::string masked_prefix_chars(std::string_view text, size_t max_chars,
                                Extent extent = Extent::Whole);

// One text masked once, from which pieces that start at given offsets of the text as
// it was are cut: the symbols on one long line each take their own part of the
// masked line, and the line is masked once, not once per symbol.
//
// Where a piece starts in the masked text is found by masking the text between two
// asked offsets on its own and finding it, unchanged, where the masked text goes on.
// Where it is not found (a secret runs across the offset), the piece is cut from the
// last place known in both, a little before its own start: the answer is always a
// cut of the text masked whole. All the masking done for the pieces together stays
// within a small multiple of the text's length: past it, pieces are cut from the
// last place known.
class MaskedText {
 public:
  // `text` is valid UTF-8, or `lossy`: each piece is decoded as lossy_utf8 does first.
  MaskedText(std::string_view text, Extent extent, bool lossy = false);

  // The whole text masked.
  const std::string& text() const { return masked_; }

  // The masked text of [from, to) of the original text, cut to `max_bytes` bytes on a
  // character boundary. `from` must not be smaller than the `from` of an earlier call.
  std::string cut(size_t from, size_t to, size_t max_bytes);

 private:
  std::string masked_piece(std::string_view piece) const;
  // Moves the place known in both texts on to `from` when the text up to it is found.
  bool place(size_t from);

  std::string_view original_;
  bool lossy_;
  std::string masked_;
  size_t original_at_ = 0;  // the last place known in both texts
  size_t masked_at_ = 0;
  size_t budget_;           // bytes the pieces may still mask
};

// A text masked whole, read by the rows of the text as it was. Masking keeps every
// line feed but those inside a private-key block, which it replaces whole: a row of
// the text is a row of the masked text less the line feeds the blocks above it took,
// and a row inside a block is held by the line of its marker. Masking the text costs
// what redact_secrets costs; finding a row, a search among the blocks of many lines.
class MaskedRows {
 public:
  // `text` is valid UTF-8, or `lossy`: decoded as lossy_utf8 does first.
  explicit MaskedRows(std::string_view text, bool lossy = false);

  // The whole text masked.
  const std::string& text() const { return masked_; }

  // The row of the masked text that holds row `row` of the text as it was (0-based).
  size_t row(size_t row) const;

 private:
  // A block that joins rows [first, first + joined] into one.
  struct JoinedRows {
    size_t first;
    size_t joined;
    size_t joined_above;  // rows the blocks above it joined
  };

  std::string masked_;
  std::vector<JoinedRows> blocks_;  // in order; blocks within one row left out
};

}  // namespace tavrin::store
