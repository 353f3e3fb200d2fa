/*
 * Tests copying pages into a new document with DocumentBuilder, using source PDFs that qpdf builds
 * in memory and writes into a per-test directory. build() opens each input and appends the chosen
 * zero-based page indexes. The result is then checked with outside tools: Inspection parses qpdf's
 * JSON dump into comparable strings for pages, outline, form fields and link targets, while
 * pageTexts and expectValid use pdftotext and qpdf --check. Many tests compare two routes to the
 * same output, such as a shared PageSource against a fresh open, or sources handed over to the
 * builder against sources kept alive. The test directory is deleted only when the test passed, so
 * a failing run leaves its files behind.
 */
#include "pdftools/pagecopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "pdftools/qpdf_io.h"
#include "support/linked_pdf.h"
#include "support/pdf_fixtures.h"

namespace {

using folvane::Deadline;
using folvane::pdf::DocumentBuilder;
using Json = nlohmann::json;
using testing_pdf::run;
using Outline = DocumentBuilder::Outline;

// ---- Fixtures -------------------------------------------------------------

QPDFObjectHandle makeFont(QPDF& pdf) {
  // Made indirect so that font.unparse() yields an object reference, which the resource
  // dictionaries below embed as text and so share one font.
  return pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
}

// Each page draws "Page n", which pageTexts reads back, and a per-page token that the extract test
// searches for in uncompressed output to prove which pages' content was copied.
QPDFObjectHandle textStream(QPDF& pdf, int n) {
  return QPDFObjectHandle::newStream(&pdf, "BT /F1 24 Tf 72 700 Td (Page " + std::to_string(n) +
                                               ") Tj 0 -40 Td (Token-" + std::to_string(n) +
                                               "-xyzzy) Tj ET\n");
}

// `count` pages showing "Page n" added to `pdf`; returns the font they
// share.
QPDFObjectHandle addTextPages(QPDF& pdf, int count) {
  auto font = makeFont(pdf);
  QPDFPageDocumentHelper helper(pdf);
  for (int n = 1; n <= count; ++n) {
    // The page dictionary is made indirect only when added; passing false to addPage appends it at
    // the end, so page n lands at position n.
    auto page = QPDFObjectHandle::parse(&pdf, "<< /Type /Page /MediaBox [0 0 612 792] >>");
    page.replaceKey("/Contents", textStream(pdf, n));
    page.replaceKey("/Resources",
                    QPDFObjectHandle::parse(&pdf, "<< /Font << /F1 " + font.unparse() + " >> >>"));
    helper.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
  }
  return font;
}

// Ten pages with everything that must follow a page: named and explicit
// link destinations, a note with its popup, form fields (one with a widget
// on pages 3 and 9) and an outline using every kind of destination.
std::string writeRichPdf(const std::string& path) {
  QPDF pdf;
  pdf.emptyPDF();
  auto font = addTextPages(pdf, 10);
  auto pages = pdf.getAllPages();
  // Turns a 1-based page number into its reference text, so destinations can be spliced into
  // dictionaries parsed from strings.
  auto p = [&](int n) { return pages.at(static_cast<size_t>(n - 1)).unparse(); };
  auto obj = [&](const std::string& text) {
    return pdf.makeIndirectObject(QPDFObjectHandle::parse(&pdf, text));
  };
  auto setAnnots = [&](int n, std::vector<QPDFObjectHandle> annots) {
    pages.at(static_cast<size_t>(n - 1)).replaceKey("/Annots", QPDFObjectHandle::newArray(annots));
  };
  // Shared prefix of every link annotation; each one appends either a /Dest or an /A action.
  const std::string link = "/Type /Annot /Subtype /Link /Border [0 0 0] /Rect [72 600 200 620] ";

  auto note = obj("<< /Type /Annot /Subtype /Text /Rect [300 700 320 720] /Contents (A note) >>");
  // The note and its popup refer to each other through /Popup and /Parent; the extract test checks
  // the pair still points at each other after copying.
  auto popup = obj("<< /Type /Annot /Subtype /Popup /Rect [300 600 400 700] /Parent " +
                   note.unparse() + " >>");
  note.replaceKey("/Popup", popup);
  // Page 1 gets four annotations in this order: a link to the string-named destination chapter3
  // (page 3 through /Names), a URI link, the note and the popup.
  setAnnots(1,
            {obj("<< " + link + "/Dest (chapter3) >>"),
             obj("<< " + link + "/A << /S /URI /URI (https://example.com/) >> >>"), note, popup});
  // An explicit link from page 2 to page 9; when page 9 is not copied it reads as "inert", and
  // when page 9 comes first it reads "p1 /XYZ 10 600 1.5".
  setAnnots(2, {obj("<< " + link + "/Dest [" + p(9) + " /XYZ 10 600 1.5] >>")});

  // Builds a form XObject appearance that shows the field's text in the shared font under the
  // resource name /Helv.
  auto appearance = [&](const std::string& text) {
    auto stream = QPDFObjectHandle::newStream(
        &pdf, "/Tx BMC BT /Helv 12 Tf 2 5 Td (" + text + ") Tj ET EMC\n");
    stream.replaceDict(QPDFObjectHandle::parse(
        &pdf, "<< /Type /XObject /Subtype /Form /BBox [0 0 228 20] /Resources << /Font << /Helv " +
                  font.unparse() + " >> >> >>"));
    return stream;
  };
  // A widget whose /P names its page; extra carries either the field's own keys or a /Parent link
  // to a field without widgets of its own.
  auto widget = [&](int page, const std::string& extra, const std::string& text) {
    auto w = obj("<< /Type /Annot /Subtype /Widget /Rect [72 400 300 420] /P " + p(page) + " " +
                 extra + " >>");
    w.replaceKey("/AP", QPDFObjectHandle::parse("<< >>"));
    w.getKey("/AP").replaceKey("/N", appearance(text));
    return w;
  };
  auto name = widget(3, "/FT /Tx /T (name) /V (Ada)", "Ada");
  auto other = widget(9, "/FT /Tx /T (other) /V (Bob)", "Bob");
  // shared has no widget itself; its two kids sit on pages 3 and 9, so copying only one of those
  // pages should leave it with a single kid.
  auto shared = obj("<< /FT /Tx /T (shared) /V (same) >>");
  auto shared3 = widget(3, "/Parent " + shared.unparse(), "same");
  auto shared9 = widget(9, "/Parent " + shared.unparse(), "same");
  shared.replaceKey("/Kids", QPDFObjectHandle::newArray({shared3, shared9}));
  // The GoTo action names /back, which resolves through the root /Dests dictionary to page 1 /FitH
  // 700.
  setAnnots(3, {obj("<< " + link + "/A << /S /GoTo /D /back >> >>"), name, shared3});
  setAnnots(9, {obj("<< " + link + "/Dest [" + p(2) + " /Fit] >>"), other, shared9});

  auto root = pdf.getRoot();
  root.replaceKey("/AcroForm",
                  QPDFObjectHandle::parse(&pdf, "<< /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv " +
                                                    font.unparse() + " >> >> >>"));
  // /Fields lists only top-level fields: shared appears once, not its two widgets.
  root.getKey("/AcroForm").replaceKey("/Fields", QPDFObjectHandle::newArray({name, shared, other}));
  // Two kinds of named destination: string names in the /Names /Dests tree here, and name objects
  // in the /Dests dictionary on the next line.
  root.replaceKey("/Names", QPDFObjectHandle::parse(&pdf, "<< /Dests << /Names [(chapter3) [" +
                                                              p(3) + " /XYZ 0 500 2] (sec1) [" +
                                                              p(2) + " /Fit]] >> >>"));
  root.replaceKey("/Dests", QPDFObjectHandle::parse(&pdf, "<< /back [" + p(1) + " /FitH 700] >>"));

  // Chapter 1 -> p1 {Section 1.1 -> (sec1) p2, Section 1.2 -> p9}
  // Part B (closed) -> GoTo p9 {B.1 -> /back p1}
  // Глава 2 (closed) -> p9 {Deep -> p10}
  // Website -> URI
  auto outlines = obj("<< /Type /Outlines >>");
  auto item = [&](const std::string& body) { return obj("<< " + body + " >>"); };
  // /XYZ with a null zoom, plus a colour and flags that the merge test checks survive copying.
  auto ch1 = item("/Title (Chapter 1) /Dest [" + p(1) + " /XYZ 0 792 null] /C [1 0 0] /F 2");
  // Destinations cover every form: a string name (sec1, page 2), explicit arrays, a GoTo action
  // (Part B), a /Dests name (B.1) and a URI action with no page (Website).
  auto s11 = item("/Title (Section 1.1) /Dest (sec1)");
  auto s12 = item("/Title (Section 1.2) /Dest [" + p(9) + " /Fit]");
  auto partB = item("/Title (Part B) /A << /S /GoTo /D [" + p(9) + " /Fit] >>");
  auto b1 = item("/Title (B.1) /Dest /back");
  auto ch2 = item("/Dest [" + p(9) + " /Fit]");
  // Set as a Unicode string so that a non-ASCII title must round-trip through the copy.
  ch2.replaceKey("/Title", QPDFObjectHandle::newUnicodeString("Глава 2"));
  auto deep = item("/Title (Deep) /Dest [" + p(10) + " /Fit]");
  auto web = item("/Title (Website) /A << /S /URI /URI (https://example.com/) >>");
  // Links kids as a doubly linked sibling list under parent. A positive count marks the parent
  // open with that many visible descendants; a negative one marks it closed. The root's 6 is ch1's
  // two kids plus the four top entries, because Part B and Глава 2, at -1, hide their single
  // child.
  auto chain = [](QPDFObjectHandle parent, std::vector<QPDFObjectHandle> kids, int count) {
    for (size_t i = 0; i < kids.size(); ++i) {
      kids[i].replaceKey("/Parent", parent);
      if (i > 0) kids[i].replaceKey("/Prev", kids[i - 1]);
      if (i + 1 < kids.size()) kids[i].replaceKey("/Next", kids[i + 1]);
    }
    parent.replaceKey("/First", kids.front());
    parent.replaceKey("/Last", kids.back());
    parent.replaceKey("/Count", QPDFObjectHandle::newInteger(count));
  };
  chain(ch1, {s11, s12}, 2);
  chain(partB, {b1}, -1);
  chain(ch2, {deep}, -1);
  chain(outlines, {ch1, partB, ch2, web}, 6);
  root.replaceKey("/Outlines", outlines);

  QPDFWriter writer(pdf, path.c_str());
  // A fixed file ID keeps repeated writes of the fixture identical.
  writer.setStaticID(true);
  writer.write();
  return path;
}

// Three pages whose MediaBox, Rotate and Resources all sit on /Pages nodes.
std::string writeInheritingPdf(const std::string& path) {
  QPDF pdf;
  pdf.emptyPDF();
  auto font = makeFont(pdf);
  auto root = pdf.getRoot();
  auto top = root.getKey("/Pages");
  // The pages carry no MediaBox, Rotate or Resources of their own, so a copy only gets them by
  // resolving inheritance from this intermediate node.
  auto inner = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      &pdf, "<< /Type /Pages /MediaBox [0 0 500 760] /Rotate 90 /Resources << /Font << /F1 " +
                font.unparse() + " >> >> >>"));
  inner.replaceKey("/Parent", top);
  auto kids = QPDFObjectHandle::newArray();
  for (int n = 1; n <= 3; ++n) {
    auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page >>"));
    page.replaceKey("/Parent", inner);
    page.replaceKey("/Contents", textStream(pdf, n));
    kids.appendItem(page);
  }
  inner.replaceKey("/Kids", kids);
  // Both levels of the page tree must agree on 3 pages.
  inner.replaceKey("/Count", QPDFObjectHandle::newInteger(3));
  // Replaces the empty kid list that emptyPDF created, so the tree is root, then inner, then three
  // pages.
  top.replaceKey("/Kids", QPDFObjectHandle::newArray({inner}));
  top.replaceKey("/Count", QPDFObjectHandle::newInteger(3));
  QPDFWriter writer(pdf, path.c_str());
  writer.setStaticID(true);
  writer.write();
  return path;
}

