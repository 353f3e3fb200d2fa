// Pieces of the text layout that stand on their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace folvane {

// A character that lines may break before and after: the Han, Hiragana,
// Katakana and Hangul scripts, CJK punctuation and the full-width forms.
bool isCJK(char32_t c);

// Whether every character of `text` is white space (so an empty text is).
bool isBlank(std::u32string_view text);

// Calls `each` with the wrap tokens of `paragraph`, in order: each CJK
// character alone, runs of U+0020, and runs of anything else.
void forEachToken(std::u32string_view paragraph,
                  const std::function<void(std::u32string_view)>& each);

// The wrap tokens as a list.
std::vector<std::u32string> tokens(std::u32string_view paragraph);

// The text's characters, with every byte that is not part of a valid UTF-8
// sequence read as U+FFFD.
std::u32string decodeUtf8(std::string_view text);

}  // namespace folvane
