// Raw operands and the reference script (blur_reference.py) shared by the blur tests.
#pragma once
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/qkapi.h"

namespace blurtest {

// A raw operand of w x h pixels of 4 (bytes) or 16 (floats) bytes, rows packed.
struct Surface {
  LONG w, h;
  int bpp;
  std::vector<BYTE> px;
  RECT bounds;
  Surface(LONG width, LONG height, int bytesPerPixel, BYTE fill = 0)
      : w(width), h(height), bpp(bytesPerPixel), px(size_t(width) * height * bytesPerPixel, fill),
        bounds{0, 0, width, height} {}
  INT32 Stride() const { return INT32(w * bpp); }
  BYTE* At(LONG x, LONG y) { return &px[(size_t(y) * w + x) * bpp]; }
  BYTE& B(LONG x, LONG y, int c) { return At(x, y)[c]; }
  float F(LONG x, LONG y, int c) const {
    float f;
    std::memcpy(&f, &px[(size_t(y) * w + x) * bpp + 4 * c], 4);
    return f;
  }
  void SetF(LONG x, LONG y, int c, float f) { std::memcpy(At(x, y) + 4 * c, &f, 4); }
};

// Output of blur_reference.py: the image's bytes and the results of each operation, in memory
// order; both empty when the script could not run.
struct Reference {
  std::vector<int> image;
  std::vector<std::vector<double>> out;
};

inline Reference RunReference(const std::string& args) {
  const std::filesystem::path script = QK_BLUR_REFERENCE;
  Reference ref;
  FILE* f = popen(("/usr/bin/python3 -I '" + script.string() + "' " + args).c_str(), "r");
  if (!f) return ref;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  if (pclose(f) != 0) return Reference{};
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "O") ref.out.emplace_back();
    double v;
    while (in >> v) {
      if (tag == "I")
        ref.image.push_back(int(v));
      else if (tag == "O")
        ref.out.back().push_back(v);
    }
  }
  return ref;
}

}  // namespace blurtest
