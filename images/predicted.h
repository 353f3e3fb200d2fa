// Rows of samples stored the way PNG stores them: each row filtered with
// the PNG predictor that suits it best, then compressed with zlib. A PDF
// reads the result with /FlateDecode and /Predictor 15.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "images/codec.h"

namespace folvane::images {

class PredictedFile {
 public:
  // Creates `path`; throws folvane::Error "open PATH: reason".
  PredictedFile(const std::string& path, size_t rowBytes, size_t pixelBytes);
  ~PredictedFile();
  PredictedFile(const PredictedFile&) = delete;
  PredictedFile& operator=(const PredictedFile&) = delete;

  void row(const std::uint8_t* data);
  // Ends the compressed stream and closes the file; throws folvane::Error
  // "write PATH: reason" when the data didn't reach the disk.
  void finish();

 private:
  void deflateSome(const std::uint8_t* data, size_t size, int flush);

  std::string path_;
  File file_;
  z_stream zlib_{};
  bool open_ = false;
  size_t rowBytes_, pixelBytes_;
  std::vector<std::uint8_t> previous_, candidate_, best_, out_;
};

}  // namespace folvane::images
