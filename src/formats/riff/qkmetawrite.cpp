/*
 * Turns metadata streams into chunks of a RIFF, Wave64 or AIFF file. The entry points choose a
 * writer by kind; it rewinds the stream, reads its records, mostly through Item, and usually lays
 * the chunks out in memory with ChunkBuilder. Append and AtBodyEnd then write at the end of the
 * form's body and enlarge its size field, and in Wave64 the new chunks are moved in front of the
 * audio data. Most writers read their whole stream before they touch the file, so a short or
 * malformed stream is reported with the file still unchanged. The InPlace functions work directly
 * on the handle they are given, while WriteStream, WriteMarkerStream and WriteSummaryStream run
 * them on the handle that Staged supplies.
 */
#include "formats/riff/qkmetawrite.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/qkconvert.h"
#include "base/qkmemory.h"
#include "base/qksummarylist.h"
#include "formats/riff/qkbext.h"
#include "formats/riff/qkdisplist.h"
#include "formats/riff/qkiff.h"
#include "formats/riff/qkixml.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/qksummary.h"
#include "formats/riff/riffio.h"

using namespace qk::riffio;

namespace qk::meta {

// ---- reading streams -------------------------------------------------------------------------------

// Exactly `bytes` bytes: the stream's own failure, or QK_E_FILEREAD when it ends first.
HRESULT ReadMetaStream(IStream* s, void* buffer, ULONG bytes) {
  // A stream may deliver less than was asked for, so the loop goes on until the count is used up.
  // A read that delivers nothing ends it, which keeps a finished stream from looping forever, and
  // a reported count above the request is refused because it would make the remaining count wrap.
  auto* p = static_cast<BYTE*>(buffer);
  while (bytes) {
    ULONG got = 0;
    const HRESULT hr = s->Read(p, bytes, &got);
    if (got == 0 || got > bytes) return FAILED(hr) ? hr : QK_E_FILEREAD;
    p += got;
    bytes -= got;
  }
  return S_OK;
}

// Skips by reading into a scratch buffer, not by seeking: the unknown-chunk stream answers
// E_NOTIMPL to a relative seek, and reading also notices a stream that ends too early. 10000 bytes
// take reads of 4096, 4096 and 1808.
HRESULT SkipMetaStream(IStream* s, ULONGLONG bytes) {
  BYTE scratch[4096];
  while (bytes) {
    const ULONG step = ULONG(std::min<ULONGLONG>(bytes, sizeof scratch));
    QK_TRY(ReadMetaStream(s, scratch, step));
    bytes -= step;
  }
  return S_OK;
}

namespace {

using Bytes = std::vector<BYTE>;

// Labels kept per cue (bytes of UTF-16 with the terminator).
constexpr DWORD kMaxLabelBytes = 2048;
// Bytes of text of one CD track (both texts with their terminators).
constexpr DWORD kMaxTrackTextBytes = 4096;
// Limit for one summary text in a Wave64 file. A longer text is refused with E_INVALIDARG, not
// shortened as cue labels are.
constexpr DWORD kMaxSummaryTextBytes = 2048;

// `bytes` bytes appended to `out`, read in pieces so that a stream that claims more than it holds
// fails before much memory is taken.
HRESULT ReadGrow(IStream* s, ULONGLONG bytes, Bytes* out) {
  // Appends after what the buffer already holds, so callers can read straight into a chunk under
  // construction. After a failure the buffer still has the enlarged size, and its contents must be
  // dropped.
  while (bytes) {
    const size_t step = size_t(std::min<ULONGLONG>(bytes, 65536));
    const size_t at = out->size();
    out->resize(at + step);
    QK_TRY(ReadMetaStream(s, out->data() + at, ULONG(step)));
    bytes -= step;
  }
  return S_OK;
}

HRESULT MetawriteRewind(IStream* s) {
  LARGE_INTEGER zero{};
  return s->Seek(zero, STREAM_SEEK_SET, nullptr);
}

// The stream's header, read from its start.
HRESULT StreamHeader(IStream* s, tQKMETASTREAMHEADER* header) {
  // Rewinding first lets a caller pass a stream that has already been partly read.
  QK_TRY(MetawriteRewind(s));
  return ReadMetaStream(s, header, sizeof *header);
}

// One item of an enumerator stream: its header checked, then reads that must stay inside it.
class Item {
 public:
  // The stream is borrowed, not released here. The remaining count starts at 0, so the first Next
  // has nothing to pass over and reads the first item header straight away.
  explicit Item(IStream* s) : s_(s) {}
  HRESULT Next() {
    // Leftover bytes of the previous item are passed over first, so a writer may stop reading an
    // item at any point. After the last item no Next follows, which is why many writers call
    // Finish themselves: a last item that is cut short is then noticed too.
    QK_TRY(Finish());
    tQKMETAITEMHEADER h{};
    QK_TRY(ReadMetaStream(s_, &h, sizeof h));
    if (h.cbHeader != QKMETA_HEADER_SIZE || h.dwVersion != QKMETA_VERSION) return QK_E_FILEREAD;
    left_ = h.cbData;
    return S_OK;
  }
  DWORD left() const { return left_; }
  HRESULT Take(void* out, DWORD bytes) {
    // A record that claims more than its item holds fails here. Without this test the read would
    // run on into the header of the next item.
    if (bytes > left_) return QK_E_FILEREAD;
    left_ -= bytes;
    return ReadMetaStream(s_, out, bytes);
  }
  HRESULT TakeGrow(ULONGLONG bytes, Bytes* out) {
    if (bytes > left_) return QK_E_FILEREAD;
    left_ -= DWORD(bytes);
    return ReadGrow(s_, bytes, out);
  }
  // Passes over what is left of the item.
  HRESULT Finish() {
    // The count is cleared before the skip, so the item counts as used up even when the skip
    // fails.
    const DWORD n = left_;
    left_ = 0;
    return SkipMetaStream(s_, n);
  }

