/*
 * Owns one temporary folder made by platform::makeTempDir and deletes it with all its contents on
 * destruction or move-assignment. An empty path marks an instance that owns nothing, which is what
 * a moved-from object becomes.
 */
#include "files/workdir.h"

#include <filesystem>
#include <system_error>

#include "core/platform/files.h"

namespace folvane {

WorkDir WorkDir::create(const std::string& prefix) {
  return WorkDir(platform::makeTempDir(prefix));
}

WorkDir::WorkDir(WorkDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

WorkDir& WorkDir::operator=(WorkDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

WorkDir::~WorkDir() { remove(); }

std::string WorkDir::file(const std::string& name) const { return path_ + "/" + name; }

void WorkDir::remove() noexcept {
  if (path_.empty()) return;
  // Removal errors are dropped so that destruction and assignment never throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace folvane
