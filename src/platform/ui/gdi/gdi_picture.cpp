// Pictures of bitmaps for tests and people: reading pixels back, PNG files written with fixed
// settings, and the comparison with golden pictures.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ui/gdi/gdi_internal.h"
#include "platform/ui/uitest.h"

namespace qkui {
namespace {

// The surface of a bitmap, or of the bitmap (or target) of a DC.
SurfacePtr SurfaceOf(HGDIOBJ h, POINT* org) {
  *org = POINT{0, 0};
  // Bitmaps are tried first, then DCs; a handle of another kind gives null. Callers hold GdiLock
  // from here until they have copied the pixels, since the surface is shared with drawing calls.
  if (auto b = Lookup<BitmapObj>(h, Kind::Bitmap)) return b->surf;
  if (auto dc = Lookup<DcObj>(h, Kind::Dc)) {
    // The refresh has to come before DcSurface because it may change the target's size as well as
    // its pixels. It is asked for pixels too, as they are about to be read.
    if (dc->refresh) dc->refresh(*dc, true);
    if (!dc->memory) *org = dc->org;
    return DcSurface(*dc);
  }
  return nullptr;
}

struct Picture {
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // 0x00RRGGBB, top row first
};

// Each row is read as raw values into the picture itself and converted in place, so no second
// buffer is needed. COLORREF has red in its low byte and the picture has it in bits 16 to 23: pure
// red goes from 0x0000FF to 0xFF0000.
bool Capture(HGDIOBJ h, Picture* pic) {
  POINT org;
  SurfacePtr s = SurfaceOf(h, &org);
  if (!s) return false;
  pic->w = s->width;
  pic->h = s->height;
  pic->px.resize(size_t(pic->w) * pic->h);
  for (int y = 0; y < pic->h; ++y) {
    uint32_t* row = pic->px.data() + size_t(y) * pic->w;
    s->ReadRow(0, y, pic->w, row);
    for (int x = 0; x < pic->w; ++x) {
      COLORREF c = s->ToColor(row[x]);
      row[x] = uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c);
    }
  }
  return true;
}

bool WritePng(const Picture& pic, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<uint8_t> row(size_t(pic.w) * 3);
  bool ok = false;
  // libpng reports an error by jumping back to setjmp, which then returns nonzero, so the body is
  // left with ok still false and the cleanup below runs. The row buffer is made before this point
  // because a jump must not skip the construction or destruction of C++ objects.
  if (png && info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(pic.w), png_uint_32(pic.h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Fixing the filter and the level leaves no choice to libpng's own heuristics, which keeps
    // rewritten goldens from changing without reason.
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    for (int y = 0; y < pic.h; ++y) {
      const uint32_t* src = pic.px.data() + size_t(y) * pic.w;
      for (int x = 0; x < pic.w; ++x) {
        row[size_t(x) * 3] = uint8_t(src[x] >> 16);
        row[size_t(x) * 3 + 1] = uint8_t(src[x] >> 8);
        row[size_t(x) * 3 + 2] = uint8_t(src[x]);
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  // The file is closed even after a failed write, and a failing close counts as failure because
  // the last buffered bytes are written at that moment.
  return std::fclose(f) == 0 && ok;
}

bool ReadPng(const std::string& path, Picture* pic) {
  png_image img;
  std::memset(&img, 0, sizeof(img));
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  // Asking for this format makes libpng convert whatever the file holds to 8-bit RGB. It must be
  // set before PNG_IMAGE_SIZE, which depends on it.
  img.format = PNG_FORMAT_RGB;
  // The limit is checked before the buffer is allocated and bounds it to 16384 * 16384 * 3 bytes.
  // Leaving here needs png_image_free, whereas png_image_finish_read releases the image itself.
  if (img.width > 16384 || img.height > 16384) {
    png_image_free(&img);
    return false;
  }
  std::vector<uint8_t> buf(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) return false;
  pic->w = int(img.width);
  pic->h = int(img.height);
  pic->px.resize(size_t(pic->w) * pic->h);
  // A row stride of 0 means rows without padding, so pixel i starts at byte 3 * i across the whole
  // picture.
  for (size_t i = 0; i < pic->px.size(); ++i)
    pic->px[i] = uint32_t(buf[i * 3]) << 16 | uint32_t(buf[i * 3 + 1]) << 8 | buf[i * 3 + 2];
  return true;
}

// The text goes through "%s" so that a percent sign in a path is not taken as a format. Text that
// is too long is cut and still terminated.
void Say(char* message, int size, const std::string& text) {
  if (!message || size <= 0) return;
  std::snprintf(message, size_t(size), "%s", text.c_str());
}

// Where the pictures of a failed comparison go: $QK_UI_ARTIFACTS, else the temporary folder.
std::string ArtifactPath(const std::string& golden, const char* suffix) {
  const char* dir = std::getenv("QK_UI_ARTIFACTS");
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole name.
  // With neither variable set, "goldens/menu.png" and ".diff.png" give "/tmp/menu.diff.png".
  // Goldens of the same name in different folders share one artifact path.
  std::string base = golden.substr(golden.find_last_of('/') + 1);
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".png") == 0) base.resize(base.size() - 4);
  std::string folder = dir && *dir ? dir : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  return folder + "/" + base + suffix;
}

}  // namespace
}  // namespace qkui

using namespace qkui;

// The caller must provide room for w * h values, which are written as 0x00RRGGBB without gaps
// between rows. Nothing is written on failure.
QKPLAT_API BOOL QkUi_ReadPixels(HGDIOBJ bitmapOrDc, int x, int y, int w, int h, DWORD* out) {
  GdiGuard g(GdiLock());
  Picture pic;
  if (!out || !Capture(bitmapOrDc, &pic)) return FALSE;
  // A size of 0 by 0 means everything from (x, y) on: in a picture of 100x50, (10, 5) gives 90x45.
  // The range check follows and also rejects a start outside the picture; its 64-bit sums cannot
  // overflow.
  if (w == 0 && h == 0) w = pic.w - x, h = pic.h - y;
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || int64_t(x) + w > pic.w || int64_t(y) + h > pic.h) return FALSE;
  for (int yy = 0; yy < h; ++yy)
    std::memcpy(out + size_t(yy) * w, pic.px.data() + size_t(y + yy) * pic.w + x, size_t(w) * 4);
  return TRUE;
}

