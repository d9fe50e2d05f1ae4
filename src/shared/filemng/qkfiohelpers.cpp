// Stateless helpers around the file I/O interfaces (see qkfiohelpers.h).
#include "shared/filemng/qkfiohelpers.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/qkstrings.h"

namespace {

// Wraps the file I/O interfaces in calls that check their arguments, supply defaults and convert
// between buffer types. Settings calls forward to the manager and fall back when it is absent or
// fails. Stream descriptions are packed into fixed-size records, and templates are assembled in a
// zeroed local block before QkFio_MakeTemplate produces the caller's copy. Renderer texts arrive
// as BSTRs, are copied and freed here, and leave as cut, terminated text. No state is kept between
// calls; what persists lives in the objects and buffers passed in.
size_t HelperLength(LPCWSTR s) {
  size_t n = 0;
  while (s && s[n]) ++n;
  return n;
}

// A text pointer that carries a string resource id.
bool IsResourceId(LPCWSTR p) {
  // Windows keeps the lowest 64K of addresses out of use, so such a pointer value can carry a
  // number: 0x1F4 means string 500. Zero is excluded because it is a plain null text.
  const uintptr_t v = reinterpret_cast<uintptr_t>(p);
  return v >= 1 && v <= 0xFFFF;
}

// Ordinary pointers, null included, come back unchanged, so callers still have to test the result
// for null.
LPCWSTR ResolveText(HQKLANG lang, LPCWSTR p) {
  return IsResourceId(p) ? QkGetString(lang, DWORD(reinterpret_cast<uintptr_t>(p))) : p;
}

// Copies at most size - 1 units and terminates (size > 0).
void HelperCopyCut(LPWSTR out, DWORD size, const char16_t* text, size_t length) {
  // size is unsigned: a size of 0 would wrap to 0xFFFFFFFF here and lift the limit altogether,
  // hence the precondition.
  const size_t n = std::min<size_t>(length, size - 1);
  std::memcpy(out, text, n * sizeof(WCHAR));
  out[n] = 0;
}

HRESULT InfoStrings(IQkRenderFileClass* renderer, const DWORD* ids, DWORD count, BSTR* values) {
  // Clearing the slots first lets callers free them without regard to the result, even if the
  // renderer fails after filling a few.
  for (DWORD i = 0; i < count; ++i) values[i] = nullptr;
  return renderer->GetInfoStrings(ids, count, values);
}

// Takes the length stored with the BSTR instead of searching for a zero. The BSTR still belongs to
// the caller.
std::u16string FromBstr(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// The descriptor part of a stream record that a template section takes.
void CopyDescriptor(BYTE* to, size_t room, const _qkwaveformat* f) {
  // Copies at least the head, even if dwSize claims less, and never more than the section holds.
  const size_t n = std::min<size_t>(std::max<DWORD>(f->dwSize, QKWF_HEADSIZE), room);
  std::memcpy(to, f, n);
  // The stored size must not promise bytes that were cut: a record of 120 bytes copied into 100
  // bytes of room ends up with dwSize 100.
  if (reinterpret_cast<_qkwaveformat*>(to)->dwSize > n) reinterpret_cast<_qkwaveformat*>(to)->dwSize = DWORD(n);
}

// Keeps the fixed part and the text behind it in one block, because TextChars says that two
// characters follow the structure.
struct BasicTemplate {
  tagQKTEMPLATExV2 t;
  BYTE text[4];  // the two terminating zeros of an empty name and notes
  BasicTemplate() {
    // Sections that are never filled keep a size of 0, and no stack contents end up in the
    // template.
    std::memset(this, 0, sizeof *this);
    t.Size = QKTEMPLATE_MINSIZE;
    t.Version = QKTEMPLATE_VERSION2;
    t.TextChars = 2;
  }
};

}  // namespace

// ---- settings -------------------------------------------------------------------------------------------

QK_API DWORD QkFio_GetMetric(IQkFileIOManager* manager, INT id, DWORD defaultValue) {
  DWORD value = defaultValue;
  // The result counts only if it is exactly S_OK; other success codes such as S_FALSE also give
  // the default, even if value was written.
  if (!manager || manager->GetMetric(id, &value) != S_OK) return defaultValue;
  return value;
}

QK_API BOOL QkFio_GetMetricBool(IQkFileIOManager* manager, INT id, BOOL defaultValue) {
  return QkFio_GetMetric(manager, id, DWORD(defaultValue)) ? TRUE : FALSE;
}

// The default is clamped as well: with a range of 1 to 10 and a default of 50, a missing setting
// gives 10.
QK_API DWORD QkFio_GetMetric(IQkFileIOManager* manager, INT id, DWORD min, DWORD max, DWORD defaultValue) {
  const DWORD v = QkFio_GetMetric(manager, id, defaultValue);
  if (v < min) return min;
  return v > max ? max : v;
}

// Reads the stored 32 bits as signed. A stored 0xFFFFFFFF is -1 here and is raised to a min of 0,
// while the unsigned overload would lower it to max. The argument types decide which overload
// runs.
QK_API INT QkFio_GetMetric(IQkFileIOManager* manager, INT id, INT min, INT max, INT defaultValue) {
  const INT v = INT(QkFio_GetMetric(manager, id, DWORD(defaultValue)));
  if (v < min) return min;
  return v > max ? max : v;
}

QK_API HRESULT QkFio_SetMetric(IQkFileIOManager* manager, INT id, DWORD value) {
  return manager ? manager->SetMetric(id, value) : E_INVALIDARG;
}

// Returns the size the manager reports, also when the buffer was too small, so a result above size
// means the data did not fit. Other failures and a missing manager give 0.
QK_API DWORD QkFio_GetMetricBinary(IQkFileIOManager* manager, INT id, DWORD* buffer, DWORD size) {
  if (!manager) return 0;
  DWORD got = 0;
  const HRESULT hr = manager->GetMetricBinary(id, buffer, size, &got);
  return SUCCEEDED(hr) || hr == QK_E_BUFFERTOOSMALL ? got : 0;
}

// A result of size or more means the text did not fit: for a reported length of 12 it returns 12
// on success, but 13, with the terminator counted, when the buffer is too small.
QK_API DWORD QkFio_GetMetricString(IQkFileIOManager* manager, DWORD id, LPWSTR buffer, DWORD size) {
  if (!manager) return 0;
  DWORD length = 0;
  // The interface takes a signed size; the cap keeps a very large size from turning negative.
  const HRESULT hr = manager->GetMetricString(id, buffer, INT(std::min<DWORD>(size, 0x7FFFFFFF)), &length);
  if (hr == QK_E_BUFFERTOOSMALL) return length + 1;
  return SUCCEEDED(hr) ? length : 0;
}

QK_API HRESULT QkFio_SetMetricBinary(IQkFileIOManager* manager, DWORD id, const DWORD* values, DWORD size) {
  return manager ? manager->SetMetricBinary(id, values, size) : E_INVALIDARG;
}

QK_API HRESULT QkFio_SetMetricString(IQkFileIOManager* manager, DWORD id, LPCWSTR text) {
  return manager ? manager->SetMetricString(id, text) : E_INVALIDARG;
}

QK_API HRESULT QkFio_DeleteMetric(IQkFileIOManager* manager, DWORD id, DWORD kind) {
  return manager ? manager->DeleteMetric(id, kind) : E_INVALIDARG;
}

// ---- stream format records --------------------------------------------------------------------------------

QK_API HRESULT QkFio_SetStreamFormatInfo(_QKFILESTREAMFORMATINFOv2* info, const _qkwaveformat* format,
                                         const tQKAUDIOEXTENSION* extension, LONGLONG length) {
  if (!info) return E_POINTER;
  // The whole record is cleared first, so a missing format or extension reads as zeros instead of
  // leftovers from earlier use.
  std::memset(info, 0, QKFILESTREAMFORMATINFO_SIZE);
  info->dwSize = QKFILESTREAMFORMATINFO_SIZE;
  info->dwStreamType = QKFILESTREAMTYPE_AUDIO;
  info->length = length;
  // A longer descriptor is cut to the space of the record, and its stored size is lowered to
  // match.
  if (format) CopyDescriptor(info->format.waveFormat, QKFILESTREAMFORMATINFO_MAXWAVEFORMAT, format);
  if (extension) info->ext.audio.extension = *extension;
  return S_OK;
}

// Converts to the library's own descriptor in a local buffer, then runs the overload above, so
// both audio forms are filled by the same rules.
QK_API HRESULT QkFio_SetStreamFormatInfo(_QKFILESTREAMFORMATINFOv2* info, const WAVEFORMATEX* format,
                                         const tQKAUDIOEXTENSION* extension, LONGLONG length) {
  if (!info) return E_POINTER;
  alignas(8) BYTE converted[QKFILESTREAMFORMATINFO_MAXWAVEFORMAT] = {};
  auto* wf = reinterpret_cast<_qkwaveformat*>(converted);
  if (format) wf->Init(QKFILESTREAMFORMATINFO_MAXWAVEFORMAT, *format);
  // The cast gives the null pointer a type, so that the descriptor overload is chosen and a
  // missing format still leaves a cleared one.
  return QkFio_SetStreamFormatInfo(info, format ? wf : static_cast<const _qkwaveformat*>(nullptr), extension, length);
}

// The video form copies the bitmap header alone; a palette or codec data behind it is not carried
// over.
QK_API HRESULT QkFio_SetStreamFormatInfo(_QKFILESTREAMFORMATINFOv2* info, const BITMAPINFOHEADER* header,
                                         const tQKVIDEOEXTENSION* extension, LONGLONG length) {
  if (!info) return E_POINTER;
  std::memset(info, 0, QKFILESTREAMFORMATINFO_SIZE);
  info->dwSize = QKFILESTREAMFORMATINFO_SIZE;
  info->dwStreamType = QKFILESTREAMTYPE_VIDEO;
  info->length = length;
  if (header) info->format.bitmap = *header;
  if (extension) info->ext.video = *extension;
  return S_OK;
}

// ---- templates ----------------------------------------------------------------------------------------------

QK_API HRESULT QkFio_GenerateTemplate(tagQKTEMPLATExV2** out, IQkReadStream** streams, DWORD count, const DWORD* kinds,
                                      DWORD extraBytes) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (count && (!streams || !kinds)) return E_INVALIDARG;
  // Each stream writes into this one local template. If several streams share a kind, the last one
  // read supplies the section, and the stream count stays 1.
  BasicTemplate b;
  tagQKTEMPLATExV2& t = b.t;
  DWORD sections = 0;
  HRESULT failure = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    IQkReadStream* s = streams[i];
    if (!s) {
      // A failure is remembered and the loop goes on; the last one recorded is returned after all
      // streams have been visited. *out is still null then, so no partial template gets out.
      failure = E_POINTER;
      continue;
    }
    _QKFILESTREAMFORMATINFOv2 rec;
    if (kinds[i] & QKTEMPLATE_AUDIO) {
      IQkReadAudioStream* a = nullptr;
      HRESULT hr = QkQueryInterface(s, &a);
      // Success without a pointer is treated as a missing interface, which keeps the calls below
      // from using null.
      if (SUCCEEDED(hr) && !a) hr = E_NOINTERFACE;
      if (FAILED(hr)) {
        failure = hr;
      } else {
        t.AudioSize = QKTEMPLATE_SECTIONSIZE;
        t.AudioStreams = 1;
        // The record is cleared and its size set again before each query, so a field the stream
        // leaves unset cannot carry a value from the previous answer.
        std::memset(&rec, 0, sizeof rec);
        rec.dwSize = QKFILESTREAMFORMATINFO_SIZE;
        hr = a->GetFormatInfo(&rec);
        if (FAILED(hr)) {
          failure = hr;
        } else {
          sections |= QKTEMPLATE_AUDIO;
          std::memcpy(t.AudioFormat, rec.format.waveFormat, sizeof t.AudioFormat < 32 ? sizeof t.AudioFormat : 32);
          t.AudioExtension = rec.ext.audio.extension;
          std::memset(&rec, 0, sizeof rec);
          rec.dwSize = QKFILESTREAMFORMATINFO_SIZE;
          // The codec format is optional: if this query fails or reports an uncompressed format,
          // the section simply stays zero and no failure is recorded.
          if (SUCCEEDED(a->GetFormatInfo2(&rec)) && rec.WaveFormat()->IsCompressed())
            CopyDescriptor(t.AudioCodecFormat, sizeof t.AudioCodecFormat, rec.WaveFormat());
        }
        a->Release();
      }
    }
    if (kinds[i] & QKTEMPLATE_VIDEO) {
      IQkReadVideoStreamFormats* v = nullptr;
      HRESULT hr = QkQueryInterface(s, &v);
      if (SUCCEEDED(hr) && !v) hr = E_NOINTERFACE;
      if (FAILED(hr)) {
        failure = hr;
      } else {
        t.VideoSize = QKTEMPLATE_SECTIONSIZE;
        t.VideoStreams = 1;
        t.Reserved432 = 1;
        std::memset(&rec, 0, sizeof rec);
        rec.dwSize = QKFILESTREAMFORMATINFO_SIZE;
        hr = v->GetUncompressedFormatInfo(&rec);
        if (FAILED(hr)) {
          failure = hr;
        } else {
          sections |= QKTEMPLATE_VIDEO;
          t.VideoFormat = rec.format.bitmap;
          t.VideoExtension = rec.ext.video;
          std::memset(&rec, 0, sizeof rec);
          rec.dwSize = QKFILESTREAMFORMATINFO_SIZE;
          if (SUCCEEDED(v->GetCompressedFormatInfo(&rec))) {
            t.VideoCodecFormat = rec.format.bitmap;
          } else {
            // Without a compressed format the data rate is estimated from the raw frames: 921,600
            // bytes per frame at 25 frames per second give 23,040,000.
            const double rate = qk::FioFrameBytes(t.VideoFormat) * t.VideoExtension.frameRate;
            // Converting a double outside the 64-bit range is undefined, so such values become 0.
            // A NaN fails both comparisons and also gives 0.
            t.VideoByteRate = rate >= 0 && rate < 9.0e18 ? LONGLONG(rate) : 0;
          }
        }
        v->Release();
      }
    }
  }
  if (FAILED(failure)) return failure;
  return QkFio_MakeTemplate(out, QKTEMPLATE_VERSION2, &t, sections, extraBytes, u"Auto-generated",
                            u"from GenerateTemplate");
}

