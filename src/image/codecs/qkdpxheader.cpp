/*
 * Moves a DPX header between a stream and its in-memory record, field by field in file order, so
 * the record's own padding and enum widths never reach the file. DPXReadHeader and DPXWriteHeader
 * chain the section functions, with the file section first because its magic settles the byte
 * order handed to the others. Every section function works through a DpxFields on the caller's
 * stream and byte counter, so the count runs on from one section to the next. The first failure
 * ends the chain. Reading replaces unknown codes with defaults, while writing stores the record's
 * values as they stand.
 */
#include "image/codecs/qkdpxheader.h"

#include <cstring>

namespace qk::still {

namespace {

// The operands are promoted to int, so the cast drops the bits shifted past 16: 0x1234 gives 0x12
// | 0x123400, cut to 0x3412.
uint16_t Swap16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

// Moves one field at a time through the stream, counting the bytes moved; the first field that
// moves short makes every later one a no-op and the result E_FAIL.
class DpxFields {
 public:
  // Swapping for big-endian files assumes a little-endian host. The stream is borrowed without a
  // reference, and the counter is added to, never reset; the whole-header functions zero it.
  DpxFields(IStream* stream, uint32_t* count, bool bigEndian) : stream_(stream), count_(count), big_(bigEndian) {}
  HRESULT result() const { return ok_ ? S_OK : E_FAIL; }

  // A null stream counts as a failed read. After a short read the bytes that did arrive are
  // counted and stay in p; after a failed one the count adds nothing.
  void Bytes(void* p, ULONG n) {
    if (!ok_) return;
    ULONG moved = 0;
    const HRESULT hr = stream_ ? stream_->Read(p, n, &moved) : E_POINTER;
    if (FAILED(hr)) moved = 0;
    *count_ += moved;
    if (moved < n) ok_ = false;
  }
  // The swap runs even when the read failed, on whatever the field held, so a value means
  // something only once result() is S_OK.
  void U16(uint16_t* v) {
    Bytes(v, 2);
    if (big_) *v = Swap16(*v);
  }
  // Big-endian bytes 00 00 07 80 load as 0x80070000 and swap to 0x780, which is 1920.
  void U32(uint32_t* v) {
    Bytes(v, 4);
    if (big_) *v = Swap32(*v);
  }
  // Swapped as an integer and only then copied into the float, so no float ever holds reversed
  // bytes. Once an earlier field has failed, this stores 0.0f.
  void F32(float* v) {
    uint32_t bits = 0;
    U32(&bits);
    std::memcpy(v, &bits, 4);
  }
  void U8(uint8_t* v) { Bytes(v, 1); }

  // The mirror of Bytes, with the same counting and the same stop after the first short move.
  void PutBytes(const void* p, ULONG n) {
    if (!ok_) return;
    ULONG moved = 0;
    const HRESULT hr = stream_ ? stream_->Write(p, n, &moved) : E_POINTER;
    if (FAILED(hr)) moved = 0;
    *count_ += moved;
    if (moved < n) ok_ = false;
  }
  // The value is a copy, so swapping it leaves the caller's record in host order.
  void Put16(uint16_t v) {
    if (big_) v = Swap16(v);
    PutBytes(&v, 2);
  }
  void Put32(uint32_t v) {
    if (big_) v = Swap32(v);
    PutBytes(&v, 4);
  }
  void PutF32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    Put32(bits);
  }
  void Put8(uint8_t v) { PutBytes(&v, 1); }

