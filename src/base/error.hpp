// Errors are values. An Error is empty (no error) or carries a fixed text; errors that a caller
// must tell apart are named constants compared by identity with is(), also through wrap().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tarnlink {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr})) {}

  // No conversion to bool: a Result converts to true on success, so an Error that did the same on
  // failure would read backwards. Test with ok() / failed().
  explicit operator bool() const = delete;
  // True when there is no error.
  bool ok() const { return rep_ == nullptr; }
  // True when this holds an error.
  bool failed() const { return rep_ != nullptr; }

  // The whole text, as shown to people and written to the log ("" when no error).
  const std::string& text() const {
    static const std::string none;
    return rep_ ? rep_->text : none;
  }

  // "prefix: text", keeping this error findable with is().
  Error wrap(std::string_view prefix) const {
    if (!rep_) return {};
    Error e;
    e.rep_ = std::make_shared<const Rep>(Rep{std::string(prefix) + ": " + rep_->text, rep_});
    return e;
  }

  // True when this error is `sentinel` itself or wraps it.
  bool is(const Error& sentinel) const {
    for (auto r = rep_; r; r = r->cause)
      if (r == sentinel.rep_) return true;
    return false;
  }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

// "file does not exist": nothing of that name (reading, stat, removing), compared with is().
extern const Error ErrNotExist;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected(e); }

}  // namespace tarnlink
