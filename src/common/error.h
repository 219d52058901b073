// Error values with a chain of context messages.
//
// An Error holds its messages outermost first: chain()[0] is what the error
// says about itself, the rest are its causes from the outermost inwards.
// Functions return Result<T>; TRY unwraps a result or returns its error, and
// context() wraps an error in a new outer message.
//
// A message quotes outside text (paths, names, a peer's reply) and may carry the
// program's own styling (a command name in colour). The two must be shown apart:
// the outside text masked and made printable, the own words as written. A message
// built with already_shown() has had that done where its data entered it
// (store/echo.h builds such messages), and report() passes it as it is; any other
// message is passed whole through the helper report() is given, which keeps a
// message that quotes a raw path safe but would garble styling.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tavrin {

class Error {
 public:
  explicit Error(std::string message) { push_front(std::move(message), false); }

  // A message whose outside text was shown (masked, then printable) where it entered
  // and whose own words and styling are to stay as written.
  static Error already_shown(std::string message) {
    Error e;
    e.push_front(std::move(message), true);
    return e;
  }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  // An operating-system error, worded as "No such file or directory (os error 2)".
  static Error from_errno(int err);
  static Error from_error_code(const std::error_code& ec);

  // Wraps this error in a new outermost message.
  Error context(std::string outer) && {
    push_front(std::move(outer), false);
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)) ; }
  // Wraps this error in the messages of `outer`, which keep their kind (an outer
  // message built with already_shown() stays so).
  Error context(Error outer) && {
    chain_.insert(chain_.begin(), outer.chain_.begin(), outer.chain_.end());
    shown_.insert(shown_.begin(), outer.shown_.begin(), outer.shown_.end());
    return std::move(*this);
  }

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined by ": ", outermost first.
  std::string full() const;
  // Whether chain()[i] was built with already_shown().
  bool is_shown(size_t i) const { return shown_[i]; }

  using Shown = std::string (*)(std::string_view);
  // The report printed when a command fails: "Error: ..." and the causes.
  std::string report() const;
  // The same with each message that is not already shown passed through `shown`
  // first: messages quote paths, names and peers' replies, which a terminal must not
  // take for its own.
  std::string report(Shown shown) const;
  // The outermost message as report(shown) shows it.
  std::string shown_message(Shown shown) const { return shown_at(0, shown); }

 private:
  Error() = default;
  void push_front(std::string message, bool shown) {
    chain_.insert(chain_.begin(), std::move(message));
    shown_.insert(shown_.begin(), shown);
  }
  std::string shown_at(size_t i, Shown shown) const {
    return shown_[i] ? chain_[i] : shown(chain_[i]);
  }

  std::vector<std::string> chain_;
  std::vector<bool> shown_;  // parallel to chain_
};

template <typename T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string message) { return fail(Error(std::move(message))); }
template <typename... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline tl::unexpected<Error> fail_errno(int err) { return fail(Error::from_errno(err)); }

// Adds an outer message to a failed result, passes a good one through.
template <typename T>
Result<T> with_context(Result<T>&& r, std::string outer) {
  if (!r) return fail(std::move(r).error().context(std::move(outer)));
  return std::move(r);
}

}  // namespace tavrin

// Unwraps a Result<T> (T not void) or returns its error from the enclosing function.
#define TRY(...)                                                              \
  ({                                                                          \
    auto&& tavrin_try_result_ = (__VA_ARGS__);                                \
    if (!tavrin_try_result_)                                                  \
      return ::tl::unexpected<::tavrin::Error>(std::move(tavrin_try_result_).error()); \
    std::move(*tavrin_try_result_);                                           \
  })

// Returns the error of a failed Result<void> (or any Result whose value is unused).
#define TRY_VOID(...)                                                         \
  do {                                                                        \
    auto&& tavrin_try_result_ = (__VA_ARGS__);                                \
    if (!tavrin_try_result_)                                                  \
      return ::tl::unexpected<::tavrin::Error>(std::move(tavrin_try_result_).error()); \
  } while (0)

// Like TRY, but wraps the error in an outer context message first.
#define TRY_CTX(expr, ...)                                                    \
  ({                                                                          \
    auto&& tavrin_try_result_ = (expr);                                       \
    if (!tavrin_try_result_)                                                  \
      return ::tl::unexpected<::tavrin::Error>(                               \
          std::move(tavrin_try_result_).error().context(fmt::format(__VA_ARGS__))); \
    std::move(*tavrin_try_result_);                                           \
  })

#define TRY_VOID_CTX(expr, ...)                                               \
  do {                                                                        \
    auto&& tavrin_try_result_ = (expr);                                       \
    if (!tavrin_try_result_)                                                  \
      return ::tl::unexpected<::tavrin::Error>(                               \
          std::move(tavrin_try_result_).error().context(fmt::format(__VA_ARGS__))); \
  } while (0)