// Does the same from ready-made records. It stops at the first null record, skips stream types
// other than audio and video, and lets the last record of a kind win.
QK_API HRESULT QkFio_GenerateTemplate(tagQKTEMPLATExV2** out, const _QKFILESTREAMFORMATINFOv2** formats,
                                      const _QKFILESTREAMFORMATINFOv2** nativeFormats, DWORD count, DWORD extraBytes,
                                      LPCWSTR name, LPCWSTR notes) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (count && (!formats || !nativeFormats)) return E_INVALIDARG;
  BasicTemplate b;
  tagQKTEMPLATExV2& t = b.t;
  DWORD sections = 0;
  for (DWORD i = 0; i < count; ++i) {
    const _QKFILESTREAMFORMATINFOv2* f = formats[i];
    const _QKFILESTREAMFORMATINFOv2* n = nativeFormats[i];
    if (!f || !n) return E_INVALIDARG;
    // The native pointer must not be null, but a record whose size or stream type is 0 counts as
    // not given and leaves the codec section empty.
    const bool nSet = n->dwSize && n->dwStreamType;
    if (f->dwStreamType == QKFILESTREAMTYPE_AUDIO) {
      sections |= QKTEMPLATE_AUDIO;
      t.AudioSize = QKTEMPLATE_SECTIONSIZE;
      t.AudioStreams = 1;
      std::memcpy(t.AudioFormat, f->format.waveFormat, 32);
      t.AudioExtension = f->ext.audio.extension;
      if (nSet && n->WaveFormat()->dwSize && n->WaveFormat()->IsCompressed())
        CopyDescriptor(t.AudioCodecFormat, sizeof t.AudioCodecFormat, n->WaveFormat());
    } else if (f->dwStreamType == QKFILESTREAMTYPE_VIDEO) {
      sections |= QKTEMPLATE_VIDEO;
      t.VideoSize = QKTEMPLATE_SECTIONSIZE;
      t.VideoStreams = 1;
      t.Reserved432 = 1;
      t.VideoFormat = f->format.bitmap;
      t.VideoExtension = f->ext.video;
      const BITMAPINFOHEADER& h = n->format.bitmap;
      // A header without width, height and compression holds no codec format and is not copied.
      if (nSet && (h.biWidth || h.biHeight || h.biCompression)) t.VideoCodecFormat = h;
    }
  }
  return QkFio_MakeTemplate(out, QKTEMPLATE_VERSION2, &t, sections, extraBytes, name, notes);
}

