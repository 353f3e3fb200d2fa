// File system services that the portable code can't express.
#pragma once

#include <string>

namespace folvane::platform {

// Makes a new private folder (owner-only access) named `prefix` plus a unique
// suffix inside tempRoot(); throws folvane::Error on failure.
std::string makeTempDir(const std::string& prefix);

// Renames `from` to `to` unless `to` exists. Returns 0, EEXIST when the name
// is taken, or another errno value.
int renameNoReplace(const std::string& from, const std::string& to);

// Flushes a file's data to the disk; returns 0 or an errno value.
int syncFile(int fd);

// Flushes a file's data, and what it takes to read it back, to the disk;
// returns 0 or an errno value.
int syncData(int fd);

// Starts writing a file's data to the disk without waiting for it, so that
// a later syncData has less to wait for. A hint: failures are ignored.
void startSync(int fd) noexcept;

// Hands memory that the program has freed back to the system (after a large
// document has been worked on, the allocator would otherwise keep it).
void releaseFreeMemory() noexcept;

// Flushes a folder's entries (after a rename into it); errors are ignored
// because not every file system can do it.
void syncDir(const std::string& path) noexcept;

}  // namespace folvane::platform
