// The passes of optimisePDF, open to the tests.
#pragma once

#include <cstddef>
#include <string>

#include "core/deadline.h"

class QPDF;

namespace folvane::pdf::detail {

// Keeps one copy of each set of identical objects reachable from the trailer
// and points every reference at that copy. Two objects are identical when
// their values match once the objects they refer to have been merged, and,
// for streams, their raw data match byte for byte. Candidates are grouped by
// the first `digestBytes` bytes of SHA-256 digests; fewer bytes mean more
// collisions, which the exact comparison must sort out (tests use 0). Objects
// whose identity means something (pages, annotations, form fields, optional
// content groups, anything on a reference cycle...) are never merged.
// Returns the number of objects merged away.
std::size_t mergeIdenticalObjects(QPDF& document, const Deadline& deadline,
                                  std::size_t digestBytes = 32);

// Removes from pages' and form XObjects' /Font and /XObject resources the
// entries that no content uses and that nothing else in the document uses
// either. Resource dictionaries are copied before they change, never edited
// where others share them. A page any of whose content can't be read is left
// as it is. Returns the number of entries removed.
std::size_t removeUnusedResources(QPDF& document, const Deadline& deadline);

// Gives every stream it may the smallest lossless encoding it finds: raw data
// deflated, deflated data deflated again at the strongest level, LZW, ASCII
// and run-length data decoded and deflated; image codecs and readable XMP
// stay. Up to `keptData` bytes of new data are kept in memory, the rest in
// an unnamed file in `spillFolder` that QPDFWriter reads as it writes each
// stream; the document must be written before it is destroyed.
void compressStreams(QPDF& document, const Deadline& deadline, std::size_t keptData,
                     const std::string& spillFolder);

// optimisePDF with the amount of recompressed data kept in memory set
// (tests use 0, so that every stream waits on disk).
void optimise(const std::string& input, const std::string& output, const Deadline& deadline,
              std::size_t keptData);

}  // namespace folvane::pdf::detail
