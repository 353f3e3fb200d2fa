#include "core/platform/desktop.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "core/platform/folders.h"
#include "core/platform/glib_owners.h"
#include "core/platform/process.h"

namespace folvane::platform {

namespace fs = std::filesystem;

const char* const folderDialogTitle = "Choose where Folvane saves files";

namespace {

// Long enough for a file manager that D-Bus has to start first.
constexpr int showItemsTimeoutMs = 5000;
constexpr std::size_t dialogOutputCap = 64 * 1024;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Absolute, so that the path can't read as an option or a web address.
fs::path absolutePath(const std::string& path) {
  std::error_code failed;
  fs::path absolute = fs::absolute(path, failed);
  return failed ? fs::path("/") / path : absolute;
}

fs::path nearestFolder(fs::path at) {
  std::error_code ignored;
  while (!fs::is_directory(at, ignored) && at.has_relative_path()) at = at.parent_path();
  return at;
}

void openFolder(const fs::path& folder) {
  if (!spawnDetached({"xdg-open", folder.string()})) throw Error("couldn't start xdg-open");
}

// The session bus's address as the desktop publishes it. GIO's own lookup
// would start dbus-launch when there is none; Folvane starts programs only
// through its process service.
std::string sessionBusAddress() {
  std::string address = env("DBUS_SESSION_BUS_ADDRESS");
  if (!address.empty()) return address;
  std::string runtime = env("XDG_RUNTIME_DIR");
  struct stat info {};
  std::string socket = runtime + "/bus";
  if (runtime.empty() || stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  GCharPtr escaped(g_dbus_address_escape_value(socket.c_str()));
  return "unix:path=" + std::string(escaped.get());
}

// One private connection to the session bus, closed when dropped.
class BusConnection {
 public:
  static std::optional<BusConnection> open() {
    std::string address = sessionBusAddress();
    if (address.empty()) return std::nullopt;
    GErrorOwner error;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(), flags, nullptr, nullptr, error.out());
    if (connection == nullptr) return std::nullopt;
    return BusConnection(connection);
  }

  BusConnection(BusConnection&& other) noexcept : connection_(std::move(other.connection_)) {}
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  BusConnection& operator=(BusConnection&&) = delete;
  ~BusConnection() {
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }

  GDBusConnection* get() const noexcept { return connection_.get(); }

 private:
  explicit BusConnection(GDBusConnection* connection) : connection_(connection) {}
  GObjectPtr<GDBusConnection> connection_;
};

// Asks the file manager to show `item` selected; false when none answered.
bool showItem(const fs::path& item) {
  GErrorOwner error;
  GCharPtr uri(g_filename_to_uri(item.c_str(), nullptr, error.out()));
  if (!uri) return false;
  std::optional<BusConnection> bus = BusConnection::open();
  if (!bus) return false;
  const gchar* uris[] = {uri.get(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus->get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, showItemsTimeoutMs, nullptr, error.out());
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

std::mutex dialogLock;
FolderDialog windowDialog;

FolderDialog currentDialog() {
  std::lock_guard<std::mutex> lock(dialogLock);
  return windowDialog;
}

// The program's answer is the folder and a line break.
std::string withoutLineBreak(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

void openPath(const std::string& path, bool select) {
  fs::path absolute = absolutePath(path);
  std::error_code ignored;
  // A missing item would only get an error from the file manager; its
  // nearest folder is the useful answer then.
  if (select && fs::exists(absolute, ignored) && showItem(absolute)) return;
  openFolder(nearestFolder(select ? absolute.parent_path() : absolute));
}

void setFolderDialog(FolderDialog dialog) {
  std::lock_guard<std::mutex> lock(dialogLock);
  windowDialog = std::move(dialog);
}

std::string chooseFolder() {
  if (FolderDialog dialog = currentDialog()) return dialog();
  std::vector<std::vector<std::string>> programs = {
      {"zenity", "--file-selection", "--directory", std::string("--title=") + folderDialogTitle},
      {"kdialog", "--title", folderDialogTitle, "--getexistingdirectory"},
  };
  std::string home = homeDir();
  if (!home.empty()) programs.back().push_back(home);
  std::optional<Error> notStarted;
  for (const auto& argv : programs) {
    std::optional<Process> dialog;
    try {
      dialog.emplace(Process::start(argv, Process::Capture::outputOnly));
    } catch (const Error& failure) {
      if (!notStarted) notStarted = failure;
      continue;
    }
    // No time limit: the dialog stays as long as the user needs.
    Process::Outcome outcome = dialog->wait(Deadline::unlimited(), dialogOutputCap);
    if (outcome.exited && outcome.exitCode == 0) return withoutLineBreak(outcome.output);
    // Both programs end with status 1 when the user cancels.
    if (outcome.exited && outcome.exitCode == 1) return {};
    if (outcome.exited)
      throw Error(argv[0] + " failed: exit status " + std::to_string(outcome.exitCode));
    throw Error(argv[0] + " failed: it was ended by a signal");
  }
  throw *notStarted;
}

}  // namespace folvane::platform
