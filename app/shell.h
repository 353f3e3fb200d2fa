// The page's two links to the desktop: the file manager and the folder dialog.
#pragma once

#include "core/http.h"

namespace folvane {

// /api/open: shows query `path` (the default output folder when missing or
// empty) in the file manager, selected in its folder when `select` is "1".
// Answers {"ok":true}, or the error reply when the file manager can't be
// started.
void handleOpen(Reply& reply, const Request& request);

// /api/choose-folder: shows the folder dialog and waits for it. Answers
// {"dir": folder}, with empty text after a cancel, or the error reply.
void handleChooseFolder(Reply& reply, const Request& request);

}  // namespace folvane
