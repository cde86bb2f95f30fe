#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace common {

// An error value. Copies share identity: two Errors are equal only when one is
// a copy of the other, whatever their texts. Errors that callers tell apart are
// created once and shared (see the `kErr...` values of each component).
class Error {
 public:
  explicit Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

  // A new error with its own text that wraps `cause`: Is(cause) holds for it.
  static Error Wrap(const Error& cause, std::string message) {
    Error e(std::move(message));
    e.node_ = std::make_shared<const Node>(Node{e.node_->message, cause.node_});
    return e;
  }

  const std::string& Message() const { return node_->message; }

  // True when this error is `target` or wraps it, at any depth.
  bool Is(const Error& target) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  std::shared_ptr<const Node> node_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected(e); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// What every refusal of a thread, process, descriptor or memory by the
// system wraps, so that callers can tell exhaustion from other failures.
inline const Error kErrOutOfResources{"out of resources"};

// True for the errno values by which the system refuses a resource.
inline bool IsResourceErrno(int err) {
  return err == EAGAIN || err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

// An error with `message` that wraps kErrOutOfResources when `err` says so.
inline Error SystemError(int err, std::string message) {
  return IsResourceErrno(err) ? Error::Wrap(kErrOutOfResources, std::move(message)) : Error(std::move(message));
}

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  auto format(const common::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
