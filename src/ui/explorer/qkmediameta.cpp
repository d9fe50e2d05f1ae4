// The metadata sections of the media information report: summary and capture texts, loop
// information, other metadata (markers, playlists, UMIDs, related files), media-manager tags,
// music-feature data, pictures, the project link and broadcast-wave information.
//
// Metadata streams start with the stream header (size, version, item count, type); their items
// with an item header (size, version, type, data bytes). Every count and size read from a stream
// is checked before anything is allocated; a short read or a bad header ends that walk.
#include <cstdarg>
#include <cstring>
#include <vector>

#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qkstrings.h"
#include "base/qktextset.h"
#include "formats/riff/qkbext.h"
#include "formats/riff/qkbwf.h"
#include "formats/riff/qkfileid.h"
#include "formats/riff/qkumid.h"
#include "qkkernel_strings.h"
#include "ui/explorer/qkmediareport.h"

namespace qk::mediareport {
namespace {

constexpr DWORD kMaxWalk = 10000;              // streams of one enumerator walked
// Bounds the loop itself, since a damaged count could otherwise keep it running for billions of
// turns.
constexpr DWORD kMaxSummaryItems = 65536;
constexpr DWORD kMaxSummaryData = 1u << 20;    // bytes of one summary text
constexpr DWORD kMaxUmidBytes = 4096;
constexpr DWORD kMaxRelatedBytes = 65536;
constexpr DWORD kMaxBlobBytes = 64u << 20;     // a picture or music-feature blob
constexpr DWORD kMaxPictures = 1024;
constexpr HRESULT kStreamRead = HRESULT(0x8004E038u);
constexpr HRESULT kUnsupportedData = HRESULT(0x8004E0B0u);

// Compared with the type in a stream's header to decide how the bytes after it are read.
QK_GUID(kTypeUmid, 0x4C05A4B4, 0x4E50, 0x4E4E, 0x8F, 0x5A, 0x0D, 0x5F, 0x28, 0xEB, 0x9E, 0xDE);
QK_GUID(kTypeSourceUmid, 0x1D83C637, 0x1C86, 0x4914, 0x90, 0x5F, 0x29, 0x6D, 0x08, 0x9E, 0xB5, 0x98);
QK_GUID(kTypeRelatedFile, 0x24AB441A, 0xAD8A, 0x43A8, 0xAC, 0x5D, 0x0C, 0x38, 0xF8, 0x3C, 0xAF, 0x04);
QK_GUID(kTypeRelatedRel, 0xD3A0B88F, 0x90E6, 0x4278, 0xBE, 0x25, 0x89, 0xD6, 0xC4, 0x65, 0xE6, 0x7A);
QK_GUID(kTypeRelatedUmid, 0xA420CCCB, 0x1D01, 0x4081, 0x94, 0xB7, 0xB5, 0x85, 0x30, 0x2D, 0xF8, 0xAD);
QK_GUID(kTypeMusicFeature, 0x6D666D71, 0xACF2, 0x11D3, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A);

// Packs four characters with the first in the lowest byte, so IART becomes 0x54524149. The array
// type accepts exactly four characters and their terminator, and the BYTE casts prevent sign
// extension.
constexpr DWORD Id(const char (&s)[5]) {
  return DWORD(BYTE(s[0])) | DWORD(BYTE(s[1])) << 8 | DWORD(BYTE(s[2])) << 16 | DWORD(BYTE(s[3])) << 24;
}

LPCWSTR YesNo(bool v) { return Str(v ? QKLS_FP_YES : QKLS_FP_NO); }

// Reads exactly n bytes; false on a failure or a short read.
bool ReadAll(IStream* s, void* buf, DWORD n) {
  // A stream may report success and still deliver fewer bytes, so the count is compared as well.
  ULONG got = 0;
  return SUCCEEDED(s->Read(buf, n, &got)) && got == n;
}

// The report's sections visit the same streams in turn, so a position left by an earlier reader
// cannot be relied on.
bool Rewind(IStream* s) {
  LARGE_INTEGER zero = {};
  return SUCCEEDED(s->Seek(zero, STREAM_SEEK_SET, nullptr));
}

// The stream header of a metadata stream, read from its start; false when 28 bytes cannot be read.
bool ReadStreamHeader(IStream* s, tQKMETASTREAMHEADER* h) {
  std::memset(h, 0, sizeof *h);
  // On success the stream stands at its first item, and callers read on from there. The contents
  // are not judged here; that is left to Valid or to a test by the caller.
  return Rewind(s) && ReadAll(s, h, sizeof *h);
}
// Both header kinds must state the expected size and version, because items are read at fixed
// offsets.
bool Valid(const tQKMETASTREAMHEADER& h) { return h.cbHeader == QKMETA_HEADER_SIZE && h.dwVersion == QKMETA_VERSION; }
bool Valid(const tQKMETAITEMHEADER& h) { return h.cbHeader == QKMETA_HEADER_SIZE && h.dwVersion == QKMETA_VERSION; }

// The 12-byte list header's item count of a stream (0 when it cannot be read).
DWORD ListCount(IStream* s) {
  // Leaves the stream just behind the 12 bytes, at the first entry. SummarySection relies on that
  // and reads its tags without seeking.
  DWORD h[3] = {};
  if (!s || !Rewind(s) || !ReadAll(s, h, sizeof h)) return 0;
  return h[2];
}

// Calls fn for each stream of the enumerator until fn answers false or the streams run out.
template <class Fn>
void Walk(Context& c, Fn fn) {
  // The enumerator is shared by the sections, so each walk starts it over. Without an enumerator,
  // fn is not called at all.
  if (!c.streams || FAILED(c.streams->Reset())) return;
  for (DWORD n = 0; n < kMaxWalk; ++n) {
    IStream* s = nullptr;
    if (c.streams->Next(&s) != S_OK || !s) {
      if (s) s->Release();
      return;
    }
    // The stream is released right after fn returns, so fn must not keep the pointer. A false
    // answer still passes through the Release.
    const bool more = fn(s);
    s->Release();
    if (!more) return;
  }
}

// Builds characters from byte pairs, low byte first, so the data needs no alignment. It stops at a
// zero character or at the end, and an odd last byte is ignored: 5 bytes give at most two
// characters.
std::u16string TextOf(const BYTE* data, DWORD bytes) {
  std::u16string t;
  for (DWORD i = 0; i + 1 < bytes; i += 2) {
    const char16_t ch = char16_t(data[i] | data[i + 1] << 8);
    if (!ch) break;
    t += ch;
  }
  return t;
}

// ---- Summary and Capture -------------------------------------------------------------------------
struct Label {
  DWORD id;
  // The address of the string id, followed when the line is printed.
  QKLANGSTRINGID* text;
};
// Ids with a label of their own. Other printable ids are shown in brackets by SummarySection.
const Label kSummaryLabels[] = {
    {Id("IART"), &QKLS_FP_S_IART}, {Id("ICMT"), &QKLS_FP_S_ICMT}, {Id("ICOP"), &QKLS_FP_S_ICOP},
    {Id("ICRD"), &QKLS_FP_S_ICRD}, {Id("IENG"), &QKLS_FP_S_IENG}, {Id("IGNR"), &QKLS_FP_S_IGNR},
    {Id("INAM"), &QKLS_FP_S_INAM}, {Id("ISBJ"), &QKLS_FP_S_ISBJ}, {Id("ISRC"), &QKLS_FP_S_ISRC},
    {Id("ISFT"), &QKLS_FP_S_ISFT}, {Id("TLEN"), &QKLS_FP_S_TLEN}, {Id("TRCK"), &QKLS_FP_S_TRCK},
    {Id("TURL"), &QKLS_FP_S_TURL}, {Id("DISP"), &QKLS_FP_S_DISP}, {Id("TVER"), &QKLS_FP_S_TVER},
    {Id("LOCA"), &QKLS_FP_S_LOCA}, {Id("TORG"), &QKLS_FP_S_TORG}};
// Left out of the summary list. CaptureSection prints seven of these itself; _tfs, TCOD and TCDO
// appear in neither place.
const DWORD kLeftOut[] = {Id("TAPE"), Id("DTIM"), Id("VMAJ"), Id("CMNT"), Id("RATE"),
                          Id("VMIN"), Id("_tfs"), Id("STAT"), Id("TCOD"), Id("TCDO")};

// Accepts blanks, digits and ASCII letters in all four bytes. An id with a zero byte or a
// punctuation mark has no readable name and is not printed.
bool PrintableId(DWORD id) {
  for (int i = 0; i < 4; ++i) {
    const unsigned ch = (id >> (8 * i)) & 0xFF;
    if (!(ch == ' ' || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) return false;
  }
  return true;
}

// Fetches one text by id. Only S_OK counts as found, so other success codes are treated as absent,
// and the output is untouched then.
bool SummaryText(Context& c, DWORD id, std::u16string* out) {
  WCHAR buf[1024] = {};
  // The buffer's address travels as an integer, with its size in characters after it. The last
  // character is cleared below, so the text ends inside the buffer.
  if (c.meta->Op6(id, LONGLONG(reinterpret_cast<ULONG_PTR>(buf)), 1024) != S_OK) return false;
  buf[1023] = 0;
  *out = buf;
  return true;
}

// "low high" (two decimal numbers) of a FILETIME to the long date and the time; unchanged otherwise.
std::u16string RecordedText(const std::u16string& text) {
  // Low half first, then high half. For example, 3577643008 27111902 is the FILETIME of 1 January
  // 1970 UTC, shown in local time.
  unsigned long long part[2] = {0, 0};
  size_t i = 0;
  for (int k = 0; k < 2; ++k) {
    if (k == 1) {
      // Exactly one blank must separate the numbers. Any other form is returned as it came, so
      // plain text in this field is still shown.
      if (i >= text.size() || text[i] != u' ') return text;
      ++i;
    }
    const size_t start = i;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && i - start < 11) part[k] = part[k] * 10 + (text[i++] - u'0');
    // At most 11 digits are taken, which cannot overflow 64 bits, and a value above 4294967295
    // does not fit half a FILETIME.
    if (i == start || part[k] > 0xFFFFFFFFull) return text;
  }
  if (i != text.size()) return text;
  FILETIME ft = {DWORD(part[0]), DWORD(part[1])}, local;
  SYSTEMTIME st;
  WCHAR date[128] = {}, time[64] = {};
  // A failure in any conversion falls back to the original text, so the reader never sees half a
  // date.
  if (!FileTimeToLocalFileTime(&ft, &local) || !FileTimeToSystemTime(&local, &st) ||
      !GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE, &st, nullptr, date, 128) ||
      !GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &st, nullptr, time, 64))
    return text;
  return std::u16string(date) + u" " + time;
}

