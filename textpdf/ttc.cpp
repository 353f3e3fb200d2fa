#include "textpdf/ttc.h"

#include "core/error.h"
#include "textpdf/sfnt.h"

namespace folvane {

std::string extractTTC(std::string_view collection, std::uint32_t index) {
  const std::uint64_t size = collection.size();
  if (size < 16) throw Error("bad font collection");
  const std::uint64_t faces = readU32(collection, 8);
  if (index >= faces || size < 16 + 4 * std::uint64_t{index}) {
    throw Error("font index out of range");
  }
  const std::uint64_t face = readU32(collection, 12 + 4 * std::uint64_t{index});
  if (face + 12 > size) throw Error("bad font offset");
  const std::uint64_t tables = readU16(collection, face + 4);
  if (face + 12 + 16 * tables > size) throw Error("bad table directory");

  // One face's tables are distinct parts of the file, so its standalone copy
  // can't be larger than the file plus its own header and padding. A
  // directory that says otherwise would make us allocate without bound.
  const std::uint64_t limit = size + 12 + 19 * tables;
  std::string out(12 + 16 * tables, '\0');
  out.replace(0, 12, collection.substr(face, 12));
  for (std::uint64_t i = 0; i < tables; ++i) {
    const std::uint64_t entry = face + 12 + 16 * i;
    const std::uint64_t offset = readU32(collection, entry + 8);
    const std::uint64_t length = readU32(collection, entry + 12);
    if (offset + length > size) throw Error("bad table");
    if ((out.size() + 3) / 4 * 4 + length > limit) throw Error("bad table");
    out.resize((out.size() + 3) / 4 * 4, '\0');
    const std::uint64_t at = 12 + 16 * i;
    out.replace(at, 8, collection.substr(entry, 8));
    writeU32(out, at + 8, static_cast<std::uint32_t>(out.size()));
    writeU32(out, at + 12, static_cast<std::uint32_t>(length));
    out.append(collection.substr(offset, length));
  }
  return out;
}

}  // namespace folvane
