// The window lives in a module of its own, loaded only when the page is
// shown in it: a server that never shows a window (serve-only, no display)
// never maps GTK, WebKit and the hundred libraries they bring. The module
// links nothing of the program; the program lends it what it needs here.
#pragma once

#include <cstddef>

#include "core/platform/desktop.h"

namespace folvane {

struct WindowHost {
  const char* url = nullptr;
  // The page's SVG logo, drawn as the window's icon.
  const void* logo = nullptr;
  std::size_t logoSize = 0;
  const char* folderDialogTitle = nullptr;
  // The program's own services: the module never touches a copy of them.
  bool (*openInBrowser)(const char* url) = nullptr;
  void (*setFolderDialog)(platform::FolderDialog dialog) = nullptr;
};

// What the module's entry point returns.
enum WindowStatus : int {
  // The window was shown and the user closed it: the program ends.
  windowClosed = 0,
  // No window can be shown here (no display, no web view): the caller opens
  // the page in the browser instead.
  windowUnavailable = 1,
};

// The module's entry point, looked up by name.
using ShowWindow = int(const WindowHost* host);
inline constexpr const char* showWindowSymbol = "folvaneShowWindow";

// The module's file name, found beside the program (in the build folder) or
// in the program's library folder once installed.
inline constexpr const char* windowModuleName = "folvane-window.so";

}  // namespace folvane