// Prints the capture texts under one heading and nothing at all when none of the five exists. The
// statistics are looked up only after at least one of them was found.
void CaptureSection(Context& c) {
  static const struct {
    DWORD id;
    QKLANGSTRINGID* label;
  } kCapture[] = {{Id("TAPE"), &QKLS_FP_C_TAPE},
                  {Id("DTIM"), &QKLS_FP_C_DTIM},
                  {Id("VMAJ"), &QKLS_FP_VERSION},
                  {Id("CMNT"), &QKLS_FP_S_ICMT},
                  {Id("RATE"), &QKLS_FP_C_RATE}};
  bool any = false;
  for (const auto& k : kCapture) {
    std::u16string text;
    if (!SummaryText(c, k.id, &text)) continue;
    // The heading waits for the first text found, so an empty section leaves no heading behind.
    if (!any) QkMEditPrintF(c.edit, Str(QKLS_FP_CAPTURE));
    any = true;
    std::u16string minor;
    // The minor number is joined to the major one: 4 and 10 print as 4.10. Without a minor number
    // the major one stands alone.
    if (k.id == Id("VMAJ") && SummaryText(c, Id("VMIN"), &minor)) text += u"." + minor;
    if (k.id == Id("DTIM")) text = RecordedText(text);
    QkMEditPrintF(c.edit, Str(*k.label), text.c_str());
  }
  if (!any) return;
  std::u16string stat;
  if (SummaryText(c, Id("STAT"), &stat)) {
    QkMEditPrintF(c.edit, Str(QKLS_FP_STATISTICS));
    // The text holds up to three words separated by blanks. From 1200 3 29.97 the labels get 1200,
    // 3 and 29.97 in this order, and a shorter text leaves the last labels out.
    QKLANGSTRINGID* const labels[3] = {&QKLS_FP_CAPTURED, &QKLS_FP_DROPPED, &QKLS_FP_STATRATE};
    size_t i = 0;
    for (int k = 0; k < 3; ++k) {
      while (i < stat.size() && stat[i] == u' ') ++i;
      if (i >= stat.size()) break;
      const size_t start = i;
      while (i < stat.size() && stat[i] != u' ') ++i;
      QkMEditPrintF(c.edit, Str(*labels[k]), stat.substr(start, i - start).c_str());
    }
  }
  EmptyLine(c);
}

}  // namespace