 private:
  IStream* stream_;
  uint32_t* count_;
  bool big_;
  // Once false it stays false, which lets a section move all its fields and check result() once.
  // The flag belongs to this object alone: a section that starts another DpxFields has to check
  // this one first.
  bool ok_ = true;
};

// Known codes pass through even where the enum has no name for them, which its fixed 32-bit type
// allows. The rest, such as 5 or 60, become DPX_DESC_USER, so writing the record back does not
// restore them.
DPXDescriptor MapDescriptor(uint8_t v) {
  switch (v) {
    case 0: case 1: case 2: case 3: case 4: case 6: case 7: case 8: case 9:
    case 50: case 51: case 52: case 100: case 101: case 102: case 103:
    case 150: case 151: case 152: case 153: case 154: case 155: case 156:
      return DPXDescriptor(v);
    default:
      return DPX_DESC_USER;
  }
}
// An out-of-range code becomes 0, which the decoder's table can still match: transfer 200 with
// descriptor 50, 10 bits, packing 1 and encoding 0 finds the row for transfer 0 and gives code 11.
DPXTransfer MapTransfer(uint8_t v) { return v >= 1 && v <= 12 ? DPXTransfer(v) : DPX_TRANSFER_USER; }
DPXColorimetric MapColorimetric(uint8_t v) {
  return v >= 1 && v <= 10 ? DPXColorimetric(v) : DPX_COLORIMETRIC_UNSPECIFIED_VIDEO;
}
// Values above 7, such as 0xFFFF in a field left unset, become 0.
DPXOrientation MapOrientation(uint16_t v) { return v <= 7 ? DPXOrientation(v) : DPX_ORIENT_LEFT_TO_RIGHT_TOP_TO_BOTTOM; }

}  // namespace

// Leaves *bigEndian untouched when neither magic matches, so callers check the result first.
bool DPXMagicOrder(const uint8_t magic[4], bool* bigEndian) {
  if (std::memcmp(magic, kDpxMagicBig, 4) == 0) {
    *bigEndian = true;
    return true;
  }
  if (std::memcmp(magic, kDpxMagicLittle, 4) == 0) {
    *bigEndian = false;
    return true;
  }
  return false;
}

// ---- reading ------------------------------------------------------------------------------------

HRESULT DPXReadFileHeader(DPXFileHeader* f, IStream* stream, uint32_t* count, bool* bigEndian) {
  // The byte order is unknown until these four bytes are read; Bytes never swaps, so the flag
  // given here has no effect.
  DpxFields magic(stream, count, false);
  magic.Bytes(f->magic, 4);
  if (FAILED(magic.result()) || !DPXMagicOrder(f->magic, bigEndian)) return E_FAIL;
  // A second object, now with the right order, carries on at byte 4. The fields from here on bring
  // the section to 768 bytes.
  DpxFields io(stream, count, *bigEndian);
  io.U32(&f->imageOffset);
  io.Bytes(f->version, sizeof f->version);
  io.U32(&f->fileSize);
  io.U32(&f->dittoKey);
  io.U32(&f->genericSize);
  io.U32(&f->industrySize);
  io.U32(&f->userSize);
  io.Bytes(f->fileName, sizeof f->fileName);
  io.Bytes(f->creationTime, sizeof f->creationTime);
  io.Bytes(f->creator, sizeof f->creator);
  io.Bytes(f->project, sizeof f->project);
  io.Bytes(f->copyright, sizeof f->copyright);
  io.U32(&f->encryptKey);
  io.Bytes(f->reserved, sizeof f->reserved);
  return io.result();
}

HRESULT DPXReadImageElement(DPXImageElement* e, IStream* stream, uint32_t* count, bool bigEndian) {
  DpxFields io(stream, count, bigEndian);
  io.U32(&e->dataSign);
  io.U32(&e->lowData);
  io.F32(&e->lowQuantity);
  io.U32(&e->highData);
  io.F32(&e->highQuantity);
  // The file holds one byte for each of these and the record a 32-bit enum, so they pass through
  // byte locals. Starting at 0, they map to the defaults if the read fails.
  uint8_t descriptor = 0, transfer = 0, colorimetric = 0;
  io.U8(&descriptor);
  io.U8(&transfer);
  io.U8(&colorimetric);
  e->descriptor = MapDescriptor(descriptor);
  e->transfer = MapTransfer(transfer);
  e->colorimetric = MapColorimetric(colorimetric);
  io.U8(&e->bitSize);
  io.U16(&e->packing);
  io.U16(&e->encoding);
  io.U32(&e->dataOffset);
  io.U32(&e->eolPadding);
  io.U32(&e->eoiPadding);
  io.Bytes(e->description, sizeof e->description);
  return io.result();
}

