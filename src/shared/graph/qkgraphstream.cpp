// The chain stream: an effect chain's Save, Load and GetSizeMax, and each section's record of its
// plug-in's state (see qkgraph.h and qkfiltergraph.h). All integers are little-endian.
#include <algorithm>
#include <cfenv>
#include <cstring>
#include <new>

#include "base/qkerrorhandler.h"
#include "base/qkresult.h"
#include "base/qkstrings.h"
#include "data/qkstreams.h"
#include "qkkernel_strings.h"
#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkgraph.h"
#include "shared/graph/qkgraphfilter.h"
#include "shared/graph/qkplugincreate.h"

namespace {

// Writes that keep the first failure; a short write is a failure as well.
struct StreamWriter {
  IStream* stream;
  // Sticky result: after the first failure the later writes do nothing, so a caller can queue
  // several fields and test hr once.
  HRESULT hr = S_OK;
  void Bytes(const void* data, ULONG size) {
    // The zero-size exit also lets a null pointer through, which Save relies on for a preset
    // without data.
    if (FAILED(hr) || !size) return;
    ULONG done = 0;
    hr = stream->Write(data, size, &done);
    if (SUCCEEDED(hr) && done != size) hr = STG_E_MEDIUMFULL;
  }
  // The integers go out as they lie in memory, so the stream is little-endian because the host is.
  void U32(DWORD v) { Bytes(&v, 4); }
  void I32(LONG v) { Bytes(&v, 4); }
  void I64(LONGLONG v) { Bytes(&v, 8); }
  // Writes in blocks of up to 4096 bytes: 10000 zeros go out as 4096, 4096 and 1808.
  void Zeros(ULONGLONG count) {
    static const BYTE zeros[4096] = {};
    while (count && SUCCEEDED(hr)) {
      const ULONG n = ULONG(std::min<ULONGLONG>(count, sizeof zeros));
      Bytes(zeros, n);
      count -= n;
    }
  }
};

// Reads exactly size bytes; QK_E_FILEREAD when the stream holds fewer.
HRESULT ReadExact(IStream* stream, void* data, ULONG size) {
  if (!size) return S_OK;
  ULONG done = 0;
  const HRESULT hr = stream->Read(data, size, &done);
  // Every read failure becomes QK_E_FILEREAD, the code on which CQKGraph::Load stops reading
  // entries.
  return FAILED(hr) || done != size ? QK_E_FILEREAD : S_OK;
}

template <class T>
HRESULT ReadValue(IStream* stream, T* value) {
  return ReadExact(stream, value, sizeof(T));
}

// Asks for the place by seeking zero bytes from the current one; after a failed Seek *at must not
// be used.
HRESULT Position(IStream* stream, ULONGLONG* at) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER pos{};
  const HRESULT hr = stream->Seek(zero, STREAM_SEEK_CUR, &pos);
  *at = pos.QuadPart;
  return hr;
}

HRESULT SeekTo(IStream* stream, ULONGLONG at) {
  // Seek takes a signed offset, so a larger value would turn negative.
  if (at > 0x7FFFFFFFFFFFFFFFull) return QK_E_FILEREAD;
  LARGE_INTEGER to;
  to.QuadPart = LONGLONG(at);
  return stream->Seek(to, STREAM_SEEK_SET, nullptr);
}

// Finds the end by seeking there and then returns to the old place; failing to get back counts as
// a failure too, because the caller reads on from there.
HRESULT StreamEnd(IStream* stream, ULONGLONG* end) {
  ULONGLONG here = 0;
  HRESULT hr = Position(stream, &here);
  if (FAILED(hr)) return hr;
  LARGE_INTEGER zero{};
  ULARGE_INTEGER last{};
  hr = stream->Seek(zero, STREAM_SEEK_END, &last);
  *end = last.QuadPart;
  const HRESULT back = SeekTo(stream, here);
  return FAILED(hr) ? hr : back;
}

// Passes count bytes by; QK_E_FILEREAD when the stream ends before them.
HRESULT Skip(IStream* stream, ULONGLONG count) {
  if (!count) return S_OK;
  ULONGLONG here = 0, end = 0;
  HRESULT hr = Position(stream, &here);
  if (SUCCEEDED(hr)) hr = StreamEnd(stream, &end);
  // The explicit test against the end is needed because a seek beyond it can succeed on a stream.
  // Testing here > end first keeps end - here from wrapping, and comparing with that difference
  // avoids an overflow in here + count.
  if (FAILED(hr) || here > end || count > end - here) return QK_E_FILEREAD;
  return SeekTo(stream, here + count);
}

