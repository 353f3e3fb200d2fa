/*
 * Finds the user's home, documents and temporary folders from the environment. documentsDir reads
 * the XDG_DOCUMENTS_DIR line of user-dirs.dirs, under XDG_CONFIG_HOME or else ~/.config, and
 * expands $HOME in its value.
 */
#include "core/platform/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "core/platform/unique_fd.h"

namespace folvane::platform {

namespace {
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Reads one value of user-dirs.dirs: NAME="..." with $HOME expanded. The
// file is written by xdg-user-dirs-update as shell assignments.
std::string userDir(const std::string& file, const std::string& key, const std::string& home) {
  std::string text;
  // A file that can't be opened leaves the text empty, and so the answer empty.
  if (UniqueFd source = UniqueFd::tryOpen(file, O_RDONLY)) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(source.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<size_t>(n));
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    // The key must be followed directly by "=", so a longer key or "KEY =" doesn't match; the
    // first matching line wins.
    if (line.compare(start, key.size() + 1, key + "=") != 0) continue;
    std::string value = line.substr(start + key.size() + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    std::string out;
    // With home "/home/u", "$HOME/Docs" gives "/home/u/Docs"; i skips one less than the match
    // because the loop adds one. A backslash keeps the next character as it is.
    for (size_t i = 0; i < value.size(); ++i) {
      if (value.compare(i, 5, "$HOME") == 0) {
        out += home;
        i += 4;
      } else if (value.compare(i, 7, "${HOME}") == 0) {
        out += home;
        i += 6;
      } else if (value[i] == '\\' && i + 1 < value.size()) {
        out += value[++i];
      } else {
        out += value[i];
      }
    }
    return out;
  }
  return {};
}
}  // namespace

std::string homeDir() { return env("HOME"); }

std::string documentsDir() {
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = homeDir();
    // Without either variable there is no file to read.
    if (home.empty()) return {};
    config = home + "/.config";
  }
  // With XDG_CONFIG_HOME set but HOME unset, $HOME expands to empty text.
  return userDir(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR", homeDir());
}

std::string tempRoot() {
  std::string dir = env("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
}

}  // namespace folvane::platform