// Fills bits[i] for preset first + i: first 10 and count 3 read presets 10, 11 and 12. Presets
// that do not fit the request keep 0.
QK_API HRESULT QkFio_GetBitratesForRangeOfPresets(IQkRenderFileClass* renderer, INT first, INT count, DWORD sections,
                                                  LONGLONG* bits) {
  if (count <= 0) return S_FALSE;
  if (!bits || !renderer) return E_INVALIDARG;
  std::memset(bits, 0, size_t(count) * sizeof *bits);
  if (!(sections & (QKTEMPLATE_AUDIO | QKTEMPLATE_VIDEO))) return E_NOTIMPL;
  const bool video = sections & QKTEMPLATE_VIDEO;
  HRESULT result = S_OK;
  for (INT i = 0; i < count; ++i) {
    tagQKTEMPLATExV2* preset = nullptr;
    HRESULT hr = renderer->GetPresetTemplate(&preset, DWORD(first + i));
    if (FAILED(hr)) return hr;
    if (!preset) return E_UNEXPECTED;
    // A request that includes video takes presets with a video stream; one for audio alone takes
    // presets without any, so the sound part of a video preset is not reported as an audio preset.
    if (video == (preset->VideoStreams != 0)) {
      LONGLONG v = 0;
      result = renderer->GetTemplateInfo(preset, &v, sizeof v, video ? QKFIO_TI_VIDEOBITRATE : QKFIO_TI_AUDIOBITRATE);
      if (SUCCEEDED(result)) {
        // When both are asked for, the rates are summed: 5,000,000 for video and 128,000 for audio
        // give 5,128,000.
        if ((sections & 3) == 3) {
          LONGLONG a = 0;
          result = renderer->GetTemplateInfo(preset, &a, sizeof a, QKFIO_TI_AUDIOBITRATE);
          if (SUCCEEDED(result)) v += a;
        }
        bits[i] = v;
      }
    }
    // Each preset returned by the renderer is owned here and must be freed before the next one is
    // fetched.
    free(preset);
  }
  return result;
}

