/*
 * Locates a browser executable, builds the HTML page it prints and the file URL that names the
 * page, and runs the browser headless to print that page to PDF. findBrowser takes the candidates
 * in order, searching PATH for bare names. textHTML escapes the title and text into a fixed A4
 * layout. printToPDF starts the browser with its own profile folder and waits under a time limit
 * tied to the caller's deadline. It judges success by the PDF file rather than by the exit status.
 */
#include "textpdf/browser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "core/error.h"
#include "core/platform/process.h"
#include "files/fileio.h"

namespace folvane {

const std::vector<std::string>& browserCandidates() {
  static const std::vector<std::string> candidates = {
      "microsoft-edge",
      "microsoft-edge-stable",
      "google-chrome",
      "google-chrome-stable",
      "chromium",
      "chromium-browser",
      "/opt/microsoft/msedge/msedge",
      "/opt/google/chrome/chrome",
      "/usr/lib/chromium/chromium",
  };
  return candidates;
}

bool fileExists(const std::string& path) {
  struct stat info {};
  // Anything that is not a folder counts, including a device or a pipe.
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

namespace {
bool executableFile(const std::string& path) {
  struct stat info {};
  // Needs a regular file that access() reports as executable, so a folder with the execute bit
  // does not count.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string folders = path;
  // The loop still runs when start equals the length, so a trailing empty entry is reached and
  // skipped like any other empty or relative one: with PATH "/usr/bin:bin:" only /usr/bin is
  // tried.
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    start = end + 1;
    // A relative folder would make the program depend on where it was started.
    if (folder.empty() || folder.front() != '/') continue;
    // A separator is added only when the folder lacks one.
    std::string candidate = folder + (folder.back() == '/' ? "" : "/") + name;
    if (executableFile(candidate)) return candidate;
  }
  return {};
}
}  // namespace

std::string findBrowser(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (candidate.find('/') == std::string::npos) {
      std::string found = onPath(candidate);
      if (!found.empty()) return found;
    } else if (executableFile(candidate)) {
      return candidate;
    }
  }
  return {};
}

const std::map<std::string, std::string>& fontStacks() {
  static const std::map<std::string, std::string> stacks = {
      {"Sans",
       "\"Segoe UI\", Arial, \"Noto Sans\", \"Microsoft YaHei UI\", \"Yu Gothic UI\", "
       "\"Malgun Gothic\", \"Nirmala UI\", sans-serif"},
      {"Serif",
       "\"Times New Roman\", \"Noto Serif\", \"SimSun\", \"Yu Mincho\", \"Batang\", serif"},
      {"Mono", "Consolas, \"Courier New\", \"Noto Sans Mono\", \"MS Gothic\", monospace"},
  };
  return stacks;
}

namespace {
std::string escapeHTML(const std::string& text) {
  std::string out;
  // An extra eighth is reserved for the longer entities.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unifiedLineEnds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    // Both "\r\n" and a lone "\r" become one "\n", so "a\r\r\nb" gives "a\n\nb".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out += '\n';
  }
  return out;
}

// One digit after the point, in every locale; an exact tie goes to the even
// digit because the conversion rounds the binary value exactly.
std::string oneDecimal(double value) {
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  // to_chars fails only when the digits overflow the buffer, as for 1e100, which then prints at
  // 11.0 points.
  if (error != std::errc()) return "11.0";
  return std::string(buffer, end);
}
}  // namespace

std::string textHTML(const std::string& title, const std::string& text,
                     const std::string& fontFamily, double size) {
  // fontFamily is inserted into the style as it stands, so it must already be a CSS font-family
  // list.
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escapeHTML(title) +
         "</title><style>\n@page{size:A4;margin:20mm}\nhtml,body{margin:0;background:#fff;"
         "color:#000}\nbody{font-family:" +
         fontFamily + ";font-size:" + oneDecimal(size) +
         "pt;line-height:1.45}\n.t{white-space:pre-wrap;overflow-wrap:anywhere;unicode-bidi:"
         "plaintext;text-align:start;tab-size:4}\n</style></head><body><div class=\"t\">" +
         escapeHTML(unifiedLineEnds(text)) + "</div></body></html>";
}

std::string fileURL(const std::string& path) {
  std::string slashed = path;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  if (slashed.empty() || slashed.front() != '/') slashed.insert(0, "/");
  static const std::string kept = "-_.~$&+,/:;=@";
  static const char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // Each byte outside ASCII letters, digits and kept is written as %XX. A space gives %20, and
  // each byte of a UTF-8 character is encoded separately.
  for (char c : slashed) {
    auto byte = static_cast<unsigned char>(c);
    bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                 (byte >= '0' && byte <= '9') || kept.find(c) != std::string::npos;
    if (plain) {
      url += c;
    } else {
      url += '%';
      url += hex[byte >> 4];
      url += hex[byte & 0x0F];
    }
  }
  return url;
}

namespace {
// The end of a failed browser's output that goes into the message.
constexpr size_t failureDetail = 300;
// Enough of the end of a chatty browser's output to trim and cut from.
constexpr size_t outputKept = 64 * 1024;

std::string trimmedTail(const std::string& output) {
  size_t first = output.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  size_t last = output.find_last_not_of(" \t\n\r\f\v");
  std::string trimmed = output.substr(first, last - first + 1);
  // Keeps only the last failureDetail characters after trimming.
  if (trimmed.size() > failureDetail) trimmed.erase(0, trimmed.size() - failureDetail);
  return trimmed;
}
}  // namespace

void printToPDF(const Deadline& deadline, const std::string& browser, const std::string& htmlPath,
                const std::string& pdfPath, const std::string& profileDir,
                Deadline::Clock::duration limit) {
  // Ends when limit passes or when the caller's deadline ends, whichever comes first.
  Deadline print(limit, [&deadline] { return deadline.ended(); });
  std::vector<std::string> argv = {
      browser,
      "--headless",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--user-data-dir=" + profileDir,
      "--no-pdf-header-footer",
      "--print-to-pdf-no-header",
      "--print-to-pdf=" + pdfPath,
  };
  // Chromium refuses to start as root inside its sandbox.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back(fileURL(htmlPath));

  std::string cause, output;
  try {
    platform::Process program = platform::Process::start(argv);
    // Only the last outputKept bytes of the output are kept.
    platform::Process::Outcome outcome =
        program.wait(print, outputKept, platform::Process::Keep::last);
    output = std::move(outcome.output);
    if (!outcome.exited) {
      cause = "ended by a signal";
    } else if (outcome.exitCode != 0) {
      cause = "exit status " + std::to_string(outcome.exitCode);
    }
  } catch (const Error& failure) {
    // A failure to start or wait becomes the cause, so the PDF check below still runs.
    cause = failure.message();
  }
  // A timeout is reported even when a PDF was written.
  if (print.ended()) throw Error("the print engine took too long");
  // A non-empty PDF counts as success, whatever cause was recorded.
  if (fileSize(pdfPath) > 0) return;
  if (cause.empty()) cause = "no PDF was produced";
  throw Error("the print engine failed: " + cause + " " + trimmedTail(output));
}

}  // namespace folvane
