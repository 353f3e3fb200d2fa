/*
 * Handles the Text to PDF route: each upload is decoded, cleaned and converted. Text that needs
 * shaping goes through the print engine; other text, or text the print engine fails on, goes to
 * the built-in renderer, and each result is added to one Publisher. The size and font form values
 * fall back to 11 points and Sans, and the reply's summary counts files read as Windows-1252 and
 * characters drawn as "?".
 */
#include "textpdf/text_to_pdf.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/platform/unique_fd.h"
#include "files/fileio.h"
#include "files/intake.h"
#include "files/naming.h"
#include "files/publish.h"
#include "textpdf/browser.h"
#include "textpdf/decode.h"
#include "textpdf/render.h"

namespace folvane {

namespace {

constexpr double defaultFontSize = 11;

// Anything that is not wholly a number from 6 to 36 gives 11: "12" and "+12" give 12, while "12pt"
// and "40" give 11.
double fontSizeOf(const std::string& value) {
  std::string_view text = value;
  // A leading plus is a number's sign like any other.
  if (text.starts_with('+')) text.remove_prefix(1);
  double size = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return defaultFontSize;
  }
  // NaN fails both comparisons.
  return size >= 6 && size <= 36 ? size : defaultFontSize;
}

std::string profileOf(const std::string& value) {
  // Any other value, the empty one included, gives Sans.
  return value == "Serif" || value == "Mono" ? value : "Sans";
}

void writeWholeFile(const std::string& path, const std::string& bytes) {
  // Owner-only, and truncated so an existing file is overwritten whole.
  platform::UniqueFd file = platform::UniqueFd::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  writeAll(file.get(), bytes.data(), bytes.size(), path);
  file.close(path);
}

// One file of the request, ready to convert.
struct TextFile {
  std::string title;
  std::string text;
  std::string pdfPath;
  std::string htmlPath;
};

// The print engine's attempt; any failure only means the built-in renderer
// takes over, so none is reported.
bool printed(const Deadline& deadline, const TextFile& file, const std::string& profile,
             double size, const std::string& profileDir) {
  std::string browser = findBrowser();
  if (browser.empty()) return false;
  try {
    writeWholeFile(file.htmlPath, textHTML(file.title, file.text, fontStacks().at(profile), size));
    printToPDF(deadline, browser, file.htmlPath, file.pdfPath, profileDir);
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::string summary(size_t converted, int windows1252, long long missing) {
  std::string note = std::to_string(converted) + " text file(s) converted";
  if (windows1252 >= 1) {
    note += " \u00B7 " + std::to_string(windows1252) +
            " file(s) weren't UTF-8 and were read as Western (Windows-1252). Save as UTF-8 if "
            "characters look wrong";
  }
  if (missing > 0) {
    note += " \u00B7 " + std::to_string(missing) +
            " character(s) have no font on this PC and show as ?";
  }
  return note;
}

}  // namespace

void handleTextToPDF(Reply& reply, const Request& request) {
  Uploads uploads = saveUploads(request);
  double size = fontSizeOf(uploads.value(request, "fontSize"));
  std::string profile = profileOf(uploads.value(request, "font"));
  Deadline deadline = convCtx(request);
  std::string folder = targetDir(request, uploads);
  Publisher publisher;
  std::string profileDir = uploads.dir.file("profile");

  int windows1252 = 0;
  long long missing = 0;
  for (size_t i = 0; i < uploads.paths.size(); ++i) {
    const std::string& name = uploads.names[i];
    DecodedText decoded = decodeText(readWholeFile(uploads.paths[i]));
    if (decoded.windows1252) ++windows1252;
    TextFile file{baseName(name), cleanText(decoded.text),
                  uploads.dir.file("t" + std::to_string(i) + ".pdf"),
                  uploads.dir.file("t" + std::to_string(i) + ".html")};
    // Frees the decoded copy, so only the cleaned text stays in memory while converting.
    decoded = {};

    // Short-circuit: the browser is tried only for text that needs shaping. The built-in path
    // first removes anything the print attempt left at pdfPath.
    if (!needsShaping(file.text) || !printed(deadline, file, profile, size, profileDir)) {
      std::error_code ignored;
      std::filesystem::remove_all(file.pdfPath, ignored);
      try {
        missing += renderTextPDF(file.title, file.text, profile, file.pdfPath, size);
      } catch (...) {
        // The failure is rethrown with the file's name in front, and replyResult is then never
        // reached.
        throw wrapCurrent("couldn't convert " + quote(name) + ": ");
      }
    }
    publisher.add(file.pdfPath, folder, file.title + ".pdf");
  }

  // The count is of files added to the publisher, one per upload.
  replyResult(reply, publisher, folder, summary(publisher.files().size(), windows1252, missing));
}

}  // namespace folvane
