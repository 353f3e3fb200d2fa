// The built-in text renderer: plain text to an A4 PDF.
#pragma once

#include <cstdint>
#include <string>

namespace folvane {
// Pages are written as they are drawn. The finished file is then packed
// into object streams (about a third smaller), which reads all of it into
// memory at once: that is done only for files of up to `packLimit` bytes, so
// a longer text costs no more memory than the text itself.
inline constexpr std::uintmax_t defaultPackLimit = std::uintmax_t{8} << 20;

// Renders `text` (UTF-8, "\n" as its only line break, no other control
// characters) as an A4 PDF at `outPath`, titled `title`, in the font profile
// "Sans", "Serif" or "Mono", at `size` points (6 to 36). Returns how many
// characters no font covers and were drawn as "?". Throws folvane::Error on
// failure; the file at outPath may then be missing or incomplete.
int renderTextPDF(const std::string& title, const std::string& text, const std::string& profile,
                  const std::string& outPath, double size,
                  std::uintmax_t packLimit = defaultPackLimit);

}  // namespace folvane
