/*
 * Keeps the settings in one function-local static that initSettings replaces and settings() reads.
 */
#include "core/settings.h"

#include <utility>

namespace folvane {

namespace {
Settings& store() {
  static Settings values;
  return values;
}
}  // namespace

void initSettings(Settings settings) { store() = std::move(settings); }
const Settings& settings() { return store(); }
const char* version() { return FOLVANE_VERSION; }

}  // namespace folvane
