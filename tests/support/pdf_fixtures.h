// Small PDFs made by the tests themselves.
#pragma once

#include <string>
#include <vector>

namespace testing_pdf {

// Writes a PDF of `pages` Letter pages; page n (from 1) shows the text
// "Page n" in Helvetica. Returns `path`.
std::string writeSimplePdf(const std::string& path, int pages);

// Runs a shell command and returns its standard output; fails the test when
// the command exits non-zero.
std::string run(const std::string& command);

// A new empty folder of its own for one test under the system's temporary
// folder, left there for inspection.
std::string freshDir(const std::string& name);

}  // namespace testing_pdf
