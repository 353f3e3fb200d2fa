/*
 * Tests for optimisePDF and its detail functions. Each test builds a PDF in memory with qpdf,
 * writes it, runs the optimiser, and inspects the result with the qpdf, pdftoppm, pdftotext and
 * pdfinfo command-line tools. The tests cover: merging repeated fonts, images and profiles;
 * lossless recompression, both held in memory and spilled to disk; keeping outlines, links, form
 * fields, metadata and encryption; dropping resources no content uses; repairing a damaged file;
 * and merging only objects whose bytes match. Rendering comparisons at 50 dpi show that nothing
 * visible changed.
 */
#include "pdftools/optimise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "pdftools/optimise_internal.h"
#include "support/pdf_fixtures.h"

namespace {

namespace fs = std::filesystem;
using folvane::Deadline;
using folvane::pdf::optimisePDF;
using testing_pdf::freshDir;
using testing_pdf::run;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parses PDF object syntax, such as a dictionary or array, into a direct object.
QPDFObjectHandle parse(const std::string& text) { return QPDFObjectHandle::parse(text); }

// Makes a stream holding data exactly as given and copies each key of the dict text into its
// dictionary, so a /Filter there declares the data already encoded.
QPDFObjectHandle stream(QPDF& pdf, const std::string& data, const std::string& dict = "<< >>") {
  auto object = QPDFObjectHandle::newStream(&pdf, data);
  for (const auto& [key, value] : parse(dict).getDictAsMap())
    object.getDict().replaceKey(key, value);
  return object;
}

// Builds a US Letter page, makes it indirect and appends it to the page tree; false means add it
// after the existing pages.
QPDFObjectHandle addPage(QPDF& pdf, const std::string& content, QPDFObjectHandle resources) {
  auto page = parse("<< /Type /Page /MediaBox [0 0 612 792] >>");
  page.replaceKey("/Contents", stream(pdf, content));
  page.replaceKey("/Resources", resources);
  page = pdf.makeIndirectObject(page);
  QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
  return page;
}

// A standard 14 font needs no embedded program, so these fonts add almost nothing to file size.
QPDFObjectHandle base14(QPDF& pdf, const std::string& name) {
  return pdf.makeIndirectObject(parse("<< /Type /Font /Subtype /Type1 /BaseFont /" + name + " >>"));
}

// Writes streams exactly as built: nothing compressed or decoded.
void save(QPDF& pdf, const std::string& path, bool compress = false) {
  QPDFWriter writer(pdf, path.c_str());
  writer.setCompressStreams(compress);
  writer.setDecodeLevel(qpdf_dl_none);
  writer.write();
}

// Pl_Flate's compression level is shared by the whole process, so it is set for this one stream
// and put back to 9 afterwards.
std::string deflate(const std::string& data, int level) {
  Pl_Flate::setCompressionLevel(level);
  Pl_Buffer out("test");
  Pl_Flate flate("test", &out, Pl_Flate::a_deflate);
  flate.writeString(data);
  flate.finish();
  Pl_Flate::setCompressionLevel(9);
  auto buffer = out.getBufferSharedPointer();
  return {reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()};
}

// Each page at 50 dpi as PPM bytes.
std::vector<std::string> render(const std::string& pdf, const std::string& prefix) {
  // pdftoppm writes "<prefix>-N.ppm" for each page; the matching files are collected by name and
  // sorted, and pdftoppm pads page numbers to equal width, so name order is page order.
  run("pdftoppm -r 50 '" + pdf + "' '" + prefix + "' 2>/dev/null");
  std::vector<std::string> names;
  std::string stem = fs::path(prefix).filename().string() + "-";
  for (const auto& entry : fs::directory_iterator(fs::path(prefix).parent_path())) {
    std::string name = entry.path().filename().string();
    if (name.rfind(stem, 0) == 0) names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> pages;
  for (const auto& name : names) pages.push_back(readFile(name));
  return pages;
}

void expectSameRendering(const std::string& dir, const std::string& before,
                         const std::string& after) {
  // Separate prefixes in one folder keep the two renderings apart.
  auto expected = render(before, dir + "/before");
  auto actual = render(after, dir + "/after");
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // PPM files are compared whole, so any pixel difference fails the page.
    EXPECT_TRUE(actual[i] == expected[i]) << "page " << i + 1 << " renders differently";
  }
}

void expectCheckClean(const std::string& path) {
  // Passes only if qpdf prints its all-clear line.
  EXPECT_NE(run("qpdf --check '" + path + "'").find("No syntax or stream encoding errors"),
            std::string::npos);
}

nlohmann::json qpdfJson(const std::string& path) {
  // --json-stream-data=none leaves stream data out of the dump, keeping only dictionaries.
  return nlohmann::json::parse(run("qpdf --json --json-stream-data=none '" + path + "'"));
}

// The objects of a qpdf --json dump by object id, each as its dictionary
// (a stream's dictionary for streams).
std::map<std::string, nlohmann::json> objectsOf(const nlohmann::json& dump) {
  std::map<std::string, nlohmann::json> objects;
  // Object keys look like "obj:12 0 R"; the id is taken from after "obj:" up to the first space,
  // giving "12". Other keys are skipped.
  for (const auto& [key, value] : dump["qpdf"][1].items()) {
    if (key.rfind("obj:", 0) != 0) continue;
    std::string id = key.substr(4, key.find(' ') - 4);
    // Streams contribute their dictionary and other objects their value, so one lookup serves
    // both.
    objects[id] = value.contains("stream") ? value["stream"]["dict"] : value["value"];
  }
  return objects;
}

// Test streams carry /Case (name) so they can be found after renumbering.
std::map<std::string, nlohmann::json> casesOf(const std::string& path,
                                              std::map<std::string, std::string>* ids = nullptr) {
  std::map<std::string, nlohmann::json> cases;
  for (const auto& [id, dict] : objectsOf(qpdfJson(path))) {
    if (!dict.is_object() || !dict.contains("/Case")) continue;
    std::string name = dict["/Case"].get<std::string>();
    if (name.rfind("u:", 0) == 0) name.erase(0, 2);  // how qpdf --json writes strings
    // ids, when given, records each case's object id so its stream data can be fetched later.
    cases[name] = dict;
    if (ids) (*ids)[name] = id;
  }
  return cases;
}

// which is "raw" or "filtered", choosing qpdf's --raw-stream-data or --filtered-stream-data.
std::string streamData(const std::string& path, const std::string& id, const char* which) {
  return run("qpdf --show-object=" + id + " --" + which + "-stream-data '" + path + "'");
}

TEST(OptimisePDF, PagesWithTheirOwnCopiesOfFontImageAndProfileShrinkToOneCopy) {
  const std::string fontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  ASSERT_TRUE(fs::exists(fontPath)) << "the test needs fonts-dejavu-core";
  std::string program = readFile(fontPath);
  std::string pixels, profile;
  for (int y = 0; y < 48; ++y) {
    // Three bytes a pixel, so 48 × 48 × 3 = 6912 bytes of RGB data.
    for (int x = 0; x < 48; ++x) pixels += {char(x * 5), char(y * 5), char((x ^ y) * 3)};
  }
  for (int i = 0; i < 3000; ++i) profile += char(i * 7 % 251);
  std::string widths;
  // One width for each of the 95 codes from 32 to 126, matching /FirstChar and /LastChar.
  for (int i = 32; i <= 126; ++i) widths += " 600";

  auto dir = freshDir("optimise-copies");
  QPDF pdf;
  pdf.emptyPDF();
  const int pages = 12;
  for (int n = 1; n <= pages; ++n) {
    // Every page embeds its own copies, as when pages made one by one are
    // put together.
    auto fontFile = stream(pdf, program, "<< /Length1 " + std::to_string(program.size()) + " >>");
    auto descriptor = parse(
        "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [-1021 -463 1793 "
        "1232] /ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 >>");
    descriptor.replaceKey("/FontFile2", fontFile);
    auto font = parse(
        "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 32 "
        "/LastChar 126 /Encoding /WinAnsiEncoding /Widths [" +
        widths + "] >>");
    font.replaceKey("/FontDescriptor", pdf.makeIndirectObject(descriptor));
    auto icc = stream(pdf, profile, "<< /N 3 /Alternate /DeviceRGB >>");
    auto image = stream(pdf, pixels,
                        "<< /Type /XObject /Subtype /Image /Width 48 /Height 48 "
                        "/BitsPerComponent 8 >>");
    auto colorSpace = parse("[/ICCBased]");
    colorSpace.appendItem(icc);
    image.getDict().replaceKey("/ColorSpace", colorSpace);
    auto resources = parse("<< /Font << >> /XObject << >> >>");
    resources.getKey("/Font").replaceKey("/F1", pdf.makeIndirectObject(font));
    resources.getKey("/XObject").replaceKey("/Im1", image);
    addPage(pdf,
            "q 300 0 0 300 150 300 cm /Im1 Do Q BT /F1 24 Tf 72 700 Td (Page " + std::to_string(n) +
                " of the copies) Tj ET\n",
            resources);
  }
  std::string input = dir + "/in.pdf", output = dir + "/out.pdf";
  // The input is saved compressed, so any saving comes from sharing copies, not from compressing
  // raw streams.
  save(pdf, input, true);

  optimisePDF(input, output, Deadline::unlimited());

  auto before = fs::file_size(input), after = fs::file_size(output);
  // One copy of the font program is about a twelfth of the input.
  EXPECT_LT(after * 8, before) << before << " -> " << after;
  expectCheckClean(output);
  expectSameRendering(dir, input, output);
  // The extracted text must match, so merged fonts still map the same characters.
  EXPECT_EQ(run("pdftotext '" + output + "' -"), run("pdftotext '" + input + "' -"));
}

// Recompressed data kept in memory until the write, or waiting on disk:
// both must give the same, lossless result.
class StreamPaths : public testing::TestWithParam<size_t> {};
// The parameter is passed to detail::optimise as its fourth argument; a nonzero value is named
// InMemory and 0 is named OnDisk.
INSTANTIATE_TEST_SUITE_P(OptimisePDF, StreamPaths, testing::Values(size_t{16} << 20, size_t{0}),
                         [](const auto& info) { return info.param ? "InMemory" : "OnDisk"; });

TEST_P(StreamPaths, StreamsAreRecompressedLosslesslyAndImagesLeftAlone) {
  std::string text;
  // Sixty near-identical lines, so recompressed content must come out smaller.
  for (int line = 0; line < 60; ++line) {
    text += "BT /F1 10 Tf 72 " + std::to_string(760 - line * 12) +
            " Td (The same line of plain text, again and again.) Tj ET\n";
  }
  std::string bytes;
  // i*i mod 13 repeats, so the 4000 bytes compress well.
  for (int i = 0; i < 4000; ++i) bytes += char((i * i) % 13 + 'a');
  std::string hex;
  // The hex form doubles the size; the ">" added below is the ASCIIHex end marker.
  for (unsigned char c : bytes) {
    const char* digits = "0123456789abcdef";
    hex += {digits[c >> 4], digits[c & 15]};
  }
  std::string rows;  // PNG predictor "None" on each row of 100 bytes
  // 40 rows of one filter byte plus 100 data bytes, 4040 in all, match /Columns 100 with
  // /Predictor 15.
  for (int row = 0; row < 40; ++row) rows += char(0) + bytes.substr(row * 100, 100);
  // Only the JPEG start and end markers are real, so the data must be kept rather than decoded.
  std::string jpegLike = "\xff\xd8\xff\xe0" + bytes.substr(0, 3000) + "\xff\xd9";
  std::string damaged = deflate(bytes + "damaged", 1);
  // Cutting the level-1 stream in half and adding garbage leaves flate data that cannot be decoded
  // in full.
  damaged = damaged.substr(0, damaged.size() / 2) + "garbage";

  auto dir = freshDir("optimise-streams");
  QPDF pdf;
  pdf.emptyPDF();
  auto resources = parse("<< /Font << >> >>");
  resources.getKey("/Font").replaceKey("/F1", base14(pdf, "Helvetica"));
  auto page = addPage(pdf, text, resources);
  // The page content stream gets a /Case too, so it can be found and checked like the others.
  page.getKey("/Contents").getDict().replaceKey("/Case", parse("(content)"));
  struct Case {
    const char* name;
    std::string data, dict;
  };
  const std::vector<Case> cases = {
      {"plain", bytes + "plain", "<< >>"},
      {"hex", hex + ">", "<< /Filter /AHx >>"},
      {"weak flate", deflate(bytes + "weak", 1), "<< /Filter /FlateDecode >>"},
      {"predicted", deflate(rows, 1),
       "<< /Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns 100 >> >>"},
      {"jpeg", jpegLike,
       "<< /Filter /DCTDecode /Subtype /Image /Width 10 /Height 10 "
       "/ColorSpace /DeviceGray /BitsPerComponent 8 >>"},
      {"damaged flate", damaged, "<< /Filter /FlateDecode >>"},
  };
  auto all = QPDFObjectHandle::newArray();
  for (const auto& c : cases) {
    auto object = stream(pdf, c.data, c.dict);
    object.getDict().replaceKey("/Case", QPDFObjectHandle::newString(c.name));
    all.appendItem(object);
  }
  // Hanging the array off the root keeps the test streams reachable, so they are written and
  // survive optimising.
  pdf.getRoot().replaceKey("/TestCases", all);
  std::string input = dir + "/in.pdf", output = dir + "/out.pdf";
  save(pdf, input);

  folvane::pdf::detail::optimise(input, output, Deadline::unlimited(), GetParam());

  std::map<std::string, std::string> inIds, outIds;
  auto before = casesOf(input, &inIds);
  auto after = casesOf(output, &outIds);
  // The six cases plus the page content, so no tagged stream was dropped or duplicated.
  ASSERT_EQ(after.size(), cases.size() + 1);
  auto data = [&](const std::string& name, bool out, const char* which) {
    return streamData(out ? output : input, (out ? outIds : inIds)[name], which);
  };
  // Whatever the encoding, every stream decodes to what it did.
  for (const char* name : {"content", "plain", "hex", "weak flate", "predicted"}) {
    SCOPED_TRACE(name);
    // Each decodable stream ends as /FlateDecode, decodes to the same bytes, and is smaller raw
    // than before; even level-1 "weak flate" shrinks.
    EXPECT_EQ(after[name]["/Filter"], "/FlateDecode");
    EXPECT_EQ(data(name, true, "filtered"), data(name, false, "filtered"));
    EXPECT_LT(data(name, true, "raw").size(), data(name, false, "raw").size());
  }
  // The predictor parameters carry over unchanged, so the recompressed data still holds the
  // predictor rows.
  EXPECT_EQ(after["predicted"]["/DecodeParms"], before["predicted"]["/DecodeParms"]);
  // Image codecs and data that can't be decoded stay byte for byte.
  for (const char* name : {"jpeg", "damaged flate"}) {
    SCOPED_TRACE(name);
    // The JPEG keeps DCTDecode and the damaged stream keeps its filter, with raw bytes unchanged.
    EXPECT_EQ(after[name]["/Filter"], before[name]["/Filter"]);
    EXPECT_EQ(data(name, true, "raw"), data(name, false, "raw"));
  }
  EXPECT_EQ(run("pdftotext '" + output + "' -"), run("pdftotext '" + input + "' -"));

  // A zero-second deadline has already passed, so optimisePDF must throw DeadlineError.
  Deadline expired(std::chrono::seconds(0));
  EXPECT_THROW(optimisePDF(input, dir + "/late.pdf", expired), folvane::DeadlineError);
}

// Builds two pages, a two-item outline, a link, a filled text field and /Info, encrypts it all
// with R6, and checks that each survives.
TEST_P(StreamPaths, OutlineLinksFormFieldsMetadataAndEncryptionSurvive) {
  auto dir = freshDir("optimise-structure");
  QPDF pdf;
  pdf.emptyPDF();
  auto font = base14(pdf, "Helvetica");
  auto resources = parse("<< /Font << >> >>");
  resources.getKey("/Font").replaceKey("/F1", font);
  auto first = addPage(pdf, "BT /F1 24 Tf 72 700 Td (First) Tj ET\n", resources);
  auto second = addPage(pdf, "BT /F1 24 Tf 72 700 Td (Second) Tj ET\n", resources);

  // An explicit destination, [page /Fit], showing the whole target page.
  auto fitTo = [](QPDFObjectHandle page) {
    auto dest = parse("[null /Fit]");
    dest.setArrayItem(0, page);
    return dest;
  };
  // The outline items are linked both ways through /Parent, /Next and /Prev, and /Count 2 matches
  // them.
  auto outlines = pdf.makeIndirectObject(parse("<< /Type /Outlines /Count 2 >>"));
  auto one = pdf.makeIndirectObject(parse("<< /Title (Chapter one) >>"));
  auto two = pdf.makeIndirectObject(parse("<< /Title (Chapter two) >>"));
  one.replaceKey("/Parent", outlines);
  two.replaceKey("/Parent", outlines);
  one.replaceKey("/Next", two);
  two.replaceKey("/Prev", one);
  one.replaceKey("/Dest", fitTo(first));
  two.replaceKey("/Dest", fitTo(second));
  outlines.replaceKey("/First", one);
  outlines.replaceKey("/Last", two);
  pdf.getRoot().replaceKey("/Outlines", outlines);

  auto link = parse("<< /Type /Annot /Subtype /Link /Rect [72 690 200 720] /Border [0 0 0] >>");
  link.replaceKey("/Dest", fitTo(second));
  // The link on the first page leads to the second page.
  first.replaceKey("/Annots", QPDFObjectHandle::newArray({pdf.makeIndirectObject(link)}));

  auto appearance = stream(pdf, "/Tx BMC BT /Helv 12 Tf 2 6 Td (Filled in) Tj ET EMC\n",
                           "<< /Type /XObject /Subtype /Form /BBox [0 0 200 24] >>");
  auto drawing = parse("<< /Font << >> >>");
  drawing.getKey("/Font").replaceKey("/Helv", font);
  appearance.getDict().replaceKey("/Resources", drawing);
  auto field = parse(
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Filled in) /Rect [72 600 272 624] "
      "/DA (/Helv 12 Tf 0 g) >>");
  field.replaceKey("/AP", parse("<< >>"));
  field.getKey("/AP").replaceKey("/N", appearance);
  // /P points the widget back at its page, and the same field object is both the page's annotation
  // and the form's field.
  field.replaceKey("/P", second);
  field = pdf.makeIndirectObject(field);
  second.replaceKey("/Annots", QPDFObjectHandle::newArray({field}));
  auto form = parse("<< /DA (/Helv 0 Tf 0 g) >>");
  form.replaceKey("/Fields", QPDFObjectHandle::newArray({field}));
  form.replaceKey("/DR", drawing);
  pdf.getRoot().replaceKey("/AcroForm", form);
  pdf.getTrailer().replaceKey(
      "/Info", pdf.makeIndirectObject(parse("<< /Title (Survivors) /Author (Tester) >>")));

