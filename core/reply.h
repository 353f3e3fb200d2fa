// How every route answers: JSON success replies, the error reply, and the
// `result` record of a finished conversion.
#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/http.h"

namespace folvane {

struct Result {
  std::vector<std::string> files;
  std::string dir;
  std::string note;  // left out of the reply when empty
};

nlohmann::ordered_json toJson(const Result& result);

// The JSON text of a value with <, >, &, U+2028 and U+2029 escaped, no
// indentation, invalid UTF-8 replaced by U+FFFD, and a line break at the end.
std::string jsonText(const nlohmann::ordered_json& value);

// Status 200 with the JSON of `value`.
void jsonOut(Reply& reply, const nlohmann::ordered_json& value);

// Status 400 with {"error": message}; a body-limit error anywhere in the
// chain gives the too-large sentence instead of its own text.
void jsonErr(Reply& reply, const std::exception& error);
void jsonErr(Reply& reply, const std::string& message);

// A byte count for people: "%d B", "%.0f KB", "%.1f MB" or "%.1f GB".
std::string human(std::int64_t bytes);

}  // namespace folvane