// ---- Oracles --------------------------------------------------------------

std::string shellQuote(const std::string& path) { return "'" + path + "'"; }

// qpdf's view of the file: pages, outlines, form fields and every object.
struct Inspection {
  Json json;

  // Json::parse throws if qpdf's output is not valid JSON, which makes the test fail there.
  explicit Inspection(const std::string& path)
      : json(Json::parse(run("qpdf --json=2 " + shellQuote(path)))) {}

  const Json& object(const std::string& ref) const {
    // In qpdf's JSON v2 the second element of "qpdf" maps "obj:<ref>" keys to objects; at() throws
    // if the reference is absent.
    return json["qpdf"][1].at("obj:" + ref).at("value");
  }
  // An item that may be stored as an indirect reference.
  const Json& deref(const Json& value) const {
    // Only a string ending in " R" is followed as a reference; names such as "/Fit" and string
    // values come back unchanged.
    if (value.is_string()) {
      auto text = value.get<std::string>();
      if (text.size() > 2 && text.compare(text.size() - 2, 2, " R") == 0) return object(text);
    }
    return value;
  }
  const Json& outlineRoot() const {
    // Both the /Root entry and its /Outlines may be references, hence two lookups.
    return deref(deref(json["qpdf"][1]["trailer"]["value"]["/Root"])["/Outlines"]);
  }
  int pageCount() const { return static_cast<int>(json["pages"].size()); }
  std::string pageRef(int posFrom1) const {
    return json["pages"].at(static_cast<size_t>(posFrom1 - 1))["object"];
  }
  // Returns 0 for a reference that is not a page of this file, so a link into a dropped page would
  // print as "p0".
  int pagePos(const std::string& ref) const {
    for (auto& page : json["pages"]) {
      if (page["object"] == ref) return page["pageposfrom1"];
    }
    return 0;
  }
  // Returns the page's annotation references in array order; /Annots may itself be indirect, and a
  // page without it gives an empty list.
  std::vector<std::string> annotRefs(int posFrom1) const {
    std::vector<std::string> refs;
    const auto& page = object(pageRef(posFrom1));
    if (!page.contains("/Annots")) return refs;
    for (auto& ref : deref(page["/Annots"])) refs.push_back(ref);
    return refs;
  }