  std::string input = dir + "/in.pdf", output = dir + "/out.pdf";
  {
    QPDFWriter writer(pdf, input.c_str());
    // The user password is empty, so the file opens without one; "owner" is the owner password,
    // every permission is granted with full printing, and the final true encrypts metadata too.
    writer.setR6EncryptionParameters("", "owner", true, true, true, true, true, true, qpdf_r3p_full,
                                     true);
    writer.write();
  }
  folvane::pdf::detail::optimise(input, output, Deadline::unlimited(), GetParam());
  expectCheckClean(output);
  // The output must still be encrypted with revision 6.
  EXPECT_NE(run("qpdf --show-encryption '" + output + "'").find("R = 6"), std::string::npos);

  auto json = qpdfJson(output);
  ASSERT_EQ(json["outlines"].size(), 2u);
  EXPECT_EQ(json["outlines"][0]["title"], "Chapter one");
  // destpageposfrom1 is the 1-based page number each outline item leads to.
  EXPECT_EQ(json["outlines"][0]["destpageposfrom1"], 1);
  EXPECT_EQ(json["outlines"][1]["title"], "Chapter two");
  EXPECT_EQ(json["outlines"][1]["destpageposfrom1"], 2);
  ASSERT_EQ(json["acroform"]["fields"].size(), 1u);
  EXPECT_EQ(json["acroform"]["fields"][0]["fullname"], "name");
  // qpdf's JSON writes text strings with a "u:" prefix.
  EXPECT_EQ(json["acroform"]["fields"][0]["value"], "u:Filled in");
  EXPECT_EQ(json["acroform"]["fields"][0]["pageposfrom1"], 2);