// ---- info strings -----------------------------------------------------------------------------------------

QK_API HRESULT QkFio_FreeBstrArray(BSTR* array, DWORD count) {
  // A null array is accepted, and each slot is set to null after freeing, so a second call on the
  // same array does nothing.
  for (DWORD i = 0; array && i < count; ++i) {
    if (array[i]) SysFreeString(array[i]);
    array[i] = nullptr;
  }
  return S_OK;
}

// Makes calloc copies that the caller must free. A null BSTR becomes an empty text, not a null
// pointer. If memory runs out, the copies made before that point remain the caller's.
QK_API HRESULT QkFio_CopyBstrArray(const BSTR* source, DWORD count, LPWSTR* copies) {
  if (!copies || (count && !source)) return E_INVALIDARG;
  for (DWORD i = 0; i < count; ++i) {
    const size_t n = source[i] ? SysStringLen(source[i]) : 0;
    copies[i] = static_cast<LPWSTR>(calloc(n + 1, sizeof(WCHAR)));
    if (!copies[i]) return E_OUTOFMEMORY;
    if (n) std::memcpy(copies[i], source[i], n * sizeof(WCHAR));
  }
  return S_OK;
}

// Frees the source strings whatever the copy returned, so the caller must not touch or free them
// after a failure either.
QK_API HRESULT QkFio_CopyAndFreeBstrArray(BSTR* source, DWORD count, LPWSTR* copies) {
  const HRESULT hr = QkFio_CopyBstrArray(source, count, copies);
  QkFio_FreeBstrArray(source, count);
  return hr;
}

