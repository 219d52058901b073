// Error values with a chain of context messages.
//
// An Error holds its messages outermost first: chain()[0] is what the error
// says about itself, the rest are its causes from the outermost inwards.
// Functions return Result<T>; TRY unwraps a result or returns its error, and
// context() wraps an error in a new outer message.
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
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  // An operating-system error, worded as "No such file or directory (os error 2)".
  static Error from_errno(int err);
  static Error from_error_code(const std::error_code& ec);

  // Wraps this error in a new outermost message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)) ; }

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined by ": ", outermost first.
  std::string full() const;
  // The report printed when a command fails: "Error: ..." and the causes.
  std::string report() const;
  // The same with each message shown through `shown` first: messages quote paths,
  // names and peers' replies, which a terminal must not take for its own.
  std::string report(std::string (*shown)(std::string_view)) const;

 private:
  std::vector<std::string> chain_;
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
