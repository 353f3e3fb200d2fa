#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <qpdf/Pl_Flate.hh>
#include <string>
#include <vector>

#include "core/platform/unique_fd.h"
#include "pdftools/optimise_graph.h"
#include "pdftools/optimise_internal.h"

namespace folvane::pdf::detail {

namespace {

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

// How a stream's stored data becomes its new, deflated data.
enum class Recipe {
  deflate,   // stored unencoded: deflate it
  reflate,   // deflated already: inflate, deflate at the strongest level
  redecode,  // LZW, ASCII or run-length: decode fully, deflate
};

// Runs `recipe` on the stream's data into `sink`. Returns the size of the
// data as stored, or nothing when it can't be read, or decodes with
// complaints, in full.
std::optional<size_t> encode(QPDF& document, QPDFObjectHandle stream, Recipe recipe, Pipeline* sink,
                             const Deadline& deadline) {
  Pl_Flate deflate("deflate", sink, Pl_Flate::a_deflate);
  if (recipe == Recipe::redecode) {
    Meter stored(deadline, nullptr);
    if (!stream.pipeStreamData(&stored, nullptr, 0, qpdf_dl_none, true, false)) return {};
    Meter decoded(deadline, &deflate);
    bool decodedAll = false;
    size_t warnings = document.numWarnings();
    bool read = stream.pipeStreamData(&decoded, &decodedAll, 0, qpdf_dl_specialized, false, false);
    if (!read || !decodedAll || document.numWarnings() != warnings) return {};
    return stored.count();
  }
  bool damaged = false;
  Pl_Flate inflate("inflate", &deflate, Pl_Flate::a_inflate);
  inflate.setWarnCallback([&damaged](char const*, int) { damaged = true; });
  Meter stored(deadline, recipe == Recipe::reflate ? static_cast<Pipeline*>(&inflate) : &deflate);
  if (!stream.pipeStreamData(&stored, nullptr, 0, qpdf_dl_none, true, false) || damaged) return {};
  return stored.count();
}

// Recompressed data that waits for the write in an unnamed file beside the
// output (gone with its descriptor, whatever happens), handed to QPDFWriter
// as it writes each stream: memory holds one piece at a time however much
// is recompressed.
class Spill : public QPDFObjectHandle::StreamDataProvider {
 public:
  explicit Spill(std::string folder) : folder_(std::move(folder)) {}

  off_t end() const { return end_; }

  void append(const unsigned char* data, size_t size) {
    if (!file_) open();
    while (size > 0) {
      ssize_t put = pwrite(file_.get(), data, size, end_);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw systemError("write", folder_, put < 0 ? errno : ENOSPC);
      data += put;
      size -= static_cast<size_t>(put);
      end_ += put;
    }
  }

  // Gives back what was appended from `at` on.
  void cut(off_t at) {
    end_ = at;
    if (file_) ftruncate(file_.get(), at);
  }

  void add(QPDFObjGen stream, off_t at, size_t size) { pieces_[stream] = {at, size}; }

  void provideStreamData(QPDFObjGen const& og, Pipeline* pipeline) override {
    auto piece = pieces_.find(og);
    if (piece == pieces_.end()) throw Error("no data for a recompressed stream");
    auto [at, left] = piece->second;
    std::vector<unsigned char> buffer(std::min<size_t>(left, 1 << 20));
    while (left > 0) {
      ssize_t got = pread(file_.get(), buffer.data(), std::min(left, buffer.size()), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw systemError("read", folder_, got < 0 ? errno : EIO);
      pipeline->write(buffer.data(), static_cast<size_t>(got));
      at += got;
      left -= static_cast<size_t>(got);
    }
    pipeline->finish();
  }

 private:
  void open() {
    file_ = platform::UniqueFd::tryOpen(folder_, O_TMPFILE | O_RDWR, 0600);
    if (file_) return;
    // File systems without unnamed files: a named one, unlinked at once.
    std::string path = folder_ + "/streams-XXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) throw systemError("create", path, errno);
    file_ = platform::UniqueFd(fd);
    unlink(path.c_str());
  }

  std::string folder_;
  platform::UniqueFd file_;
  off_t end_ = 0;
  std::map<QPDFObjGen, std::pair<off_t, size_t>> pieces_;
};

// Takes a stream's new data: in memory while all of it fits in `room`, in
// the spill file once it doesn't.
class Keeper : public Pipeline {
 public:
  Keeper(size_t room, Spill& spill)
      : Pipeline("keeper", nullptr), room_(room), spill_(spill), start_(spill.end()) {}
  // What was spilled and not taken goes back.
  ~Keeper() override {
    if (spilled_ && !taken_) spill_.cut(start_);
  }

