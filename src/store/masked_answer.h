// An answer assembled from items, masked as the items it is made of.
//
// An answer that quotes stored text (a tool's results, a symbol's matches, a
// live stream's focal files, a context block's modules) is masked once more as a
// net before it leaves the process. Masked as one text, a private-key BEGIN line
// in one item and an END line in another would be read as one block and replaced
// whole, taking the items between them (their headings, paths and fences) with
// it. So the net masks each item on its own, and the answer's own frame text
// (a header, a separator, a note) is an item too: nothing joins two items.
//
// An item is masked once on its way out, never twice: a text given whole is masked
// here; an item built by add_shown from the program's own frame and Shown pieces
// (store/shown.h), each masked as it was shown, goes in as it is. No outside text
// reaches an answer any other way.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "store/shown.h"

namespace tavrin::store {

namespace detail {
// What a piece of an item is formatted as: a shown text's characters, or a number.
template <typename T>
using FramePiece = std::conditional_t<std::is_same_v<T, Shown>, std::string_view, T>;
template <typename T>
FramePiece<T> frame_piece(const T& piece) {
  if constexpr (std::is_same_v<T, Shown>) {
    return std::string_view(piece.text());
  } else {
    static_assert(std::is_arithmetic_v<T>, "an item's pieces are shown texts or numbers");
    return piece;
  }
}
}  // namespace detail

class MaskedAnswer {
 public:
  MaskedAnswer() = default;
  explicit MaskedAnswer(std::string_view item) { add(item); }

  // Masks the item on its own (redact_secrets) and appends it.
  MaskedAnswer& add(std::string_view item);
  // Appends the item the program's own frame (a format text fixed at compile time)
  // makes of the pieces: texts shown on their way in, and numbers.
  template <typename... Pieces>
  MaskedAnswer& add_shown(fmt::format_string<detail::FramePiece<Pieces>...> frame,
                          const Pieces&... pieces) {
    fmt::format_to(std::back_inserter(text_), frame, detail::frame_piece(pieces)...);
    return *this;
  }
  // Appends another answer's items as they were masked.
  MaskedAnswer& add(const MaskedAnswer& items);

  // The program's own rewriting of the whole masked text: a cut to a budget with its
  // note, repeated bodies replaced by a pointer. `rewrite` may drop text and add the
  // program's own words, never outside text, so what it gives stays masked.
  template <typename Rewrite>
  MaskedAnswer rewritten(Rewrite&& rewrite) && {
    MaskedAnswer out;
    out.text_ = std::forward<Rewrite>(rewrite)(std::move(text_));
    return out;
  }

  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

}  // namespace tavrin::store