// Prints the summary tags in stream order and then the capture texts. The capture part runs even
// without a summary stream, because it asks the metadata object for each id directly.
void SummarySection(Context& c) {
  if (!c.meta) return;
  IStream* s = nullptr;
  bool printed = false;
  if (SUCCEEDED(c.meta->GetSummaryStream(&s)) && s) {
    const DWORD count = ListCount(s);
    std::vector<BYTE> data;
    for (DWORD k = 0; k < count && k < kMaxSummaryItems; ++k) {
      QKMETA_SUM_TAG tag = {};
      // The size is tested before the buffer grows. A bad tag ends the loop, since the start of
      // the next one is then unknown.
      if (!ReadAll(s, &tag, sizeof tag) || tag.cbData > kMaxSummaryData) break;
      data.assign(tag.cbData + 2, 0);
      // The payload is read before the id is looked at, so that a skipped tag still leaves the
      // stream at the next one.
      if (tag.cbData && !ReadAll(s, data.data(), tag.cbData)) break;
      bool skip = false;
      for (DWORD id : kLeftOut) skip |= id == tag.dwMetaId;
      if (skip) continue;
      const std::u16string text = TextOf(data.data(), tag.cbData);
      const Label* label = nullptr;
      for (const Label& l : kSummaryLabels)
        if (l.id == tag.dwMetaId) label = &l;
      // Tested before the heading is printed, so a stream with nothing but unreadable ids prints
      // no heading.
      if (!label && !PrintableId(tag.dwMetaId)) continue;
      if (!printed) QkMEditPrintF(c.edit, Str(QKLS_FP_SUMMARY));
      printed = true;
      if (label) {
        QkMEditPrintF(c.edit, Str(*label->text), text.c_str());
      } else {
        char16_t id[5] = {};
        // Unpacks the id in the order Id packed it, lowest byte first.
        for (int i = 0; i < 4; ++i) id[i] = char16_t((tag.dwMetaId >> (8 * i)) & 0xFF);
        QkMEditPrintF(c.edit, Str(QKLS_FP_S_OTHER), Fmt(u"[%s]", id).c_str(), text.c_str());
      }
    }
    s->Release();
  }
  if (printed) EmptyLine(c);
  CaptureSection(c);
}

