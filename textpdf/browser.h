// The print engine: an installed Chromium-family browser, run headless,
// prints a text laid out as an HTML page to PDF, for the scripts whose
// letters join and reorder.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/deadline.h"

namespace folvane {

// Where a browser is looked for, in order: a bare name on PATH, a full path
// as it stands.
const std::vector<std::string>& browserCandidates();

// The first candidate that is an executable file: bare names are looked up
// in the folders of PATH as it is now (relative folders skipped), full paths
// are taken as they stand. Empty text when there is none. Nothing is
// remembered, so a browser installed or removed meanwhile is seen.
std::string findBrowser(const std::vector<std::string>& candidates = browserCandidates());

// True when `path` names something that exists and is not a folder.
bool fileExists(const std::string& path);

// The CSS font-family list of each font profile ("Sans", "Serif", "Mono").
const std::map<std::string, std::string>& fontStacks();

// The page the browser prints: A4, 20 mm margins, the text in `fontFamily`
// at `size` points (written with one decimal, exact ties to even), lines
// kept as they are and wrapped anywhere, each paragraph in its own direction.
std::string textHTML(const std::string& title, const std::string& text,
                     const std::string& fontFamily, double size);

// "file://" and the path percent-encoded, backslashes as slashes.
std::string fileURL(const std::string& path);

// The longest one print may take.
constexpr std::chrono::seconds printLimit{180};

// Runs `browser` headless on the page at `htmlPath` with its profile in
// `profileDir`, until it ends or `limit` passes or `deadline` ends; then
// the browser's whole process group is ended. Succeeds when a non-empty
// file stands at `pdfPath`, whatever the browser's exit status. Throws
// folvane::Error "the print engine took too long", or "the print engine
// failed: CAUSE OUTPUT" with the end of what it printed; whatever it wrote
// at `pdfPath` is then left for the caller to remove.
void printToPDF(const Deadline& deadline, const std::string& browser, const std::string& htmlPath,
                const std::string& pdfPath, const std::string& profileDir,
                Deadline::Clock::duration limit = printLimit);

}  // namespace folvane
