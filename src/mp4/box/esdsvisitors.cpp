/*
 * Turns the bytes of an MPEG-4 descriptor into a tree and back, prints such a tree and picks the
 * decoder configuration out of it. Each job is a visitor: a node's accept leads to the visit
 * overload for its type, which handles the fixed fields and, where the job goes deeper, hands the
 * same visitor to the children. Reading keeps two counts, consumed_ against the budget of the box
 * and each descriptor's bytesRead against its declared size. Writing needs two passes over an
 * unchanged tree: DescriptorPrepareWrite sets the sizes, then DescriptorWriter puts them into the
 * headers ahead of the bodies.
 */
#include "mp4/box/esdsvisitors.h"

#include <algorithm>
#include <cstdio>

#include "mp4/box/mp4bytes.h"

namespace esds {
namespace {

constexpr uint64_t kDescriptorChunk = 65536;  // the most one byte-field read allocates ahead

// Skips count bytes of the stream (less when it ends).
void Ignore(std::istream& in, uint64_t count) {
  // Steps stay far below the largest streamsize: a big uint64_t could turn negative in the cast,
  // and ignore takes the maximum streamsize to mean no limit at all.
  constexpr uint64_t kStep = uint64_t(1) << 40;
  while (count) {
    uint64_t step = std::min(count, kStep);
    in.ignore(std::streamsize(step));
    // A short step means the stream has ended or failed, so further steps would skip nothing.
    if (uint64_t(in.gcount()) < step) return;
    count -= step;
  }
}

// The URL's length field is one byte, so at most 255 bytes can be written. The size pass and the
// writer both ask here, which keeps the declared size equal to the bytes written.
size_t UrlBytes(const ElementaryStreamDescriptor* d) { return std::min<size_t>(d->url.size(), 255); }

// Must mirror DescriptorWriter's visit of the same type field by field. With predefined 0 the sum
// is the predefined byte, the flags byte, two 4-byte resolutions, four 1-byte lengths and a 2-byte
// packed word, 16 in all; durationFlag makes it 24.
uint64_t SlBodySize(const SLConfigDescriptor* d) {
  uint64_t size = 1;
  if (d->predefined == 0) {
    size += 1 + 4 + 4 + 4 + 2;
    if (d->durationFlag) size += 8;
    if (!d->useTimeStampsFlag) size += d->timeStampBytes.size();
  }
  // The extension is one flags byte, followed by a 2-byte value only when bit 1 is set.
  if (d->hasExtension) size += (d->extensionFlags & 2) ? 3 : 1;
  return size;
}

}  // namespace

// ---- reading ---------------------------------------------------------------------------------

DescriptorReader::DescriptorReader(std::istream& in) : in_(&in) {}

// Starts by resetting the counters, so one reader can read several descriptors in turn, each with
// its own limit.
Descriptor* DescriptorReader::read(uint64_t limit) {
  limit_ = limit;
  consumed_ = 0;
  depth_ = 0;
  ranOut_ = false;
  Descriptor* top = nullptr;
  try {
    // top is assigned only after a complete header. A failure in readHeader therefore leaves it
    // null, while a failure inside accept leaves the partly filled tree to be returned.
    top = readHeader();
    top->accept(this);
  } catch (const OutOfBytes&) {
    ranOut_ = true;
    Ignore(*in_, limit_ - consumed_);
    consumed_ = limit_;
  }
  // Until here top counted only its body, as readHeader charges no descriptor. This replaces that
  // count with the whole consumption, top's own header included.
  if (top) top->setBytesRead(consumed_);
  return top;
}

// Tag and length, both within the budget; the descriptor comes from the factory (an unknown one
// below kMaxDepth levels).
Descriptor* DescriptorReader::readHeader() {
  if (consumed_ >= limit_) throw OutOfBytes();
  const int tag = in_->get();
  if (tag < 0) throw OutOfBytes();
  ++consumed_;
  uint64_t length = 0;
  // Each length byte carries seven bits, highest first, and its top bit says that another follows:
  // 0x81 0x00 gives 1 * 128 + 0 = 128. Leading 0x80 bytes add nothing to the value but still use
  // up budget.
  for (;;) {
    if (consumed_ >= limit_) throw OutOfBytes();
    const int c = in_->get();
    if (c < 0) throw OutOfBytes();
    ++consumed_;
    length = length * 128 + uint64_t(c & 0x7F);
    if (length > 0xFFFFFFFFu) throw OutOfBytes();  // more than any budget of a box can hold
    if (!(c & 0x80)) break;
  }
  // The node is created last, when nothing in this function can throw OutOfBytes any more, so a
  // broken header leaves no object behind. At the depth limit an unknown descriptor stands in
  // whatever the tag, and since its visit reads no children the recursion ends there.
  Descriptor* d = depth_ >= kMaxDepth ? new UnknownDescriptor(uint8_t(tag)) : CreateDescriptor(uint8_t(tag));
  d->setSize(uint32_t(length));
  return d;
}

// Reads a child's body; its bytes (header included) count as the parent's.
void DescriptorReader::readChild(Descriptor* parent, Descriptor* child) {
  ++depth_;
  const uint64_t before = consumed_;
  // A failing child still charges its bytes to the parent before the exception moves on, so depth_
  // and the counts of every level agree with what was taken from the stream.
  try {
    child->accept(this);
  } catch (...) {
    --depth_;
    parent->incBytesRead(consumed_ - before);
    throw;
  }
  --depth_;
  parent->incBytesRead(consumed_ - before);
}

// Called before a field is read, so a field that doesn't fit takes nothing from the stream. Both
// differences are clamped at 0 because bytesRead can pass size: the children of an ES descriptor
// may run beyond its declared end, and a plain unsigned subtraction would wrap to a huge
// allowance.
void DescriptorReader::need(Descriptor* d, uint64_t count) {
  const uint64_t budget = limit_ > consumed_ ? limit_ - consumed_ : 0;
  const uint64_t own = d->size() > d->bytesRead() ? d->size() - d->bytesRead() : 0;
  if (budget < count || own < count) throw OutOfBytes();
}

// Reads a big-endian number of at most 4 bytes, the size of the buffer: 00 06 00 with width 3
// gives 1536.
uint32_t DescriptorReader::number(Descriptor* d, unsigned width) {
  need(d, width);
  char b[4];
  in_->read(b, width);
  const uint64_t got = uint64_t(in_->gcount());
  // Counted before the short-read test, so that read skips only what is really left of the budget.
  consumed_ += got;
  d->incBytesRead(got);
  if (got < width) throw OutOfBytes();
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value = value << 8 | uint8_t(b[i]);
  return value;
}

// Replaces out with count bytes. The vector grows by one chunk at a time, so a large declared
// length in a stream that soon ends costs at most one chunk of unused memory.
void DescriptorReader::bytes(Descriptor* d, uint64_t count, std::vector<char>& out) {
  need(d, count);
  out.clear();
  while (count) {
    const size_t step = size_t(std::min(count, kDescriptorChunk));
    const size_t at = out.size();
    out.resize(at + step);
    in_->read(out.data() + at, std::streamsize(step));
    const uint64_t got = uint64_t(in_->gcount());
    consumed_ += got;
    d->incBytesRead(got);
    if (got < step) {
      // Cut back to the bytes that arrived, so the descriptor keeps a true partial payload without
      // zero filling.
      out.resize(at + got);
      throw OutOfBytes();
    }
    count -= step;
  }
}

void DescriptorReader::visit(TrackIdDescriptor* d) { d->trackId = number(d, 4); }

void DescriptorReader::visit(InitialObjectDescriptor* d) {
  d->objectDescriptorWord = uint16_t(number(d, 2));
  d->odProfileLevel = uint8_t(number(d, 1));
  d->sceneProfileLevel = uint8_t(number(d, 1));
  d->audioProfileLevel = uint8_t(number(d, 1));
  d->visualProfileLevel = uint8_t(number(d, 1));
  d->graphicsProfileLevel = uint8_t(number(d, 1));
  while (d->bytesRead() < d->size()) {
    const uint64_t before = consumed_;
    Descriptor* child = readHeader();
    d->incBytesRead(consumed_ - before);
    // Attached before its body is read: if readChild throws, the tree already owns the child and
    // keeps what it holds. The header bytes were charged just above, and readChild charges the
    // body.
    d->addChild(child);
    readChild(d, child);
  }
}

void DescriptorReader::visit(SLConfigDescriptor* d) {
  d->predefined = uint8_t(number(d, 1));
  if (d->predefined == 0) {
    const uint32_t flags = number(d, 1);
    d->useAccessUnitStartFlag = flags & 0x80;
    d->useAccessUnitEndFlag = flags & 0x40;
    d->useRandomAccessPointFlag = flags & 0x20;
    d->hasRandomAccessUnitsOnlyFlag = flags & 0x10;
    d->usePaddingFlag = flags & 0x08;
    d->useTimeStampsFlag = flags & 0x04;
    d->useIdleFlag = flags & 0x02;
    d->durationFlag = flags & 0x01;
    d->timeStampResolution = number(d, 4);
    d->ocrResolution = number(d, 4);
    d->timeStampLength = uint8_t(number(d, 1));
    d->ocrLength = uint8_t(number(d, 1));
    d->auLength = uint8_t(number(d, 1));
    d->instantBitrateLength = uint8_t(number(d, 1));
    const uint32_t word = number(d, 2);
    // The word packs 4, 5 and 5 bits from the top. For example 0x1410 gives a
    // degradationPriorityLength of 1, an auSeqNumLength of 8 and a packetSeqNumLength of 4.
    d->degradationPriorityLength = (word >> 12) & 0xF;
    d->auSeqNumLength = (word >> 7) & 0x1F;
    d->packetSeqNumLength = (word >> 2) & 0x1F;
    if (d->durationFlag) {
      d->timeScale = number(d, 4);
      d->accessUnitDuration = uint16_t(number(d, 2));
      d->compositionUnitDuration = uint16_t(number(d, 2));
    }
    // timeStampLength counts bits, rounded up to whole bytes: 33 bits take 5 bytes.
    if (!d->useTimeStampsFlag) bytes(d, (uint64_t(d->timeStampLength) + 7) / 8, d->timeStampBytes);
  }
  // The extension has no flag of its own; a body that goes on past the fields above is what
  // signals it.
  if (d->bytesRead() < d->size()) {
    d->extensionFlags = uint8_t(number(d, 1));
    d->hasExtension = true;
    if (d->extensionFlags & 2) d->extensionValue = uint16_t(number(d, 2));
  }
}

void DescriptorReader::visit(DecoderSpecificInfo* d) {
  // Takes the rest of the body unparsed. An empty body leaves payload as it was.
  if (d->size() > d->bytesRead()) bytes(d, d->size() - d->bytesRead(), d->payload);
}

void DescriptorReader::visit(DecoderConfigDescriptor* d) {
  d->objectTypeIndication = uint8_t(number(d, 1));
  // Six bits of stream type, then two single-bit flags: 0x15 is streamType 5, upStream false and
  // reserved true.
  const uint32_t type = number(d, 1);
  d->streamType = uint8_t(type >> 2);
  d->upStream = type & 2;
  d->reserved = type & 1;
  d->bufferSizeDB = number(d, 3);
  d->maxBitrate = number(d, 4);
  d->avgBitrate = number(d, 4);
  // The 13 fixed bytes may be the whole body; otherwise one child header follows.
  if (d->bytesRead() >= d->size()) return;
  const uint64_t before = consumed_;
  Descriptor* child = readHeader();
  d->incBytesRead(consumed_ - before);
  // The tag alone isn't enough: at the depth limit readHeader returns an UnknownDescriptor
  // carrying this same tag, and the static_cast below would then be invalid.
  if (child->tag() == DecoderSpecificInfo::kTag && dynamic_cast<DecoderSpecificInfo*>(child)) {
    d->decoderSpecificInfo = static_cast<DecoderSpecificInfo*>(child);
    readChild(d, child);
    return;
  }
  // Any other child: its body is passed over, within the budget, and the child dropped.
  const uint64_t skip = child->size();
  // Freed before need, which can throw, because no tree owns this child. Its size was taken
  // beforehand.
  delete child;
  need(d, skip);
  Ignore(*in_, skip);
  consumed_ += skip;
  d->incBytesRead(skip);
}

void DescriptorReader::visit(ElementaryStreamDescriptor* d) {
  d->esId = uint16_t(number(d, 2));
  d->flags = uint8_t(number(d, 1));
  if (d->hasStreamDependency()) d->dependsOnEsId = uint16_t(number(d, 2));
  if (d->hasUrl()) {
    const uint32_t length = number(d, 1);
    // A zero length leaves url empty-handed, with only the length byte consumed.
    if (length) bytes(d, length, d->url);
  }
  if (d->hasOcr()) d->ocrEsId = uint16_t(number(d, 2));
  // The children run to the end of the budget, whatever the ES descriptor's own size says.
  while (consumed_ < limit_) {
    const uint64_t before = consumed_;
    Descriptor* child = readHeader();
    d->incBytesRead(consumed_ - before);
    // As in the other container, ownership passes to the tree before the body is read, so a child
    // cut short is kept.
    d->addChild(child);
    readChild(d, child);
  }
}

void DescriptorReader::visit(UnknownDescriptor* d) {
  if (d->bytesRead() != d->size()) bytes(d, d->size() - d->bytesRead(), d->payload);
}

// ---- size pass --------------------------------------------------------------------------------

DescriptorPrepareWrite::DescriptorPrepareWrite() = default;

// Sets the descriptor's sizes from its fixed body bytes and what its children added since start.
void DescriptorPrepareWrite::close(Descriptor* d, uint64_t start, uint64_t fixed) {
  const uint64_t body = fixed + (total_ - start);
  // Four length bytes of seven bits hold 28 bits. The flag stays set for the life of the visitor
  // and the pass goes on, so tooLarge has to be asked before writing.
  if (body > 0x0FFFFFFF) tooLarge_ = true;
  d->setSize(uint32_t(body));
  d->setSizeWithTagAndLength(uint32_t(body + 5));
  total_ = start + body + 5;
}

void DescriptorPrepareWrite::visit(TrackIdDescriptor* d) { close(d, total_, 4); }

void DescriptorPrepareWrite::visit(InitialObjectDescriptor* d) {
  const uint64_t start = total_;
  for (Descriptor* child : d->children) child->accept(this);
  // Two bytes of objectDescriptorWord and five profile levels.
  close(d, start, 7);
}

void DescriptorPrepareWrite::visit(SLConfigDescriptor* d) { close(d, total_, SlBodySize(d)); }

void DescriptorPrepareWrite::visit(DecoderSpecificInfo* d) { close(d, total_, d->payload.size()); }

void DescriptorPrepareWrite::visit(DecoderConfigDescriptor* d) {
  const uint64_t start = total_;
  if (d->decoderSpecificInfo) d->decoderSpecificInfo->accept(this);
  // The fixed part is 1 + 1 + 3 + 4 + 4 bytes, as the writer puts them out.
  close(d, start, 13);
}

void DescriptorPrepareWrite::visit(ElementaryStreamDescriptor* d) {
  const uint64_t start = total_;
  d->acceptChildren(this);
  // esId and flags. The optional parts below must follow the same conditions as the writer's, or
  // the declared size and the written body would differ.
  uint64_t fixed = 3;
  if (d->hasStreamDependency()) fixed += 2;
  if (d->hasUrl()) fixed += 1 + UrlBytes(d);
  if (d->hasOcr()) fixed += 2;
  close(d, start, fixed);
}

void DescriptorPrepareWrite::visit(UnknownDescriptor* d) { close(d, total_, d->payload.size()); }

// ---- writing ------------------------------------------------------------------------------------

DescriptorWriter::DescriptorWriter(std::ostream& out) : out_(&out) {}

// Relies on the size set by DescriptorPrepareWrite; a tree changed since that pass would get a
// header that doesn't match its body.
void DescriptorWriter::header(Descriptor* d) {
  out_->put(char(d->tag()));
  written_ += 1 + WriteDescriptorSize(*out_, d->size());
}

// Big-endian, the inverse of the reader's number, with width at most 4. Bits above the width are
// dropped, and written_ advances without testing the stream's state.
void DescriptorWriter::number(uint32_t value, unsigned width) {
  char b[4];
  for (unsigned i = 0; i < width; ++i) b[i] = char(value >> (8 * (width - 1 - i)));
  out_->write(b, width);
  written_ += width;
}

void DescriptorWriter::raw(const std::vector<char>& bytes, size_t count) {
  out_->write(bytes.data(), std::streamsize(count));
  written_ += count;
}

void DescriptorWriter::visit(TrackIdDescriptor* d) {
  header(d);
  number(d->trackId, 4);
}

void DescriptorWriter::visit(InitialObjectDescriptor* d) {
  header(d);
  number(d->objectDescriptorWord, 2);
  number(d->odProfileLevel, 1);
  number(d->sceneProfileLevel, 1);
  number(d->audioProfileLevel, 1);
  number(d->visualProfileLevel, 1);
  number(d->graphicsProfileLevel, 1);
  for (Descriptor* child : d->children) child->accept(this);
}

void DescriptorWriter::visit(SLConfigDescriptor* d) {
  header(d);
  number(d->predefined, 1);
  if (d->predefined == 0) {
    // Each flag returns to the bit the reader took it from, useAccessUnitStartFlag at 0x80 down to
    // durationFlag at 0x01.
    number(uint32_t(d->useAccessUnitStartFlag) << 7 | uint32_t(d->useAccessUnitEndFlag) << 6 |
               uint32_t(d->useRandomAccessPointFlag) << 5 | uint32_t(d->hasRandomAccessUnitsOnlyFlag) << 4 |
               uint32_t(d->usePaddingFlag) << 3 | uint32_t(d->useTimeStampsFlag) << 2 |
               uint32_t(d->useIdleFlag) << 1 | uint32_t(d->durationFlag),
           1);
    number(d->timeStampResolution, 4);
    number(d->ocrResolution, 4);
    number(d->timeStampLength, 1);
    number(d->ocrLength, 1);
    number(d->auLength, 1);
    number(d->instantBitrateLength, 1);
    // The masks keep an oversized value from spilling into its neighbour's bits.
    number((d->degradationPriorityLength & 0xF) << 12 | (d->auSeqNumLength & 0x1F) << 7 |
               (d->packetSeqNumLength & 0x1F) << 2,
           2);
    if (d->durationFlag) {
      number(d->timeScale, 4);
      number(d->accessUnitDuration, 2);
      number(d->compositionUnitDuration, 2);
    }
    if (!d->useTimeStampsFlag) raw(d->timeStampBytes, d->timeStampBytes.size());
  }
  if (d->hasExtension) {
    number(d->extensionFlags, 1);
    if (d->extensionFlags & 2) number(d->extensionValue, 2);
  }
}

void DescriptorWriter::visit(DecoderSpecificInfo* d) {
  header(d);
  raw(d->payload, d->payload.size());
}

void DescriptorWriter::visit(DecoderConfigDescriptor* d) {
  header(d);
  number(d->objectTypeIndication, 1);
  // Shifting a streamType above 63 would pass the byte, hence the mask.
  number((uint32_t(d->streamType) << 2 | uint32_t(d->upStream) << 1 | uint32_t(d->reserved)) & 0xFF, 1);
  number(d->bufferSizeDB & 0xFFFFFF, 3);
  number(d->maxBitrate, 4);
  number(d->avgBitrate, 4);
  if (d->decoderSpecificInfo) d->decoderSpecificInfo->accept(this);
}

void DescriptorWriter::visit(ElementaryStreamDescriptor* d) {
  header(d);
  number(d->esId, 2);
  number(d->flags, 1);
  if (d->hasStreamDependency()) number(d->dependsOnEsId, 2);
  if (d->hasUrl()) {
    // The length byte and the bytes after it use the same capped count, so a reader finds the next
    // field where it expects it.
    number(uint32_t(UrlBytes(d)), 1);
    raw(d->url, UrlBytes(d));
  }
  if (d->hasOcr()) number(d->ocrEsId, 2);
  d->acceptChildren(this);
}

void DescriptorWriter::visit(UnknownDescriptor* d) {
  header(d);
  raw(d->payload, d->payload.size());
}

// ---- printing -----------------------------------------------------------------------------------

DescriptorPrinter::DescriptorPrinter(std::basic_ostream<char16_t>& out, uint32_t indent)
    : out_(&out), indent_(indent) {}

// Each byte becomes one UTF-16 unit of the same value. Going through uint8_t matters where char is
// signed: 0xE9 would otherwise widen to 0xFFE9.
void DescriptorPrinter::line(const std::string& text) {
  std::u16string wide(indent_, u' ');
  for (char c : text) wide.push_back(char16_t(uint8_t(c)));
  wide.append(LineBreak);
  out_->write(wide.data(), std::streamsize(wide.size()));
}

// Leaves the indent one level deeper, so each open needs its matching close. The size shown is the
// one the descriptor currently holds, from reading or from the last size pass.
void DescriptorPrinter::open(Descriptor* d, const char* name) {
  char tag[3];
  std::snprintf(tag, sizeof tag, "%02x", d->tag());
  line(std::string("<") + name + " tag='0x" + tag + "'>");
  ++indent_;
  field("size", d->size());
}

void DescriptorPrinter::close(const char* name) {
  --indent_;
  line(std::string("</") + name + ">");
}

void DescriptorPrinter::field(const char* name, uint64_t value) {
  line(std::string("<") + name + ">" + std::to_string(value) + "</" + name + ">");
}

void DescriptorPrinter::block(const char* name, const std::vector<char>& bytes) {
  line(std::string("<") + name + ">");
  ++indent_;
  HexDumpBytes(*out_, bytes, indent_);
  --indent_;
  line(std::string("</") + name + ">");
}

void DescriptorPrinter::visit(TrackIdDescriptor* d) {
  open(d, "UnknownDescriptor");
  field("TrackId", d->trackId);
  close("UnknownDescriptor");
}

// Shares its element name with TrackIdDescriptor and UnknownDescriptor, so the tag attribute is
// what tells them apart. Children aren't visited here.
void DescriptorPrinter::visit(InitialObjectDescriptor* d) {
  open(d, "UnknownDescriptor");
  field("Flags", d->objectDescriptorWord);
  field("ODProfileAndLevel", d->odProfileLevel);
  field("sceneProfileAndLevel", d->sceneProfileLevel);
  field("audioProfileAndLevel", d->audioProfileLevel);
  field("visualProfileAndLevel", d->visualProfileLevel);
  field("graphicsProfileAndLevel", d->graphicsProfileLevel);
  close("UnknownDescriptor");
}

void DescriptorPrinter::visit(SLConfigDescriptor* d) {
  open(d, "SLConfigDescriptor");
  field("PreDefined", d->predefined);
  if (d->predefined == 0) {
    field("UseAccessUnitStartFlag", d->useAccessUnitStartFlag);
    field("UseAccessUnitEndFlag", d->useAccessUnitEndFlag);
    field("UseRandomAccessPointFlag", d->useRandomAccessPointFlag);
    field("UseRandomAccessUnitsOnlyFlag", d->hasRandomAccessUnitsOnlyFlag);
    field("UsePaddingFlag", d->usePaddingFlag);
    field("UseTimestampsFlag", d->useTimeStampsFlag);
    field("UseIdleFlag", d->useIdleFlag);
    field("DurationFlag", d->durationFlag);
    field("TimestampResolution", d->timeStampResolution);
    field("OcrResolution", d->ocrResolution);
    field("TimestampLength", d->timeStampLength);
    field("OcrLength", d->ocrLength);
    field("AuLength", d->auLength);
    field("InstantBitrateLength", d->instantBitrateLength);
    field("DegradationPriorityLength", d->degradationPriorityLength);
    field("AuSeqNumLength", d->auSeqNumLength);
    field("packetSeqNumLength", d->packetSeqNumLength);
    if (d->durationFlag) {
      field("TimeScale", d->timeScale);
      field("AuDuration", d->accessUnitDuration);
      field("CuDuration", d->compositionUnitDuration);
    }
    if (!d->useTimeStampsFlag) block("TimestampBuffer", d->timeStampBytes);
  }
  close("SLConfigDescriptor");
}

void DescriptorPrinter::visit(DecoderSpecificInfo* d) {
  open(d, "DecoderSpecificInfo");
  block("content", d->payload);
  close("DecoderSpecificInfo");
}

void DescriptorPrinter::visit(DecoderConfigDescriptor* d) {
  open(d, "DecoderConfigDescriptor");
  field("ObjectTypeIndication", d->objectTypeIndication);
  field("UpStream", d->upStream);
  field("StreamType", d->streamType);
  field("Reserved", d->reserved);
  field("BufferSizeDB", d->bufferSizeDB);
  field("MaxBitrate", d->maxBitrate);
  field("AvgBitrate", d->avgBitrate);
  // Printed before the closing tag, while indent_ is still raised, which nests the info inside
  // this element.
  if (d->decoderSpecificInfo) d->decoderSpecificInfo->accept(this);
  close("DecoderConfigDescriptor");
}

void DescriptorPrinter::visit(ElementaryStreamDescriptor* d) {
  open(d, "ElementaryStream");
  field("ESID", d->esId);
  field("StreamDependencyFlag", d->hasStreamDependency());
  if (d->hasStreamDependency()) field("dependsOnESID", d->dependsOnEsId);
  field("URL_flag", d->hasUrl());
  if (d->hasUrl()) {
    field("URL_length", d->url.size());
    line("<URL_string>" + std::string(d->url.begin(), d->url.end()) + "</URL_string>");
  }
  field("OCR_flag", d->hasOcr());
  if (d->hasOcr()) field("OCR_ESID", d->ocrEsId);
  d->acceptChildren(this);
  close("ElementaryStream");
}

void DescriptorPrinter::visit(UnknownDescriptor* d) {
  open(d, "UnknownDescriptor");
  line("<UNKNOWN/>");
  block("content", d->payload);
  close("UnknownDescriptor");
}

// ---- inspecting ---------------------------------------------------------------------------------

InitTrackReader::InitTrackReader() = default;
void InitTrackReader::visit(TrackIdDescriptor*) {}
void InitTrackReader::visit(InitialObjectDescriptor*) {}
void InitTrackReader::visit(SLConfigDescriptor*) {}
// A later visit overwrites an earlier one, so the last info met in tree order stays.
void InitTrackReader::visit(DecoderSpecificInfo* d) { decoderSpecificInfo_ = d; }
void InitTrackReader::visit(DecoderConfigDescriptor* d) {
  if (d->decoderSpecificInfo) d->decoderSpecificInfo->accept(this);
  decoderConfig_ = d;
}
// Of the containers, this and DecoderConfigDescriptor are descended into; a configuration below an
// InitialObjectDescriptor isn't looked for.
void InitTrackReader::visit(ElementaryStreamDescriptor* d) { d->acceptChildren(this); }
void InitTrackReader::visit(UnknownDescriptor*) {}

}  // namespace esds