HRESULT DPXReadImageHeader(DPXImageHeader* image, IStream* stream, uint32_t* count, bool bigEndian) {
  DpxFields io(stream, count, bigEndian);
  uint16_t orientation = 0;
  io.U16(&orientation);
  image->orientation = MapOrientation(orientation);
  io.U16(&image->elementCount);
  io.U32(&image->pixelsPerLine);
  io.U32(&image->linesPerElement);
  // The element readers use their own DpxFields and cannot see a failure here, so it has to be
  // picked up before the loop.
  HRESULT hr = io.result();
  // All eight slots are read whatever elementCount says, because the layout is fixed: 12 bytes
  // before them, 8 × 72 for the elements and 52 reserved make 640.
  for (int i = 0; i < 8 && SUCCEEDED(hr); ++i) hr = DPXReadImageElement(&image->element[i], stream, count, bigEndian);
  if (FAILED(hr)) return hr;
  DpxFields tail(stream, count, bigEndian);
  tail.Bytes(image->reserved, sizeof image->reserved);
  return tail.result();
}

HRESULT DPXReadOrientationHeader(DPXOrientationHeader* o, IStream* stream, uint32_t* count, bool bigEndian) {
  DpxFields io(stream, count, bigEndian);
  io.U32(&o->xOffset);
  io.U32(&o->yOffset);
  io.F32(&o->xCenter);
  io.F32(&o->yCenter);
  io.U32(&o->xOriginalSize);
  io.U32(&o->yOriginalSize);
  io.Bytes(o->sourceFileName, sizeof o->sourceFileName);
  io.Bytes(o->sourceTime, sizeof o->sourceTime);
  io.Bytes(o->inputName, sizeof o->inputName);
  io.Bytes(o->inputSerial, sizeof o->inputSerial);
  // Bound by reference so that the values land in the record.
  for (uint16_t& b : o->border) io.U16(&b);
  for (uint32_t& a : o->aspectRatio) io.U32(&a);
  io.Bytes(o->reserved, sizeof o->reserved);
  return io.result();
}

HRESULT DPXReadFilmHeader(DPXFilmHeader* f, IStream* stream, uint32_t* count, bool bigEndian) {
  DpxFields io(stream, count, bigEndian);
  io.Bytes(f->manufacturer, sizeof f->manufacturer);
  io.Bytes(f->filmType, sizeof f->filmType);
  io.Bytes(f->offset, sizeof f->offset);
  io.Bytes(f->prefix, sizeof f->prefix);
  io.Bytes(f->count, sizeof f->count);
  io.Bytes(f->format, sizeof f->format);
  io.U32(&f->framePosition);
  io.U32(&f->sequenceLength);
  io.U32(&f->heldCount);
  io.F32(&f->frameRate);
  io.F32(&f->shutterAngle);
  io.Bytes(f->frameId, sizeof f->frameId);
  io.Bytes(f->slate, sizeof f->slate);
  io.Bytes(f->reserved, sizeof f->reserved);
  return io.result();
}