  // "Chapter 1@1{Section 1.1@2}, Part B@-(closed){...}": titles, target page
  // and closed state, as qpdf reads the outline.
  std::string outline() const { return outlineOf(json["outlines"]); }
  // Builds the string recursively. "@-" means qpdf found no target page, for example for a URI
  // entry. In the first extract case, Part B's page 9 is not copied but its child B.1 resolves
  // through /back to page 1, giving "Part B@-(closed){B.1@1}".
  static std::string outlineOf(const Json& items) {
    std::string out;
    for (auto& item : items) {
      if (!out.empty()) out += ", ";
      out += item["title"].get<std::string>() + "@";
      out += item["destpageposfrom1"].is_null()
                 ? "-"
                 : std::to_string(item["destpageposfrom1"].get<int>());
      if (!item["open"].get<bool>()) out += "(closed)";
      if (!item["kids"].empty()) out += "{" + outlineOf(item["kids"]) + "}";
    }
    return out;
  }

  // What each link on the page does: "p3 /XYZ 0 500 2", "uri", or "inert".
  std::vector<std::string> links(int posFrom1) const {
    std::vector<std::string> out;
    for (auto& ref : annotRefs(posFrom1)) {
      const auto& annot = object(ref);
      if (annot["/Subtype"] != "/Link") continue;
      Json dest;
      if (annot.contains("/Dest")) dest = deref(annot["/Dest"]);
      if (annot.contains("/A")) {
        const auto& action = deref(annot["/A"]);
        if (action["/S"] == "/URI") {
          out.push_back("uri");
          continue;
        }
        if (action["/S"] == "/GoTo") dest = deref(action["/D"]);
      }
      if (!dest.is_array()) {
        out.push_back("inert");
        continue;
      }
      // The first array element is the target page; later ones are printed as names or as JSON
      // numbers, and null stays "null".
      std::string text = "p" + std::to_string(pagePos(dest[0]));
      for (size_t i = 1; i < dest.size(); ++i) {
        text += " " + (dest[i].is_string() ? dest[i].get<std::string>() : dest[i].dump());
      }
      out.push_back(text);
    }
    return out;
  }

