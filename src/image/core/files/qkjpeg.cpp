#include "image/core/files/qkjpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
// clang-format off
#define XMD_H  // INT32 is the platform's type, not libjpeg's
#include <jpeglib.h>
#include <jerror.h>
#include <turbojpeg.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <new>

#include "base/qkresult.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/files/qkimagefile.h"
#include "image/core/files/qkimagestream.h"

namespace {

constexpr int kJpegBufferBytes = 4096;
// Progressive files with more scans than this are refused (each scan walks the whole image).
constexpr int kJpegMaxScans = 1000;

std::atomic<qk::img::ThmExifWriter> g_thmWriter{nullptr};

// The error manager: the error exit jumps back to the routine that armed the object; messages
// are formatted and dropped.
struct JpegError {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void JpegOutputMessage(j_common_ptr c) {
  char text[JMSG_LENGTH_MAX];
  c->err->format_message(c, text);
  WCHAR wide[200];
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 200);
}

[[noreturn]] void JpegErrorExit(j_common_ptr c) {
  c->err->output_message(c);
  longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
}

void JpegInitError(JpegError* e) {
  jpeg_std_error(&e->pub);
  e->pub.error_exit = JpegErrorExit;
  e->pub.output_message = JpegOutputMessage;
  e->pub.trace_level = 0;
}

// ---- source and destination over the byte stream ----

struct StreamSource {
  jpeg_source_mgr pub;
  tQKIMAGESTREAM* stream;
  JOCTET* buffer;
  boolean atStart;
};

void SourceInit(j_decompress_ptr d) { reinterpret_cast<StreamSource*>(d->src)->atStart = TRUE; }

boolean SourceFill(j_decompress_ptr d) {
  auto* s = reinterpret_cast<StreamSource*>(d->src);
  INT32 n = QkImageStreamRead(s->buffer, 1, kJpegBufferBytes, s->stream);
  if (n <= 0) {
    if (s->atStart) ERREXIT(d, JERR_INPUT_EMPTY);
    WARNMS(d, JWRN_JPEG_EOF);
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
  }
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = size_t(n);
  s->atStart = FALSE;
  return TRUE;
}

void SourceSkip(j_decompress_ptr d, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = d->src;
  while (count > long(src->bytes_in_buffer)) {
    count -= long(src->bytes_in_buffer);
    src->fill_input_buffer(d);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= size_t(count);
}

void SourceTerm(j_decompress_ptr) {}

void JpegStreamSource(j_decompress_ptr d, tQKIMAGESTREAM* stream) {
  auto* s = static_cast<StreamSource*>(d->mem->alloc_small(j_common_ptr(d), JPOOL_PERMANENT, sizeof(StreamSource)));
  s->buffer = static_cast<JOCTET*>(d->mem->alloc_small(j_common_ptr(d), JPOOL_PERMANENT, kJpegBufferBytes));
  s->stream = stream;
  s->pub.init_source = SourceInit;
  s->pub.fill_input_buffer = SourceFill;
  s->pub.skip_input_data = SourceSkip;
  s->pub.resync_to_restart = jpeg_resync_to_restart;
  s->pub.term_source = SourceTerm;
  s->pub.bytes_in_buffer = 0;
  s->pub.next_input_byte = nullptr;
  d->src = &s->pub;
}

// The encoder's output: a memory stream's block is written in place from its position (the
// encoder's bytes go straight into the caller's block); other streams, and a block the encoder
// has filled, through a buffer and the stream's writes, which fail where the bytes do not fit.
struct StreamDest {
  jpeg_destination_mgr pub;
  tQKIMAGESTREAM* stream;
  JOCTET* buffer;
  JOCTET* direct;  // the block's first byte given to the encoder, or null
};

void DestBuffered(j_compress_ptr c, StreamDest* s) {
  if (!s->buffer)
    s->buffer = static_cast<JOCTET*>(c->mem->alloc_small(j_common_ptr(c), JPOOL_IMAGE, kJpegBufferBytes));
  s->pub.next_output_byte = s->buffer;
  s->pub.free_in_buffer = kJpegBufferBytes;
}

void DestInit(j_compress_ptr c) {
  auto* s = reinterpret_cast<StreamDest*>(c->dest);
  s->buffer = s->direct = nullptr;
  tQKIMAGESTREAM* m = s->stream;
  if (m && m->kind == QKIMAGESTREAM_MEMORY && m->data && m->position >= 0 && m->position < m->size) {
    s->direct = m->data + m->position;
    s->pub.next_output_byte = s->direct;
    s->pub.free_in_buffer = size_t(m->size - m->position);
    return;
  }
  DestBuffered(c, s);
}

// The bytes given to the encoder in place are now the stream's.
void DestSettle(StreamDest* s) {
  if (!s->direct) return;
  s->stream->position += INT32(s->pub.next_output_byte - s->direct);
  s->direct = nullptr;
}

boolean DestEmpty(j_compress_ptr c) {
  auto* s = reinterpret_cast<StreamDest*>(c->dest);
  if (s->direct) {
    // The block is full: what follows goes through the stream, which refuses it.
    DestSettle(s);
    DestBuffered(c, s);
    return TRUE;
  }
  if (QkImageStreamWrite(s->buffer, 1, kJpegBufferBytes, s->stream) != kJpegBufferBytes) ERREXIT(c, JERR_FILE_WRITE);
  s->pub.next_output_byte = s->buffer;
  s->pub.free_in_buffer = kJpegBufferBytes;
  return TRUE;
}

void DestTerm(j_compress_ptr c) {
  auto* s = reinterpret_cast<StreamDest*>(c->dest);
  if (s->direct) {
    DestSettle(s);
  } else {
    const INT32 n = INT32(kJpegBufferBytes - s->pub.free_in_buffer);
    if (n > 0 && QkImageStreamWrite(s->buffer, 1, n, s->stream) != n) ERREXIT(c, JERR_FILE_WRITE);
  }
  QkImageStreamFlush(s->stream);
  if (QkImageStreamError(s->stream)) ERREXIT(c, JERR_FILE_WRITE);
}

void JpegStreamDest(j_compress_ptr c, tQKIMAGESTREAM* stream) {
  auto* s = static_cast<StreamDest*>(c->mem->alloc_small(j_common_ptr(c), JPOOL_PERMANENT, sizeof(StreamDest)));
  s->stream = stream;
  s->buffer = s->direct = nullptr;
  s->pub.init_destination = DestInit;
  s->pub.empty_output_buffer = DestEmpty;
  s->pub.term_destination = DestTerm;
  c->dest = &s->pub;
}

void JpegScanLimit(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kJpegMaxScans) ERREXIT(c, JERR_NOTIMPL);
}

// ---- decoding ----

struct JpegLoader {
  jpeg_decompress_struct cinfo;
  JpegError err;
  jpeg_progress_mgr progress;
  tQKIMAGESTREAM* stream;
  int64_t inputBytes;  // the compressed data's size, which bounds what the decode may allocate
  BITMAPINFOHEADER* dib;
  bool created;
  bool rowsDone;
  bool cmyk;
  bool invertedCmyk;
  DWORD progressive;
};

// One CMYK row as blue, green, red. Adobe files store CMYK inverted (255 is no ink).
void JpegStoreRow(const JpegLoader* L, const JSAMPLE* s, BYTE* dst) {
  const int64_t w = L->cinfo.output_width;
  for (int64_t x = 0; x < w; ++x, s += 4, dst += 3) {
    int c = s[0], m = s[1], y = s[2], k = s[3];
    if (!L->invertedCmyk) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    dst[0] = BYTE((y * k + 127) / 255);
    dst[1] = BYTE((m * k + 127) / 255);
    dst[2] = BYTE((c * k + 127) / 255);
  }
}

// The whole decode of L->stream into L->dib; the jump target is armed throughout.
HRESULT JpegDecode(JpegLoader* L) {
  j_decompress_ptr d = &L->cinfo;
  if (setjmp(L->err.jump)) {
    if (L->rowsDone) {  // an error while finishing keeps the image
      jpeg_destroy_decompress(d);
      return S_OK;
    }
    if (L->dib) QkDibFree(L->dib, 0);
    L->dib = nullptr;
    if (L->created) jpeg_destroy_decompress(d);
    // Beyond the limits of what the decode may allocate, or out of memory: not a bad file.
    const int code = L->err.pub.msg_code;
    return code == JERR_IMAGE_TOO_BIG || code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY ? E_OUTOFMEMORY
                                                                                                     : QK_E_BADFORMAT;
  }
  d->err = &L->err.pub;
  jpeg_create_decompress(d);
  L->created = true;
  // libjpeg's own arrays (the coefficients of a multi-scan image) within the budget: beyond it
  // it asks for a backing store, which it has none of, and stops.
  const int64_t budget = qk::img::DecodeBudget(L->inputBytes);
  d->mem->max_memory_to_use = long(budget);
  L->progress.progress_monitor = JpegScanLimit;
  d->progress = &L->progress;
  JpegStreamSource(d, L->stream);
  if (jpeg_read_header(d, FALSE) != JPEG_HEADER_OK) ERREXIT(d, JERR_NO_IMAGE);
  // The bitmap within the limit on pixels and within the budget, before jpeg_start_decompress
  // (which reads every scan of a multi-scan file).
  if (qk::img::ImageTooLarge(d->image_width, d->image_height) ||
      qk::DibStride(d->num_components == 1 ? 8 : 24, d->image_width) * int64_t(d->image_height) > budget)
    ERREXIT(d, JERR_IMAGE_TOO_BIG);
  if (d->jpeg_color_space == JCS_CMYK || d->jpeg_color_space == JCS_YCCK) {
    d->out_color_space = JCS_CMYK;
    L->cmyk = true;
    L->invertedCmyk = d->saw_Adobe_marker != 0;
  } else if (d->num_components == 1) {
    d->out_color_space = JCS_GRAYSCALE;
  } else {
    d->out_color_space = JCS_EXT_BGR;  // the bitmap's byte order, straight from the colour converter
  }
  jpeg_start_decompress(d);
  const int comps = d->output_components;
  if (comps != 1 && comps != 3 && !(comps == 4 && L->cmyk)) ERREXIT(d, JERR_BAD_J_COLORSPACE);
  L->progressive = d->progressive_mode ? 1 : 0;
  const HRESULT hr = QkDibAlloc(&L->dib, comps == 1 ? 20 : 27, LONG(d->output_width), LONG(d->output_height),
                                nullptr, 0, 0, 0);
  if (FAILED(hr)) {
    L->dib = nullptr;
    jpeg_destroy_decompress(d);
    return hr;
  }
  // Rows in bottom-up memory, the stride padding zero.
  const int64_t stride = qk::DibStride(L->dib->biBitCount, d->output_width);
  BYTE* bits = QkDibPackedBits(L->dib);
  const int64_t h = d->output_height;
  const JDIMENSION sampleRow = d->output_width * JDIMENSION(comps);
  // Grey and colour rows are decoded in place (bottom-up: image row r into memory row h − 1 − r);
  // CMYK rows go through a sample array and are converted.
  JSAMPARRAY samples = L->cmyk ? d->mem->alloc_sarray(j_common_ptr(d), JPOOL_IMAGE, sampleRow, 10) : nullptr;
  JSAMPROW rows[10];
  while (d->output_scanline < d->output_height) {
    const JDIMENSION first = d->output_scanline;
    const JDIMENSION left = d->output_height - first;
    const JDIMENSION batch = left < 10 ? left : 10;
    for (JDIMENSION i = 0; i < batch; ++i) rows[i] = samples ? samples[i] : bits + (h - 1 - int64_t(first + i)) * stride;
    const JDIMENSION got = jpeg_read_scanlines(d, rows, batch);
    if (got == 0) ERREXIT(d, JERR_INPUT_EOF);
    for (JDIMENSION i = 0; i < got; ++i) {
      BYTE* dst = bits + (h - 1 - int64_t(first + i)) * stride;
      if (samples) JpegStoreRow(L, samples[i], dst);
      const int64_t used = (comps == 1 ? 1 : 3) * int64_t(d->output_width);
      std::memset(dst + used, 0, size_t(stride - used));
    }
  }
  L->rowsDone = true;
  jpeg_finish_decompress(d);
  jpeg_destroy_decompress(d);
  return S_OK;
}

HRESULT JpegLoadFromStream(tQKIMAGESTREAM* stream, int64_t inputBytes, BITMAPINFOHEADER** out, QKLOADJPEGINFO* info) {
  *out = nullptr;
  auto* L = new (std::nothrow) JpegLoader{};
  if (!L) {
    QkImageStreamClose(stream);
    return E_OUTOFMEMORY;
  }
  JpegInitError(&L->err);
  L->stream = stream;
  L->inputBytes = inputBytes;
  const HRESULT hr = JpegDecode(L);
  QkImageStreamClose(stream);
  if (SUCCEEDED(hr)) {
    *out = L->dib;
    if (info) info->progressive = L->progressive;
  }
  delete L;
  return hr;
}

HRESULT JpegLoadMemory(const void* data, DWORD bytes, BITMAPINFOHEADER** out, QKLOADJPEGINFO* info) {
  *out = nullptr;
  tQKIMAGESTREAM* stream =
      QkImageStreamOpenMemory(const_cast<void*>(data), bytes > 0x7FFFFFFF ? 0x7FFFFFFF : INT32(bytes));
  if (!stream) return E_OUTOFMEMORY;
  return JpegLoadFromStream(stream, bytes, out, info);
}

// ---- encoding ----

struct JpegSaver {
  jpeg_compress_struct cinfo;
  JpegError err;
  bool created;
};

// The rows the encoder takes, the image's top row first, and their pixels: a 24-bit bottom-up
// bitmap's, or the source's own rows of blue-green-red (3 bytes) or blue-green-red-alpha (4,
// alpha passed over) where a copy into 24 bits would only take each pixel's colour bytes.
struct JpegRows {
  const BYTE* top = nullptr;  // the first pixel of the image's top row
  int64_t step = 0;           // bytes from a row to the next one down
  int components = 3;
};

// Encodes the rows into the stream: S_OK or E_FAIL. The colour converter takes the pixels in
// their blue-green-red order, which gives the bytes of red-green-blue rows.
HRESULT JpegEncode(JpegSaver* S, tQKIMAGESTREAM* stream, const JpegRows& rows, LONG width, LONG height,
                   const QKJPEGFILEOPTIONS* options, DWORD defaultHorizontalOnly) {
  j_compress_ptr c = &S->cinfo;
  if (setjmp(S->err.jump)) {
    if (S->created) jpeg_destroy_compress(c);
    return E_FAIL;
  }
  c->err = &S->err.pub;
  jpeg_create_compress(c);
  S->created = true;
  JpegStreamDest(c, stream);
  c->image_width = JDIMENSION(width);
  c->image_height = JDIMENSION(height);
  c->input_components = rows.components;
  c->in_color_space = rows.components == 4 ? JCS_EXT_BGRX : JCS_EXT_BGR;
  jpeg_set_defaults(c);
  const DWORD quality = options ? options->quality : 75;
  if (options ? options->horizontalOnly : defaultHorizontalOnly) c->comp_info[0].v_samp_factor = 1;
  jpeg_set_quality(c, quality > 100 ? 100 : int(quality), TRUE);
  if (options && options->progressive) jpeg_simple_progression(c);
  jpeg_start_compress(c, TRUE);
  // Rows go in groups of the encoder's own (16 rows covers every sampling it is given here).
  constexpr JDIMENSION kGroup = 16;
  while (c->next_scanline < c->image_height) {
    JSAMPROW group[kGroup];
    const JDIMENSION n = std::min(kGroup, c->image_height - c->next_scanline);
    for (JDIMENSION i = 0; i < n; ++i)
      group[i] = const_cast<BYTE*>(rows.top) + int64_t(c->next_scanline + i) * rows.step;
    jpeg_write_scanlines(c, group, n);
  }
  jpeg_finish_compress(c);
  jpeg_destroy_compress(c);
  return S_OK;
}

HRESULT JpegEncodeRows(tQKIMAGESTREAM* stream, const JpegRows& rows, LONG width, LONG height,
                       const QKJPEGFILEOPTIONS* options, DWORD defaultHorizontalOnly) {
  auto* S = new (std::nothrow) JpegSaver{};
  if (!S) return E_OUTOFMEMORY;
  JpegInitError(&S->err);
  const HRESULT hr = JpegEncode(S, stream, rows, width, height, options, defaultHorizontalOnly);
  delete S;
  return hr;
}

HRESULT JpegEncodeDib(tQKIMAGESTREAM* stream, BITMAPINFOHEADER* dib, const QKJPEGFILEOPTIONS* options,
                      DWORD defaultHorizontalOnly) {
  const int64_t stride = qk::DibStride(24, dib->biWidth), rows = qk::DibRows(dib);
  const JpegRows from{QkDibPackedBits(dib) + (rows - 1) * stride, -stride, 3};
  return JpegEncodeRows(stream, from, dib->biWidth, LONG(rows), options, defaultHorizontalOnly);
}

HRESULT JpegSaveDisk(LPCWSTR path, BITMAPINFOHEADER* header, const void* bits, const QKJPEGFILEOPTIONS* options,
                     DWORD defaultHorizontalOnly) {
  if (!path || !header) return E_INVALIDARG;
  BITMAPINFOHEADER* dib = nullptr;
  HRESULT hr = QkDibAlloc(&dib, 27, header->biWidth, LONG(qk::DibRows(header)), nullptr, 0, 0, 0);
  if (FAILED(hr)) return hr;
  hr = QkDibCopy(dib, nullptr, nullptr, 0, header, bits, nullptr, 0, 3, 0.0, 0.0);
  if (SUCCEEDED(hr)) {
    qk::img::StagedFile file;
    tQKIMAGESTREAM* stream = nullptr;
    if (!file.Create(path) || !(stream = QkImageStreamOpenHandle(file.handle()))) {
      hr = QK_E_FILEOPEN;
    } else {
      hr = JpegEncodeDib(stream, dib, options, defaultHorizontalOnly);
      QkImageStreamClose(stream);
      if (SUCCEEDED(hr) && !file.Commit()) hr = E_FAIL;
    }
  }
  QkDibFree(dib, 0);
  return hr;
}

void FreeLockedBlock(void* p) {
  HGLOBAL h = GlobalHandle(p);
  GlobalUnlock(h);
  GlobalFree(h);
}

}  // namespace

