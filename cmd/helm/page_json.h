#pragma once

#include <string_view>

#include "cmd/helm/app.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/settings.h"

// Strict decoding of the page's request bodies: a key that the record does not
// have is an error, also inside nested records; key names match without regard to
// case, as elsewhere.
namespace kv::helm {

// Decode the first JSON value of `body` into the record. Errors: "JSON: " and the
// parser's or decoder's text, e.g. `JSON: json: unknown field "extra"`.
Result<saveInput> DecodeSaveInput(std::string_view body);
Result<startInput> DecodeStartInput(std::string_view body);
Result<warningInput> DecodeWarningInput(std::string_view body);
Result<credentialRequest> DecodeCredentialRequest(std::string_view body);
Result<config::Command> DecodeCommand(std::string_view body);

}  // namespace kv::helm