  // Each widget of each form field as "fullname@page".
  std::set<std::string> fields() const {
    // qpdf lists one entry per widget, so a field on two pages appears twice; renamed copies such
    // as "name+1" are distinct entries.
    std::set<std::string> out;
    for (auto& field : json["acroform"]["fields"]) {
      out.insert(field["fullname"].get<std::string>() + "@" +
                 std::to_string(field["pageposfrom1"].get<int>()));
    }
    return out;
  }
};

void expectValid(const std::string& path) {
  // stderr is merged in so that the whole qpdf report is shown when the expected message is
  // missing.
  auto out = run("qpdf --check " + shellQuote(path) + " 2>&1");
  EXPECT_NE(out.find("No syntax or stream encoding errors"), std::string::npos) << out;
}

std::vector<std::string> pageTexts(const std::string& path) {
  // pdftotext ends every page with a form feed, so each segment up to one is a page; nothing after
  // the last form feed is counted.
  auto text = run("pdftotext -q " + shellQuote(path) + " -");
  std::vector<std::string> pages;
  size_t start = 0;
  for (size_t ff; (ff = text.find('\f', start)) != std::string::npos; start = ff + 1) {
    // The first line with text (a rotated page starts with blank ones).
    auto page = text.substr(start, ff - start);
    // A page without text yields an empty string rather than being skipped, which keeps positions
    // aligned.
    auto begin = page.find_first_not_of(" \n");
    auto line =
        begin == std::string::npos ? "" : page.substr(begin, page.find('\n', begin) - begin);
    pages.push_back(line);
  }
  return pages;
}

// ---- Tests ----------------------------------------------------------------

class PageCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets a fresh directory named after it and a newly written rich fixture.
    dir = testing_pdf::freshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    rich = writeRichPdf(dir + "/rich.pdf");
  }
  void TearDown() override {
    // Files are kept when the test failed so that they can be inspected.
    if (!HasFailure()) std::filesystem::remove_all(dir);
  }

  // Keeps every opened source alive in sources until after write, which makes this the baseline
  // that the closed-source test compares against; inputs are titled "input 1", "input 2" and so
  // on.
  std::string build(const std::vector<std::pair<std::string, std::vector<int>>>& parts,
                    Outline mode, const std::string& name) {
    std::vector<std::unique_ptr<QPDF>> sources;
    DocumentBuilder builder;
    int n = 0;
    for (auto& [path, pages] : parts) {
      sources.push_back(folvane::pdf::openDocument(path));
      builder.append(*sources.back(), pages, mode, "input " + std::to_string(++n),
                     Deadline::unlimited());
    }
    auto out = dir + "/" + name;
    builder.write(out, Deadline::unlimited());
    return out;
  }

  std::string dir;
  std::string rich;
};

// pages are zero-based source indexes; links are keyed by 1-based output page.
struct ExtractCase {
  std::vector<int> pages;
  std::vector<std::string> texts;
  std::string outline;
  std::set<std::string> fields;
  std::map<int, std::vector<std::string>> links;  // by output page
};

