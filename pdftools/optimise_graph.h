// The shared ground of the optimiser's passes: object keys, digests, a
// counting pipeline and the graph of objects a written file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFCryptoImpl.hh>
#include <qpdf/QPDFCryptoProvider.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"

namespace folvane::pdf::detail {

using ObjKey = std::uint64_t;

inline ObjKey keyOf(QPDFObjGen og) {
  return (static_cast<ObjKey>(static_cast<std::uint32_t>(og.getObj())) << 32) |
         static_cast<std::uint32_t>(og.getGen());
}

inline ObjKey keyOf(QPDFObjectHandle& object) { return keyOf(object.getObjGen()); }

inline bool isName(QPDFObjectHandle object, const char* name) {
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

std::string sha256(const std::string& text);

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

// The objects reachable from the trailer, found without recursion.
Graph reachableObjects(QPDF& document, const Deadline& deadline);

// Tarjan's strongly connected components, without recursion (reference
// chains can be very long). Returns the objects so that each comes after
// everything it refers to, cycles aside, and marks those on a cycle.
std::vector<int> bottomUpOrder(const Graph& graph, std::vector<char>& onCycle);

}  // namespace folvane::pdf::detail
