// The file manager and the folder dialog.
#pragma once

#include <functional>
#include <string>

namespace folvane::platform {

// Shows `path` in the file manager and returns without waiting for it. A
// folder opens as itself. With `select`, the item is shown selected in its
// folder through the file manager's D-Bus interface; where none answers
// within a few seconds, its folder opens instead. A file is never opened with
// its default application: a path that is not a folder (or, with `select`,
// an item that doesn't exist) opens the nearest folder that holds it. Throws folvane::Error when
// the file manager can't be started.
void openPath(const std::string& path, bool select);

// The title of every folder dialog Folvane shows.
extern const char* const folderDialogTitle;

// Shows a folder dialog and waits for it: the chosen folder, or empty text
// when the user cancelled. Uses the window's own dialog when one is set,
// else zenity, else kdialog. Throws folvane::Error when no dialog can be
// shown or the dialog program fails.
std::string chooseFolder();

// A folder dialog shown by the program's window. It is called on a request's
// thread, waits for the user's answer and returns it as chooseFolder does;
// it must do its GUI work on the window's own thread.
using FolderDialog = std::function<std::string()>;

// Makes chooseFolder use `dialog` from now on; an empty one restores the
// dialog programs.
void setFolderDialog(FolderDialog dialog);

}  // namespace folvane::platform
