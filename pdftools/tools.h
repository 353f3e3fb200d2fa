// The PDF tools' routes.
#pragma once

#include "core/http.h"

namespace folvane {

void handleMerge(httplib::Response& reply, const Request& request);
void handleSplit(httplib::Response& reply, const Request& request);
void handleCompress(httplib::Response& reply, const Request& request);
void handleRotate(httplib::Response& reply, const Request& request);

}  // namespace folvane
