#include "pdftools/pagecopy.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFMatrix.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "pdftools/qpdf_io.h"

namespace folvane::pdf {

namespace {

using CopyMap = std::map<QPDFObjGen, QPDFObjectHandle>;

// Real outlines and form field trees are a few levels deep; damaged ones
// can nest without end.
constexpr int maxOutlineDepth = 50;
constexpr int maxFieldDepth = 100;

bool hasName(QPDFObjectHandle dict, const char* key, const char* value) {
  auto item = dict.getKey(key);
  return item.isName() && item.getName() == value;
}

// A number, name, boolean or null read from a source, held apart from any
// document (anything else is held as null). Outline entries keep their
// destinations and colours this way until the document is written: a few
// bytes each, where a PDF object costs a hundred.
class PlainValue {
 public:
  PlainValue() = default;
  explicit PlainValue(QPDFObjectHandle value) {
    if (value.isInteger()) {
      kind_ = Kind::integer;
      integer_ = value.getIntValue();
    } else if (value.isReal()) {
      kind_ = Kind::real;
      text_ = value.getRealValue();
    } else if (value.isName()) {
      kind_ = Kind::name;
      text_ = value.getName();
    } else if (value.isBool()) {
      kind_ = Kind::boolean;
      integer_ = value.getBoolValue() ? 1 : 0;
    }
  }

  bool isNull() const { return kind_ == Kind::null; }
  bool isNumber() const { return kind_ == Kind::integer || kind_ == Kind::real; }

  QPDFObjectHandle make() const {
    switch (kind_) {
      case Kind::integer:
        return QPDFObjectHandle::newInteger(integer_);
      case Kind::real:
        return QPDFObjectHandle::newReal(text_);
      case Kind::name:
        return QPDFObjectHandle::newName(text_);
      case Kind::boolean:
        return QPDFObjectHandle::newBool(integer_ != 0);
      case Kind::null:
        break;
    }
    return QPDFObjectHandle::newNull();
  }

 private:
  enum class Kind : unsigned char { null, integer, real, name, boolean };
  Kind kind_ = Kind::null;
  long long integer_ = 0;  // an integer, or a boolean as 0 or 1
  std::string text_;       // a real as written, or a name
};

std::vector<PlainValue> plainValues(QPDFObjectHandle array, int from) {
  std::vector<PlainValue> values;
  int n = array.getArrayNItems();
  if (n > from) values.reserve(static_cast<size_t>(n - from));
  for (int i = from; i < n; ++i) values.emplace_back(array.getArrayItem(i));
  return values;
}

QPDFObjectHandle makeArray(const std::vector<PlainValue>& values) {
  auto array = QPDFObjectHandle::newArray();
  for (auto& value : values) array.appendItem(value.make());
  return array;
}

// An explicit destination in the output: the page, then how it is shown
// (the whole page when the source said nothing).
QPDFObjectHandle destination(QPDFObjectHandle page, const std::vector<PlainValue>& view) {
  auto result = QPDFObjectHandle::newArray();
  result.appendItem(page);
  for (auto& value : view) result.appendItem(value.make());
  if (view.empty()) result.appendItem(QPDFObjectHandle::newName("/Fit"));
  return result;
}

// One outline item of the output, gathered while appending and turned into
// PDF objects when the document is written.
struct OutlineEntry {
  std::string title;               // the bytes of a PDF text string
  QPDFObjectHandle page;           // the page it leads to in the output, if any
  std::vector<PlainValue> view;    // how that page is shown
  QPDFObjectHandle action;         // a copied non-GoTo action, if any
  std::vector<PlainValue> colour;  // three numbers, or none
  PlainValue flags;
  bool open = false;
  std::vector<OutlineEntry> kids;
};

std::pair<int, int> parseVersion(const std::string& version) {
  int major = 1;
  int minor = 0;
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) < 1) return {1, 0};
  return {major, minor};
}

