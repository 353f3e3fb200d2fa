// Runs the Compress tool's optimiser on one file, for timing it by hand.
#include <cstdio>
#include <exception>

#include "core/deadline.h"
#include "pdftools/optimise.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT.pdf OUTPUT.pdf\n", argv[0]);
    return 2;
  }
  try {
    folvane::pdf::optimisePDF(argv[1], argv[2], folvane::Deadline::unlimited());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.what());
    return 1;
  }
  return 0;
}