// ---- OBRI information ----------------------------------------------------------------------------
void LoopSection(Context& c) {
  // Without a loop object the section is missing altogether. With one, each line is printed,
  // showing no where the data is absent.
  if (!c.loop) return;
  QkMEditPrintF(c.edit, Str(QKLS_FP_OBRI));
  QkMEditPrintF(c.edit, Str(QKLS_FP_OBRICHUNK), YesNo(c.hasLoop));
  BYTE stretch[QKLOOP_STRETCHRECORD_SIZE] = {};
  // Only the outcome is used here; the record's bytes are not shown.
  QkMEditPrintF(c.edit, Str(QKLS_FP_STRETCHCHUNK), YesNo(c.loop->GetStretchRecord(stretch, sizeof stretch) == S_OK));
  IStream* list = nullptr;
  DWORD listCount = 0;
  if (c.loop->GetStretchList(&list) == S_OK && list) listCount = ListCount(list);
  if (list) list->Release();
  // A count above 0x7FFFFFFF would print as a negative number, so it is shown as no, like zero.
  QkMEditPrintF(c.edit, Str(QKLS_FP_STRETCHLIST), listCount >= 1 && listCount <= 0x7FFFFFFF ? Fmt(u"%d", int(listCount)).c_str() : Str(QKLS_FP_NO));
  bool info2 = false;
  DWORD beats = 0, detected = 0;
  Walk(c, [&](IStream* s) {
    tQKMETASTREAMHEADER h;
    if (!ReadStreamHeader(s, &h)) return false;
    if (h.guidType == QKMETATYPE_STRETCHINFO2) {
      BYTE item[20];
      // The flag needs a valid header, at least one item and 20 readable bytes behind it. A header
      // alone is not enough.
      if (Valid(h) && h.dwCount > 0 && ReadAll(s, item, sizeof item)) info2 = true;
    } else if (h.guidType == QKMETATYPE_BEATMARKERS) {
      // Beat counts come straight from the stream header, without reading the items. If a type
      // occurs twice, the later stream's count is shown.
      beats = h.dwCount;
    } else if (h.guidType == QKMETATYPE_DETECTEDBEATS) {
      detected = h.dwCount;
    }
    return true;
  });
  auto count = [](DWORD n) { return n >= 1 && n <= 0x7FFFFFFF ? Fmt(u"%d", int(n)) : std::u16string(Str(QKLS_FP_NO)); };
  QkMEditPrintF(c.edit, Str(QKLS_FP_STRETCHINFO2), YesNo(info2));
  QkMEditPrintF(c.edit, Str(QKLS_FP_BEATMARKERS), count(beats).c_str());
  QkMEditPrintF(c.edit, Str(QKLS_FP_DETECTEDBEATS), count(detected).c_str());
  EmptyLine(c);
}

