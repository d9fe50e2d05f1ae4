/*
 * Turns PNG data from files, memory or resources into newly allocated packed bitmaps, and encodes
 * bitmaps as 8-bit RGBA PNG into a file or a locked global block. Loading tests the signature,
 * opens the libpng structures in a PngReader, attaches a byte source and runs PngReadImage, which
 * chooses the bitmap type, allocates the bitmap and has PngReadPixels fill it. Saving converts the
 * source with PngPrepare, then PngWrite encodes it through a PngSink. A libpng error while
 * decoding or encoding jumps to the setjmp in PngReadImage or PngWrite, so whatever must be
 * released has to be reachable from the reader or the caller.
 */
#include "image/core/files/qkpng.h"

#include <png.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "base/qkresult.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkdibops.h"
#include "image/core/files/qkimagefile.h"

namespace {

// Reading memory and resources: the 8 signature bytes were tested before libpng was attached.
struct PngMemSource {
  INT32 position;
  INT32 size;
  const BYTE* data;
};

// State of one load, kept outside PngReadImage's locals because the error jump has to find and
// release the palette, the bitmap and the libpng structures.
struct PngReader {
  FILE* file;
  png_structp png;
  png_infop info;
  png_uint_32 width, height;
  int bitDepth, colorType, interlace;
  // 0 when the file has no gAMA chunk; no gamma correction is then done.
  double gamma;
  RGBQUAD* palette;  // locked global block
  int paletteCount;
  // Owned by the reader until the load succeeds, then handed to the caller; null after a failure.
  BITMAPINFOHEADER* dib;
  int64_t inputBytes;  // the file's size, which bounds what the read may allocate
};

// libpng's errors return through the structure's jump buffer; nothing is printed.
void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// A read that the bytes cannot satisfy is an error: libpng would go on with whatever its buffer
// held before.
void PngMemRead(png_structp png, png_bytep out, size_t wanted) {
  auto* src = static_cast<PngMemSource*>(png_get_io_ptr(png));
  // The position starts at 8 and can lie beyond the end: data of 4 bytes that match the
  // signature's start gets this far, and must count as 0 bytes left, not −4.
  const int64_t left = src->position < src->size ? int64_t(src->size) - src->position : 0;
  const size_t n = int64_t(wanted) < left ? wanted : size_t(left);
  if (n) std::memcpy(out, src->data + src->position, n);
  src->position += INT32(n);
  if (n < wanted) png_error(png, "read past the end of the data");
}

// Gets the handle back from the locked pointer, since only the pointer is kept. Clearing the
// fields makes a second call harmless, which the error path of PngReadImage relies on: the palette
// may already be gone, or never have existed.
void PngFreePalette(PngReader* r) {
  if (!r->palette) return;
  HGLOBAL h = GlobalHandle(r->palette);
  GlobalUnlock(h);
  GlobalFree(h);
  r->palette = nullptr;
  r->paletteCount = 0;
}

void PngReaderClose(PngReader* r) {
  if (!r->png) return;
  png_destroy_read_struct(&r->png, r->info ? &r->info : nullptr, nullptr);
  r->png = nullptr;
  r->info = nullptr;
}

// Leaves nothing to release on failure. The source must already stand behind the signature,
// because libpng is told that 8 bytes have been consumed; larger dimensions than the limit set
// here become libpng errors while the header is read.
HRESULT PngReaderOpen(PngReader* r) {
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (!r->png) return E_FAIL;
  r->info = png_create_info_struct(r->png);
  if (!r->info) {
    PngReaderClose(r);
    return E_FAIL;
  }
  png_set_sig_bytes(r->png, 8);
  png_set_user_limits(r->png, png_uint_32(qk::kDibMaxDimension), png_uint_32(qk::kDibMaxDimension));
  return S_OK;
}

// The bitmap type of the table in the header; 0 for a layout that has none.
int PngChooseType(int colorType, int depth, bool trns) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
      // A 16-bit grey image keeps its single channel only without a transparency key; with one it
      // becomes four 16-bit channels, so that there is room for alpha.
      if (depth == 16) return trns ? 31 : 21;
      if (trns) return 29;
      return depth == 1 ? 17 : depth == 2 ? 18 : depth == 4 ? 19 : depth == 8 ? 20 : 0;
    case PNG_COLOR_TYPE_RGB:
      // 16-bit RGB takes the four-channel type even without a key, so PngPostPass must supply an
      // opaque alpha.
      return depth == 16 ? 31 : depth == 8 ? (trns ? 29 : 27) : 0;
    case PNG_COLOR_TYPE_PALETTE:
      if (trns) return 29;
      // 1-bit indices are unpacked to a byte each by libpng, and 2-bit ones are widened to 4 bits
      // by PngPostPass; 4-bit and 8-bit indices are stored as they come.
      return depth == 1 || depth == 8 ? 24 : depth == 2 || depth == 4 ? 23 : 0;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return depth == 16 ? 31 : depth == 8 ? 29 : 0;
  }
  return 0;
}

