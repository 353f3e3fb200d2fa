/*
 * Builds a PDF with one page per prepared image, placing data without re-encoding where a PDF
 * reader can use it directly. importImages walks the images in order and checks the deadline
 * before each. JPEGs go in whole under DCTDecode. PNGs with neither interlacing nor alpha have
 * their IDAT bytes carried over as Flate with PNG predictors, after those bytes are checked. Other
 * PNGs are decoded, split into colour and alpha, and stored again in scratch files. Through
 * FileSlices, image bytes are read from disk only when QPDFWriter asks for each stream. Each
 * page's content stream scales and turns its image by orientation and page form.
 */
#include "images/pdfimport.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/error.h"
#include "files/fileio.h"
#include "images/codec.h"
#include "images/exif.h"
#include "images/predicted.h"
#include "pdftools/qpdf_io.h"

namespace folvane::images {

namespace {
// Stream data read from parts of a file when the PDF is written, so that
// no image's data stays in memory longer than its own write.
class FileSlices : public QPDFObjectHandle::StreamDataProvider {
 public:
  // A byte range of the source file: where it starts and how many bytes it has.
  struct Slice {
    long offset;
    size_t size;
  };
  FileSlices(std::string path, std::vector<Slice> slices)
      : path_(std::move(path)), slices_(std::move(slices)) {}

  // Reopens the file on every call and copies the slices in order through a 1 MiB buffer, so the
  // stream is the slices joined end to end. A file shorter than the recorded sizes stops the write
  // with an error instead of producing a short stream.
  void provideStreamData(QPDFObjGen const&, Pipeline* out) override {
    File file = openForReading(path_);
    std::vector<unsigned char> buffer(1 << 20);
    for (const Slice& slice : slices_) {
      if (std::fseek(file.get(), slice.offset, SEEK_SET) != 0)
        throw systemError("seek", path_, errno);
      for (size_t left = slice.size; left > 0;) {
        size_t want = std::min(left, buffer.size());
        size_t got = std::fread(buffer.data(), 1, want, file.get());
        if (got != want) throw Error("read " + path_ + ": the file was cut short");
        out->write(buffer.data(), got);
        left -= got;
      }
    }
    out->finish();
  }

 private:
  std::string path_;
  std::vector<Slice> slices_;
};

// A single slice from offset 0 covering size bytes.
std::shared_ptr<FileSlices> wholeFile(const std::string& path, size_t size) {
  return std::make_shared<FileSlices>(path, std::vector<FileSlices::Slice>{{0, size}});
}

// Numbers in content streams: classic notation whatever the locale.
std::string number(double value) {
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 4);
  std::string out(text, end);
  // Prints four decimals, then trims trailing zeros and a bare point. 12.5 gives "12.5000" then
  // "12.5", and 595 gives "595". -0.00001 gives "-0.0000", then "-0", and ends as "0".
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  if (out == "-0") out = "0";
  return out;
}

QPDFObjectHandle integer(long long value) { return QPDFObjectHandle::newInteger(value); }
QPDFObjectHandle name(const char* text) { return QPDFObjectHandle::newName(text); }

// A PDF image: its dictionary filled in and its data on a provider.
struct PlacedImage {
  std::uint32_t width = 0, height = 0;  // as stored
  QPDFObjectHandle stream;
};

// Fills in only the image XObject dictionary. Callers attach the stream data and any /Decode,
// /Mask or /SMask.
QPDFObjectHandle newImage(QPDF& pdf, std::uint32_t width, std::uint32_t height, int bits,
                          QPDFObjectHandle colorSpace) {
  QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf);
  QPDFObjectHandle dict = image.getDict();
  dict.replaceKey("/Type", name("/XObject"));
  dict.replaceKey("/Subtype", name("/Image"));
  dict.replaceKey("/Width", integer(width));
  dict.replaceKey("/Height", integer(height));
  dict.replaceKey("/ColorSpace", colorSpace);
  dict.replaceKey("/BitsPerComponent", integer(bits));
  return image;
}

[[noreturn]] void fail(const PreparedImage& image, const std::string& what) {
  throw Error(quote(image.name) + ": " + what);
}

