/*
 * Finds objects of a PDF that are identical once their references are taken into account and
 * redirects references to one kept copy. Objects are visited in bottom-up order, so a reference
 * can be encoded by the number of the copy already kept for its target. An Encoder turns each
 * value into a canonical string; streams add the length and a SHA-256 digest of their raw data.
 * Strings are grouped by a digest prefix and then compared in full, and streams are also compared
 * byte for byte through a Comparer. Objects with identity, or on a cycle, are left out. Finally
 * pointAtKept rewrites the references that kept objects hold.
 */
#include <algorithm>
#include <cstring>
#include <optional>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pdftools/optimise_graph.h"
#include "pdftools/optimise_internal.h"

namespace folvane::pdf::detail {

namespace {

// Compares what passes through with `expected`.
class Comparer : public Pipeline {
 public:
  explicit Comparer(const Buffer& expected) : Pipeline("compare", nullptr), expected_(expected) {}
  void write(unsigned char const* data, size_t size) override {
    if (size == 0) return;
    // After a mismatch, every later write is ignored. The size test runs before memcmp so it never
    // reads past the expected data: with 10 expected bytes, chunks of 6 then 5 fail at the second,
    // because 5 exceeds the 4 bytes left.
    if (!same_ || size > expected_.getSize() - at_ ||
        std::memcmp(expected_.getBuffer() + at_, data, size) != 0) {
      same_ = false;
      return;
    }
    at_ += size;
  }
  void finish() override {}
  // A prefix match is not enough; every expected byte must have arrived.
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
  // With no decoding and no re-encoding, the bytes are the ones stored in the file.
  if (!stream.pipeStreamData(&buffer, nullptr, 0, qpdf_dl_none, true, false)) return nullptr;
  return buffer.getBufferSharedPointer();
}

// Objects a reader tells apart by reference, not by value: two equal copies
// of them still mean two things (two pages, two fields, two layers...).
std::unordered_set<ObjKey> objectsWithIdentity(QPDF& document) {
  std::unordered_set<ObjKey> marked;
  auto mark = [&](QPDFObjectHandle object) {
    // Only indirect objects are marked, as only they can be merged.
    return object.isIndirect() && marked.insert(keyOf(object)).second;
  };
  QPDFObjectHandle trailer = document.getTrailer();
  // Marks every object the trailer names directly, such as the catalog and the document
  // information.
  for (auto item : trailer.ditems()) mark(item.second);
  QPDFObjectHandle root = document.getRoot();

  // Page tree nodes, fields and their kids: trees walked through /Kids.
  auto markTree = [&](QPDFObjectHandle top) {
    std::vector<QPDFObjectHandle> pending{top};
    std::unordered_set<ObjKey> seen;
    while (!pending.empty()) {
      QPDFObjectHandle node = pending.back();
      pending.pop_back();
      // The seen set guards against /Kids loops; direct nodes can't form a loop and are not
      // tracked.
      if (node.isIndirect() && !seen.insert(keyOf(node)).second) continue;
      mark(node);
      // A node that is itself an array is walked as a list of kids.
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
      // A popup and a field parent are tied to their annotation by reference.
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
  // A non-stream with both /Subtype and /Rect is taken to be an annotation.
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
    // Below the top level, a reference is written as the number of the copy kept for its target,
    // so references to merged duplicates encode alike. An object's own value is written only at
    // depth 0.
    if (depth > 0 && object.isIndirect()) {
      int at = graph_.find(object);
      // A reference to an object outside the graph makes the whole value unusable.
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
        // Length-prefixed text keeps the form unambiguous: the string "ab" becomes s2:ab, so no
        // content can imitate a delimiter.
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
      // Any other type code makes the object unmergeable.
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

  // For example, << /A 1 /B [x] >>, where x refers to an object whose kept copy is number 3,
  // encodes as <N2:/Ai1;N2:/B[R3;]>.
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
    // No replacement is given for references outside the graph or for objects that were kept.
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
        // Only direct containers are entered; indirect ones are separate graph objects, rewritten
        // in their own turn.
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

}  // namespace

std::size_t mergeIdenticalObjects(QPDF& document, const Deadline& deadline,
                                  std::size_t digestBytes) {
  std::unordered_set<ObjKey> identity = objectsWithIdentity(document);
  Graph graph = reachableObjects(document, deadline);
  std::vector<char> onCycle;
  // The bottom-up order makes kept[] final for everything an object refers to before that object
  // is encoded.
  std::vector<int> order = bottomUpOrder(graph, onCycle);
  const size_t count = graph.objects.size();

  // Identical streams have equal lengths: a stream whose declared length no
  // other stream shares needn't be read.
  std::unordered_map<long long, int> lengths;
  auto declaredLength = [](QPDFObjectHandle stream) {
    QPDFObjectHandle length = stream.getDict().getKey("/Length");
    // A missing or indirect /Length counts as -1, which the uniqueness test below never skips, so
    // such streams are still compared.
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
  // Holds the raw data of the last candidate read, so a run of objects checked against the same
  // candidate reads it only once.
  std::pair<int, std::shared_ptr<Buffer>> lastData{-1, nullptr};
  size_t merged = 0, steps = 0;

  for (int at : order) {
    if (++steps % 64 == 0) deadline.check();
    QPDFObjectHandle object = graph.objects[at];
    // Objects on a cycle are skipped: their references can't all be settled before they are
    // encoded.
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
        // A failed read may be the Meter's deadline throw, which QPDF turns into a failure, so the
        // deadline is checked before moving on.
        if (!object.pipeStreamData(&meter, nullptr, 0, qpdf_dl_none, true, false)) {
          deadline.check();
          continue;
        }
        // Appends the raw data's length and the first digestBytes bytes of its digest. With
        // digestBytes 0 only the length remains, and the byte comparison decides.
        form += 'L' + std::to_string(meter.count()) + ';' + hash.digest().substr(0, digestBytes);
      } else if (!encoder.value(object, form)) {
        continue;
      }
    } catch (const DeadlineError&) {
      throw;
    } catch (const std::exception&) {
      continue;
    }

    // The group key is a prefix of the form's digest. With digestBytes 0 every object shares one
    // group, and the exact form comparison below sorts them.
    auto& group = candidates[sha256(form).substr(0, digestBytes)];
    // The first earlier candidate that fully matches becomes the kept copy.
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
    // Only unmerged objects become candidates, so each group holds one copy per distinct form.
    if (kept[at] == at) {
      group.push_back(at);
      forms[at] = std::move(form);
    }
  }
  // When nothing was merged, no object is touched.
  if (merged == 0) return 0;

  for (size_t at = 0; at < count; ++at) {
    if (kept[at] != static_cast<int>(at)) continue;
    // Only kept objects that refer to a merged one are rewritten; the merged copies themselves are
    // left as they are.
    bool refersToMerged = std::any_of(graph.refs[at].begin(), graph.refs[at].end(),
                                      [&](int ref) { return kept[ref] != ref; });
    if (refersToMerged) pointAtKept(graph.objects[at], graph, kept);
  }
  return merged;
}

}  // namespace folvane::pdf::detail