// The palette as RGBQUADs (tRNS in the fourth byte, the file gamma applied to the colours), with
// the PLTE's own count of entries: a PLTE may be shorter than the indices the rows hold, and the
// pixel readers take an index past the table as black, as libpng's own expansion shows it.
HRESULT PngBuildPalette(PngReader* r) {
  png_colorp plte = nullptr;
  int n = 0;
  if (!png_get_PLTE(r->png, r->info, &plte, &n) || !plte) return S_OK;
  const int maxEntries = 1 << r->bitDepth;
  // A 2-bit image can address 4 entries, so a PLTE with 16 is cut to the first 4.
  if (n > maxEntries) n = maxEntries;
  if (n <= 0) return S_OK;
  r->palette = static_cast<RGBQUAD*>(GlobalLock(GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, SIZE_T(n) * 4)));
  if (!r->palette) return E_OUTOFMEMORY;
  r->paletteCount = n;
  for (int i = 0; i < n; ++i) r->palette[i] = RGBQUAD{plte[i].blue, plte[i].green, plte[i].red, 255};
  png_bytep alpha = nullptr;
  int alphas = 0;
  if (png_get_tRNS(r->png, r->info, &alpha, &alphas, nullptr) && alpha)
    for (int i = 0; i < alphas && i < n; ++i) r->palette[i].rgbReserved = alpha[i];
  const double g = r->gamma;
  if (g != 1.0 && g >= 0.000005) {
    const double e = 1.0 / g;
    const double k = 1.0 / std::pow(255.0, e);
    auto fix = [&](BYTE* c) { *c = BYTE(std::pow(double(*c), e) * k * 255.0); };
    for (int i = 0; i < n; ++i) {
      fix(&r->palette[i].rgbBlue);
      fix(&r->palette[i].rgbGreen);
      fix(&r->palette[i].rgbRed);
    }
  }
  return S_OK;
}

// The post-passes on finished rows: tRNS keys to alpha, 2-bit palette indices to 4-bit.
void PngPostPass(PngReader* r, BYTE* row, bool trns, const png_color_16* key) {
  const int64_t w = r->width;
  if (r->colorType == PNG_COLOR_TYPE_RGB && r->bitDepth == 8 && key) {
    // Widens 3 bytes to 4 in place, from the right: pixel x is read at 3x and written at 4x, so a
    // write never reaches a pixel still to be read. Going from the left, pixel 0's alpha in byte 3
    // would destroy pixel 1's blue.
    for (int64_t x = w - 1; x >= 0; --x) {
      const BYTE b = row[3 * x], g = row[3 * x + 1], rd = row[3 * x + 2];
      const bool hit = b == BYTE(key->blue) && g == BYTE(key->green) && rd == BYTE(key->red);
      row[4 * x + 3] = hit ? 0 : 255;
      row[4 * x + 2] = rd;
      row[4 * x + 1] = g;
      row[4 * x] = b;
    }
  } else if (r->bitDepth == 16 && !(r->colorType & PNG_COLOR_MASK_ALPHA) &&
             (r->colorType == PNG_COLOR_TYPE_RGB || key)) {
    // Grey rows arrive here with three equal channels after png_set_gray_to_rgb, so each is
    // compared with the one grey key.
    const bool grey = r->colorType == PNG_COLOR_TYPE_GRAY;
    auto* p = reinterpret_cast<WORD*>(row);
    // From the right for the same reason as the 8-bit case, counted in WORDs.
    for (int64_t x = w - 1; x >= 0; --x) {
      const WORD b = p[3 * x], g = p[3 * x + 1], rd = p[3 * x + 2];
      WORD a = 0xFFFF;
      if (key) {
        const bool hit = grey ? (b == key->gray && g == key->gray && rd == key->gray)
                              : (b == key->blue && g == key->green && rd == key->red);
        if (hit) a = 0;
      }
      p[4 * x + 3] = a;
      p[4 * x + 2] = rd;
      p[4 * x + 1] = g;
      p[4 * x] = b;
    }
  } else if (r->colorType == PNG_COLOR_TYPE_PALETTE && r->bitDepth == 2 && !trns) {
    // k counts output bytes of two pixels each, and source byte k / 2 holds four. For 0x1B
    // (indices 0, 1, 2, 3) k = 1 gives 0x23 and k = 0 gives 0x01. Running downwards keeps a source
    // byte intact until both of its output bytes are made; an odd width rounds up, so 5 pixels
    // fill 3 bytes.
    for (int64_t k = (w + 1) / 2 - 1; k >= 0; --k) {
      const BYTE s = row[k / 2];
      row[k] = (k & 1) ? BYTE(((s >> 2) & 3) << 4 | (s & 3)) : BYTE(((s >> 6) & 3) << 4 | ((s >> 4) & 3));
    }
  }
}

