// A scripted reader file and its metadata for the media report tests: streams with format records
// and texts, loop information, metadata streams in memory, summary texts, broadcast-wave items,
// media-manager tags. Everything a script leaves unset answers as a reader without it would.
#pragma once
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "formats/riff/qkloopinfo.h"
#include "formats/riff/qkmetastream.h"
#include "formats/riff/qkreadmeta.h"
#include "shared/filemng/qkfioplugin.h"

namespace mediafake {

using Bytes = std::vector<BYTE>;

// Appends n raw bytes in memory order, so numbers land in the host's byte order. The source must
// not lie inside b, because the insert may move b's storage.
inline void Put(Bytes& b, const void* p, size_t n) {
  const auto* c = static_cast<const BYTE*>(p);
  b.insert(b.end(), c, c + n);
}
inline void Put32(Bytes& b, DWORD v) { Put(b, &v, 4); }
// Text is stored as two bytes per UTF-16 unit, and the terminator adds one zero unit. Callers pass
// false where the data's length alone has to mark the end of the text.
inline void PutText(Bytes& b, const std::u16string& s, bool terminator = true) {
  Put(b, s.data(), s.size() * 2);
  if (terminator) b.insert(b.end(), {0, 0});
}

// A memory stream over a copy of the bytes (position at the start).
inline IStream* Mem(const Bytes& bytes) {
  // A movable block of size zero would come back as discarded memory, so empty input still asks
  // for one byte. SetSize below hides that byte again.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size() ? bytes.size() : 1);
  if (!bytes.empty()) {
    void* p = GlobalLock(h);
    std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(h);
  }
  IStream* s = nullptr;
  // TRUE hands the block to the stream, which frees it on its last Release, so nothing here calls
  // GlobalFree.
  CreateStreamOnHGlobal(h, TRUE, &s);
  // GlobalAlloc may round the block up and the stream takes its first size from the block. Without
  // this step a reader could see stray bytes after the data, and an empty stream would show one
  // byte.
  ULARGE_INTEGER size;
  size.QuadPart = bytes.size();
  s->SetSize(size);
  // The caller owns the single reference.
  return s;
}

// A metadata stream: the stream header, then the bytes that follow.
inline Bytes MetaStream(const GUID& type, DWORD count, const Bytes& rest = {}) {
  Bytes b;
  Put32(b, 28);
  Put32(b, 100);
  Put32(b, count);
  Put(b, &type, 16);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
// An item: the item header and its data.
inline Bytes Item(const GUID& type, const Bytes& data) {
  Bytes b;
  Put32(b, 28);
  Put32(b, 100);
  Put(b, &type, 16);
  Put32(b, DWORD(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Plain values for one stream, read by File on each call. Two stream entries that differ in just a
// few fields can therefore start from the same defaults.
struct StreamScript {
  DWORD kind = QKFILESTREAMTYPE_AUDIO;
  DWORD number = 0;
  LONGLONG length = 0;  // samples or frames
  // Goes into the format record of every stream that is not video, MIDI included. Length divided
  // by this rate gives the time: 96000 samples at 48000 are 2 s.
  DWORD sampleRate = 48000;
  double frameRate = 0;
  DWORD interlace = 0;
  double vfr = 0;  // stream value 12 (S_OK when above 0)
  // A text is handed out when its result is a success code, even if the text is empty. With E_FAIL
  // the text is ignored and the query fails.
  HRESULT text1hr = E_FAIL, text2hr = E_FAIL;
  std::u16string text1, text2;
  // Counted in units of 100 ns, so 50000000 stands for 5 s. It is independent of length, which
  // lets a test tell the two sources apart.
  LONGLONG duration = 0;  // the file's length answer for MIDI streams
};

class Meta;

// Counts its own references and deletes itself, so it has to be created with new and let go with
// Release. It starts with one reference, which belongs to its creator. The public fields are the
// script and are set before the report runs.
class File final : public IQkReadFile, public IQkReadFileChain {
 public:
  std::vector<StreamScript> streams;
  Meta* meta = nullptr;  // one reference held
  std::u16string path, typeText;
  std::map<DWORD, std::pair<HRESULT, Bytes>> fileValues;    // id -> answer, bytes
  std::map<DWORD, std::pair<HRESULT, std::u16string>> fileTexts;
  // An entry here takes precedence over the fields of StreamScript, and its result code is
  // returned as it stands, together with the data.
  std::map<std::pair<DWORD, DWORD>, std::pair<HRESULT, Bytes>> streamValues;  // (stream, id)
  std::map<std::pair<DWORD, DWORD>, std::pair<HRESULT, std::u16string>> streamTexts;
  std::vector<std::u16string> chain;  // next files of the chain
  size_t chainAt = 0;
  // Takes over one reference from whoever assigns it; the destructor releases it. Null makes
  // GetFileClass fail.
  IQkReadFileClass* cls = nullptr;

  // Defined further down, because it calls into Meta, which is still an incomplete type here.
  ~File();
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    // IUnknown is answered through the IQkReadFile base each time, since both bases carry their
    // own IUnknown and COM identity needs one fixed pointer. The chain interface is refused while
    // chain is empty.
    if (iid == IID_IUnknown || iid == qk_iid<IQkReadFile>()) {
      *out = static_cast<IQkReadFile*>(this);
    } else if (iid == qk_iid<IQkReadFileChain>() && !chain.empty()) {
      *out = static_cast<IQkReadFileChain*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    // The count is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    const ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  // Hands out one name per call and moves chainAt on; the file passed in plays no part. After the
  // last name the text is empty and the result S_FALSE, and it stays so until chainAt is set back.
  STDMETHOD(GetNextFileName)(IQkReadFile*, LPWSTR out, DWORD size) override {
    if (chainAt >= chain.size()) return out[0] = 0, S_FALSE;
    lstrcpynW(out, chain[chainAt++].c_str(), int(size));
    return S_OK;
  }
  STDMETHOD(GetFileClass)(IQkReadFileClass** c) override {
    *c = cls;
    // The caller receives its own reference, apart from the one this object holds.
    if (cls) cls->AddRef();
    return cls ? S_OK : E_NOTIMPL;
  }
  // Here buf carries a pointer to wide text and size counts characters including the terminator;
  // longer texts are cut. For id 1 a non-empty typeText wins over fileTexts. A scripted failure
  // code still comes with its text copied.
  STDMETHOD(Op4)(ULONG_PTR buf, DWORD size, DWORD id, ULONG_PTR, ULONG_PTR) override {
    if (id == 1 && !typeText.empty()) return lstrcpynW(reinterpret_cast<LPWSTR>(buf), typeText.c_str(), int(size)), S_OK;
    auto it = fileTexts.find(id);
    if (it == fileTexts.end()) return E_FAIL;
    lstrcpynW(reinterpret_cast<LPWSTR>(buf), it->second.second.c_str(), int(size));
    return it->second.first;
  }
  // Looks in streamTexts first, then falls back to text1 for id 1 and text2 for id 2. A stream
  // index past the end gives E_INVALIDARG, while a missing text gives E_FAIL.
  STDMETHOD(GetStreamString)(LPWSTR text, DWORD size, DWORD stream, DWORD id) override {
    if (stream >= streams.size()) return E_INVALIDARG;
    const StreamScript& s = streams[stream];
    auto it = streamTexts.find({stream, id});
    if (it != streamTexts.end()) return lstrcpynW(text, it->second.second.c_str(), int(size)), it->second.first;
    if (id == 1 && SUCCEEDED(s.text1hr)) return lstrcpynW(text, s.text1.c_str(), int(size)), s.text1hr;
    if (id == 2 && SUCCEEDED(s.text2hr)) return lstrcpynW(text, s.text2.c_str(), int(size)), s.text2hr;
    return E_FAIL;
  }
  STDMETHOD(Op6)(ULONG_PTR buf, DWORD size, DWORD id, ULONG_PTR, ULONG_PTR) override {
    auto it = fileValues.find(id);
    if (it == fileValues.end()) return E_FAIL;
    // Copies the smaller of the two sizes, so a short script leaves the rest of the caller's
    // buffer untouched.
    std::memcpy(reinterpret_cast<void*>(buf), it->second.second.data(), std::min<size_t>(size, it->second.second.size()));
    return it->second.first;
  }
  STDMETHOD(GetStreamData)(void* value, DWORD size, DWORD stream, DWORD id) override {
    if (stream >= streams.size()) return E_INVALIDARG;
    auto it = streamValues.find({stream, id});
    if (it != streamValues.end()) {
      std::memcpy(value, it->second.second.data(), std::min<size_t>(size, it->second.second.size()));
      return it->second.first;
    }
    // The rate is passed as the 8 raw bytes of a double. At zero the query falls through to
    // S_FALSE, as for any value that was not scripted.
    if (id == 12 && streams[stream].vfr > 0) return std::memcpy(value, &streams[stream].vfr, 8), S_OK;
    return S_FALSE;
  }
  STDMETHOD(Op8)(IQkReadFile**) override { return E_NOTIMPL; }
  STDMETHOD(CloseFileHandle)() override { return S_OK; }
  STDMETHOD(GetFileHandleState)() override { return S_OK; }
  STDMETHOD(ReopenFileHandle)(DWORD, DWORD) override { return S_OK; }
  STDMETHOD(Op12)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetFileName)(LPWSTR p, DWORD size) override { return lstrcpynW(p, path.c_str(), int(size)), S_OK; }
  // The first MIDI stream answers for the whole file; without one the query fails and the report
  // has to work from the format records.
  STDMETHOD(GetDuration)(LONGLONG* d) override {
    for (const StreamScript& s : streams)
      if (s.kind == QKFILESTREAMTYPE_MIDI) return *d = s.duration, S_OK;
    return E_FAIL;
  }
  STDMETHOD(GetStreamCount)(DWORD* n) override { return *n = DWORD(streams.size()), S_OK; }
  STDMETHOD(Op16)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetStreamFormatInfo)(_QKFILESTREAMFORMATINFOv2* f, DWORD i, DWORD) override {
    if (i >= streams.size()) return E_INVALIDARG;
    const StreamScript& s = streams[i];
    // Clearing the whole record first makes sure that fields the script does not cover read as
    // zero and not as leftovers from the caller.
    std::memset(f, 0, sizeof *f);
    f->dwSize = QKFILESTREAMFORMATINFO_SIZE;
    f->dwStreamType = s.kind;
    f->length = s.length;
    // Video fills in the frame rate and interlacing, any other kind the sample rate, so a MIDI
    // stream has a length in samples too.
    if (s.kind == QKFILESTREAMTYPE_VIDEO) {
      f->ext.video.frameRate = s.frameRate;
      f->ext.video.interlace = s.interlace;
    } else {
      f->WaveFormat()->nSamplesPerSec = s.sampleRate;
    }
    return S_OK;
  }
  STDMETHOD(GetStreamInfo)(DWORD i, DWORD* kind, DWORD* number) override {
    if (i >= streams.size()) return E_INVALIDARG;
    *kind = streams[i].kind;
    *number = streams[i].number;
    return S_OK;
  }
  STDMETHOD(Op19)(DWORD, DWORD, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetStream)(IQkReadStream**, DWORD, DWORD, DWORD, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op21)(DWORD, DWORD, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetMeta)(IQkReadMeta** m) override;
  STDMETHOD(Op23)(ULONG_PTR, DWORD, DWORD, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }

 private:
  std::atomic<ULONG> refs_{1};
};

// One object behind five interfaces, with one shared reference count. The fields decide which
// interfaces exist, so a test can cover a missing interface simply by leaving its field unset.
class Meta final : public IQkReadMeta,
                   public IQkLoopInfo,
                   public IQkEnumMetaStreams,
                   public IQkMediaManagerInfo,
                   public IQkReadBwfMeta {
 public:
  // Loop information (IQkLoopInfo answers only when `loop` is set).
  bool loop = false;
  HRESULT loopHr = S_OK;
  tQKLOOPRECORD loopRecord = {};
  bool stretchRecord = false;
  Bytes stretchList;  // empty: none
  // Each entry is a complete stream as MetaStream builds it, header included, and Next hands them
  // out in this order.
  std::vector<Bytes> streams;          // IQkEnumMetaStreams answers only when there are some
  Bytes summary, cues, commands;       // empty: none
  std::map<DWORD, std::u16string> summaryTexts;
  bool mediaManager = false;
  HRESULT mediaHr = S_OK;
  tQKMEDIAMANAGERINFO mediaInfo = {};
  std::vector<Bytes> bwfItems;  // items 0 to 80; empty: no broadcast-wave interface

  // Clears the result first, so that an interface whose condition is not met ends in E_NOINTERFACE
  // with a null pointer. Changing a field between two reports changes the answer as well.
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IQkReadMeta)
      *out = static_cast<IQkReadMeta*>(this);
    else if (iid == qk_iid<IQkLoopInfo>() && loop)
      *out = static_cast<IQkLoopInfo*>(this);
    else if (iid == IID_IQkEnumMetaStreams && !streams.empty())
      *out = static_cast<IQkEnumMetaStreams*>(this);
    else if (iid == qk_iid<IQkMediaManagerInfo>() && mediaManager)
      *out = static_cast<IQkMediaManagerInfo*>(this);
    else if (iid == IID_IQkReadBwfMeta && !bwfItems.empty())
      *out = static_cast<IQkReadBwfMeta*>(this);
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  // IQkReadMeta
  STDMETHOD(GetCuesStream)(IStream** s) override { return Give(cues, s); }
  STDMETHOD(GetType2Stream)(IStream** s) override { return Give(commands, s); }
  STDMETHOD(Op5)(ULONGLONG) override { return E_NOTIMPL; }
  // The buffer address arrives as a 64-bit integer, hence the double cast. A text without an entry
  // answers S_FALSE, which is a success code, so a caller has to compare with S_OK.
  STDMETHOD(Op6)(DWORD id, LONGLONG buffer, DWORD size) override {
    auto it = summaryTexts.find(id);
    if (it == summaryTexts.end()) return S_FALSE;
    lstrcpynW(reinterpret_cast<LPWSTR>(ULONG_PTR(buffer)), it->second.c_str(), int(size));
    return S_OK;
  }
  STDMETHOD(GetSummaryStream)(IStream** s) override { return Give(summary, s); }
  // IQkLoopInfo
  STDMETHOD(GetLoopRecord)(tQKLOOPRECORD* r) override { return *r = loopRecord, loopHr; }
  // Answers by result code alone and leaves the caller's bytes as they were.
  STDMETHOD(GetStretchRecord)(BYTE*, DWORD) override { return stretchRecord ? S_OK : S_FALSE; }
  STDMETHOD(GetStretchList)(IStream** s) override { return Give(stretchList, s); }
  // IQkEnumMetaStreams
  STDMETHOD(Reset)() override { return at_ = 0, S_OK; }
  // The position belongs to the object and not to the caller. Once a walk has reached the end, the
  // next one on the same object finds nothing unless it calls Reset first. Each stream is a fresh
  // copy with its position at the start.
  STDMETHOD(Next)(IStream** s) override {
    if (at_ >= streams.size()) return *s = nullptr, S_FALSE;
    *s = Mem(streams[at_++]);
    return S_OK;
  }
  // IQkMediaManagerInfo
  STDMETHOD(Op3)() override { return E_NOTIMPL; }
  STDMETHOD(GetInfo)(tQKMEDIAMANAGERINFO* info) override { return *info = mediaInfo, mediaHr; }
  // IQkReadBwfMeta
  STDMETHOD(GetItemStream)(IStream** item, DWORD number) override {
    // An index past the end fails, whereas an existing entry without bytes succeeds with a stream
    // of length zero.
    if (number >= bwfItems.size()) return E_FAIL;
    *item = Mem(bwfItems[number]);
    return S_OK;
  }

 private:
  // Turns an empty byte vector into a failure with a null stream, so here "no stream" and "stream
  // without content" differ: the latter needs at least a header, as ListOf(0) builds in the tests.
  static HRESULT Give(const Bytes& b, IStream** s) {
    if (b.empty()) return *s = nullptr, E_FAIL;
    *s = Mem(b);
    return S_OK;
  }
  std::atomic<ULONG> refs_{1};
  size_t at_ = 0;
};

// Gives back the references that the test handed over by assigning the two pointers.
inline File::~File() {
  if (meta) meta->Release();
  if (cls) cls->Release();
}
// Without metadata the caller gets null and E_NOINTERFACE; otherwise it gets a reference of its
// own to release.
inline HRESULT File::GetMeta(IQkReadMeta** m) {
  *m = meta;
  if (!meta) return E_NOINTERFACE;
  meta->AddRef();
  return S_OK;
}

// A reader class with a class id and a plug-in name (information text 5).
class Class final : public IQkReadFileClass {
 public:
  GUID id = {};
  std::u16string pluginName;
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == qk_iid<IQkReadFileClass>()) return *out = this, AddRef(), S_OK;
    return *out = nullptr, E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  STDMETHOD(SetClassIndex)(DWORD) override { return S_OK; }
  STDMETHOD(GetClassIndex)(DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(SetManager)(IQkFileIOManager*) override { return S_OK; }
  STDMETHOD(GetManager)(IQkFileIOManager**) override { return E_NOTIMPL; }
  STDMETHOD(GetClassID)(GUID* g) override { return *g = id, S_OK; }
  STDMETHOD(Op8)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetClassFlags)(DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(GetRenderFileClass)(IQkRenderFileClass**) override { return E_NOTIMPL; }
  STDMETHOD(GetInfoStrings)(const DWORD* ids, DWORD count, BSTR* values) override {
    // Texts are new BSTRs that the caller frees. Unknown ids, and id 5 with an empty name, give
    // null in their slot while the call as a whole still succeeds.
    for (DWORD i = 0; i < count; ++i) values[i] = ids[i] == 5 && !pluginName.empty() ? SysAllocString(pluginName.c_str()) : nullptr;
    return S_OK;
  }
  STDMETHOD(IdentifyFileHeader)(HANDLE, const BYTE*, DWORD, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHOD(IdentifyFile)(LPCWSTR) override { return E_NOTIMPL; }
  STDMETHOD(Op14)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(OpenFile)(IQkReadFile**, HANDLE, DWORD, LPCWSTR, BOOL) override { return E_NOTIMPL; }
  STDMETHOD(Op16)() override { return E_NOTIMPL; }
  STDMETHOD(Op17)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetPluginStatus)(HRESULT*, BSTR*) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace mediafake