// ---- Other metadata ------------------------------------------------------------------------------
void OtherMetaSection(Context& c) {
  // The marker flags are worked out before the walk, because the playlist test inside it depends
  // on them. Identifiers and related files are printed as their streams are met, so they follow
  // stream order.
  if (!c.meta) return;
  QkMEditPrintF(c.edit, Str(QKLS_FP_OTHER));
  IStream* s = nullptr;
  bool markers = false, commands = false;
  if (SUCCEEDED(c.meta->GetCuesStream(&s)) && s) markers = ListCount(s) >= 1;
  if (s) s->Release();
  // Cleared after the Release, so that a second call that leaves it alone cannot cause another
  // release of the old stream.
  s = nullptr;
  if (SUCCEEDED(c.meta->GetType2Stream(&s)) && s) commands = ListCount(s) >= 1;
  if (s) s->Release();
  QkMEditPrintF(c.edit, Str(QKLS_FP_MARKERS), YesNo(markers));
  QkMEditPrintF(c.edit, Str(QKLS_FP_CMDMARKERS), YesNo(commands));
  bool playlist = false;
  HRESULT walk = S_OK;
  Walk(c, [&](IStream* st) {
    tQKMETASTREAMHEADER h;
    if (!ReadStreamHeader(st, &h)) {
      walk = kStreamRead;
      return false;
    }
    // A header of another size ends the walk, because what follows cannot be located. Lines
    // already printed stay in the report.
    if (h.cbHeader != QKMETA_HEADER_SIZE) {
      walk = kUnsupportedData;
      return false;
    }
    const GUID& t = h.guidType;
    if (t == QKMETATYPE_PLAYLIST) {
      BYTE item[24];
      // A playlist counts only when the file has markers and the first 24-byte item can be read.
      if (markers && Valid(h) && h.dwCount > 0 && ReadAll(st, item, sizeof item)) playlist = true;
    } else if (t == kTypeUmid) {
      // The record is 72 bytes: a size word, a kind word and 64 bytes of identifier. Kind 1 uses
      // the first 32 of those, and another kind uses all 64.
      BYTE rec[72];
      if (!ReadAll(st, rec, sizeof rec)) {
        walk = kStreamRead;
        return false;
      }
      DWORD size, kind;
      // Copied out because the byte array need not be aligned for a DWORD.
      std::memcpy(&size, rec, 4);
      std::memcpy(&kind, rec + 4, 4);
      if (size != 72) {
        walk = kUnsupportedData;
        return false;
      }
      QkMEditPrintF(c.edit, Str(QKLS_FP_UMID), UmidText(rec + 8, kind == 1 ? 32 : 64).c_str());
    } else if (t == kTypeSourceUmid || t == kTypeRelatedUmid || t == kTypeRelatedFile || t == kTypeRelatedRel) {
      const bool text = t == kTypeRelatedFile || t == kTypeRelatedRel;
      // For these four types the header's count is a length in bytes, not a number of items. It is
      // bounded before it sizes the buffer.
      if (h.dwCount > (text ? kMaxRelatedBytes : kMaxUmidBytes)) {
        walk = kUnsupportedData;
        return false;
      }
      // The two extra bytes keep the buffer non-empty when the length is zero.
      std::vector<BYTE> data(h.dwCount + 2, 0);
      if (h.dwCount && !ReadAll(st, data.data(), h.dwCount)) {
        walk = kStreamRead;
        return false;
      }
      if (text) {
        QkMEditPrintF(c.edit, Str(t == kTypeRelatedFile ? QKLS_FP_RELATEDFILE : QKLS_FP_RELATEDREL),
                      TextOf(data.data(), h.dwCount).c_str());
      } else if (h.dwCount >= 32) {
        // Reached only with 32 bytes or more; a shorter identifier is passed over without a line.
        QkMEditPrintF(c.edit, Str(t == kTypeSourceUmid ? QKLS_FP_SOURCEUMID : QKLS_FP_RELATEDUMID),
                      UmidText(data.data(), h.dwCount).c_str());
      }
    }
    return true;
  });
  (void)walk;
  // The playlist line belongs to the debug report only.
  if (c.debug) QkMEditPrintF(c.edit, Str(QKLS_FP_PLAYLIST), YesNo(playlist));
  EmptyLine(c);
}

// ---- Media manager -------------------------------------------------------------------------------
void MediaManagerSection(Context& c) {
  tQKMEDIAMANAGERINFO info = {};
  bool tagged = false;
  // Without a media manager the section is still printed and says that there are no tags.
  if (c.mediaManager) {
    const HRESULT hr = c.mediaManager->GetInfo(&info);
    // S_FALSE passes SUCCEEDED, so it is excluded by name. The count and version below are shown
    // only for a tagged file.
    tagged = SUCCEEDED(hr) && hr != S_FALSE;
  }
  QkMEditPrintF(c.edit, Str(QKLS_FP_MEDIAMGR));
  QkMEditPrintF(c.edit, Str(QKLS_FP_MEDIATAGS), YesNo(tagged));
  if (tagged) {
    QkMEditPrintF(c.edit, Str(QKLS_FP_COUNT), int(info.dwCount));
    QkMEditPrintF(c.edit, Str(QKLS_FP_VERSIOND), int(info.dwVersion));
  }
  EmptyLine(c);
}

