// Process-wide values settled at start-up, before the server runs, and only
// read afterwards.
#pragma once

#include <string>

namespace folvane {

struct Settings {
  std::string pageToken;      // 32 lower-case hexadecimal digits
  std::string defaultOutDir;  // where results go unless a request names a folder
};

// Called once by start-up before serving begins.
void initSettings(Settings settings);
const Settings& settings();

// The version, "1.0.1": written once, in the top CMakeLists.txt, which also
// gives it to the Debian package.
const char* version();

}  // namespace folvane