// Comes to 128 bytes: 12 before the floats, 40 for the ten floats and 76 reserved.
HRESULT DPXReadTelevisionHeader(DPXTelevisionHeader* t, IStream* stream, uint32_t* count, bool bigEndian) {
  DpxFields io(stream, count, bigEndian);
  io.U32(&t->timeCode);
  io.U32(&t->userBits);
  io.U8(&t->interlace);
  io.U8(&t->fieldNumber);
  io.U8(&t->videoSignal);
  io.U8(&t->zero);
  // The list is in file order; rearranging it would put values into the wrong fields without any
  // error.
  for (float* v : {&t->horizontalRate, &t->verticalRate, &t->frameRate, &t->timeOffset, &t->gamma, &t->blackLevel,
                   &t->blackGain, &t->breakpoint, &t->whiteLevel, &t->integrationTime})
    io.F32(v);
  io.Bytes(t->reserved, sizeof t->reserved);
  return io.result();
}

// The final count also serves the decoder, which skips imageOffset - *count bytes to reach the
// pixels: with an offset of 8192 and 2048 bytes read, it skips 6144.
HRESULT DPXReadHeader(DPXHeader* h, IStream* stream, uint32_t* count) {
  *count = 0;
  bool big = false;
  HRESULT hr = DPXReadFileHeader(&h->file, stream, count, &big);
  if (SUCCEEDED(hr)) hr = DPXReadImageHeader(&h->image, stream, count, big);
  if (SUCCEEDED(hr)) hr = DPXReadOrientationHeader(&h->orientation, stream, count, big);
  // The three sections so far always add up to 768 + 640 + 256 = 1664, so a header that declares
  // another generic size is refused.
  if (SUCCEEDED(hr) && *count != h->file.genericSize) hr = E_FAIL;
  // The industry size is tested only against 0: with any other value both sections, 384 bytes, are
  // read. With 0 the film and television records keep what the caller put there.
  if (FAILED(hr) || h->file.industrySize == 0) return hr;
  hr = DPXReadFilmHeader(&h->film, stream, count, big);
  if (SUCCEEDED(hr)) hr = DPXReadTelevisionHeader(&h->television, stream, count, big);
  return hr;
}

// ---- writing ------------------------------------------------------------------------------------

HRESULT DPXWriteFileHeader(const DPXFileHeader& f, IStream* stream, uint32_t* count, bool* bigEndian) {
  // Checked ahead of the first write, so a record with another magic leaves the stream untouched.
  if (!DPXMagicOrder(f.magic, bigEndian)) return E_FAIL;
  DpxFields io(stream, count, *bigEndian);
  // Written as bytes, since the magic is already in file order and a swap would turn it into the
  // other one.
  io.PutBytes(f.magic, 4);
  io.Put32(f.imageOffset);
  io.PutBytes(f.version, sizeof f.version);
  io.Put32(f.fileSize);
  io.Put32(f.dittoKey);
  io.Put32(f.genericSize);
  io.Put32(f.industrySize);
  io.Put32(f.userSize);
  io.PutBytes(f.fileName, sizeof f.fileName);
  io.PutBytes(f.creationTime, sizeof f.creationTime);
  io.PutBytes(f.creator, sizeof f.creator);
  io.PutBytes(f.project, sizeof f.project);
  io.PutBytes(f.copyright, sizeof f.copyright);
  io.Put32(f.encryptKey);
  io.PutBytes(f.reserved, sizeof f.reserved);
  return io.result();
}

HRESULT DPXWriteImageElement(const DPXImageElement& e, IStream* stream, uint32_t* count, bool bigEndian) {
  DpxFields io(stream, count, bigEndian);
  io.Put32(e.dataSign);
  io.Put32(e.lowData);
  io.PutF32(e.lowQuantity);
  io.Put32(e.highData);
  io.PutF32(e.highQuantity);
  // The casts keep the low byte, which is enough for the codes the Map functions let through, 156
  // at most.
  io.Put8(uint8_t(e.descriptor));
  io.Put8(uint8_t(e.transfer));
  io.Put8(uint8_t(e.colorimetric));
  io.Put8(e.bitSize);
  io.Put16(e.packing);
  io.Put16(e.encoding);
  io.Put32(e.dataOffset);
  io.Put32(e.eolPadding);
  io.Put32(e.eoiPadding);
  io.PutBytes(e.description, sizeof e.description);
  return io.result();
}

