// Start-up: the page token, the default output folder, the loopback server,
// then the window (or, serve-only, just the page address on standard output).
#include <dlfcn.h>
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
#include "app/window.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/platform/desktop.h"
#include "core/platform/folders.h"
#include "core/platform/process.h"
#include "core/platform/random.h"
#include "core/platform/shell.h"
#include "core/settings.h"
#include "ui/resources.h"

namespace folvane {

namespace {
// One dated line on standard error.
void logLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

[[noreturn]] void fatal(const std::string& text) {
  logLine(text);
  std::exit(1);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}
}  // namespace

std::string makePageToken() { return platform::randomHex(16); }

std::string defaultOutDir() {
  std::string configured = env("FOLVANE_OUT_DIR");
  if (!configured.empty()) return configured;
  std::string documents = platform::documentsDir();
  if (documents.empty()) documents = joinPath(platform::homeDir(), "Documents");
  return joinPath(documents, "Folvane");
}

void serveForever() {
  for (;;) pause();
}

namespace {

// The window module beside the program (the build folder), else in the
// program's library folder as installed. Only these two places: never a
// search path the environment could point elsewhere.
ShowWindow* loadWindow() {
  std::error_code failed;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) {
    logLine("no window: can't find the program's own folder: " + failed.message());
    return nullptr;
  }
  std::filesystem::path folder = program.parent_path();
  std::string reasons;
  for (const std::filesystem::path& module :
       {folder / windowModuleName, folder / FOLVANE_BIN_TO_LIB / "folvane" / windowModuleName}) {
    if (!std::filesystem::exists(module, failed)) continue;
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      reasons += std::string(reasons.empty() ? "" : "; ") + dlerror();
      continue;
    }
    // Stays loaded as long as the process.
    if (void* entry = dlsym(handle, showWindowSymbol)) return reinterpret_cast<ShowWindow*>(entry);
    reasons += std::string(reasons.empty() ? "" : "; ") + module.string() + " has no entry point";
  }
  logLine("no window: " +
          (reasons.empty() ? std::string(windowModuleName) + " not found" : reasons));
  return nullptr;
}

bool openPageInBrowser(const char* url) { return platform::openInBrowser(url); }

}  // namespace

int runUI(const std::string& url) {
  if (ShowWindow* show = loadWindow()) {
    // Lent to the window for the rest of the process.
    auto* host = new WindowHost;
    host->url = url.c_str();
    if (const ui::Resource* logo = ui::findResource("logo.svg")) {
      host->logo = logo->data;
      host->logoSize = logo->size;
    }
    host->folderDialogTitle = platform::folderDialogTitle;
    host->openInBrowser = openPageInBrowser;
    host->setFolderDialog = platform::setFolderDialog;
    if (show(host) == windowClosed) return 0;
  }
  platform::openInBrowser(url);
  serveForever();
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
