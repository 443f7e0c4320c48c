#pragma once

#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"

namespace kv::logx {

// The text form of a log key or value: a text unchanged, an error its message, an
// integer in decimal, a boolean as true or false, a list of texts in square brackets
// with its elements separated by blanks. Built implicitly from those types so that
// callers pass them straight to the level operations of Logger.
class Value {
 public:
  Value(std::string_view text) : text_(text) {}          // NOLINT
  Value(const char* text) : text_(text ? text : "") {}   // NOLINT
  Value(const std::string& text) : text_(text) {}        // NOLINT
  Value(std::string&& text) : text_(std::move(text)) {}  // NOLINT
  Value(bool b) : text_(b ? "true" : "false") {}         // NOLINT
  template <std::integral Int>
  requires(!std::same_as<Int, bool> && !std::same_as<Int, char> && !std::same_as<Int, char8_t> &&
           !std::same_as<Int, char16_t> && !std::same_as<Int, char32_t> &&
           !std::same_as<Int, wchar_t>) Value(Int n)
      : text_(std::to_string(n)) {}                  // NOLINT
  Value(const Error& err) : text_(err.message()) {}  // NOLINT
  Value(std::span<const std::string> list);          // NOLINT
  // Kept from turning silently into a boolean: format these explicitly.
  template <std::floating_point Float>
  Value(Float) = delete;
  template <class T>
  Value(const T*) = delete;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace kv::logx
