/*
 * Builds the JSON replies that routes send: results and errors become compact, escaped JSON text
 * written to a Reply with status 200 or 400. jsonErr for an exception looks for a BodyLimitError
 * anywhere in the chain and, if it finds one, also asks for the connection to close. human formats
 * the limit in that message.
 */
#include "core/reply.h"

#include <cstdio>

#include "core/error.h"

namespace folvane {

nlohmann::ordered_json toJson(const Result& result) {
  nlohmann::ordered_json out;
  out["files"] = result.files;
  out["dir"] = result.dir;
  if (!result.note.empty()) out["note"] = result.note;
  return out;
}

std::string jsonText(const nlohmann::ordered_json& value) {
  // Indent -1 gives a single line, and the replace handler turns invalid UTF-8 into U+FFFD instead
  // of throwing.
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  // These characters only ever occur inside strings, so escaping them over the
  // whole text is safe.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

void jsonOut(Reply& reply, const nlohmann::ordered_json& value) {
  reply.status = 200;
  reply.setBody(jsonText(value), "application/json");
}

void jsonErr(Reply& reply, const std::string& message) {
  nlohmann::ordered_json body;
  body["error"] = message;
  reply.status = 400;
  reply.setBody(jsonText(body), "application/json");
}

void jsonErr(Reply& reply, const std::exception& error) {
  if (auto* limit = findCause<BodyLimitError>(error)) {
    // The rest of an oversized body isn't worth reading: the connection ends
    // with this reply.
    reply.closeConnection = true;
    jsonErr(reply, "these files are too large to convert in one go (limit " +
                       human(limit->limit()) + "). Try fewer or smaller files");
    return;
  }
  jsonErr(reply, std::string(error.what()));
}

std::string human(std::int64_t n) {
  char buf[64];
  constexpr std::int64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
  // Thresholds are checked largest first: 1536 gives "2 KB" through %.0f, and 1572864 gives "1.5
  // MB".
  if (n >= gib) {
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(n) / static_cast<double>(gib));
  } else if (n >= mib) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / static_cast<double>(mib));
  } else if (n < kib) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(n) / static_cast<double>(kib));
  }
  return buf;
}

}  // namespace folvane