bool isWidget(QPDFObjectHandle node) {
  return hasName(node, "/Subtype", "/Widget") || node.hasKey("/Rect");
}

// Drops the widgets of `node`'s field tree that are not on an output page
// (the copied tree still holds the widgets of every page of the source).
// Returns whether anything of `node` is left.
bool pruneField(QPDFObjectHandle node, const std::set<QPDFObjGen>& placed, int depth,
                std::set<QPDFObjGen>& visited) {
  if (!node.isDictionary() || depth > maxFieldDepth) return false;
  if (node.isIndirect()) {
    if (!visited.insert(node.getObjGen()).second) return false;
    if (placed.count(node.getObjGen())) return true;
  }
  auto kids = node.getKey("/Kids");
  if (!kids.isArray()) return !isWidget(node);  // a field with no widget keeps its value
  if (kids.getArrayNItems() == 0) return true;
  auto kept = QPDFObjectHandle::newArray();
  bool changed = false;
  for (auto& kid : kids.aitems()) {
    if (pruneField(kid, placed, depth + 1, visited)) {
      kept.appendItem(kid);
    } else {
      changed = true;
    }
  }
  if (kept.getArrayNItems() == 0) return false;
  if (changed) node.replaceKey("/Kids", kept);
  return true;
}

// Where a destination of a source leads within that source: found once per
// link or outline item, whatever is appended later.
struct Located {
  bool page = false;          // an explicit destination on an indirect object
  bool isPageObject = false;  // that object is a page
  QPDFObjGen og;
  std::vector<PlainValue> view;  // the explicit destination after its page
};

// Resolves destinations of one source to the objects they point at.
class Locator {
 public:
  explicit Locator(QPDF& source) : source_(source), pages_(source.getAllPages()) {}

  QPDF& source() { return source_; }
  const std::vector<QPDFObjectHandle>& pages() const { return pages_; }

  // `dest` is a destination as found in a link or outline item: an explicit
  // array, a name or string naming one, or a dictionary holding it in /D.
  Located locate(QPDFObjectHandle dest) {
    for (int hop = 0; hop < 4 && (dest.isName() || dest.isString() || dest.isDictionary()); ++hop) {
      dest = dest.isDictionary() ? dest.getKey("/D") : named(dest);
    }
    if (!dest.isArray() || dest.getArrayNItems() == 0) return {};
    auto page = dest.getArrayItem(0);
    if (page.isInteger()) {  // a page number, as some writers put it
      auto index = page.getIntValue();
      if (index < 0 || index >= static_cast<long long>(pages_.size())) return {};
      page = pages_[static_cast<size_t>(index)];
    }
    if (!page.isIndirect()) return {};
    return {true, page.isPageObject(), page.getObjGen(), plainValues(dest, 1)};
  }

 private:
  // Names look up the catalog's /Dests dictionary, strings the /Dests
  // name tree.
  QPDFObjectHandle named(QPDFObjectHandle name) {
    if (name.isName()) {
      auto dests = source_.getRoot().getKey("/Dests");
      return dests.isDictionary() ? dests.getKey(name.getName()) : QPDFObjectHandle::newNull();
    }
    QPDFObjectHandle result = QPDFObjectHandle::newNull();
    try {
      if (!nameTreeLoaded_) {
        nameTreeLoaded_ = true;
        auto tree = source_.getRoot().getKey("/Names").getKey("/Dests");
        if (tree.isDictionary()) {
          nameTree_ = std::make_unique<QPDFNameTreeObjectHelper>(tree, source_);
        }
      }
      if (nameTree_ && !nameTree_->findObject(name.getUTF8Value(), result)) {
        result = QPDFObjectHandle::newNull();
      }
    } catch (const std::exception&) {
      // A broken name tree resolves nothing.
      result = QPDFObjectHandle::newNull();
    }
    return result;
  }

