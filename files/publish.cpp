#include "files/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "core/paths.h"
#include "core/platform/files.h"
#include "core/platform/unique_fd.h"
#include "core/reply.h"
#include "files/fileio.h"
#include "files/naming.h"
#include "files/pdfcheck.h"

namespace folvane {

Error saveErr(const std::string& folder, const std::string& cause) {
  return Error("couldn't save to " + folder +
               ". Check that the folder exists, you can write to it and the disk isn't full. (" +
               cause + ")");
}

namespace {
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Renames `source` to `destination` without replacing anything, or copies it
// through a part file across file systems (the copy is flushed as it is
// made). Returns whether it was renamed: a renamed file's data is only as
// safe on disk as it was before the rename.
bool move(const std::string& source, const std::string& destination) {
  int err = platform::renameNoReplace(source, destination);
  if (err == 0) return true;
  if (err == EEXIST) throw NameTaken("file exists: " + destination);

  platform::UniqueFd input = platform::UniqueFd::open(source, O_RDONLY);
  std::string part = destination + ".part";
  writeFileFrom(part, input.get(), CreateMode::exclusive);
  err = platform::renameNoReplace(part, destination);
  if (err != 0) {
    unlink(part.c_str());
    if (err == EEXIST) throw NameTaken("file exists: " + destination);
    throw systemError("rename " + part, destination, err);
  }
  return false;
}
}  // namespace

void moveFile(const std::string& source, const std::string& destination) {
  // A rename keeps the data where it is; flush it first so that a crash
  // right after the move can't leave an empty file under the new name.
  if (platform::UniqueFd file = platform::UniqueFd::tryOpen(source, O_RDONLY))
    platform::syncFile(file.get());
  move(source, destination);
  platform::syncDir(folderOf(destination));
}

Publisher::~Publisher() {
  if (!kept_) rollback();
}

namespace {
void checkResult(const std::string& source, const std::string& destination) {
  std::string shown = lastElement(destination);
  struct stat info;
  if (stat(source.c_str(), &info) != 0)
    throw Error("the converter produced no output for " + shown);
  if (info.st_size == 0) throw Error("the converter produced an empty file for " + shown);
  if (!equalsIgnoringCase(extensionOf(destination), ".pdf")) return;
  int pages = 0;
  try {
    pages = pdf::pageCount(source);
  } catch (...) {
    pages = 0;
  }
  if (pages < 1)
    throw Error("the result for " + shown + " didn't pass a PDF check, so it wasn't saved");
}
}  // namespace

std::string Publisher::add(const std::string& source, const std::string& folder,
                           const std::string& name) {
  std::string destination = uniquePath(folder, name);
  checkResult(source, destination);
  // The data starts on its way to the disk now; commit() waits for it.
  if (platform::UniqueFd file = platform::UniqueFd::tryOpen(source, O_RDONLY))
    platform::startSync(file.get());
  for (int attempt = 0;; ++attempt) {
    bool renamed = false;
    try {
      renamed = move(source, destination);
    } catch (const NameTaken&) {
      // Another writer took the name between the probe and the move.
      if (attempt >= 1000) throw saveErr(folderOf(destination), "no free name for " + name);
      destination = uniquePath(folder, name);
      continue;
    } catch (const Error& failure) {
      throw saveErr(folderOf(destination), failure.message());
    }
    files_.push_back(destination);
    if (renamed) unsynced_.push_back(destination);
    return destination;
  }
}

std::string Publisher::makeSubfolder(const std::string& parent, const std::string& name) {
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  for (int attempt = 0;; ++attempt) {
    std::string folder = uniquePath(parent, name);
    if (::mkdir(folder.c_str(), 0755) == 0) {
      dirs_.push_back(folder);
      return folder;
    }
    int err = errno;
    if (err == EEXIST && attempt < 1000) continue;
    throw saveErr(folder, systemError("mkdir", folder, err).message());
  }
}

void Publisher::mkdir(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error))
    throw saveErr(folder, "mkdir " + folder + ": " + (error ? error.message() : "not a folder"));
  dirs_.push_back(folder);
}

void Publisher::rollback() noexcept {
  for (const std::string& file : files_) unlink(file.c_str());
  for (auto dir = dirs_.rbegin(); dir != dirs_.rend(); ++dir) rmdir(dir->c_str());
  files_.clear();
  dirs_.clear();
  unsynced_.clear();
}

namespace {
// Flushes the data of `unsynced`, then every folder that gained an entry:
// the folders of `published`, the folders made and the folders they were
// made in. Returns the first failure to flush a file's data.
std::optional<Error> flushAll(const std::vector<std::string>& unsynced,
                              const std::vector<std::string>& published,
                              const std::vector<std::string>& made) {
  std::optional<Error> failure;
  std::set<std::string> folders;
  for (const std::string& file : published) folders.insert(folderOf(file));
  for (const std::string& file : unsynced) {
    platform::UniqueFd fd = platform::UniqueFd::tryOpen(file, O_RDONLY);
    int err = fd ? platform::syncData(fd.get()) : errno;
    if (err != 0 && !failure)
      failure = saveErr(folderOf(file), systemError("sync", file, err).message());
  }
  for (const std::string& dir : made) {
    folders.insert(dir);
    folders.insert(folderOf(dir));
  }
  for (const std::string& folder : folders) platform::syncDir(folder);
  return failure;
}
}  // namespace

void Publisher::commit() {
  if (kept_) return;
  std::optional<Error> failure = flushAll(unsynced_, files_, dirs_);
  if (failure) throw *failure;
  unsynced_.clear();
  kept_ = true;
}

void Publisher::keep() noexcept {
  if (kept_) return;
  try {
    flushAll(unsynced_, files_, dirs_);
  } catch (...) {
    // Out of memory while gathering the folders: what is published stays.
  }
  unsynced_.clear();
  kept_ = true;
}

void replyResult(Reply& reply, Publisher& publisher, const std::string& dir,
                 const std::string& note) {
  Result result{publisher.files(), dir, note};
  publisher.commit();
  jsonOut(reply, toJson(result));
}

}  // namespace folvane