// Bytes 16 to 19 of a profile's 128-byte header name its colour space. A shorter profile, or any
// space other than grey, RGB or CMYK, gives 0, which matches no image.
int profileComponents(const std::string& profile) {
  if (profile.size() < 128) return 0;
  std::string space = profile.substr(16, 4);
  return space == "GRAY" ? 1 : space == "RGB " ? 3 : space == "CMYK" ? 4 : 0;
}

// An ICC-based colour space for a profile whose data `flate` holds
// compressed; the image's own colour space when the profile doesn't
// describe colours of that many components.
QPDFObjectHandle withProfile(QPDF& pdf, QPDFObjectHandle plain, const std::string& profile,
                             const std::string& flate, int components) {
  // A mismatch, such as an RGB profile in a greyscale JPEG, keeps the plain device space instead
  // of naming a profile of the wrong width.
  if (profileComponents(profile) != components) return plain;
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&pdf);
  // The bytes are already compressed, so they are stored as they are under /FlateDecode with no
  // decode parameters.
  stream.replaceStreamData(flate, name("/FlateDecode"), QPDFObjectHandle::newNull());
  stream.getDict().replaceKey("/N", integer(components));
  stream.getDict().replaceKey("/Alternate", plain);
  QPDFObjectHandle space = QPDFObjectHandle::newArray();
  space.appendItem(name("/ICCBased"));
  space.appendItem(stream);
  return space;
}

std::string deflateText(const std::string& text) {
  // compressBound gives room for any input, so compress2 can't run out of space. size comes back
  // as the number of bytes actually written.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    throw Error("zlib: compression failed");
  out.resize(size);
  return out;
}

// The whole of a zlib stream, or empty when it is damaged or would inflate
// past `limit` bytes.
std::string inflateText(const std::string& data, size_t limit) {
  z_stream zlib{};
  if (inflateInit(&zlib) != Z_OK) return {};
  zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zlib.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int status = Z_OK;
  // The loop stops once output passes limit, so a small stream that inflates hugely can't exhaust
  // memory. The result is kept only if the stream reached its end within the limit.
  while (status == Z_OK && out.size() <= limit) {
    zlib.next_out = reinterpret_cast<Bytef*>(buffer);
    zlib.avail_out = sizeof buffer;
    status = inflate(&zlib, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zlib.avail_out);
  }
  inflateEnd(&zlib);
  return status == Z_STREAM_END && out.size() <= limit ? out : std::string();
}

PlacedImage placeJpeg(QPDF& pdf, const PreparedImage& source) {
  File file = openForReading(source.path);
  // The size is taken before the header is read. The whole file, markers included, becomes the
  // DCTDecode stream.
  auto size = static_cast<size_t>(fileSize(source.path));
  std::optional<JpegHeader> header = readJpegHeader(file.get());
  if (!header) fail(source, "the JPEG header can't be read");
  // Only 1, 3 or 4 components map to a PDF device colour space, and any other count is refused.
  const char* space = header->components == 1   ? "/DeviceGray"
                      : header->components == 3 ? "/DeviceRGB"
                      : header->components == 4 ? "/DeviceCMYK"
                                                : nullptr;
  if (space == nullptr)
    fail(source, "JPEG images with " + std::to_string(header->components) +
                     " colour channels can't be placed in a PDF");
  QPDFObjectHandle colorSpace = name(space);
  // JPEG profiles come uncompressed, so they are deflated here for the ICCBased stream.
  if (!header->icc.empty())
    colorSpace =
        withProfile(pdf, colorSpace, header->icc, deflateText(header->icc), header->components);
  QPDFObjectHandle image = newImage(pdf, header->width, header->height, 8, colorSpace);
  // Adobe's CMYK JPEGs store the inks inverted.
  if (header->components == 4 && header->adobe)
    image.getDict().replaceKey("/Decode", QPDFObjectHandle::parse("[1 0 1 0 1 0 1 0]"));
  image.replaceStreamData(wholeFile(source.path, size), name("/DCTDecode"),
                          QPDFObjectHandle::newNull());
  return {header->width, header->height, image};
}

// The chunks of a PNG file that matter here, CRCs checked, image data left
// in the file.
struct PngChunks {
  std::uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  bool interlaced = false;
  std::string palette, transparency;
  std::string profile, profileFlate;  // from iCCP, when it reads
  std::vector<FileSlices::Slice> data;
};

