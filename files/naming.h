// Safe and free names for results.
#pragma once

#include <string>

namespace folvane {

// A non-empty file name without extension, taken from the last element of a
// name or path, with characters that can't stand in a file name replaced.
std::string baseName(const std::string& name);

// The first of "folder/name", "folder/stem (2).ext", "folder/stem (3).ext", ...
// that names nothing at the time of the call. Throws folvane::Error (a save
// failure) when no free name turns up after very many tries.
std::string uniquePath(const std::string& folder, const std::string& name);

}  // namespace folvane
