/*
 * Route handlers that pass two page requests on to the desktop helpers and answer each in JSON.
 */
#include "app/shell.h"

#include "core/platform/desktop.h"
#include "core/reply.h"
#include "core/settings.h"

namespace folvane {

void handleOpen(Reply& reply, const Request& request) {
  std::string path = request.queryValue("path");
  // A missing or empty path falls back to the configured default output folder.
  if (path.empty()) path = settings().defaultOutDir;
  platform::openPath(path, request.queryValue("select") == "1");
  jsonOut(reply, {{"ok", true}});
}

void handleChooseFolder(Reply& reply, const Request&) {
  nlohmann::ordered_json answer;
  answer["dir"] = platform::chooseFolder();
  jsonOut(reply, answer);
}

}  // namespace folvane