// Reads a name of `bytes` bytes: up to keepChars - 1 characters are kept (terminated), the rest of
// the bytes is passed by.
HRESULT ReadName(IStream* stream, DWORD bytes, DWORD readBytes, WCHAR* out, DWORD keepChars) {
  BYTE buffer[512] = {};
  // Three limits apply: the stored length, the caller's limit and the buffer. With 600 stored
  // bytes and a limit of 512, 512 are read and 88 passed by; with keepChars 256, 255 characters of
  // them are kept.
  const DWORD take = std::min<DWORD>({bytes, readBytes, DWORD(sizeof buffer)});
  HRESULT hr = ReadExact(stream, buffer, take);
  if (SUCCEEDED(hr)) hr = Skip(stream, bytes - take);
  if (FAILED(hr)) return hr;
  // An odd last byte is dropped by the halving, and one place stays free for the terminator.
  DWORD chars = std::min<DWORD>(take / 2, keepChars - 1);
  std::memcpy(out, buffer, chars * 2);
  out[chars] = 0;
  return S_OK;
}

// Counts at most capacity - 1 characters, even in an array without a terminator, so callers can
// add one for the terminator and still fit the capacity.
DWORD NameChars(const WCHAR* name, DWORD capacity) {
  DWORD n = 0;
  while (n + 1 < capacity && name[n]) ++n;
  return n;
}

void ResetFloatingPointUnit() { std::fesetenv(FE_DFL_ENV); }

}  // namespace

// ---- the section's record ------------------------------------------------------------------------------
HRESULT CQKFilterGraph::GetStateSize(DWORD* size) {
  if (!size) return E_POINTER;
  const DWORD name = (NameChars(filterInfo_.achName, MAX_FILTER_NAME) + 1) * 2;
  ULARGE_INTEGER max{};
  if (persist_ && FAILED(persist_->GetSizeMax(&max))) max.QuadPart = 0;
  *size = name + 4 + 16 + 4 + (persist_ ? max.LowPart : 0) + 4;
  return persist_ ? S_OK : E_POINTER;
}

// Writes name length, name, class id, state size, state and preset index, the order LoadState
// reads. A failure of the stream takes precedence in the result; otherwise the plug-in's own Save
// result is returned, and CQKGraph::Save decides which of these end the whole save.
HRESULT CQKFilterGraph::SaveState(IStream* stream) {
  if (!stream) return E_POINTER;
  StreamWriter w{stream};
  const DWORD chars = NameChars(filterInfo_.achName, MAX_FILTER_NAME);
  w.U32((chars + 1) * 2);
  WCHAR name[MAX_FILTER_NAME] = {};
  std::memcpy(name, filterInfo_.achName, chars * 2);
  w.Bytes(name, (chars + 1) * 2);
  CLSID id = GUID_NULL;
  // Without a plug-in, or when it does not give its id, the null id fills the field, so the record
  // keeps its layout.
  if (plugIn_ && FAILED(plugIn_->GetClassID(&id))) id = GUID_NULL;
  if (SUCCEEDED(w.hr)) w.hr = WriteClassStm(stream, id);
  if (!persist_) {
    // A plug-in that cannot persist itself gets an empty state, so that the entries after it
    // stay readable.
    w.U32(0);
    w.I32(currentPreset_);
    // E_POINTER reports the missing state, yet the record is complete; CQKGraph::Save does not
    // count this code as a stream failure and goes on.
    return FAILED(w.hr) ? w.hr : E_POINTER;
  }
  ULARGE_INTEGER max{};
  if (FAILED(persist_->GetSizeMax(&max))) max.QuadPart = 0;
  const DWORD size = max.LowPart;
  // This field lies in the four bytes just before p, which is where the code below returns if the
  // size has to grow.
  w.U32(size);
  if (FAILED(w.hr)) return w.hr;
  ULONGLONG p = 0, end = 0;
  if (FAILED(w.hr = Position(stream, &p))) return w.hr;
  const HRESULT saved = persist_->Save(stream, TRUE);
  if (FAILED(w.hr = Position(stream, &end))) return w.hr;
  const ULONGLONG target = p + size;
  // Example: p is 1000, 100 bytes were announced and 130 written. The target is 1100 and the end
  // 1130, so 130 is written at 996 and the stream returns to 1130.
  if (end > target && SUCCEEDED(saved) && end - p <= 0xFFFFFFFFull) {
    // More than the plug-in announced: the size field grows to what it wrote, so that nothing of
    // its state is overwritten.
    w.hr = SeekTo(stream, p - 4);
    w.U32(DWORD(end - p));
    if (SUCCEEDED(w.hr)) w.hr = SeekTo(stream, end);
  } else if (end > target || end < p) {
    // Here the plug-in overran its size in a failed save or by more than the field can express, or
    // it left the stream before p. The record falls back to the announced size, and in the last
    // case its whole state becomes zeros.
    w.hr = SeekTo(stream, end < p ? p : target);
    if (end < p) w.Zeros(size);
  } else {
    // A shorter state: the gap up to the announced size is zero-filled.
    w.Zeros(target - end);
  }
  w.I32(currentPreset_);
  return FAILED(w.hr) ? w.hr : saved;
}

