#include "pdftools/optimise.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFCryptoImpl.hh>
#include <qpdf/QPDFCryptoProvider.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"
#include "pdftools/optimise_internal.h"
#include "pdftools/qpdf_io.h"

namespace folvane::pdf {

namespace {

using ObjKey = std::uint64_t;

ObjKey keyOf(QPDFObjGen og) {
  return (static_cast<ObjKey>(static_cast<std::uint32_t>(og.getObj())) << 32) |
         static_cast<std::uint32_t>(og.getGen());
}

ObjKey keyOf(QPDFObjectHandle& object) { return keyOf(object.getObjGen()); }

bool isName(QPDFObjectHandle object, const char* name) {
  return object.isName() && object.getName() == name;
}

class Sha256 {
 public:
  Sha256() : impl_(QPDFCryptoProvider::getImpl()) { impl_->SHA2_init(256); }
  void update(const unsigned char* data, size_t size) { impl_->SHA2_update(data, size); }
  void update(const std::string& text) {
    update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  std::string digest() {
    impl_->SHA2_finalize();
    return impl_->SHA2_digest();
  }

 private:
  std::shared_ptr<QPDFCryptoImpl> impl_;
};

std::string sha256(const std::string& text) {
  Sha256 hash;
  hash.update(text);
  return hash.digest();
}

// Counts what passes through on its way to `next` (or nowhere), and stops a
// long stream once the deadline has passed. QPDF turns the throw into a
// failed read; callers check the deadline again afterwards.
class Meter : public Pipeline {
 public:
  Meter(const Deadline& deadline, Pipeline* next, Sha256* hash = nullptr)
      : Pipeline("meter", next), deadline_(deadline), hash_(hash) {}
  void write(unsigned char const* data, size_t size) override {
    if (deadline_.ended()) throw DeadlineError("deadline passed while reading a stream");
    if (hash_ != nullptr) hash_->update(data, size);
    count_ += size;
    if (Pipeline* next = getNext(true)) next->write(data, size);
  }
  void finish() override {
    if (Pipeline* next = getNext(true)) next->finish();
  }
  size_t count() const { return count_; }

 private:
  const Deadline& deadline_;
  Sha256* hash_;
  size_t count_ = 0;
};

// Compares what passes through with `expected`.
class Comparer : public Pipeline {
 public:
  explicit Comparer(const Buffer& expected) : Pipeline("compare", nullptr), expected_(expected) {}
  void write(unsigned char const* data, size_t size) override {
    if (size == 0) return;
    if (!same_ || size > expected_.getSize() - at_ ||
        std::memcmp(expected_.getBuffer() + at_, data, size) != 0) {
      same_ = false;
      return;
    }
    at_ += size;
  }
  void finish() override {}
  bool matched() const { return same_ && at_ == expected_.getSize(); }

 private:
  const Buffer& expected_;
  size_t at_ = 0;
  bool same_ = true;
};

// A stream's data as stored (decrypted, still encoded); nullptr when it
// can't be read in full.
std::shared_ptr<Buffer> rawData(QPDFObjectHandle stream) {
  Pl_Buffer buffer("raw stream data");
  if (!stream.pipeStreamData(&buffer, nullptr, 0, qpdf_dl_none, true, false)) return nullptr;
  return buffer.getBufferSharedPointer();
}

// ---------------------------------------------------------------------------
// The object graph

// Calls `visit` with each indirect reference inside `object`'s own value (for
// a stream, its dictionary), without following them.
template <class Visit>
void forEachReference(QPDFObjectHandle object, Visit&& visit) {
  std::vector<QPDFObjectHandle> pending{object.isStream() ? object.getDict() : object};
  while (!pending.empty()) {
    QPDFObjectHandle at = pending.back();
    pending.pop_back();
    auto consider = [&](QPDFObjectHandle item) {
      if (item.isIndirect()) {
        visit(item);
      } else if (item.isArray() || item.isDictionary()) {
        pending.push_back(item);
      }
    };
    if (at.isArray()) {
      for (auto item : at.aitems()) consider(item);
    } else if (at.isDictionary()) {
      for (auto item : at.ditems()) consider(item.second);
    }
  }
}

// The indirect objects reachable from the trailer: what QPDFWriter writes.
struct Graph {
  std::vector<QPDFObjectHandle> objects;
  std::vector<std::vector<int>> refs;  // what each object refers to
  std::unordered_map<ObjKey, int> index;