// ---- music-feature data --------------------------------------------------------------------------
namespace {
// The blob of the next item of the stream: its item header must be valid and of the type; false
// (walk ends) otherwise or on a short read.
bool ReadBlob(IStream* s, const GUID& type, DWORD minimum, std::vector<BYTE>* blob) {
  tQKMETAITEMHEADER ih = {};
  // The item must carry the same type as its stream. A mismatch means that the position or the
  // data cannot be relied on.
  if (!ReadAll(s, &ih, sizeof ih) || !Valid(ih) || ih.guidType != type) return false;
  // The minimum guarantees that the caller's fixed structure fits into the blob, so callers can
  // read it without a test of their own. The upper bound applies before memory is taken.
  if (ih.cbData < minimum || ih.cbData > kMaxBlobBytes) return false;
  blob->assign(ih.cbData, 0);
  return ReadAll(s, blob->data(), ih.cbData);
}
}  // namespace

void SensingSection(Context& c) {
  // Streams of other types are passed over, and each matching one prints its own block. A blob
  // that cannot be read ends the walk.
  Walk(c, [&](IStream* s) {
    tQKMETASTREAMHEADER h;
    if (!ReadStreamHeader(s, &h)) return false;
    if (h.guidType != kTypeMusicFeature || !Valid(h) || h.dwCount < 1) return true;
    std::vector<BYTE> blob;
    if (!ReadBlob(s, kTypeMusicFeature, sizeof(QkQmfmfBlob), &blob)) return false;
    const auto* b = reinterpret_cast<const QkQmfmfBlob*>(blob.data());
    // The payload's size is the blob's own word: never more than the bytes that came.
    const DWORD size = QkQmfmf_GetDataSize(b);
    // The bytes that really follow the structure. ReadBlob's minimum keeps the subtraction from
    // going below zero.
    const DWORD avail = DWORD(blob.size() - sizeof(QkQmfmfBlob));
    const DWORD v = QkQmfmf_GetQmfmfVersion(b);
    QkMEditPrintF(c.edit, Str(QKLS_FP_SENSING));
    // One byte for each part: 0x00010203 prints as 1.2.3, and the top byte is ignored.
    QkMEditPrintF(c.edit, Str(QKLS_FP_VERSION), Fmt(u"%d.%d.%d", int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)).c_str());
    QkMEditPrintF(c.edit, Str(QKLS_FP_SIZE), Fmt(u"%u", size).c_str());
    if (c.debug) {
      std::u16string bytes;
      const BYTE* d = blob.data() + sizeof(QkQmfmfBlob);
      // Shows at most 24 bytes and stops earlier at the stated size or at the end of the data,
      // whichever comes first.
      for (DWORD i = 0; i < size && i < avail && i < 24; ++i) bytes += Fmt(u"%02x ", unsigned(d[i]));
      QkMEditPrintF(c.edit, Str(QKLS_FP_DATA), bytes.c_str());
    }
    EmptyLine(c);
    return true;
  });
}

// ---- pictures ------------------------------------------------------------------------------------
namespace {
// Null for a type not listed, and the caller then prints no format line.
LPCWSTR PictureFormat(DWORD type) {
  switch (type) {
    case 0x2000: return u"JPEG";
    case 0x2001: return u"PNG";
    case 0x2003: return u"PSD";
    case 0x2004: return u"GIF";
    case 0x2005: return u"TIF";
    case 0x2006: return u"TARGA";
    case 0x2007: return u"BMP";
    case 1: return u"Unknown";
  }
  return nullptr;
}
}  // namespace