// A null item or one without a resource text leaves a null slot and is no error. Running out of
// memory is remembered while the remaining slots are still filled, so each slot is valid to free.
QK_API HRESULT QkFio_FillBstrArrayFromStringResources(HQKLANG lang, LPCWSTR* items, DWORD count, BSTR* out) {
  if (!out || (count && !items)) return E_INVALIDARG;
  HRESULT hr = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    out[i] = nullptr;
    LPCWSTR text = ResolveText(lang, items[i]);
    if (!text) continue;
    out[i] = SysAllocString(text);
    if (!out[i]) hr = E_OUTOFMEMORY;
  }
  return hr;
}

// The first matching row wins. The returned pointer may carry a resource id instead of text, so it
// has to go through ResolveText before it is read.
QK_API LPCWSTR QkFio_MapInfoIdToStringId(QKFIO_FILECLASS_INFO_TEXT id, const FILECLASS_INFO_STRING_MAP* map,
                                         DWORD rows) {
  for (DWORD i = 0; map && i < rows; ++i)
    if (map[i].id == DWORD(id)) return map[i].text;
  return nullptr;
}

QK_API HRESULT QkFio_FillBstrArrayFromStringResourceMap(HQKLANG lang, const QKFIO_FILECLASS_INFO_TEXT* ids,
                                                        DWORD count, BSTR* out, const FILECLASS_INFO_STRING_MAP* map,
                                                        DWORD rows, LPCWSTR suffix) {
  if (!out || (count && !ids)) return E_INVALIDARG;
  HRESULT hr = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    out[i] = nullptr;
    LPCWSTR text = ResolveText(lang, QkFio_MapInfoIdToStringId(ids[i], map, rows));
    if (!text) continue;
    std::u16string s = text;
    // The suffix goes onto the texts of ids 2 and 5 only; the others are copied as they are. The
    // local copy lets it be added without changing the resource text.
    if (suffix && suffix[0] && (DWORD(ids[i]) == 2 || DWORD(ids[i]) == 5)) s += suffix;
    out[i] = SysAllocStringLen(s.c_str(), UINT(s.size()));
    if (!out[i]) hr = E_OUTOFMEMORY;
  }
  return hr;
}