  QPDF& source_;
  std::vector<QPDFObjectHandle> pages_;
  bool nameTreeLoaded_ = false;
  std::unique_ptr<QPDFNameTreeObjectHelper> nameTree_;
};

// Where destinations of one source lead once some of its pages are copied.
class Targets {
 public:
  enum class Kind { none, appended, leftOut, unknown };
  struct Target {
    Kind kind = Kind::none;
    QPDFObjectHandle page;  // the page's copy in the output when appended
  };

  Targets(Locator& locator, const CopyMap& current, const CopyMap* earlier)
      : locator_(locator), current_(current), earlier_(earlier) {}

  // Links may also lead to copies from earlier appends of the same source;
  // outline entries only to this append's pages, or they would be repeated.
  // Gives the explicit destination in the output when appended.
  std::pair<Kind, QPDFObjectHandle> resolve(QPDFObjectHandle dest, bool includeEarlier) {
    auto located = locator_.locate(dest);
    auto target = resolve(located, includeEarlier);
    if (target.kind != Kind::appended) return {target.kind, {}};
    return {target.kind, destination(target.page, located.view)};
  }

  Target resolve(const Located& located, bool includeEarlier) const {
    if (!located.page) return {Kind::unknown, {}};
    auto copy = copyOf(located.og, includeEarlier);
    if (!copy.isInitialized()) {
      return {located.isPageObject ? Kind::leftOut : Kind::unknown, {}};
    }
    return {Kind::appended, copy};
  }

 private:
  QPDFObjectHandle copyOf(const QPDFObjGen& og, bool includeEarlier) const {
    auto found = current_.find(og);
    if (found != current_.end()) return found->second;
    if (includeEarlier && earlier_) {
      found = earlier_->find(og);
      if (found != earlier_->end()) return found->second;
    }
    return {};
  }

  Locator& locator_;
  const CopyMap& current_;
  const CopyMap* earlier_;
};

// Points a copied annotation's link at the copied page, or makes it inert
// when its target page was left out (QPDF leaves a null page there, or the
// reference to the unselected page would pull that page in).
void retargetLink(QPDFObjectHandle original, QPDFObjectHandle copy, Targets& targets) {
  if (original.hasKey("/Dest")) {
    auto [kind, dest] = targets.resolve(original.getKey("/Dest"), true);
    if (kind == Targets::Kind::appended) {
      copy.replaceKey("/Dest", dest);
    } else {
      copy.removeKey("/Dest");
    }
  }
  auto action = original.getKey("/A");
  if (action.isDictionary() && hasName(action, "/S", "/GoTo")) {
    auto [kind, dest] = targets.resolve(action.getKey("/D"), true);
    if (kind == Targets::Kind::appended) {
      // A new dictionary: the copied action may be shared with another copy.
      auto fresh = QPDFObjectHandle::newDictionary();
      auto copied = copy.getKey("/A");
      if (copied.isDictionary()) {
        for (auto& [key, value] : copied.ditems()) fresh.replaceKey(key, value);
      }
      fresh.replaceKey("/S", QPDFObjectHandle::newName("/GoTo"));
      fresh.replaceKey("/D", dest);
      copy.replaceKey("/A", fresh);
    } else {
      copy.removeKey("/A");
    }
  }
}

// One outline item of a source, read once: what it shows, where it leads,
// and its place in the tree. Nothing of it refers to the source's objects
// but a non-GoTo action.
struct SourceItem {
  std::string title;
  bool hasTarget = false;  // a /Dest, or a GoTo action
  Located target;
  QPDFObjectHandle action;  // an action other than GoTo
  std::vector<PlainValue> colour;
  PlainValue flags;
  bool open = false;
  std::vector<size_t> kids;
  size_t parent = 0;  // index + 1; 0 at the top level
};

