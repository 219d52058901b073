// How a message quotes outside text.
//
// An error message quotes what it refuses or names: an argument of the wrong type, a
// key, the token a JSON reader stopped in, a path typed on the command line. The
// quoted text is shown the one way (store/shown.h: masked, then printable) before
// anything else is done to it:
//
//   - before it is cut to an excerpt: a cut that ends inside a secret leaves a start
//     the mask no longer recognises (`password="hunter2...`);
//   - before it is quoted or escaped: the mask looks for a value between its own
//     quotes, and `\"` is not one;
//   - before the program's own styling is put around it: the helper would show the
//     styling's ESC as U+FFFD, so styling is added after and never passes through it.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/console.h"
#include "common/error.h"
#include "store/shown.h"

namespace tavrin::store {

// The text shown on one line (shown_line: masked, then printable) and cut to its
// first kExcerptBytes bytes on a character boundary, "..." after a cut.
std::string shown_excerpt(std::string_view text);
// shown_excerpt as a JSON string literal, "..." inside the quotes after a cut:
// `"password = \"[SECRET_REDACTED]\""`.
std::string shown_quoted(std::string_view text);

namespace echo_detail {

// A text argument is outside text, shown as an echo; the program's own
// console::Styled piece is rendered with its styling; anything else (a number) is
// formatted as it is.
template <typename T>
decltype(auto) shown_arg(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return shown_line(std::string_view(value));
  else if constexpr (std::is_same_v<T, std::filesystem::path>)
    return shown_line(value.native());
  else if constexpr (std::is_same_v<T, console::Styled>)
    return value.render();
  else
    return (value);
}

template <typename T>
using ShownArg = decltype(shown_arg(std::declval<const std::remove_cvref_t<T>&>()));

}  // namespace echo_detail

// An error whose own words are the format (with any styling among its arguments as
// console::Styled pieces) and whose text and path arguments are shown (shown_line)
// where they enter. Error::report() passes it as written:
//   error_showing("No .tavrin/ folder found upward from {}", start)
template <typename... Args>
Error error_showing(fmt::format_string<echo_detail::ShownArg<Args>...> words, Args&&... args) {
  return Error::already_shown(fmt::format(words, echo_detail::shown_arg(args)...));
}

}  // namespace tavrin::store