// Transformations, rows (bottom-up, every interlace pass) and post-passes into the bitmap.
void PngReadPixels(PngReader* r, BITMAPINFOHEADER* dib) {
  png_structp png = r->png;
  const bool trns = png_get_valid(png, r->info, PNG_INFO_tRNS) != 0;
  const int ct = r->colorType, depth = r->bitDepth;
  if ((ct == PNG_COLOR_TYPE_GRAY && trns) || ct == PNG_COLOR_TYPE_GRAY_ALPHA) {
    // Expansion brings low depths to 8 bits and turns the grey key into alpha. 16-bit grey is left
    // out, so its key is applied later by PngPostPass.
    if (depth < 8 || (depth == 8 && ct == PNG_COLOR_TYPE_GRAY)) png_set_expand(png);
    png_set_gray_to_rgb(png);
  }
  if (ct == PNG_COLOR_TYPE_PALETTE && trns) {
    png_set_expand(png);
    // After the expansion the rows hold colours instead of indices, and the bitmap wants blue
    // first.
    png_set_bgr(png);
  }
  if (ct == PNG_COLOR_TYPE_PALETTE && depth == 1) png_set_packing(png);
  // PNG stores 16-bit samples high byte first; PngPostPass reads them as WORDs and compares them
  // with the key's values.
  if (depth == 16) png_set_swap(png);
  if (ct == PNG_COLOR_TYPE_RGB || ct == PNG_COLOR_TYPE_RGB_ALPHA) png_set_bgr(png);
  const int passes = png_set_interlace_handling(png);
  // Makes the transformations requested above take effect, so the row size tested below is that of
  // the converted row. Further transformations have to be requested before this call.
  png_read_update_info(png, r->info);

  const int64_t rows = r->height;
  const int64_t stride = qk::DibStride(dib->biBitCount, r->width);
  // libpng writes straight into the bitmap, so a row longer than the stride would run over its
  // neighbour or the end of the block.
  if (int64_t(png_get_rowbytes(png, r->info)) > stride) png_error(png, "row larger than the bitmap's");
  BYTE* bits = QkDibPackedBits(dib);
  for (int pass = 0; pass < passes; ++pass)
    for (int64_t y = rows - 1; y >= 0; --y) png_read_row(png, bits + y * stride, nullptr);

  // The keys of grey and RGB images (palette keys became alpha through the expansion).
  png_color_16p key = nullptr;
  // 8-bit and lower grey keys have also become alpha by now. What remains is RGB and 16-bit grey,
  // whose rows PngPostPass still has to widen.
  if (trns && ct != PNG_COLOR_TYPE_PALETTE && !(ct == PNG_COLOR_TYPE_GRAY && depth <= 8))
    png_get_tRNS(png, r->info, nullptr, nullptr, &key);
  // Must wait for the last interlace pass: libpng merges each pass into the rows in its own
  // layout, which widening changes.
  for (int64_t y = 0; y < rows; ++y) PngPostPass(r, bits + y * stride, trns, key);
  // Reads on to the end chunk, so data that breaks off after the last row still fails the load and
  // the bitmap is released.
  png_read_end(png, nullptr);
}