// Restores one record and leaves the stream at the next entry when it succeeds or returns
// QK_E_PLUGINNOTINSTALLED. CQKGraph::Load depends on that to skip a missing plug-in and continue.
HRESULT CQKFilterGraph::LoadState(IStream* stream) {
  if (!stream) return E_POINTER;
  DWORD nameBytes = 0;
  HRESULT hr = ReadValue(stream, &nameBytes);
  WCHAR name[MAX_FILTER_NAME] = {};
  if (SUCCEEDED(hr)) hr = ReadName(stream, nameBytes, 256, name, MAX_FILTER_NAME);
  if (FAILED(hr)) return hr;
  // Until the plug-in reports its own, the record's name stands for the filter.
  std::memcpy(filterInfo_.achName, name, sizeof name);
  CLSID id{};
  try {
    hr = ReadClassStm(stream, &id);
  } catch (...) {
    // After an exception the stream's place is unknown, so Load treats this code as the end of
    // readable data.
    return QK_E_EXCEPTION;
  }
  if (FAILED(hr)) return QK_E_FILEREAD;
  DWORD size = 0;
  if (FAILED(hr = ReadValue(stream, &size))) return hr;
  LONG preset = -1;

  // Only in-process servers: a stored chain does not decide what runs outside this process.
  ResetFloatingPointUnit();
  IPersistStream* persist = nullptr;
  hr = QkPlugIn_CoCreateInstance(&id, nullptr, CLSCTX_INPROC_SERVER, &IID_IPersistStream,
                                 reinterpret_cast<void**>(&persist));
  // Anything but S_OK with an object counts as not installed. The state and preset index are still
  // passed by, since the next record follows them directly.
  if (hr != S_OK || !persist) {
    if (persist) persist->Release();
    hr = Skip(stream, size);
    if (SUCCEEDED(hr)) hr = ReadValue(stream, &preset);
    if (FAILED(hr)) return hr;
    currentPreset_ = preset;
    return QK_E_PLUGINNOTINSTALLED;
  }

  ULONGLONG p = 0, end = 0;
  hr = Position(stream, &p);
  if (SUCCEEDED(hr)) hr = StreamEnd(stream, &end);
  if (FAILED(hr)) {
    persist->Release();
    return QK_E_FILEREAD;
  }
  // Stays a failure if no window can be made; the filter is then still added, with
  // QK_S_PRESETNOTLOADED as the result.
  HRESULT loaded = E_FAIL;
  IQkProtectedStream* window = nullptr;
  if (SUCCEEDED(QkProtectedStream_CreateFromStream(stream, &window)) && window) {
    ULARGE_INTEGER start, length;
    // The plug-in reads through a window of size bytes from p rather than from the chain's stream
    // itself.
    start.QuadPart = p;
    length.QuadPart = size;
    window->SetMode(QKPROTECTEDSTREAM_MODE_ZERO);
    window->SetWindow(TRUE, FALSE, start, length);
    RaiseState(9, 0);
    loaded = persist->Load(window);
    RaiseState(10, 0);
    window->Release();
  }
  // Wherever the plug-in stopped reading, the record's size decides the next place: p 500 and size
  // 80 give 580. If the stream ends at 550, the seek goes there and the preset read below fails.
  hr = SeekTo(stream, std::min(p + size, end));

  IBaseFilter* filter = nullptr;
  HRESULT result = persist->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
  if (SUCCEEDED(result) && !filter) result = E_NOINTERFACE;
  if (SUCCEEDED(result)) {
    // A plug-in that rejects its state still joins the chain, marked by a success code; a failure
    // of AddFilter overrides that.
    result = SUCCEEDED(loaded) ? S_OK : QK_S_PRESETNOTLOADED;
    const HRESULT added = AddFilter(filter, name);
    if (FAILED(added)) result = added;
  }
  if (filter) filter->Release();
  persist->Release();
  // The preset index is read in every case, so that the next entry starts where it should.
  if (SUCCEEDED(hr)) hr = ReadValue(stream, &preset);
  // Outranks result: even with the filter added, a lost place in the stream makes the section
  // unusable to Load, which releases it.
  if (FAILED(hr)) return QK_E_FILEREAD;
  currentPreset_ = preset;
  return result;
}

