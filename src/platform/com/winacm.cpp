// Names of wave format tags and formats from a built-in table (see winacm.h).
#include "platform/com/winacm.h"

#include <cstdio>
#include <initializer_list>
#include <cstring>
#include <string>

#include "platform/modules/winmodule.h"

namespace {

struct TagInfo {
  WORD tag;
  // In bytes: 18 is a bare WAVEFORMATEX, 16 a PCM record that ends before cbSize, and larger sizes
  // include the fields a codec adds after cbSize.
  DWORD minFormatSize;
  DWORD support;
  const char* name;
};

// The position of a row is the index callers pass and get back, so reordering the rows changes the
// answers to index queries.
const TagInfo kTags[] = {
    {WAVE_FORMAT_PCM, 16, ACMDRIVERDETAILS_SUPPORTF_CONVERTER, "PCM"},
    {WAVE_FORMAT_ADPCM, 50, ACMDRIVERDETAILS_SUPPORTF_CODEC, "ADPCM"},
    {WAVE_FORMAT_IEEE_FLOAT, 18, ACMDRIVERDETAILS_SUPPORTF_CONVERTER, "IEEE Float"},
    {WAVE_FORMAT_ALAW, 18, ACMDRIVERDETAILS_SUPPORTF_CODEC, "CCITT A-Law"},
    {WAVE_FORMAT_MULAW, 18, ACMDRIVERDETAILS_SUPPORTF_CODEC, "CCITT u-Law"},
    {WAVE_FORMAT_IMA_ADPCM, 20, ACMDRIVERDETAILS_SUPPORTF_CODEC, "IMA ADPCM"},
    {WAVE_FORMAT_GSM610, 20, ACMDRIVERDETAILS_SUPPORTF_CODEC, "GSM 6.10"},
    {WAVE_FORMAT_MPEG, 40, ACMDRIVERDETAILS_SUPPORTF_CODEC, "MPEG Layer-1/2"},
    {WAVE_FORMAT_MPEGLAYER3, 30, ACMDRIVERDETAILS_SUPPORTF_CODEC, "MPEG Layer-3"},
};
constexpr DWORD kTagCount = sizeof kTags / sizeof kTags[0];

// Takes the full DWORD of the caller: a value above 0xFFFF matches no row instead of being cut
// down to a known tag.
const TagInfo* FindTag(DWORD tag) {
  for (const TagInfo& t : kTags)
    if (t.tag == tag) return &t;
  return nullptr;
}

// Copies ASCII text into a fixed field, cut to fit and terminated.
void PutText(WCHAR* field, size_t chars, const std::string& text) {
  // One place is kept for the terminator: a text of exactly `chars` characters loses its last one.
  size_t n = text.size() < chars ? text.size() : chars - 1;
  for (size_t i = 0; i < n; ++i) field[i] = WCHAR(static_cast<unsigned char>(text[i]));
  field[n] = 0;
}

// Do the fields of an uncompressed record agree with each other?
bool PlainRecordAgrees(const WAVEFORMATEX& w, std::initializer_list<WORD> bits) {
  bool sizeKnown = false;
  for (WORD b : bits) sizeKnown |= w.wBitsPerSample == b;
  if (!sizeKnown) return false;
  // 24-bit stereo gives a block of 2 * 24 / 8 = 6 bytes, and at 44100 Hz the byte rate must be
  // 264600. The product is formed in 64 bits so that a huge sample rate cannot wrap into a match.
  DWORD block = DWORD(w.nChannels) * w.wBitsPerSample / 8;
  return w.nBlockAlign == block && uint64_t(w.nAvgBytesPerSec) == uint64_t(w.nSamplesPerSec) * block;
}

std::string Describe(const WAVEFORMATEX& w) {
  char rate[32], ch[32], line[96];
  // The remainder is padded to three digits: 22050 gives 22 and 050, where an unpadded 50 would
  // read as 22.5 kHz.
  std::snprintf(rate, sizeof rate, "%u.%03u kHz", unsigned(w.nSamplesPerSec / 1000), unsigned(w.nSamplesPerSec % 1000));
  if (w.nChannels == 1)
    std::snprintf(ch, sizeof ch, "Mono");
  else if (w.nChannels == 2)
    std::snprintf(ch, sizeof ch, "Stereo");
  else
    std::snprintf(ch, sizeof ch, "%u Channels", unsigned(w.nChannels));
  // The sample size goes first, then the bit rate, rounded to the nearest kBit: 11100 bytes per
  // second are 88800 bits, shown as 89. With neither, only rate and channels are named.
  if (w.wBitsPerSample)
    std::snprintf(line, sizeof line, "%s, %u Bit, %s", rate, unsigned(w.wBitsPerSample), ch);
  else if (w.nAvgBytesPerSec)
    std::snprintf(line, sizeof line, "%s, %u kBit/s, %s", rate,
                  unsigned((uint64_t(w.nAvgBytesPerSec) * 8 + 500) / 1000), ch);
  else
    std::snprintf(line, sizeof line, "%s, %s", rate, ch);
  return line;
}

}  // namespace

