#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pdftools/optimise_graph.h"
#include "pdftools/optimise_internal.h"

namespace folvane::pdf::detail {

namespace {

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

}  // namespace

std::size_t removeUnusedResources(QPDF& document, const Deadline& deadline) {
  return ResourcePruner(document, deadline).run();
}

}  // namespace folvane::pdf::detail
