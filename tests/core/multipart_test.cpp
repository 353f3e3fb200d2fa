/*
 * Feeds hand-built multipart bodies through MultipartReader using a RequestBody that hands out a
 * limited number of bytes per read. It checks the parts, filenames and data that come back, the
 * error texts for broken forms, and how the boundary is taken from Content-Type.
 */
#include "core/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/error.h"

namespace folvane {
namespace {

// Hands the body out `step` bytes at a time, so delimiters straddle reads.
class SlicedBody final : public RequestBody {
 public:
  SlicedBody(std::string bytes, size_t step) : bytes_(std::move(bytes)), step_(step) {}
  size_t read(char* out, size_t size) override {
    // Returns the smallest of the requested size, the step and what is left; 0 marks the end of
    // the body.
    size_t n = std::min({size, step_, bytes_.size() - at_});
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  // Size limits play no part in these tests, so limit does nothing.
  void limit(std::int64_t) override {}

 private:
  std::string bytes_;
  size_t step_;
  size_t at_ = 0;
};

struct Parsed {
  std::vector<PartHeader> headers;
  std::vector<std::string> data;
};

Parsed parse(const std::string& body, const std::string& boundary, size_t step) {
  SlicedBody source(body, step);
  MultipartReader form(source, boundary);
  Parsed out;
  PartHeader part;
  while (form.next(part)) {
    out.headers.push_back(part);
    std::string& data = out.data.emplace_back();
    // form.data() hands out pieces of the current part until it returns an empty view; the pieces
    // are joined into one string.
    for (std::string_view piece = form.data(); !piece.empty(); piece = form.data()) data += piece;
  }
  return out;
}

std::string errorOf(const std::string& body, const std::string& boundary) {
  try {
    // A step of 7 bytes is used for all the error cases.
    parse(body, boundary, 7);
  } catch (const Error& failure) {
    return failure.what();
  }
  return "parsed";
}

TEST(Multipart, PartsComeBackWholeHoweverTheBodyIsSliced) {
  // Starts of delimiters that aren't one, right up to the real one.
  const char raw[] = "\r\n--b0unX\0\r\n--b0u\r\n--b0";
  std::string binary(raw, sizeof raw - 1);
  std::string body =
      "preamble\r\n--b0und\r\n"
      "Content-Disposition: form-data; name=\"mode\"\r\n\r\nevery\r\n"
      "--b0und  \r\n"
      "content-disposition: form-data; name=\"files\"; filename=\"C:\\scans\\Report "
      "\\\"Q1\\\".PDF\"\r\n"
      "Content-Type: application/pdf\r\n\r\n" +
      binary +
      "\r\n--b0und\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"x\"; "
      "filename*=UTF-8''%E6%97%A5.pdf\r\n\r\n"
      "\r\n--b0und--\r\nepilogue";
  // Steps run from one byte at a time up to 1<<20, which delivers the whole body in a single read.
  for (size_t step : {1, 2, 3, 5, 64, 1 << 20}) {
    Parsed parsed = parse(body, "b0und", step);
    ASSERT_EQ(parsed.headers.size(), 3u) << step;
    EXPECT_EQ(parsed.headers[0].name, "mode");
    EXPECT_EQ(parsed.headers[0].filename, "");
    EXPECT_EQ(parsed.data[0], "every");
    EXPECT_EQ(parsed.headers[1].name, "files");
    // A backslash-escaped quote loses its backslash, while backslashes before other characters are
    // kept, so the client's full path survives.
    EXPECT_EQ(parsed.headers[1].filename, "C:\\scans\\Report \"Q1\".PDF");
    EXPECT_EQ(parsed.data[1], binary) << step;
    // The percent-decoded UTF-8 filename* parameter wins over the plain filename="x".
    EXPECT_EQ(parsed.headers[2].filename, "\xe6\x97\xa5.pdf");
    EXPECT_EQ(parsed.data[2], "");
  }
}

TEST(Multipart, BrokenFormsAreErrors) {
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx";
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"", "multipart: NextPart: EOF"},
      {"no delimiter at all", "multipart: NextPart: EOF"},
      {"--b\r\nnot a part", "malformed multipart form"},
      {"--b\r\nX-Other: 1\r\n\r\nx\r\n--b--", "malformed multipart form"},
      {"--bjunk\r\n", "malformed multipart form"},
      {part, "malformed multipart form"},  // never closed
      {part + "\r\n--b", "malformed multipart form"},
  };
  for (const auto& test : cases) EXPECT_EQ(errorOf(test.body, "b"), test.message) << test.body;
}

TEST(Multipart, BoundaryComesFromTheContentType) {
  const struct {
    const char* contentType;
    const char* result;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=x1", "x1"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=", "no multipart boundary param in Content-Type"},
      {"text/plain; boundary=abc", "request Content-Type isn't multipart/form-data"},
      {"", "request Content-Type isn't multipart/form-data"},
  };
  for (const auto& test : cases) {
    std::string got;
    try {
      got = multipartBoundary(test.contentType);
    } catch (const Error& failure) {
      got = failure.what();
    }
    EXPECT_EQ(got, test.result) << test.contentType;
  }
}

}  // namespace
}  // namespace folvane