// ---- the chain -------------------------------------------------------------------------------------------
HRESULT CQKGraph::GetSizeMax(ULARGE_INTEGER* size) {
  if (!size) return E_POINTER;
  // Version, format id, name length, name with terminator, duration and the basic wave format.
  ULONGLONG n = 4 + 16 + 4 + (NameChars(name_, 256) + 1) * 2 + 8 + sizeof(WAVEFORMATEX);
  const WAVEFORMATEX* f = inputType_ && inputType_->cbFormat >= sizeof(WAVEFORMATEX)
                              ? reinterpret_cast<const WAVEFORMATEX*>(inputType_->pbFormat)
                              : nullptr;
  // Save writes an extensible format twice, first its WAVEFORMATEX head and then the complete
  // block, so the block is added on top of the head.
  if (f && f->wFormatTag == WAVE_FORMAT_EXTENSIBLE) n += inputType_->cbFormat;
  n += 4 + 4 + 4;
  for (tQKGRAPHNODE* node = nodes_; node; node = node->next) {
    DWORD record = 0;
    // The result is ignored because GetStateSize fills in the size even when it returns E_POINTER
    // for a plug-in without persistence.
    if (node->section) node->section->GetStateSize(&record);
    n += 16 + 4 + record;
  }
  n += 4;
  if (version_ == 1) {
    // The preset count and the current preset index.
    n += 8;
    for (const tQKGRAPHPRESET* p = presets_; p; p = p->next)
      n += 4 + 4 + NameChars(p->name, 256) * 2 + 4 + (p->data ? p->dataSize : 0);
  }
  size->QuadPart = n;
  return S_OK;
}

// Writes header, format, one entry per node, the bypass flag and, for version 1, the presets. Load
// reads the same order without tags between fields, so both have to change together.
HRESULT CQKGraph::Save(IStream* stream, BOOL) {
  if (!stream) return E_POINTER;
  // The format is written from inputType_, which Prepare has to supply first.
  if (!inputType_) {
    const HRESULT hr = Prepare();
    if (FAILED(hr)) return hr;
  }
  StreamWriter w{stream};
  w.U32(version_);
  w.Bytes(&QKGRAPH_STREAM_ID, 16);
  const DWORD chars = NameChars(name_, 256);
  WCHAR name[256] = {};
  std::memcpy(name, name_, chars * 2);
  w.U32((chars + 1) * 2);
  w.Bytes(name, (chars + 1) * 2);
  w.I64(duration_);
  const WAVEFORMATEX* f = reinterpret_cast<const WAVEFORMATEX*>(inputType_->pbFormat);
  w.Bytes(f, sizeof(WAVEFORMATEX));
  if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE) w.Bytes(inputType_->pbFormat, inputType_->cbFormat);
  w.U32(notifyFlags_);
  // Load reads exactly this many entries, so the count has to agree with the node list walked
  // below.
  w.U32(filterCount_);
  w.I32(maxFilters_);
  for (tQKGRAPHNODE* node = nodes_; node && SUCCEEDED(w.hr); node = node->next) {
    w.Bytes(&node->clsid, 16);
    const bool bypassed = node->filter && node->filter->IsBypassed() == S_OK;
    w.U32(bypassed ? 1 : 0);
    // The plug-in's own failure to save leaves its record readable; only the stream's failures
    // end the save.
    if (SUCCEEDED(w.hr) && node->section) {
      const HRESULT hr = node->section->SaveState(stream);
      // These codes mean the storage itself failed. Others, such as E_POINTER from a plug-in
      // without persistence, leave a complete record, and the loop continues.
      if (hr == STG_E_MEDIUMFULL || hr == STG_E_WRITEFAULT || hr == STG_E_ACCESSDENIED) w.hr = hr;
    }
  }
  w.U32(allBypassed_);
  if (version_ == 1) {
    DWORD count = 0;
    GetPresetCount(&count);
    w.U32(count);
    w.I32(LONG(currentPreset_));
    for (const tQKGRAPHPRESET* p = presets_; p; p = p->next) {
      w.U32(DWORD(p->index));
      // Preset names are stored without a terminator, unlike the chain's and the sections' names;
      // ReadName adds one on reading.
      const DWORD bytes = NameChars(p->name, 256) * 2;
      w.U32(bytes);
      w.Bytes(p->name, bytes);
      const void* data = p->data ? GlobalLock(p->data) : nullptr;
      // If the memory cannot be locked, size 0 is written, so the size field still matches the
      // bytes after it.
      const DWORD size = data ? p->dataSize : 0;
      w.U32(size);
      w.Bytes(data, size);
      if (data) GlobalUnlock(p->data);
    }
  }
  return w.hr;
}