// A source's outline as a flat list of items, and, once indexed, the items
// that lead to each page, so that appending a few pages looks only at
// their items.
struct SourceOutlineTree {
  std::vector<SourceItem> items;
  std::vector<size_t> top;
  std::map<QPDFObjGen, std::vector<size_t>> byPage;
  bool indexed = false;

  void index() {
    if (indexed) return;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].target.page) byPage[items[i].target.og].push_back(i);
    }
    indexed = true;
  }
};

// Reads the outline of one source. QPDF's own outline helper loops forever
// on a /Next cycle below the top level, so the walk is done here with every
// item read at most once. With `release`, each item read is replaced by
// null in the source, so that its objects are freed at once instead of
// when the source is closed; only for a source about to be closed.
class OutlineReader {
 public:
  OutlineReader(Locator& locator, bool release, const Deadline& deadline)
      : locator_(locator), release_(release), deadline_(deadline) {}

  SourceOutlineTree read() {
    auto outlines = locator_.source().getRoot().getKey("/Outlines");
    if (!outlines.isDictionary()) return {};
    if (outlines.isIndirect()) visited_.insert(outlines.getObjGen());
    tree_.top = readItems(outlines.getKey("/First"), 1, 0);
    return std::move(tree_);
  }

 private:
  std::vector<size_t> readItems(QPDFObjectHandle item, int depth, size_t parent) {
    std::vector<size_t> siblings;
    if (depth > maxOutlineDepth) return siblings;
    while (item.isDictionary()) {
      if (item.isIndirect() && !visited_.insert(item.getObjGen()).second) break;
      deadline_.check();
      size_t index = tree_.items.size();
      tree_.items.push_back({});
      tree_.items[index].parent = parent;
      std::vector<size_t> kids = readItems(item.getKey("/First"), depth + 1, index + 1);
      SourceItem& entry = tree_.items[index];
      entry.kids = std::move(kids);
      readItem(item, entry);
      siblings.push_back(index);
      auto next = item.getKey("/Next");
      // A damaged outline may run into a page, an annotation or an action
      // still in use; outline items have none of their keys.
      if (release_ && item.isIndirect() && !item.hasKey("/Type") && !item.hasKey("/Subtype") &&
          !item.hasKey("/S")) {
        locator_.source().replaceObject(item.getObjGen(), QPDFObjectHandle::newNull());
      }
      item = next;
    }
    return siblings;
  }

  void readItem(QPDFObjectHandle item, SourceItem& entry) {
    auto title = item.getKey("/Title");
    if (title.isString()) entry.title = title.getStringValue();
    if (item.hasKey("/Dest")) {
      entry.hasTarget = true;
      entry.target = locator_.locate(item.getKey("/Dest"));
    } else if (auto action = item.getKey("/A"); action.isDictionary()) {
      if (hasName(action, "/S", "/GoTo")) {
        entry.hasTarget = true;
        entry.target = locator_.locate(action.getKey("/D"));
      } else {
        entry.action = action;
      }
    }
    auto colour = item.getKey("/C");
    if (colour.isArray() && colour.getArrayNItems() == 3) {
      entry.colour = plainValues(colour, 0);
      for (auto& part : entry.colour) {
        if (!part.isNumber()) {
          entry.colour.clear();
          break;
        }
      }
    }
    if (auto flags = item.getKey("/F"); flags.isInteger()) entry.flags = PlainValue(flags);
    auto count = item.getKey("/Count");
    entry.open = count.isInteger() && count.getIntValue() > 0;
  }

  Locator& locator_;
  bool release_;
  const Deadline& deadline_;
  SourceOutlineTree tree_;
  std::set<QPDFObjGen> visited_;
};

// Turns a source's outline into entries for the output: the items that
// lead to pages of this append and the items above them, and with
// `keepUnplaced` also those that lead nowhere known. Without
// `keepUnplaced` the tree must be indexed.
class OutlineCopier {
 public:
  OutlineCopier(const SourceOutlineTree& tree, QPDF& source, QPDF& dest, const Targets& targets,
                bool keepUnplaced, const Deadline& deadline)
      : tree_(tree),
        source_(source),
        dest_(dest),
        targets_(targets),
        keepUnplaced_(keepUnplaced),
        deadline_(deadline) {}

