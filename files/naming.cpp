#include "files/naming.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/paths.h"
#include "files/publish.h"

namespace folvane {

namespace {
bool reserved(char32_t c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return c < 0x20;
  }
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The last element of a path, after any drive name such as C:.
std::string lastPathElement(std::string path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    path.erase(0, 2);
  if (path.empty()) return ".";
  while (path.size() > 1 && isSeparator(path.back())) path.pop_back();
  if (path.size() == 1 && isSeparator(path[0])) return path;
  return lastElement(path);
}

// A name is taken when it, or the part file a copy to it would use, exists
// or can't be examined. A part file left by a stopped copy blocks its name
// for good otherwise. A name the system finds too long isn't taken: the
// move then fails with that reason.
bool taken(const std::string& path) {
  for (const std::string& name : {path, path + ".part"}) {
    struct stat info;
    if (lstat(name.c_str(), &info) == 0) return true;
    if (errno != ENOENT && errno != ENAMETOOLONG) return true;
  }
  return false;
}

// The longest file name the file systems take, less room for ".part".
constexpr size_t nameLimit = 255 - 5;

// Cuts `text` to at most `bytes` bytes, at a character boundary.
std::string cutUtf8(const std::string& text, size_t bytes) {
  size_t end = 0;
  for (size_t at = 0; at < text.size();) {
    char32_t code = 0;
    size_t length = decodeUtf8(text, at, code);
    if (length == 0) length = 1;
    if (at + length > bytes) break;
    at += length;
    end = at;
  }
  return text.substr(0, end);
}

// `stem` + `number` + `extension` as a file name that fits the limit.
// Results are named "<upload name> - <what was done>": the upload's part
// gives way, so the suffix and the extension stay.
std::string fitted(const std::string& stem, const std::string& number,
                   const std::string& extension) {
  std::string name = stem + number + extension;
  if (name.size() <= nameLimit) return name;
  size_t tail = stem.rfind(" - ");
  if (tail == std::string::npos || tail == 0) tail = stem.size();
  std::string kept = stem.substr(tail) + number + extension;
  if (kept.size() >= nameLimit)
    return cutUtf8(stem, nameLimit - number.size() - extension.size()) + number + extension;
  std::string base = cutUtf8(stem.substr(0, tail), nameLimit - kept.size());
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.pop_back();
  return base + kept;
}

constexpr int maxProbes = 100000;
}  // namespace

std::string baseName(const std::string& name) {
  std::string last = lastPathElement(name);
  std::string extension = extensionOf(name);
  if (!extension.empty() && last.size() >= extension.size() &&
      last.compare(last.size() - extension.size(), extension.size(), extension) == 0)
    last.erase(last.size() - extension.size());

  std::string clean;
  for (size_t i = 0; i < last.size();) {
    char32_t code = 0;
    size_t length = decodeUtf8(last, i, code);
    if (length == 0) {
      encodeUtf8(0xfffd, clean);
      ++i;
      continue;
    }
    if (reserved(code)) {
      clean += '_';
    } else {
      clean.append(last, i, length);
    }
    i += length;
  }
  while (!clean.empty() && (clean.back() == '.' || clean.back() == ' ')) clean.pop_back();
  return clean.empty() ? "document" : clean;
}

std::string uniquePath(const std::string& folder, const std::string& name) {
  std::string extension = extensionOf(name);
  std::string stem = name.substr(0, name.size() - extension.size());
  std::string candidate = joinPath(folder, fitted(stem, "", extension));
  for (int number = 2; taken(candidate); ++number) {
    if (number > maxProbes) throw saveErr(folder, "no free name for " + name);
    candidate = joinPath(folder, fitted(stem, " (" + std::to_string(number) + ")", extension));
  }
  return candidate;
}

}  // namespace folvane
