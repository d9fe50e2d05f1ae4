// Helpers of the video effect host tests: bitmaps of the image core, COM references that release
// themselves, and the pixels of a bitmap row by picture row.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "image/core/bitmap/qkdib.h"
#include "shared/qktrans/qkdxthost.h"
#include "shared/qktrans/qkdxtptr.h"

namespace dxttest {

struct DibFree {
  void operator()(BITMAPINFOHEADER* h) const { QkDibFree(h, 0); }
};
using Dib = std::unique_ptr<BITMAPINFOHEADER, DibFree>;

inline Dib MakeDib(int type, LONG width, LONG height) {
  BITMAPINFOHEADER* h = nullptr;
  EXPECT_EQ(QkDibAlloc(&h, type, width, height, nullptr, 0, 1, 0), S_OK);
  return Dib(h);
}

// Row y of the picture (0 at the top) of a packed bitmap, bottom-up or top-down.
inline BYTE* PicRow(BITMAPINFOHEADER* h, LONG y) { return qk::DibRow(h, QkDibPackedBits(h), 0, y); }

// A COM reference released at the end of the scope.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  void** out() { return reinterpret_cast<void**>(&p); }
  T** pp() { return &p; }
};

inline void FillRandom(BYTE* p, size_t n, std::mt19937& gen) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t i = 0; i < n; ++i) p[i] = BYTE(byte(gen));
}

// A surface over a new bitmap of the image core: 8-bit (type 28) or float (type 32), whole image.
struct SurfaceOver {
  Dib dib;
  Ref<IDXSurface> surface;
  SurfaceOver(int type, LONG width, LONG height, BOOL floatSurface = -1) : dib(MakeDib(type, width, height)) {
    Ref<IDXQkSurfaceFactory> f;
    EXPECT_EQ(CDXSurfaceFactory::Create(IID_IDXQkSurfaceFactory, f.out()), S_OK);
    if (floatSurface == -1) floatSurface = type == 32 ? 1 : 0;
    EXPECT_EQ(f->CreateFromDib(dib.get(), nullptr, nullptr, 0, floatSurface, surface.pp()), S_OK);
  }
  template <class Ptr>
  Ptr* Lock(const DXBNDS* bounds = nullptr) {
    void* p = nullptr;
    EXPECT_EQ(surface->LockSurface(bounds, 0, 0, qk_iid<Ptr>(), &p, nullptr), S_OK);
    return static_cast<Ptr*>(p);
  }
};

}  // namespace dxttest