  std::vector<OutlineEntry> copy(const CopyMap& current) {
    if (!keepUnplaced_) {
      // Only items that lead to an appended page, and their ancestors, can
      // be kept.
      wanted_.assign(tree_.items.size(), 0);
      for (const auto& [og, copy] : current) {
        auto found = tree_.byPage.find(og);
        if (found == tree_.byPage.end()) continue;
        for (size_t index : found->second) {
          for (size_t at = index + 1; at != 0 && !wanted_[at - 1]; at = tree_.items[at - 1].parent)
            wanted_[at - 1] = 1;
        }
      }
    }
    return copyItems(tree_.top);
  }

 private:
  std::vector<OutlineEntry> copyItems(const std::vector<size_t>& indices) {
    std::vector<OutlineEntry> entries;
    for (size_t index : indices) {
      if (!keepUnplaced_ && !wanted_[index]) continue;
      deadline_.check();
      const SourceItem& source = tree_.items[index];
      OutlineEntry entry;
      entry.kids = copyItems(source.kids);
      auto kind = Targets::Kind::none;
      if (source.hasTarget) {
        auto target = targets_.resolve(source.target, false);
        kind = target.kind;
        entry.page = target.page;
      }
      bool keep = kind == Targets::Kind::appended || !entry.kids.empty() ||
                  (keepUnplaced_ && kind != Targets::Kind::leftOut);
      if (!keep) continue;
      if (entry.page.isInitialized()) {
        entry.view = source.target.view;
      } else if (source.action.isInitialized()) {
        auto action =
            source.action.isIndirect() ? source.action : source_.makeIndirectObject(source.action);
        entry.action = dest_.copyForeignObject(action);
      }
      entry.title = source.title;
      entry.colour = source.colour;
      entry.flags = source.flags;
      entry.open = source.open;
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  const SourceOutlineTree& tree_;
  QPDF& source_;
  QPDF& dest_;
  const Targets& targets_;
  bool keepUnplaced_;
  const Deadline& deadline_;
  std::vector<char> wanted_;
};

// Links `entries` as the children of `parent`, freeing each entry's kids
// once they are PDF objects; returns how many items show below an open
// `parent`.
int linkOutline(QPDF& dest, QPDFObjectHandle parent, std::vector<OutlineEntry>& entries) {
  QPDFObjectHandle prev;
  int visible = 0;
  for (auto& entry : entries) {
    auto item = dest.makeIndirectObject(QPDFObjectHandle::newDictionary());
    item.replaceKey("/Title", QPDFObjectHandle::newString(entry.title));
    item.replaceKey("/Parent", parent);
    if (entry.page.isInitialized()) {
      item.replaceKey("/Dest", destination(entry.page, entry.view));
    } else if (entry.action.isInitialized()) {
      item.replaceKey("/A", entry.action);
    }
    if (!entry.colour.empty()) item.replaceKey("/C", makeArray(entry.colour));
    if (!entry.flags.isNull()) item.replaceKey("/F", entry.flags.make());
    if (prev.isInitialized()) {
      prev.replaceKey("/Next", item);
      item.replaceKey("/Prev", prev);
    } else {
      parent.replaceKey("/First", item);
    }
    int below = linkOutline(dest, item, entry.kids);
    std::vector<OutlineEntry>().swap(entry.kids);
    if (below > 0) {
      item.replaceKey("/Count", QPDFObjectHandle::newInteger(entry.open ? below : -below));
    }
    visible += 1 + (entry.open ? below : 0);
    prev = item;
  }
  if (prev.isInitialized()) parent.replaceKey("/Last", prev);
  return visible;
}

}  // namespace

struct DocumentBuilder::Impl {
  Impl() {
    dest.setSuppressWarnings(true);
    dest.emptyPDF();
    forms = std::make_unique<QPDFAcroFormDocumentHelper>(dest);
  }

