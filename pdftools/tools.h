// The PDF tools' routes.
#pragma once

#include <string>
#include <vector>

#include "core/http.h"

namespace folvane {

void handleMerge(httplib::Response& reply, const Request& request);
void handleSplit(httplib::Response& reply, const Request& request);
void handleCompress(httplib::Response& reply, const Request& request);
void handleRotate(httplib::Response& reply, const Request& request);

// A tool's note with the preparation notes after " · ", joined with "; ".
std::string withNotes(std::string note, const std::vector<std::string>& notes);

}  // namespace folvane