QK_API HRESULT QkFio_GetRendererExtensionsList(IQkRenderFileClass* renderer, LPWSTR out, DWORD size) {
  if (!renderer || !out || !size) return E_INVALIDARG;
  out[0] = 0;
  const DWORD id = QKFIO_INFO_EXTENSIONS;
  BSTR list = nullptr;
  const HRESULT hr = InfoStrings(renderer, &id, 1, &list);
  const std::u16string s = FromBstr(list);
  // Freed before the result is checked, since a string may have been set even though the call
  // failed. The output is then still the empty text written above.
  if (list) SysFreeString(list);
  if (SUCCEEDED(hr)) HelperCopyCut(out, size, s.c_str(), s.size());
  return hr;
}

QK_API HRESULT QkFio_GetDefaultRendererExtension(IQkRenderFileClass* renderer, LPWSTR out, DWORD size) {
  if (!renderer || !out || !size) return E_INVALIDARG;
  out[0] = 0;
  const DWORD id = QKFIO_INFO_EXTENSIONS;
  BSTR list = nullptr;
  const HRESULT hr = InfoStrings(renderer, &id, 1, &list);
  std::u16string s = FromBstr(list);
  if (list) SysFreeString(list);
  if (FAILED(hr)) return hr;
  // Without a ';' find gives npos and substr keeps the whole text. "*.wav;*.wave" becomes "*.wav",
  // and after the '*' is dropped, ".wav".
  s = s.substr(0, s.find(u';'));
  if (!s.empty() && s[0] == u'*') s.erase(0, 1);
  HelperCopyCut(out, size, s.c_str(), s.size());
  return hr;
}