void PicturesSection(Context& c) {
  bool done = false;
  Walk(c, [&](IStream* s) {
    tQKMETASTREAMHEADER h;
    if (!ReadStreamHeader(s, &h)) return false;
    // An empty picture stream does not end the search; a later one may have items.
    if (h.guidType != QKMETATYPE_PICTURES || h.dwCount < 1) return true;
    done = true;
    QkMEditPrintF(c.edit, Str(QKLS_FP_PICTURES));
    // Clamped because the line takes an int. It is the count the header claims, while the loop
    // below stops at 1024 or at the first bad item.
    QkMEditPrintF(c.edit, Str(QKLS_FP_COUNT), int(h.dwCount > 0x7FFFFFFF ? 0x7FFFFFFF : h.dwCount));
    EmptyLine(c);
    for (DWORD k = 0; k < h.dwCount && k < kMaxPictures; ++k) {
      std::vector<BYTE> blob;
      if (!ReadBlob(s, QKMETATYPE_PICTURES, sizeof(QkPictureBlob), &blob)) break;
      QkPictureBlob head;
      // Copied into a local, so the fields are read without regard to the blob's alignment.
      std::memcpy(&head, blob.data(), sizeof head);
      // The parts must lie inside the bytes that came.
      const unsigned long long parts =
          sizeof head + (unsigned long long)head.mimeBytes + head.descriptionBytes + head.dataSize;
      // The sum is kept in 64 bits, because three 32-bit lengths could wrap: 0xFFFFFFFF plus 2
      // would look like 1. This test must come before the pointers below are used.
      if (parts > blob.size()) break;
      // The parts follow the head without gaps: MIME type, description, image data. Each start is
      // derived from the length before it.
      const BYTE* mime = blob.data() + sizeof head;
      const BYTE* desc = mime + head.mimeBytes;
      BYTE* data = const_cast<BYTE*>(desc + head.descriptionBytes);
      // An item without image data is reported as type 255, whatever type its head states.
      const DWORD type = head.dataSize ? head.pictureType : 255;
      QkMEditPrintF(c.edit, Str(QKLS_FP_PICTYPE), int(type), PictureTypeName(type));
      QkMEditPrintF(c.edit, Str(QKLS_FP_MIMETYPE), TextOf(mime, head.mimeBytes).c_str());
      // Only the first 520 bytes of a description are shown, which is 260 characters.
      QkMEditPrintF(c.edit, Str(QKLS_FP_DESCRIPTION), TextOf(desc, head.descriptionBytes < 520 ? head.descriptionBytes : 520).c_str());
      QkMEditPrintF(c.edit, Str(QKLS_FP_SIZE), Fmt(u"%d", int(head.dataSize)).c_str());
      if (head.dataSize) {
        // Starts as 1, which PictureFormat shows as Unknown, so an image that is not recognised
        // still gets a format line.
        QKFILEID_IDENTIFIED_TYPE id = QKFILEID_IDENTIFIED_TYPE(1);
        QkIsQuicklyIdentifiableMediaFileFormat(static_cast<void*>(data), head.dataSize, 0, &id);
        if (LPCWSTR f = PictureFormat(DWORD(id))) QkMEditPrintF(c.edit, Str(QKLS_FP_FORMAT), f);
      }
      EmptyLine(c);
    }
    // Only the first picture stream that has items is reported.
    return false;
  });
  (void)done;
}

// ---- project link --------------------------------------------------------------------------------
void ProjectLinkSection(Context& c) {
  CQkLinkProjectInfo* l = c.link;
  // Only S_OK is accepted, and otherwise the section is missing altogether. The flags read next
  // decide which fields are printed.
  if (!l || l->Validate() != S_OK) return;
  const DWORD flags = l->GetFlags();
  QkMEditPrintF(c.edit, Str(QKLS_FP_PROJLINK));
  const DWORD v = l->GetVersion();
  // The lowest byte of the version is a letter suffix: 0x01020061 prints as 1.2.0.a, and with a
  // zero byte the last part is left out.
  const char16_t letter[2] = {char16_t(v & 0xFF), 0};
  const std::u16string version =
      v & 0xFF ? Fmt(u"%d.%d.%d.%s", int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), letter)
               : Fmt(u"%d.%d.%d", int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF));
  QkMEditPrintF(c.edit, Str(QKLS_FP_VERSION), version.c_str());
  // Turns a null string into an empty one, since a field's flag may be set while its text is
  // missing.
  auto text = [](LPCWSTR t) { return t ? t : u""; };
  if (flags & 0x1) {
    QkMEditPrintF(c.edit, Str(QKLS_FP_OPENPROJECT), Str(QKLS_FP_BYREFERENCE));
    QkMEditPrintF(c.edit, Str(QKLS_FP_PROJECTPATH), text(l->GetProjectPath()));
  }
  // The byte count is added only when data is embedded; otherwise the line just says no.
  const std::u16string embedded = flags & 0x80 ? std::u16string(Str(QKLS_FP_YES)) +
                                                     Fmt(Str(QKLS_FP_EMBEDDEDBYTES), int(l->GetProjectDataSize()))
                                               : std::u16string(Str(QKLS_FP_NO));
  QkMEditPrintF(c.edit, Str(QKLS_FP_EMBEDDED), embedded.c_str());
  if (flags & 0x40) QkMEditPrintF(c.edit, Str(QKLS_FP_CREATEDBY), text(l->GetCreatorAppInfo()));
  if (c.debug && (flags & 0x2)) QkMEditPrintF(c.edit, Str(QKLS_FP_COMMANDLINE), text(l->GetCommandLineW()));
  if (c.debug && (flags & 0x100)) QkMEditPrintF(c.edit, Str(QKLS_FP_WINDOWCLASS), text(l->GetCreatorAppWindowClassName()));
  if ((flags & 0x4) && c.manager) {
    IQkRenderFileClass* r = nullptr;
    std::u16string format;
    // The link stores only the renderer's class id, so the readable name has to be asked from the
    // plug-in.
    if (SUCCEEDED(c.manager->GetRendererClassByCLSID(&r, l->GetRendererGuid())) && r) {
      DWORD id = QKFIO_INFO_PLUGINNAME;
      BSTR b = nullptr;
      if (SUCCEEDED(r->GetInfoStrings(&id, 1, &b)) && b) format = b;
      // Accepts null, so it also covers the case where no name came back.
      SysFreeString(b);
      r->Release();
    }
    // Printed whenever the flag is set and there is a manager. If the name cannot be found, the
    // line shows the error text instead of disappearing.
    QkMEditPrintF(c.edit, Str(QKLS_FP_RENDERFORMAT), format.empty() ? Str(QKLS_FP_ERROR) : format.c_str());
  }
  if (flags & 0x8) QkMEditPrintF(c.edit, Str(QKLS_FP_TEMPLATENAME), text(l->GetTemplateName()));
  // Says only that template data is present; the data itself is not printed.
  if (flags & 0x10) QkMEditPrintF(c.edit, Str(QKLS_FP_TEMPLATEDATA), Str(QKLS_FP_INCLUDED));
  EmptyLine(c);
}

