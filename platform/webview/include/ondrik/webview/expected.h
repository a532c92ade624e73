// A value or an error text: how the web-view layer and the shell hand back
// failures. Shell commands answer pages with plain error texts, so the error
// side is a string rather than a code.
#ifndef ONDRIK_WEBVIEW_EXPECTED_H_
#define ONDRIK_WEBVIEW_EXPECTED_H_

#include <string>
#include <utility>
#include <variant>

namespace ondrik::webview {

// Marks an error text, so that Expected<std::string> can tell the two apart.
struct Error {
  std::string text;
};

inline Error MakeError(std::string text) { return Error{std::move(text)}; }

template <class T>
class Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error.text)) {}

  bool Ok() const { return state_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  // The caller must have checked Ok() first.
  T& Value() & { return std::get<0>(state_); }
  const T& Value() const& { return std::get<0>(state_); }
  T&& Value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }

  // The caller must have checked !Ok() first.
  const std::string& ErrorText() const { return std::get<1>(state_); }

 private:
  std::variant<T, std::string> state_;
};

// Success without a value.
struct Unit {};
using Status = Expected<Unit>;
inline Status OkStatus() { return Unit{}; }

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_EXPECTED_H_
