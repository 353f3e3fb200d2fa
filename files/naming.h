// Safe and free names for results.
#pragma once

#include <string>

namespace folvane {

// A non-empty file name without extension, taken from the last element of a
// name or path, with characters that can't stand in a file name replaced.
std::string baseName(const std::string& name);

// The first of "folder/name", "folder/stem (2).ext", "folder/stem (3).ext", ...
// that names nothing, and has no ".part" file beside it, at the time of the
// call. A name longer than file systems take is shortened at a character
// boundary, from the end of its part before the last " - ", so that a
// result keeps its " - merged" and its extension. Throws folvane::Error (a
// save failure) when no free name turns up after very many tries.
std::string uniquePath(const std::string& folder, const std::string& name);

}  // namespace folvane
