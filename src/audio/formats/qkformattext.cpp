/*
 * Turns format tags, format records and speaker masks into text in a caller's buffer. Names come
 * from the string table through qk::KernelString, and the Audio Compression Manager is asked only
 * about tags without a text here and about compressed formats. When the manager has no answer, the
 * unknown text is still written along with the failure code. The _qkwaveformat overload converts
 * its record and then takes the WAVEFORMATEX path. The functions keep no state between calls: the
 * layout table is constant and the work buffers are on the stack.
 */
#include "audio/formats/qkformattext.h"

#include "audio/formats/qksampletype.h"
#include "base/qkformat.h"
#include "base/qkstrings.h"
#include "qkkernel_strings.h"

namespace {

constexpr HRESULT kFail = E_FAIL;

// Copies text into the buffer, cut to its size; nothing for a null buffer or a size below 1.
void CopyCut(LPWSTR buffer, int cchBuffer, LPCWSTR text) {
  if (!buffer || cchBuffer < 1) return;
  // The size includes the terminating zero: "Unknown" in a buffer of 4 becomes "Unk". A null text
  // gives an empty string.
  lstrcpynW(buffer, text ? text : u"", cchBuffer);
}

// Null means the tag has no text here, which sends QkAudio_GetTagText on to the manager.
QKLANGSTRINGID* PcmTagText(DWORD tag) {
  switch (tag) {
    case WAVE_FORMAT_PCM: return &QKLS_TAG_PCM;
    case WAVE_FORMAT_IEEE_FLOAT: return &QKLS_TAG_PCMFLOAT;
    case 0xFE00: return &QKLS_TAG_PCMUNPACKED;
    case 0xFE01: return &QKLS_TAG_PCMSIGNED;
    case 0xFE02: return &QKLS_TAG_PCMBIGENDIAN;
    default: return nullptr;
  }
}

// "<n> Channel" in the user's language, into a buffer of cch characters.
void ChannelCountText(DWORD channels, LPWSTR buffer, int cch) {
  // The cast needs cch to be at least 1: ChannelLayoutText checks its size first, and
  // QkAudio_GetAttribsText passes 32.
  QkCchPrintF(buffer, UINT(cch), nullptr, qk::KernelString(QKLS_CH_COUNT), int(channels));
}

// Name and suffix point to string ids, so the text is looked up on each call and not when the
// table is built.
struct Layout {
  DWORD mask;
  DWORD channels;
  QKLANGSTRINGID* name;
  QKLANGSTRINGID* suffix;  // null when the layout has none
};

// Rows match on mask and count together. Bit 0x8 is the LFE speaker, so 0xB with 3 channels is the
// 0x3 pair plus LFE. Rows with mask 0 serve formats that name no speakers.
const Layout kLayouts[] = {
    {0x0, 1, &QKLS_CH_MONO, nullptr},
    {0x0, 2, &QKLS_CH_STEREO, nullptr},
    {0x3, 2, &QKLS_CH_STEREO, nullptr},
    {0x3F, 6, &QKLS_CH_51, nullptr},
    {0x60F, 6, &QKLS_CH_51, nullptr},
    {0xFF, 8, &QKLS_CH_71, nullptr},
    {0x4, 1, &QKLS_LAYOUT_C, nullptr},
    {0xC, 2, &QKLS_LAYOUT_C, &QKLS_LAYOUT_LFE},
    {0xB, 3, &QKLS_LAYOUT_LR, &QKLS_LAYOUT_LFE},
    {0x7, 3, &QKLS_LAYOUT_LCR, nullptr},
    {0xF, 4, &QKLS_LAYOUT_LCR, &QKLS_LAYOUT_LFE},
    {0x13, 3, &QKLS_LAYOUT_LRLS, nullptr},
    {0x1B, 4, &QKLS_LAYOUT_LRLS, &QKLS_LAYOUT_LFE},
    {0x17, 4, &QKLS_LAYOUT_LCRLS, nullptr},
    {0x1F, 5, &QKLS_LAYOUT_LCRLS, &QKLS_LAYOUT_LFE},
    {0x33, 4, &QKLS_LAYOUT_LRLSRS, nullptr},
    {0x3B, 5, &QKLS_LAYOUT_LRLSRS, &QKLS_LAYOUT_LFE},
    {0x37, 5, &QKLS_LAYOUT_LCRLSRS, nullptr},
};
// Adding or removing a row means changing this count too.
static_assert(sizeof kLayouts / sizeof kLayouts[0] == 18);

}  // namespace

void qkaudio::ChannelLayoutText(DWORD mask, DWORD channels, LPWSTR buffer, int cchBuffer) {
  if (!buffer || cchBuffer < 1) return;
  for (const Layout& l : kLayouts) {
    if (l.mask != mask || l.channels != channels) continue;
    // Both arguments must be strings, hence the empty one for a missing suffix. Mask 0xF with 4
    // channels prints the LCR name followed by the LFE suffix.
    QkCchPrintF(buffer, UINT(cchBuffer), nullptr, u"%s%s", qk::KernelString(*l.name),
                l.suffix ? qk::KernelString(*l.suffix) : u"");
    return;
  }
  ChannelCountText(channels, buffer, cchBuffer);
}