 private:
  IStream* s_;
  DWORD left_ = 0;
};

// A UTF-16 text of raw bytes: up to its first terminator, at most `maxChars` characters.
std::u16string TextOf(const Bytes& raw, size_t maxChars) {
  std::u16string t;
  // Requiring two bytes per step ignores an odd byte at the end. The characters are put together
  // low byte first, so 41 00 becomes 0041.
  for (size_t i = 0; i + 1 < raw.size() && t.size() < maxChars; i += 2) {
    const char16_t c = char16_t(raw[i] | raw[i + 1] << 8);
    if (!c) break;
    t.push_back(c);
  }
  return t;
}

// A label of `bytes` raw bytes: its text, at most kMaxLabelBytes with the terminator.
std::u16string LabelOf(const Bytes& raw) { return TextOf(raw, kMaxLabelBytes / 2 - 1); }

std::string Ansi(const std::u16string& text) {
  if (text.empty()) return std::string();
  const LPCWSTR w = reinterpret_cast<LPCWSTR>(text.c_str());
  // With a length of -1 the conversion includes the terminator in its count, so a result of 1 is
  // an empty text and 0 a failure; both give an empty string. For "Hi" the count is 3, and the
  // final resize cuts the terminator off again, leaving 2.
  const int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// ---- building chunks --------------------------------------------------------------------------------

void Add16(Bytes& b, WORD v) {
  // Written byte by byte, low byte first: 0x1234 becomes 34 12. The Be variants below write 12 34,
  // the order AIFF needs.
  b.push_back(BYTE(v));
  b.push_back(BYTE(v >> 8));
}
void Add32(Bytes& b, DWORD v) {
  for (int i = 0; i < 4; ++i) b.push_back(BYTE(v >> (8 * i)));
}
void Add64(Bytes& b, ULONGLONG v) {
  for (int i = 0; i < 8; ++i) b.push_back(BYTE(v >> (8 * i)));
}
void AddBe16(Bytes& b, WORD v) {
  b.push_back(BYTE(v >> 8));
  b.push_back(BYTE(v));
}
void AddBe32(Bytes& b, DWORD v) {
  for (int i = 3; i >= 0; --i) b.push_back(BYTE(v >> (8 * i)));
}
// The source must lie outside the buffer being filled, because the insertion can move that
// buffer's storage.
void Raw(Bytes& b, const void* p, size_t n) {
  const auto* c = static_cast<const BYTE*>(p);
  b.insert(b.end(), c, c + n);
}
// Adds the terminator itself, so a length field for the text has to count one character more than
// the string has.
void Utf16(Bytes& b, const std::u16string& t) {
  for (char16_t c : t) Add16(b, WORD(c));
  Add16(b, 0);
}

// A chunk being built: opened with its id (the kind's GUID in Wave64), closed with its padding
// and size field.
class ChunkBuilder {
 public:
  // Remembers the chunk's start as an offset, because the buffer may move as it grows. The size
  // field is written as 0 and stays so until Close is called. Chunks can be nested in one buffer
  // if the inner one is closed before the outer one.
  ChunkBuilder(Bytes& b, Form form, DWORD id, const GUID* type) : b_(b), form_(form), at_(b.size()) {
    if (form == Form::Wave64) {
      Raw(b, type, 16);
      Add64(b, 0);
    } else if (form == Form::Aiff) {
      AddBe32(b, id);
      AddBe32(b, 0);
    } else {
      Add32(b, id);
      Add32(b, 0);
    }
  }
  // `exact`: the size field holds the data size before the pad (RIFF unknown chunks, sub-chunks).
  void Close(bool exact = false) {
    const size_t header = form_ == Form::Wave64 ? 24 : 8;
    // Everything added to the buffer since the constructor counts as this chunk's data, so Close
    // must come before anything else is appended.
    const size_t data = b_.size() - at_ - header;
    // Wave64 pads the data to a multiple of 8, the other forms to an even size. In Wave64 the size
    // field also counts the 24 header bytes: 10 data bytes are padded to 16 and give a field of
    // 40. With 5 data bytes AIFF stores 5, and RIFF stores 6, or 5 when exact is set; both occupy
    // 6.
    const size_t padded = form_ == Form::Wave64 ? (data + 7) / 8 * 8 : data + (data & 1);
    b_.resize(at_ + header + padded, 0);
    if (form_ == Form::Wave64) {
      PutLe64(b_.data() + at_ + 16, padded + 24);
    } else if (form_ == Form::Aiff) {
      PutBe32(b_.data() + at_ + 4, DWORD(data));
    } else {
      PutLe32(b_.data() + at_ + 4, DWORD(exact ? data : padded));
    }
  }

 private:
  Bytes& b_;
  Form form_;
  // Offset of the chunk's first header byte within the buffer.
  size_t at_;
};

// ---- the end of the body -----------------------------------------------------------------------------

const Container& ContainerOf(Form form) {
  return form == Form::Wave64 ? kW64Container : form == Form::Aiff ? kIffContainer : kRiffContainer;
}

// Moves to where chunks added to the form go (the shared rule of ReadFormLayout: after the
// samples of an unfinished recording, whose data chunk is given its size, or refused when the form
// claims bytes the file lacks); a missing pad byte of the last chunk is added. *end receives the
// offset.
HRESULT SeekBodyEnd(HANDLE file, Form form, ULONGLONG* end) {
  FormLayout layout;
  QK_TRY(ReadFormLayout(file, ContainerOf(form), &layout));
  // The form is accepted or refused before the first write below, so a refusal comes before any of
  // the corrections reach the file.
  QK_TRY(layout.Appendable());
  for (const Edit& e : layout.fixes)
    if (!SeekTo(file, LONGLONG(e.at)) || !WriteExact64(file, e.bytes.data(), e.bytes.size())) return QK_E_FILEWRITE;
  if (layout.end > layout.length &&
      (!SeekTo(file, LONGLONG(layout.length)) || !WriteZeros(file, layout.end - layout.length)))
    return QK_E_FILEWRITE;
  *end = layout.end;
  return SeekTo(file, LONGLONG(layout.end)) ? S_OK : QK_E_FILEREAD;
}

// Writes the body's size field.
HRESULT SetBodyField(HANDLE file, Form form, ULONGLONG value) {
  // The Wave64 size field follows the 16-byte id of the form, the RIFF and AIFF one the 4-byte id.
  // The file position is put back afterwards, so callers can go on from where they were.
  if (form == Form::Wave64) {
    BYTE b[8];
    PutLe64(b, value);
    const LONGLONG at = Tell(file);
    return SeekTo(file, 16) && WriteExact(file, b, 8) && SeekTo(file, at) ? S_OK : QK_E_FILEWRITE;
  }
  if (value > 0xFFFFFFF7ull) return QK_E_MAXFILESIZE;
  const LONGLONG at = Tell(file);
  QK_TRY(WriteU32At(file, 4, form == Form::Aiff, DWORD(value)));
  return SeekTo(file, at) ? S_OK : QK_E_FILEWRITE;
}

// A data chunk that ends the file needs no pad, and readers that take every byte after its header
// for audio (libsndfile among them) would read the pad as frames: the pad that the appended chunks
// needed before them is cut again once the data chunk is last.
HRESULT TrimDataPad(HANDLE file) {
  ChunkIndex index;
  QK_TRY(index.Build(file, true));
  const ChunkIndex::Entry* data = nullptr;
  // A file without a data chunk has nothing to trim, which counts as success.
  if (index.Find(&QK_W64_DATA, &data) != S_OK) return S_OK;
  // The end of the audio is worked out without its padding. A data chunk at 104 with 1001 bytes
  // ends at 1129, while the padded file is 1136 bytes long; the 7 extra bytes are cut and the
  // form's size becomes 1129.
  const ULONGLONG dataEnd = data->at + 24 + data->size;
  const LONGLONG length = Length(file);
  // Only a gap of 1 to 7 bytes behind a data chunk that is the last entry is taken for padding. A
  // larger gap, no gap or a chunk after the data leaves the file as it is.
  if (length < 0 || dataEnd >= ULONGLONG(length) || ULONGLONG(length) - dataEnd >= 8 ||
      &index.entries().back() != data)
    return S_OK;
  // SetEndOfFile cuts at the current position, so the seek has to come first.
  if (!SeekTo(file, LONGLONG(dataEnd)) || !SetEndOfFile(file)) return QK_E_FILEWRITE;
  return SetBodyField(file, Form::Wave64, dataEnd);
}

// Wave64 readers (libsndfile among them) take every byte after the data chunk for audio: chunks
// appended after it move in front of it (the `written` bytes at `end`, the old end of the body).
HRESULT MoveBeforeData(HANDLE file, ULONGLONG end, ULONGLONG written) {
  ChunkIndex index;
  QK_TRY(index.Build(file, true));
  const ChunkIndex::Entry* data = nullptr;
  // Nothing needs to move when there is no data chunk or when it does not start before the added
  // bytes.
  if (index.Find(&QK_W64_DATA, &data) != S_OK || data->at >= end) return S_OK;
  const ULONGLONG at = data->at;
  Bytes moved;
  moved.resize(size_t(written));
  // The added chunks are taken into memory before the file is cut, since the cut destroys them on
  // disk. The size field then goes back to the old end, so that the form matches the shortened
  // file again when RewriteTail puts the chunks in at the data chunk's offset.
  if (!SeekTo(file, LONGLONG(end)) || !ReadExact64(file, moved.data(), written)) return QK_E_FILEREAD;
  if (!SeekTo(file, LONGLONG(end)) || !SetEndOfFile(file)) return QK_E_FILEWRITE;
  QK_TRY(SetBodyField(file, Form::Wave64, end));
  QK_TRY(RewriteTail(file, kW64Container, at, 0, moved.data(), written));
  return TrimDataPad(file);
}

// Runs `write` (which writes at the position and tells how many bytes) at the end of the body and
// grows the size field by what it wrote.
template <class Write>
HRESULT AtBodyEnd(HANDLE file, Form form, Write write) {
  ULONGLONG end = 0;
  QK_TRY(SeekBodyEnd(file, form, &end));
  ULONGLONG written = 0;
  // The size field is changed only after the callback has succeeded. If writing fails, the field
  // still describes the old body, and the bytes behind it are not part of the form.
  QK_TRY(write(&written));
  const Container& kind = ContainerOf(form);
  // Compared by subtraction, because end + written could wrap around and then pass the limit.
  if (end > kind.maxEnd || written > kind.maxEnd - end) return QK_E_MAXFILESIZE;
  QK_TRY(kind.writeEnd(file, end + written));
  if (!SeekTo(file, LONGLONG(end + written))) return QK_E_FILEWRITE;
  // The move needs the old end and the byte count, so it runs last, once the file is consistent
  // with the chunks at its end.
  return form == Form::Wave64 && written ? MoveBeforeData(file, end, written) : S_OK;
}

HRESULT Append(HANDLE file, Form form, const Bytes& chunks) {
  // No chunks means no access to the file at all, not even the corrections that SeekBodyEnd can
  // make.
  if (chunks.empty()) return S_OK;
  return AtBodyEnd(file, form, [&](ULONGLONG* written) {
    if (form != Form::Wave64 && chunks.size() > 0xFFFFFFF7ull) return QK_E_MAXFILESIZE;
    if (!WriteExact64(file, chunks.data(), chunks.size())) return QK_E_FILEWRITE;
    *written = chunks.size();
    return S_OK;
  });
}

// Negative values pass as well. The length -1 of a plain marker relies on this: it must not push
// the cue out of the "cue " chunk.
bool FitsU32(LONGLONG v) { return v <= 0xFFFFFFFFll; }

// ---- cues -------------------------------------------------------------------------------------------

struct Cue {
  DWORD id;
  LONGLONG start;
  LONGLONG length;  // negative: a marker
  std::u16string label;
};

// "cue " of the cues that fit 32 bits, "qk01" of all when one does not, LIST "adtl" of regions
// and labels (RIFF); the cue chunk in the "qk01" layout (Wave64).
Bytes BuildCues(Form form, const std::vector<Cue>& cues, bool withQk01) {
  Bytes b;
  if (form == Form::Wave64) withQk01 = true;
  bool anyLong = form == Form::Wave64, adtl = false;
  if (form == Form::Riff) {
    ChunkBuilder c(b, form, QkRiffId("cue "), nullptr);
    // The count is not known yet, because cues beyond 32 bits are left out, so a placeholder is
    // written and filled in afterwards through its offset. Of three cues, one starting at frame
    // 5000000000, two go into "cue ", with 4 + 2 * 24 = 52 data bytes, and "qk01" then carries all
    // three.
    const size_t countAt = b.size();
    Add32(b, 0);
    DWORD written = 0;
    for (const Cue& q : cues) {
      if (q.length >= 0 || !q.label.empty()) adtl = true;
      if (!FitsU32(q.start) || !FitsU32(q.length)) {
        anyLong = true;
        continue;
      }
      Add32(b, q.id);
      Add32(b, DWORD(q.start));
      Add32(b, QkRiffId("data"));
      Add32(b, 0);
      Add32(b, 0);
      Add32(b, DWORD(q.start));
      ++written;
    }
    PutLe32(b.data() + countAt, written);
    c.Close();
  }
  // A caller that passes false for withQk01 in a RIFF file must already have brought its values
  // into 32 bits, since a cue skipped above would otherwise lose its position.
  if (anyLong && withQk01) {
    ChunkBuilder c(b, form, QkRiffId("qk01"), &QKMETATYPE_CUES);
    Add32(b, DWORD(cues.size()));
    for (const Cue& q : cues) {
      Add32(b, q.id);
      Add32(b, 0);
      Add64(b, ULONGLONG(q.start));
      // A marker is stored with a length of all ones, so that a region of length 0 stays
      // distinguishable from it.
      Add64(b, q.length < 0 ? ~0ull : ULONGLONG(q.length));
      // The byte count includes the terminator. The fixed part of a record is 32 bytes, so a cue
      // labelled "Hi" takes 32 + 6 = 38.
      Add32(b, DWORD((q.label.size() + 1) * 2));
      Add32(b, 0);
      Utf16(b, q.label);
    }
    c.Close();
  }
  if (adtl) {
    // The list is opened before its sub-chunks and closed after them, because its size is measured
    // from the buffer's end. Regions come first, then labels, each tied to its cue by the id.
    ChunkBuilder list(b, form, QkRiffId("LIST"), nullptr);
    Add32(b, QkRiffId("adtl"));
    for (const Cue& q : cues) {
      if (q.length < 0) continue;
      ChunkBuilder sub(b, form, QkRiffId("ltxt"), nullptr);
      Add32(b, q.id);
      Add32(b, DWORD(ULONGLONG(q.length)));
      Add32(b, QkRiffId("rgn "));
      // These two zeros stand for the four 16-bit fields of an "ltxt" chunk: country, language,
      // dialect and code page.
      Add32(b, 0);
      Add32(b, 0);
      sub.Close(true);
    }
    for (const Cue& q : cues) {
      if (q.label.empty()) continue;
      ChunkBuilder sub(b, form, QkRiffId("labl"), nullptr);
      Add32(b, q.id);
      const std::string text = Ansi(q.label);
      Raw(b, text.data(), text.size());
      b.push_back(0);
      // The size leaves the pad out, so that a reader can tell the text's length. "Hi" gives 4 + 3
      // = 7 in the size field, and one zero byte follows to keep the next sub-chunk on an even
      // offset.
      sub.Close(true);
    }
    list.Close();
  }
  return b;
}

HRESULT WriteCues(HANDLE file, Form form, IStream* s) {
  tQKMETASTREAMHEADER h{};
  QK_TRY(StreamHeader(s, &h));
  // A stream without items leaves the file untouched; it does not remove cues that are already
  // there.
  if (h.dwCount == 0) return S_OK;
  std::vector<Cue> cues;
  Item item(s);
  for (DWORD i = 0; i < h.dwCount; ++i) {
    QK_TRY(item.Next());
    QKMETA_CUE_TAG r{};
    QK_TRY(item.Take(&r, sizeof r));
    // Each negative length becomes -1, so the rest of the code has one form of plain marker to
    // deal with.
    Cue q{r.dwCueId, r.llStart, r.llLength < 0 ? -1 : r.llLength, {}};
    // The label lies inside the item; what is kept of it is read, the rest passed over.
    if (r.cbLabel > item.left()) return QK_E_FILEREAD;
    Bytes raw;
    // A label of 5000 bytes is read up to 2048, and the other 2952 are passed over by the next
    // call of Next or Finish. The text kept is at most 1023 characters.
    QK_TRY(item.TakeGrow(std::min(r.cbLabel, kMaxLabelBytes), &raw));
    q.label = LabelOf(raw);
    cues.push_back(std::move(q));
  }
  QK_TRY(item.Finish());
  return Append(file, form, BuildCues(form, cues, true));
}

// The marker stream of a file reader: 12-byte header, then markers without item headers.
HRESULT WriteMarkers(HANDLE file, Form form, IStream* s, DWORD rate) {
  QK_TRY(MetawriteRewind(s));
  DWORD head[3];
  if (FAILED(ReadMetaStream(s, head, sizeof head))) return S_OK;  // no header: nothing to write
  if (head[2] == 0) return S_OK;
  std::vector<Cue> cues;
  // The markers follow one another without item headers, so nothing bounds a record except the
  // stream's end; each field and label has to be consumed exactly to reach the next marker.
  for (DWORD i = 0; i < head[2]; ++i) {
    QKMETA_MARKER_TAG m{};
    QK_TRY(ReadMetaStream(s, &m, sizeof m));
    const LONGLONG start = FramesFromNano(m.llStart, rate);
    LONGLONG length = -1;
    if (m.bRegion) {
      LONGLONG endNano;
      // An end beyond the 64-bit range is held at its limit in the direction of the length,
      // instead of wrapping to the other sign.
      if (__builtin_add_overflow(m.llStart, m.llLength, &endNano)) endNano = m.llLength > 0 ? LLONG_MAX : LLONG_MIN;
      // The length is the difference of the converted ends, so that neighbouring regions meet
      // without a rounding gap. At 10000 frames per second a region from 1400 with length 1400
      // runs from frame 1 to frame 3, giving 2; converting the length alone would give 1. The
      // lower limit of 0 keeps a region from turning into a marker.
      length = std::max<LONGLONG>(FramesFromNano(endNano, rate) - start, 0);
    }
    // Markers have no ids of their own, so they are numbered here, from 0 in Wave64 and from 1 in
    // RIFF.
    Cue q{form == Form::Wave64 ? i : i + 1, start, length, {}};
    Bytes raw;
    const DWORD keep = std::min(m.cbLabel, kMaxLabelBytes);
    QK_TRY(ReadGrow(s, keep, &raw));
    // There is no Item to pass over the unread part of a long label, so it is skipped here;
    // otherwise the next marker would be read from the middle of the text.
    QK_TRY(SkipMetaStream(s, m.cbLabel - keep));
    q.label = LabelOf(raw);
    cues.push_back(std::move(q));
  }
  if (form == Form::Riff) {
    // Positions and lengths of the marker form always go into "cue " and "adtl" (low 32 bits).
    for (Cue& q : cues) {
      // After this cut each cue passes the 32-bit test in BuildCues. That is needed because no
      // "qk01" chunk is written for RIFF markers that could carry a skipped one.
      q.start = LONGLONG(DWORD(q.start));
      if (q.length >= 0) q.length = LONGLONG(DWORD(q.length));
    }
  }
  return Append(file, form, BuildCues(form, cues, form == Form::Wave64));
}

// ---- playlists and sampler data -------------------------------------------------------------------

HRESULT WritePlaylist(HANDLE file, Form form, IStream* s) {
  tQKMETASTREAMHEADER h{};
  QK_TRY(StreamHeader(s, &h));
  if (h.dwCount == 0) return S_OK;
  std::vector<QKMETA_PLAYLIST_TAG> records;
  Item item(s);
  for (DWORD i = 0; i < h.dwCount; ++i) {
    QK_TRY(item.Next());
    QKMETA_PLAYLIST_TAG r{};
    QK_TRY(item.Take(&r, sizeof r));
    records.push_back(r);
  }
  QK_TRY(item.Finish());
  Bytes b;
  bool anyLong = form == Form::Wave64;
  if (form == Form::Riff) {
    ChunkBuilder c(b, form, QkRiffId("plst"), nullptr);
    const size_t countAt = b.size();
    Add32(b, 0);
    DWORD written = 0;
    for (const QKMETA_PLAYLIST_TAG& r : records) {
      if (!FitsU32(LONGLONG(r.ullLength))) {
        // One length beyond 32 bits is enough to add the "qk02" chunk, which then repeats all
        // records, including those that "plst" already holds, so that a reader can use it alone.
        anyLong = true;
        continue;
      }
      Add32(b, r.dwCueId);
      Add32(b, DWORD(r.ullLength));
      Add32(b, r.dwRepeat);
      ++written;
    }
    PutLe32(b.data() + countAt, written);
    c.Close();
  }
  if (anyLong) {
    ChunkBuilder c(b, form, QkRiffId("qk02"), &QKMETATYPE_PLAYLIST);
    Add32(b, DWORD(records.size()));
    for (const QKMETA_PLAYLIST_TAG& r : records) Raw(b, &r, sizeof r);
    c.Close();
  }
  return Append(file, form, b);
}

// The first item of a sampler stream: its head, loops and sampler data.
struct Sampler {
  QKMETA_SAMPLER_TAG head{};
  std::vector<QKMETA_SAMPLELOOP_TAG> loops;
  Bytes data;
};

// Reads the sampler item; `maxLoops` limits the loops kept (the others are passed over). S_FALSE
// for a stream without items.
HRESULT ReadSampler(IStream* s, Sampler* out, DWORD maxLoops, bool withData) {
  tQKMETASTREAMHEADER h{};
  QK_TRY(StreamHeader(s, &h));
  if (h.dwCount == 0) return S_FALSE;
  Item item(s);
  QK_TRY(item.Next());
  QK_TRY(item.Take(&out->head, sizeof out->head));
  // A loop count larger than the item can hold ends in QK_E_FILEREAD from Take. A caller that
  // wants the data as well must let maxLoops cover all loops, since the data is read from directly
  // behind the last loop taken.
  for (DWORD i = 0; i < out->head.cSampleLoops && i < maxLoops; ++i) {
    QKMETA_SAMPLELOOP_TAG loop{};
    QK_TRY(item.Take(&loop, sizeof loop));
    out->loops.push_back(loop);
  }
  if (withData) QK_TRY(item.TakeGrow(out->head.cbSamplerData, &out->data));
  return S_OK;
}

HRESULT WriteSampler(HANDLE file, Form form, IStream* s) {
  Sampler sm;
  const HRESULT hr = ReadSampler(s, &sm, 0xFFFFFFFFu, true);
  // S_FALSE means a stream without items, which is success with nothing to write.
  if (hr != S_OK) return FAILED(hr) ? hr : S_OK;
  Bytes b;
  ChunkBuilder c(b, form, QkRiffId("smpl"), &QKMETATYPE_SAMPLER);
  const size_t headAt = b.size();
  // The head goes out as it came, and its loop count is corrected further down, since loops that
  // do not fit RIFF's 32-bit fields are left out.
  Raw(b, &sm.head, sizeof sm.head);
  DWORD written = 0;
  for (const QKMETA_SAMPLELOOP_TAG& l : sm.loops) {
    if (form == Form::Wave64) {
      // Wave64 keeps the 32-byte record with 64-bit positions; the RIFF branch writes the 24-byte
      // form of the "smpl" chunk.
      Raw(b, &l, sizeof l);
    } else {
      if (!FitsU32(l.llStart) || !FitsU32(l.llLength)) continue;
      Add32(b, l.dwIdentifier);
      Add32(b, l.dwType);
      Add32(b, DWORD(l.llStart));
      // RIFF stores the last frame that is played, not the length: a loop from 100 with 50 frames
      // ends at 149.
      Add32(b, DWORD(l.llStart) + DWORD(l.llLength) - 1);
      Add32(b, l.dwFraction);
      Add32(b, l.dwPlayCount);
    }
    ++written;
  }
  PutLe32(b.data() + headAt + offsetof(QKMETA_SAMPLER_TAG, cSampleLoops), written);
  Raw(b, sm.data.data(), sm.data.size());
  c.Close();
  return Append(file, form, b);
}

// AIFF: "INST" with the first two loops as sustain and release loop, "MARK" with their markers.
HRESULT WriteAiffLoops(HANDLE file, IStream* s) {
  Sampler sm;
  const HRESULT hr = ReadSampler(s, &sm, 2, false);
  if (hr != S_OK) return FAILED(hr) ? hr : S_OK;
  // A loop that AIFF positions (32 bits) cannot hold is left out, with its markers.
  auto usable = [&](size_t k) {
    // Both loop slots are always asked about, even when the stream has fewer loops. The sum of
    // start and length is checked by subtraction, so it cannot overflow, and the end marker is
    // certain to fit 32 bits as well.
    if (k >= sm.loops.size()) return false;
    const QKMETA_SAMPLELOOP_TAG& l = sm.loops[k];
    return l.llStart >= 0 && l.llLength >= 0 && l.llStart <= 0xFFFFFFFFll - l.llLength;
  };
  Bytes b;
  ChunkBuilder inst(b, Form::Aiff, QkIffId("INST"), nullptr);
  b.push_back(BYTE(sm.head.dwMIDIUnityNote));  // base note
  for (BYTE v : {0, 0, 127, 0, 127}) b.push_back(v);  // detune, low/high note, low/high velocity
  AddBe16(b, 0);                                       // gain
  for (size_t k = 0; k < 2; ++k) {
    const bool use = usable(k);
    // In AIFF play mode 0 means no looping, so the loop type is shifted by one: forward 0 becomes
    // 1 and alternating 1 becomes 2.
    AddBe16(b, use ? WORD(sm.loops[k].dwType + 1) : 0);
    // Loop k refers to the marker ids 2k and 2k + 1. The "MARK" chunk below hands out the same
    // numbers, so the two places must change together.
    AddBe16(b, use ? WORD(2 * k) : 0);
    AddBe16(b, use ? WORD(2 * k + 1) : 0);
  }
  inst.Close();
  ChunkBuilder mark(b, Form::Aiff, QkIffId("MARK"), nullptr);
  const size_t countAt = b.size();
  AddBe16(b, 0);
  WORD markers = 0;
  static const char kBegin[] = "beg loop", kEnd[] = "end loop";
  for (size_t k = 0; k < 2; ++k) {
    if (!usable(k)) continue;
    const QKMETA_SAMPLELOOP_TAG& l = sm.loops[k];
    for (int e = 0; e < 2; ++e) {
      AddBe16(b, WORD(2 * k + e));
      // An AIFF marker lies between two frames, so the end is start plus length without the
      // subtraction that "smpl" needs: 100 with 50 frames gives markers at 100 and 150.
      AddBe32(b, DWORD(e ? l.llStart + l.llLength : l.llStart));
      // The name is a counted string: a length byte of 8, the eight characters and a zero that
      // makes the whole even, 10 bytes in all.
      b.push_back(8);
      Raw(b, e ? kEnd : kBegin, 8);
      b.push_back(0);
      ++markers;
    }
  }
  b[countAt] = BYTE(markers >> 8);
  b[countAt + 1] = BYTE(markers);
  mark.Close();
  return Append(file, Form::Aiff, b);
}

// ---- the kinds carried as records -------------------------------------------------------------------

// One record of up to `size` bytes (Scott, stretch and beat-map information).
HRESULT WriteSingle(HANDLE file, Form form, IStream* s, DWORD id, const GUID* type, DWORD size) {
  tQKMETASTREAMHEADER h{};
  QK_TRY(StreamHeader(s, &h));
  if (h.dwCount == 0) return S_OK;
  Item item(s);
  QK_TRY(item.Next());
  Bytes b;
  ChunkBuilder c(b, form, id, type);
  // The record is added directly behind the chunk header. An item longer than size is cut and a
  // shorter one gives a shorter chunk, neither being an error.
  QK_TRY(item.TakeGrow(std::min(size, item.left()), &b));
  c.Close();
  return Append(file, form, b);
}

// A count and fixed-size records (beat markers, detected beats, beat-map markers, triggers).
HRESULT WriteCounted(HANDLE file, Form form, IStream* s, DWORD id, const GUID* type, DWORD size) {
  tQKMETASTREAMHEADER h{};
  QK_TRY(StreamHeader(s, &h));
  if (h.dwCount == 0) return S_OK;
  Bytes b;
  ChunkBuilder c(b, form, id, type);
  // The count can be written at once because no record is ever left out: an item shorter than size
  // fails the whole call, and extra bytes of a longer one are passed over. Three records of 12
  // bytes give 4 + 36 = 40 data bytes.
  Add32(b, h.dwCount);
  Item item(s);
  for (DWORD i = 0; i < h.dwCount; ++i) {
    QK_TRY(item.Next());
    QK_TRY(item.TakeGrow(size, &b));
  }
  QK_TRY(item.Finish());
  c.Close();
  return Append(file, form, b);
}

HRESULT DeleteCdInfo(HANDLE file, Form form) {
  // Each round removes one chunk (or turns it into a filler that the next find passes over).
  for (int round = 0; round < 65536; ++round) {
    HRESULT hr;
    if (form == Form::Wave64) {
      ULONGLONG removed = 0;
      hr = riff64_DeleteChunk(file, &QKMETATYPE_CDINFO, &removed);
    } else {
      DWORD removed = 0;
      hr = riff_DeleteChunk(file, QkRiffId("CDif"), &removed, 0);
    }
    // Not found is the normal way out, also for a file that never had such a chunk. The limit on
    // the rounds keeps the loop finite in any case.
    if (hr == QK_E_NOTFOUND) return S_OK;
    QK_TRY(hr);
  }
  return S_OK;
}

HRESULT WriteCdInfo(HANDLE file, Form form, IStream* s) {
  tQKMETASTREAMHEADER h{};
  QK_TRY(StreamHeader(s, &h));
  if (h.dwCount == 0) return S_OK;
  Item item(s);
  QK_TRY(item.Next());
  BYTE record[68];
  QK_TRY(item.Take(record, sizeof record));
  // A second field of all ones is a request to remove the CD information, so the record itself is
  // not written.
  if (Le32(record + 4) == 0xFFFFFFFFu) return DeleteCdInfo(file, form);
  Bytes b;
  ChunkBuilder c(b, form, QkRiffId("CDif"), &QKMETATYPE_CDINFO);
  Raw(b, record, sizeof record);
  c.Close();
  return Append(file, form, b);
}

HRESULT WriteCdTracks(HANDLE file, Form form, IStream* s) {
  tQKMETASTREAMHEADER h{};
  QK_TRY(StreamHeader(s, &h));
  if (h.dwCount == 0) return S_OK;
  Bytes b;
  ChunkBuilder c(b, form, QkRiffId("qk04"), &QKMETATYPE_CDTRACKS);
  Add32(b, h.dwCount);
  Item item(s);
  for (DWORD i = 0; i < h.dwCount; ++i) {
    QK_TRY(item.Next());
    QKMETA_CDTRACK_TAG t{};
    QK_TRY(item.Take(&t, sizeof t));
    Bytes raw1, raw2;
    QK_TRY(item.TakeGrow(t.cbFirstText, &raw1));
    QK_TRY(item.TakeGrow(t.cbSecondText, &raw2));
    // At most 4096 bytes of text per track, each text with its terminator.
    const std::u16string first = TextOf(raw1, kMaxTrackTextBytes / 2 - 2);
    // The second text gets what the first one leaves. With 2000 characters in the first, 46
    // remain, and both with their terminators take (2001 + 47) * 2 = 4096 bytes.
    const std::u16string second = TextOf(raw2, kMaxTrackTextBytes / 2 - first.size() - 2);
    Add32(b, t.dwTrackValue);
    Add32(b, 0);
    Raw(b, t.trackData, sizeof t.trackData);
    Add32(b, t.dwFlags & 7u);
    // Once a zero is met, the rest of the field is written as zeros, so nothing that stood behind
    // the terminator reaches the file. The 13th character is always zero, which leaves 12 usable.
    for (size_t k = 0, ended = 0; k < 13; ++k) {
      if (k == 12 || !t.code[k]) ended = 1;
      Add16(b, ended ? 0 : WORD(t.code[k]));
    }
    // Two filler bytes after the 26 bytes of the code bring the fixed part of a track to 64 bytes
    // and the fields that follow to a multiple of 4.
    Add16(b, 0);
    Add32(b, DWORD((first.size() + 1) * 2));
    Add32(b, DWORD((second.size() + 1) * 2));
    Utf16(b, first);
    Utf16(b, second);
  }
  QK_TRY(item.Finish());
  c.Close();
  return Append(file, form, b);
}

HRESULT WriteKeyframes(HANDLE file, Form form, IStream* s) {
  tQKMETASTREAMHEADER h{};
  QK_TRY(StreamHeader(s, &h));
  if (h.dwCount == 0) return S_OK;
  Bytes b;
  ChunkBuilder c(b, form, QkRiffId("qk03"), &QKMETATYPE_KEYFRAMELOC);
  // This chunk begins with the stream's own 28-byte header, so the count inside it serves as the
  // record count.
  Raw(b, &h, sizeof h);
  Item item(s);
  for (DWORD i = 0; i < h.dwCount; ++i) {
    QK_TRY(item.Next());
    DWORD sizes[2];
    QK_TRY(item.Take(sizes, sizeof sizes));
    // A record shorter than its two size fields is refused.
    if (sizes[0] < 8) return QK_E_FILEREAD;
    Raw(b, sizes, sizeof sizes);
    // The two size fields are already read and count towards the header size, hence the 8 taken
    // off: sizes 24 and 0 leave 16 bytes. The sum is made in 64 bits, so two large sizes cannot
    // wrap to a small number and pass the check.
    QK_TRY(item.TakeGrow(ULONGLONG(sizes[0]) + sizes[1] - 8, &b));
  }
  QK_TRY(item.Finish());
  c.Close();
  return Append(file, form, b);
}

// ---- summaries and display lists ---------------------------------------------------------------------

struct SummaryText {
  DWORD id;
  Bytes text;  // UTF-16 bytes as they came
};

template <class Take>
HRESULT ReadSummaryRecord(Take take, SummaryText* out) {
  // The caller supplies the reading step, so the same code serves records inside items and records
  // that follow one another directly. That step appends to a buffer, so the text buffer first
  // holds the head and has to be emptied before the text is read into it.
  QKMETA_SUM_TAG head{};
  QK_TRY(take(sizeof head, &out->text));
  std::memcpy(&head, out->text.data(), sizeof head);
  out->text.clear();
  out->id = head.dwMetaId;
  return take(head.cbData, &out->text);
}

HRESULT WriteSummaryTexts(HANDLE file, Form form, const std::vector<SummaryText>& texts) {
  if (form == Form::Wave64) {
    Bytes b;
    ChunkBuilder c(b, form, 0, &QKMETATYPE_SUMMARY);
    Add32(b, DWORD(texts.size()));
    for (const SummaryText& t : texts) {
      // The check comes before Append, so one text that is too long leaves the file unchanged,
      // even if others were acceptable.
      if (t.text.size() > kMaxSummaryTextBytes) return E_INVALIDARG;
      Add32(b, t.id);
      Add32(b, DWORD(t.text.size()));
      Raw(b, t.text.data(), t.text.size());
    }
    c.Close();
    return Append(file, form, b);
  }
  _summarylisttag list{};
  HRESULT hr = S_OK;
  for (const SummaryText& t : texts) {
    const std::u16string text = TextOf(t.text, t.text.size() / 2);
    if (text.empty() || t.id == 0) continue;  // an empty text has nothing to write
    hr = QkSummary_SetItem(&list, t.id, reinterpret_cast<LPCWSTR>(text.c_str()));
    // Leaves the loop instead of the function, because the list still has to be freed below.
    if (FAILED(hr)) break;
  }
  // When each text was empty or had id 0 the list has no entries; the file is then left alone and
  // the result is success.
  if (SUCCEEDED(hr) && list.count)
    hr = AtBodyEnd(file, form, [&](ULONGLONG* written) {
      DWORD n = 0;
      const HRESULT saved = QkSummary_Save(file, &list, &n);
      *written = n;
      return saved;
    });
  QkSummary_Free(&list);
  return hr;
}

HRESULT WriteSummary(HANDLE file, Form form, IStream* s) {
  tQKMETASTREAMHEADER h{};
  QK_TRY(StreamHeader(s, &h));
  if (h.dwCount == 0) return S_OK;
  std::vector<SummaryText> texts;
  Item item(s);
  for (DWORD i = 0; i < h.dwCount; ++i) {
    QK_TRY(item.Next());
    SummaryText t{};
    // Reading through the item makes a text length that exceeds the item fail, instead of taking
    // bytes of the next record.
    QK_TRY(ReadSummaryRecord([&](ULONGLONG n, Bytes* out) { return item.TakeGrow(n, out); }, &t));
    texts.push_back(std::move(t));
  }
  QK_TRY(item.Finish());
  return WriteSummaryTexts(file, form, texts);
}

HRESULT WriteDisplist(HANDLE file, Form form, IStream* s) {
  tQKMETASTREAMHEADER h{};
  QK_TRY(StreamHeader(s, &h));
  if (h.dwCount == 0) return S_OK;
  Item item(s);
  QK_TRY(item.Next());
  _displisttag* list = displist_Create();
  if (!list) return E_OUTOFMEMORY;
  // Next has consumed only the item header, so the loader finds the list's bytes at the stream's
  // position. It reads past the item's own byte count, so the item must not be used again after
  // this.
  HRESULT hr = displist_LoadFromStream(list, s);
  if (SUCCEEDED(hr))
    hr = AtBodyEnd(file, form, [&](ULONGLONG* written) {
      if (form == Form::Wave64) return displist64_Save(file, list, written);
      DWORD n = 0;
      const HRESULT saved = displist_Save(file, list, &n);
      *written = n;
      return saved;
    });
  displist_Destroy(list);
  return hr;
}

// ---- broadcast-wave data -----------------------------------------------------------------------------

struct BwfRecord {
  // The destructor frees the record, so the early returns in WriteBwf need no cleanup of their
  // own.
  _tagQKBWF_Chunk r;
  BwfRecord() {
    QkBwfChunk_Init(&r);
    QkBwfChunk_Reset(&r);
  }
  ~BwfRecord() { QkBwfChunk_Free(&r); }
};

// The UTF-16 text of an item in the ANSI code page (at most 4096 bytes).
std::string AnsiItem(const Bytes& data) {
  std::string a = Ansi(TextOf(data, data.size() / 2));
  // Leaves room for the terminator within 4096 bytes.
  if (a.size() > 4095) a.resize(4095);
  return a;
}

HRESULT IxmlItem(_tagQKBWF_Chunk* r, DWORD number, const Bytes& data) {
  // TRUE ties the memory to the stream, so the Release below frees both.
  IStream* s = nullptr;
  QK_TRY(CreateStreamOnHGlobal(nullptr, TRUE, &s));
  ULONG put = 0;
  HRESULT hr = data.empty() ? S_OK : s->Write(data.data(), ULONG(data.size()), &put);
  // Writing leaves the position at the end, so the stream is rewound to let the item be read from
  // its first byte.
  if (SUCCEEDED(hr)) hr = MetawriteRewind(s);
  if (SUCCEEDED(hr)) hr = QkBwfChunk_FillIxmlItem(r, s, number, DWORD(data.size()));
  s->Release();
  return hr;
}

HRESULT BextItem(HANDLE file, Form form, _tagQKBWF_Chunk* r, DWORD number, const Bytes& data) {
  switch (number) {
    case QKMETA_BWFINFO_BEXT_PRESENT:
      // Four bytes set the presence code and an empty item sets it to -1; any other size is
      // ignored. Several fields below do the same and answer S_OK for data of the wrong size
      // without changing the record.
      if (data.size() == 4) return r->bextPresent.SetFromCode(LONG(Le32(data.data())), TRUE);
      if (data.empty()) r->bextPresent.code = -1;
      return S_OK;
    case QKMETA_BWFINFO_VERSION:
      return data.size() >= 2 ? QkBwfChunk_SetVersion(r, WORD(data[0] | data[1] << 8)) : S_OK;
    case QKMETA_BWFINFO_DESCRIPTION: return QkBwfChunk_SetDescriptionA(r, AnsiItem(data).c_str());
    case QKMETA_BWFINFO_ORIGINATOR: return QkBwfChunk_SetOriginatorA(r, AnsiItem(data).c_str());
    case QKMETA_BWFINFO_ORIGINATOR_REFERENCE: return QkBwfChunk_SetOriginatorReferenceA(r, AnsiItem(data).c_str());
    case QKMETA_BWFINFO_ORIGINATION_DATE: return QkBwfChunk_SetOriginationDateA(r, AnsiItem(data).c_str());
    case QKMETA_BWFINFO_ORIGINATION_TIME: return QkBwfChunk_SetOriginationTimeA(r, AnsiItem(data).c_str());
    case QKMETA_BWFINFO_TIME_REFERENCE: {
      const std::u16string text = TextOf(data, data.size() / 2);
      // The time reference arrives as text and is turned into a number here, unlike the 16-bit
      // loudness values, which arrive in binary.
      return QkBwfChunk_SetTimeReference(
          r, ULONGLONG(QkTextToLongLongToken(reinterpret_cast<LPCWSTR>(text.c_str()), nullptr)));
    }
    case QKMETA_BWFINFO_UMID: return data.size() >= 64 ? QkBwfChunk_SetUMID(r, data.data()) : S_OK;
    case QKMETA_BWFINFO_RESERVED:
      return data.size() == 180 ? QkBwfChunk_SetReserved(r, data.data(), 180) : S_OK;
    case QKMETA_BWFINFO_CODING_HISTORY: {
      const std::u16string text = TextOf(data, data.size() / 2);
      LPWSTR history = qk::riffio::DupText(reinterpret_cast<LPCWSTR>(text.c_str()));
      if (!history) return E_OUTOFMEMORY;
      // The pointer goes in by address, so the lines below must use and free whatever it holds
      // after the call, not the copy made above.
      QkBwfCodingHistory_AppendLine(file, form == Form::Wave64, &history);
      const int n = WideCharToMultiByte(CP_ACP, 0, history, -1, nullptr, 0, nullptr, nullptr);
      // A failed conversion gives 0, and the string is then one zero byte, so an empty history is
      // set.
      std::string ansi(size_t(std::max(n, 1)), '\0');
      if (n > 0) WideCharToMultiByte(CP_ACP, 0, history, -1, ansi.data(), n, nullptr, nullptr);
      qk::GlobalFreeLocked(history);
      return QkBwfChunk_SetCodingHistoryA(r, ansi.c_str());
    }
    default: {
      if (data.size() < 2) return S_OK;
      // Signed and low byte first: the bytes CC F7 are 0xF7CC, which is -2100.
      const SHORT v = SHORT(data[0] | data[1] << 8);
      switch (number) {
        case QKMETA_BWFINFO_LOUDNESS_VALUE: return QkBwfChunk_SetLoudnessValue(r, v);
        case QKMETA_BWFINFO_LOUDNESS_RANGE: return QkBwfChunk_SetLoudnessRange(r, v);
        case QKMETA_BWFINFO_MAX_TRUE_PEAK_LEVEL: return QkBwfChunk_SetMaxTruePeakLevel(r, v);
        case QKMETA_BWFINFO_MAX_MOMENTARY_LOUDNESS: return QkBwfChunk_SetMaxMomentaryLoudness(r, v);
        case QKMETA_BWFINFO_MAX_SHORT_TERM_LOUDNESS: return QkBwfChunk_SetMaxShortTermLoudness(r, v);
        default: return S_OK;
      }
    }
  }
}

HRESULT WriteBwf(HANDLE file, Form form, IStream* s) {
  tQKMETASTREAMHEADER h{};
  QK_TRY(StreamHeader(s, &h));
  if (h.dwCount == 0) return S_OK;
  const bool wave64 = form == Form::Wave64;
  BwfRecord rec;
  _tagQKBWF_Chunk* r = &rec.r;
  // Only a default: a version item in the stream replaces it, so this has to come before the items
  // are read.
  QkBwfChunk_SetVersion(r, 2);
  for (DWORD n = QKMETA_BWFINFO_BWFXML; n <= QKMETA_BWFINFO_UNKNOWN; ++n) QkBwfChunk_ClearItem(r, n);
  bool bext = false;
  Item item(s);
  for (DWORD i = 0; i < h.dwCount; ++i) {
    QK_TRY(item.Next());
    QKMETA_SUM_TAG head{};
    QK_TRY(item.Take(&head, sizeof head));
    Bytes data;
    QK_TRY(item.TakeGrow(head.cbData, &data));
    const DWORD number = head.dwMetaId;
    if (number <= QKMETA_BWFINFO_CODING_HISTORY) {
      bext = true;
      // A failure in a bext field ends the call before anything is written, whereas an iXML value
      // that is not accepted is dropped and only lack of memory stops the work.
      QK_TRY(BextItem(file, form, r, number, data));
    } else if (number <= QKMETA_BWFINFO_UNKNOWN) {
      // A value the element table does not take (malformed, or without a row) is left out.
      if (IxmlItem(r, number, data) == E_OUTOFMEMORY) return E_OUTOFMEMORY;
    }
  }
  QK_TRY(item.Finish());
  HRESULT bextResult;
  if (bext) {
    // The presence mark is set after the items, so it overrides a presence item that said
    // otherwise, and the date and time are brought into form only when their final texts are
    // known.
    r->bextPresent.SetFromCode(1, TRUE);
    QkBwfChunk_SetDateTimeValid(r, TRUE);
    QkBwfChunk_NormalizeDate(r, r->originationDate);
    QkBwfChunk_NormalizeTime(r, r->originationTime);
    DWORD size = 0;
    // The first call, without a buffer, only asks for the size; the second fills a buffer of that
    // size.
    bextResult = QkBwfChunk_BuildBextChunk(r, nullptr, &size);
    Bytes chunk(size);
    if (SUCCEEDED(bextResult)) bextResult = QkBwfChunk_BuildBextChunk(r, chunk.data(), &size);
    if (SUCCEEDED(bextResult)) {
      if (wave64) {
        LONGLONG added = 0;
        bextResult = bwfriff64_UpdateStreamChunk(BWF_CHUNK_BEXT, file, chunk.data(), LONGLONG(size), &added);
      } else {
        DWORD added = 0;
        bextResult = bwfriff_UpdateStreamChunk(BWF_CHUNK_BEXT, file, chunk.data(), size, &added);
      }
    }
  } else if (wave64) {
    // A stream that has items but none for bext removes the bext chunk from the file. A stream
    // with no items at all has returned earlier and removes nothing.
    LONGLONG removed = 0;
    bextResult = bwfriff64_DeleteChunk(BWF_CHUNK_BEXT, file, &removed);
  } else {
    LONG removed = 0;
    bextResult = bwfriff_DeleteChunk(BWF_CHUNK_BEXT, file, &removed);
  }
  const HRESULT ixml = BuildAndWriteRawIxmlChunk(file, r, wave64);
  // A failed bext write is reported even when the iXML write succeeds.
  return FAILED(bextResult) ? bextResult : ixml;
}

// ---- chunks carried unchanged ------------------------------------------------------------------------

HRESULT WriteUnknownChunks(HANDLE file, IStream* s) {
  tQKMETASTREAMHEADER h{};
  QK_TRY(StreamHeader(s, &h));
  if (h.dwCount == 0) return S_OK;
  Item item(s);
  return AtBodyEnd(file, Form::Riff, [&](ULONGLONG* written) {
    // The chunks are copied in pieces of up to 16384 bytes, so a large one never has to fit in
    // memory. The price is that a stream failing halfway has already written bytes; AtBodyEnd then
    // leaves the size field as it was.
    std::vector<BYTE> piece(16384);
    for (DWORD i = 0; i < h.dwCount; ++i) {
      QK_TRY(item.Next());
      BYTE head[8];
      QK_TRY(item.Take(head, sizeof head));
      DWORD left = Le32(head + 4);
      // The size inside the chunk's own header must agree with the item, and this is settled
      // before the header is written to the file.
      if (left > item.left()) return QK_E_FILEREAD;
      // Remembered now because left is counted down to 0 below. The item carries no pad byte, so
      // an odd chunk gets a new one: size 5 takes 8 + 5 + 1 = 14 bytes and its size field stays 5.
      const bool odd = left & 1;
      if (!WriteExact(file, head, sizeof head)) return QK_E_FILEWRITE;
      *written += 8;
      while (left) {
        const DWORD step = std::min<DWORD>(left, DWORD(piece.size()));
        QK_TRY(item.Take(piece.data(), step));
        if (!WriteExact(file, piece.data(), step)) return QK_E_FILEWRITE;
        left -= step;
        *written += step;
      }
      if (odd) {
        if (!WriteZeros(file, 1)) return QK_E_FILEWRITE;
        *written += 1;
      }
      if (*written > 0xFFFFFFF7ull) return QK_E_MAXFILESIZE;
    }
    // Finished inside the callback, so a last item that is cut short fails before the form's size
    // field grows.
    return item.Finish();
  });
}

}  // namespace

LONGLONG FramesFromNano(LONGLONG nano, DWORD rate) {
  // Adding a half before the cast rounds positive times to the nearest frame: 10000000 units are
  // one second and give 48000 at a rate of 48000.
  const double frames = double(nano) * 1e-7 * double(rate) + 0.5;
  // 9.2e18 lies just below the largest 64-bit value, about 9.223e18. Larger results are replaced
  // by the limit, because casting a double outside the range is undefined.
  if (!(frames < 9.2e18)) return frames > 0 ? LLONG_MAX : 0;
  if (frames < -9.2e18) return LLONG_MIN;
  return LONGLONG(frames);
}

HRESULT WriteStreamInPlace(HANDLE file, Form form, DWORD kind, IStream* stream) {
  if (!stream) return E_INVALIDARG;
  const bool riffOr64 = form != Form::Aiff;
  // Kinds whose answer does not follow the general rule are settled first. Two of them are
  // accepted without reading the stream, so a caller copying all its metadata does not fail on
  // them. Sampler loops are for AIFF only, and the test below turns AIFF away for every remaining
  // kind.
  switch (kind) {
    case QKFIO_META_TYPE2:
    case QKFIO_META_PICTURES: return S_OK;
    case QKFIO_META_SAMPLERLOOPS: return form == Form::Aiff ? WriteAiffLoops(file, stream) : E_INVALIDARG;
    case QKFIO_META_UNKNOWNCHUNKS:
      if (form == Form::Wave64) return S_OK;  // not carried into Wave64 files
      return form == Form::Riff ? WriteUnknownChunks(file, stream) : E_INVALIDARG;
    default: break;
  }
  if (!riffOr64) return E_INVALIDARG;
  switch (kind) {
    case QKFIO_META_SUMMARY: return WriteSummary(file, form, stream);
    case QKFIO_META_CUES: return WriteCues(file, form, stream);
    // The last argument is the most that is taken from the item here, while for WriteCounted it is
    // the exact size of each record.
    case QKFIO_META_SCOTT: return WriteSingle(file, form, stream, QkRiffId("scot"), &QKMETATYPE_SCOTT, 424);
    case QKFIO_META_PLAYLIST: return WritePlaylist(file, form, stream);
    case QKFIO_META_TRIGGERLIST:
      return WriteCounted(file, form, stream, QkRiffId("tlst"), &QKMETATYPE_TRIGGERLIST, 24);
    case QKFIO_META_DISPLIST: return WriteDisplist(file, form, stream);
    case QKFIO_META_SAMPLER: return WriteSampler(file, form, stream);
    case QKFIO_META_STRETCHINFO2:
      return WriteSingle(file, form, stream, QkRiffId("str2"), &QKMETATYPE_STRETCHINFO2, 20);
    case QKFIO_META_BEATMARKERS:
      return WriteCounted(file, form, stream, QkRiffId("bmrk"), &QKMETATYPE_BEATMARKERS, 52);
    case QKFIO_META_DETECTEDBEATS:
      return WriteCounted(file, form, stream, QkRiffId("dtbt"), &QKMETATYPE_DETECTEDBEATS, 12);
    case QKFIO_META_KEYFRAMELOC: return WriteKeyframes(file, form, stream);
    case QKFIO_META_CDTRACKS: return WriteCdTracks(file, form, stream);
    case QKFIO_META_BEATMAPINFO:
      return WriteSingle(file, form, stream, QkRiffId("bmpi"), &QKMETATYPE_BEATMAPINFO, 48);
    case QKFIO_META_BEATMAPMARKERS:
      return WriteCounted(file, form, stream, QkRiffId("bmpm"), &QKMETATYPE_BEATMAPMARKERS, 56);
    case QKFIO_META_BWF: return WriteBwf(file, form, stream);
    case QKFIO_META_CDINFO: return WriteCdInfo(file, form, stream);
    default: return E_INVALIDARG;
  }
}

HRESULT WriteMarkerStreamInPlace(HANDLE file, Form form, IStream* stream, DWORD rate) {
  if (!stream || form == Form::Aiff) return E_INVALIDARG;
  return WriteMarkers(file, form, stream, rate);
}

HRESULT WriteSummaryStreamInPlace(HANDLE file, Form form, IStream* stream) {
  if (!stream || form == Form::Aiff) return E_INVALIDARG;
  QK_TRY(MetawriteRewind(stream));
  // This form of stream has a 12-byte header whose third field is the count, and its records
  // follow without item headers. Only the stream's end bounds a text, and ReadGrow reports it when
  // a length claims more.
  DWORD head[3];
  QK_TRY(ReadMetaStream(stream, head, sizeof head));
  std::vector<SummaryText> texts;
  for (DWORD i = 0; i < head[2]; ++i) {
    SummaryText t{};
    QK_TRY(ReadSummaryRecord([&](ULONGLONG n, Bytes* out) { return ReadGrow(stream, n, out); }, &t));
    texts.push_back(std::move(t));
  }
  return WriteSummaryTexts(file, form, texts);
}

HRESULT WriteStream(HANDLE file, Form form, DWORD kind, IStream* stream) {
  // The work is done on the handle passed to the callback, so nothing in it may use the outer file
  // directly.
  return Staged(file, [&](HANDLE staged) { return WriteStreamInPlace(staged, form, kind, stream); });
}

HRESULT WriteMarkerStream(HANDLE file, Form form, IStream* stream, DWORD rate) {
  return Staged(file, [&](HANDLE staged) { return WriteMarkerStreamInPlace(staged, form, stream, rate); });
}

HRESULT WriteSummaryStream(HANDLE file, Form form, IStream* stream) {
  return Staged(file, [&](HANDLE staged) { return WriteSummaryStreamInPlace(staged, form, stream); });
}

HRESULT AppendChunksInPlace(HANDLE file, Form form, const std::vector<BYTE>& chunks) {
  // The bytes must be complete chunks in the layout of the form, with headers, size fields and
  // padding, because they are written as they are and their total is added to the form's size.
  return Append(file, form, chunks);
}

}  // namespace qk::meta