HRESULT DPXWriteImageHeader(const DPXImageHeader& image, IStream* stream, uint32_t* count, bool bigEndian) {
  DpxFields io(stream, count, bigEndian);
  io.Put16(uint16_t(image.orientation));
  io.Put16(image.elementCount);
  io.Put32(image.pixelsPerLine);
  io.Put32(image.linesPerElement);
  HRESULT hr = io.result();
  // Writes all eight elements even when elementCount is 1, because the reader expects the full 640
  // bytes; unused ones go out as the record holds them.
  for (int i = 0; i < 8 && SUCCEEDED(hr); ++i) hr = DPXWriteImageElement(image.element[i], stream, count, bigEndian);
  if (FAILED(hr)) return hr;
  DpxFields tail(stream, count, bigEndian);
  tail.PutBytes(image.reserved, sizeof image.reserved);
  return tail.result();
}

// Must keep the field order of DPXReadOrientationHeader; the section's 256 bytes are part of the
// 1664 that the reader checks.
HRESULT DPXWriteOrientationHeader(const DPXOrientationHeader& o, IStream* stream, uint32_t* count, bool bigEndian) {
  DpxFields io(stream, count, bigEndian);
  io.Put32(o.xOffset);
  io.Put32(o.yOffset);
  io.PutF32(o.xCenter);
  io.PutF32(o.yCenter);
  io.Put32(o.xOriginalSize);
  io.Put32(o.yOriginalSize);
  io.PutBytes(o.sourceFileName, sizeof o.sourceFileName);
  io.PutBytes(o.sourceTime, sizeof o.sourceTime);
  io.PutBytes(o.inputName, sizeof o.inputName);
  io.PutBytes(o.inputSerial, sizeof o.inputSerial);
  for (uint16_t b : o.border) io.Put16(b);
  for (uint32_t a : o.aspectRatio) io.Put32(a);
  io.PutBytes(o.reserved, sizeof o.reserved);
  return io.result();
}

// Mirrors DPXReadFilmHeader field for field, 256 bytes in all.
HRESULT DPXWriteFilmHeader(const DPXFilmHeader& f, IStream* stream, uint32_t* count, bool bigEndian) {
  DpxFields io(stream, count, bigEndian);
  io.PutBytes(f.manufacturer, sizeof f.manufacturer);
  io.PutBytes(f.filmType, sizeof f.filmType);
  io.PutBytes(f.offset, sizeof f.offset);
  io.PutBytes(f.prefix, sizeof f.prefix);
  io.PutBytes(f.count, sizeof f.count);
  io.PutBytes(f.format, sizeof f.format);
  io.Put32(f.framePosition);
  io.Put32(f.sequenceLength);
  io.Put32(f.heldCount);
  io.PutF32(f.frameRate);
  io.PutF32(f.shutterAngle);
  io.PutBytes(f.frameId, sizeof f.frameId);
  io.PutBytes(f.slate, sizeof f.slate);
  io.PutBytes(f.reserved, sizeof f.reserved);
  return io.result();
}

// On success *count is 1664 + 256 = 1920. The image offset is not applied here: the caller fills
// the gap up to it, as WriteSource does with zeros.
HRESULT DPXWriteHeader(const DPXHeader& h, IStream* stream, uint32_t* count) {
  *count = 0;
  bool big = false;
  HRESULT hr = DPXWriteFileHeader(h.file, stream, count, &big);
  if (SUCCEEDED(hr)) hr = DPXWriteImageHeader(h.image, stream, count, big);
  if (SUCCEEDED(hr)) hr = DPXWriteOrientationHeader(h.orientation, stream, count, big);
  if (SUCCEEDED(hr)) hr = DPXWriteFilmHeader(h.film, stream, count, big);
  return hr;
}

}  // namespace qk::still