QKPLAT_API BOOL QkUi_WritePng(HGDIOBJ bitmapOrDc, const char* path) {
  GdiGuard g(GdiLock());
  Picture pic;
  return path && Capture(bitmapOrDc, &pic) && WritePng(pic, path);
}

QKPLAT_API BOOL QkUi_CompareGolden(HGDIOBJ bitmapOrDc, const char* goldenPath, int tolerance, int maxPermille,
                                   char* message, int messageSize) {
  Picture actual, golden;
  {
    // The lock is held just for the capture. The comparison and the file work use the private
    // copies, so they do not hold up drawing.
    GdiGuard g(GdiLock());
    if (!goldenPath || !Capture(bitmapOrDc, &actual)) {
      Say(message, messageSize, "no picture to compare");
      return FALSE;
    }
  }
  const char* update = std::getenv("QK_UPDATE_GOLDENS");
  // In update mode the golden is overwritten and nothing is compared, so the tolerances play no
  // part.
  if (update && std::strcmp(update, "1") == 0) {
    bool ok = WritePng(actual, goldenPath);
    Say(message, messageSize, ok ? "golden written" : "cannot write the golden");
    return ok;
  }
  if (!ReadPng(goldenPath, &golden)) {
    Say(message, messageSize, std::string("cannot read the golden ") + goldenPath);
    return FALSE;
  }
  size_t differ = 0, beyond = 0;
  int worst = 0;
  Picture diff = actual;
  const bool sameSize = golden.w == actual.w && golden.h == actual.h;
  if (sameSize) {
    for (size_t i = 0; i < actual.px.size(); ++i) {
      const uint32_t a = actual.px[i], b = golden.px[i];
      int d = 0;
      // The difference of a pixel is that of its worst channel, not a sum. The channels become int
      // before the subtraction, since an unsigned result could not go below zero.
      for (int sh = 0; sh <= 16; sh += 8) d = std::max(d, std::abs(int((a >> sh) & 255) - int((b >> sh) & 255)));
      worst = std::max(worst, d);
      if (d > 0) ++differ;
      if (d > tolerance) ++beyond;
      // The diff picture: a faded copy with the differing pixels in red.
      uint32_t fade = (((a >> 16 & 255) + 3 * 255) / 4) << 16 | (((a >> 8 & 255) + 3 * 255) / 4) << 8 |
                      ((a & 255) + 3 * 255) / 4;
      // Fading maps a channel of 0 to 191 and 255 to 255, so no unchanged pixel can look like the
      // pure red of a differing one.
      diff.px[i] = d > 0 ? 0xFF0000 : fade;
    }
    // One pixel beyond the tolerance fails the comparison, however few differ. Smaller differences
    // are allowed up to a share of the picture: with maxPermille 5, 100 of 20000 pixels may
    // differ. With a tolerance of 0 that share is ignored and every pixel must match.
    const bool ok = beyond == 0 && (tolerance == 0 ? differ == 0 : differ * 1000 <= size_t(maxPermille) * actual.px.size());
    if (ok) return TRUE;
  }
  const std::string a = ArtifactPath(goldenPath, ".actual.png"), d = ArtifactPath(goldenPath, ".diff.png");
  WritePng(actual, a);
  // Pictures of different sizes have no pixel-by-pixel difference, so just the actual one is
  // written and the message gives both sizes.
  if (sameSize) WritePng(diff, d);
  char text[512];
  if (sameSize)
    std::snprintf(text, sizeof(text), "%zu pixels differ (%zu beyond %d, largest difference %d); see %s and %s", differ,
                  beyond, tolerance, worst, a.c_str(), d.c_str());
  else
    std::snprintf(text, sizeof(text), "size %dx%d, golden %dx%d; see %s", actual.w, actual.h, golden.w, golden.h,
                  a.c_str());
  Say(message, messageSize, text);
  return FALSE;
}