  // The link still leads to the second page.
  auto objects = objectsOf(json);
  // The second page's reference, such as "7 0 R", which the link's destination must still name
  // after renumbering.
  std::string secondPage = json["pages"][1]["object"].get<std::string>();
  int links = 0;
  for (const auto& [id, dict] : objects) {
    if (!dict.is_object() || dict.value("/Subtype", "") != "/Link") continue;
    ++links;
    EXPECT_EQ(dict["/Dest"][0], secondPage);
  }
  EXPECT_EQ(links, 1);
  std::string info = run("pdfinfo '" + output + "'");
  EXPECT_NE(info.find("Survivors"), std::string::npos);
  EXPECT_NE(info.find("Tester"), std::string::npos);
  expectSameRendering(dir, input, output);
}

// Fonts and forms reached from content stay, including through forms that borrow the page's
// resources and through annotation appearances; unused ones go, except on a page whose content
// cannot be parsed.
TEST(OptimisePDF, ResourcesNoContentUsesGoAndUsedOnesStay) {
  auto dir = freshDir("optimise-resources");
  QPDF pdf;
  pdf.emptyPDF();
  // A form with its own resources, and one without that borrows the page's.
  auto ownResources = parse("<< /Font << >> >>");
  ownResources.getKey("/Font").replaceKey("/F3", base14(pdf, "Times-Roman"));
  auto withOwn = stream(pdf, "BT /F3 18 Tf 0 40 Td (In a form) Tj ET\n",
                        "<< /Type /XObject /Subtype /Form /BBox [0 0 300 100] >>");
  withOwn.getDict().replaceKey("/Resources", ownResources);
  // This form has no /Resources, so its /F4 resolves through the page; dropping F4 would break the
  // form.
  auto borrowing = stream(pdf, "BT /F4 18 Tf 0 10 Td (Borrowed font) Tj ET\n",
                          "<< /Type /XObject /Subtype /Form /BBox [0 0 300 100] >>");
  // An annotation appearance without resources of its own.
  auto appearance = stream(pdf, "BT /F5 12 Tf 2 6 Td (Note) Tj ET\n",
                           "<< /Type /XObject /Subtype /Form /BBox [0 0 100 24] >>");
  // The appearance has no resources either, so its /F5 also has to be kept in the page's fonts.
  auto note = parse("<< /Type /Annot /Subtype /Square /Rect [400 100 500 124] /AP << >> >>");
  note.getKey("/AP").replaceKey("/N", appearance);

  auto resources = parse("<< /Font << >> /XObject << >> >>");
  auto fonts = resources.getKey("/Font");
  fonts.replaceKey("/F1", base14(pdf, "Helvetica"));
  fonts.replaceKey("/F2", base14(pdf, "Courier"));  // used by nothing
  fonts.replaceKey("/F4", base14(pdf, "Helvetica-Bold"));
  fonts.replaceKey("/F5", base14(pdf, "Helvetica-Oblique"));
  auto xobjects = resources.getKey("/XObject");
  xobjects.replaceKey("/Fm1", withOwn);
  xobjects.replaceKey("/Fm2", borrowing);
  auto unusedForm =
      stream(pdf, "0 0 m 10 10 l S\n", "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] >>");
  unusedForm.getDict().replaceKey("/Case", parse("(unused form)"));
  xobjects.replaceKey("/Fm9", unusedForm);
  auto page = addPage(pdf,
                      "BT /F#31 24 Tf 72 700 Td (Page text) Tj ET\n"  // #31 is "1"
                      "q 1 0 0 1 72 500 cm /Fm1 Do Q q 1 0 0 1 72 400 cm /Fm2 Do Q\n",
                      resources);
  page.replaceKey("/Annots", QPDFObjectHandle::newArray({pdf.makeIndirectObject(note)}));

  // Content that can't be read in full: its page keeps everything.
  auto damaged = parse("<< /Font << >> >>");
  damaged.getKey("/Font").replaceKey("/F1", base14(pdf, "Times-Bold"));
  damaged.getKey("/Font").replaceKey("/F6", base14(pdf, "Courier-Oblique"));
  // "<zz>" is not a valid hex string, so this page cannot be parsed and every font it lists stays,
  // including the unused F6.
  addPage(pdf, "BT /F1 24 Tf 72 700 Td (Damaged) Tj <zz> Tj ET\n", damaged);

  std::string input = dir + "/in.pdf", output = dir + "/out.pdf";
  save(pdf, input);
  optimisePDF(input, output, Deadline::unlimited());
  // The damaged content is all qpdf finds to complain about.
  std::string check = run("qpdf --check '" + output + "' 2>&1; true");
  EXPECT_EQ(check.find("ERROR"), std::string::npos) << check;
  // The only finding expected is the bad hex string carried over from the input.
  EXPECT_NE(check.find("invalid character (z) in hexstring"), std::string::npos) << check;

  std::set<std::string> baseFonts;
  for (const auto& [id, dict] : objectsOf(qpdfJson(output))) {
    if (dict.is_object() && dict.contains("/BaseFont")) baseFonts.insert(dict["/BaseFont"]);
  }
  // Courier is the only font missing: F2 on the first page, used by nothing.
  EXPECT_EQ(baseFonts,
            (std::set<std::string>{"/Helvetica", "/Times-Roman", "/Helvetica-Bold",
                                   "/Helvetica-Oblique", "/Times-Bold", "/Courier-Oblique"}));
  // Fm9 is drawn by nothing, so its form is dropped too.
  EXPECT_EQ(casesOf(output).count("unused form"), 0u);
  expectSameRendering(dir, input, output);
}

