/*
 * Tests for four file helpers, each run in a fresh folder from the fixtures. baseName turns any
 * path into a usable file stem. uniquePath numbers a name when it is already taken in a folder,
 * treating dangling links and leftover ".part" files as taken. Publisher tracks every file and
 * subfolder it creates, so rollback(), commit() failures and destruction without keep() remove
 * them again. moveFile refuses to replace an existing name, both on one file system and when it
 * has to copy across file systems.
 */
#include "files/naming.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "files/publish.h"
#include "support/pdf_fixtures.h"

namespace folvane {
namespace {

namespace fs = std::filesystem;

// Writes text (default "x") so the file exists and is not empty; the temporary stream is
// destroyed, and so flushed and closed, at the end of the statement.
void touch(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }

TEST(BaseName, MakesASafeNonEmptyStem) {
  // Pairs of input path and expected stem. Both separator styles and a trailing slash drop the
  // folders. Only the last extension goes, so "Report 2024.final.PDF" keeps ".final". Reserved
  // characters and tabs become "_", and trailing dots and spaces are trimmed. An empty stem falls
  // back to "document". A stray 0xff byte becomes U+FFFD, and leading spaces stay.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\scans\\Report 2024.final.PDF", "Report 2024.final"},
      {"Q3: plan?.txt", "Q3_ plan_"},
      {"..pdf", "document"},
      {"", "document"},
      {"name. . .", "name"},
      {"a\tb.pdf", "a_b"},
      {"/home/ann/x.y/", "x.y"},
      {"dir.d/file", "file"},
      {"a<b>c|d*e\".pdf", "a_b_c_d_e_"},
      {"bad\xff.pdf", "bad\xef\xbf\xbd"},
      {"  lead.pdf", "  lead"},
  };
  // Streaming the input makes a failure show which case broke.
  for (const auto& [name, expected] : cases) EXPECT_EQ(baseName(name), expected) << name;
}

// Numbering starts at " (2)" and skips numbers in use: x.pdf and "x (2).pdf" both exist, so the
// answer is "x (3).pdf".
TEST(UniquePath, NumbersTakenNames) {
  fs::path dir = testing_pdf::freshDir("unique");
  touch(dir / "x.pdf");
  touch(dir / "x (2).pdf");
  touch(dir / "notes");
  touch(dir / "a.tar.gz");
  // The link's target does not exist, so a check that followed links would call the name free; the
  // expected " (2)" shows the link itself counts.
  fs::create_symlink(dir / "missing", dir / "dangling.pdf");
  EXPECT_EQ(uniquePath(dir, "x.pdf"), (dir / "x (3).pdf").string());
  EXPECT_EQ(uniquePath(dir, "free.pdf"), (dir / "free.pdf").string());
  // With no extension the number goes at the end.
  EXPECT_EQ(uniquePath(dir, "notes"), (dir / "notes (2)").string());
  // Only the last extension follows the number, giving "a.tar (2).gz" rather than "a (2).tar.gz".
  EXPECT_EQ(uniquePath(dir, "a.tar.gz"), (dir / "a.tar (2).gz").string());
  // A dangling link still takes its name.
  EXPECT_EQ(uniquePath(dir, "dangling.pdf"), (dir / "dangling (2).pdf").string());
  // A folder that does not exist holds no names, so the name comes back unchanged.
  EXPECT_EQ(uniquePath(dir / "nowhere", "x.pdf"), (dir / "nowhere" / "x.pdf").string());
  // A copy stopped half-way leaves a part file; its name is taken, not lost.
  touch(dir / "left - merged.pdf.part");
  // The part file belongs to "left - merged.pdf", so that name counts as taken and the result is
  // numbered.
  EXPECT_EQ(uniquePath(dir, "left - merged.pdf"), (dir / "left - merged (2).pdf").string());
}

// Three bases: 82 three-byte characters (246 bytes), 300 ASCII bytes, and 246 bytes plus one ASCII
// byte; each gets the 13-byte " - merged.pdf" suffix, which must survive the cut.
TEST(UniquePath, LongNamesFitTheFileSystemAndKeepTheirSuffix) {
  fs::path root = testing_pdf::freshDir("long");
  std::string cjk;
  for (int i = 0; i < 82; ++i) cjk += "\xe6\x97\xa5";  // 246 bytes
  const std::string bytes300(300, 'a');
  int round = 0;
  for (const std::string& base : {cjk, bytes300, cjk + "x"}) {
    fs::path dir = root / std::to_string(++round);
    fs::create_directory(dir);
    std::string name = base + " - merged.pdf";
    std::string first = fs::path(uniquePath(dir, name)).filename().string();
    // The 5 spare bytes leave room for ".part", so the part file made while copying also stays
    // within 255 bytes.
    EXPECT_LE(first.size() + 5, 255u) << first;
    EXPECT_TRUE(first.ends_with(" - merged.pdf")) << first;
    // The stem left before the 13-byte suffix must be a byte-for-byte prefix of the base; the
    // message reports a mismatch as a cut inside a multi-byte character.
    EXPECT_TRUE(base.starts_with(first.substr(0, first.size() - 13)))
        << "cut inside a character: " << first;
    touch(dir / first);
    // Once the first name is taken, the numbered name must still fit and must put " (2)" before
    // the suffix.
    std::string second = fs::path(uniquePath(dir, name)).filename().string();
    EXPECT_LE(second.size() + 5, 255u) << second;
    EXPECT_TRUE(second.ends_with(" - merged (2).pdf")) << second;
  }
}

TEST(Publisher, ChecksResultsAndRollsBack) {
  fs::path work = testing_pdf::freshDir("publish-work");
  fs::path out = testing_pdf::freshDir("publish-out");
  testing_pdf::writeSimplePdf(work / "a.pdf", 1);
  testing_pdf::writeSimplePdf(work / "b.pdf", 2);
  touch(work / "empty.pdf", "");
  touch(work / "notpdf.pdf", "hello");
  {
    Publisher publisher;
    // add returns the final path as a string, here the plain name because out is empty.
    EXPECT_EQ(publisher.add(work / "a.pdf", out, "r.pdf"), (out / "r.pdf").string());
    // The subfolder is recorded with the files, so rollback and destruction can remove it too.
    std::string sub = publisher.makeSubfolder(out, "r - split");
    publisher.add(work / "b.pdf", sub, "p.pdf");
    auto failure = [&](const std::string& source, const std::string& name) {
      try {
        publisher.add(source, out, name);
      } catch (const Error& e) {
        return std::string(e.what());
      }
      return std::string("no failure");
    };
    // A missing source, an empty one, and one that is not a PDF under a ".pdf" name each throw an
    // Error naming the target file; "r.PDF" shows the extension check ignores case.
    EXPECT_EQ(failure(work / "gone.pdf", "g.pdf"), "the converter produced no output for g.pdf");
    EXPECT_EQ(failure(work / "empty.pdf", "e.pdf"),
              "the converter produced an empty file for e.pdf");
    EXPECT_EQ(failure(work / "notpdf.pdf", "r.PDF"),
              "the result for r.PDF didn't pass a PDF check, so it wasn't saved");
    // A rejected source is left where it was.
    EXPECT_TRUE(fs::exists(work / "notpdf.pdf"));
    // Not a PDF by name: published without the PDF check.
    publisher.add(work / "notpdf.pdf", out, "n.txt");
    // Only the three successful adds count: r.pdf, p.pdf and n.txt.
    EXPECT_EQ(publisher.files().size(), 3u);
    // Removes every published file and the subfolder, leaving out empty.
    publisher.rollback();
    EXPECT_TRUE(fs::is_empty(out));
    testing_pdf::writeSimplePdf(work / "k.pdf", 1);
    // The publisher stays usable after rollback, and keep() makes its destruction leave kept.pdf
    // in place.
    publisher.add(work / "k.pdf", out, "kept.pdf");
    publisher.keep();
  }
  EXPECT_TRUE(fs::exists(out / "kept.pdf"));
  {
    // Dropped without keep(): what it published goes, a folder that holds
    // something else stays.
    testing_pdf::writeSimplePdf(work / "c.pdf", 1);
    // Destroyed without keep(): c.pdf is removed, but the folder survives because it holds a file
    // the publisher did not create.
    Publisher publisher;
    std::string sub = publisher.makeSubfolder(out, "busy");
    publisher.add(work / "c.pdf", sub, "c.pdf");
    touch(fs::path(sub) / "someone-else.txt");
  }
  EXPECT_TRUE(fs::exists(out / "busy" / "someone-else.txt"));
  EXPECT_FALSE(fs::exists(out / "busy" / "c.pdf"));
}

TEST(Publisher, CommitKeepsAllOrNothing) {
  fs::path work = testing_pdf::freshDir("commit-work");
  fs::path out = testing_pdf::freshDir("commit-out");
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) testing_pdf::writeSimplePdf(work / name, 1);
  {
    Publisher publisher;
    std::string sub = publisher.makeSubfolder(out, "parts");
    publisher.add(work / "a.pdf", sub, "a.pdf");
    std::string b = publisher.add(work / "b.pdf", sub, "b.pdf");
    // A result that is gone by the time it is flushed can't be reported as
    // saved: the request fails and takes back the rest.
    fs::remove(b);
    try {
      publisher.commit();
      ADD_FAILURE() << "commit succeeded";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("couldn't save to " + sub + ". ")) << e.what();
    }
  }
  EXPECT_TRUE(fs::is_empty(out));
  {
    Publisher publisher;
    publisher.add(work / "c.pdf", out, "c.pdf");
    // A successful commit keeps what was added once the publisher is gone.
    publisher.commit();
  }
  EXPECT_TRUE(fs::exists(out / "c.pdf"));
}

