#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kv {

// A fixed failure kind. Declare one per kind as an inline constexpr in the owning
// package's header; errors carrying it are matched by address with Is().
struct Sentinel {
  const char* text;
  constexpr explicit Sentinel(const char* t) : text(t) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
};

// An immutable, cheaply copied error: a message and a chain of causes. Each link may
// carry a sentinel and a system code (errno, or a Windows code from the platform
// layer). message() is the whole text, "context: cause" down the chain.
class Error {
 public:
  explicit Error(std::string message);
  Error(const Sentinel& sentinel);  // NOLINT: a sentinel is an error
  Error(const Sentinel& sentinel, std::string message);
  Error(std::error_code code, std::string message);
  // An error whose text is `message` (already holding the cause's text where the
  // caller wants it) and whose cause stays reachable for Is() and Has().
  Error(std::string message, const Error& cause);
  // An error of kind `sentinel` whose text is `message` and whose cause stays
  // reachable, for a failure kind that wraps the system error it came from.
  Error(const Sentinel& sentinel, std::string message, const Error& cause);

  // The system error for errno value `errnum`, with `context` in front ("open x: ...").
  static Error FromErrno(int errnum, std::string_view context = {});

  // Returns "context: message" with this error as the cause.
  [[nodiscard]] Error Wrap(std::string_view context) const;

  const std::string& message() const;
  const char* what() const { return message().c_str(); }

  // True when this error or any cause carries `sentinel`.
  bool Is(const Sentinel& sentinel) const;
  // True when this error or any cause carries exactly `code`.
  bool Has(std::error_code code) const;
  // True when any system code in the chain is equivalent to `condition`
  // (std::errc::no_such_file_or_directory matches ENOENT and Windows' not-found codes).
  bool Has(std::errc condition) const;
  // The first system code in the chain, or an empty code.
  std::error_code code() const;
  // The first sentinel in the chain, or null.
  const Sentinel* sentinel() const;
  // The direct cause, or null.
  const Error* cause() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string message;
  const Sentinel* sentinel = nullptr;
  std::error_code code;
  std::unique_ptr<Error> cause;
};

inline const std::string& Error::message() const { return node_->message; }

inline bool Is(const Error& err, const Sentinel& sentinel) { return err.Is(sentinel); }

// True for the file system's not-exist error, whatever layer produced it.
inline bool IsNotFound(const Error& err) { return err.Has(std::errc::no_such_file_or_directory); }
inline bool IsExist(const Error& err) { return err.Has(std::errc::file_exists); }

// The result of a fallible operation: a value or an Error.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& b) : Base(b) {}                            // NOLINT
  Result(Base&& b) : Base(std::move(b)) {}                      // NOLINT
  Result(const Error& e) : Base(std::unexpect, e) {}            // NOLINT
  Result(Error&& e) : Base(std::unexpect, std::move(e)) {}      // NOLINT
  Result(const Sentinel& s) : Base(std::unexpect, Error(s)) {}  // NOLINT
};

namespace internal {
inline Error AddContext(Error e) { return e; }
inline Error AddContext(const Error& e, std::string_view context) { return e.Wrap(context); }
}  // namespace internal

}  // namespace kv

#define KV_CONCAT_INNER_(a, b) a##b
#define KV_CONCAT_(a, b) KV_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define KV_TRY(expr)                            \
  do {                                          \
    auto&& kv_try_result_ = (expr);             \
    if (!kv_try_result_) {                      \
      return std::move(kv_try_result_).error(); \
    }                                           \
  } while (false)

// Returns the error of `expr`, wrapped as "context: cause".
#define KV_TRY_CTX(expr, context)                  \
  do {                                             \
    auto&& kv_try_result_ = (expr);                \
    if (!kv_try_result_) {                         \
      return kv_try_result_.error().Wrap(context); \
    }                                              \
  } while (false)

// KV_ASSIGN_OR_RETURN(lhs, expr[, context]): assigns the value of `expr` to `lhs`
// or returns its error (wrapped with `context` when given).
#define KV_ASSIGN_OR_RETURN(lhs, expr, ...) \
  KV_ASSIGN_OR_RETURN_IMPL_(KV_CONCAT_(kv_assign_result_, __LINE__), lhs, expr, __VA_ARGS__)
#define KV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, ...)                                    \
  auto tmp = (expr);                                                                      \
  if (!tmp) {                                                                             \
    return ::kv::internal::AddContext(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                                       \
  lhs = std::move(*tmp)
