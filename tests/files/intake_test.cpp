#include "files/intake.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "files/fileio.h"
#include "support/pdf_fixtures.h"

namespace folvane {
namespace {

namespace fs = std::filesystem;

std::string rewritten(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  relaxPDFVersion(path);
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(RelaxPDFVersion, RaisesOldHeadersInPlaceOnly) {
  fs::path file = fs::path(testing_pdf::freshDir("relax")) / "000.pdf";
  std::string padding(1016, ' ');
  std::string tooLate(1017, ' ');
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

TEST(FileSize, IsZeroForMissingFiles) {
  fs::path dir = testing_pdf::freshDir("size");
  std::ofstream(dir / "five") << "12345";
  EXPECT_EQ(fileSize(dir / "five"), 5);
  EXPECT_EQ(fileSize(dir / "missing"), 0);
}

}  // namespace
}  // namespace folvane