// iCCP: a name, a zero byte, the compression method (0) and zlib data.
void readProfile(PngChunks& png, const std::string& chunk) {
  // The profile is ignored in several cases: no terminator, a name longer than 79 bytes, no method
  // byte, a non-zero method, or zlib data that fails or inflates past 16 MiB. In each case the
  // image keeps its device colour space.
  size_t end = chunk.find('\0');
  if (end == std::string::npos || end > 79 || end + 2 > chunk.size() || chunk[end + 1] != 0) return;
  std::string flate = chunk.substr(end + 2);
  std::string profile = inflateText(flate, 16u << 20);
  if (profile.empty()) return;
  png.profile = std::move(profile);
  png.profileFlate = std::move(flate);
}

// Unpacks the data of a PNG that is carried into the PDF as it is, as it is
// read, and keeps nothing: data a PDF reader couldn't unpack is refused here
// rather than drawn as a broken page. Whole data is one zlib stream that
// ends, holding for each row a filter type (0 to 4) and the row's bytes.
class PngDataCheck {
 public:
  // left_ is the exact number of inflated bytes the image must hold: one filter byte plus rowBytes
  // per row. For example, 100 rows of 300 bytes need 30100.
  PngDataCheck(std::uint64_t rowBytes, std::uint32_t rows)
      : rowBytes_(rowBytes), left_(static_cast<std::uint64_t>(rows) * (rowBytes + 1)) {
    // An inflate state that can't be set up is reported as an allocation failure.
    if (inflateInit(&zlib_) != Z_OK) throw std::bad_alloc();
  }
  ~PngDataCheck() { inflateEnd(&zlib_); }
  PngDataCheck(const PngDataCheck&) = delete;
  PngDataCheck& operator=(const PngDataCheck&) = delete;

  void feed(const unsigned char* data, size_t size) {
    zlib_.next_in = const_cast<Bytef*>(data);
    zlib_.avail_in = static_cast<uInt>(size);
    // Inflates until the input is used up, the stream ends or the data has gone wrong. Input after
    // the end of the zlib stream is not inflated.
    while (good_ && !ended_ && zlib_.avail_in > 0) {
      zlib_.next_out = buffer_.data();
      zlib_.avail_out = static_cast<uInt>(buffer_.size());
      int status = inflate(&zlib_, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) good_ = false;
      ended_ = status == Z_STREAM_END;
      rows(buffer_.data(), buffer_.size() - zlib_.avail_out);
    }
  }

  // False once the data has shown itself wrong.
  bool good() const { return good_; }

  // Whether the data ended where the image does.
  bool complete() const { return good_ && ended_ && left_ == 0; }

 private:
  // Walks the output in row-sized steps, with inRow_ carrying the position across calls because a
  // row can span two buffers. Each row's first byte is its filter type and must be 0 to 4. With
  // rowBytes_ 3, an 8-byte chunk covers two whole 4-byte rows. Output beyond left_ marks the data
  // bad.
  void rows(const unsigned char* out, size_t size) {
    if (size > left_) {
      good_ = false;
      return;
    }
    left_ -= size;
    for (size_t at = 0; at < size;) {
      if (inRow_ == 0 && out[at] > 4) {
        good_ = false;
        return;
      }
      std::uint64_t step = std::min<std::uint64_t>(rowBytes_ + 1 - inRow_, size - at);
      at += step;
      inRow_ = (inRow_ + step) % (rowBytes_ + 1);
    }
  }

  z_stream zlib_{};
  std::array<unsigned char, 1 << 16> buffer_{};
  std::uint64_t rowBytes_;
  std::uint64_t left_;
  std::uint64_t inRow_ = 0;
  bool good_ = true;
  bool ended_ = false;
};

// Whether a PNG's compressed data goes into the PDF as it is: anything
// interlaced or with alpha is unpacked and stored again.
bool carriedOver(int colorType, bool interlaced, const std::string& transparency) {
  // Colour types 4 and 6 carry an alpha channel, and type 3 with a tRNS chunk carries alpha per
  // palette entry. Those images, and interlaced ones, go through decoding.
  bool alpha = colorType == 4 || colorType == 6;
  bool paletteAlpha = colorType == 3 && !transparency.empty();
  return !interlaced && !alpha && !paletteAlpha;
}