QKPLAT_API MMRESULT acmFormatTagDetailsW(HACMDRIVER had, LPACMFORMATTAGDETAILSW paftd, DWORD fdwDetails) {
  if (had) return MMSYSERR_INVALHANDLE;
  if (fdwDetails & ~ACM_FORMATTAGDETAILSF_QUERYMASK) return MMSYSERR_INVALFLAG;
  if (!paftd || paftd->cbStruct < sizeof(ACMFORMATTAGDETAILSW)) return MMSYSERR_INVALPARAM;
  const TagInfo* t = nullptr;
  DWORD index = 0;
  switch (fdwDetails & ACM_FORMATTAGDETAILSF_QUERYMASK) {
    case ACM_FORMATTAGDETAILSF_INDEX:
      // A caller can list the table by counting up from 0 until this error comes.
      if (paftd->dwFormatTagIndex >= kTagCount) return MMSYSERR_INVALPARAM;
      index = paftd->dwFormatTagIndex;
      t = &kTags[index];
      break;
    case ACM_FORMATTAGDETAILSF_FORMATTAG:
      t = FindTag(paftd->dwFormatTag);
      if (!t) return ACMERR_NOTPOSSIBLE;
      index = DWORD(t - kTags);
      break;
    case ACM_FORMATTAGDETAILSF_LARGESTSIZE: return MMSYSERR_NOTSUPPORTED;
    default: return MMSYSERR_INVALFLAG;
  }
  // Index and tag are both written back whichever of them was asked by, so the caller can go on
  // from either. Nothing in the record is touched before the lookup has succeeded.
  paftd->dwFormatTagIndex = index;
  paftd->dwFormatTag = t->tag;
  paftd->cbFormatSize = t->minFormatSize;
  paftd->fdwSupport = t->support;
  paftd->cStandardFormats = 0;
  PutText(paftd->szFormatTag, ACMFORMATTAGDETAILS_FORMATTAG_CHARS, t->name);
  return MMSYSERR_NOERROR;
}

QKPLAT_API MMRESULT acmFormatDetailsW(HACMDRIVER had, LPACMFORMATDETAILSW pafd, DWORD fdwDetails) {
  if (had) return MMSYSERR_INVALHANDLE;
  if (fdwDetails & ~ACM_FORMATDETAILSF_QUERYMASK) return MMSYSERR_INVALFLAG;
  if (!pafd || pafd->cbStruct < sizeof(ACMFORMATDETAILSW)) return MMSYSERR_INVALPARAM;
  switch (fdwDetails & ACM_FORMATDETAILSF_QUERYMASK) {
    case ACM_FORMATDETAILSF_INDEX: return MMSYSERR_INVALPARAM;  // no standard formats
    case ACM_FORMATDETAILSF_FORMAT: break;
    default: return MMSYSERR_INVALFLAG;
  }
  const WAVEFORMATEX* w = pafd->pwfx;
  if (!w || pafd->cbwfx < 16) return MMSYSERR_INVALPARAM;
  WAVEFORMATEX f{};
  // The record is copied in steps because the caller vouches for only cbwfx bytes. These 16 bytes
  // hold the tag; for PCM the copy's cbSize stays 0.
  std::memcpy(&f, w, 16);  // a PCM record may end before cbSize
  if (f.wFormatTag != pafd->dwFormatTag) return MMSYSERR_INVALPARAM;
  if (f.wFormatTag != WAVE_FORMAT_PCM) {
    if (pafd->cbwfx < sizeof(WAVEFORMATEX)) return MMSYSERR_INVALPARAM;
    std::memcpy(&f, w, sizeof f);
    // cbSize can be trusted to exist only now, and the bytes it announces must be there as well:
    // an MPEG Layer-3 record with cbSize 12 needs cbwfx of at least 30.
    if (pafd->cbwfx < sizeof(WAVEFORMATEX) + f.cbSize) return MMSYSERR_INVALPARAM;
  }
  const TagInfo* t = FindTag(f.wFormatTag);
  if (!t || f.nChannels == 0 || f.nSamplesPerSec == 0) return ACMERR_NOTPOSSIBLE;
  bool agrees = true;
  switch (f.wFormatTag) {
    case WAVE_FORMAT_PCM: agrees = PlainRecordAgrees(f, {8, 16, 24, 32}); break;
    case WAVE_FORMAT_IEEE_FLOAT: agrees = PlainRecordAgrees(f, {32, 64}); break;
    case WAVE_FORMAT_ALAW:
    case WAVE_FORMAT_MULAW: agrees = PlainRecordAgrees(f, {8}); break;
    default:
      // Block size and byte rate of coded formats do not follow from the sample size, so only the
      // length of the record is checked against the table.
      if (pafd->cbwfx < t->minFormatSize) agrees = false;
      break;
  }
  if (!agrees) return ACMERR_NOTPOSSIBLE;
  pafd->fdwSupport = t->support;
  PutText(pafd->szFormat, ACMFORMATDETAILS_FORMAT_CHARS, Describe(f));
  return MMSYSERR_NOERROR;
}

namespace {
// The entry points as the system module "msacm32.dll", registered when the layer loads.
struct RegisterAcmModule {
  // Runs as a static constructor. Names and procedures are paired by position, and the count
  // passed must match both arrays; they are static, so their addresses stay valid after the
  // constructor returns.
  RegisterAcmModule() {
    static const char* const names[] = {"acmFormatTagDetailsW", "acmFormatDetailsW"};
    static void* const procs[] = {reinterpret_cast<void*>(&acmFormatTagDetailsW),
                                  reinterpret_cast<void*>(&acmFormatDetailsW)};
    QkPlat_RegisterSystemModule(u"msacm32.dll", names, procs, 2);
  }
} g_registerAcmModule;
}  // namespace