TEST_F(PageCopyTest, ExtractCarriesOnlyWhatBelongsToTheSelectedPages) {
  // In the second case source page 9 becomes output page 1. Chapter 1's page 1 is gone, so it
  // keeps no target but stays for its kids. Section 1.2 now points to 1. Part B loses B.1, whose
  // target is page 1, so it has no kids and is not closed.
  const std::vector<ExtractCase> cases = {
      {{0, 1, 2},
       {"Page 1", "Page 2", "Page 3"},
       "Chapter 1@1{Section 1.1@2}, Part B@-(closed){B.1@1}",
       {"name@3", "shared@3"},
       {{1, {"p3 /XYZ 0 500 2", "uri"}},  // named (string) destination made explicit
        {2, {"inert"}},                   // led to page 9
        {3, {"p1 /FitH 700"}}}},          // GoTo to a /Dests name
      {{8, 1},
       {"Page 9", "Page 2"},
       "Chapter 1@-{Section 1.1@2, Section 1.2@1}, Part B@1, Глава 2@1",
       {"other@1", "shared@1"},
       {{1, {"p2 /Fit"}}, {2, {"p1 /XYZ 10 600 1.5"}}}},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    // n is incremented inside the call, so case 0 writes extract0.pdf, which is inspected again
    // below.
    auto out = build({{rich, c.pages}}, Outline::flat, "extract" + std::to_string(n++) + ".pdf");
    expectValid(out);
    Inspection result(out);
    EXPECT_EQ(result.pageCount(), static_cast<int>(c.pages.size()));
    EXPECT_EQ(pageTexts(out), c.texts);
    EXPECT_EQ(result.outline(), c.outline);
    EXPECT_EQ(result.fields(), c.fields);
    for (auto& [page, links] : c.links) EXPECT_EQ(result.links(page), links) << "page " << page;

    // Nothing of the other pages came along: not their text, not their
    // widgets, not the link target.
    auto qdf = run("qpdf --qdf --object-streams=disable " + shellQuote(out) + " -");
    for (int page = 1; page <= 10; ++page) {
      // The loop counts pages from 1 while c.pages holds zero-based indexes.
      bool selected = std::find(c.pages.begin(), c.pages.end(), page - 1) != c.pages.end();
      EXPECT_EQ(qdf.find("Token-" + std::to_string(page) + "-xyzzy") != std::string::npos, selected)
          << "page " << page;
    }
    // The value of field other lives only in a page-9 widget and its appearance, so it must appear
    // exactly when index 8 was selected.
    EXPECT_EQ(qdf.find("(Bob)") != std::string::npos,
              std::find(c.pages.begin(), c.pages.end(), 8) != c.pages.end());
    EXPECT_LT(std::filesystem::file_size(out), std::filesystem::file_size(rich));
  }

  // The first case in detail: the field on two pages lost its page-9 widget,
  // the popup still belongs to its note, and an entry kept for its children
  // has no destination.
  Inspection first(dir + "/extract0.pdf");
  for (auto& field : first.json["acroform"]["fields"]) {
    if (field["fullname"] != "shared") continue;
    // field["parent"] is the shared field's object; only the page-3 widget may remain among its
    // kids.
    EXPECT_EQ(first.object(field["parent"])["/Kids"].size(), 1u);
  }
  auto annots = first.annotRefs(1);
  // Page 1 still holds all four annotations: two links, the note and the popup.
  ASSERT_EQ(annots.size(), 4u);
  EXPECT_EQ(first.object(annots[2])["/Popup"], annots[3]);
  EXPECT_EQ(first.object(annots[3])["/Parent"], annots[2]);
  const auto& partB = first.object(first.json["outlines"][1]["object"]);
  EXPECT_FALSE(partB.contains("/Dest"));
  EXPECT_FALSE(partB.contains("/A"));
  // Chapter 1 (open) and its one kept kid plus Part B (closed, its kid hidden) give 3 visible
  // entries.
  EXPECT_EQ(first.outlineRoot()["/Count"], 3);
}

