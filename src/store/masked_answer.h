// An answer assembled from items, masked as the items it is made of.
//
// An answer that quotes stored text (a tool's results, a symbol's matches, a
// live stream's focal files, a context block's modules) is masked once more as a
// net before it leaves the process. Masked as one text, a private-key BEGIN line
// in one item and an END line in another would be read as one block and replaced
// whole, taking the items between them (their headings, paths and fences) with
// it. So the net masks each item on its own, and the answer's own frame text
// (a header, a separator, a note) is an item too: nothing joins two items.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tavrin::store {

class MaskedAnswer {
 public:
  MaskedAnswer() = default;
  explicit MaskedAnswer(std::string_view item) { add(item); }

  // Masks the item on its own (redact_secrets) and appends it.
  MaskedAnswer& add(std::string_view item);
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
