// Moving results into the user's folder, all or nothing.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "files/fileio.h"

namespace folvane {

// "couldn't save to <folder>. Check that the folder exists, you can write to
// it and the disk isn't full. (<cause>)"
Error saveErr(const std::string& folder, const std::string& cause);

// Moves `source` to `destination` without ever replacing a file: a rename,
// or across file systems a copy through "<destination>.part" that is renamed
// into place once complete and flushed. Throws NameTaken when the name (or its
// ".part" name) exists, folvane::Error for other failures; leaves no part file
// or destination behind when it fails. The source stays where it was unless
// renamed.
void moveFile(const std::string& source, const std::string& destination);

// One request's publications into the target folder. Whatever it published
// is taken back by rollback(), and by the destructor unless commit() or
// keep() was called, so a request that fails on any path leaves the target
// folder as it was. The published files reach the disk together, in
// commit(), which the reply waits for.
class Publisher {
 public:
  Publisher() = default;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  ~Publisher();

  // Checks `source` (exists, not empty, and for a ".pdf" name at least one
  // page) and moves it into `folder` under uniquePath(folder, name); when
  // another writer takes that name first, the next free one is used. Throws
  // folvane::Error with the user's message; a failed add moves nothing.
  // Returns the published path.
  std::string add(const std::string& source, const std::string& folder, const std::string& name);

  // Makes a new subfolder uniquePath(parent, name) (never one that exists
  // already) and returns its path.
  std::string makeSubfolder(const std::string& parent, const std::string& name);

  // Creates `folder` with its missing parents; remembered for rollback.
  void mkdir(const std::string& folder);

  // Removes every published file, then every folder made, newest first and
  // only when empty. Never fails.
  void rollback() noexcept;

  // Flushes everything published to the disk (each file's data, then each
  // folder that gained an entry, once) and keeps it. Throws saveErr when a
  // file can't be flushed; what was published then stays until rollback()
  // or the destructor takes it back.
  void commit();

  // The request succeeded: what was published stays. Flushes as commit()
  // does, but can't report a failure; prefer commit().
  void keep() noexcept;

  const std::vector<std::string>& files() const { return files_; }

 private:
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;
  std::vector<std::string> unsynced_;  // published, data not yet flushed
  bool kept_ = false;
};

// Answers a finished conversion with its `result` (the published files,
// `dir` and `note`); what was published stays.
void replyResult(Reply& reply, Publisher& publisher, const std::string& dir,
                 const std::string& note);

}  // namespace folvane