  void write(unsigned char const* data, size_t size) override {
    count_ += size;
    if (!spilled_ && count_ > room_) {
      spilled_ = true;
      spill_.append(reinterpret_cast<const unsigned char*>(kept_.data()), kept_.size());
      std::string().swap(kept_);
    }
    if (spilled_) {
      spill_.append(data, size);
    } else {
      kept_.append(reinterpret_cast<const char*>(data), size);
    }
  }
  void finish() override {}
  size_t count() const { return count_; }

  // Makes the data the stream's, with `filter` and `parms` (see
  // replaceStreamData); returns the memory it keeps.
  size_t giveTo(QPDFObjectHandle stream, const std::shared_ptr<Spill>& spill,
                QPDFObjectHandle filter, QPDFObjectHandle parms) {
    taken_ = true;
    if (spilled_) {
      spill->add(stream.getObjGen(), start_, count_);
      stream.replaceStreamData(spill, filter, parms);
      return 0;
    }
    stream.replaceStreamData(kept_, filter, parms);
    std::string().swap(kept_);
    return count_;
  }

 private:
  size_t room_;
  Spill& spill_;
  off_t start_;
  size_t count_ = 0;
  bool spilled_ = false, taken_ = false;
  std::string kept_;
};

class StreamCompressor {
 public:
  StreamCompressor(QPDF& document, const Deadline& deadline, size_t keptData,
                   const std::string& spillFolder)
      : document_(document),
        deadline_(deadline),
        spill_(std::make_shared<Spill>(spillFolder)),
        room_(keptData) {
    QPDFObjectHandle encrypt = document.getTrailer().getKey("/Encrypt");
    QPDFObjectHandle clear =
        encrypt.isDictionary() ? encrypt.getKey("/EncryptMetadata") : QPDFObjectHandle::newNull();
    readableMetadata_ = !document.isEncrypted() || (clear.isBool() && !clear.getBoolValue());
  }

  // Gives the stream the smallest lossless encoding it finds, and marks the
  // stream to be written as it then stands.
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
    Recipe recipe;
    if (filters->empty()) {
      recipe = Recipe::deflate;
    } else if (filters->front() == "/FlateDecode") {
      // Predictors and any later filters stay as they are.
      recipe = Recipe::reflate;
    } else if (std::all_of(filters->begin(), filters->end(), isGeneralFilter)) {
      recipe = Recipe::redecode;
    } else {
      return;
    }

    Keeper made(room_, *spill_);
    auto stored = encode(document_, stream, recipe, &made, deadline_);
    if (!stored) return;
    // A changed filter costs its dictionary entry.
    size_t cost = recipe == Recipe::reflate ? 0 : filterEntrySize;
    if (made.count() + cost >= *stored) return;

    QPDFObjectHandle filter, parms;  // unchanged
    if (recipe != Recipe::reflate) {
      filter = QPDFObjectHandle::newName("/FlateDecode");
      parms = QPDFObjectHandle::newNull();
    }
    room_ -= made.giveTo(stream, spill_, filter, parms);
    if (recipe != Recipe::reflate) dict.removeKey("/DecodeParms");
  }

  QPDF& document_;
  const Deadline& deadline_;
  std::shared_ptr<Spill> spill_;
  size_t room_;  // for data kept in memory
  bool readableMetadata_;
};

}  // namespace

void compressStreams(QPDF& document, const Deadline& deadline, size_t keptData,
                     const std::string& spillFolder) {
  Graph graph = reachableObjects(document, deadline);
  StreamCompressor compressor(document, deadline, keptData, spillFolder);
  for (auto& object : graph.objects) {
    if (object.isStream()) compressor.compress(object);
  }
}

}  // namespace folvane::pdf::detail
