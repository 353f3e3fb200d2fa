// The PDF tools' routes.
#pragma once

#include "core/http.h"

namespace folvane {

void handleMerge(Reply& reply, const Request& request);
void handleSplit(Reply& reply, const Request& request);
void handleCompress(Reply& reply, const Request& request);
void handleRotate(Reply& reply, const Request& request);

}  // namespace folvane
