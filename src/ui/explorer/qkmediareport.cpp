// The media information report: file-system facts, the file chain, the streams and the plug-in
// (the metadata sections are in qkmediameta.cpp).
#include "ui/explorer/qkmediareport.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "base/qkconvert.h"
#include "base/qkfileops.h"
#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qklocale.h"
#include "base/qkosinfo.h"
#include "base/qkpath.h"
#include "base/qkstrings.h"
#include "base/qktextset.h"
#include "base/qktime.h"
#include "qkkernel_strings.h"
#include "shared/graph/qkreftime.h"

namespace qk::mediareport {
namespace {

constexpr DWORD kMaxStreams = 4096;        // streams listed of one file
constexpr DWORD kMaxChain = 1024;          // files followed along a chain
constexpr LONGLONG kMaxSubtitles = 4096;   // subtitle entries asked for
constexpr DWORD kFourCCTfs = 0x7366745Fu;  // "_tfs": the file's size as summary text

// Releases one COM reference and nulls the caller's pointer, so a second call on the same pointer
// does nothing. ChainSection relies on the nulling when it reuses one variable for each file in
// turn.
template <class T>
void Release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Hours, minutes, seconds and milliseconds of a nano time.
std::u16string TimeText(LONGLONG t) {
  _qkposfmt fmt = {};
  fmt.format = 1;
  WCHAR buf[32] = {};
  QkNanoTimeToTextExN(buf, 32, &fmt, t, 2);
  return buf;
}

// Frames at a rate to nano time: frames x 10^7 / rate + 0.00001, taken down (saturating).
LONGLONG FramesToNano(LONGLONG frames, double rate) {
  // The tiny addend keeps a quotient that lands just under a whole number from being floored to
  // one less. 100 frames at 25 per second give 40000000.00001, which becomes 40000000, or 4
  // seconds in units of 10^-7 s.
  const double t = double(frames) * 10000000.0 / rate + 0.00001;
  // Only NaN differs from itself. 0 frames at rate 0 would end here; an infinite result falls to
  // the two range checks below.
  if (!(t == t)) return 0;
  // The limits are tested on the double because converting a value outside the 64-bit range to
  // LONGLONG is undefined behaviour.
  if (t >= 9.2233720368547748e18) return INT64_MAX;
  if (t <= -9.2233720368547758e18) return INT64_MIN;
  return LONGLONG(std::floor(t));
}


std::u16string FolderOf(LPCWSTR path) {
  WCHAR buf[MAX_PATH] = {};
  if (QkGetPathNameFromFilePath(path, buf, MAX_PATH) <= 0) return u"";
  return buf;
}

// ---- General -------------------------------------------------------------------------------------
void GeneralSection(Context& c, const std::u16string& path) {
  // The section is built from whatever can be obtained: the type needs an open file, the size
  // prefers the metadata, and dates and attributes need a path the file system knows. A part that
  // can't be read is left out while the rest still appears.
  QkMEditPrintF(c.edit, Str(QKLS_FP_GENERAL));
  QkMEditPrintF(c.edit, Str(QKLS_FP_NAME), QkGetFileNamePtrW(path.c_str()));
  QkMEditPrintF(c.edit, Str(QKLS_FP_FOLDER), FolderOf(path.c_str()).c_str());
  if (c.file) {
    WCHAR type[MAX_PATH] = {};
    if (SUCCEEDED(c.file->Op4(reinterpret_cast<ULONG_PTR>(type), MAX_PATH, 1, 0, 0)) && type[0])
      QkMEditPrintF(c.edit, Str(QKLS_FP_TYPE), type);
  }
  LONGLONG size = 0;
  if (c.meta) {
    WCHAR text[64] = {};
    // The buffer's address travels as an integer argument, so text must stay alive and hold the 64
    // characters announced here.
    if (SUCCEEDED(c.meta->Op6(kFourCCTfs, LONGLONG(reinterpret_cast<ULONG_PTR>(text)), 64))) {
      text[63] = 0;
      size = QkTextToLongLongToken(text, nullptr);
    }
    // A negative size is treated like a missing one, which lets the file-system size below take
    // over.
    if (size < 0) size = 0;
  }
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  const bool known = !path.empty() && GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
  const bool folder = known && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  // Used only when the metadata gave no size. The two halves are joined in unsigned arithmetic so
  // the low half isn't sign-extended: high 1 and low 0 make 4294967296 bytes. Folders are
  // excluded, so they get no size line.
  if (!size && known && !folder) size = LONGLONG((ULONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  if (size > 0) {
    WCHAR bytes[64] = {};
    QkGetByteSizeText2(size, bytes);
    QkMEditPrintF(c.edit, Str(QKLS_FP_SIZE), Fmt(Str(QKLS_FP_SIZEBYTES), bytes, size).c_str());
  }
  if (known) {
    // Prints one labelled date and time in the user's locale. If either time conversion fails, the
    // whole line is dropped, so st is never formatted uninitialised.
    auto stamp = [&](QKLANGSTRINGID& label, const FILETIME& ft) {
      FILETIME local;
      SYSTEMTIME st;
      if (!FileTimeToLocalFileTime(&ft, &local) || !FileTimeToSystemTime(&local, &st)) return;
      WCHAR date[128] = {}, time[64] = {};
      GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE, &st, nullptr, date, 128);
      GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &st, nullptr, time, 64);
      QkMEditPrintF(c.edit, Str(label), date, time);
    };
    stamp(QKLS_FP_CREATED, data.ftCreationTime);
    // A folder shows its creation time only.
    if (!folder) {
      stamp(QKLS_FP_MODIFIED, data.ftLastWriteTime);
      stamp(QKLS_FP_ACCESSED, data.ftLastAccessTime);
    }
    // The table order is the order of the names in the report. It holds pointers to the language
    // entries so that the text is looked up by Str at the time of printing.
    static const struct {
      DWORD bit;
      QKLANGSTRINGID* name;
    } kAttrs[] = {{FILE_ATTRIBUTE_READONLY, &QKLS_FP_ATTR_READONLY}, {FILE_ATTRIBUTE_HIDDEN, &QKLS_FP_ATTR_HIDDEN},
                  {FILE_ATTRIBUTE_ARCHIVE, &QKLS_FP_ATTR_ARCHIVE},   {FILE_ATTRIBUTE_SYSTEM, &QKLS_FP_ATTR_SYSTEM},
                  {FILE_ATTRIBUTE_DIRECTORY, &QKLS_FP_ATTR_DIRECTORY}};
    std::u16string names;
    for (const auto& a : kAttrs) {
      if (!(data.dwFileAttributes & a.bit)) continue;
      if (!names.empty()) names += u", ";
      names += Str(*a.name);
    }
    // Attributes of none of these kinds (0, or FILE_ATTRIBUTE_NORMAL alone) read "Normal".
    if (names.empty()) names = Str(QKLS_FP_ATTR_NORMAL);
    QkMEditPrintF(c.edit, Str(QKLS_FP_ATTRIBUTES), names.c_str());
  }
  EmptyLine(c);
}

// ---- File Chain ----------------------------------------------------------------------------------
void ChainSection(Context& c) {
  IQkReadFile* cur = c.file;
  if (!cur) return;
  // The loop owns the reference in cur and gives it up at each step, so the borrowed c.file needs
  // one of its own here. Without it the first step would consume the context's reference.
  cur->AddRef();
  DWORD n = 0;
  // The limit also ends a chain whose files point back to one another.
  while (cur && n < kMaxChain) {
    void* p = nullptr;
    if (FAILED(cur->QueryInterface(qk_iid<IQkReadFileChain>(), &p)) || !p) break;
    auto* chain = static_cast<IQkReadFileChain*>(p);
    WCHAR next[MAX_PATH] = {};
    const HRESULT hr = chain->GetNextFileName(cur, next, MAX_PATH);
    chain->Release();
    next[MAX_PATH - 1] = 0;
    if (FAILED(hr) || !next[0]) break;
    // The heading waits for the first successor, so a file without a chain leaves no trace in the
    // report.
    if (!n) QkMEditPrintF(c.edit, Str(QKLS_FP_FILECHAIN));
    // The name is printed before the file is opened, so a chain that breaks at a missing file
    // still shows that file's name as its last entry.
    QkMEditPrintF(c.edit, Str(QKLS_FP_CHAINFILE), int(++n), next);
    Release(cur);
    // A failed open resets cur, which ends the loop and keeps the final Release from touching
    // whatever the call left in the pointer.
    if (!c.manager || FAILED(c.manager->OpenFile(next, &cur, 0))) cur = nullptr;
  }
  Release(cur);
  if (n) EmptyLine(c);
}

// ---- File (debug) --------------------------------------------------------------------------------
std::u16string NotSet(HRESULT hr) {
  // Meant for success codes other than S_OK; the callers sort out failures first. The code is
  // shown in hex, and S_FALSE is also spelled out.
  return Fmt(u"not set, hr=%#010x", DWORD(hr)) + (hr == S_FALSE ? u" (S_FALSE)" : u"");
}

// Reads an 8-byte entry: a 16-bit language code at offset 0 and a 32-bit stream number at offset
// 4; bytes 2 and 3 are ignored. Copying with memcpy puts no alignment demand on the caller's
// buffer.
std::u16string LangEntryText(const BYTE* entry) {
  WORD lang;
  DWORD stream;
  std::memcpy(&lang, entry, 2);
  std::memcpy(&stream, entry + 4, 4);
  const std::u16string code = LangCodeText(lang);
  // The five blanks are as wide as a space plus a code such as "[en]", so the stream numbers line
  // up in a list where some entries have no readable code.
  return Fmt(u"LangCode=%#06x", DWORD(lang)) + (code.empty() ? u"     " : u" " + code) +
         Fmt(u" DecodingStreamNum=%d", int(stream));
}

void FileDebugSection(Context& c) {
  QkMEditPrintF(c.edit, Str(QKLS_FP_FILEDEBUG));
  if (c.file) {
    LONGLONG rate = 0;
    HRESULT hr = c.file->Op6(reinterpret_cast<ULONG_PTR>(&rate), 8, 1, 0, 0);
    // Failure hides the line, but another success code such as S_FALSE still prints one, with the
    // "not set" text from ByteRateValueText. The other rate lines in the debug sections work the
    // same way.
    if (!FAILED(hr)) QkMEditPrintF(c.edit, Str(QKLS_FP_TOTALRATE), ByteRateValueText(hr, rate).c_str());
    WCHAR text[128] = {};
    hr = c.file->Op4(reinterpret_cast<ULONG_PTR>(text), 128, 2, 0, 0);
    text[127] = 0;
    if (!FAILED(hr)) QkMEditPrintF(c.edit, Str(QKLS_FP_TEXTRATE), TextValueText(hr, text).c_str());
    LONGLONG subtitles = 0;
    if (c.file->Op6(reinterpret_cast<ULONG_PTR>(&subtitles), 8, 2, 0, 0) == S_OK) {
      QkMEditPrintF(c.edit, Str(QKLS_FP_SUBTITLES), subtitles);
      // The count comes from the plug-in: only a sane number of entries is asked for.
      const LONGLONG count = subtitles > kMaxSubtitles ? kMaxSubtitles : subtitles;
      if (count > 0) {
        // GPTR gives fixed, zeroed memory, so the handle is itself the address and can be read as
        // bytes. With count held to 4096 the block is at most 32768 bytes, which also keeps the
        // DWORD cast below from truncating.
        HGLOBAL mem = GlobalAlloc(GPTR, SIZE_T(count) * 8);
        if (mem) {
          const BYTE* entries = static_cast<const BYTE*>(static_cast<void*>(mem));
          if (c.file->Op6(reinterpret_cast<ULONG_PTR>(mem), DWORD(count * 8), 3, 0, 0) == S_OK)
            for (LONGLONG i = 0; i < count; ++i)
              QkMEditPrintF(c.edit, Str(QKLS_FP_SUBTITLE), int(i), LangEntryText(entries + i * 8).c_str());
          GlobalFree(mem);
        }
      }
    }
    ULONGLONG compat = 0;
    if (c.file->Op6(reinterpret_cast<ULONG_PTR>(&compat), 8, 4, 0, 0) == S_OK) {
      // Only the low 32 bits are shown. Bits 0x1 and 0x10 add family names, joined by a comma and
      // put in brackets; with neither set, the number stands alone.
      const DWORD low = DWORD(compat);
      std::u16string families;
      if (low & 0x1) families = Str(QKLS_FP_COMPAT_PORTABLE);
      if (low & 0x10) families += (families.empty() ? u"" : u", ") + std::u16string(Str(QKLS_FP_COMPAT_CONSOLE));
      if (!families.empty()) families = u"(" + families + u")";
      QkMEditPrintF(c.edit, Str(QKLS_FP_COMPAT), low, families.c_str());
    }
  }
  EmptyLine(c);
}

// ---- Streams -------------------------------------------------------------------------------------
enum class Stretch { OneShot, Loop, Beatmapped };

std::u16string RootText(const tQKLOOPRECORD& r) {
  // The temporary string from MidiNoteName lives until the end of the full expression, so its
  // pointer stays valid while Fmt runs. Storing that pointer in a variable first would leave it
  // dangling.
  return Fmt(Str(QKLS_FP_ROOTNOTE),
             r.dwFlags & QKLOOP_ROOTNOTE ? MidiNoteName(r.wRootNote, false, true).c_str() : Str(QKLS_FP_NONE));
}

// Tempo from the beat count and the length in samples: 8 beats over 176400 samples at 44100 per
// second last 4 seconds, so 8 x 60 / 4 = 120. A zero rate or zero length gives 0 instead of a
// division by zero.
double Bpm(DWORD beats, LONGLONG samples, DWORD rate) {
  const double seconds = rate ? double(samples) / double(rate) : 0.0;
  return seconds != 0.0 ? double(beats) * 60.0 / seconds : 0.0;
}

// ", " and each of the stream's two descriptive texts that can be read (also when empty).
std::u16string StreamTexts(Context& c, DWORD i) {
  // Text 2 comes before text 1. Each piece brings its own leading comma, so the caller can append
  // the result directly to its length or loop text.
  std::u16string out;
  WCHAR t2[128] = {}, t1[MAX_PATH] = {};
  if (SUCCEEDED(c.file->GetStreamString(t2, 128, i, 2))) {
    t2[127] = 0;
    out += u", " + std::u16string(t2);
  }
  if (SUCCEEDED(c.file->GetStreamString(t1, MAX_PATH, i, 1))) {
    t1[MAX_PATH - 1] = 0;
    out += u", " + std::u16string(t1);
  }
  return out;
}

std::u16string AudioText(Context& c, DWORD i, const _QKFILESTREAMFORMATINFOv2& f) {
  const DWORD rate = f.WaveFormat()->nSamplesPerSec;
  const std::u16string length = TimeText(QkSamplesToRefTime(f.length, rate));
  const tQKLOOPRECORD& r = c.loopRecord;
  Stretch kind = Stretch::OneShot;
  // The order of the tests decides between overlapping flags. 0x1 without 0x10, or 0x8 without
  // 0x4, means one-shot; then 0x4 or 0x10 means beatmapped; then a beat count means loop. So 0x11
  // and 0xC are beatmapped, 0x9 is one-shot, and 0 with 8 beats is a loop. With nothing matching,
  // the initial one-shot stands.
  if (c.hasLoop) {
    const DWORD fl = r.dwFlags;
    if ((fl & 0x11) == 0x1 || ((fl & 0x8) && !(fl & 0x4)))
      kind = Stretch::OneShot;
    else if (fl & 0x14)
      kind = Stretch::Beatmapped;
    else if (r.dwBeats)
      kind = Stretch::Loop;
  }
  std::u16string text;
  switch (kind) {
    case Stretch::OneShot:
      // Without a loop record the kind is only the default, so the label is omitted and the plain
      // length is shown.
      text = c.hasLoop ? Fmt(u"%s, ", Str(QKLS_FP_ONESHOT)) + length : length;
      break;
    case Stretch::Loop:
      text = Fmt(u"%s, %s, %s", Str(QKLS_FP_LOOP),
                 Fmt(Str(QKLS_FP_BEATSAT), int(r.dwBeats), Bpm(r.dwBeats, f.length, rate)).c_str(),
                 RootText(r).c_str());
      break;
    case Stretch::Beatmapped:
      text = Fmt(u"%s, %s, %s", Str(QKLS_FP_BEATMAPPED), Fmt(Str(QKLS_FP_LENGTHAT), length.c_str(), double(r.fTempo)).c_str(),
                 RootText(r).c_str());
      break;
  }
  return text + StreamTexts(c, i);
}

std::u16string VideoText(Context& c, DWORD i, const _QKFILESTREAMFORMATINFOv2& f, bool* still) {
  // A frame rate of exactly 0 marks a still image. It is reported through still, which selects the
  // caller's label, and it skips the timing part, where the rate is a divisor.
  const double rate = f.ext.video.frameRate;
  WCHAR t2[128] = {}, t1[MAX_PATH] = {};
  const bool has2 = SUCCEEDED(c.file->GetStreamString(t2, 128, i, 2));
  const bool has1 = SUCCEEDED(c.file->GetStreamString(t1, MAX_PATH, i, 1));
  t2[127] = 0;
  t1[MAX_PATH - 1] = 0;
  std::u16string text;
  *still = rate == 0.0;
  if (!*still) {
    const std::u16string length = TimeText(FramesToNano(f.length, rate));
    const DWORD order = f.ext.video.interlace;
    // Order 0 reads progressive, 1 and 2 read interlaced, and other values leave the field text
    // empty.
    LPCWSTR field = order == 0 ? Str(QKLS_FP_PROGRESSIVE) : order == 1 || order == 2 ? Str(QKLS_FP_INTERLACED) : u"";
    double vfr = 0;
    // A positive average rate replaces the nominal one in the text, but the length above is still
    // computed from the nominal rate.
    if (c.file->GetStreamData(&vfr, 8, i, QKFIO_STREAMDATA_AVGFRAMERATE) == S_OK && vfr > 0)
      text = Fmt(Str(QKLS_FP_VFRFPS), length.c_str(), vfr, field);
    else
      text = Fmt(Str(QKLS_FP_FPS), length.c_str(), rate, field);
  }
  if (has2) text += std::u16string(t2) + u", ";
  if (has1) text += t1;
  return text;
}

std::u16string MidiText(Context& c, DWORD i, const _QKFILESTREAMFORMATINFOv2& f) {
  const tQKLOOPRECORD& r = c.loopRecord;
  const DWORD fl = r.dwFlags;
  // A clip needs a loop record with flag 0x4 or a beat count, and without flag 0x1. Unlike in
  // AudioText, 0x4 alone reads as a loop here; beatmapped takes both 0x4 and 0x8.
  const bool clip = c.hasLoop && ((fl & 0x4) || r.dwBeats) && !(fl & 0x1);
  const DWORD rate = f.WaveFormat()->nSamplesPerSec;
  std::u16string text;
  if (clip && (fl & 0xC) != 0xC) {
    text = Fmt(u"%s, %s, %s", Str(QKLS_FP_LOOP),
               Fmt(Str(QKLS_FP_BEATSAT), int(r.dwBeats), Bpm(r.dwBeats, f.length, rate)).c_str(),
               (u"\t\t" + RootText(r)).c_str());
  } else if (clip) {
    const std::u16string length = TimeText(QkSamplesToRefTime(f.length, rate));
    text = Fmt(u"%s, %s, %s", Str(QKLS_FP_BEATMAPPED), Fmt(Str(QKLS_FP_LENGTHAT), length.c_str(), double(r.fTempo)).c_str(),
               (u"\t\t" + RootText(r)).c_str());
  } else {
    // Outside the clip case the length comes from the file's own duration rather than the stream's
    // sample count, and a failed query shows as zero.
    LONGLONG d = 0;
    if (FAILED(c.file->GetDuration(&d))) d = 0;
    text = (c.hasLoop && (fl & 0x1) ? Fmt(u"%s, ", Str(QKLS_FP_ONESHOT)) : u"") + TimeText(d);
  }
  return text + StreamTexts(c, i);
}

bool ReadFormat(Context& c, DWORD i, _QKFILESTREAMFORMATINFOv2* f) {
  // Clears and sizes the struct itself, so callers may pass it uninitialised. On false its
  // contents must not be used; StreamsSection then skips the stream.
  std::memset(f, 0, sizeof *f);
  f->dwSize = QKFILESTREAMFORMATINFO_SIZE;
  if (FAILED(c.file->GetStreamFormatInfo(f, i, 1))) return false;
  // A size changed by the call is taken as a different layout of the struct and converted in
  // place. Without this step the later reads of the format fields could hit the wrong offsets.
  if (f->dwSize != QKFILESTREAMFORMATINFO_SIZE &&
      FAILED(QkFio_ConvertToV2ifV1(c.file, INT(i), f, QKFILESTREAMFORMATINFO_SIZE)))
    return false;
  return true;
}

void StreamsDebug(Context& c, DWORD count) {
  bool first = true;
  for (DWORD i = 0; i < count; ++i) {
    DWORD kind = 0, number = 0;
    if (FAILED(c.file->GetStreamInfo(i, &kind, &number))) continue;
    // The heading appears with the first stream whose info can be read, even if that stream is
    // neither audio nor video and so gets no details.
    if (first) QkMEditPrintF(c.edit, Str(QKLS_FP_STREAMSDEBUG));
    first = false;
    if (kind != QKFILESTREAMTYPE_AUDIO && kind != QKFILESTREAMTYPE_VIDEO) continue;
    const bool audio = kind == QKFILESTREAMTYPE_AUDIO;
    QkMEditPrintF(c.edit, Str(QKLS_FP_RAWSTREAM), int(i));
    QkMEditPrintF(c.edit, Str(audio ? QKLS_FP_AUDIOSTREAM : QKLS_FP_VIDEOSTREAM), int(number));
    // String 1 is asked for on both kinds of stream, string 5 on video only.
    for (DWORD id : {1u, 5u}) {
      if (id == 5 && audio) break;
      WCHAR codec[MAX_PATH] = {};
      if (FAILED(c.file->GetStreamString(codec, MAX_PATH, i, id))) continue;
      // Cuts the codec name to 63 characters, well short of the buffer.
      codec[63] = 0;
      QkMEditPrintF(c.edit, Str(QKLS_FP_CODECNAME), codec);
    }
    DWORD fourcc = 0;
    HRESULT hr = c.file->GetStreamData(&fourcc, 4, i, QKFIO_STREAMDATA_FOURCC);
    if (!FAILED(hr)) QkMEditPrintF(c.edit, Str(QKLS_FP_CODECFOURCC), FourCCValueText(hr, fourcc).c_str());
    LONGLONG rate = 0;
    hr = c.file->GetStreamData(&rate, 8, i, QKFIO_STREAMDATA_DATARATE);
    if (!FAILED(hr)) QkMEditPrintF(c.edit, Str(QKLS_FP_DATARATE), ByteRateValueText(hr, rate).c_str());
    WCHAR text[128] = {};
    hr = c.file->GetStreamString(text, 128, i, QKFIO_STREAMSTRING_DATARATE);
    text[127] = 0;
    if (!FAILED(hr)) QkMEditPrintF(c.edit, Str(QKLS_FP_TEXTDATARATE), TextValueText(hr, text).c_str());
    if (audio) {
      INT group[2] = {};
      if (c.file->GetStreamData(group, 8, i, QKFIO_STREAMDATA_GROUP) == S_OK)
        QkMEditPrintF(c.edit, Str(QKLS_FP_GROUPINFO),
                      Fmt(u"fOriginalStream=%d  lStreamGroup=%d", group[1], group[0]).c_str());
      BYTE entry[8] = {};
      if (c.file->GetStreamData(entry, 8, i, QKFIO_STREAMDATA_AUDIOLANG) == S_OK)
        QkMEditPrintF(c.edit, Str(QKLS_FP_AUDIOINFO), LangEntryText(entry).c_str());
    } else {
      // Twelve bytes: a flag word, then the first-frame phases for video and film. The flags are
      // its three lowest bits, so a word of 5 prints 1, 0, 1.
      BYTE pd[12] = {};
      if (c.file->GetStreamData(pd, 12, i, QKFIO_STREAMDATA_PULLDOWN) == S_OK) {
        DWORD bits;
        INT video, film;
        std::memcpy(&bits, pd, 4);
        std::memcpy(&video, pd + 4, 4);
        std::memcpy(&film, pd + 8, 4);
        QkMEditPrintF(c.edit, Str(QKLS_FP_PULLDOWN),
                      Fmt(u"fAllowPulldownRemoval=%d  fEnabled=%d  f2332Cadence=%d", int(bits & 1), int((bits >> 1) & 1),
                          int((bits >> 2) & 1))
                          .c_str());
        QkMEditPrintF(c.edit, Str(QKLS_FP_PULLDOWN),
                      Fmt(u"cFirstFramePhase_Video=%d  cFirstFramePhase_Film=%d", video, film).c_str());
      }
    }
    EmptyLine(c);
  }
}

void StreamsSection(Context& c) {
  if (!c.file) return;
  DWORD count = 0;
  if (FAILED(c.file->GetStreamCount(&count))) count = 0;
  if (count > kMaxStreams) count = kMaxStreams;
  // The first pass only counts streams by kind, because the wording of the first entry already
  // depends on whether a second one follows. Streams whose format later proves unreadable are
  // counted too.
  DWORD audios = 0, videos = 0, midis = 0;
  for (DWORD i = 0; i < count; ++i) {
    DWORD kind = 0, number = 0;
    if (FAILED(c.file->GetStreamInfo(i, &kind, &number))) continue;
    audios += kind == QKFILESTREAMTYPE_AUDIO;
    videos += kind == QKFILESTREAMTYPE_VIDEO;
    midis += kind == QKFILESTREAMTYPE_MIDI;
  }
  if (count) QkMEditPrintF(c.edit, Str(QKLS_FP_STREAMS));
  for (DWORD i = 0; i < count; ++i) {
    DWORD kind = 0, number = 0;
    _QKFILESTREAMFORMATINFOv2 f;
    // Streams that can't be read are passed over without a line; f is filled by ReadFormat before
    // the switch uses it.
    if (FAILED(c.file->GetStreamInfo(i, &kind, &number)) || !ReadFormat(c, i, &f)) continue;
    switch (kind) {
      case QKFILESTREAMTYPE_AUDIO: {
        const std::u16string t = AudioText(c, i, f);
        // A number is shown only when the file has at least two streams of this kind. It is the
        // stream's own number plus one, so numbers 0 and 1 appear as 1 and 2.
        if (audios >= 2)
          QkMEditPrintF(c.edit, Str(QKLS_FP_AUDION), int(number + 1), t.c_str());
        else
          QkMEditPrintF(c.edit, Str(QKLS_FP_AUDIO), t.c_str());
        break;
      }
      case QKFILESTREAMTYPE_VIDEO: {
        bool still = false;
        const std::u16string t = VideoText(c, i, f, &still);
        if (videos >= 2)
          QkMEditPrintF(c.edit, Str(still ? QKLS_FP_STILLN : QKLS_FP_VIDEON), int(number + 1), t.c_str());
        else
          QkMEditPrintF(c.edit, Str(still ? QKLS_FP_STILL : QKLS_FP_VIDEO), t.c_str());
        break;
      }
      case QKFILESTREAMTYPE_MIDI: {
        const std::u16string t = MidiText(c, i, f);
        if (midis >= 2)
          QkMEditPrintF(c.edit, Str(QKLS_FP_MIDIN), int(number + 1), t.c_str());
        else
          QkMEditPrintF(c.edit, Str(QKLS_FP_MIDI), t.c_str());
        break;
      }
      case QKFILESTREAMTYPE_NOFORMAT:
        break;
      default:
        // Unknown kinds are labelled by their position in the whole file, i + 1, not by the number
        // within a kind.
        QkMEditPrintF(c.edit, u"\r\n%s\t%s", Fmt(Str(QKLS_FP_STREAMN), int(i + 1)).c_str(), Str(QKLS_FP_BADSTREAM));
        break;
    }
  }
  if (count) EmptyLine(c);
  if (c.debug) StreamsDebug(c, count);
}

// ---- Plug-In -------------------------------------------------------------------------------------
std::u16string ClassText(IQkReadFileClass* cls, DWORD id) {
  if (!cls) return u"";
  BSTR text = nullptr;
  std::u16string out;
  if (SUCCEEDED(cls->GetInfoStrings(&id, 1, &text)) && text) out = text;
  // The string belongs to this function and is freed on every path; SysFreeString accepts null, so
  // no check is needed when the query failed.
  SysFreeString(text);
  return out;
}

void PluginSection(Context& c) {
  // Finds the library behind the open file by looking its class id up in the manager's plug-in
  // list. If that yields no path, the format name stands in for it, and failing that the error
  // text, so the name line has something to show.
  GUID clsid = {};
  const bool haveId = c.cls && SUCCEEDED(c.cls->GetClassID(&clsid));
  const std::u16string format = ClassText(c.cls, QKFIO_INFO_PLUGINNAME);
  std::u16string path;
  if (c.manager && haveId) {
    IQkFIOPluginEnum* e = nullptr;
    if (SUCCEEDED(c.manager->GetPluginEnum(&e)) && e) {
      e->Reset();
      _QKFIO_PLUGIN_INFO rec;
      // The bound stops an enumerator that never reports its end.
      for (DWORD n = 0; n < 100000; ++n) {
        // The record is cleared and its size set again on each round, so nothing from the previous
        // plug-in can be mistaken for data of the next.
        std::memset(&rec, 0, sizeof rec);
        rec.dwSize = QKFIO_PLUGIN_INFO_SIZE;
        ULONG fetched = 0;
        if (e->Next(1, &rec, &fetched) != S_OK || fetched != 1) break;
        // Either id may match, since the file's class can be registered as the plug-in itself or
        // as its reader.
        if (rec.clsid == clsid || rec.readerClsid == clsid) {
          rec.libraryPath[MAX_PATH - 1] = 0;
          path = rec.libraryPath;
          break;
        }
      }
      e->Release();
    }
  }
  if (path.empty()) path = format.empty() ? Str(QKLS_FP_ERROR) : format;
  QkMEditPrintF(c.edit, Str(QKLS_FP_PLUGIN));
  QkMEditPrintF(c.edit, Str(QKLS_FP_NAME), QkGetFileNamePtrW(path.c_str()));
  QkMEditPrintF(c.edit, Str(QKLS_FP_FOLDER), FolderOf(path.c_str()).c_str());
  if (!format.empty()) QkMEditPrintF(c.edit, Str(QKLS_FP_FORMAT), format.c_str());
  if (!path.empty()) {
    WCHAR v[MAX_PATH] = {};
    if (SUCCEEDED(QkVersion_GetString(path.c_str(), u"FileVersion", v, MAX_PATH)))
      QkMEditPrintF(c.edit, Str(QKLS_FP_VERSION), v);
    // Empties the buffer so the version text can't carry over into the company line.
    v[0] = 0;
    if (SUCCEEDED(QkVersion_GetString(path.c_str(), u"CompanyName", v, MAX_PATH)))
      QkMEditPrintF(c.edit, Str(QKLS_FP_COMPANY), v);
  }
  EmptyLine(c);
}

}  // namespace

// ---- text helpers --------------------------------------------------------------------------------
std::u16string Fmt(LPCWSTR format, ...) {
  // The result is limited to this buffer of 2048 characters. String arguments must be passed as
  // pointers, with c_str(), because a std::u16string object can't go through the variable
  // arguments.
  WCHAR buf[2048];
  va_list args;
  va_start(args, format);
  if (FAILED(QkNVPrintF(buf, 2048, nullptr, format, args)) && !buf[0]) buf[0] = 0;
  va_end(args);
  return buf;
}

void EmptyLine(const Context& c) { QkMEditPrintF(c.edit, u""); }

LPCWSTR Str(QKLANGSTRINGID& entry) {
  // Turns a missing string into an empty one, so callers can hand the result to a format or a
  // std::u16string without a null check.
  LPCWSTR s = QkGetString(qk::KernelLang(), entry);
  return s ? s : u"";
}

std::u16string MidiNoteName(DWORD note, bool flats, bool octave) {
  // Note 0 is treated as "no note", so names start at 1; 128 and above are outside the MIDI range.
  if (note == 0) return Str(QKLS_FP_NONE);
  if (note >= 128) return Str(QKLS_FP_ERROR);
  static const char16_t* const kSharps[12] = {u"C",  u"C#", u"D",  u"D#", u"E",  u"F",
                                              u"F#", u"G",  u"G#", u"A",  u"A#", u"B"};
  static const char16_t* const kFlats[12] = {u"C", u"Db", u"D", u"Eb", u"E", u"F", u"Gb", u"G", u"Ab", u"A", u"Bb", u"B"};
  const WCHAR* lang = qk::Internationals().szLang3;
  // Matches exactly the three letters "deu" in either case; setting bit 0x20 lowers an ASCII
  // letter. The tests stop at the first mismatch, so a shorter code isn't read past its
  // terminator.
  const bool german = (lang[0] | 0x20) == u'd' && (lang[1] | 0x20) == u'e' && (lang[2] | 0x20) == u'u' && !lang[3];
  // The remainder by 12 picks the name: 60 gives C and 69 gives A. Remainder 11 is B, written H in
  // German; B flat keeps its table spelling.
  std::u16string name = note % 12 == 11 && german ? u"H" : (flats ? kFlats : kSharps)[note % 12];
  // Octaves are counted so that note 60 is C4: 60 / 12 - 1 = 4. Notes below 12 get octave -1.
  if (octave) name += Fmt(u"%d", int(note / 12) - 1);
  return name;
}

namespace {
bool Printable(unsigned ch) {
  return ch == ' ' || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}
}  // namespace

std::u16string FourCCText(DWORD code) {
  std::u16string s;
  for (int i = 0; i < 4; ++i) {
    // The lowest byte is the first character: 0x34363248 reads as 48, 32, 36, 34 and gives
    // "[H264]". A single byte other than a letter, digit or space turns the whole result into
    // "error".
    const unsigned ch = (code >> (8 * i)) & 0xFF;
    if (!Printable(ch)) return u"error";
    s += char16_t(ch);
  }
  return u"[" + s + u"]";
}

std::u16string LangCodeText(WORD code) {
  // Here the high byte is the first letter, the reverse of FourCCText: 0x656E gives "[en]". Only
  // lower-case letters count; anything else, including 0, yields an empty string that callers test
  // for.
  const unsigned hi = code >> 8, lo = code & 0xFF;
  if (hi < 'a' || hi > 'z' || lo < 'a' || lo > 'z') return u"";
  return std::u16string(u"[") + char16_t(hi) + char16_t(lo) + u"]";
}

std::u16string UmidText(const BYTE* b, DWORD size) {
  if (!b || size < 32) return u"";
  std::u16string s;
  for (DWORD i = 0; i < size; ++i) {
    // Hyphens go before bytes 12, 13 and 16, giving groups of 12, 1, 3 and 16 bytes. 32 bytes make
    // 64 hex digits and 3 hyphens; bytes beyond the 32nd continue the last group.
    if (i == 12 || i == 13 || i == 16) s += u'-';
    s += Fmt(u"%02x", unsigned(b[i]));
  }
  return s;
}

std::u16string ByteRateValueText(HRESULT hr, LONGLONG v) {
  // The three value helpers share this scheme: a failure gives an empty string, a success code
  // other than S_OK gives the "not set" text, and only S_OK lets the value be used.
  if (FAILED(hr)) return u"";
  if (hr != S_OK) return NotSet(hr);
  std::u16string s = Fmt(u"$I64d (bytes/sec)", v);
  if (v > 0) s += Fmt(u"   =$d Kbps (calc.)", int(std::floor(double(v) * 8.0 / 1000.0 + 0.5)));
  return s;
}

std::u16string FourCCValueText(HRESULT hr, DWORD code) {
  if (FAILED(hr)) return u"";
  if (hr != S_OK) return NotSet(hr);
  return Fmt(u"%#010x %s", code, FourCCText(code).c_str());
}

std::u16string TextValueText(HRESULT hr, LPCWSTR text) {
  if (FAILED(hr)) return u"";
  if (hr != S_OK) return NotSet(hr);
  return Fmt(u"'%s'", text ? text : u"");
}

LPCWSTR PictureTypeName(DWORD type) {
  // The position in the table is the type value, so entries must keep their order, and the bound
  // below must match the table's length.
  static const char16_t* const kNames[21] = {
      u"other",           u"PNG",           u"other file",         u"front cover",      u"back cover",
      u"leaflet page",    u"CD label",      u"lead artist",        u"artist",           u"conductor",
      u"orchestra",       u"composer",      u"lyricist",           u"recording location", u"during recording",
      u"during performance", u"movie still", u"brightly colored fish", u"illustration", u"band/artist logo",
      u"publisher/studio logo"};
  return type < 21 ? kNames[type] : u"unknown";
}

// ---- the report ----------------------------------------------------------------------------------
void Build(HWND edit, const tPQKFILEPROPINFO& info, bool debug) {
  QkMEditPrintF(edit, nullptr);
  // Gathers everything the sections need into one context, runs the sections in report order, then
  // gives the references back. Missing pieces stay null and their sections are skipped or
  // shortened, so a path that can't be opened still gets its general facts and a plug-in section.
  Context c;
  c.edit = edit;
  c.debug = debug;
  // The manager is borrowed from info: no reference is added, and none is released at the end.
  c.manager = info.pManager;
  if (info.pReadFile) {
    c.file = info.pReadFile;
    // A file handed in gets an extra reference so that it can be released at the end just like one
    // opened here, without taking the caller's own.
    c.file->AddRef();
  } else if (info.pManager && info.pszPath && info.pszPath[0]) {
    if (FAILED(info.pManager->OpenFile(info.pszPath, &c.file, 0))) c.file = nullptr;
  }
  if (c.file) {
    if (FAILED(c.file->GetFileClass(&c.cls))) c.cls = nullptr;
    if (FAILED(c.file->GetMeta(&c.meta))) c.meta = nullptr;
  }
  if (c.meta) {
    void* p = nullptr;
    if (SUCCEEDED(c.meta->QueryInterface(qk_iid<IQkLoopInfo>(), &p)) && p) {
      c.loop = static_cast<IQkLoopInfo*>(p);
      const HRESULT hr = c.loop->GetLoopRecord(&c.loopRecord);
      // S_FALSE is a success code but counts as no record, so the sections rely on hasLoop rather
      // than on the record's contents.
      c.hasLoop = SUCCEEDED(hr) && hr != S_FALSE;
    }
    p = nullptr;
    if (SUCCEEDED(c.meta->QueryInterface(IID_IQkEnumMetaStreams, &p)) && p) c.streams = static_cast<IQkEnumMetaStreams*>(p);
    // Allocated whenever there is metadata, even if loading then finds nothing; hasLink tells
    // whether its contents are worth a section.
    c.link = new CQkLinkProjectInfo();
    int found = 0;
    c.hasLink = SUCCEEDED(ProjectLinkReadMeta_LoadInfo(c.meta, c.link, &found)) && found;
    p = nullptr;
    if (SUCCEEDED(c.meta->QueryInterface(qk_iid<IQkMediaManagerInfo>(), &p)) && p)
      c.mediaManager = static_cast<IQkMediaManagerInfo*>(p);
  }
  std::u16string path = info.pszPath ? info.pszPath : u"";
  // The path given by the caller wins; the file's own name is asked for only when there is none.
  if (path.empty() && c.file) {
    WCHAR buf[MAX_PATH] = {};
    if (SUCCEEDED(c.file->GetFileName(buf, MAX_PATH))) {
      buf[MAX_PATH - 1] = 0;
      path = buf;
    }
  }
  GeneralSection(c, path);
  ChainSection(c);
  if (debug) FileDebugSection(c);
  StreamsSection(c);
  if (c.meta) {
    SummarySection(c);
    LoopSection(c);
    OtherMetaSection(c);
    MediaManagerSection(c);
    SensingSection(c);
    PicturesSection(c);
    if (c.hasLink) ProjectLinkSection(c);
    if (info.dwReportFlags & QKFILEPROP_REPORT_BWF) BwfSection(c);
  }
  PluginSection(c);
  // Interfaces obtained from the metadata go first, then the metadata, the class and the file they
  // came from. Release accepts the ones that were never obtained.
  Release(c.mediaManager);
  Release(c.streams);
  Release(c.loop);
  Release(c.meta);
  Release(c.cls);
  Release(c.file);
  if (c.link) {
    // FreeMemory is called before the delete, while the object still exists.
    c.link->FreeMemory();
    delete c.link;
  }
}

}  // namespace qk::mediareport