  struct Placed {
    QPDFObjectHandle original;
    QPDFObjectHandle copy;
    int round;  // how many times this source page was placed before in this append
  };

  void copyAnnotations(QPDF& source, std::shared_ptr<QPDFAcroFormDocumentHelper>& sourceForms,
                       const std::vector<Placed>& placed, Targets& targets,
                       const Deadline& deadline);
  void copyAnnotationRound(QPDF& source, const std::vector<const Placed*>& round,
                           std::shared_ptr<QPDFAcroFormDocumentHelper>& sourceForms,
                           Targets& targets);
  void writeOutline();

  QPDF dest;
  std::unique_ptr<QPDFAcroFormDocumentHelper> forms;
  // Per source document, its pages' copies from earlier appends.
  std::map<unsigned long long, CopyMap> copiesBySource;
  std::vector<OutlineEntry> outline;
  std::pair<int, int> version{1, 3};
};

void DocumentBuilder::Impl::copyAnnotations(
    QPDF& source, std::shared_ptr<QPDFAcroFormDocumentHelper>& sourceForms,
    const std::vector<Placed>& placed, Targets& targets, const Deadline& deadline) {
  // All pages placed once are transformed together, so that a field with
  // widgets on several of them stays one field; a page placed again gets
  // its own field copies (renamed by QPDF to stay independent).
  std::map<int, std::vector<const Placed*>> rounds;
  for (auto& page : placed) {
    if (QPDFObjectHandle(page.original).hasKey("/Annots")) rounds[page.round].push_back(&page);
  }
  for (auto& [number, round] : rounds) {
    deadline.check();
    copyAnnotationRound(source, round, sourceForms, targets);
  }
}

void DocumentBuilder::Impl::copyAnnotationRound(
    QPDF& source, const std::vector<const Placed*>& round,
    std::shared_ptr<QPDFAcroFormDocumentHelper>& sourceForms, Targets& targets) {
  std::vector<std::vector<QPDFObjectHandle>> originals;
  auto all = QPDFObjectHandle::newArray();
  size_t total = 0;
  for (auto* page : round) {
    auto& list = originals.emplace_back();
    auto annots = QPDFObjectHandle(page->original).getKey("/Annots");
    if (!annots.isArray()) continue;
    for (auto& annot : annots.aitems()) {
      if (!annot.isDictionary()) continue;  // streams and junk aren't annotations
      list.push_back(annot);
      all.appendItem(annot);
      ++total;
    }
  }

  std::vector<QPDFObjectHandle> copies;
  std::vector<QPDFObjectHandle> fields;
  if (total > 0) {
    try {
      if (!sourceForms) sourceForms = std::make_shared<QPDFAcroFormDocumentHelper>(source);
      std::set<QPDFObjGen> oldFields;
      forms->transformAnnotations(all, copies, fields, oldFields, QPDFMatrix(), &source,
                                  sourceForms.get());
    } catch (const std::exception&) {
      copies.clear();
      fields.clear();
    }
    if (copies.size() != total) {
      // QPDF couldn't make sense of the annotations: keep them without
      // their form fields rather than fail the whole document. Each page
      // gets its own copies, as the first-stage ones may be in use already.
      copies.clear();
      fields.clear();
      for (auto& list : originals) {
        for (auto& annot : list) {
          auto copy =
              dest.copyForeignObject(annot.isIndirect() ? annot : source.makeIndirectObject(annot));
          copies.push_back(dest.makeIndirectObject(copy.shallowCopy()));
        }
      }
    }
  }

  // Annotations refer to each other (popups, replies); QPDF's copies still
  // point at the first-stage copies, so map those to the final ones.
  std::map<QPDFObjGen, QPDFObjectHandle> finalCopy;
  {
    size_t k = 0;
    for (auto& list : originals) {
      for (auto& annot : list) {
        if (annot.isIndirect()) {
          finalCopy[dest.copyForeignObject(annot).getObjGen()] = copies[k];
        }
        ++k;
      }
    }
  }
  auto relink = [&](QPDFObjectHandle& annot, const char* key) {
    auto target = annot.getKey(key);
    if (target.isNull()) return;
    auto found = target.isIndirect() ? finalCopy.find(target.getObjGen()) : finalCopy.end();
    if (found != finalCopy.end()) {
      annot.replaceKey(key, found->second);
    } else {
      annot.removeKey(key);  // an annotation on a page left out
    }
  };

  std::set<QPDFObjGen> placedAnnots;
  size_t k = 0;
  for (size_t i = 0; i < round.size(); ++i) {
    auto page = round[i]->copy;
    auto annots = QPDFObjectHandle::newArray();
    for (auto& original : originals[i]) {
      auto annot = copies[k++];
      retargetLink(original, annot, targets);
      if (annot.hasKey("/P")) annot.replaceKey("/P", page);
      relink(annot, "/Popup");
      relink(annot, "/IRT");
      if (hasName(annot, "/Subtype", "/Popup")) relink(annot, "/Parent");
      annots.appendItem(annot);
      placedAnnots.insert(annot.getObjGen());
    }
    if (annots.getArrayNItems() > 0) {
      page.replaceKey("/Annots", annots);
    } else {
      page.removeKey("/Annots");
    }
  }

  std::vector<QPDFObjectHandle> keptFields;
  std::set<QPDFObjGen> visited;
  for (auto& field : fields) {
    if (pruneField(field, placedAnnots, 0, visited)) keptFields.push_back(field);
  }
  if (!keptFields.empty()) forms->addAndRenameFormFields(keptFields);
}

void DocumentBuilder::Impl::writeOutline() {
  auto root = dest.getRoot();
  if (outline.empty()) {
    root.removeKey("/Outlines");
    return;
  }
  auto outlines = dest.makeIndirectObject(QPDFObjectHandle::newDictionary());
  outlines.replaceKey("/Type", QPDFObjectHandle::newName("/Outlines"));
  int visible = linkOutline(dest, outlines, outline);
  std::vector<OutlineEntry>().swap(outline);  // all in the document now
  if (visible > 0) outlines.replaceKey("/Count", QPDFObjectHandle::newInteger(visible));
  root.replaceKey("/Outlines", outlines);
}

DocumentBuilder::DocumentBuilder() : impl_(std::make_unique<Impl>()) {}

DocumentBuilder::~DocumentBuilder() = default;

struct PageSource::Impl {
  Impl(QPDF& document, bool dropOutline) : document(document), dropOutline(dropOutline) {}

