/*
 * Validates uploaded PDFs and, when that fails for a reason other than a password, tries repair
 * passes that drop document-level entries and rewrite the file. preparePDF opens and checks the
 * saved upload through openValidPDF, whose Validator walks the catalog, the two name trees the
 * passes remove and every page. On failure it runs stripPDF for each pass into a side file,
 * validates that, and renames it over the upload on the first success. Each pass starts again from
 * the saved upload, not from the previous pass's output.
 */
#include "pdftools/prepare.h"

#include <cerrno>
#include <cstdio>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <set>

#include "core/error.h"
#include "core/paths.h"
#include "files/pdfsource.h"
#include "pdftools/qpdf_io.h"

namespace folvane::pdf {

std::vector<std::string> RepairPass::pageKeys() const {
  // With the passes below, the first pass (catalog AF only) strips AF from pages, while the
  // second, removing seven catalog keys, also strips the page entries tied to metadata and tags.
  if (catalogKeys.size() > 1) return {"/AF", "/StructParents", "/PieceInfo", "/Metadata"};
  return {"/AF"};
}

const std::vector<RepairPass>& repairPasses() {
  // preparePDF tries these in this order and keeps the first whose output validates; both remove
  // the same two Names entries.
  static const std::vector<RepairPass> passes = {
      {"embedded attachments", {"/AF"}, {"/EmbeddedFiles", "/JavaScript"}},
      {"attachments, document metadata and accessibility tags",
       {"/AF", "/Metadata", "/StructTreeRoot", "/MarkInfo", "/OpenAction", "/AA", "/PieceInfo"},
       {"/EmbeddedFiles", "/JavaScript"}},
  };
  return passes;
}

namespace {

// Bit flags, so that one check can accept several kinds, such as array | dictionary.
enum Kinds : unsigned {
  dictionary = 1,
  array = 2,
  stream = 4,
  name = 8,
  integer = 16,
};

bool isKind(QPDFObjectHandle& object, unsigned kinds) {
  if ((kinds & stream) && object.isStream()) return true;
  if ((kinds & dictionary) && object.isDictionary()) return true;
  if ((kinds & array) && object.isArray()) return true;
  if ((kinds & name) && object.isName()) return true;
  if ((kinds & integer) && object.isInteger()) return true;
  return false;
}

// Joins the accepted kinds in a fixed order for error text: array | dictionary gives "a dictionary
// or an array".
std::string kindText(unsigned kinds) {
  std::string out;
  auto add = [&](unsigned kind, const char* text) {
    if (!(kinds & kind)) return;
    if (!out.empty()) out += " or ";
    out += text;
  };
  add(dictionary, "a dictionary");
  add(array, "an array");
  add(stream, "a stream");
  add(name, "a name");
  add(integer, "an integer");
  return out;
}

// Walks what the tools rely on and what the repair passes remove, reporting
// the first thing of the wrong kind.
class Validator {
 public:
  Validator(QPDF& document, std::string file, const Deadline& deadline)
      : document_(document), file_(std::move(file)), deadline_(deadline) {}

  void run() {
    QPDFObjectHandle root = document_.getRoot();
    checkCatalog(root);
    checkPages();
  }

 private:
  [[noreturn]] void fail(const std::string& cause) { throw Error(file_ + ": " + cause); }

  // A null object reads as missing; anything else names its actual type, e.g. "the MarkInfo entry
  // is an array, not a dictionary".
  void expect(QPDFObjectHandle object, unsigned kinds, const std::string& what) {
    if (isKind(object, kinds)) return;
    if (object.isNull()) fail(what + " is missing");
    std::string type = object.getTypeName();
    bool vowel = std::string("aeiou").find(type[0]) != std::string::npos;
    fail(what + " is " + (vowel ? "an " : "a ") + type + ", not " + kindText(kinds));
  }

  // An absent key passes; only an entry that is present must be of the right kind.
  void checkKey(QPDFObjectHandle dict, const char* key, unsigned kinds, const std::string& what) {
    if (dict.hasKey(key)) expect(dict.getKey(key), kinds, what);
  }