  int find(QPDFObjectHandle object) const {
    auto hit = index.find(keyOf(object));
    return hit == index.end() ? -1 : hit->second;
  }
};

Graph reachableObjects(QPDF& document, const Deadline& deadline) {
  Graph graph;
  std::vector<int> todo;
  auto add = [&](QPDFObjectHandle object) {
    auto [at, fresh] =
        graph.index.try_emplace(keyOf(object), static_cast<int>(graph.objects.size()));
    if (fresh) {
      graph.objects.push_back(object);
      graph.refs.emplace_back();
      todo.push_back(at->second);
    }
    return at->second;
  };
  forEachReference(document.getTrailer(), add);
  size_t steps = 0;
  while (!todo.empty()) {
    int at = todo.back();
    todo.pop_back();
    if (++steps % 256 == 0) deadline.check();
    std::vector<int> refs;
    forEachReference(graph.objects[at], [&](QPDFObjectHandle ref) { refs.push_back(add(ref)); });
    graph.refs[at] = std::move(refs);
  }
  return graph;
}

// Tarjan's strongly connected components, without recursion (reference
// chains can be very long). Returns the objects so that each comes after
// everything it refers to, cycles aside, and marks those on a cycle.
std::vector<int> bottomUpOrder(const Graph& graph, std::vector<char>& onCycle) {
  const int count = static_cast<int>(graph.objects.size());
  std::vector<int> order, index(count, -1), low(count, 0), stack;
  std::vector<char> stacked(count, 0);
  std::vector<std::pair<int, size_t>> calls;
  onCycle.assign(count, 0);
  int counter = 0;
  auto enter = [&](int v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    stacked[v] = 1;
    calls.emplace_back(v, 0);
  };
  for (int root = 0; root < count; ++root) {
    if (index[root] != -1) continue;
    enter(root);
    while (!calls.empty()) {
      int v = calls.back().first;
      size_t next = calls.back().second;
      if (next < graph.refs[v].size()) {
        ++calls.back().second;
        int w = graph.refs[v][next];
        if (w == v) {
          onCycle[v] = 1;
        } else if (index[w] == -1) {
          enter(w);
        } else if (stacked[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) {
        int parent = calls.back().first;
        low[parent] = std::min(low[parent], low[v]);
      }
      if (low[v] != index[v]) continue;
      size_t start = stack.size();
      while (stack[start - 1] != v) --start;
      --start;
      bool cycle = stack.size() - start > 1;
      for (size_t i = start; i < stack.size(); ++i) {
        int member = stack[i];
        stacked[member] = 0;
        if (cycle) onCycle[member] = 1;
        order.push_back(member);
      }
      stack.resize(start);
    }
  }
  return order;
}

// ---------------------------------------------------------------------------
// Merging identical objects

// Objects a reader tells apart by reference, not by value: two equal copies
// of them still mean two things (two pages, two fields, two layers...).
std::unordered_set<ObjKey> objectsWithIdentity(QPDF& document) {
  std::unordered_set<ObjKey> marked;
  auto mark = [&](QPDFObjectHandle object) {
    return object.isIndirect() && marked.insert(keyOf(object)).second;
  };
  QPDFObjectHandle trailer = document.getTrailer();
  for (auto item : trailer.ditems()) mark(item.second);
  QPDFObjectHandle root = document.getRoot();

  // Page tree nodes, fields and their kids: trees walked through /Kids.
  auto markTree = [&](QPDFObjectHandle top) {
    std::vector<QPDFObjectHandle> pending{top};
    std::unordered_set<ObjKey> seen;
    while (!pending.empty()) {
      QPDFObjectHandle node = pending.back();
      pending.pop_back();
      if (node.isIndirect() && !seen.insert(keyOf(node)).second) continue;
      mark(node);
      QPDFObjectHandle kids = node.isDictionary() ? node.getKey("/Kids") : node;
      if (kids.isArray()) {
        for (auto kid : kids.aitems()) pending.push_back(kid);
      }
    }
  };
  markTree(root.getKey("/Pages"));
  QPDFObjectHandle acroForm = root.getKey("/AcroForm");
  mark(acroForm);
  if (acroForm.isDictionary()) markTree(acroForm.getKey("/Fields"));

  for (auto page : document.getAllPages()) {
    mark(page);
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    for (auto annot : annots.aitems()) {
      mark(annot);
      if (!annot.isDictionary()) continue;
      mark(annot.getKey("/Popup"));
      mark(annot.getKey("/Parent"));
    }
  }
  QPDFObjectHandle properties = root.getKey("/OCProperties");
  if (properties.isDictionary()) {
    QPDFObjectHandle groups = properties.getKey("/OCGs");
    if (groups.isArray()) {
      for (auto group : groups.aitems()) mark(group);
    }
  }
  return marked;
}

bool hasIdentityByLooks(QPDFObjectHandle object) {
  static const std::set<std::string> types = {
      "/Page",    "/Pages",   "/Annot",    "/OCG",    "/OCMD",    "/StructElem", "/StructTreeRoot",
      "/MCR",     "/OBJR",    "/Outlines", "/Thread", "/Bead",    "/Sig",        "/DocTimeStamp",
      "/Catalog", "/Encrypt", "/ObjStm",   "/XRef",   "/Template"};
  QPDFObjectHandle dict = object.isStream() ? object.getDict() : object;
  if (!dict.isDictionary()) return false;
  QPDFObjectHandle type = dict.getKey("/Type");
  if (type.isName() && types.count(type.getName())) return true;
  // Tree nodes (pages, fields, outline items), annotations and structure
  // elements, whether or not they carry a /Type.
  if (dict.hasKey("/Parent") || dict.hasKey("/FT")) return true;
  if (dict.getKey("/P").isIndirect()) return true;
  return !object.isStream() && dict.hasKey("/Subtype") && dict.hasKey("/Rect");
}

// Writes an unambiguous form of an object's value in which each reference
// is replaced by the index of the object kept for what it refers to.
class Encoder {
 public:
  Encoder(const Graph& graph, const std::vector<int>& kept) : graph_(graph), kept_(kept) {}

  // False when the value holds something that has no place in an object
  // (or nests absurdly deep); such objects are left alone.
  bool value(QPDFObjectHandle object, std::string& out, int depth = 0) {
    if (depth > 0 && object.isIndirect()) {
      int at = graph_.find(object);
      if (at < 0) return false;
      out += 'R';
      out += std::to_string(kept_[at]);
      out += ';';
      return true;
    }
    if (depth > 200) return false;
    switch (object.getTypeCode()) {
      case ::ot_null:
        out += 'n';
        return true;
      case ::ot_boolean:
        out += object.getBoolValue() ? 't' : 'f';
        return true;
      case ::ot_integer:
        out += 'i';
        out += std::to_string(object.getIntValue());
        out += ';';
        return true;
      case ::ot_real:
        counted(out, 'r', object.getRealValue());
        return true;
      case ::ot_string:
        counted(out, 's', object.getStringValue());
        return true;
      case ::ot_name:
        counted(out, 'N', object.getName());
        return true;
      case ::ot_array:
        out += '[';
        for (auto item : object.aitems()) {
          if (!value(item, out, depth + 1)) return false;
        }
        out += ']';
        return true;
      case ::ot_dictionary:
        return dictionary(object, out, depth, false);
      default:
        return false;
    }
  }

  // A stream's dictionary, leaving out /Length: QPDFWriter writes its own.
  bool streamDictionary(QPDFObjectHandle dict, std::string& out) {
    return dictionary(dict, out, 0, true);
  }

 private:
  static void counted(std::string& out, char tag, const std::string& text) {
    out += tag;
    out += std::to_string(text.size());
    out += ':';
    out += text;
  }

  bool dictionary(QPDFObjectHandle dict, std::string& out, int depth, bool skipLength) {
    out += '<';
    for (auto item : dict.ditems()) {  // sorted by key, null values left out
      if (skipLength && item.first == "/Length") continue;
      counted(out, 'N', item.first);
      if (!value(item.second, out, depth + 1)) return false;
    }
    out += '>';
    return true;
  }

  const Graph& graph_;
  const std::vector<int>& kept_;
};

// Points each reference to a merged object at the copy that was kept.
void pointAtKept(QPDFObjectHandle object, const Graph& graph, const std::vector<int>& kept) {
  auto replacement = [&](QPDFObjectHandle item) -> std::optional<QPDFObjectHandle> {
    int at = graph.find(item);
    if (at < 0 || kept[at] == at) return std::nullopt;
    return graph.objects[kept[at]];
  };
  std::vector<QPDFObjectHandle> pending{object.isStream() ? object.getDict() : object};
  while (!pending.empty()) {
    QPDFObjectHandle at = pending.back();
    pending.pop_back();
    if (at.isArray()) {
      int size = at.getArrayNItems();
      for (int i = 0; i < size; ++i) {
        QPDFObjectHandle item = at.getArrayItem(i);
        if (!item.isIndirect()) {
          if (item.isArray() || item.isDictionary()) pending.push_back(item);
        } else if (auto to = replacement(item)) {
          at.setArrayItem(i, *to);
        }
      }
    } else if (at.isDictionary()) {
      for (const auto& key : at.getKeys()) {
        QPDFObjectHandle item = at.getKey(key);
        if (!item.isIndirect()) {
          if (item.isArray() || item.isDictionary()) pending.push_back(item);
        } else if (auto to = replacement(item)) {
          at.replaceKey(key, *to);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Unused resources

// The names a content stream uses as fonts (Tf) and XObjects (Do).
struct Names {
  std::set<std::string> fonts, xobjects;

  void add(const Names& other) {
    fonts.insert(other.fonts.begin(), other.fonts.end());
    xobjects.insert(other.xobjects.begin(), other.xobjects.end());
  }
};

class NameScanner : public QPDFObjectHandle::TokenFilter {
 public:
  void handleToken(QPDFTokenizer::Token const& token) override {
    switch (token.getType()) {
      case QPDFTokenizer::tt_name:
        last_ = token.getValue();
        break;
      case QPDFTokenizer::tt_word:
        // Like a reader, take the name operand nearest before the operator.
        if (last_.empty()) break;
        if (token.getValue() == "Tf") used.fonts.insert(last_);
        if (token.getValue() == "Do") used.xobjects.insert(last_);
        break;
      case QPDFTokenizer::tt_bad:
        bad = true;
        break;
      default:
        break;
    }
  }

  Names used;
  bool bad = false;

 private:
  std::string last_;
};

// What draws content with names looked up in a resource dictionary: a page,
// a form XObject, or one of the streams drawn alongside them (annotation
// appearances, Type 3 glyphs, tiling patterns, soft mask groups).
struct Holder {
  QPDFObjectHandle content;    // the page, or the stream
  QPDFObjectHandle resources;  // what the content's names resolve in, if anything
  bool isPage = false;
  bool prunable = false;  // a page or form XObject: its /Resources may be trimmed
  bool listed = false;    // parts known
  bool listable = false;
  bool scanned = false;  // content read
  bool readable = false;
  std::vector<size_t> parts;
  Names used;
  Names unresolved;  // used names its own resources don't define
};

std::set<std::string> keysOf(QPDFObjectHandle dict) {
  return dict.isDictionary() ? dict.getKeys() : std::set<std::string>{};
}

QPDFObjectHandle resourceKind(QPDFObjectHandle resources, const char* kind) {
  return resources.isDictionary() ? resources.getKey(kind) : QPDFObjectHandle::newNull();
}

class ResourcePruner {
 public:
  ResourcePruner(QPDF& document, const Deadline& deadline)
      : document_(document), deadline_(deadline) {}

  size_t run() {
    std::vector<size_t> pages;
    for (auto page : document_.getAllPages()) {
      QPDFPageObjectHelper helper(page);
      pages.push_back(holderFor(page, helper.getAttribute("/Resources", false), 0, true));
    }
    // First what is drawn on each page, without reading any content, and the
    // objects that trimming could drop.
    std::vector<std::vector<size_t>> closures(pages.size());
    std::vector<char> listed(pages.size(), 0);
    for (size_t i = 0; i < pages.size(); ++i) {
      deadline_.check();
      listed[i] = gather(pages[i], closures[i]);
      if (!listed[i]) continue;
      for (size_t at : closures[i]) {
        if (holders_[at].prunable)
          forEachTarget(holders_[at], [&](ObjKey target) { candidates_.insert(target); });
      }
    }
    remaining_ = candidates_.size();
    for (ObjKey target : used_) remaining_ -= candidates_.count(target);

    // Then the content. What each trimmable holder must keep: what it uses,
    // and whatever any content drawn on the same page leaves unresolved,
    // since readers differ in where they look such names up.
    std::map<size_t, Names> keep;
    for (size_t i = 0; i < pages.size(); ++i) {
      // Once every object that could go is known to be used, nothing will.
      if (remaining_ == 0) return 0;
      deadline_.check();
      Names unresolved;
      bool readable = listed[i];
      for (size_t at : closures[i]) {
        if (!readable) break;
        if (!holders_[at].scanned) scan(at);
        readable = holders_[at].readable;
        unresolved.add(holders_[at].unresolved);
      }
      if (!readable) {
        forEachTarget(holders_[pages[i]], [&](ObjKey target) { markUsed(target); });
        continue;
      }
      for (size_t at : closures[i]) {
        Holder& holder = holders_[at];
        if (!holder.prunable) {
          forEachTarget(holder, [&](ObjKey target) { markUsed(target); });
          continue;
        }
        Names& kept = keep[at];
        kept.add(holder.used);
        kept.add(unresolved);
        forEachTarget(
            holder, [&](ObjKey target) { markUsed(target); }, &kept);
      }
    }
    if (remaining_ == 0) return 0;
    std::vector<Trim> trims;
    for (auto& [at, kept] : keep) {
      deadline_.check();
      try {
        if (auto done = trim(holders_[at], kept)) trims.push_back(std::move(*done));
      } catch (const DeadlineError&) {
        throw;
      } catch (const std::exception&) {
        // That holder keeps all it has.
      }
    }
    return keepUseful(trims);
  }

 private:
  // One holder's trimmed resources, and what they were.
  struct Trim {
    QPDFObjectHandle owner;     // the page, or the form's dictionary
    QPDFObjectHandle original;  // its /Resources before; null when inherited
    std::vector<ObjKey> dropped;
  };

  // A trim only pays when something it dropped is no longer written; one
  // whose objects are all still reachable otherwise (say through a shared
  // dictionary on the page tree) only adds a copy, so it is undone. Undoing
  // one can make another's objects reachable again: repeat until stable.
  size_t keepUseful(std::vector<Trim>& trims) {
    bool undone = !trims.empty();
    while (undone) {
      undone = false;
      Graph graph = reachableObjects(document_, deadline_);
      for (auto& trim : trims) {
        if (!trim.owner.isInitialized()) continue;
        bool pays = std::any_of(trim.dropped.begin(), trim.dropped.end(),
                                [&](ObjKey key) { return !graph.index.count(key); });
        if (pays) continue;
        if (trim.original.isNull()) {
          trim.owner.removeKey("/Resources");
        } else {
          trim.owner.replaceKey("/Resources", trim.original);
        }
        trim.owner = QPDFObjectHandle();
        undone = true;
      }
    }
    size_t removed = 0;
    for (const auto& trim : trims) {
      if (trim.owner.isInitialized()) removed += trim.dropped.size();
    }
    return removed;
  }

  size_t holderFor(QPDFObjectHandle content, QPDFObjectHandle resources, ObjKey owner,
                   bool prunable) {
    // A Type 3 glyph's names resolve in its font's resources, so the same
    // stream under another font is another holder.
    auto cacheKey = std::make_pair(keyOf(content), owner);
    bool cached = owner != 0 || prunable;
    if (cached) {
      auto hit = cache_.find(cacheKey);
      if (hit != cache_.end()) {
        holders_[hit->second].prunable = holders_[hit->second].prunable || prunable;
        return hit->second;
      }
    }
    Holder holder;
    holder.content = content;
    holder.resources = resources;
    holder.isPage = content.isDictionary() && !content.isStream();
    holder.prunable = prunable;
    holders_.push_back(std::move(holder));
    if (cached) cache_[cacheKey] = holders_.size() - 1;
    return holders_.size() - 1;
  }

  // Collects the holders drawn on a page; false when their resources can't
  // all be followed.
  bool gather(size_t page, std::vector<size_t>& closure) {
    std::vector<size_t> pending{page};
    std::set<size_t> seen{page};
    while (!pending.empty()) {
      size_t at = pending.back();
      pending.pop_back();
      if (!holders_[at].listed) list(at);
      if (!holders_[at].listable) return false;
      closure.push_back(at);
      for (size_t part : holders_[at].parts) {
        if (seen.insert(part).second) pending.push_back(part);
      }
    }
    return true;
  }

  void list(size_t at) {
    holders_[at].listed = true;
    try {
      holders_[at].parts = partsOf(at);
      holders_[at].listable = true;
    } catch (const DeadlineError&) {
      throw;
    } catch (const std::exception&) {
    }
  }

  std::vector<size_t> partsOf(size_t at) {
    // Copies: holderFor adds holders while these are in use.
    QPDFObjectHandle content = holders_[at].content;
    QPDFObjectHandle resources = holders_[at].resources;
    bool isPage = holders_[at].isPage;
    std::vector<size_t> parts;
    auto addStream = [&](QPDFObjectHandle stream, bool form) {
      if (stream.isStream()) {
        parts.push_back(
            holderFor(stream, stream.getDict().getKey("/Resources"), keyOf(stream), form));
      }
    };
    QPDFObjectHandle xobjects = resourceKind(resources, "/XObject");
    if (xobjects.isDictionary()) {
      for (auto item : xobjects.ditems()) {
        if (item.second.isFormXObject()) addStream(item.second, true);
      }
    }
    QPDFObjectHandle fonts = resourceKind(resources, "/Font");
    if (fonts.isDictionary()) {
      for (auto item : fonts.ditems()) {
        QPDFObjectHandle font = item.second;
        if (!font.isDictionary() || !isName(font.getKey("/Subtype"), "/Type3")) continue;
        QPDFObjectHandle glyphs = font.getKey("/CharProcs");
        if (!glyphs.isDictionary()) continue;
        ObjKey owner = font.isIndirect() ? keyOf(font) : 0;
        for (auto glyph : glyphs.ditems()) {
          if (glyph.second.isStream()) {
            parts.push_back(holderFor(glyph.second, font.getKey("/Resources"), owner, false));
          }
        }
      }
    }
    QPDFObjectHandle patterns = resourceKind(resources, "/Pattern");
    if (patterns.isDictionary()) {
      for (auto item : patterns.ditems()) addStream(item.second, false);
    }
    QPDFObjectHandle states = resourceKind(resources, "/ExtGState");
    if (states.isDictionary()) {
      for (auto item : states.ditems()) {
        if (!item.second.isDictionary()) continue;
        QPDFObjectHandle mask = item.second.getKey("/SMask");
        if (mask.isDictionary()) addStream(mask.getKey("/G"), false);
      }
    }
    QPDFObjectHandle annots = isPage ? content.getKey("/Annots") : QPDFObjectHandle::newNull();
    if (annots.isArray()) {
      for (auto annot : annots.aitems()) {
        if (!annot.isDictionary()) continue;
        QPDFObjectHandle appearances = annot.getKey("/AP");
        if (!appearances.isDictionary()) continue;
        for (const char* which : {"/N", "/R", "/D"}) {
          QPDFObjectHandle appearance = appearances.getKey(which);
          if (appearance.isStream()) {
            addStream(appearance, false);
          } else if (appearance.isDictionary()) {
            for (auto state : appearance.ditems()) addStream(state.second, false);
          }
        }
      }
    }
    return parts;
  }

  void scan(size_t at) {
    deadline_.check();
    Holder& holder = holders_[at];
    holder.scanned = true;
    try {
      std::optional<Names> used = scanContent(holder);
      if (!used) return;
      Names unresolved;
      for (const auto& [kind, names, missing] :
           {std::tuple{"/Font", &used->fonts, &unresolved.fonts},
            std::tuple{"/XObject", &used->xobjects, &unresolved.xobjects}}) {
        std::set<std::string> defined = keysOf(resourceKind(holder.resources, kind));
        for (const auto& name : *names) {
          if (!defined.count(name)) missing->insert(name);
        }
      }
      holder.used = std::move(*used);
      holder.unresolved = std::move(unresolved);
      holder.readable = true;
    } catch (const DeadlineError&) {
      throw;
    } catch (const std::exception&) {
    }
  }

  // The names used by the holder's content; nothing when it can't be read in
  // full (damaged data, bad tokens).
  std::optional<Names> scanContent(Holder& holder) {
    NameScanner scanner;
    size_t warnings = document_.numWarnings();
    if (holder.isPage) {
      if (holder.content.getKey("/Contents").isNull()) return Names{};
      holder.content.filterPageContents(&scanner);
    } else {
      holder.content.filterAsContents(&scanner);
    }
    if (scanner.bad || document_.numWarnings() != warnings) return std::nullopt;
    return std::move(scanner.used);
  }

  // Calls `visit` with each indirect object in the holder's /Font and
  // /XObject resources (only those under `names` when given).
  template <class Visit>
  void forEachTarget(Holder& holder, Visit&& visit, const Names* names = nullptr) {
    try {
      for (const auto& [kind, only] : {std::pair{"/Font", names ? &names->fonts : nullptr},
                                       std::pair{"/XObject", names ? &names->xobjects : nullptr}}) {
        QPDFObjectHandle dict = resourceKind(holder.resources, kind);
        if (!dict.isDictionary()) continue;
        for (auto item : dict.ditems()) {
          if (only && !only->count(item.first)) continue;
          if (item.second.isIndirect()) visit(keyOf(item.second));
        }
      }
    } catch (const DeadlineError&) {
      throw;
    } catch (const std::exception&) {
      // Only decides what is worth trimming elsewhere.
    }
  }

  void markUsed(ObjKey target) {
    if (used_.insert(target).second && candidates_.count(target)) --remaining_;
  }

  // Removes the holder's entries that nothing uses. Only indirect objects
  // that no content anywhere uses go, so pages sharing one dictionary trim it
  // alike and their copies merge back into one afterwards.
  std::optional<Trim> trim(Holder& holder, const Names& kept) {
    QPDFObjectHandle resources = holder.resources;
    if (!resources.isDictionary()) return std::nullopt;
    QPDFObjectHandle fresh;
    Trim done;
    for (const auto& [kind, names] :
         {std::pair{"/Font", &kept.fonts}, std::pair{"/XObject", &kept.xobjects}}) {
      QPDFObjectHandle dict = resources.getKey(kind);
      if (!dict.isDictionary()) continue;
      std::vector<std::string> unused;
      for (auto item : dict.ditems()) {
        if (names->count(item.first) || !item.second.isIndirect()) continue;
        if (used_.count(keyOf(item.second))) continue;
        unused.push_back(item.first);
        done.dropped.push_back(keyOf(item.second));
      }
      if (unused.empty()) continue;
      // Copies, never edits: the dictionaries may be shared with content
      // this pass didn't look at.
      QPDFObjectHandle trimmed = dict.shallowCopy();
      for (const auto& name : unused) trimmed.removeKey(name);
      if (dict.isIndirect()) trimmed = document_.makeIndirectObject(trimmed);
      if (!fresh.isInitialized()) fresh = resources.shallowCopy();
      fresh.replaceKey(kind, trimmed);
    }
    if (!fresh.isInitialized()) return std::nullopt;
    done.owner = holder.isPage ? holder.content : holder.content.getDict();
    done.original = done.owner.getKey("/Resources");
    bool inherited = holder.isPage && done.original.isNull();
    if (resources.isIndirect() || inherited) fresh = document_.makeIndirectObject(fresh);
    done.owner.replaceKey("/Resources", fresh);
    return done;
  }

  QPDF& document_;
  const Deadline& deadline_;
  std::deque<Holder> holders_;  // parts are added while others are looked at
  std::map<std::pair<ObjKey, ObjKey>, size_t> cache_;
  std::unordered_set<ObjKey> candidates_;  // what trimming could drop
  std::unordered_set<ObjKey> used_;
  size_t remaining_ = 0;  // candidates not known to be used
};

// ---------------------------------------------------------------------------
// Stream compression

std::string canonicalFilter(const std::string& name) {
  static const std::map<std::string, std::string> abbreviations = {{"/Fl", "/FlateDecode"},
                                                                   {"/LZW", "/LZWDecode"},
                                                                   {"/AHx", "/ASCIIHexDecode"},
                                                                   {"/A85", "/ASCII85Decode"},
                                                                   {"/RL", "/RunLengthDecode"}};
  auto hit = abbreviations.find(name);
  return hit == abbreviations.end() ? name : hit->second;
}

// The stream's filters in order; nothing when /Filter is malformed.
std::optional<std::vector<std::string>> filtersOf(QPDFObjectHandle dict) {
  QPDFObjectHandle filter = dict.getKey("/Filter");
  std::vector<std::string> names;
  if (filter.isName()) {
    names.push_back(canonicalFilter(filter.getName()));
  } else if (filter.isArray()) {
    for (auto item : filter.aitems()) {
      if (!item.isName()) return std::nullopt;
      names.push_back(canonicalFilter(item.getName()));
    }
  } else if (!filter.isNull()) {
    return std::nullopt;
  }
  return names;
}

// Lossless general-purpose filters: what they encode may be decoded and
// deflated instead. Image codecs (DCT, JPX, JBIG2, CCITT) are never touched.
bool isGeneralFilter(const std::string& name) {
  return name == "/FlateDecode" || name == "/LZWDecode" || name == "/ASCIIHexDecode" ||
         name == "/ASCII85Decode" || name == "/RunLengthDecode";
}

// What "/Filter /FlateDecode" adds to a stream's dictionary.
constexpr size_t filterEntrySize = 20;

class StreamCompressor {
 public:
  StreamCompressor(QPDF& document, const Deadline& deadline)
      : document_(document), deadline_(deadline) {
    QPDFObjectHandle encrypt = document.getTrailer().getKey("/Encrypt");
    QPDFObjectHandle clear =
        encrypt.isDictionary() ? encrypt.getKey("/EncryptMetadata") : QPDFObjectHandle::newNull();
    readableMetadata_ = !document.isEncrypted() || (clear.isBool() && !clear.getBoolValue());
  }

  // Writes the smallest lossless encoding it finds into the stream, and marks
  // the stream to be written as it now stands.
  void compress(QPDFObjectHandle stream) {
    QPDFObjectHandle dict = stream.getDict();
    // Readable XMP stays as it is, for PDF/A and for tools that look for it
    // in the raw file; encrypted XMP is compressed like the rest. Data kept
    // in another file (/F) is none of this file's.
    bool metadata = isName(dict.getKey("/Type"), "/Metadata");
    bool asIs = (metadata && readableMetadata_) || dict.hasKey("/F");
    if (!asIs) {
      try {
        attempt(stream, dict);
      } catch (const DeadlineError&) {
        throw;
      } catch (const std::exception&) {
        // The stream keeps its data.
      }
      deadline_.check();
    }
    stream.setFilterOnWrite(false);
  }

 private:
  void attempt(QPDFObjectHandle stream, QPDFObjectHandle dict) {
    auto filters = filtersOf(dict);
    if (!filters) return;
    if (filters->empty()) {
      // Not compressed: deflate.
      Pl_Buffer out("deflated");
      Pl_Flate deflate("deflate", &out, Pl_Flate::a_deflate);
      Meter raw(deadline_, &deflate);
      if (!stream.pipeStreamData(&raw, nullptr, 0, qpdf_dl_none, true, false)) return;
      auto data = out.getBufferSharedPointer();
      if (data->getSize() + filterEntrySize >= raw.count()) return;
      stream.replaceStreamData(data, QPDFObjectHandle::newName("/FlateDecode"),
                               QPDFObjectHandle::newNull());
      dict.removeKey("/DecodeParms");
      return;
    }
    if (filters->front() == "/FlateDecode") {
      // Deflated already: inflate and deflate again at the strongest level,
      // leaving predictors and any later filters as they are.
      bool damaged = false;
      Pl_Buffer out("reflated");
      Pl_Flate deflate("deflate", &out, Pl_Flate::a_deflate);
      Pl_Flate inflate("inflate", &deflate, Pl_Flate::a_inflate);
      inflate.setWarnCallback([&damaged](char const*, int) { damaged = true; });
      Meter raw(deadline_, &inflate);
      if (!stream.pipeStreamData(&raw, nullptr, 0, qpdf_dl_none, true, false) || damaged) return;
      auto data = out.getBufferSharedPointer();
      if (data->getSize() >= raw.count()) return;
      stream.replaceStreamData(data, QPDFObjectHandle(), QPDFObjectHandle());
      return;
    }
    if (!std::all_of(filters->begin(), filters->end(), isGeneralFilter)) return;
    // LZW, ASCII and run-length encodings: decode and deflate.
    Meter raw(deadline_, nullptr);
    if (!stream.pipeStreamData(&raw, nullptr, 0, qpdf_dl_none, true, false)) return;
    Pl_Buffer out("deflated");
    Pl_Flate deflate("deflate", &out, Pl_Flate::a_deflate);
    Meter decoded(deadline_, &deflate);
    bool decodedAll = false;
    size_t warnings = document_.numWarnings();
    bool read = stream.pipeStreamData(&decoded, &decodedAll, 0, qpdf_dl_specialized, false, false);
    if (!read || !decodedAll || document_.numWarnings() != warnings) return;
    auto data = out.getBufferSharedPointer();
    if (data->getSize() + filterEntrySize >= raw.count()) return;
    stream.replaceStreamData(data, QPDFObjectHandle::newName("/FlateDecode"),
                             QPDFObjectHandle::newNull());
    dict.removeKey("/DecodeParms");
  }

  QPDF& document_;
  const Deadline& deadline_;
  bool readableMetadata_;
};

void compressStreams(QPDF& document, const Deadline& deadline) {
  Graph graph = reachableObjects(document, deadline);
  StreamCompressor compressor(document, deadline);
  for (auto& object : graph.objects) {
    if (object.isStream()) compressor.compress(object);
  }
}

// Runs a pass that only makes the file smaller: when it fails as a whole,
// the document stays as the pass left it, still valid (each pass changes
// objects one at a time, and each change is complete).
void optionalPass(const std::function<void()>& pass) {
  try {
    pass();
  } catch (const DeadlineError&) {
    throw;
  } catch (const std::exception&) {
  }
}

}  // namespace

namespace detail {

std::size_t mergeIdenticalObjects(QPDF& document, const Deadline& deadline,
                                  std::size_t digestBytes) {
  std::unordered_set<ObjKey> identity = objectsWithIdentity(document);
  Graph graph = reachableObjects(document, deadline);
  std::vector<char> onCycle;
  std::vector<int> order = bottomUpOrder(graph, onCycle);
  const size_t count = graph.objects.size();

  // Identical streams have equal lengths: a stream whose declared length no
  // other stream shares needn't be read.
  std::unordered_map<long long, int> lengths;
  auto declaredLength = [](QPDFObjectHandle stream) {
    QPDFObjectHandle length = stream.getDict().getKey("/Length");
    return length.isInteger() ? length.getIntValue() : -1LL;
  };
  for (auto& object : graph.objects) {
    if (object.isStream()) ++lengths[declaredLength(object)];
  }

  std::vector<int> kept(count);
  for (size_t i = 0; i < count; ++i) kept[i] = static_cast<int>(i);
  std::vector<std::string> forms(count);  // the encoded value of each kept candidate
  std::unordered_map<std::string, std::vector<int>> candidates;
  Encoder encoder(graph, kept);
  std::pair<int, std::shared_ptr<Buffer>> lastData{-1, nullptr};
  size_t merged = 0, steps = 0;

  for (int at : order) {
    if (++steps % 64 == 0) deadline.check();
    QPDFObjectHandle object = graph.objects[at];
    if (onCycle[at] || identity.count(keyOf(object))) continue;
    std::string form;
    try {
      if (hasIdentityByLooks(object)) continue;
      if (object.isStream()) {
        long long length = declaredLength(object);
        if (length >= 0 && lengths[length] == 1) continue;
        form += 'S';
        if (!encoder.streamDictionary(object.getDict(), form)) continue;
        Sha256 hash;
        Meter meter(deadline, nullptr, &hash);
        if (!object.pipeStreamData(&meter, nullptr, 0, qpdf_dl_none, true, false)) {
          deadline.check();
          continue;
        }
        form += 'L' + std::to_string(meter.count()) + ';' + hash.digest().substr(0, digestBytes);
      } else if (!encoder.value(object, form)) {
        continue;
      }
    } catch (const DeadlineError&) {
      throw;
    } catch (const std::exception&) {
      continue;
    }

    auto& group = candidates[sha256(form).substr(0, digestBytes)];
    for (int other : group) {
      if (forms[other] != form) continue;
      if (object.isStream()) {
        // Equal digests are not proof: compare the bytes.
        if (lastData.first != other) lastData = {other, rawData(graph.objects[other])};
        if (!lastData.second) continue;
        Comparer comparer(*lastData.second);
        if (!object.pipeStreamData(&comparer, nullptr, 0, qpdf_dl_none, true, false) ||
            !comparer.matched()) {
          continue;
        }
      }
      kept[at] = other;
      ++merged;
      break;
    }
    if (kept[at] == at) {
      group.push_back(at);
      forms[at] = std::move(form);
    }
  }
  if (merged == 0) return 0;

  for (size_t at = 0; at < count; ++at) {
    if (kept[at] != static_cast<int>(at)) continue;
    bool refersToMerged = std::any_of(graph.refs[at].begin(), graph.refs[at].end(),
                                      [&](int ref) { return kept[ref] != ref; });
    if (refersToMerged) pointAtKept(graph.objects[at], graph, kept);
  }
  return merged;
}

std::size_t removeUnusedResources(QPDF& document, const Deadline& deadline) {
  return ResourcePruner(document, deadline).run();
}

}  // namespace detail

void optimisePDF(const std::string& input, const std::string& output, const Deadline& deadline) {
  // Compress competes on size, so QPDF deflates at zlib's strongest level.
  // QPDF keeps the level in one process-wide value that every Pl_Flate
  // reads; it is set once, and only ever to this value, so a write running
  // meanwhile sees either level and stays correct.
  static std::once_flag strongestFlate;
  std::call_once(strongestFlate, [] { Pl_Flate::setCompressionLevel(9); });
  deadline.check();
  std::unique_ptr<QPDF> document = openDocument(input);
  // Trimming resources first leaves fewer objects to compare, and merging
  // before compressing compresses each kept stream once.
  optionalPass([&] { detail::removeUnusedResources(*document, deadline); });
  optionalPass([&] { detail::mergeIdenticalObjects(*document, deadline); });
  optionalPass([&] { compressStreams(*document, deadline); });

  writeTo(*document, output, deadline, [](QPDFWriter& writer) {
    writer.setObjectStreamMode(qpdf_o_generate);
    // Streams the passes above couldn't handle get QPDF's own treatment. No
    // decode level is set: setting one makes QPDFWriter drop the encryption.
    writer.setCompressStreams(true);
  });
}

}  // namespace folvane::pdf
