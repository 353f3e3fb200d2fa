// Path and file-name text rules shared by intake, naming and start-up.
#pragma once

#include <string>
#include <string_view>

namespace folvane {

// Joins with "/" and cleans the result: no doubled or trailing separators,
// "." and ".." elements resolved lexically.
std::string joinPath(const std::string& folder, const std::string& name);
std::string cleanPath(const std::string& path);

// The text from the last "." to the end, provided no "/" or "\" follows that
// dot; empty otherwise. Names from browsers may carry either separator.
std::string extensionOf(const std::string& name);

// The last element after "/" or "\".
std::string lastElement(const std::string& name);

// Unicode simple lower-casing of UTF-8 text (invalid bytes kept as they are).
std::string lowerCase(const std::string& text);

bool equalsIgnoringCase(const std::string& a, const std::string& b);

// %XX escapes decoded (a malformed one stays as it is); in a URL query a
// "+" also stands for a blank.
enum class PlusSign { literal, blank };
std::string percentDecoded(std::string_view text, PlusSign plus = PlusSign::literal);

// Decodes the UTF-8 sequence at text[at] into `code`; returns its length, or
// 0 when the bytes there are not valid UTF-8.
size_t decodeUtf8(std::string_view text, size_t at, char32_t& code);
void encodeUtf8(char32_t code, std::string& out);

}  // namespace folvane