QK_API HRESULT QkFio_GetRendererOpenDialogFilterString(IQkRenderFileClass* renderer, LPWSTR out, DWORD size,
                                                       BOOL withExtensions) {
  if (!out) return E_POINTER;
  if (size < 14) return E_INVALIDARG;
  if (!renderer) return E_INVALIDARG;
  const DWORD ids[2] = {QKFIO_INFO_PLUGINNAME, QKFIO_INFO_EXTENSIONS};
  BSTR texts[2] = {};
  const HRESULT hr = InfoStrings(renderer, ids, 2, texts);
  const std::u16string description = FromBstr(texts[0]);
  const std::u16string list = FromBstr(texts[1]);
  // Both texts have been copied by now, so the BSTRs can go on the success and the failure path
  // alike.
  QkFio_FreeBstrArray(texts, 2);
  if (FAILED(hr)) return hr;
  std::u16string first = description;
  if (withExtensions && !list.empty()) first += u" (" + list + u")";
  // A filter needs a pattern part, so a renderer without extensions gets one that matches all
  // files.
  const std::u16string second = list.empty() ? std::u16string(u"*.*") : list;
  // Two units stay for the closing zeros.
  size_t pos = std::min<size_t>(first.size(), size - 2);
  std::memcpy(out, first.data(), pos * sizeof(WCHAR));
  // The pattern needs a separator, at least two units of its own and the two closing zeros; with
  // less room the description stands alone. Size 20 and an 11-unit description leave 9, so "*.wav"
  // fits and the zeros land at 17 and 18.
  if (size - pos >= 5) {
    out[pos++] = 0;
    const size_t n = std::min<size_t>(second.size(), size - pos - 2);
    std::memcpy(out + pos, second.data(), n * sizeof(WCHAR));
    pos += n;
  }
  out[pos] = 0;
  out[pos + 1] = 0;
  return hr;
}

QK_API HRESULT QkFio_PostSaveDialog(IQkRenderFileClass* renderer, HWND owner, LPWSTR path, INT pathSize,
                                    tagQKTEMPLATExV2** io) {
  if (!renderer) return E_INVALIDARG;
  IQkRenderPostSave* hook = nullptr;
  // The hook is optional: a renderer without it gives S_OK and leaves path and template as they
  // were.
  if (FAILED(QkQueryInterface(renderer, &hook)) || !hook) return S_OK;
  HRESULT hr = S_OK;
  // Without a template pointer the hook is not called and the result is S_OK.
  if (io) {
    if (!path || pathSize <= 0) {
      hook->Release();
      return E_INVALIDARG;
    }
    WCHAR buffer[260] = {};
    HelperCopyCut(buffer, 260, path, HelperLength(path));
    tagQKTEMPLATExV2* made = nullptr;
    // The hook writes into the 260-unit buffer: it is never told of more room than that.
    hr = hook->PostSaveDialog(owner, buffer, DWORD(std::min(pathSize, 260)), *io, &made);
    if (SUCCEEDED(hr)) {
      // The hook may fill the buffer to its last unit; this zero bounds the length scan below.
      buffer[259] = 0;
      // Never more than the caller's buffer holds.
      HelperCopyCut(path, DWORD(pathSize), buffer, HelperLength(buffer));
      // When the hook hands back another template, the old one is released here and the new one
      // becomes the caller's. If it returns the same pointer, releasing it would leave the caller
      // with a dead template.
      if (made != *io) {
        QkFio_ReleaseTemplate(*io);
        *io = made;
      }
    }
  }
  hook->Release();
  return hr;
}

