/*
 * Takes uploaded images, checks each one's header and pixel count, and rewrites formats other than
 * JPEG and PNG as PNG files beside the saved copy. It then builds a single PDF with one page per
 * image and publishes it. handleImagesToPDF saves the uploads and runs prepareImage on each one in
 * upload order. It reads the pageSize form value and passes the prepared list to importImages
 * under the request's deadline. Decoding and writing errors are rethrown as folvane::Error
 * carrying the upload's quoted name.
 */
#include <cerrno>
#include <cstdio>
#include <new>

#include "core/error.h"
#include "files/intake.h"
#include "files/naming.h"
#include "files/publish.h"
#include "images/codec.h"
#include "images/header.h"
#include "images/images.h"

namespace folvane {

namespace {
// Builds the refusal text with the limit in whole megapixels. With pixelLimit at 200000000, "%.0f"
// of 200000000 / 1e6 prints 200.
std::string pixelMessage(const std::string& name, std::uint32_t width, std::uint32_t height) {
  char limit[32];
  std::snprintf(limit, sizeof limit, "%.0f", pixelLimit / 1e6);
  return quote(name) + " is " + std::to_string(width) + "\u00d7" + std::to_string(height) +
         " pixels, which is too large. Resize it below " + limit + " megapixels";
}

// Picks the decoder from the sniffed format. TIFF is decoded from the path and the others from the
// open stream. prepareImage sends only non-JPEG, non-PNG images here, so the default case is
// reached only by WEBP.
images::Rgba decodeImage(const images::ImageHeader& header, const std::string& path,
                         std::FILE* file) {
  using images::ImageFormat;
  switch (header.format) {
    case ImageFormat::gif:
      return images::decodeGif(file);
    case ImageFormat::bmp:
      return images::decodeBmp(file);
    case ImageFormat::tiff:
      return images::decodeTiff(path);
    default:
      return images::decodeWebp(file);
  }
}

// Decodes the whole image into memory, writes it as PNG to "<savedPath>.converted.png" and returns
// that path.
std::string convertToPng(const images::ImageHeader& header, const std::string& savedPath,
                         const std::string& uploadName) {
  images::Rgba image;
  {
    // The enclosing block closes the input file before the PNG output is opened.
    images::File file = images::openForReading(savedPath);
    try {
      image = decodeImage(header, savedPath, file.get());
    } catch (const Error& failure) {
      // Decoder errors and allocation failures both become an Error that names the upload, so the
      // user can see which file failed.
      throw Error("couldn't read " + quote(uploadName) + ": " + failure.message());
    } catch (const std::bad_alloc&) {
      throw Error("couldn't read " + quote(uploadName) + ": out of memory");
    }
  }
  std::string converted = savedPath + ".converted.png";
  std::FILE* file = std::fopen(converted.c_str(), "w+be");
  if (file == nullptr) throw systemError("open", converted, errno);
  try {
    images::writePng(file, image);
  } catch (const Error& failure) {
    // The output is a raw FILE pointer with no owner, so each failure path closes it by hand
    // before throwing.
    std::fclose(file);
    throw Error("couldn't convert " + quote(uploadName) + ": " + failure.message());
  }
  // Write errors can stay in the buffer until a flush. Flushing and checking ferror before fclose
  // reports them as a write failure instead of leaving a short PNG.
  if (std::fflush(file) != 0 || std::ferror(file) != 0) {
    // errno is saved first because fclose may overwrite it.
    int error = errno;
    std::fclose(file);
    throw systemError("write", converted, error);
  }
  if (std::fclose(file) != 0) throw systemError("close", converted, errno);
  return converted;
}

// Only the exact values "A4" and "Letter" are recognised. Anything else, including an empty value,
// gives fit, where each page takes the image's own upright size.
images::PageForm pageForm(const std::string& value) {
  if (value == "A4") return images::PageForm::a4;
  if (value == "Letter") return images::PageForm::letter;
  return images::PageForm::fit;
}
}  // namespace

images::PreparedImage prepareImage(const std::string& savedPath, const std::string& uploadName) {
  std::optional<images::ImageHeader> header = images::readHeader(savedPath);
  if (!header)
    throw Error(quote(uploadName) +
                " isn't a readable image (supported: JPG, PNG, GIF, BMP, TIFF, WEBP)");
  // The sides are multiplied as doubles so two 32-bit values can't overflow. For example, 20000 ×
  // 12000 = 240 million, which is refused against the 200 million limit.
  if (static_cast<double>(header->width) * static_cast<double>(header->height) > pixelLimit)
    throw Error(pixelMessage(uploadName, header->width, header->height));
  images::PreparedImage prepared{savedPath, uploadName, header->orientation};
  // JPEG and PNG keep the saved path. Every other format has path replaced by the converted PNG,
  // while name keeps the upload's name for messages.
  if (header->format != images::ImageFormat::jpeg && header->format != images::ImageFormat::png)
    prepared.path = convertToPng(*header, savedPath, uploadName);
  return prepared;
}

void handleImagesToPDF(Reply& reply, const Request& request) {
  Uploads uploads = saveUploads(request);
  std::vector<images::PreparedImage> prepared;
  // paths and names share indices. Every image is prepared before any PDF work, so one bad upload
  // ends the request early.
  for (size_t i = 0; i < uploads.paths.size(); ++i)
    prepared.push_back(prepareImage(uploads.paths[i], uploads.names[i]));
  images::PageForm form = pageForm(uploads.value(request, "pageSize"));

  Deadline deadline = convCtx(request);
  std::string output = uploads.dir.file("images.pdf");
  try {
    // The uploads folder doubles as scratch space for the colour and alpha files of decoded PNGs.
    images::importImages(prepared, output, form, uploads.dir.path(), deadline);
  } catch (...) {
    throw wrapCurrent("couldn't convert images: ");
  }

  std::string folder = targetDir(request, uploads);
  // The PDF is named after the first upload. With three uploads it is the first upload's baseName
  // followed by " + 2 more.pdf".
  std::string name = baseName(uploads.names.front());
  if (uploads.names.size() == 1)
    name += ".pdf";
  else
    name += " + " + std::to_string(uploads.names.size() - 1) + " more.pdf";
  Publisher publisher;
  publisher.add(output, folder, name);
  replyResult(reply, publisher, folder,
              std::to_string(uploads.names.size()) + " image(s) \u2192 1 PDF");
}

}  // namespace folvane