TEST(OptimisePDF, DamagedFileGivesAValidFile) {
  // No /Size in the trailer, and a content stream whose length is wrong.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length 99 >>\nstream\nBT /F1 24 Tf 72 720 Td (Potato) Tj ET\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string file = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Each object's offset is recorded for the cross-reference table.
    offsets.push_back(file.size());
    file += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = file.size();
  // "0 6" covers the free entry 0 and the five objects, each written as a 20-byte line.
  file += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    std::string number = std::to_string(offset);
    // Offsets are zero-padded to the 10 digits the table format requires.
    file += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  file += "trailer\n<< /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  auto dir = freshDir("optimise-damaged");
  std::string input = dir + "/in.pdf", output = dir + "/out.pdf";
  std::ofstream(input, std::ios::binary) << file;

  // Despite the wrong /Length and missing /Size, the output must pass qpdf's check and keep the
  // page text.
  optimisePDF(input, output, Deadline::unlimited());

  expectCheckClean(output);
  EXPECT_NE(run("pdftotext '" + output + "' -").find("Potato"), std::string::npos);
}

TEST(OptimisePDF, MergingComparesBytesNotJustDigests) {
  QPDF pdf;
  pdf.emptyPDF();
  // Same length and dictionary, one byte apart.
  std::string data(5000, 'x');
  std::string other = data;
  // One byte apart at offset 4321, with the same length and dictionary.
  other[4321] = 'y';
  auto a = stream(pdf, data, "<< /Kind /Blob >>");
  auto copy = stream(pdf, data, "<< /Kind /Blob >>");
  auto near = stream(pdf, other, "<< /Kind /Blob >>");
  // Equal once what they refer to is merged.
  auto holder = [&](QPDFObjectHandle target) {
    auto dict = parse("<< /Kind /Holder /Items [1 2.5 (text) /Name] >>");
    dict.replaceKey("/Target", target);
    return pdf.makeIndirectObject(dict);
  };
  auto holdsA = holder(a), holdsCopy = holder(copy), holdsNear = holder(near);
  auto resources = parse("<< >>");
  addPage(pdf, "0 0 m 1 1 l S\n", resources);
  // Page objects stay separate even when identical, though their content streams may merge.
  addPage(pdf, "0 0 m 1 1 l S\n", resources);  // identical pages stay two pages
  auto list = QPDFObjectHandle::newArray({a, copy, near, holdsA, holdsCopy, holdsNear});
  pdf.getRoot().replaceKey("/TestList", list);

  // With no digest bytes every object collides with every other.
  size_t merged = folvane::pdf::detail::mergeIdenticalObjects(pdf, Deadline::unlimited(), 0);

  auto og = [](QPDFObjectHandle object) { return object.getObjGen(); };
  auto items = pdf.getRoot().getKey("/TestList").getArrayAsVector();
  // References to copy now point to a.
  EXPECT_EQ(og(items[0]), og(items[1]));
  EXPECT_EQ(og(items[2]), og(near));
  // near keeps its own object and its full bytes despite colliding on the empty digest.
  EXPECT_EQ(items[2].getRawStreamData()->getSize(), other.size());
  EXPECT_EQ(og(items[3]), og(items[4]));
  // The surviving holder of the merged pair points at a.
  EXPECT_EQ(og(items[4].getKey("/Target")), og(items[0]));
  EXPECT_EQ(og(items[5]), og(holdsNear));
  EXPECT_EQ(og(items[5].getKey("/Target")), og(near));
  auto pages = pdf.getAllPages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(og(pages[0]), og(pages[1]));
  // The copy and its holder, and the second page's content stream.
  EXPECT_EQ(merged, 3u);
  EXPECT_EQ(og(pages[0].getKey("/Contents")), og(pages[1].getKey("/Contents")));

  auto dir = freshDir("optimise-merge");
  // After merging, the written file must still pass the check and still have two pages.
  save(pdf, dir + "/merged.pdf");
  expectCheckClean(dir + "/merged.pdf");
  // pdfinfo pads the "Pages:" label, so the whole padded line is matched.
  EXPECT_NE(run("pdfinfo '" + dir + "/merged.pdf'").find("Pages:           2\n"),
            std::string::npos);
}

}  // namespace