namespace qk::img {
void RegisterThmExifWriter(ThmExifWriter writer) { g_thmWriter.store(writer); }
}  // namespace qk::img

QK_API HRESULT QkLoadJpegDib(HQKLANG lang, LPCWSTR name, DWORD flags, BITMAPINFOHEADER** out,
                             QKLOADJPEGINFO* info) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (flags & 1) {
    if (!name) return QK_E_FILEOPEN;
    HANDLE file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) size.QuadPart = 0;
    tQKIMAGESTREAM* stream = QkImageStreamOpenHandle(file);
    const HRESULT hr = stream ? JpegLoadFromStream(stream, size.QuadPart, out, info) : QK_E_FILEOPEN;
    CloseHandle(file);
    return hr;
  }
  const BYTE* data = nullptr;
  DWORD size = 0;
  const HRESULT hr = qk::img::LoadImageResource(lang, name, 31, &data, &size);
  if (FAILED(hr)) return hr;
  return JpegLoadMemory(data, size, out, info);
}

QK_API BITMAPINFOHEADER* QkLoadDiskJpegDib(LPCWSTR path) {
  BITMAPINFOHEADER* dib = nullptr;
  QkLoadJpegDib(nullptr, path, 1, &dib, nullptr);
  return dib;
}

QK_API HRESULT QkLoadDiskJpegDibEx(LPCWSTR path, BITMAPINFOHEADER** out, QKLOADJPEGINFO* info) {
  return QkLoadJpegDib(nullptr, path, 1, out, info);
}

