/*
 * Appends items to the answer's text: each raw item is masked on its own, and another answer's
 * text goes in as already masked.
 */
#include "store/masked_answer.h"

#include "store/sanitize.h"

namespace tavrin::store {

MaskedAnswer& MaskedAnswer::add(std::string_view item) {
  text_ += redact_secrets(item);
  return *this;
}

MaskedAnswer& MaskedAnswer::add(const MaskedAnswer& items) {
  // Not masked again, since masking the joined text could pair one item's key BEGIN line with
  // another's END.
  text_ += items.text_;
  return *this;
}

}  // namespace tavrin::store