// ---- broadcast wave ------------------------------------------------------------------------------
void BwfSection(Context& c) {
  if (!c.meta) return;
  auto* r = new _tagQKBWF_Chunk();
  // After a failed Init the record is just deleted. Once Init has succeeded, QkBwfChunk_Free must
  // run before the delete, as at the end.
  if (FAILED(QkBwfChunk_Init(r))) {
    delete r;
    return;
  }
  QkBwfChunk_Reset(r);
  int loaded = 0;
  // Both are needed: a call can succeed with nothing loaded, and then the section is left out.
  if (SUCCEEDED(bwfmeta_LoadInfo(c.meta, r, &loaded)) && loaded) {
    // The two tests cover different fields. Texts need the first, date and time need the second,
    // and a field whose test fails shows the error text.
    const bool bext = r->bextPresent.code > 0;
    const bool dates = r->flags & QKBWF_FLAG_DATETIME;
    LPCWSTR error = Str(QKLS_FP_ERROR);
    QkMEditPrintF(c.edit, Str(QKLS_FP_BWF));
    QkMEditPrintF(c.edit, Str(QKLS_FP_BWFVERSION), int(r->version));
    QkMEditPrintF(c.edit, Str(QKLS_FP_DESCRIPTION), bext ? r->description : error);
    QkMEditPrintF(c.edit, Str(QKLS_FP_ORIGINATOR), bext ? r->originator : error);
    QkMEditPrintF(c.edit, Str(QKLS_FP_ORIGREF), bext ? r->originatorReference : error);
    QkMEditPrintF(c.edit, Str(QKLS_FP_ORIGDATE), dates ? r->originationDate : error);
    QkMEditPrintF(c.edit, Str(QKLS_FP_ORIGTIME), dates ? r->originationTime : error);
    // The time reference is shown only when both groups of fields are present.
    const bool timeRef = dates && bext;
    QkMEditPrintF(c.edit, Str(QKLS_FP_TIMEREF),
                  timeRef ? Fmt(u"%I64d", LONGLONG(r->timeReference)).c_str() : error);
    const DWORD length = QkBwfChunk_GetCodingHistoryLength(r);
    if (length && bext && (r->flags & QKBWF_FLAG_CODINGHISTORY) && r->codingHistory) {
      // A copy of the history, split at carriage returns; a line feed opening a line is dropped
      // and pieces left empty are not printed.
      std::u16string history(r->codingHistory, std::char_traits<char16_t>::length(r->codingHistory) < length
                                                   ? std::char_traits<char16_t>::length(r->codingHistory)
                                                   : length);
      // The first piece carries the label and is printed even when empty. Later ones are indented
      // under it.
      bool first = true;
      size_t at = 0;
      // A\r\nB is cut into A and \nB, and the second prints as B. The end position is allowed too,
      // so a text ending in a carriage return gives one last empty piece, which is not printed.
      while (at <= history.size()) {
        size_t end = history.find(u'\r', at);
        if (end == std::u16string::npos) end = history.size();
        std::u16string line = history.substr(at, end - at);
        if (!line.empty() && line[0] == u'\n') line.erase(0, 1);
        if (first)
          QkMEditPrintF(c.edit, Str(QKLS_FP_CODINGHISTORY), line.c_str());
        else if (!line.empty())
          QkMEditPrintF(c.edit, u"%s%s", u"    ", line.c_str());
        first = false;
        at = end + 1;
      }
    } else {
      // Error is shown when there is neither a history nor a time reference, or when a history
      // exists without its main fields. In the remaining cases the line is left blank.
      const bool err = (!length && !timeRef) || (length && !bext);
      QkMEditPrintF(c.edit, Str(QKLS_FP_CODINGHISTORY), err ? error : u"");
    }
    EmptyLine(c);
  }
  // Reached whether or not anything was loaded, since Init succeeded in both cases.
  QkBwfChunk_Free(r);
  delete r;
}

}  // namespace qk::mediareport
