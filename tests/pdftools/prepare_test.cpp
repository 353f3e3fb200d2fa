/*
 * Tests how shortErr trims error texts and the three outcomes of preparePDF. A valid file is left
 * byte for byte as it was, and the result is empty. A damaged file is repaired in place by the
 * mildest pass that works, and the result is a warning naming what was dropped. A
 * password-protected, hopeless or late file makes preparePDF throw Error. damaged builds broken
 * inputs by copying dictionary entries into a simple PDF with QPDF, and failure and isDamage turn
 * a thrown message into something the tests can compare.
 */
#include "pdftools/prepare.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/error.h"
#include "support/pdf_fixtures.h"

namespace folvane::pdf {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes so that before and after can be compared exactly.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A simple PDF with extra catalog and page entries parsed from PDF syntax.
std::string damaged(const fs::path& path, const std::string& catalog, const std::string& page) {
  // The clean PDF goes to a side file and is read back from there, so the damaged result can be
  // written to `path` itself.
  testing_pdf::writeSimplePdf(path.string() + ".base", 2);
  QPDF pdf;
  pdf.processFile((path.string() + ".base").c_str());
  QPDFObjectHandle root = pdf.getRoot();
  // Each key of the parsed catalog text replaces or adds that key in the root, so a /Names in the
  // text replaces the whole existing /Names entry.
  for (auto [key, value] : QPDFObjectHandle::parse(&pdf, catalog).ditems())
    root.replaceKey(key, value);
  // Every page gets the same extra entries from the `page` text.
  for (QPDFObjectHandle each : pdf.getAllPages())
    for (auto [key, value] : QPDFObjectHandle::parse(&pdf, page).ditems())
      each.replaceKey(key, value);
  QPDFWriter writer(pdf, path.c_str());
  writer.write();
  return path.string();
}

// Returns "no failure" when nothing is thrown, so a test can compare one string whatever the
// outcome.
std::string failure(const std::string& path, const std::string& name) {
  try {
    preparePDF(Deadline::unlimited(), path, name);
  } catch (const Error& e) {
    return e.what();
  }
  return "no failure";
}

TEST(ShortErr, KeepsTheCauseAndCutsLongTexts) {
  std::string longText(300, 'x');
  std::string longTail = "head: " + std::string(200, 'y');
  // Only the text after the last ": " is kept: "a: b: the cause" becomes "the cause".
  EXPECT_EQ(shortErr("a: b: the cause"), "the cause");
  // 300 characters are cut to the first 160, with an ellipsis appended.
  EXPECT_EQ(shortErr(longText), std::string(160, 'x') + "\u2026");
  // A separator at the very start does not count, so the text stays whole.
  EXPECT_EQ(shortErr(": only at the start"), ": only at the start");
  // Here the cause after "head: " is 200 characters long, and the result is the first 160
  // characters of the whole text, head included.
  EXPECT_EQ(shortErr(longTail), longTail.substr(0, 160) + "\u2026");
}

TEST(PreparePDF, LeavesAValidFileAlone) {
  fs::path dir = testing_pdf::freshDir("prepare-valid");
  std::string path = testing_pdf::writeSimplePdf(dir / "000.pdf", 3);
  std::string before = readAll(path);
  // An empty result means nothing was changed, and the unchanged bytes show the file was not even
  // rewritten.
  EXPECT_EQ(preparePDF(Deadline::unlimited(), path, "a.pdf"), "");
  EXPECT_EQ(readAll(path), before);
}

TEST(PreparePDF, RepairsWithTheMildestPassThatWorks) {
  fs::path dir = testing_pdf::freshDir("prepare-repair");
  // Pass 1: the attachment's data is not a stream; Names keeps its Dests.
  std::string attach =
      damaged(dir / "000.pdf",
              "<< /Names << /EmbeddedFiles << /Names [(a.txt) << /EF << /F [0] >> >>] >>"
              " /Dests << /Names [] >> >> /AF [] >>",
              "<< /AF [] /StructParents 1 >>");
  // Only the first pass was needed, so the warning names only the attachments.
  EXPECT_EQ(preparePDF(Deadline::unlimited(), attach, "mail.pdf"),
            "mail.pdf: embedded attachments couldn't be carried over");
  // The repair leaves no side file behind: the repaired document replaces the original at the same
  // path.
  EXPECT_FALSE(fs::exists(attach + ".fixed.pdf"));
  // QDF form without object streams writes every object as plain text, so a key can be found with
  // a string search.
  std::string json = testing_pdf::run("qpdf --qdf --object-streams=disable " + attach + " -");
  EXPECT_EQ(json.find("/EmbeddedFiles"), std::string::npos);
  // The first pass drops /EmbeddedFiles and every /AF, but keeps /Dests in /Names and
  // /StructParents on the pages.
  EXPECT_NE(json.find("/Dests"), std::string::npos);
  EXPECT_EQ(json.find("/AF"), std::string::npos);
  EXPECT_NE(json.find("/StructParents"), std::string::npos);

  // Pass 2: the structure tree is broken; pages lose their tag entries too.
  std::string tags =
      damaged(dir / "001.pdf", "<< /StructTreeRoot [0] /Names << /JavaScript << /Names [] >> >> >>",
              "<< /StructParents 1 /PieceInfo << >> /Metadata 5 >>");
  // A broken structure tree needs the second pass. That pass drops the tags, /Names as a whole,
  // /Metadata and /PieceInfo from the pages, and the warning lists all three kinds.
  EXPECT_EQ(
      preparePDF(Deadline::unlimited(), tags, "tagged.pdf"),
      "tagged.pdf: attachments, document metadata and accessibility tags couldn't be carried over");
  json = testing_pdf::run("qpdf --qdf --object-streams=disable " + tags + " -");
  for (const char* gone :
       {"/StructTreeRoot", "/StructParents", "/PieceInfo", "/Metadata", "/Names"})
    EXPECT_EQ(json.find(gone), std::string::npos) << gone;
}

// The damage message around the validator's own reason, whatever it says.
testing::AssertionResult isDamage(const std::string& text, const std::string& name) {
  // The file name appears in double quotes, followed by the validator's reason in parentheses, as
  // checked at the end.
  std::string head = "\"" + name + "\" is damaged or uses features Folvane can't process (";
  if (text.starts_with(head) && text.ends_with(")")) return testing::AssertionSuccess();
  return testing::AssertionFailure() << text;
}

TEST(PreparePDF, RefusesPasswordsAndHopelessDamage) {
  fs::path dir = testing_pdf::freshDir("prepare-refuse");
  std::string plain = testing_pdf::writeSimplePdf(dir / "plain.pdf", 1);
  std::string locked = (dir / "000.pdf").string();
  testing_pdf::run("qpdf --encrypt pw owner 256 -- " + plain + " " + locked);
  // Quotes inside the name are escaped with a backslash within the surrounding quotes.
  EXPECT_EQ(failure(locked, "Secret \"x\".pdf"),
            "\"Secret \\\"x\\\".pdf\" is password-protected. Remove the password in your PDF "
            "reader and try again");
  EXPECT_FALSE(fs::exists(locked + ".fixed.pdf"));

  // A page tree with no pages makes the file unrepairable, and no side file is left.
  std::string treeless =
      damaged(dir / "001.pdf", "<< /Pages << /Type /Pages /Kids [] /Count 0 >> >>", "<< >>");
  EXPECT_TRUE(isDamage(failure(treeless, "f.pdf"), "f.pdf"));
  EXPECT_FALSE(fs::exists(treeless + ".fixed.pdf"));

  // Odd but readable: QPDF carries it through, and so does Folvane.
  std::string fonts = damaged(dir / "003.pdf", "<< >>", "<< /Resources << /Font 7 >> >>");
  EXPECT_EQ(failure(fonts, "f.pdf"), "no failure");

  std::ofstream(dir / "002.pdf") << "not a PDF";
  EXPECT_TRUE(isDamage(failure((dir / "002.pdf").string(), "n.pdf"), "n.pdf"));
}

TEST(PreparePDF, ReportsTheDeadlineAsDamage) {
  fs::path dir = testing_pdf::freshDir("prepare-deadline");
  std::string path = testing_pdf::writeSimplePdf(dir / "000.pdf", 1);
  // A negative limit means the deadline has already passed before preparePDF starts.
  Deadline over(std::chrono::seconds(-1));
  try {
    preparePDF(over, path, "late.pdf");
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_TRUE(isDamage(e.what(), "late.pdf"));
    std::string reason;
    // Produces the deadline's own message so it can be compared with the reason inside the damage
    // message.
    try {
      over.check();
    } catch (const DeadlineError& ended) {
      reason = ended.what();
    }
    EXPECT_TRUE(std::string(e.what()).ends_with("(" + reason + ")")) << e.what();
  }
}

}  // namespace
}  // namespace folvane::pdf
