// Cutting one face out of a TrueType Collection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace folvane {

// Builds a standalone TrueType file holding exactly the tables of face
// `index` of the collection `collection` (whose "ttcf" tag the caller has
// checked): its offset table, its directory with the offsets rewritten, and
// its tables, each starting on a multiple of 4. Throws folvane::Error with
// "bad font collection", "font index out of range", "bad font offset",
// "bad table directory" or "bad table"; never reads past the end of the input.
std::string extractTTC(std::string_view collection, std::uint32_t index);

}  // namespace folvane