  void checkCatalog(QPDFObjectHandle root) {
    if (!root.isDictionary()) fail("the document catalog is not a dictionary");
    QPDFObjectHandle names = root.getKey("/Names");
    // A Names entry that isn't a dictionary is not looked into.
    if (names.isDictionary()) {
      if (names.hasKey("/EmbeddedFiles"))
        checkNameTree(names.getKey("/EmbeddedFiles"), "the attachment list", true, 0);
      if (names.hasKey("/JavaScript"))
        checkNameTree(names.getKey("/JavaScript"), "the document scripts", false, 0);
    }
    if (root.hasKey("/AF")) {
      QPDFObjectHandle files = root.getKey("/AF");
      expect(files, array, "the document's associated files (AF)");
      for (auto& file : files.aitems()) expect(file, dictionary, "an associated file (AF)");
    }
    checkKey(root, "/Metadata", stream, "the document metadata");
    checkKey(root, "/StructTreeRoot", dictionary, "the structure tree (StructTreeRoot)");
    checkKey(root, "/MarkInfo", dictionary, "the MarkInfo entry");
    checkKey(root, "/OpenAction", array | dictionary, "the OpenAction entry");
    checkKey(root, "/AA", dictionary, "the document actions (AA)");
    checkKey(root, "/PieceInfo", dictionary, "the PieceInfo entry");
  }

  // Depth above 32 and a second visit to an indirect node both fail, so a runaway or cyclic tree
  // ends the walk instead of recursing without bound. Only the values of the name and value pairs
  // are checked, never the names; for attachments the EF streams are checked too.
  void checkNameTree(QPDFObjectHandle node, const std::string& what, bool fileSpecs, int depth) {
    if (depth > 32) fail(what + " is nested too deeply");
    expect(node, dictionary, what);
    if (node.isIndirect() && !visited_.insert(node.getObjGen()).second) fail(what + " loops");
    if (node.hasKey("/Kids")) {
      QPDFObjectHandle kids = node.getKey("/Kids");
      expect(kids, array, what + " (Kids)");
      for (auto& kid : kids.aitems()) checkNameTree(kid, what, fileSpecs, depth + 1);
    }
    if (!node.hasKey("/Names")) return;
    QPDFObjectHandle pairs = node.getKey("/Names");
    expect(pairs, array, what + " (Names)");
    int count = pairs.getArrayNItems();
    if (count % 2 != 0) fail(what + " has a name without a value");
    for (int i = 1; i < count; i += 2) {
      QPDFObjectHandle value = pairs.getArrayItem(i);
      // Pairs are stored flat, so the value at index 1 is entry 1 and the one at index 5 is entry
      // 3.
      std::string entry = what + " entry " + std::to_string(i / 2 + 1);
      expect(value, dictionary, entry);
      if (!fileSpecs || !value.hasKey("/EF")) continue;
      QPDFObjectHandle streams = value.getKey("/EF");
      expect(streams, dictionary, entry + " (EF)");
      checkKey(streams, "/F", stream, entry + " (its file data)");
      checkKey(streams, "/UF", stream, entry + " (its file data)");
    }
  }

  void checkPages() {
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(document_).getAllPages();
    // A page tree that can't be read leaves no pages; every tool would then
    // report success without this file's pages.
    if (pages.empty()) fail("no pages could be read");
    int number = 0;
    for (auto& page : pages) {
      ++number;
      // Checking every 64th page keeps a huge page tree from running far past the deadline.
      if (number % 64 == 0) deadline_.check();
      std::string where = "page " + std::to_string(number);
      QPDFObjectHandle dict = page.getObjectHandle();
      // Resources and contents of an odd kind are carried through as QPDF
      // carries them; reading them is what must work.
      QPDFObjectHandle resources = page.getAttribute("/Resources", false);
      if (resources.isDictionary()) checkResources(resources);
      if (dict.hasKey("/Contents")) {
        QPDFObjectHandle contents = dict.getKey("/Contents");
        if (contents.isArray()) {
          // The results are discarded: each call only makes QPDF resolve the object, which throws
          // when it can't be read.
          for (auto& part : contents.aitems()) part.isStream();
        } else {
          contents.isStream();
        }
      }
      checkKey(dict, "/AF", array, where + " associated files (AF)");
      checkKey(dict, "/Metadata", stream, where + " metadata");
      checkKey(dict, "/PieceInfo", dictionary, where + " PieceInfo entry");
      checkKey(dict, "/StructParents", integer, where + " StructParents entry");
    }
  }

