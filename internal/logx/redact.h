#pragma once

#include <string>
#include <string_view>

namespace kv::logx {

// Returns `text` with the value after every secret's keyword replaced by "***".
//
// A keyword is "password", "passwd", "secret", "token", or "master" and "key" joined
// by nothing, one underscore, one blank or one hyphen, in any letter case; it may end
// a longer word ("xtoken") but must be followed directly by the separator: an
// optional quote, white space, "=" or ":", white space and an optional opening quote.
// White space is blank, tab, line feed, carriage return and form feed. A quote may
// be written escaped (a run of backslashes before '"'), as it is inside a quoted
// form, so that the rule finds the same secrets in a line that quotes texts.
//
// After an opening quote the value runs to the closing quote of the same escape
// depth (a quote escaped deeper is part of the value) and is masked entirely, the
// quotes kept: password="correct horse" gives password="***". Without an opening
// quote, or when no closing quote follows before the quoted text that holds it
// ends, the value is the longest run of characters other than white space, ',',
// '"', '\'', ';' and '}'. An empty value is no match.
//
// Masked text keeps its form: Redact(Redact(t)) == Redact(t), and the quoted form
// of a masked text (Quote, applied any number of times) passes through Redact
// unchanged, so that masking each value and then the whole line that quotes it
// agree. To that end, inside a quoted form the escapes of white space and of the
// quote (backslash and t, n, r, f or '"') end an unquoted value that follows an
// escaped opening quote; such escapes right after a separator count as separator
// when a quote or "***" follows them, and as an empty value when the value ends
// there; and an unquoted value that begins with "***" and a backslash is "***".
//
// Thread-safe; the pattern is compiled once.
std::string Redact(std::string_view text);

}  // namespace kv::logx
