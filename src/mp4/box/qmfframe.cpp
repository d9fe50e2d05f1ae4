/*
 * Turns a byte stream into frame objects and writes their headers back. Factory::read takes the
 * four-byte code, clones the prototype registered for it, or UnknownFrame when there is none, and
 * lets the clone's read take the rest of the header and the payload. Short input shows mainly in
 * the stream's state and in zeroed or shortened fields, so callers check the stream. One global
 * factory is available between StartUpQmfFactory and ShutDownQmfFactory.
 */
#include "mp4/box/qmfframe.h"

#include <algorithm>
#include <locale>
#include <stdexcept>

#include "mp4/box/mp4bytes.h"

namespace qmf {
namespace {

// Limits how far a vector grows ahead of the data, so a huge size in a truncated stream does not
// allocate it all at once.
constexpr size_t kReadStep = 1 << 16;

uint16_t Read16(std::istream& in) {
  unsigned char b[2] = {};
  in.read(reinterpret_cast<char*>(b), 2);
  // Big-endian: bytes 01 2C give 300. A short read gives 0, which only the stream's state tells
  // from a real 0.
  return in.gcount() == 2 ? uint16_t(b[0] << 8 | b[1]) : 0;
}

uint32_t Read32(std::istream& in) {
  unsigned char b[4] = {};
  in.read(reinterpret_cast<char*>(b), 4);
  return in.gcount() == 4 ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3] : 0;
}

// Four bytes in reading order (0 when they do not all arrive).
fileutil::FourCC ReadCode(std::istream& in) {
  char b[4] = {};
  in.read(b, 4);
  return in.gcount() == 4 ? fileutil::FourCC(b[0], b[1], b[2], b[3]) : fileutil::FourCC();
}

void WriteCode(std::ostream& out, fileutil::FourCC code) {
  // The lowest byte goes out first, so this mirrors ReadCode as long as FourCC's number holds the
  // first character there.
  for (int i = 0; i < 4; ++i) out.put(char(uint32_t(code) >> (8 * i)));
}

// Up to count bytes, in bounded steps: the vector holds what arrived.
void ReadBytes(std::vector<char>& bytes, uint32_t count, std::istream& in) {
  bytes.clear();
  while (bytes.size() < count && in) {
    // A count of 100000 is read as 65536 and then 34464 bytes.
    const size_t at = bytes.size(), step = std::min<size_t>(count - at, kReadStep);
    bytes.resize(at + step);
    in.read(bytes.data() + at, std::streamsize(step));
    // Cuts off the part of the step that did not arrive; the failed stream then ends the loop.
    bytes.resize(at + size_t(in.gcount()));
  }
}

// Up to count list items: the vector holds those that arrived whole.
template <class T, class ReadOne>
void ReadItems(std::vector<T>& items, uint32_t count, std::istream& in, ReadOne readOne) {
  items.clear();
  for (uint32_t i = 0; i < count && in; ++i) {
    T item = readOne();
    // The readers return zeros on a short read, so the state decides whether the item is real.
    if (!in) break;
    items.push_back(item);
  }
}

Entry ReadEntry(std::istream& in) {
  Entry e;
  e.value = Read16(in);
  char b[2] = {};
  in.read(b, 2);
  e.first = uint8_t(b[0]);
  e.second = uint8_t(b[1]);
  return e;
}

Factory* g_factory = nullptr;

}  // namespace

// Value 0x01AB with 5 and 0xFF prints as "01ab 05 ff". The digits come from a local table, so no
// number formatting for char16_t is asked of the locale. The stream is left in hex mode.
std::basic_ostream<char16_t>& operator<<(std::basic_ostream<char16_t>& out, const Entry& entry) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  const char16_t text[10] = {kDigits[entry.value >> 12],        kDigits[(entry.value >> 8) & 15],
                             kDigits[(entry.value >> 4) & 15],  kDigits[entry.value & 15],
                             u' ',
                             kDigits[entry.first >> 4],         kDigits[entry.first & 15],
                             u' ',
                             kDigits[entry.second >> 4],        kDigits[entry.second & 15]};
  out.setf(std::ios_base::hex, std::ios_base::basefield);
  // Setting the fill asks the locale to widen the old one: only a locale with a char16_t ctype can.
  if (std::has_facet<std::ctype<char16_t>>(out.getloc())) out.fill(u'0');
  out.write(text, 10);
  return out;
}

// ---- frames ----

Frame::Frame(fileutil::FourCC id, const char16_t* name) : frameId(id), displayName(name) {}
Frame::~Frame() = default;

// The id is not read here, since Factory::read has already consumed it: 16 bytes follow, against
// the 20 that writeHeader puts out.
void Frame::readHeader(std::istream& in) {
  firstTag = ReadCode(in);
  secondTag = ReadCode(in);
  firstWord = Read16(in);
  secondWord = Read16(in);
  payloadSize = Read32(in);
}

uint32_t Frame::writeHeader(std::ostream& out) const {
  WriteCode(out, frameId);
  WriteCode(out, firstTag);
  WriteCode(out, secondTag);
  WriteBigEndian(out, firstWord);
  WriteBigEndian(out, secondWord);
  WriteBigEndian(out, payloadSize);
  return 20;
}

