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
// form, so the rule finds the same secrets in a line that holds quoted texts.
//
// The value after an opening quote runs to the matching closing quote (one of the
// same escape depth; a quote escaped deeper is part of the value) and is masked
// entirely, the closing quote kept: password="correct horse" gives
// password="***". Without an opening quote, or when no closing quote follows, the
// value is the longest run of characters other than white space, ',', '"', '\'',
// ';' and '}'. An empty value is no match.
//
// Masked text stays as it is: Redact(Redact(t)) == Redact(t), and the quoted form of
// a masked text passes through Redact unchanged, so masking a value and then the
// whole line that quotes it agree. For this, an unquoted value that begins with
// "***" followed by a backslash ends after the "***" (the backslash begins the
// escape of the character that ended the value before quoting).
//
// Thread-safe; the pattern is compiled once.
std::string Redact(std::string_view text);

}  // namespace kv::logx