QK_API HRESULT QkAudio_GetTagText(DWORD tag, LPWSTR buffer, int cchBuffer) {
  if (QKLANGSTRINGID* text = PcmTagText(tag)) {
    CopyCut(buffer, cchBuffer, qk::KernelString(*text));
    return S_OK;
  }
  ACMFORMATTAGDETAILSW details{};
  details.cbStruct = sizeof details;
  details.dwFormatTag = tag;
  if (acmFormatTagDetailsW(nullptr, &details, ACM_FORMATTAGDETAILSF_FORMATTAG) == MMSYSERR_NOERROR) {
    // Ends the text inside the array whatever the driver wrote, so the copy cannot run past it.
    details.szFormatTag[ACMFORMATTAGDETAILS_FORMATTAG_CHARS - 1] = 0;
    CopyCut(buffer, cchBuffer, details.szFormatTag);
    return S_OK;
  }
  CopyCut(buffer, cchBuffer, qk::KernelString(QKLS_TAG_UNKNOWN));
  return kFail;
}

QK_API HRESULT QkAudio_GetAttribsText(const WAVEFORMATEX* format, LPWSTR buffer, int cchBuffer) {
  if (!format) return E_POINTER;
  if (QkAudio_IsCompressed(format)) {
    ACMFORMATDETAILSW details{};
    details.cbStruct = sizeof details;
    details.dwFormatTag = format->wFormatTag;
    details.pwfx = const_cast<WAVEFORMATEX*>(format);
    // A plain PCM record may end after 16 bytes, before cbSize, so that field is not read for
    // these two tags. Other records are 18 bytes plus their extra data: cbSize 32 gives 50.
    details.cbwfx = (format->wFormatTag == WAVE_FORMAT_PCM || format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT)
                        ? 16u
                        : DWORD(format->cbSize) + 18u;
    if (acmFormatDetailsW(nullptr, &details, ACM_FORMATDETAILSF_FORMAT) == MMSYSERR_NOERROR) {
      details.szFormat[ACMFORMATDETAILS_FORMAT_CHARS - 1] = 0;
      CopyCut(buffer, cchBuffer, details.szFormat);
      return S_OK;
    }
    CopyCut(buffer, cchBuffer, qk::KernelString(QKLS_TAG_UNKNOWN));
    return kFail;
  }

  WCHAR channels[32];
  DWORD tag = format->wFormatTag;
  const WORD count = format->nChannels;
  if (count == 1) {
    lstrcpynW(channels, qk::KernelString(QKLS_CH_MONO), 32);
  } else if (count == 2) {
    lstrcpynW(channels, qk::KernelString(QKLS_CH_STEREO), 32);
  } else if ((count == 6 || count == 8) && tag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22) {
    // With at least 22 extra bytes the mask and SubFormat lie inside the record; a shorter one
    // gets the plain channel count below.
    const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
    const DWORD mask = ext->dwChannelMask;
    if (count == 6 && (mask == 0x3F || mask == 0x60F))
      lstrcpynW(channels, qk::KernelString(QKLS_CH_51), 32);
    else if (count == 8 && (mask == 0xFF || mask == 0x63F))
      lstrcpynW(channels, qk::KernelString(QKLS_CH_71), 32);
    else
      ChannelCountText(count, channels, 32);
    const GUID subFormat = ext->SubFormat;
    tag = IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  } else {
    ChannelCountText(count, channels, 32);
  }
  // A size below 1 leaves the buffer alone (the formatter would take a negative size for a huge one).
  if (buffer && cchBuffer >= 1)
    QkCchPrintF(buffer, UINT(cchBuffer), nullptr,
                qk::KernelString(tag == WAVE_FORMAT_IEEE_FLOAT ? QKLS_ATTRIBS_FLOAT : QKLS_ATTRIBS_INT),
                int(format->nSamplesPerSec), int(format->wBitsPerSample), channels);
  return S_OK;
}

QK_API HRESULT QkAudio_GetAttribsText(const _qkwaveformat* format, LPWSTR buffer, DWORD cchBuffer) {
  if (!format) return E_POINTER;
  alignas(8) BYTE record[80] = {};
  auto* wfx = reinterpret_cast<WAVEFORMATEX*>(record);
  QkAudio_GeneralCopyWfx(wfx, sizeof record, *format, QKWFCOPY_MINIMAL);
  // A size above the int range is capped, since 0xFFFFFFFF would otherwise turn into -1 and leave
  // the buffer unwritten.
  return QkAudio_GetAttribsText(wfx, buffer, cchBuffer > 0x7FFFFFFFu ? 0x7FFFFFFF : int(cchBuffer));
}