// clone returns a new default frame and copies no fields. accept is defined per class so that the
// overload of visit for the concrete type is chosen.
#define QK_QMF_FRAME(Class, id, name)                                         \
  Class::Class() : Frame(id, name) {}                                        \
  Frame* Class::clone() const { return new Class; }                          \
  void Class::accept(FrameVisitor& visitor) { visitor.visit(this); }

QK_QMF_FRAME(UnknownFrame, "    "_fcc, u"UNKNOWN FRAME")
QK_QMF_FRAME(BPMFrame, "GBPM"_fcc, u"Generic BPM")
QK_QMF_FRAME(RMSFrame, "GVNM"_fcc, u"Peak Volume / RMS Data")
QK_QMF_FRAME(BasicFeaturesFrame, "QTBF"_fcc, u"Basic Features")
QK_QMF_FRAME(ChorusPhraseFrame, "QTSA"_fcc, u"Chorus Phrase")
QK_QMF_FRAME(MoodWordFrame, "QTMO"_fcc, u"Mood Word")
QK_QMF_FRAME(HighLevelFeaturesFrame, "QTHF"_fcc, u"High Level Features")
QK_QMF_FRAME(VolumeFrame, "QTNM"_fcc, u"Volume Frame")
#undef QK_QMF_FRAME

void UnknownFrame::read(std::istream& in) {
  readHeader(in);
  // The payload is kept as raw bytes, which also takes the stream past it.
  ReadBytes(payload, payloadSize, in);
}

void BPMFrame::read(std::istream& in) {
  readHeader(in);
  // One fixed field, read whatever payloadSize says.
  tempo = Read32(in);
}

void RMSFrame::read(std::istream& in) {
  readHeader(in);
  peak = Read32(in);
  rms = Read32(in);
}

void BasicFeaturesFrame::read(std::istream& in) {
  readHeader(in);
  ReadBytes(payload, payloadSize, in);
}

void ChorusPhraseFrame::read(std::istream& in) {
  readHeader(in);
  // Below 4, payloadSize / 4 - 1 would wrap around to 4294967295 items. A header cut short leaves
  // payloadSize at 0 and ends here too.
  if (payloadSize < 4) throw std::length_error("a chorus phrase frame without its first value");
  first = Read32(in);
  // A payload of 20 bytes holds five numbers: first and four values.
  ReadItems(values, payloadSize / 4 - 1, in, [&] { return Read32(in); });
}

void MoodWordFrame::read(std::istream& in) {
  readHeader(in);
  ReadItems(entries, payloadSize / 4, in, [&] { return ReadEntry(in); });
}

void HighLevelFeaturesFrame::read(std::istream& in) {
  readHeader(in);
  ReadItems(entries, payloadSize / 4, in, [&] { return ReadEntry(in); });
}

void VolumeFrame::read(std::istream& in) {
  readHeader(in);
  volume = Read32(in);
  value = Read16(in);
}

// ---- factory ----

Factory::Factory() {
  defaultPrototype_ = new UnknownFrame;
  try {
    for (Frame* prototype : {static_cast<Frame*>(new BPMFrame), static_cast<Frame*>(new RMSFrame),
                             static_cast<Frame*>(new BasicFeaturesFrame), static_cast<Frame*>(new ChorusPhraseFrame),
                             static_cast<Frame*>(new MoodWordFrame), static_cast<Frame*>(new HighLevelFeaturesFrame),
                             static_cast<Frame*>(new VolumeFrame)})
      RegisterQmfFrame(prototype);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the registered prototypes are
    // freed here.
    for (auto& [id, prototype] : prototypes_) delete prototype;
    delete defaultPrototype_;
    throw;
  }
}

Factory::~Factory() {
  for (auto& [id, prototype] : prototypes_) delete prototype;
  prototypes_.clear();
  delete defaultPrototype_;
}

// Takes ownership in every case: the prototype is stored, or deleted when its id is already
// registered or the insertion throws. The first registration of an id wins.
void Factory::RegisterQmfFrame(Frame* prototype) {
  if (!prototype) return;
  try {
    if (!prototypes_.emplace(prototype->GetQmfFrameId(), prototype).second) delete prototype;
  } catch (...) {
    delete prototype;
    throw;
  }
}

const Frame* Factory::FindQmfFramePrototype(fileutil::FourCC id) const {
  auto found = prototypes_.find(id);
  // The fallback spares create a null check. The prototype still belongs to the factory.
  return found != prototypes_.end() ? found->second : defaultPrototype_;
}

Frame* Factory::create(fileutil::FourCC id) const { return FindQmfFramePrototype(id)->clone(); }

Frame* Factory::read(std::istream& in) const {
  const fileutil::FourCC id = ReadCode(in);
  Frame* frame = create(id);
  // A clone of the fallback carries a placeholder id, so the code just read is set on it.
  frame->SetQmfFrameId(id);
  try {
    frame->read(in);
  } catch (...) {
    // The frame has no other owner yet, for instance when a chorus phrase frame rejects its size.
    delete frame;
    throw;
  }
  return frame;
}

const Factory* GetQmfFactory() { return g_factory; }

}  // namespace qmf

void StartUpQmfFactory() {
  // A repeated call keeps the existing factory and whatever was registered in it.
  if (!qmf::g_factory) qmf::g_factory = new qmf::Factory;
}

void ShutDownQmfFactory() {
  delete qmf::g_factory;
  // Clearing the pointer lets a later StartUpQmfFactory build a new factory and makes a second
  // shutdown harmless.
  qmf::g_factory = nullptr;
}