// Reads the image into r->dib. The jump buffer is armed for the whole read; after an error the
// palette, the bitmap and the libpng structures are released.
HRESULT PngReadImage(PngReader* r) {
  // The bitmap is reached through r because a local changed after setjmp has no reliable value
  // once the jump comes back.
  if (setjmp(png_jmpbuf(r->png))) {
    PngFreePalette(r);
    if (r->dib) QkDibFree(r->dib, 0);
    r->dib = nullptr;
    PngReaderClose(r);
    return E_FAIL;
  }
  png_read_info(r->png, r->info);
  png_get_IHDR(r->png, r->info, &r->width, &r->height, &r->bitDepth, &r->colorType, &r->interlace, nullptr,
               nullptr);
  if (!png_get_gAMA(r->png, r->info, &r->gamma)) r->gamma = 0;
  // The first value is the display's gamma. For a file gamma of 0.45455 the product is about 1,
  // and libpng leaves the samples alone.
  if (r->gamma > 0) png_set_gamma(r->png, 2.2, r->gamma);
  const bool trns = png_get_valid(r->png, r->info, PNG_INFO_tRNS) != 0;
  const int type = PngChooseType(r->colorType, r->bitDepth, trns);
  // Jumps to the handler above, which does the releasing.
  if (!type) png_error(r->png, "layout without a bitmap type");
  // Beyond the limit on pixels, or a bitmap larger than a file of this size can fill: refused
  // before the allocation.
  if (qk::img::ImageTooLarge(r->width, r->height) ||
      qk::DibStride(QkPixelTypeToBitAttribs(type, nullptr, nullptr, 0, nullptr), r->width) * int64_t(r->height) > qk::img::DecodeBudget(r->inputBytes)) {
    // Neither palette nor bitmap exists yet, so closing the libpng structures is enough.
    PngReaderClose(r);
    return E_OUTOFMEMORY;
  }
  if (type == 23 || type == 24) {
    const HRESULT hr = PngBuildPalette(r);
    if (FAILED(hr)) {
      PngReaderClose(r);
      return hr;
    }
  }
  HRESULT hr = QkDibAlloc(&r->dib, type, LONG(r->width), LONG(r->height), r->palette, r->paletteCount, 0, 0);
  // Released whether or not the allocation succeeded, and before the pixels are read.
  PngFreePalette(r);
  if (FAILED(hr)) {
    r->dib = nullptr;
    PngReaderClose(r);
    return hr;
  }
  PngReadPixels(r, r->dib);
  PngReaderClose(r);
  return S_OK;
}

// On failure *out is null. Null data, a count of 0 or less and a wrong signature give
// QK_E_BADFORMAT; errors found by libpng later give E_FAIL.
HRESULT PngLoadMemory(const BYTE* data, INT32 bytes, BITMAPINFOHEADER** out) {
  *out = nullptr;
  if (!data || bytes <= 0 || png_sig_cmp(data, 0, bytes < 8 ? size_t(bytes) : 8) != 0) return QK_E_BADFORMAT;
  PngReader r{};
  HRESULT hr = PngReaderOpen(&r);
  if (FAILED(hr)) return hr;
  r.inputBytes = bytes;
  // src has to outlive the read, as libpng keeps only its address. It starts behind the signature,
  // matching png_set_sig_bytes in PngReaderOpen.
  PngMemSource src{8, bytes, data};
  png_set_read_fn(r.png, &src, PngMemRead);
  hr = PngReadImage(&r);
  *out = SUCCEEDED(hr) ? r.dib : nullptr;
  return hr;
}

