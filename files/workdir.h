// A request's private working folder.
#pragma once

#include <string>

namespace folvane {

// Owns a new folder "<prefix>*" in the temporary folder and removes it, with
// everything inside, when destroyed.
class WorkDir {
 public:
  // Throws folvane::Error when the folder can't be made.
  static WorkDir create(const std::string& prefix);

  WorkDir() = default;
  WorkDir(WorkDir&& other) noexcept;
  WorkDir& operator=(WorkDir&& other) noexcept;
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir();

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const;

 private:
  explicit WorkDir(std::string path) : path_(std::move(path)) {}
  void remove() noexcept;
  std::string path_;
};

}  // namespace folvane
