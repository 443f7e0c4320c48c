/*
 * Joins the elements of a list into one bracketed text.
 */
#include "internal/logx/value.h"

namespace kv::logx {

Value::Value(std::span<const std::string> list) {
  // Two brackets and a blank per element: "a" and "bc" reserve 7 for "[a bc]".
  std::size_t size = 2 + list.size();
  for (const auto& item : list) size += item.size();
  std::string text;
  text.reserve(size);
  text.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text.append(list[i]);
  }
  text.push_back(']');
  text_ = std::move(text);
}

}  // namespace kv::logx