QK_API BITMAPINFOHEADER* QkLoadResourceJpegDib(HQKLANG lang, LPCWSTR name) {
  BITMAPINFOHEADER* dib = nullptr;
  QkLoadJpegDib(lang, name, 0, &dib, nullptr);
  return dib;
}

QK_API HRESULT QkLoadResourceJpegDibEx(HQKLANG lang, LPCWSTR name, BITMAPINFOHEADER** out) {
  return QkLoadJpegDib(lang, name, 0, out, nullptr);
}

QK_API HRESULT QkLoadMemJpegDib(const void* data, DWORD bytes, BITMAPINFOHEADER** out) {
  if (!data || bytes == 0 || !out) return E_INVALIDARG;
  return JpegLoadMemory(data, bytes, out, nullptr);
}

QK_API HRESULT QkSaveDiskJpegDib(LPCWSTR path, BITMAPINFOHEADER* header, const void* bits,
                                 const QKJPEGFILEOPTIONS* options) {
  return JpegSaveDisk(path, header, bits, options, 0);
}

QK_API HRESULT QkSaveMemJpegDib(void** block, DWORD* capacity, DWORD* bytes, BITMAPINFOHEADER* header,
                                const void* bits, const QKJPEGFILEOPTIONS* options, const RECT* rect,
                                INT32 stride) {
  if (!block || !capacity || !bytes || !header) return E_INVALIDARG;
  *bytes = 0;
  const RECT whole{0, 0, header->biWidth, LONG(qk::DibRows(header))};
  const RECT r = rect ? *rect : whole;
  const int64_t w = int64_t(r.right) - r.left, h = int64_t(r.bottom) - r.top;
  if (w < 1 || h < 1 || header->biWidth < 1 || w > qk::kDibMaxDimension || h > qk::kDibMaxDimension)
    return E_INVALIDARG;
  // 64-bit: the limit of 16 bytes a pixel must not wrap, and a block never exceeds what a memory
  // stream addresses.
  int64_t limit = 16 * w * h + 900;
  if (limit > 0x7FFFFFFF) limit = 0x7FFFFFFF;
  int64_t room = *block ? int64_t(*capacity) : w * h / 2 + 900;
  if (room > limit) room = limit;
  // Bottom-up sources of 8-bit BGRA or BGR at the stride rule, whose rectangle lies inside them,
  // go to the encoder as they are; others (and images near the limits of a bitmap, whose
  // intermediate a copy may not get) through a 24-bit copy of the rectangle.
  const int type = QkGetPixelType(header);
  const bool direct = (type == QKPT_BGRA8 || type == QKPT_BGRA8DEEP || type == QKPT_RGB24) && stride == 0 &&
                      header->biHeight > 0 && r.left >= 0 && r.top >= 0 && r.right <= header->biWidth &&
                      r.bottom <= header->biHeight && w * h <= qk::kDibMaxPixels / 2 &&
                      qk::DibStride(24, w) * h <= qk::kDibMaxBytes / 2;
  BITMAPINFOHEADER* dib = nullptr;
  JpegRows rows;
  HRESULT hr = S_OK;
  if (direct) {
    const int components = type == QKPT_RGB24 ? 3 : 4;
    BYTE* const first = static_cast<BYTE*>(const_cast<void*>(bits ? bits : QkDibPackedBits(header)));
    rows = {qk::DibRow(header, first, 0, r.top) + components * int64_t(r.left),
            -qk::DibStride(8 * components, header->biWidth), components};
  } else {
    hr = QkDibAlloc(&dib, 27, LONG(w), LONG(h), nullptr, 0, 0, 0);
    if (FAILED(hr)) return hr;
    const int64_t dibStride = qk::DibStride(24, w);
    rows = {QkDibPackedBits(dib) + (h - 1) * dibStride, -dibStride, 3};
  }
  for (;;) {
    if (!*block) {
      *capacity = DWORD(room);
      *block = GlobalLock(GlobalAlloc(GMEM_MOVEABLE, SIZE_T(room)));
      if (!*block) {
        *capacity = 0;
        hr = E_OUTOFMEMORY;
        break;
      }
    }
    if (!direct) {
      hr = QkDibCopy(dib, nullptr, nullptr, 0, header, bits, &r, stride, 3, 0.0, 0.0);
      if (FAILED(hr)) break;
    }
    tQKIMAGESTREAM* stream = QkImageStreamOpenMemory(*block, INT32(room));
    if (!stream) {
      hr = E_OUTOFMEMORY;
      break;
    }
    hr = JpegEncodeRows(stream, rows, LONG(w), LONG(h), options, 0);
    const INT32 written = QkImageStreamTell(stream);
    QkImageStreamClose(stream);
    if (SUCCEEDED(hr)) {
      *bytes = DWORD(written);
      break;
    }
    if (room * 2 > limit) break;
    room *= 2;
    FreeLockedBlock(*block);
    *block = nullptr;
    *capacity = 0;
  }
  QkDibFree(dib, 0);
  return hr;
}

