#include "core/multipart.h"

#include <algorithm>
#include <cstring>

#include "core/error.h"
#include "core/paths.h"

namespace folvane {

namespace {

constexpr size_t bufferSize = 1 << 20;
// Part headers are a few lines; a block larger than this is not a form.
constexpr size_t headerBlockLimit = 64 * 1024;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

// Parameters of a header value: `type; key=value; key="quoted value"`. In a
// quoted value a backslash escapes only a special character, so Windows paths
// sent by old browsers keep their backslashes.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    size_t eq = value.find('=', at);
    size_t semi = value.find(';', at);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      at = semi;
      continue;
    }
    std::string key = lower(trim(value.substr(at, eq - at)));
    size_t v = eq + 1;
    while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) ++v;
    std::string text;
    if (v < value.size() && value[v] == '"') {
      ++v;
      while (v < value.size() && value[v] != '"') {
        if (value[v] == '\\' && v + 1 < value.size() && isSpecial(value[v + 1])) ++v;
        text += value[v++];
      }
      at = value.find(';', v);
    } else {
      size_t stop = value.find(';', v);
      text = std::string(trim(
          value.substr(v, stop == std::string_view::npos ? std::string_view::npos : stop - v)));
      at = stop;
    }
    out.emplace_back(std::move(key), std::move(text));
  }
  return out;
}

// An extended parameter value (charset'language'percent-encoded); only
// UTF-8 and ASCII are taken, as every browser sends.
bool decodeExtended(const std::string& value, std::string& out) {
  size_t first = value.find('\'');
  size_t second = first == std::string::npos ? first : value.find('\'', first + 1);
  if (second == std::string::npos) return false;
  std::string charset = lower(value.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  out = percentDecoded(std::string_view(value).substr(second + 1));
  return true;
}

[[noreturn]] void malformed() { throw Error("malformed multipart form"); }

}  // namespace

std::string multipartBoundary(std::string_view contentType) {
  size_t semi = contentType.find(';');
  std::string type = lower(trim(contentType.substr(0, semi)));
  if (type != "multipart/form-data") throw Error("request Content-Type isn't multipart/form-data");
  for (auto& [key, value] : parameters(contentType))
    if (key == "boundary" && !value.empty()) return value;
  throw Error("no multipart boundary param in Content-Type");
}

MultipartReader::MultipartReader(RequestBody& body, std::string boundary)
    : body_(body), delimiter_("\r\n--" + boundary), buffer_(bufferSize + delimiter_.size()) {
  // The first delimiter has no line break before it; a made-up one lets a
  // single search find every delimiter.
  buffer_[0] = '\r';
  buffer_[1] = '\n';
  end_ = 2;
}

bool MultipartReader::fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) return true;
  size_t n = body_.read(buffer_.data() + end_, buffer_.size() - end_);
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ += n;
  return true;
}

size_t MultipartReader::find(size_t from) const {
  // glibc's memmem (two-way with a skip table) outruns a Horspool search
  // about twofold on file data, and never degrades on repetitive input.
  const void* hit =
      ::memmem(buffer_.data() + from, end_ - from, delimiter_.data(), delimiter_.size());
  return hit == nullptr ? std::string::npos
                        : static_cast<size_t>(static_cast<const char*>(hit) - buffer_.data());
}

size_t MultipartReader::findHeaderEnd() const {
  std::string_view text(buffer_.data() + begin_, end_ - begin_);
  size_t at = text.find("\r\n\r\n");
  return at == std::string_view::npos ? at : begin_ + at;
}

std::string_view MultipartReader::data() {
  if (partDone_ || closed_) return {};
  for (;;) {
    size_t at = find(begin_);
    if (at == begin_) {
      partDone_ = true;
      return {};
    }
    // Short of a found delimiter, the last bytes may be the start of one.
    size_t safe = at != std::string::npos              ? at
                  : end_ >= begin_ + delimiter_.size() ? end_ - (delimiter_.size() - 1)
                                                       : begin_;
    if (safe > begin_) {
      std::string_view piece(buffer_.data() + begin_, safe - begin_);
      begin_ = safe;
      return piece;
    }
    if (!fill()) {
      if (!started_) throw Error("multipart: NextPart: EOF");
      malformed();
    }
  }
}

bool MultipartReader::next(PartHeader& part) {
  if (closed_) return false;
  while (!data().empty()) {
  }
  started_ = true;
  begin_ += delimiter_.size();
  // "--" closes the form; otherwise optional padding and a line break.
  for (;;) {
    size_t at = begin_;
    while (at < end_ && (buffer_[at] == ' ' || buffer_[at] == '\t')) ++at;
    if (end_ - begin_ >= 2 && buffer_[begin_] == '-' && buffer_[begin_ + 1] == '-') {
      closed_ = true;
      return false;
    }
    if (end_ - at >= 2) {
      if (buffer_[at] != '\r' || buffer_[at + 1] != '\n') malformed();
      begin_ = at + 2;
      break;
    }
    if (at - begin_ > 1024 || !fill()) malformed();
  }

  size_t headerEnd;
  while ((headerEnd = findHeaderEnd()) == std::string::npos) {
    if (end_ - begin_ > headerBlockLimit || !fill()) malformed();
  }
  std::string_view block(buffer_.data() + begin_, headerEnd - begin_);
  begin_ = headerEnd + 4;

  part = PartHeader{};
  std::string extendedName;
  bool disposition = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) malformed();
    if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
    disposition = true;
    for (auto& [key, value] : parameters(line.substr(colon + 1))) {
      if (key == "name") part.name = value;
      if (key == "filename") part.filename = value;
      if (key == "filename*") decodeExtended(value, extendedName);
    }
  }
  if (!disposition) malformed();
  if (!extendedName.empty()) part.filename = extendedName;
  partDone_ = false;
  return true;
}

}  // namespace folvane
