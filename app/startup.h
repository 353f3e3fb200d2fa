// Pieces of start-up that tests and the window code share.
#pragma once

#include <string>

namespace folvane {

// 32 lower-case hexadecimal digits from 16 random bytes.
std::string makePageToken();

// FOLVANE_OUT_DIR when set and not empty, else "Folvane" in the documents
// folder (or in HOME/Documents, or in a relative "Documents").
std::string defaultOutDir();

// Shows the page to the user and returns the process's exit status.
int runUI(const std::string& url);

// Blocks the calling thread for good.
[[noreturn]] void serveForever();

}  // namespace folvane
