// Checking uploaded PDFs, refusing password-protected ones and repairing
// damaged ones where dropping a few document-level parts is enough.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/deadline.h"

class QPDF;

namespace folvane::pdf {

// What one repair pass throws away.
struct RepairPass {
  std::string label;                     // shown to the user in the note
  std::vector<std::string> catalogKeys;  // removed from the document catalog
  std::vector<std::string> namesKeys;    // removed from the catalog's Names
  // Removed from every page: AF alone, or with StructParents, PieceInfo
  // and Metadata when the pass removes more than one catalog entry.
  std::vector<std::string> pageKeys() const;
};

// The passes, mildest first.
const std::vector<RepairPass>& repairPasses();

// Throws when QPDF can't work with the file: it can't be opened (including
// a file that needs a password, whose message holds "password"), its page
// tree or page resources can't be read (a tree that yields no page counts
// as unreadable), or a document-level entry that a
// repair pass removes doesn't resolve to an object of the right kind. The
// specific cause follows the last ": " of the message. Content streams are
// not parsed, so this stays cheap on large files.
void validatePDF(const std::string& path, const Deadline& deadline);

// validatePDF that hands back the document it checked, so that a tool can
// work on it without reading the file again. `name` is what QPDF's
// messages call the file (the path when empty).
std::unique_ptr<QPDF> openValidPDF(const std::string& path, const Deadline& deadline,
                                   const std::string& name = {});

// Leaves the upload at `savedPath` valid for the tools: unchanged when it
// validates (empty note), or replaced by a repaired copy (the note says what
// was dropped). Throws folvane::Error with the user's message otherwise.
std::string preparePDF(const Deadline& deadline, const std::string& savedPath,
                       const std::string& uploadName);

// preparePDF that also hands back the validated document (of the repaired
// copy when it was repaired), open on the file now at `savedPath`.
std::string preparePDF(const Deadline& deadline, const std::string& savedPath,
                       const std::string& uploadName, std::unique_ptr<QPDF>& document);

// The uploads as prepared: the notes of preparePDFs and each upload's
// validated document, in upload order.
struct PreparedPDFs {
  std::vector<std::string> notes;
  std::vector<std::unique_ptr<QPDF>> documents;
};
PreparedPDFs openPreparedPDFs(const Deadline& deadline, const std::vector<std::string>& savedPaths,
                              const std::vector<std::string>& uploadNames);

// preparePDF over all uploads, in order; returns the non-empty notes.
std::vector<std::string> preparePDFs(const Deadline& deadline,
                                     const std::vector<std::string>& savedPaths,
                                     const std::vector<std::string>& uploadNames);

// Writes a copy of `input` without the entries of `pass`.
void stripPDF(const Deadline& deadline, const std::string& input, const std::string& output,
              const RepairPass& pass);

// Removes the pass's page entries from every page it can reach.
void stripPageEntries(const Deadline& deadline, QPDF& document, const RepairPass& pass);

// The part of an error text after its last ": " when short, cut to 160 bytes
// with "…" when long.
std::string shortErr(const std::string& text);

}  // namespace folvane::pdf
