// The built-in text renderer on one file, outside the server:
//   textpdf_driver PROFILE SIZE INPUT.txt OUTPUT.pdf
// Prints the wall time in seconds and the count of characters drawn as "?".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/error.h"
#include "textpdf/render.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PROFILE SIZE INPUT.txt OUTPUT.pdf\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "can't read %s\n", argv[3]);
    return 2;
  }
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  try {
    const auto start = std::chrono::steady_clock::now();
    const int missing = folvane::renderTextPDF("bench", text, argv[1], argv[4], std::atof(argv[2]));
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("%.6f %d\n", seconds.count(), missing);
  } catch (const folvane::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