  // Inherited attributes are pushed to the pages first, so that each
  // page carries them when copied.
  Locator& locator() {
    if (!locatorMade) {
      document.pushInheritedAttributesToPage();
      locatorMade = std::make_unique<Locator>(document);
    }
    return *locatorMade;
  }

  // `indexed` when the items that lead to each page are needed.
  const SourceOutlineTree& outline(bool indexed, const Deadline& deadline) {
    if (!outlineRead) {
      outlineRead = std::make_unique<SourceOutlineTree>(
          OutlineReader(locator(), dropOutline, deadline).read());
    }
    if (indexed) outlineRead->index();
    return *outlineRead;
  }

  QPDF& document;
  bool dropOutline;
  // Appended once and closed after.
  bool closing = false;
  std::unique_ptr<Locator> locatorMade;
  std::unique_ptr<SourceOutlineTree> outlineRead;
  // The source's form fields, indexed on the first append that needs them:
  // indexing walks every field and page of the source.
  std::shared_ptr<QPDFAcroFormDocumentHelper> forms;
};

PageSource::PageSource(QPDF& document, bool dropOutline)
    : impl_(std::make_unique<Impl>(document, dropOutline)) {}

PageSource::~PageSource() = default;

void DocumentBuilder::append(QPDF& source, const std::vector<int>& pages, Outline outline,
                             const std::string& title, const Deadline& deadline) {
  PageSource once(source);
  append(once, pages, outline, title, deadline);
}

void DocumentBuilder::append(std::unique_ptr<QPDF> source, const std::vector<int>& pages,
                             Outline outline, const std::string& title, const Deadline& deadline) {
  PageSource once(*source, true);
  once.impl_->closing = true;
  append(once, pages, outline, title, deadline);
}

void DocumentBuilder::append(PageSource& from, const std::vector<int>& pages, Outline outline,
                             const std::string& title, const Deadline& deadline) {
  deadline.check();
  QPDF& source = from.impl_->document;
  Locator& locator = from.impl_->locator();
  const auto& sourcePages = locator.pages();
  for (int index : pages) {
    if (index < 0 || static_cast<size_t>(index) >= sourcePages.size()) {
      throw std::out_of_range("page " + std::to_string(index + 1) + " is not in the document");
    }
  }
  if (pages.empty()) return;
  impl_->version = std::max(impl_->version, parseVersion(source.getPDFVersion()));

  auto& dest = impl_->dest;
  CopyMap current;
  std::vector<Impl::Placed> placed;
  placed.reserve(pages.size());
  std::map<QPDFObjGen, int> timesPlaced;
  for (int index : pages) {
    deadline.check();
    auto original = sourcePages[static_cast<size_t>(index)];
    // A page already in the output comes back as a new page object sharing
    // its content (QPDF makes the shallow copy).
    dest.addPage(original, false);
    auto copy = dest.getAllPages().back();
    // Article beads chain to other pages and threads that aren't carried.
    copy.removeKey("/B");
    auto og = original.getObjGen();
    current.emplace(og, copy);
    placed.push_back({original, copy, timesPlaced[og]++});
  }
  timesPlaced.clear();

  auto earlier = impl_->copiesBySource.find(source.getUniqueId());
  Targets targets(locator, current,
                  earlier == impl_->copiesBySource.end() ? nullptr : &earlier->second);
  impl_->copyAnnotations(source, from.impl_->forms, placed, targets, deadline);

  bool nested = outline == Outline::nested;
  OutlineCopier copier(from.impl_->outline(!nested, deadline), source, dest, targets, nested,
                       deadline);
  auto entries = copier.copy(current);
  if (nested) {
    OutlineEntry top;
    top.title = QPDFObjectHandle::newUnicodeString(title).getStringValue();
    top.page = placed.front().copy;
    top.kids = std::move(entries);
    impl_->outline.push_back(std::move(top));
  } else {
    for (auto& entry : entries) impl_->outline.push_back(std::move(entry));
  }

  if (from.impl_->closing) return;  // no later append can lead back to it
  auto& copies = impl_->copiesBySource[source.getUniqueId()];
  if (copies.empty()) {
    copies = std::move(current);
  } else {
    for (auto& [og, copy] : current) copies[og] = copy;
  }
}

void DocumentBuilder::write(const std::string& path, const Deadline& deadline) {
  impl_->writeOutline();
  auto [major, minor] = impl_->version;
  if (impl_->version > parseVersion(impl_->dest.getPDFVersion())) {
    // The header says 1.3; the catalog's /Version raises it to what the
    // pages were made for.
    impl_->dest.getRoot().replaceKey(
        "/Version",
        QPDFObjectHandle::newName("/" + std::to_string(major) + "." + std::to_string(minor)));
  }
  writeDocument(impl_->dest, path, deadline);
}

}  // namespace folvane::pdf