HRESULT PngLoadFile(LPCWSTR path, BITMAPINFOHEADER** out) {
  *out = nullptr;
  PngReader r{};
  if (_wfopen_s(&r.file, path, u"rb") != 0 || !r.file) return QK_E_FILEOPEN;
  struct stat info {};
  // If the size cannot be had, 0 is passed on as the basis of the decode budget.
  r.inputBytes = fstat(fileno(r.file), &info) == 0 ? int64_t(info.st_size) : 0;
  BYTE sig[8];
  HRESULT hr = QK_E_BADFORMAT;
  // Reading the signature moves the file to byte 8, where libpng is told to continue.
  if (fread(sig, 1, 8, r.file) == 8 && png_sig_cmp(sig, 0, 8) == 0) {
    hr = PngReaderOpen(&r);
    if (SUCCEEDED(hr)) {
      png_init_io(r.png, r.file);
      hr = PngReadImage(&r);
    }
  }
  // PngReadImage has destroyed the libpng structures on each of its ways out, so nothing uses the
  // file any more.
  fclose(r.file);
  *out = SUCCEEDED(hr) ? r.dib : nullptr;
  return hr;
}

// ---- saving ----

struct PngSink {
  qk::img::StagedFile* file;
  IStream* stream;
};

void PngSinkWrite(png_structp png, png_bytep data, size_t bytes) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (sink->file) {
    if (!sink->file->Write(data, bytes)) png_error(png, "write error");
    return;
  }
  ULONG written = 0;
  // The stream counts in 32 bits, so a larger block is refused instead of being cut; a short write
  // is an error too.
  if (bytes > 0xFFFFFFFFu || FAILED(sink->stream->Write(data, ULONG(bytes), &written)) || written != bytes)
    png_error(png, "out of memory");
}

// Has to exist although it does nothing: given a null flush function, libpng falls back to its
// own, which treats the sink as a FILE.
void PngSinkFlush(png_structp) {}

// The source as 8-bit RGBA in a bitmap of the options' type.
HRESULT PngPrepare(BITMAPINFOHEADER* header, const void* bits, const QKPNGFILEOPTIONS* options,
                   BITMAPINFOHEADER** dib) {
  *dib = nullptr;
  if (!header || !options || (options->pixelType != 28 && options->pixelType != 29)) return E_INVALIDARG;
  HRESULT hr = QkDibAlloc(dib, int(options->pixelType), header->biWidth,
                          header->biHeight < 0 ? -header->biHeight : header->biHeight, nullptr, 0, 0, 0);
  if (FAILED(hr)) return hr;
  hr = QkDibCopy(*dib, nullptr, nullptr, 0, header, bits, nullptr, 0, 3, 0.0, 0.0);
  // Bitmaps hold blue first and PNG red first. Swapping here lets PngWrite pass the rows on
  // without a transformation.
  if (SUCCEEDED(hr)) hr = QkDibSwapRB(*dib, nullptr, nullptr, 0);
  if (FAILED(hr)) {
    QkDibFree(*dib, 0);
    *dib = nullptr;
  }
  return hr;
}

struct PngWriter {
  png_structp png;
  png_infop info;
};

// Encodes the RGBA bitmap into the sink: S_OK or E_FAIL.
HRESULT PngWrite(PngWriter* w, BITMAPINFOHEADER* dib, bool interlace, PngSink* sink) {
  // Only reports the failure; PngSave owns the structures and the bitmap and releases them.
  if (setjmp(png_jmpbuf(w->png))) return E_FAIL;
  png_set_write_fn(w->png, sink, PngSinkWrite, PngSinkFlush);
  // Allows libpng to choose among these three filters for each row.
  png_set_filter(w->png, 0, PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_PAETH);
  png_set_compression_level(w->png, 9);
  const int64_t rows = qk::DibRows(dib);
  png_set_IHDR(w->png, w->info, png_uint_32(dib->biWidth), png_uint_32(rows), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w->png, w->info);
  png_set_flush(w->png, 50);
  const int passes = png_set_interlace_handling(w->png);
  // For Adam7 the whole image is offered in each of the 7 passes and libpng picks the pixels it
  // needs; otherwise there is one pass.
  for (int pass = 0; pass < passes; ++pass)
    for (int64_t y = 0; y < rows; ++y) png_write_row(w->png, qk::DibRow(dib, QkDibPackedBits(dib), 0, y));
  png_write_end(w->png, nullptr);
  return S_OK;
}

