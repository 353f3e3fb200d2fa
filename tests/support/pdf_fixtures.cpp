/*
 * Helpers for the tests. writeSimplePdf builds a small PDF with QPDF, run captures the standard
 * output of a shell command and fails the test on a non-zero exit, and freshDir makes a uniquely
 * named empty folder under the system temporary folder.
 */
#include "support/pdf_fixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace testing_pdf {

std::string writeSimplePdf(const std::string& path, int pages) {
  QPDF pdf;
  pdf.emptyPDF();
  auto font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  QPDFPageDocumentHelper helper(pdf);
  for (int n = 1; n <= pages; ++n) {
    std::string text = "BT /F1 36 Tf 72 700 Td (Page " + std::to_string(n) + ") Tj ET\n";
    auto contents = QPDFObjectHandle::newStream(&pdf, text);
    auto resources = QPDFObjectHandle::newDictionary();
    auto fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", font);
    resources.replaceKey("/Font", fonts);
    // Parsed without a QPDF owner because it has no indirect references; it becomes part of the
    // document when made indirect below.
    auto page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>");
    page.replaceKey("/Contents", contents);
    page.replaceKey("/Resources", resources);
    helper.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
  }
  QPDFWriter writer(pdf, path.c_str());
  // A static ID makes the same page count give the same bytes, so tests can compare files before
  // and after a step.
  writer.setStaticID(true);
  writer.write();
  return path;
}

std::string run(const std::string& command) {
  std::string out;
  // pclose is the deleter, so the pipe is closed even on an early return.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    ADD_FAILURE() << "couldn't run " << command;
    return out;
  }
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  // release hands the pipe to this single pclose so it is not closed twice, and pclose's status is
  // what the command's exit is judged by.
  int status = pclose(pipe.release());
  EXPECT_EQ(status, 0) << command;
  return out;
}

std::string freshDir(const std::string& name) {
  // A unique name: two runs side by side (two builds under CTest) must not
  // share or remove each other's files.
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("folvane-test-" + name + "-XXXXXX")).string();
  // mkdtemp overwrites the XXXXXX in place, which is why the string's own buffer is passed. On
  // failure the test fails, but the unchanged pattern is still returned.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
  return pattern;
}

}  // namespace testing_pdf
