/*
 * Checks intake helpers. relaxPDFVersion must raise an old %PDF-1.x header to 1.7 in place.
 * saveUploads must number the saved copies while keeping the client names. targetDir must pick the
 * output folder. fileSize must give 0 for a missing file.
 */
#include "files/intake.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/http.h"
#include "core/settings.h"
#include "files/fileio.h"
#include "support/pdf_fixtures.h"

namespace folvane {
namespace {

namespace fs = std::filesystem;

// Writes the bytes, lets relaxPDFVersion rewrite the file, and returns what is on disk afterwards.
std::string rewritten(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  relaxPDFVersion(path);
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(RelaxPDFVersion, RaisesOldHeadersInPlaceOnly) {
  fs::path file = fs::path(testing_pdf::freshDir("relax")) / "000.pdf";
  // With 1016 spaces the 8-byte header ends exactly at byte 1024 and is raised; one more space
  // puts it past that point, and it is left alone.
  std::string padding(1016, ' ');
  std::string tooLate(1017, ' ');
  // Only versions 1.0 to 1.6 with a digit after the dot change, and always to a header of the same
  // length, so any bytes after it stay as they were. Only the first header found is rewritten.
  const std::pair<std::string, std::string> cases[] = {
      {"%PDF-1.4\nrest", "%PDF-1.7\nrest"},
      {"%PDF-1.0", "%PDF-1.7"},
      {"%PDF-1.6x", "%PDF-1.7x"},
      {"%PDF-1.7\n", "%PDF-1.7\n"},
      {"%PDF-2.0\n", "%PDF-2.0\n"},
      {"%PDF-1.", "%PDF-1."},
      {"%PDF-1.x", "%PDF-1.x"},
      {padding + "%PDF-1.3", padding + "%PDF-1.7"},
      {tooLate + "%PDF-1.3", tooLate + "%PDF-1.3"},
      {"junk %PDF-1.2 %PDF-1.5", "junk %PDF-1.7 %PDF-1.5"},
  };
  for (const auto& [before, after] : cases) EXPECT_EQ(rewritten(file, before), after) << before;
}

// Builds a body with boundary "b": the plain fields come first, then every file under the field
// name "files".
std::string form(const std::vector<std::pair<std::string, std::string>>& files,
                 const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  for (const auto& [name, data] : files)
    body += "--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
            "\"\r\n\r\n" + data + "\r\n";
  return body + "--b--\r\n";
}

Request formRequest(RequestBody& body, Fields query = {}) {
  Request request;
  request.method = "POST";
  request.query = std::move(query);
  request.headers = {{"Content-Type", "multipart/form-data; boundary=b"}, {"Content-Length", "1"}};
  request.body = &body;
  return request;
}

TEST(SaveUploads, NumbersCopiesWithLowerCaseExtensionsAndKeepsNames) {
  BufferBody body(form({{"C:\\scans\\Report.PDF", "%PDF-1.4 a"},
                        {"photo.JPG", "jpeg"},
                        {"notes", "text"},
                        {"archive.tar.GZ", "gz"}},
                       {{"mode", "every"}}));
  Request request = formRequest(body);
  Uploads uploads = saveUploads(request);
  std::vector<std::string> saved;
  for (const auto& path : uploads.paths) saved.push_back(fs::path(path).filename().string());
  // Copies are numbered 000, 001, ... in upload order. Only the last extension is kept,
  // lowercased, and a name without one gets no extension.
  EXPECT_EQ(saved, (std::vector<std::string>{"000.pdf", "001.jpg", "002", "003.gz"}));
  // The client names keep their case but lose any Windows folder path.
  EXPECT_EQ(uploads.names,
            (std::vector<std::string>{"Report.PDF", "photo.JPG", "notes", "archive.tar.GZ"}));
  std::ifstream pdf(uploads.paths[0]);
  // The saved PDF copy has its header raised from 1.4 to 1.7.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(pdf)), {}), "%PDF-1.7 a");
  EXPECT_EQ(uploads.value(request, "mode"), "every");
}

TEST(TargetDir, TakesAnExistingFolderAndFallsBackToTheDefault) {
  fs::path root = testing_pdf::freshDir("target");
  fs::create_directory(root / "chosen");
  std::ofstream(root / "file") << "x";
  initSettings({std::string(32, 'a'), (root / "default" / "Folvane").string()});
  const std::string fallback = (root / "default" / "Folvane").string();
  const struct {
    Fields query;
    std::string field;
    std::string expected;
  } cases[] = {
      {{}, (root / "chosen").string(), (root / "chosen").string()},
      {{}, (root / "missing").string(), fallback},
      {{}, (root / "file").string(), fallback},
      {{}, "", fallback},
      // The URL query comes before the form.
      {{{"outDir", (root / "chosen").string()}},
       (root / "missing").string(),
       (root / "chosen").string()},
      {{{"outDir", (root / "missing").string()}}, (root / "chosen").string(), fallback},
  };
  for (const auto& test : cases) {
    BufferBody body(form({{"a.txt", "x"}}, {{"outDir", test.field}}));
    Request request = formRequest(body, test.query);
    Uploads uploads = saveUploads(request);
    EXPECT_EQ(targetDir(request, uploads), test.expected) << test.field;
  }
  // The default folder is created on demand, while a folder the user named is never created.
  EXPECT_TRUE(fs::is_directory(fallback)) << "the default folder is made when missing";
  EXPECT_FALSE(fs::exists(root / "missing")) << "a missing folder is never made";
}

TEST(FileSize, IsZeroForMissingFiles) {
  fs::path dir = testing_pdf::freshDir("size");
  std::ofstream(dir / "five") << "12345";
  EXPECT_EQ(fileSize(dir / "five"), 5);
  EXPECT_EQ(fileSize(dir / "missing"), 0);
}

}  // namespace
}  // namespace folvane