// Failures in the header leave the current chain untouched; once it has been removed below, a
// failure can no longer bring it back.
HRESULT CQKGraph::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  DWORD version = 0;
  HRESULT hr = ReadValue(stream, &version);
  if (FAILED(hr)) return hr;
  ULONGLONG afterVersion = 0;
  if (FAILED(Position(stream, &afterVersion))) return QK_E_FILEREAD;
  GUID format{};
  if (FAILED(ReadValue(stream, &format)) || format != QKGRAPH_STREAM_ID) {
    // A foreign format leaves the stream just behind the version number, as if the id had not been
    // read.
    SeekTo(stream, afterVersion);
    return QK_E_FILEREAD;
  }
  DWORD nameBytes = 0;
  WCHAR name[256] = {};
  LONGLONG duration = 0;
  WAVEFORMATEXTENSIBLE wfx{};
  hr = ReadValue(stream, &nameBytes);
  if (SUCCEEDED(hr)) hr = ReadName(stream, nameBytes, 512, name, 256);
  if (SUCCEEDED(hr)) hr = ReadValue(stream, &duration);
  if (SUCCEEDED(hr)) hr = ReadExact(stream, &wfx, sizeof(WAVEFORMATEX));
  if (SUCCEEDED(hr) && wfx.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    // The complete block again; what lies beyond the extensible record is passed by.
    const DWORD block = sizeof(WAVEFORMATEX) + wfx.Format.cbSize;
    // With cbSize 22 the block is 18 + 22 = 40 bytes and fits entirely; with cbSize 30 it is 48,
    // of which 40 are kept and 8 passed by.
    const DWORD keep = std::min<DWORD>(block, sizeof wfx);
    hr = ReadExact(stream, &wfx, keep);
    if (SUCCEEDED(hr)) hr = Skip(stream, block - keep);
    if (SUCCEEDED(hr) && wfx.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE) hr = QK_E_FILEREAD;
  }
  if (FAILED(hr)) return hr;

  // Not streaming from here on: the chain is rebuilt from the stream.
  if (started_) Stop(0);
  if (connected_) DisconnectSections();
  RemoveAllFilters();
  lstrcpynW(name_, name, 256);
  hr = ApplyStreamFormat(&wfx.Format, duration);
  if (FAILED(hr)) return hr;

  DWORD notifyFlags = 0, count = 0;
  LONG limit = -1;
  hr = ReadValue(stream, &notifyFlags);
  if (SUCCEEDED(hr)) hr = ReadValue(stream, &count);
  if (SUCCEEDED(hr)) hr = ReadValue(stream, &limit);
  if (FAILED(hr)) return hr;
  notifyFlags_ = notifyFlags;
  maxFilters_ = limit < 0 ? -1 : limit;

  // The first failure of a single entry, kept while reading goes on.
  HRESULT failure = S_OK;
  HRESULT broken = S_OK;  // the stream cannot be read on: nothing after it is trusted
  DWORD kept = 0;
  // Points at the link to fill next, so nodes are appended in stream order; it starts at nodes_
  // because RemoveAllFilters has emptied the list.
  tQKGRAPHNODE** tail = &nodes_;
  for (DWORD entry = 0; entry < count; ++entry) {
    CLSID clsid{};
    DWORD bypassed = 0;
    if (FAILED(hr = ReadValue(stream, &clsid)) || FAILED(hr = ReadValue(stream, &bypassed))) {
      broken = hr;
      break;
    }
    CQKFilterGraph* section = CQKFilterGraph::Create(this);
    if (!section) {
      broken = E_OUTOFMEMORY;
      break;
    }
    // Ids count the sections kept, not the entries read: if the second of three entries is
    // skipped, the third gets id 1.
    section->SetSectionId(kept);
    section->PrepareProxies(inputType_, allocator_);
    hr = section->LoadState(stream);
    if (FAILED(hr)) {
      if (reportLoadErrors_)
        QkErrorHandler_DetailsAddString(DWORD(hr), qk::KernelString(QKLS_GRAPH_LOAD_FAILED),
                                        section->FilterInfo().achName);
      section->Release();
      if (SUCCEEDED(failure)) failure = hr;
      // After these codes the next entry cannot be reached or built. Others, such as
      // QK_E_PLUGINNOTINSTALLED, cost only this entry.
      if (hr == QK_E_FILEREAD || hr == QK_E_EXCEPTION || hr == E_OUTOFMEMORY) {
        broken = hr;
        break;
      }
      continue;
    }
    if (hr == QK_S_PRESETNOTLOADED && reportLoadErrors_)
      QkErrorHandler_DetailsAddString(DWORD(hr), qk::KernelString(QKLS_GRAPH_LOAD_PRESET),
                                      section->FilterInfo().achName);
    auto* node = new (std::nothrow) tQKGRAPHNODE{};
    CQKGraphFilter* wrapper = node ? CQKGraphFilter::Create(node) : nullptr;
    if (!wrapper) {
      delete node;
      section->Release();
      broken = E_OUTOFMEMORY;
      break;
    }
    node->section = section;
    node->clsid = clsid;
    CLSID own{};
    // Creation may have fallen back to another build's class id, so the id the plug-in reports
    // replaces the stored one and goes into the next Save.
    if (section->PlugIn() && SUCCEEDED(section->PlugIn()->GetClassID(&own))) node->clsid = own;
    lstrcpynW(node->name, section->FilterInfo().achName, 256);
    section->ConnectPlugIn(inputType_, allocator_);
    node->index = kept;
    wrapper->AddRef();
    node->filter = wrapper;
    *tail = node;
    tail = &node->next;
    filterCount_ = ++kept;
    wrapper->SetBypass(bypassed ? 1 : 0);
  }
  RenumberSections();
  UpdateCapabilities();

  if (FAILED(broken)) {
    // With the reset flag off the filters read so far stay, but the load still fails.
    if (resetOnLoadFailure_) RemoveAllFilters();
    return broken;
  }
  if (FAILED(failure)) {
    // With the flag on, one lost entry discards the whole chain. With it off, a plug-in that is
    // not installed is left out, and the load can still return S_OK.
    if (resetOnLoadFailure_) {
      RemoveAllFilters();
      return failure;
    }
    if (failure == QK_E_EXCEPTION) return failure;
  }
  DWORD allBypassed = 0;
  if (FAILED(hr = ReadValue(stream, &allBypassed))) {
    if (resetOnLoadFailure_) RemoveAllFilters();
    return hr;
  }
  allBypassed_ = allBypassed;

  if (version == 1) {
    DWORD presets = 0;
    LONG current = 0;
    hr = ReadValue(stream, &presets);
    if (SUCCEEDED(hr)) hr = ReadValue(stream, &current);
    // Presets of an old stream are read past, not kept.
    for (DWORD i = 0; i < presets && SUCCEEDED(hr); ++i) {
      DWORD id = 0, bytes = 0, size = 0;
      WCHAR presetName[256];
      hr = ReadValue(stream, &id);
      if (SUCCEEDED(hr)) hr = ReadValue(stream, &bytes);
      // The name is read only to move past it; presetName is not used afterwards.
      if (SUCCEEDED(hr)) hr = ReadName(stream, bytes, 512, presetName, 256);
      if (SUCCEEDED(hr)) hr = ReadValue(stream, &size);
      if (SUCCEEDED(hr)) hr = Skip(stream, size);
    }
    if (FAILED(hr)) {
      if (resetOnLoadFailure_) RemoveAllFilters();
      return hr;
    }
    currentPreset_ = 0;
  }
  // Set only after everything was read, so a failed load keeps the old version, and a later Save
  // writes the layout that was loaded.
  version_ = version;
  loaded_ = 1;
  return S_OK;
}
