// The page files built into the program.
#pragma once

#include <cstddef>
#include <string>

namespace folvane::ui {

struct Resource {
  const char* name;  // path below the site root, e.g. "vendor/pdf.min.mjs"
  const unsigned char* data;
  std::size_t size;
};

// The file at `name`, or null.
const Resource* findResource(const std::string& name);

}  // namespace folvane::ui
