// Where the user's folders and the temporary folder are.
#pragma once

#include <string>

namespace folvane::platform {

// The user's documents folder, or empty text when the system can't tell.
std::string documentsDir();

// The user's home folder, or empty text.
std::string homeDir();

// The folder for working folders.
std::string tempRoot();

}  // namespace folvane::platform