QK_API HRESULT QkSaveDiskTHMDib(LPCWSTR path, LPCWSTR make, LPCWSTR model, LPCWSTR software,
                                LPCWSTR dateTimeOriginal, LPCWSTR dateTimeDigitized, BITMAPINFOHEADER* header,
                                const void* bits, const QKJPEGFILEOPTIONS* options) {
  if (!path || !header || !make || !model || !software || !dateTimeOriginal || !dateTimeDigitized)
    return E_INVALIDARG;
  const qk::img::ThmExifWriter writer = g_thmWriter.load();
  if (!writer) return E_NOTIMPL;
  HRESULT hr = JpegSaveDisk(path, header, bits, options, 1);
  if (FAILED(hr)) return hr;
  const LPCWSTR texts[5] = {make, model, software, dateTimeOriginal, dateTimeDigitized};
  hr = writer(path, texts, header->biWidth, LONG(qk::DibRows(header)));
  return FAILED(hr) ? hr : S_OK;
}

QK_API HRESULT QkLosslessRotateJPG(LPCWSTR source, LPCWSTR destination, DWORD degrees) {
  if (degrees % 90) return E_INVALIDARG;
  if (degrees % 360 == 0) return QK_S_NOROTATION;
  if (!source || !destination) return QK_E_FILEOPEN;
  // All of the source in memory first, so that the destination may be the same file.
  HANDLE in = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
  if (in == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  LARGE_INTEGER size{};
  BYTE* data = nullptr;
  DWORD got = 0;
  bool ok = GetFileSizeEx(in, &size) && size.QuadPart > 0 && size.QuadPart < 0x7FFFFFFF &&
            (data = static_cast<BYTE*>(tjAlloc(int(size.QuadPart)))) &&
            ReadFile(in, data, DWORD(size.QuadPart), &got, nullptr) && got == DWORD(size.QuadPart);
  CloseHandle(in);
  HRESULT hr = ok ? S_OK : HRESULT(-1);
  tjhandle tj = ok ? tjInitTransform() : nullptr;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (ok && !tj) hr = E_OUTOFMEMORY;
  if (tj) {
    int w = 0, h = 0, sub = 0, space = 0;
    if (tjDecompressHeader3(tj, data, got, &w, &h, &sub, &space) != 0) {
      hr = HRESULT(-1);
    } else if (qk::img::ImageTooLarge(w, h) || int64_t(w) * h * 6 > qk::img::DecodeBudget(got)) {
      // Both coefficient arrays, source and rotated, of up to three full-size components.
      hr = QK_E_BADFORMAT;
    } else {
      tjtransform xf{};
      xf.op = degrees % 360 == 90 ? TJXOP_ROT90 : degrees % 360 == 180 ? TJXOP_ROT180 : TJXOP_ROT270;
      xf.options = TJXOPT_TRIM;
      if (tjTransform(tj, data, got, 1, &out, &outSize, &xf, 0) != 0) hr = HRESULT(-1);
    }
    tjDestroy(tj);
  }
  tjFree(data);
  if (SUCCEEDED(hr)) {
    qk::img::StagedFile file;
    if (!file.Create(destination))
      hr = QK_E_FILEOPEN;
    else if (!file.Write(out, outSize) || !file.Commit())
      hr = HRESULT(-1);
  }
  tjFree(out);
  return hr;
}