TEST_F(PageCopyTest, OneSourceCutIntoManyPartsGivesEachWhatAFreshSourceWould) {
  // A split reads its source once (dropping the outline items from it as
  // they are read) and appends runs of it to one builder after another;
  // each part must be what it would be on its own.
  const std::vector<std::vector<int>> parts = {{0, 1, 2}, {8, 1}, {3, 4, 5, 6, 7, 8, 9},
                                               {2},       {4, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  // One document and one PageSource serve every part, including parts that go back to earlier
  // pages ({8, 1}), repeat a page ({4, 4}) or take every page.
  auto shared = folvane::pdf::openDocument(rich);
  folvane::pdf::PageSource source(*shared, true);
  int n = 0;
  for (auto& pages : parts) {
    SCOPED_TRACE("part " + std::to_string(n));
    DocumentBuilder part;
    // An empty title with the flat mode adds no wrapping outline entry.
    part.append(source, pages, Outline::flat, "", Deadline::unlimited());
    auto cut = dir + "/shared" + std::to_string(n) + ".pdf";
    part.write(cut, Deadline::unlimited());
    // The same pages copied from a freshly opened source give the expected result.
    auto alone = build({{rich, pages}}, Outline::flat, "alone" + std::to_string(n++) + ".pdf");
    expectValid(cut);
    Inspection ours(cut);
    Inspection expected(alone);
    EXPECT_EQ(pageTexts(cut), pageTexts(alone));
    EXPECT_EQ(ours.outline(), expected.outline());
    EXPECT_EQ(ours.fields(), expected.fields());
    for (int page = 1; page <= static_cast<int>(pages.size()); ++page)
      EXPECT_EQ(ours.links(page), expected.links(page)) << "page " << page;
  }
}

TEST_F(PageCopyTest, MergeNestsEachInputsOutlineUnderItsTitle) {
  // The middle input is a PDF 1.7 file; the result must not claim less.
  testing_pdf::writeSimplePdf(dir + "/simple13.pdf", 2);
  auto simple = dir + "/simple.pdf";
  // qpdf rewrites the simple fixture with its version forced to 1.7.
  run("qpdf --force-version=1.7 " + shellQuote(dir + "/simple13.pdf") + " " + shellQuote(simple));
  std::vector<int> all10 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto out = build({{rich, all10}, {simple, {0, 1}}, {rich, all10}}, Outline::nested, "merged.pdf");
  expectValid(out);
  EXPECT_NE(run("pdfinfo " + shellQuote(out)).find("PDF version:     1.7"), std::string::npos);
  Inspection merged(out);
  // 10 pages, then 2, then 10 again.
  ASSERT_EQ(merged.pageCount(), 22);
  auto texts = pageTexts(out);
  ASSERT_EQ(texts.size(), 22u);
  EXPECT_EQ(texts[0], "Page 1");
  // Output page 11 is the simple input's first page, and page 13 is the second rich copy's first
  // page.
  EXPECT_EQ(texts[10], "Page 1");
  EXPECT_EQ(texts[12], "Page 1");
  EXPECT_EQ(texts[21], "Page 10");

  // The third input is offset by 12 pages, so Section 1.2's page 9 becomes 21 and Deep's page 10
  // becomes 22; the second input has no outline and therefore no kids.
  EXPECT_EQ(merged.outline(),
            "input 1@1(closed){Chapter 1@1{Section 1.1@2, Section 1.2@9}, Part B@9(closed){B.1@1}, "
            "Глава 2@9(closed){Deep@10}, Website@-}, "
            "input 2@11, "
            "input 3@13(closed){Chapter 1@13{Section 1.1@14, Section 1.2@21}, "
            "Part B@21(closed){B.1@13}, Глава 2@21(closed){Deep@22}, Website@-}");
  const auto& third = merged.json["outlines"][2]["kids"];
  const auto& chapter = merged.object(third[0]["object"]);
  EXPECT_EQ(chapter["/C"], Json({1, 0, 0}));
  EXPECT_EQ(chapter["/F"], 2);
  EXPECT_EQ(chapter["/Count"], 2);
  // The third input entry is closed and hides the same 6 visible descendants that the source's own
  // root counted.
  EXPECT_EQ(merged.object(merged.json["outlines"][2]["object"])["/Count"], -6);
  EXPECT_EQ(merged.deref(merged.object(third[3]["object"])["/A"])["/S"], "/URI");
  // The input entries are closed, so only they show.
  EXPECT_EQ(merged.outlineRoot()["/Count"], 3);

  // Links of the second copy lead into the second copy.
  EXPECT_EQ(merged.links(13), (std::vector<std::string>{"p15 /XYZ 0 500 2", "uri"}));
  EXPECT_EQ(merged.links(14), (std::vector<std::string>{"p21 /XYZ 10 600 1.5"}));
  EXPECT_EQ(merged.links(21), (std::vector<std::string>{"p14 /Fit"}));

  // Both copies of the form work on their own; the field on two pages is
  // still one field in each copy.
  EXPECT_EQ(merged.fields(),
            (std::set<std::string>{"name@3", "shared@3", "shared@9", "other@9", "name+1@15",
                                   "shared+1@15", "shared+1@21", "other+1@21"}));
}

TEST_F(PageCopyTest, SourcesClosedOnceAppendedGiveTheSameDocument) {
  // A merge hands each input over to be closed as soon as its pages are in
  // (dropping its outline items as they are read); the copies then read
  // their content from the input's file alone.
  testing_pdf::writeSimplePdf(dir + "/simple.pdf", 2);
  std::vector<int> all10 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<std::pair<std::string, std::vector<int>>> parts = {
      {rich, all10}, {dir + "/simple.pdf", {1, 0}}, {rich, {8, 2, 0}}};
  auto kept = build(parts, Outline::nested, "kept.pdf");
  DocumentBuilder builder;
  int n = 0;
  for (auto& [path, pages] : parts) {
    // The opened document is passed straight to append rather than by reference, and the test
    // keeps no handle to it.
    builder.append(folvane::pdf::openDocument(path), pages, Outline::nested,
                   "input " + std::to_string(++n), Deadline::unlimited());
  }
  auto closed = dir + "/closed.pdf";
  builder.write(closed, Deadline::unlimited());

  expectValid(closed);
  EXPECT_EQ(pageTexts(closed), pageTexts(kept));
  Inspection ours(closed);
  Inspection expected(kept);
  EXPECT_EQ(ours.outline(), expected.outline());
  EXPECT_EQ(ours.fields(), expected.fields());
  // 10 + 2 + 3 output pages.
  for (int page = 1; page <= 15; ++page)
    EXPECT_EQ(ours.links(page), expected.links(page)) << "page " << page;
}

TEST_F(PageCopyTest, RepeatedPagesAreIndependentCopies) {
  // The same document object appended twice, and one page placed twice.
  auto source = folvane::pdf::openDocument(rich);
  DocumentBuilder builder;
  // The same QPDF object is appended three times: twice under titles, then page 3 twice with no
  // outline entry.
  builder.append(*source, {0, 1, 2}, Outline::nested, "first", Deadline::unlimited());
  builder.append(*source, {0, 1, 2}, Outline::nested, "second", Deadline::unlimited());
  builder.append(*source, {2, 2}, Outline::flat, "", Deadline::unlimited());
  auto out = dir + "/repeated.pdf";
  builder.write(out, Deadline::unlimited());
  expectValid(out);

  Inspection result(out);
  ASSERT_EQ(result.pageCount(), 8);
  EXPECT_EQ(pageTexts(out), (std::vector<std::string>{"Page 1", "Page 2", "Page 3", "Page 1",
                                                      "Page 2", "Page 3", "Page 3", "Page 3"}));
  // The sets must reach 8 pages and as many annotations as were counted, so no page or annotation
  // object is shared between copies; every /P must name the page that holds the annotation.
  std::set<std::string> pages;
  std::set<std::string> annots;
  size_t annotCount = 0;
  for (int page = 1; page <= 8; ++page) {
    pages.insert(result.pageRef(page));
    for (auto& ref : result.annotRefs(page)) {
      annots.insert(ref);
      ++annotCount;
      if (result.object(ref).contains("/P")) {
        EXPECT_EQ(result.object(ref)["/P"], result.pageRef(page));
      }
    }
  }
  EXPECT_EQ(pages.size(), 8u);
  EXPECT_EQ(annots.size(), annotCount);
  // Page 4 is the second copy of page 1: chapter3 means source page 3, which that copy placed at
  // 6; /back on page 6 means page 1, placed at 4.
  EXPECT_EQ(result.links(4), (std::vector<std::string>{"p6 /XYZ 0 500 2", "uri"}));
  EXPECT_EQ(result.links(6), (std::vector<std::string>{"p4 /FitH 700"}));
  // Each further copy of the form gets the next suffix: +1, +2, then +3 for the last page.
  EXPECT_EQ(result.fields(),
            (std::set<std::string>{"name@3", "shared@3", "name+1@6", "shared+1@6", "name+2@7",
                                   "shared+2@7", "name+3@8", "shared+3@8"}));
  EXPECT_EQ(result.outline(),
            "first@1(closed){Chapter 1@1{Section 1.1@2}, Part B@-(closed){B.1@1}, Website@-}, "
            "second@4(closed){Chapter 1@4{Section 1.1@5}, Part B@-(closed){B.1@4}, Website@-}");
}

TEST_F(PageCopyTest, InheritedPageAttributesSurvive) {
  auto inheriting = writeInheritingPdf(dir + "/inheriting.pdf");
  // Index 1 of the inheriting file is the page drawing "Page 2"; it must keep the 500 x 760 box
  // and 90° rotation from its old /Pages node, while the rich page that follows keeps rotation 0.
  auto out = build({{inheriting, {1}}, {rich, {0}}}, Outline::nested, "inherited.pdf");
  expectValid(out);
  // pdfinfo pads its columns; compare with single spaces.
  auto info = run("pdfinfo -f 1 -l 2 " + shellQuote(out) + " | tr -s ' '");
  EXPECT_NE(info.find("Page 1 size: 500 x 760 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Page 1 rot: 90"), std::string::npos) << info;
  EXPECT_NE(info.find("Page 2 rot: 0"), std::string::npos) << info;
  EXPECT_EQ(pageTexts(out), (std::vector<std::string>{"Page 2", "Page 1"}));
}

TEST_F(PageCopyTest, DamagedOutlineLosesEntriesButNeverHangs) {
  QPDF pdf;
  pdf.emptyPDF();
  addTextPages(pdf, 2);
  auto page1 = QPDFObjectHandle(pdf.getAllPages()[0]).unparse();
  auto item = [&](const std::string& title) {
    return pdf.makeIndirectObject(
        QPDFObjectHandle::parse(&pdf, "<< /Title (" + title + ") /Dest [" + page1 + " /Fit] >>"));
  };
  // The outline contains every kind of loop: D is its own next sibling, B and C point at each
  // other, B's child is its ancestor A, and C's child is the outline root.
  auto outlines = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines >>"));
  auto a = item("A");
  auto b = item("B");
  auto c = item("C");
  auto d = item("D");
  outlines.replaceKey("/First", a);
  a.replaceKey("/Next", d);
  d.replaceKey("/Next", d);  // a sibling that is its own next
  a.replaceKey("/First", b);
  b.replaceKey("/Next", c);
  c.replaceKey("/Next", b);          // siblings in a circle below the top
  b.replaceKey("/First", a);         // a child that is its own ancestor
  c.replaceKey("/First", outlines);  // the outline root as a child
  auto deepest = item("Deep");       // nesting far beyond any real outline
  // Builds a chain 5000 levels deep by wrapping the current top in a new parent each round; D's
  // /First points at the outermost one.
  for (int i = 0; i < 5000; ++i) {
    auto parent = item("Level");
    parent.replaceKey("/First", deepest);
    deepest = parent;
  }
  d.replaceKey("/First", deepest);
  pdf.getRoot().replaceKey("/Outlines", outlines);
  auto damaged = dir + "/damaged.pdf";
  QPDFWriter writer(pdf, damaged.c_str());
  writer.write();

  // Both outline modes must finish and keep the same entries.
  for (auto mode : {Outline::flat, Outline::nested}) {
    auto out = build({{damaged, {0, 1}}}, mode, mode == Outline::flat ? "flat.pdf" : "nested.pdf");
    expectValid(out);
    Inspection result(out);
    auto outline = result.outline();
    // No /Count in the source: closed.
    EXPECT_NE(outline.find("A@1(closed){B@1, C@1}, D@1(closed){Level@1(closed){"),
              std::string::npos)
        << outline;
  }
}

TEST_F(PageCopyTest, DroppedOutlineItemsSpareWhatADamagedOutlineRunsInto) {
  // A split drops the outline items from its source as it reads them; an
  // outline that runs into page 2's link and its action must leave both
  // for the part that holds page 2.
  QPDF pdf;
  pdf.emptyPDF();
  addTextPages(pdf, 2);
  auto pages = pdf.getAllPages();
  auto action =
      pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /S /URI /URI (https://example.com/) >>"));
  // The link and its action are also reachable as outline items, through the item's /First and
  // /Next.
  auto link = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      &pdf,
      "<< /Type /Annot /Subtype /Link /Rect [72 600 200 620] /A " + action.unparse() + " >>"));
  pages[1].replaceKey("/Annots", QPDFObjectHandle::newArray({link}));
  auto item = pdf.makeIndirectObject(
      QPDFObjectHandle::parse(&pdf, "<< /Title (One) /Dest [" + pages[0].unparse() + " /Fit] >>"));
  item.replaceKey("/First", link);
  item.replaceKey("/Next", action);
  auto outlines = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines >>"));
  outlines.replaceKey("/First", item);
  pdf.getRoot().replaceKey("/Outlines", outlines);
  auto damaged = dir + "/runs-into.pdf";
  QPDFWriter writer(pdf, damaged.c_str());
  writer.write();

  auto document = folvane::pdf::openDocument(damaged);
  // One shared source serves both parts, so page 0's part reads the outline before page 1's part
  // is built.
  folvane::pdf::PageSource source(*document, true);
  for (int page : {0, 1}) {
    DocumentBuilder part;
    part.append(source, {page}, Outline::flat, "", Deadline::unlimited());
    auto out = dir + "/part" + std::to_string(page) + ".pdf";
    part.write(out, Deadline::unlimited());
    expectValid(out);
    if (page == 1) {
      // The link on page 2 still carries its URI action even though the outline had run into both
      // objects.
      EXPECT_EQ(Inspection(out).links(1), std::vector<std::string>{"uri"});
    }
  }
}

TEST_F(PageCopyTest, LargeMergeKeepsEveryLinkAndOutlineEntry) {
  // (How its time grows with the page count: bench/pagecopy_scaling.)
  std::string large = testing_pdf::writeLinkedPdf(dir + "/many2000.pdf", 2000);
  auto source = folvane::pdf::openDocument(large);
  std::vector<int> pages(2000);
  // Selects every index from 0 to 1999 in order.
  for (int i = 0; i < 2000; ++i) pages[static_cast<size_t>(i)] = i;
  DocumentBuilder builder;
  builder.append(*source, pages, Outline::nested, "all", Deadline::unlimited());
  builder.write(large + ".out.pdf", Deadline::unlimited());

  Inspection result(large + ".out.pdf");
  EXPECT_EQ(result.pageCount(), 2000);
  // The last page links back to page 1, which was appended 1999 pages earlier.
  EXPECT_EQ(result.links(2000), (std::vector<std::string>{"p1 /Fit"}));
  // outlines[0] is the "all" entry; every one of the 2000 source entries must be nested under it.
  EXPECT_EQ(result.json["outlines"][0]["kids"].size(), 2000u);
}

TEST_F(PageCopyTest, StopsAtTheDeadlineAndRejectsUnknownPages) {
  auto source = folvane::pdf::openDocument(rich);
  DocumentBuilder builder;
  // Only indexes 0 to 9 exist, so 10 and -1 throw out_of_range; the same builder is then used
  // again for the deadline checks.
  EXPECT_THROW(builder.append(*source, {0, 10}, Outline::flat, "", Deadline::unlimited()),
               std::out_of_range);
  EXPECT_THROW(builder.append(*source, {-1}, Outline::flat, "", Deadline::unlimited()),
               std::out_of_range);
  // A zero-second deadline has already run out, so both append and write must throw DeadlineError.
  Deadline over(std::chrono::seconds(0));
  EXPECT_THROW(builder.append(*source, {0, 1}, Outline::flat, "", over), folvane::DeadlineError);
  EXPECT_THROW(builder.write(dir + "/late.pdf", over), folvane::DeadlineError);
}

}  // namespace
