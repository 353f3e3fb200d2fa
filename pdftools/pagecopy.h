// Building a new document from pages of other documents, carrying over what
// belongs to those pages: annotations with working links, form fields, and
// the outline entries that point at them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/deadline.h"

class QPDF;

namespace folvane::pdf {

// A source document whose pages are appended, possibly to many builders (as
// a split does): what is read from it for copying (its pages, its outline,
// its form fields) is read once and kept here. The document must outlive it.
class PageSource {
 public:
  // With `dropOutline`, the document's outline items are replaced by null
  // in the document as they are read, so that only what is kept here of
  // them stays in memory; for a document that serves only as this source.
  explicit PageSource(QPDF& document, bool dropOutline = false);
  ~PageSource();
  PageSource(const PageSource&) = delete;
  PageSource& operator=(const PageSource&) = delete;

 private:
  friend class DocumentBuilder;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class DocumentBuilder {
 public:
  DocumentBuilder();
  ~DocumentBuilder();
  DocumentBuilder(const DocumentBuilder&) = delete;
  DocumentBuilder& operator=(const DocumentBuilder&) = delete;

  // How the outline entries of an appended source are placed.
  enum class Outline {
    flat,    // the source's own entries (those that lead to kept pages, and
             // the entries above them) at the top level
    nested,  // one top-level entry titled `title`, pointing at the first
             // appended page, holding the source's entries beneath it
  };

  // Appends the pages `pages` (0-based page indices of `source`, in the order
  // given) after the pages appended so far. Links and outline entries that
  // lead to pages of `source` that are appended point at the copies; links
  // to pages left out become inert. Checks the deadline between pages.
  // The builder keeps no object of `source`: a source whose streams still
  // hold the data of its file (any document opened from a file whose
  // stream data wasn't replaced through a provider) may be closed once
  // appended, and the copies read their data from that file.
  void append(QPDF& source, const std::vector<int>& pages, Outline outline,
              const std::string& title, const Deadline& deadline);
  // The same for a source appended once and then closed: what is read of
  // it is dropped as soon as it is used, so that the source and the output
  // are not both whole in memory at the end. Its stream data must be its
  // file's, as above.
  void append(std::unique_ptr<QPDF> source, const std::vector<int>& pages, Outline outline,
              const std::string& title, const Deadline& deadline);
  // The same with what is read from the source kept in `source` for the
  // next append.
  void append(PageSource& source, const std::vector<int>& pages, Outline outline,
              const std::string& title, const Deadline& deadline);

  // Writes the document built so far. Called once, after the last append.
  void write(const std::string& path, const Deadline& deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace folvane::pdf