// A null path means the sink writes to its stream, with nothing to create or commit.
HRESULT PngSave(BITMAPINFOHEADER* header, const void* bits, const QKPNGFILEOPTIONS* options, PngSink* sink,
                LPCWSTR path) {
  BITMAPINFOHEADER* dib = nullptr;
  HRESULT hr = PngPrepare(header, bits, options, &dib);
  if (FAILED(hr)) return hr;
  PngWriter w{};
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (w.png) w.info = png_create_info_struct(w.png);
  if (!w.png || !w.info) {
    hr = E_FAIL;
  } else if (path && !sink->file->Create(path)) {
    hr = QK_E_FILECREATE;
  } else {
    hr = PngWrite(&w, dib, options->interlace != 0, sink);
    // Commits only after a complete encode; a failed commit is reported as E_FAIL.
    if (SUCCEEDED(hr) && path && !sink->file->Commit()) hr = E_FAIL;
  }
  if (w.png) png_destroy_write_struct(&w.png, w.info ? &w.info : nullptr);
  QkDibFree(dib, 0);
  return hr;
}

}  // namespace

QK_API HRESULT QkLoadPngDib(HQKLANG lang, LPCWSTR name, DWORD flags, BITMAPINFOHEADER** out) {
  if (!out) return E_POINTER;
  if (flags & 1) {
    if (!name) return E_INVALIDARG;
    return PngLoadFile(name, out);
  }
  *out = nullptr;
  const BYTE* data = nullptr;
  DWORD size = 0;
  const HRESULT hr = qk::img::LoadImageResource(lang, name, 32, &data, &size);
  if (FAILED(hr)) return hr;
  // The loader counts in INT32; a size of 0x80000000 would turn negative, so it is capped.
  return PngLoadMemory(data, size > 0x7FFFFFFF ? 0x7FFFFFFF : INT32(size), out);
}

QK_API HRESULT QkDibFromPng(BITMAPINFOHEADER** out, const void* data, INT32 bytes) {
  if (!out) return E_POINTER;
  return PngLoadMemory(static_cast<const BYTE*>(data), bytes, out);
}

QK_API BITMAPINFOHEADER* QkLoadResourcePngDib(HQKLANG lang, LPCWSTR name) {
  BITMAPINFOHEADER* dib = nullptr;
  // The result code is dropped; a failed load shows as the null that dib keeps.
  QkLoadPngDib(lang, name, 0, &dib);
  return dib;
}

QK_API HRESULT QkSaveDiskPngDib(LPCWSTR path, BITMAPINFOHEADER* header, const void* bits,
                                const QKPNGFILEOPTIONS* options) {
  if (!path) return E_INVALIDARG;
  qk::img::StagedFile file;
  PngSink sink{&file, nullptr};
  return PngSave(header, bits, options, &sink, path);
}

// On success *out is a locked movable global block that the caller must unlock and free; on
// failure it is null and the count, if asked for, is 0.
QK_API HRESULT QkSaveMemPngDib(void** out, DWORD* bytes, BITMAPINFOHEADER* header, const void* bits,
                               const QKPNGFILEOPTIONS* options) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (bytes) *bytes = 0;
  IStream* stream = nullptr;
  // TRUE makes the stream own its block and free it on Release, which is why the result is copied
  // out first.
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (FAILED(hr)) return hr;
  PngSink sink{nullptr, stream};
  hr = PngSave(header, bits, options, &sink, nullptr);
  if (SUCCEEDED(hr)) {
    STATSTG stat{};
    HGLOBAL block = nullptr;
    hr = stream->Stat(&stat, STATFLAG_NONAME);
    // The size is returned as a DWORD, so anything longer cannot be reported.
    if (SUCCEEDED(hr) && stat.cbSize.QuadPart > 0xFFFFFFFFull) hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) hr = GetHGlobalFromStream(stream, &block);
    const void* src = SUCCEEDED(hr) ? GlobalLock(block) : nullptr;
    if (SUCCEEDED(hr) && !src) hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) {
      // The stream's length is used because its block may be larger than the data written.
      const SIZE_T size = SIZE_T(stat.cbSize.QuadPart);
      void* copy = GlobalLock(GlobalAlloc(GMEM_MOVEABLE, size ? size : 1));
      if (copy) {
        std::memcpy(copy, src, size);
        *out = copy;
        if (bytes) *bytes = DWORD(size);
      } else {
        hr = E_OUTOFMEMORY;
      }
      GlobalUnlock(block);
    }
  }
  stream->Release();
  return hr;
}
