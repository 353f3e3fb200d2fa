/*
 * Looks up the embedded page files by path, through a map built once from the included ui_files
 * table on the first lookup.
 */
#include "ui/resources.h"

#include <map>

namespace folvane::ui {

namespace {
#include "ui_files.inc"

const std::map<std::string, Resource>& all() {
  static const std::map<std::string, Resource> files = [] {
    std::map<std::string, Resource> out;
    // Emplace keeps the first entry when two share a name.
    for (const EmbeddedFile& entry : ui_files)
      out.emplace(entry.name, Resource{entry.name, entry.begin,
                                       static_cast<std::size_t>(entry.end - entry.begin)});
    return out;
  }();
  return files;
}
}  // namespace

const Resource* findResource(const std::string& name) {
  auto found = all().find(name);
  // The map is static and never changed, so the pointer stays valid for the rest of the program.
  return found == all().end() ? nullptr : &found->second;
}

}  // namespace folvane::ui
