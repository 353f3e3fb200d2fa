/*
 * Writes image rows as a single zlib stream in PNG's filtered form. Each row is prefixed with the
 * number of the filter that made it smallest, so a PDF reader can undo it with /Predictor 15.
 * Callers construct the object, pass every row in order through row, then call finish. The
 * previous row is kept so that each new row can be predicted from it.
 */
#include "images/predicted.h"

#include <cerrno>
#include <cstdlib>

#include "core/error.h"

namespace folvane::images {

// previous_ starts as zeros, so the first row is predicted against a row of zeros, as PNG
// requires. candidate_ and best_ each hold one extra byte at the front for the filter number. out_
// is a 64 KiB output window.
PredictedFile::PredictedFile(const std::string& path, size_t rowBytes, size_t pixelBytes)
    : path_(path),
      rowBytes_(rowBytes),
      pixelBytes_(pixelBytes),
      previous_(rowBytes, 0),
      candidate_(rowBytes + 1),
      best_(rowBytes + 1),
      out_(1 << 16) {
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) throw systemError("open", path, errno);
  file_.reset(file);
  // Filtered rows are mostly small values: with the filtered strategy,
  // level 4 compresses photos about as tightly as level 6 does in a
  // quarter of the time.
  if (deflateInit2(&zlib_, 4, Z_DEFLATED, 15, 9, Z_FILTERED) != Z_OK)
    throw Error("zlib: out of memory");
  open_ = true;
}

PredictedFile::~PredictedFile() {
  // deflateEnd runs only for a stream that deflateInit2 set up.
  if (open_) deflateEnd(&zlib_);
}

namespace {
// PNG's Paeth predictor picks whichever neighbour is closest to left + up − upLeft, with ties
// going first to left and then to up. For example, with left 10, up 20 and upLeft 15 the estimate
// is 15, the distances are 5, 5 and 0, and upLeft (15) is chosen.
std::uint8_t paeth(int left, int up, int upLeft) {
  int estimate = left + up - upLeft;
  int toLeft = std::abs(estimate - left), toUp = std::abs(estimate - up),
      toUpLeft = std::abs(estimate - upLeft);
  if (toLeft <= toUp && toLeft <= toUpLeft) return static_cast<std::uint8_t>(left);
  if (toUp <= toUpLeft) return static_cast<std::uint8_t>(up);
  return static_cast<std::uint8_t>(upLeft);
}
}  // namespace

void PredictedFile::row(const std::uint8_t* data) {
  // Of the five filters, keep the one whose output bytes, read as signed,
  // add up to the least: libpng's rule of thumb.
  unsigned long bestCost = ~0ul;
  for (std::uint8_t filter = 0; filter <= 4; ++filter) {
    candidate_[0] = filter;
    unsigned long cost = 0;
    for (size_t i = 0; i < rowBytes_; ++i) {
      int left = i >= pixelBytes_ ? data[i - pixelBytes_] : 0;
      int up = previous_[i];
      int upLeft = i >= pixelBytes_ ? previous_[i - pixelBytes_] : 0;
      std::uint8_t predicted = 0;
      switch (filter) {
        case 1:
          predicted = static_cast<std::uint8_t>(left);
          break;
        case 2:
          predicted = static_cast<std::uint8_t>(up);
          break;
        case 3:
          predicted = static_cast<std::uint8_t>((left + up) / 2);
          break;
        case 4:
          predicted = paeth(left, up, upLeft);
          break;
        default:
          break;
      }
      auto value = static_cast<std::uint8_t>(data[i] - predicted);
      candidate_[i + 1] = value;
      // For example, a byte of 250 is −6 as a signed value and costs 6, while a byte of 3 costs 3.
      cost += value < 128 ? value : 256 - value;
    }
    if (cost < bestCost) {
      bestCost = cost;
      // The swap keeps the winner without copying it. The loser's buffer is simply overwritten by
      // the next filter.
      best_.swap(candidate_);
    }
  }
  // Prediction uses the unfiltered bytes of the row above, so the raw row is saved here, not the
  // filtered one.
  std::copy(data, data + rowBytes_, previous_.begin());
  deflateSome(best_.data(), best_.size(), Z_NO_FLUSH);
}

// Keeps deflating while the output window comes back full, since that means more output may be
// waiting. When finishing, it also continues until zlib reports the end of the stream.
void PredictedFile::deflateSome(const std::uint8_t* data, size_t size, int flush) {
  zlib_.next_in = const_cast<Bytef*>(data);
  zlib_.avail_in = static_cast<uInt>(size);
  int status = Z_OK;
  do {
    zlib_.next_out = out_.data();
    zlib_.avail_out = static_cast<uInt>(out_.size());
    status = deflate(&zlib_, flush);
    if (status == Z_STREAM_ERROR) throw Error("zlib: compression failed");
    size_t produced = out_.size() - zlib_.avail_out;
    if (produced > 0 && std::fwrite(out_.data(), 1, produced, file_.get()) != produced)
      throw systemError("write", path_, errno);
  } while (zlib_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
}

void PredictedFile::finish() {
  deflateSome(nullptr, 0, Z_FINISH);
  // After release, file_ no longer owns the handle, so the fclose calls below are the only ones
  // that close it.
  std::FILE* file = file_.release();
  if (std::fflush(file) != 0 || std::ferror(file) != 0) {
    int error = errno;
    std::fclose(file);
    throw systemError("write", path_, error);
  }
  if (std::fclose(file) != 0) throw systemError("close", path_, errno);
}

}  // namespace folvane::images
