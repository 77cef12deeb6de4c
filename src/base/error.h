// Errors as values. An Error carries its text, an optional cause (kept when a
// message wraps another error, as "%w" does) and an optional typed detail.
// A sentinel error is recognised by identity through any depth of wrapping.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmo {

class Error {
 public:
  Error() = default;  // no error

  // A new error with the given text and no cause.
  static Error New(std::string text);
  // A new error whose text is `text` and whose cause is `cause`; `text` usually
  // already contains the cause's text (fmt "bad answer: {}", cause.text()).
  static Error Wrap(std::string text, Error cause);
  // A new error that carries a typed detail, recoverable with `as<T>()`.
  template <class T>
  static Error WithDetail(std::string text, T detail) {
    Error e = New(std::move(text));
    std::const_pointer_cast<Node>(e.node_)->detail = std::move(detail);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; empty when there is no error.
  const std::string& text() const;
  // The wrapped cause, or no error.
  Error cause() const;
  // True when this error or any cause in its chain is `target` itself.
  bool is(const Error& target) const;
  // The first typed detail of type T in the chain.
  template <class T>
  std::optional<T> as() const {
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (const T* d = std::any_cast<T>(&n->detail)) return *d;
    }
    return std::nullopt;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return err_.ok(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace velmo