// ---- small helpers --------------------------------------------------------------------------------------------

QK_API DWORD QkFio_CountSetBits(DWORD value) { return DWORD(__builtin_popcount(value)); }

// Picks an entry from a table that must be sorted in ascending order. Values outside it take the
// first or last entry. Rounding -1 goes down, 1 goes up and 0 takes the nearer one, the upper on a
// tie. Without a table the value comes back and index is not written.
QK_API DWORD QkFio_ConstrainValueToTable(DWORD value, const DWORD* table, DWORD count, INT rounding, INT* index) {
  if (!table || !count) return value;
  DWORD i = 0;
  if (value <= table[0]) {
    i = 0;
  } else if (value >= table[count - 1]) {
    i = count - 1;
  } else {
    while (table[i] < value) ++i;  // table[i - 1] < value <= table[i]
    if (table[i] != value) {
      if (rounding == -1) {
        --i;
      } else if (rounding != 1) {
        DWORD low = value - table[i - 1];
        DWORD high = table[i] - value;
        // Larger roundings divide the distance downwards, rounding up, and so favour the lower
        // entry. For 17 between 10 and 20 the distances are 7 and 3; rounding 4 makes 7 into 2,
        // and 10 is chosen.
        if (rounding > 1) low = (low + DWORD(rounding) - 1) / DWORD(rounding);
        // Below -1 the upward distance shrinks instead: for 12 between 10 and 20, rounding -4
        // makes 8 into 2, a tie with 2, so 20 is chosen. The 64-bit arithmetic allows even the
        // smallest INT to be negated.
        if (rounding < -1) high = DWORD((uint64_t(high) + uint64_t(-int64_t(rounding)) - 1) / uint64_t(-int64_t(rounding)));
        if (low < high) --i;
      }
    }
  }
  if (index) *index = INT(i);
  return table[i];
}

// Null at either level gives an allocated empty text, so a null result means that memory ran out.
// The caller frees the copy.
QK_API LPWSTR QkFio_DuplicateString(const LPCWSTR* text) {
  LPCWSTR s = text ? *text : nullptr;
  const size_t n = HelperLength(s);
  auto* copy = static_cast<LPWSTR>(calloc(n + 1, sizeof(WCHAR)));
  if (copy && n) std::memcpy(copy, s, n * sizeof(WCHAR));
  return copy;
}

QK_API void QkRefreshComboBoxDropDownWidth(HWND combo) {
  if (!combo) return;
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(combo, WM_GETFONT, 0, 0));
  const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
  LONG widest = 0;
  // An empty box, or an error from the count message, which is negative, gets no device context.
  // The loop is then skipped and the width falls back to the scroll bar and margin.
  HDC dc = count > 0 ? GetDC(combo) : nullptr;
  // A fresh device context does not carry the control's font, and measuring with another one would
  // give wrong widths. A null font means that the control uses the system font.
  HGDIOBJ old = dc && font ? SelectObject(dc, font) : nullptr;
  std::vector<WCHAR> text;
  for (LRESULT i = 0; dc && i < count; ++i) {
    const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, WPARAM(i), 0);
    if (length <= 0) continue;
    text.assign(size_t(length) + 1, 0);  // sized to the item: no item is cut or overruns
    const LRESULT got = SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text.data()));
    if (got <= 0) continue;
    SIZE extent{};
    // Measures no more than the length asked for, even if the item changed between the two
    // messages and a larger count came back.
    GetTextExtentPoint32W(dc, text.data(), int(std::min<LRESULT>(got, length)), &extent);
    widest = std::max<LONG>(widest, extent.cx);
  }
  // The old font goes back in before the context is released, so the control's font is not left
  // selected in it.
  if (old) SelectObject(dc, old);
  if (dc) ReleaseDC(combo, dc);
  // A widest text of 180 pixels and a scroll bar of 17 set a drop-down width of 202.
  SendMessageW(combo, CB_SETDROPPEDWIDTH, WPARAM(widest + GetSystemMetrics(SM_CXVSCROLL) + 5), 0);
}
