// Removal of repeated type bodies from generated context.
//
// A declaration that starts in the first column ("struct", "class", "enum" or
// "interface", optionally after "pub", then a name of ASCII word characters and
// an opening brace) is identical to an earlier one when both have the same name
// and the same body once all white space is dropped. Every repetition is
// replaced by its header and a one-line comment naming the focal file under
// which the first occurrence stands ("### 📁 Focal File: `path`" headings), or
// "shared" when no heading precedes it. Braces are counted without regard to
// strings or comments. The pass is linear in the size of the text.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::context {

std::string dedupe_symbol_bodies(std::string_view markdown);

}  // namespace tavrin::context
