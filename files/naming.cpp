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

// Anything other than "does not exist" counts as taken.
bool taken(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 || errno != ENOENT;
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
  std::string candidate = joinPath(folder, name);
  for (int number = 2; taken(candidate); ++number) {
    if (number > maxProbes) throw saveErr(folder, "no free name for " + name);
    candidate = joinPath(folder, stem + " (" + std::to_string(number) + ")" + extension);
  }
  return candidate;
}

}  // namespace folvane