  void checkResources(QPDFObjectHandle resources) {
    // Pages usually share their resource dictionaries; check each once.
    if (resources.isIndirect() && !checkedResources_.insert(resources.getObjGen()).second) return;
    static const char* const categories[] = {"/Font",    "/XObject", "/ExtGState", "/ColorSpace",
                                             "/Pattern", "/Shading", "/Properties"};
    for (const char* category : categories) {
      if (!resources.hasKey(category)) continue;
      QPDFObjectHandle entries = resources.getKey(category);
      if (!entries.isDictionary()) continue;
      for (auto& [key, value] : entries.ditems()) {
        QPDFObjectHandle item = value;
        item.isDictionary();  // resolves it: an unreadable object throws here
      }
    }
  }

  QPDF& document_;
  std::string file_;
  const Deadline& deadline_;
  std::set<QPDFObjGen> visited_;
  std::set<QPDFObjGen> checkedResources_;
};

}  // namespace

std::unique_ptr<QPDF> openValidPDF(const std::string& path, const Deadline& deadline,
                                   const std::string& name) {
  // Checked before and after the read, because the read itself makes no check here.
  deadline.check();
  std::unique_ptr<QPDF> document = readDocument(path, name);
  deadline.check();
  // Error messages start with lastElement of `name`, or of `path` when `name` is empty.
  Validator(*document, lastElement(name.empty() ? path : name), deadline).run();
  return document;
}

void validatePDF(const std::string& path, const Deadline& deadline) {
  openValidPDF(path, deadline);
}

std::string shortErr(const std::string& text) {
  std::string out = text;
  size_t colon = text.rfind(": ");
  // The tail is taken only when it, with its ": ", is under 160 bytes: "doc.pdf: page 3: bad
  // object" becomes "bad object". A longer tail keeps the whole text, which is then cut to 160
  // bytes and an ellipsis.
  if (colon != std::string::npos && colon != 0 && text.size() - colon < 160)
    out = text.substr(colon + 2);
  if (out.size() > 160) out = out.substr(0, 160) + "\u2026";
  return out;
}

void stripPageEntries(const Deadline& deadline, QPDF& document, const RepairPass& pass) {
  std::vector<QPDFPageObjectHelper> pages;
  try {
    pages = QPDFPageDocumentHelper(document).getAllPages();
  } catch (const std::exception&) {
    return;
  }
  std::vector<std::string> keys = pass.pageKeys();
  int number = 0;
  for (auto& page : pages) {
    if (++number % 64 == 0) deadline.check();
    QPDFObjectHandle dict = page.getObjectHandle();
    if (!dict.isDictionary()) continue;
    for (const std::string& key : keys)
      if (dict.hasKey(key)) dict.removeKey(key);
  }
}

void stripPDF(const Deadline& deadline, const std::string& input, const std::string& output,
              const RepairPass& pass) {
  // A failure to read or write throws out to preparePDF, which then stops trying passes.
  std::unique_ptr<QPDF> document = openDocument(input);
  QPDFObjectHandle root = document->getRoot();
  QPDFObjectHandle names = root.getKey("/Names");
  if (names.isDictionary()) {
    for (const std::string& key : pass.namesKeys)
      if (names.hasKey(key)) names.removeKey(key);
    // A Names dictionary emptied by the pass is removed from the catalog instead of being left
    // empty.
    if (names.getKeys().empty()) root.removeKey("/Names");
  }
  for (const std::string& key : pass.catalogKeys)
    if (root.hasKey(key)) root.removeKey(key);
  stripPageEntries(deadline, *document, pass);
  writeDocument(*document, output, deadline);
}

std::string preparePDF(const Deadline& deadline, const std::string& savedPath,
                       const std::string& uploadName) {
  std::unique_ptr<QPDF> document;
  return preparePDF(deadline, savedPath, uploadName, document);
}

std::string preparePDF(const Deadline& deadline, const std::string& savedPath,
                       const std::string& uploadName, std::unique_ptr<QPDF>& document) {
  // Cleared first, so the caller never keeps a document from an earlier call; it stays null on
  // every throw below.
  document.reset();
  std::string firstError;
  try {
    document = openValidPDF(savedPath, deadline);
    return {};
  } catch (...) {
    firstError = currentText();
  }
  // Dropping entries can't help with a password or encryption, so this is reported at once;
  // "password" is matched in any case, "encrypt" only in lower case.
  if (lowerCase(firstError).find("password") != std::string::npos ||
      firstError.find("encrypt") != std::string::npos)
    throw Error(quote(uploadName) +
                " is password-protected. Remove the password in your PDF reader and try again");

  // Every pass writes to this same side path; a repaired copy that fails validation is deleted
  // before the next pass.
  const std::string repairPath = savedPath + ".fixed.pdf";
  for (const RepairPass& pass : repairPasses()) {
    // Past the deadline (or with the client gone) a repair can't finish
    // either; the passes would only read the whole file again.
    if (deadline.ended()) break;
    try {
      stripPDF(deadline, savedPath, repairPath, pass);
    } catch (...) {
      // A pass that can't read or write the file ends the repairs, and the user then gets the
      // first validation error, not this one.
      break;
    }
    try {
      // Open on the repaired file, which is about to take the saved name.
      document = openValidPDF(repairPath, deadline, savedPath);
    } catch (...) {
      std::remove(repairPath.c_str());
      continue;
    }
    if (std::rename(repairPath.c_str(), savedPath.c_str()) != 0) {
      // The validated document is dropped, so the caller isn't handed one for a file that didn't
      // take the saved name.
      document.reset();
      throw systemError("rename " + repairPath, savedPath, errno);
    }
    // For example "scan.pdf: embedded attachments couldn't be carried over".
    return uploadName + ": " + pass.label + " couldn't be carried over";
  }
  // Reached when every pass failed validation, a strip failed or the deadline ended.
  throw Error(quote(uploadName) + " is damaged or uses features Folvane can't process (" +
              shortErr(firstError) + ")");
}

std::vector<std::string> preparePDFs(const Deadline& deadline,
                                     const std::vector<std::string>& savedPaths,
                                     const std::vector<std::string>& uploadNames) {
  std::vector<std::string> notes;
  for (size_t i = 0; i < savedPaths.size(); ++i) {
    // uploadNames needs an entry for each saved path. The first upload that can't be prepared
    // throws and stops the rest, while earlier uploads may already have been replaced by their
    // repaired copies.
    std::string note = preparePDF(deadline, savedPaths[i], uploadNames[i]);
    if (!note.empty()) notes.push_back(std::move(note));
  }
  return notes;
}

PreparedPDFs openPreparedPDFs(const Deadline& deadline, const std::vector<std::string>& savedPaths,
                              const std::vector<std::string>& uploadNames) {
  PreparedPDFs prepared;
  for (size_t i = 0; i < savedPaths.size(); ++i) {
    std::unique_ptr<QPDF> document;
    std::string note = preparePDF(deadline, savedPaths[i], uploadNames[i], document);
    if (!note.empty()) prepared.notes.push_back(std::move(note));
    // A slot is pushed for every upload, so documents[i] stays aligned with savedPaths[i].
    prepared.documents.push_back(std::move(document));
  }
  return prepared;
}

}  // namespace folvane::pdf
