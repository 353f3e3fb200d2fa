// Packing a job's files into one zip archive.
#pragma once

#include <string>
#include <vector>

#include "jobs/registry.h"

namespace folvane {

// Writes every file, in order, into a new zip at `path`: one Deflate entry
// each under its display name, stamped with the local time its entry began
// (MS-DOS time and an extended timestamp), ZIP64 records where the classic
// limits are passed. The archive is written to disk as it is made. Throws
// folvane::Error; on failure no file is left at `path`.
void buildZip(const std::string& path, const std::vector<JobFile>& files);

// Whether an entry name needs general-purpose flag bit 11 (UTF-8): it holds
// a control character, a backslash or anything above U+007D.
bool zipNameFlagged(const std::string& name);

}  // namespace folvane
