// Start-up: the page token, the default output folder, the loopback server,
// then the window (or, serve-only, just the page address on standard output).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/router.h"
#include "app/server.h"
#include "app/startup.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/platform/folders.h"
#include "core/platform/process.h"
#include "core/platform/random.h"
#include "core/settings.h"

namespace folvane {

namespace {
[[noreturn]] void fatal(const std::string& text) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::exit(1);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}
}  // namespace

std::string makePageToken() {
  unsigned char bytes[16];
  platform::fillRandom(bytes, sizeof bytes);
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += digits[byte >> 4];
    token += digits[byte & 15];
  }
  return token;
}

std::string defaultOutDir() {
  std::string configured = env("FOLVANE_OUT_DIR");
  if (!configured.empty()) return configured;
  std::string documents = platform::documentsDir();
  if (documents.empty()) documents = joinPath(platform::homeDir(), "Documents");
  return joinPath(documents, "Folvane");
}

int runProgram() {
  // A client that leaves mid-reply must not end the process; programs
  // started later get their signals back at the defaults.
  std::signal(SIGPIPE, SIG_IGN);
  platform::raiseOpenFileLimit();
  Settings values;
  try {
    values.pageToken = makePageToken();
  } catch (const std::exception& failure) {
    fatal(failure.what());
  }
  values.defaultOutDir = defaultOutDir();
  std::error_code ignored;
  std::filesystem::create_directories(values.defaultOutDir, ignored);
  initSettings(values);

  // Both live as long as the process: connections may still be running
  // when it ends, so nothing tears them down.
  const Router* router = new Router(newMux());
  Server* server = nullptr;
  try {
    server = new Server(*router);
  } catch (const std::exception& failure) {
    fatal(failure.what());
  }
  std::string url = "http://" + server->address() + "/?t=" + values.pageToken;
  try {
    server->startInBackground();
  } catch (const std::exception& failure) {
    fatal(failure.what());
  }

  if (!env("FOLVANE_SERVE_ONLY").empty()) {
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    serveForever();
  }
  int status = runUI(url);
  // Requests still running are abandoned: nothing is torn down under them,
  // and results are published through ".part" names, so no half-written
  // file appears under a final name.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace folvane

int main() { return folvane::runProgram(); }
