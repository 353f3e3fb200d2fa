/*
 * Checks fileSource, the file-backed InputSource for qpdf, against qpdf's own BufferInputSource
 * over the same bytes. Both receive the same random sequence of seeks, reads, end-of-line
 * searches, unreads and rewinds, and after each step their answers and positions must match. File
 * sizes and offsets are chosen so that lines and runs of line ends straddle the 256 KiB read
 * buffer. A second test reads a multi-megabyte document through the source and checks that errors
 * carry the displayed name rather than the real path.
 */
#include "files/pdfsource.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/InputSource.hh>
#include <qpdf/QPDF.hh>
#include <random>
#include <string>

#include "files/pdfcheck.h"
#include "support/pdf_fixtures.h"

namespace folvane::pdf {
namespace {

namespace fs = std::filesystem;

// Bytes with line ends of every kind, runs of them, and long stretches
// without any, so that lines and runs cross the read buffer's edges.
std::string sampleBytes(size_t size) {
  // A fixed seed makes every run produce the same bytes.
  std::mt19937 random(7);
  std::string data;
  while (data.size() < size) {
    switch (random() % 6) {
      case 0:
        data += "\r\n";
        break;
      case 1:
        data += "\r\r\n\n";
        break;
      case 2:
        // Stretches of up to 299,999 bytes with no line end, longer than the read buffer.
        data += std::string(random() % 300000, 'x');
        break;
      case 3:
        data += '\n';
        break;
      default:
        data += std::string(random() % 200, static_cast<char>('a' + random() % 26));
    }
  }
  // The last piece usually overshoots; cutting it gives exactly size bytes.
  data.resize(size);
  return data;
}

std::string readSome(InputSource& source, size_t length) {
  std::string out(length, '\0');
  // A read near the end returns fewer bytes than asked, so the string shrinks to the count
  // returned.
  out.resize(source.read(out.data(), length));
  return out;
}

// The same calls on both sources give the same answers, QPDF's own source
// over memory being the reference.
TEST(FileSource, AnswersAsQPDFsMemorySourceDoes) {
  fs::path dir = testing_pdf::freshDir("pdfsource");
  // A run of line ends, and a line, across the edge of the first 256 KiB.
  std::string edges = std::string(262142, 'x') + "\r\n\r\n\n" + std::string(300000, 'y') + "\n";
  // Sizes include an empty file and a one-byte file, where every seek and read hits the end at
  // once.
  for (size_t size : {size_t{0}, size_t{1}, size_t{5000}, size_t{1500000}, edges.size()}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string data = size == edges.size() ? edges : sampleBytes(size);
    std::string path = (dir / ("f" + std::to_string(size))).string();
    std::ofstream(path, std::ios::binary) << data;
    auto ours = fileSource(path);
    Buffer buffer(reinterpret_cast<unsigned char*>(data.data()), data.size());
    BufferInputSource theirs("memory", &buffer);

    // 262,143 starts inside the run of line ends and 262,000 just before it; 0 and 10 start at the
    // front.
    for (qpdf_offset_t from : {0, 10, 262143, 262000}) {
      ours->seek(from, SEEK_SET);
      theirs.seek(from, SEEK_SET);
      ASSERT_EQ(ours->findAndSkipNextEOL(), theirs.findAndSkipNextEOL()) << "from " << from;
      ASSERT_EQ(ours->tell(), theirs.tell()) << "from " << from;
    }
    // Seeding from the size keeps each file's call sequence fixed but different from the others.
    std::mt19937 random(static_cast<unsigned>(size) + 1);
    for (int step = 0; step < 4000; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Seeks may go up to 10 bytes past the end, so both sources must agree about positions
      // beyond the data.
      qpdf_offset_t span = static_cast<qpdf_offset_t>(size) + 10;
      switch (random() % 7) {
        case 0: {
          qpdf_offset_t to = static_cast<qpdf_offset_t>(random() % static_cast<unsigned>(span));
          ours->seek(to, SEEK_SET);
          theirs.seek(to, SEEK_SET);
          break;
        }
        case 1: {
          qpdf_offset_t back = -static_cast<qpdf_offset_t>(random() % 5000);
          // Seeks from the end only go back as far as the file is long.
          if (size > 0 && -back <= static_cast<qpdf_offset_t>(size)) {
            ours->seek(back, SEEK_END);
            theirs.seek(back, SEEK_END);
          }
          break;
        }
        case 2: {
          qpdf_offset_t by = static_cast<qpdf_offset_t>(random() % 3000) - 1000;
          // A relative seek is made only when its target is not negative.
          if (theirs.tell() + by >= 0) {
            ours->seek(by, SEEK_CUR);
            theirs.seek(by, SEEK_CUR);
          }
          break;
        }
        case 3: {
          // About one read in four asks for up to 700,000 bytes, more than the buffer holds; the
          // rest are short.
          size_t length = random() % 4 == 0 ? random() % 700000 : random() % 300;
          ASSERT_EQ(readSome(*ours, length), readSome(theirs, length));
          // After each read, the offset of the last read must match too.
          ASSERT_EQ(ours->getLastOffset(), theirs.getLastOffset());
          break;
        }
        case 4:
          ASSERT_EQ(ours->findAndSkipNextEOL(), theirs.findAndSkipNextEOL());
          break;
        case 5:
          // unreadCh is called only when there is a byte before the position to step back over.
          if (theirs.tell() > 0 && theirs.tell() <= static_cast<qpdf_offset_t>(size)) {
            ours->unreadCh('?');
            theirs.unreadCh('?');
          }
          break;
        default:
          ours->rewind();
          theirs.rewind();
      }
      // Positions are compared after every step, whatever it did.
      ASSERT_EQ(ours->tell(), theirs.tell());
    }
  }
  fs::remove_all(dir);
}

TEST(FileSource, ReadsLargeDocumentsAndNamesTheFileInErrors) {
  fs::path dir = testing_pdf::freshDir("pdfsource-doc");
  // Far larger than the read buffer, so objects are fetched across it.
  std::string big = testing_pdf::writeSimplePdf((dir / "big.pdf").string(), 4000);
  ASSERT_GT(fs::file_size(big), 1u << 20);
  EXPECT_EQ(pageCount(big), 4000);
  // The qpdf command line gives a count independent of this code's reader.
  EXPECT_EQ(std::stoi(testing_pdf::run("qpdf --show-npages '" + big + "'")), 4000);

  std::string junk = (dir / "junk.pdf").string();
  std::ofstream(junk) << "not a PDF at all";
  try {
    // readDocument reads one path but reports another; the error must name "shown.pdf", the
    // displayed name.
    readDocument(junk, "shown.pdf");
    FAIL() << "junk was read";
  } catch (const std::exception& failure) {
    EXPECT_NE(std::string(failure.what()).find("shown.pdf"), std::string::npos) << failure.what();
  }
  // A missing file makes pageCount throw instead of returning a count.
  EXPECT_THROW(pageCount((dir / "missing.pdf").string()), std::exception);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace folvane::pdf