TEST(MoveFile, NeverReplacesAndCopiesAcrossFileSystems) {
  fs::path here = testing_pdf::freshDir("move");
  // /dev/shm is normally a memory file system separate from the test folder, so moves from it must
  // copy; the process id keeps parallel runs apart.
  fs::path shm = fs::path("/dev/shm") / ("folvane-move-test-" + std::to_string(getpid()));
  fs::remove_all(shm);
  fs::create_directories(shm);
  touch(here / "src", "data");
  touch(here / "taken", "user's file");
  // An existing destination throws NameTaken, and the user's file keeps its text.
  EXPECT_THROW(moveFile(here / "src", here / "taken"), NameTaken);
  std::ifstream taken(here / "taken");
  std::string text((std::istreambuf_iterator<char>(taken)), {});
  EXPECT_EQ(text, "user's file");

  touch(shm / "src", "data across");
  // A cross-file-system move writes through "<name>.part"; a foreign "busy.part" blocks it with
  // NameTaken and nothing appears at "busy".
  touch(here / "busy.part", "someone's part file");
  EXPECT_THROW(moveFile(shm / "src", here / "busy"), NameTaken);
  EXPECT_FALSE(fs::exists(here / "busy"));
  moveFile(shm / "src", here / "moved");
  // "data across" is 11 bytes, and the part file is gone after the final rename.
  EXPECT_EQ(fs::file_size(here / "moved"), 11u);
  EXPECT_FALSE(fs::exists(here / "moved.part"));
  fs::remove_all(shm);
}

}  // namespace
}  // namespace folvane