std::uint32_t big32(const unsigned char* bytes) {
  // Reads a big-endian 32-bit value, the byte order of PNG lengths, sizes and CRCs.
  return static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

PngChunks readPngChunks(const PreparedImage& source) {
  File file = openForReading(source.path);
  unsigned char head[8];
  if (std::fread(head, 1, 8, file.get()) != 8) fail(source, "the PNG data is cut short");
  PngChunks png;
  // offset tracks where the current chunk starts; the 8-byte signature comes first.
  long offset = 8;
  std::vector<unsigned char> buffer(1 << 16);
  bool seenHeader = false;
  std::unique_ptr<PngDataCheck> check;
  for (;;) {
    if (std::fread(head, 1, 8, file.get()) != 8) fail(source, "the PNG data is cut short");
    std::uint32_t length = big32(head);
    // PNG chunk lengths are limited to 2^31 - 1.
    if (length > 0x7fffffff) fail(source, "a PNG chunk has an invalid length");
    std::string type(reinterpret_cast<char*>(head + 4), 4);
    // Kept chunks are copied into memory, so their length is capped at 16 MiB. IDAT stays in the
    // file and is only recorded as a slice.
    bool keep = type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "iCCP";
    if (keep && length > (16u << 20)) fail(source, "a PNG " + type + " chunk is too long");
    std::string kept;
    // Chunks before the image data (tRNS among them) are read by then.
    if (type == "IDAT" && !check && seenHeader &&
        carriedOver(png.colorType, png.interlaced, png.transparency)) {
      // Grey and palette images have 1 sample per pixel and RGB has 3. For example, width 10 at
      // 1-bit grey gives (10 + 7) / 8 = 2 bytes per row.
      int samples = png.colorType == 2 ? 3 : 1;
      check = std::make_unique<PngDataCheck>(
          (static_cast<std::uint64_t>(png.width) * samples * png.bitDepth + 7) / 8, png.height);
    }
    bool checked = type == "IDAT" && check;
    // The CRC covers the type and data, not the length field.
    uLong crc = crc32(0, head + 4, 4);
    for (std::uint32_t left = length; left > 0;) {
      size_t want = std::min<size_t>(left, buffer.size());
      if (std::fread(buffer.data(), 1, want, file.get()) != want)
        fail(source, "the PNG data is cut short");
      crc = crc32(crc, buffer.data(), static_cast<uInt>(want));
      if (keep) kept.append(reinterpret_cast<char*>(buffer.data()), want);
      if (checked) check->feed(buffer.data(), want);
      left -= static_cast<std::uint32_t>(want);
    }
    unsigned char stored[4];
    if (std::fread(stored, 1, 4, file.get()) != 4) fail(source, "the PNG data is cut short");
    if (big32(stored) != crc) fail(source, "the PNG " + type + " chunk is damaged (CRC mismatch)");
    // Each IDAT is checked as it is read, so damaged data fails at that chunk.
    if (checked && !check->good()) fail(source, "the PNG image data is damaged");
    // An IHDR of any other length leaves seenHeader false, which ends in the "no image data"
    // error.
    if (type == "IHDR" && length == 13) {
      auto* bytes = reinterpret_cast<const unsigned char*>(kept.data());
      png.width = big32(bytes);
      png.height = big32(bytes + 4);
      png.bitDepth = bytes[8];
      png.colorType = bytes[9];
      png.interlaced = bytes[12] != 0;
      seenHeader = true;
    } else if (type == "PLTE") {
      png.palette = kept;
    } else if (type == "tRNS") {
      png.transparency = kept;
    } else if (type == "iCCP") {
      readProfile(png, kept);
    } else if (type == "IDAT") {
      // The slice skips the chunk's 8 bytes of length and type.
      png.data.push_back({offset + 8, length});
    } else if (type == "IEND") {
      break;
    }
    // 12 bytes cover the length, type and CRC around the data.
    offset += 12 + static_cast<long>(length);
  }
  if (!seenHeader || png.data.empty()) fail(source, "the PNG file holds no image data");
  // The data must end exactly where the image's rows end.
  if (check && !check->complete()) fail(source, "the PNG image data is damaged");
  return png;
}

// Predictor 15 means each row starts with its own PNG filter byte, which is the layout of the
// carried-over IDAT data.
QPDFObjectHandle predictorParms(int colors, int bits, std::uint32_t columns) {
  QPDFObjectHandle parms = QPDFObjectHandle::newDictionary();
  parms.replaceKey("/Predictor", integer(15));
  parms.replaceKey("/Colors", integer(colors));
  parms.replaceKey("/BitsPerComponent", integer(bits));
  parms.replaceKey("/Columns", integer(columns));
  return parms;
}

// Grey types use DeviceGray and the others DeviceRGB. A palette kept as a palette becomes Indexed
// over that base; a 768-byte PLTE gives 256 entries and a highest index of 255.
QPDFObjectHandle pngColorSpace(QPDF& pdf, const PngChunks& png, bool keepPalette) {
  bool grey = png.colorType == 0 || png.colorType == 4;
  QPDFObjectHandle base = name(grey ? "/DeviceGray" : "/DeviceRGB");
  if (!png.profile.empty())
    base = withProfile(pdf, base, png.profile, png.profileFlate, grey ? 1 : 3);
  if (png.colorType == 3 && keepPalette) {
    size_t entries = png.palette.size() / 3;
    QPDFObjectHandle indexed = QPDFObjectHandle::newArray();
    indexed.appendItem(name("/Indexed"));
    indexed.appendItem(base);
    indexed.appendItem(integer(static_cast<long long>(entries) - 1));
    // The substring drops a trailing partial entry.
    indexed.appendItem(QPDFObjectHandle::newString(png.palette.substr(0, entries * 3)));
    return indexed;
  }
  return base;
}

// PNG's single transparent colour of a grey or RGB image, as a colour-key
// mask.
void addColorKey(QPDFObjectHandle image, const PngChunks& png) {
  // Grey tRNS holds one 16-bit sample and RGB holds three. Each becomes an equal min and max pair
  // clipped to the bit depth's top value, so 8-bit grey 0x0100 becomes 255. Other colour types get
  // no mask.
  size_t samples = png.colorType == 0 ? 1 : png.colorType == 2 ? 3 : 0;
  if (samples == 0 || png.transparency.size() < samples * 2) return;
  QPDFObjectHandle mask = QPDFObjectHandle::newArray();
  auto* bytes = reinterpret_cast<const unsigned char*>(png.transparency.data());
  long long top = (1LL << png.bitDepth) - 1;
  for (size_t i = 0; i < samples; ++i) {
    long long value = std::min<long long>(bytes[2 * i] << 8 | bytes[2 * i + 1], top);
    mask.appendItem(integer(value));
    mask.appendItem(integer(value));
  }
  image.getDict().replaceKey("/Mask", mask);
}

// Decoded rows split into colour and alpha, each stored with PNG
// predictors and Flate in a file of its own.
class SplitRows : public RowSink {
 public:
  SplitRows(std::string colorPath, std::string alphaPath)
      : colorPath_(std::move(colorPath)), alphaPath_(std::move(alphaPath)) {}

  // Called once before any row. It sets up the colour file and, when rows carry alpha, the alpha
  // file and two reusable rows. sampleBytes_ stays 1 without alpha.
  void begin(const PngRows& layout) override {
    layout_ = layout;
    int colorChannels = layout.channels - (layout.alpha ? 1 : 0);
    size_t bitsPerPixel = static_cast<size_t>(colorChannels) * layout.bitDepth;
    // Row bytes round the bits up. The last argument, bytes per whole pixel, is at least 1 even at
    // sub-byte depths such as 1-bit grey.
    color_.emplace(colorPath_, (size_t{layout.width} * bitsPerPixel + 7) / 8,
                   std::max<size_t>(1, bitsPerPixel / 8));
    if (!layout.alpha) return;
    sampleBytes_ = static_cast<size_t>(layout.bitDepth) / 8;
    alpha_.emplace(alphaPath_, size_t{layout.width} * sampleBytes_, sampleBytes_);
    colorRow_.resize(size_t{layout.width} * colorChannels * sampleBytes_);
    alphaRow_.resize(size_t{layout.width} * sampleBytes_);
  }

  // Splits interleaved pixels; 8-bit RGBA of width 2 gives 6 colour bytes and 2 alpha bytes.
  // opaque_ stays true only while every alpha byte is 0xff.
  void row(const std::uint8_t* data) override {
    if (!layout_.alpha) {
      color_->row(data);
      return;
    }
    size_t pixelBytes = static_cast<size_t>(layout_.channels) * sampleBytes_;
    size_t colorBytes = pixelBytes - sampleBytes_;
    std::uint8_t* color = colorRow_.data();
    std::uint8_t* alpha = alphaRow_.data();
    for (std::uint32_t x = 0; x < layout_.width; ++x, data += pixelBytes) {
      std::memcpy(color, data, colorBytes);
      color += colorBytes;
      for (size_t i = 0; i < sampleBytes_; ++i) {
        opaque_ = opaque_ && data[colorBytes + i] == 0xff;
        *alpha++ = data[colorBytes + i];
      }
    }
    color_->row(colorRow_.data());
    alpha_->row(alphaRow_.data());
  }

  void finish() {
    color_->finish();
    if (alpha_) alpha_->finish();
  }

  const PngRows& layout() const { return layout_; }
  // An alpha channel that turns out fully opaque gets no soft mask.
  bool needsMask() const { return layout_.alpha && !opaque_; }

 private:
  std::string colorPath_, alphaPath_;
  PngRows layout_;
  size_t sampleBytes_ = 1;
  std::optional<PredictedFile> color_, alpha_;
  std::vector<std::uint8_t> colorRow_, alphaRow_;
  bool opaque_ = true;
};

PlacedImage placeDecodedPng(QPDF& pdf, const PreparedImage& source, const PngChunks& png,
                            const std::string& scratch, int serial) {
  // serial keeps each decoded PNG's scratch files apart within the shared folder.
  std::string stem = scratch + "/image" + std::to_string(serial);
  SplitRows rows(stem + ".color", stem + ".alpha");
  try {
    File file = openForReading(source.path);
    decodePng(file.get(), true, rows);
    rows.finish();
  } catch (const Error& failure) {
    // Decode and write errors are rethrown with the upload's name.
    fail(source, failure.message());
  }
  const PngRows& layout = rows.layout();
  // A palette image that stays indexed has one component per pixel, its index.
  int colors = layout.palette ? 1 : (layout.channels - (layout.alpha ? 1 : 0));
  // A palette with transparency comes out as RGB.
  QPDFObjectHandle space = pngColorSpace(pdf, png, layout.palette);
  QPDFObjectHandle image = newImage(pdf, layout.width, layout.height, layout.bitDepth, space);
  image.replaceStreamData(wholeFile(stem + ".color", fileSize(stem + ".color")),
                          name("/FlateDecode"),
                          predictorParms(colors, layout.bitDepth, layout.width));
  if (rows.needsMask()) {
    QPDFObjectHandle mask =
        newImage(pdf, layout.width, layout.height, layout.bitDepth, name("/DeviceGray"));
    mask.replaceStreamData(wholeFile(stem + ".alpha", fileSize(stem + ".alpha")),
                           name("/FlateDecode"), predictorParms(1, layout.bitDepth, layout.width));
    image.getDict().replaceKey("/SMask", mask);
  } else if (!layout.alpha) {
    addColorKey(image, png);
  }
  return {layout.width, layout.height, image};
}

PlacedImage placePng(QPDF& pdf, const PreparedImage& source, const std::string& scratch,
                     int serial) {
  PngChunks png = readPngChunks(source);
  // An indexed image needs at least one full palette entry.
  if (png.colorType == 3 && png.palette.size() < 3) fail(source, "the PNG palette is missing");
  if (!carriedOver(png.colorType, png.interlaced, png.transparency))
    return placeDecodedPng(pdf, source, png, scratch, serial);

  // The compressed data is already what a PDF's Flate filter with PNG
  // predictors reads.
  int colors = png.colorType == 2 ? 3 : 1;
  QPDFObjectHandle image =
      newImage(pdf, png.width, png.height, png.bitDepth, pngColorSpace(pdf, png, true));
  image.replaceStreamData(std::make_shared<FileSlices>(source.path, png.data), name("/FlateDecode"),
                          predictorParms(colors, png.bitDepth, png.width));
  addColorKey(image, png);
  return {png.width, png.height, image};
}

struct Box {
  double x, y, width, height;
};

// Where the upright image goes on its page.
Box placement(PageForm form, double uprightWidth, double uprightHeight, double pageWidth,
              double pageHeight) {
  // fit gives a page of the image's own size in points. A4 and Letter scale the image to 92% of
  // the tighter side and centre it. Upright 1000×500 on A4 gets scale 0.5474, size 547.4×273.7 and
  // origin (23.8, 284.15).
  if (form == PageForm::fit) return {0, 0, uprightWidth, uprightHeight};
  double scale = std::min(0.92 * pageWidth / uprightWidth, 0.92 * pageHeight / uprightHeight);
  double width = uprightWidth * scale, height = uprightHeight * scale;
  return {(pageWidth - width) / 2, (pageHeight - height) / 2, width, height};
}

// The image matrix that draws the stored pixels upright into `box`.
std::array<double, 6> imageMatrix(int orientation, const Box& box) {
  // PDF draws an image into the unit square, so this matrix maps that square onto box. Orientation
  // 1 and any unknown value get a plain scale and move. Orientations 5 to 8 lay the stored height
  // along the box's width, matching swapsSides in addPage.
  double x = box.x, y = box.y, w = box.width, h = box.height;
  switch (orientation) {
    case 2:
      return {-w, 0, 0, h, x + w, y};
    case 3:
      return {-w, 0, 0, -h, x + w, y + h};
    case 4:
      return {w, 0, 0, -h, x, y + h};
    case 5:
      return {0, -h, -w, 0, x + w, y + h};
    case 6:
      return {0, -h, w, 0, x, y + h};
    case 7:
      return {0, h, w, 0, x, y};
    case 8:
      return {0, h, -w, 0, x + w, y};
    default:
      return {w, 0, 0, h, x, y};
  }
}

void addPage(QPDF& pdf, const PlacedImage& placed, int orientation, PageForm form) {
  // Orientations that turn by a quarter swap the sides of the page box.
  double uprightWidth = swapsSides(orientation) ? placed.height : placed.width;
  double uprightHeight = swapsSides(orientation) ? placed.width : placed.height;
  // A4 is 595×842 points and Letter is 612×792.
  double pageWidth = form == PageForm::a4 ? 595 : form == PageForm::letter ? 612 : uprightWidth;
  double pageHeight = form == PageForm::a4 ? 842 : form == PageForm::letter ? 792 : uprightHeight;
  Box box = placement(form, uprightWidth, uprightHeight, pageWidth, pageHeight);
  std::array<double, 6> matrix = imageMatrix(orientation, box);
  // A fit page for an upright 800×600 image gets "q 800 0 0 600 0 0 cm /Im0 Do Q".
  std::string content = "q";
  for (double value : matrix) content += " " + number(value);
  content += " cm /Im0 Do Q\n";

  QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
  page.replaceKey("/Type", name("/Page"));
  QPDFObjectHandle mediaBox = QPDFObjectHandle::newArray();
  for (double value : {0.0, 0.0, pageWidth, pageHeight})
    mediaBox.appendItem(QPDFObjectHandle::newReal(number(value)));
  page.replaceKey("/MediaBox", mediaBox);
  QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
  xobjects.replaceKey("/Im0", placed.stream);
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/XObject", xobjects);
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
  // false appends the page after the existing ones, so pages follow upload order.
  QPDFPageDocumentHelper(pdf).addPage(page, false);
}

// prepareImage leaves only JPEG and PNG files, so anything that fails this check is handled as
// PNG.
bool isJpeg(const std::string& path) {
  File file = openForReading(path);
  unsigned char head[3];
  return std::fread(head, 1, 3, file.get()) == 3 && std::memcmp(head, "\xff\xd8\xff", 3) == 0;
}
}  // namespace

void importImages(const std::vector<PreparedImage>& images, const std::string& output,
                  PageForm form, const std::string& scratch, const Deadline& deadline) {
  QPDF pdf;
  pdf.emptyPDF();
  // serial counts only PNGs, naming their scratch files.
  int serial = 0;
  for (const PreparedImage& source : images) {
    deadline.check();
    PlacedImage placed =
        isJpeg(source.path) ? placeJpeg(pdf, source) : placePng(pdf, source, scratch, serial++);
    addPage(pdf, placed, validOrientation(source.orientation), form);
  }
  pdf::writeTo(pdf, output, deadline, [](QPDFWriter& writer) {
    // The image data is written as prepared: JPEG and PNG data as they came.
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setObjectStreamMode(qpdf_o_generate);
  });
}

}  // namespace folvane::images
