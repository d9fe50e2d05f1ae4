// The test file-format plug-in (see fioplugin.h).
#include "fioplugin.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "formats/riff/qkmetastream.h"
#include "shared/filemng/qkfiotemplate.h"

namespace {

// Counts living Object and Meta instances plus the locks taken through Factory::LockServer.
// DllCanUnloadNow and QkTestFio_LiveObjects read it, so a new class that derives from neither must
// do its own counting. The static class factories are left out of the count.
std::atomic<LONG> g_live{0};
// A set of QKTF_ flag bits, replaced as a whole by QkTestFio_SetBehaviour. It is read at the time
// of each call, so a change also reaches objects that already exist.
std::atomic<DWORD> g_behaviour{0};
// Written by Factory::CreateInstance for the reader and the renderer; creating a PluginInfo
// through InfoFactory leaves it alone.
std::atomic<DWORD> g_factoryThread{0};

// Reference counting and QueryInterface for one or two interfaces of an object.
template <class Derived, class Itf, class Base = Itf>
class Object : public Itf {
 public:
  Object() { ++g_live; }
  virtual ~Object() { --g_live; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // Base is for an interface that Itf itself extends, as AudioStream does with IQkReadStream.
    // All three ids are answered with the same pointer.
    if (riid == IID_IUnknown || riid == qk_iid<Itf>() || riid == qk_iid<Base>()) {
      *ppv = static_cast<Itf*>(this);
      this->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ is gone once the object has been deleted.
    ULONG n = --refs_;
    // The cast to Derived is valid because each class passes itself as the first template
    // argument.
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }

 private:
  // A new object starts with one reference, owned by whoever wrote new. It is either handed on to
  // the caller or dropped after a QueryInterface, as NewReader does.
  std::atomic<ULONG> refs_{1};
};

// Reads n bytes as a little-endian number, lowest byte first; n may be at most 4 to fit the
// result. The bytes 80 BB 00 00 give 0xBB80, which is 48000.
uint32_t Le(const BYTE* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

// Checks the head: the four letters, then the rate at offset 4 (4 bytes), the channels at 8 and
// the bits at 10 (2 bytes each). The length test comes first so that nothing is read past a short
// buffer. The lower limits also keep the frame size above zero, and Load and AudioStream divide by
// it.
bool ValidHead(const BYTE* h, DWORD n) {
  if (!h || n < QKTF_HEADBYTES || std::memcmp(h, "QKTF", 4) != 0) return false;
  const uint32_t rate = Le(h + 4, 4), channels = Le(h + 8, 2), bits = Le(h + 10, 2);
  return rate >= 1000 && rate <= 768000 && channels >= 1 && channels <= 32 && (bits == 8 || bits == 16);
}

// Fills one newly allocated BSTR per id, in the order of the ids. An id other than the three named
// here takes the last branch and the call still succeeds.
HRESULT InfoStrings(const DWORD* ids, DWORD count, BSTR* values) {
  if (!ids || !values) return E_POINTER;
  for (DWORD i = 0; i < count; ++i) {
    LPCWSTR text = ids[i] == QKFIO_INFO_DISPLAYNAME ? QKTF_NAME
                   : ids[i] == QKFIO_INFO_EXTENSIONS ? QKTF_EXTENSIONS
                   : ids[i] == QKFIO_INFO_PLUGINNAME ? QKTF_PLUGIN
                                                     : u"";
    values[i] = SysAllocString(text);
  }
  return S_OK;
}

// The plug-in's state travels in *status, while the return value tells whether the question could
// be answered. A plug-in told to fail therefore still returns S_OK here.
HRESULT Status(HRESULT* status, BSTR* message) {
  if (!status) return E_POINTER;
  const bool fails = g_behaviour & QKTF_STATUS_FAILS;
  *status = fails ? E_FAIL : S_OK;
  if (message) *message = fails ? SysAllocString(u"the test plug-in was told to fail") : nullptr;
  return S_OK;
}

// Declared ahead because the reader class creates renderers and the renderer class creates
// readers.
HRESULT NewReader(REFIID riid, void** ppv);
HRESULT NewRenderer(REFIID riid, void** ppv);

// The answer of the open slots that echo their arguments (QkTestFio_Echo).
HRESULT Echo(std::initializer_list<ULONGLONG> values) { return QkTestFio_Echo(values); }

// A memory stream over bytes, at its start.
HRESULT StreamOf(const void* bytes, size_t n, IStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IStream* s = nullptr;
  // With no memory block given and TRUE as second argument, the stream allocates its own global
  // memory and frees it on its last release. The bytes are copied in, so callers may pass local
  // variables.
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &s);
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  if (n) s->Write(bytes, ULONG(n), &written);
  // Writing leaves the position behind the last byte; without this seek a caller's first read
  // would find nothing.
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  *out = s;
  return S_OK;
}
// Streams the characters without their terminating zero, two bytes each: "QK Test" gives 14 bytes.
// The project link streams use sizeof instead and so include the zero.
HRESULT TextStreamOf(const char16_t* text, IStream** out) {
  return StreamOf(text, std::char_traits<char16_t>::length(text) * 2, out);
}

// The metadata of every opened file (see fioplugin.h).
class Meta final : public IQkReadMeta,
                   public IQkReadBwfMeta,
                   public IQkEnumMetaStreams,
                   public IQkReadProjectLinkMeta,
                   public IQkReadProjectLinkVersion {
 public:
  // Meta has five interfaces and does not derive from Object, so it repeats the counting, the
  // references and the interface lookup itself.
  Meta() { ++g_live; }
  ~Meta() { --g_live; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // IUnknown is reachable through five bases. It is answered through IQkReadMeta each time,
    // because COM identity needs the same IUnknown pointer from every query on one object.
    if (riid == IID_IUnknown || riid == IID_IQkReadMeta) *ppv = static_cast<IQkReadMeta*>(this);
    else if (riid == IID_IQkReadBwfMeta) *ppv = static_cast<IQkReadBwfMeta*>(this);
    else if (riid == IID_IQkEnumMetaStreams) *ppv = static_cast<IQkEnumMetaStreams*>(this);
    else if (riid == IID_IQkReadProjectLinkMeta) *ppv = static_cast<IQkReadProjectLinkMeta*>(this);
    else if (riid == IID_IQkReadProjectLinkVersion) *ppv = static_cast<IQkReadProjectLinkVersion*>(this);
    else return *ppv = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // IQkReadMeta: the cue; no type-2 stream (S_FALSE), no summary.
  STDMETHOD(GetCuesStream)(IStream** s) override {
    const char16_t label[] = QKTF_CUELABEL;
    // One block holds the stream header, one item header, the cue record and the label, in that
    // order. sizeof label counts bytes and includes the terminating zero.
    std::vector<BYTE> b(2 * QKMETA_HEADER_SIZE + sizeof(QKMETA_CUE_TAG) + sizeof label);
    tQKMETASTREAMHEADER head{QKMETA_HEADER_SIZE, QKMETA_VERSION, 1, QKMETATYPE_CUES};
    // The size in the item header covers the cue record and its label but not the item header
    // itself.
    tQKMETAITEMHEADER item{QKMETA_HEADER_SIZE, QKMETA_VERSION, QKMETATYPE_CUES,
                           DWORD(sizeof(QKMETA_CUE_TAG) + sizeof label)};
    QKMETA_CUE_TAG cue{sizeof(QKMETA_CUE_TAG), 1, QKTF_CUEFRAME, -1, sizeof label};
    // The copies follow the layout by fixed offsets, so the two headers must each fit in
    // QKMETA_HEADER_SIZE bytes. A second item would need the count in the stream header and the
    // size of the buffer raised with it.
    std::memcpy(b.data(), &head, sizeof head);
    std::memcpy(b.data() + QKMETA_HEADER_SIZE, &item, sizeof item);
    std::memcpy(b.data() + 2 * QKMETA_HEADER_SIZE, &cue, sizeof cue);
    std::memcpy(b.data() + 2 * QKMETA_HEADER_SIZE + sizeof cue, label, sizeof label);
    return StreamOf(b.data(), b.size(), s);
  }
  // S_FALSE passes a FAILED test, so a caller has to look at the pointer before using the stream.
  STDMETHOD(GetType2Stream)(IStream** s) override { return s ? (*s = nullptr, S_FALSE) : E_POINTER; }
  STDMETHOD(Op5)(ULONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(Op6)(DWORD a, LONGLONG b, DWORD c) override { return Echo({a, ULONGLONG(b), c}); }
  STDMETHOD(GetSummaryStream)(IStream** s) override { return s ? (*s = nullptr, E_NOTIMPL) : E_POINTER; }
  // IQkReadBwfMeta: present, version 1, the description and the originator.
  STDMETHOD(GetItemStream)(IStream** s, DWORD number) override {
    // The types matter here: the streams below carry the raw bytes of these variables, four for
    // the BOOL and two for the WORD.
    const BOOL present = TRUE;
    const WORD version = 1;
    switch (number) {
      case 0: return StreamOf(&present, 4, s);
      case 1: return StreamOf(&version, 2, s);
      case 2: return TextStreamOf(QKTF_BWFDESCRIPTION, s);
      case 3: return TextStreamOf(u"QK Test", s);
      // An unknown number still sets the caller's pointer to null before the error is returned.
      default: return s ? (*s = nullptr, E_INVALIDARG) : E_POINTER;
    }
  }
  // IQkEnumMetaStreams: the cue stream, once.
  STDMETHOD(Reset)() override { return next_ = 0, S_OK; }
  STDMETHOD(Next)(IStream** s) override {
    if (!s) return E_POINTER;
    *s = nullptr;
    // The counter moves on with each call. The first call after creation or Reset finds 0 and gets
    // the cue stream; later ones get S_FALSE and null. The position belongs to the object, so
    // holders of the same Meta share it.
    return next_++ == 0 ? GetCuesStream(s) : S_FALSE;
  }
  // IQkReadProjectLinkMeta: the project path and the command line (with terminators).
  STDMETHOD(GetSplpStream)(IStream** s) override { return StreamOf(QKTF_LINKPATH, sizeof QKTF_LINKPATH, s); }
  STDMETHOD(GetSpclStream)(IStream** s) override { return StreamOf(u"edit", sizeof u"edit", s); }
  STDMETHOD(GetSprgStream)(IStream** s) override { return None(s); }
  STDMETHOD(GetSrtnStream)(IStream** s) override { return None(s); }
  STDMETHOD(GetSrtdStream)(IStream** s) override { return None(s); }
  STDMETHOD(GetSratStream)(IStream** s) override { return None(s); }
  STDMETHOD(GetSpemStream)(IStream** s) override { return None(s); }
  STDMETHOD(GetSpcaStream)(IStream** s) override { return None(s); }
  STDMETHOD(GetSpccStream)(IStream** s) override { return None(s); }
  // The second argument is not looked at; each request gets the same four bytes.
  STDMETHOD(GetVersionStream)(IStream** s, DWORD) override {
    const DWORD version = 0x01000100;
    return StreamOf(&version, 4, s);
  }

 private:
  // The shared answer for items this metadata does not have: a null stream and QK_E_NOTFOUND, or
  // E_POINTER when there is nowhere to put the null.
  static HRESULT None(IStream** s) { return s ? (*s = nullptr, QK_E_NOTFOUND) : E_POINTER; }
  std::atomic<ULONG> refs_{1};
  DWORD next_ = 0;
};

// A file being written in the test format (see fioplugin.h).
class RenderFile final : public Object<RenderFile, IQkRenderFile> {
 public:
  // Builds the head in memory in the layout ValidHead reads, with low bytes first. No range is
  // checked here; CreateRenderFile does that before it calls this.
  RenderFile(IQkRenderFileClass* cls, std::u16string path, DWORD rate, WORD channels, WORD bits)
      : cls_(cls), path_(std::move(path)), channels_(channels), bits_(bits) {
    cls_->AddRef();
    bytes_.assign({'Q', 'K', 'T', 'F'});
    // A rate of 44100 is 0xAC44 and is stored as 44 AC 00 00.
    for (int i = 0; i < 4; ++i) bytes_.push_back(BYTE(rate >> (8 * i)));
    bytes_.push_back(BYTE(channels));
    bytes_.push_back(BYTE(channels >> 8));
    bytes_.push_back(BYTE(bits));
    bytes_.push_back(BYTE(bits >> 8));
  }
  ~RenderFile() override { cls_->Release(); }
  STDMETHOD(GetFileClass)(IQkRenderFileClass** cls) override {
    if (!cls) return E_POINTER;
    *cls = cls_;
    cls_->AddRef();
    return S_OK;
  }
  // The number of frames appended so far is handed back as the return value itself, not as a
  // status.
  STDMETHOD(Op4)() override { return HRESULT(frames_); }
  // Writes the whole image, head and samples, to the path in one go. Until this call nothing is on
  // disk. CREATE_ALWAYS replaces an existing file, so a second call after more frames writes the
  // longer file from the start.
  STDMETHOD(Op5)() override {
    HANDLE f = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return E_FAIL;
    DWORD written = 0;
    const BOOL ok = WriteFile(f, bytes_.data(), DWORD(bytes_.size()), &written, nullptr);
    CloseHandle(f);
    // A write that reports success but stores fewer bytes is counted as a failure too.
    return ok && written == bytes_.size() ? S_OK : E_FAIL;
  }
  STDMETHOD(Op6)(DWORD, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Op7)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op8)(ULONG_PTR, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Op9)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op10)(ULONG_PTR, DWORD, DWORD, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op11)(ULONG_PTR, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Op12)(ULONG_PTR, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Op13)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op14)(ULONG_PTR, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Op15)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op16)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op17)(DWORD first, DWORD count) override {
    // Frames can only be appended: first must equal the count so far, which rules out gaps and
    // overwriting. One call may add at most 1048576 frames.
    if (first != frames_ || count > (1u << 20)) return E_INVALIDARG;
    // Each sample is its own running number, frame times channels plus channel, cut to the sample
    // size. In 16-bit stereo, frame 3 on channel 1 holds 7, stored as 07 00. With 8 bits just the
    // low byte remains, so number 256 is stored as 0. A test can thus work out what any position
    // must contain.
    for (DWORD f = first; f < first + count; ++f)
      for (DWORD c = 0; c < channels_; ++c)
        for (int b = 0; b < bits_ / 8; ++b) bytes_.push_back(BYTE((ULONGLONG(f) * channels_ + c) >> (8 * b)));
    frames_ += count;
    return S_OK;
  }

 private:
  // One reference is held, taken in the constructor and given back in the destructor.
  IQkRenderFileClass* cls_;
  std::u16string path_;
  WORD channels_, bits_;
  DWORD frames_ = 0;
  // The image of the file so far: the head followed by interleaved samples.
  std::vector<BYTE> bytes_;
};

// The renderer's one preset: "QKTF Preset", 16-bit stereo at 48 kHz.
tagQKTEMPLATExV2* NewPreset() {
  const std::u16string name = QKTF_PRESETNAME;
  const DWORD chars = DWORD(name.size()) + 2;  // the name, its zero, empty notes and their zero
  // Text is counted in characters of two bytes. An 11-character name gives chars = 13 and so 26
  // bytes behind the fixed part.
  const DWORD size = QKTEMPLATE_FIXEDSIZE + 2 * chars;
  // calloc matters: the terminators of the name and the notes, and the fields not set below, rely
  // on the zeroed memory.
  auto* t = static_cast<tagQKTEMPLATExV2*>(calloc(1, size));
  if (!t) return nullptr;
  t->Size = size;
  t->Version = QKTEMPLATE_VERSION2;
  t->Id = 1;
  // The owner is this library's renderer, which is what Renderer::GetTemplateInfo compares when
  // asked whether a template is valid.
  t->Owner = QKTF_VARIANT ? CLSID_QkTestFio2Renderer : CLSID_QkTestFioRenderer;
  t->Guid = t->Owner;
  // Flipping bits of the owner's id gives the preset an id that differs from the class id, yet is
  // the same on each call and distinct for the two variants.
  t->Guid.Data1 ^= 0x00FF00FFu;
  t->AudioSize = QKTEMPLATE_SECTIONSIZE;
  t->AudioStreams = 1;
  // A WAVEFORMATEX written as 16-bit words: tag 1 (PCM), 2 channels, the rate in two words, the
  // bytes per second in two words, block size 4, 16 bits, no extra bytes. 48000 fits in the low
  // word, so its high word is 0; 192000 is 0x2EE00 and splits into 0xEE00 and 2.
  const WORD format[9] = {1, 2, 48000 & 0xFFFF, 0, 192000 & 0xFFFF, 192000 >> 16, 4, 16, 0};
  std::memcpy(t->AudioFormat, format, sizeof format);
  t->TextChars = chars;
  std::memcpy(t->Data(), name.c_str(), name.size() * 2);
  return t;
}

// Holds the class that opened a file, for GetFileClass.
class ClassRef {
 public:
  explicit ClassRef(IQkReadFileClass* cls) : cls_(cls) { cls_->AddRef(); }
  // A copy would release the class a second time without having added a reference.
  ClassRef(const ClassRef&) = delete;
  ~ClassRef() { cls_->Release(); }
  HRESULT Get(IQkReadFileClass** out) const {
    if (!out) return E_POINTER;
    *out = cls_;
    cls_->AddRef();
    return S_OK;
  }
  // Public so that OpenedFile::GetStream can pass the class on to the stream, which then takes a
  // reference of its own.
  IQkReadFileClass* cls_;
};

// The one audio stream of an opened file. It owns a copy of the samples without the head and its
// own reference to the class, so it stays usable after the OpenedFile is released. The format
// values come from a head that ValidHead has accepted.
class AudioStream final : public Object<AudioStream, IQkReadAudioStream, IQkReadStream> {
 public:
  AudioStream(IQkReadFileClass* cls, std::vector<BYTE> data, DWORD rate, WORD channels, WORD bits)
      : class_(cls), data_(std::move(data)), rate_(rate), channels_(channels), bits_(bits) {}
  STDMETHOD(GetFileClass)(IQkReadFileClass** cls) override { return class_.Get(cls); }
  STDMETHOD(Op4)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op5)(DWORD* v) override { return v ? (*v = 0, S_OK) : E_POINTER; }
  STDMETHOD(Op6)(DWORD* a, DWORD* b, DWORD* c) override {
    if (a) *a = 1;
    if (b) *b = 0;
    if (c) *c = 0;
    return S_OK;
  }
  STDMETHOD(GetDuration)(LONGLONG* d) override {
    // The duration is in units of 100 nanoseconds. Multiplying before dividing keeps fractions of
    // a second: 22050 frames at 44100 Hz give 5000000, half a second.
    if (!d) return E_INVALIDARG;
    *d = Frames() * 10000000LL / rate_;
    return S_OK;
  }
  STDMETHOD(Op8)(LONGLONG* v) override { return v ? (*v = 0, S_OK) : E_POINTER; }
  STDMETHOD(Op9)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Op10)() override { return E_NOTIMPL; }
  STDMETHOD(GetLength)(LONGLONG* n) override {
    if (n) *n = Frames();
    return S_OK;
  }
  STDMETHOD(GetBlockAlign)(DWORD* b) override { return b ? (*b = Align(), S_OK) : E_POINTER; }
  STDMETHOD(GetFormatInfo)(_QKFILESTREAMFORMATINFOv2* info) override {
    if (!info) return E_POINTER;
    // A too small size is raised to the minimum, while a larger one set by the caller is kept.
    if (info->dwSize < QKFILESTREAMFORMATINFO_SIZE) info->dwSize = QKFILESTREAMFORMATINFO_SIZE;
    info->dwStreamType = QKFILESTREAMTYPE_AUDIO;
    info->length = Frames();
    _qkwaveformat* wf = info->WaveFormat();
    // Clears the format head before it is filled, so fields not named below are zero and not the
    // caller's old data.
    std::memset(wf, 0, sizeof(*wf));
    wf->dwSize = QKWF_HEADSIZE;
    wf->dwFlags = QKWF_NOSAMPLETYPE;
    wf->wFormatTag = 1;
    wf->wBitsPerSample = bits_;
    wf->nChannels = channels_;
    wf->nSamplesPerSec = rate_;
    wf->nBlockAlign = WORD(Align());
    // Rate times frame size: 48000 Hz in 16-bit stereo gives 48000 * 4 = 192000 bytes per second.
    wf->nAvgBytesPerSec = rate_ * Align();
    return S_OK;
  }
  STDMETHOD(GetFormatInfo2)(_QKFILESTREAMFORMATINFOv2* info) override { return GetFormatInfo(info); }
  STDMETHOD(SetFormatInfo)(const _QKFILESTREAMFORMATINFOv2*) override { return S_FALSE; }
  // Plain memory of this process only (a token of another process is refused).
  STDMETHOD(Read)(LONGLONG pos, _qkmemorytoken* token, DWORD count, DWORD* done) override {
    if (!token || !done) return E_POINTER;
    *done = 0;
    if (token->dwKind != QKMEMORYTOKEN_MEMORY || token->dwProcessId != GetCurrentProcessId()) return E_NOTIMPL;
    // A position exactly at the end is allowed and yields zero frames with S_OK, which is how a
    // reader sees the end.
    if (pos < 0 || pos > Frames()) return E_INVALIDARG;
    // Takes the smallest of the frames asked for, the frames left and the whole frames in cbData.
    // With 100 frames of 16-bit stereo, position 90, count 50 and cbData 32, that is the least of
    // 50, 10 and 8, so 8 frames. A short read is still a success; the caller must look at *done.
    const LONGLONG frames = std::min<LONGLONG>({LONGLONG(count), Frames() - pos, LONGLONG(token->cbData / Align())});
    std::memcpy(static_cast<BYTE*>(token->pAddress) + token->dwOffset, data_.data() + pos * Align(),
                size_t(frames * Align()));
    *done = DWORD(frames);
    return S_OK;
  }
  STDMETHOD(Op17)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op18)(ULONG_PTR) override { return S_OK; }

 private:
  // Bytes per frame over all channels: 6 channels of 16 bits give 12.
  DWORD Align() const { return DWORD(channels_) * bits_ / 8; }
  LONGLONG Frames() const { return LONGLONG(data_.size() / Align()); }
  ClassRef class_;
  std::vector<BYTE> data_;
  DWORD rate_;
  WORD channels_, bits_;
};

// A file held completely in memory, in the test format even when it came from a WAVE file. As Load
// has read everything, the methods for closing and reopening the file handle have nothing to do.
// Each GetStream call creates an independent AudioStream.
class OpenedFile final : public Object<OpenedFile, IQkReadFile> {
 public:
  OpenedFile(IQkReadFileClass* cls, std::u16string path, std::vector<BYTE> bytes)
      : class_(cls), path_(std::move(path)), bytes_(std::move(bytes)) {}
  STDMETHOD(GetFileClass)(IQkReadFileClass** cls) override { return class_.Get(cls); }
  STDMETHOD(Op4)(ULONG_PTR a, DWORD b, DWORD c, ULONG_PTR d, ULONG_PTR e) override { return Echo({a, b, c, d, e}); }
  STDMETHOD(GetStreamString)(LPWSTR text, DWORD size, DWORD stream, DWORD id) override {
    if (!text || size == 0) return E_POINTER;
    if (stream != 0) return E_INVALIDARG;
    // S_FALSE means that the id has no text here; the caller's buffer is then left untouched.
    if (id != QKFIO_STREAMSTRING_CODEC) return S_FALSE;
    // lstrcpynW cuts the text to the given size and includes the terminating zero in it.
    lstrcpynW(text, u"PCM", int(size));
    return S_OK;
  }
  STDMETHOD(Op6)(ULONG_PTR, DWORD, DWORD, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetStreamData)(void* value, DWORD size, DWORD stream, DWORD id) override {
    if (!value) return E_POINTER;
    if (stream != 0) return E_INVALIDARG;
    if (id != QKFIO_STREAMDATA_DATARATE || size < 8) return S_FALSE;
    // Bytes per second from the head fields: 44100 * 2 * 16 / 8 = 176400.
    const LONGLONG rate = LONGLONG(Le(bytes_.data() + 4, 4)) * Le(bytes_.data() + 8, 2) * Le(bytes_.data() + 10, 2) / 8;
    std::memcpy(value, &rate, 8);
    return S_OK;
  }
  STDMETHOD(Op8)(IQkReadFile** f) override { return f ? (*f = nullptr, E_NOTIMPL) : E_POINTER; }
  STDMETHOD(CloseFileHandle)() override { return S_OK; }
  STDMETHOD(GetFileHandleState)() override { return 1; }
  STDMETHOD(ReopenFileHandle)(DWORD, DWORD) override { return S_OK; }
  STDMETHOD(Op12)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetFileName)(LPWSTR path, DWORD size) override {
    if (!path || size == 0) return E_POINTER;
    lstrcpynW(path, path_.c_str(), int(size));
    return S_OK;
  }
  STDMETHOD(GetDuration)(LONGLONG* d) override {
    // Asks a temporary stream, so the calculation exists once, in AudioStream. Creating that
    // stream copies all samples, which makes this dearer than it looks.
    IQkReadStream* s = nullptr;
    HRESULT hr = GetStream(&s, 0, 0, 0, 0);
    if (FAILED(hr)) return hr;
    hr = s->GetDuration(d);
    s->Release();
    return hr;
  }
  STDMETHOD(GetStreamCount)(DWORD* n) override { return n ? (*n = 1, S_OK) : E_POINTER; }
  STDMETHOD(Op16)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetStreamFormatInfo)(_QKFILESTREAMFORMATINFOv2* info, DWORD stream, DWORD) override {
    if (stream != 0) return E_INVALIDARG;
    IQkReadStream* s = nullptr;
    HRESULT hr = GetStream(&s, 0, 0, 0, 0);
    if (FAILED(hr)) return hr;
    // The downcast holds because GetStream creates nothing but AudioStream objects; another stream
    // type would need a check here.
    hr = static_cast<AudioStream*>(s)->GetFormatInfo(info);
    s->Release();
    return hr;
  }
  STDMETHOD(GetStreamInfo)(DWORD stream, DWORD* type, DWORD* number) override {
    if (stream != 0) return E_INVALIDARG;
    if (type) *type = QKFILESTREAMTYPE_AUDIO;
    if (number) *number = 0;
    return S_OK;
  }
  STDMETHOD(Op19)(DWORD, DWORD, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetStream)(IQkReadStream** stream, DWORD index, DWORD, DWORD, ULONG_PTR) override {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    if (index != 0) return E_INVALIDARG;
    // The head is taken apart here: the stream gets the bytes behind it plus the rate, channels
    // and bits as numbers. The new object's first reference goes to the caller.
    const BYTE* h = bytes_.data();
    *stream = new AudioStream(class_.cls_, std::vector<BYTE>(bytes_.begin() + QKTF_HEADBYTES, bytes_.end()), Le(h + 4, 4),
                              WORD(Le(h + 8, 2)), WORD(Le(h + 10, 2)));
    return S_OK;
  }
  STDMETHOD(Op21)(DWORD, DWORD, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetMeta)(IQkReadMeta** meta) override { return meta ? (*meta = new Meta, S_OK) : E_POINTER; }
  STDMETHOD(Op23)(ULONG_PTR, DWORD, DWORD, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }

 private:
  ClassRef class_;
  std::u16string path_;
  std::vector<BYTE> bytes_;
};

// A PCM WAVE file (8 or 16 bits) in the test format's form: its head, then the data chunk.
bool WaveAsTestFormat(std::vector<BYTE>* bytes) {
  // Another name for the input, which must stay unchanged until the new buffer is complete. On a
  // false return the caller's bytes are as they were.
  const std::vector<BYTE>& b = *bytes;
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return false;
  const BYTE* fmt = nullptr;
  size_t at = 12, dataAt = 0, dataSize = 0;
  // Walks the chunks behind the 12-byte RIFF head. The condition guarantees that a chunk's 8-byte
  // head can be read, and also that the subtraction in the size check cannot go below zero.
  while (at + 8 <= b.size()) {
    const size_t size = Le(b.data() + at + 4, 4);
    if (size > b.size() - at - 8) return false;
    // At least 16 bytes are needed because the bits per sample are read from offset 14.
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) fmt = b.data() + at + 8;
    if (std::memcmp(b.data() + at, "data", 4) == 0) {
      dataAt = at + 8;
      dataSize = size;
      // The walk ends at the first data chunk, so a format chunk that follows it is not seen and
      // the file is refused.
      break;
    }
    // RIFF chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  // Zero works as "no data chunk" because a real one starts at offset 20 or later. Format tags
  // other than 1 are refused, including the extensible form. The number of bits is not checked
  // here but by ValidHead in Load.
  if (!fmt || !dataAt || Le(fmt, 2) != 1) return false;
  std::vector<BYTE> head(QKTF_HEADBYTES);
  std::memcpy(head.data(), "QKTF", 4);
  std::memcpy(head.data() + 4, fmt + 4, 4);   // rate
  std::memcpy(head.data() + 8, fmt + 2, 2);   // channels
  std::memcpy(head.data() + 10, fmt + 14, 2); // bits
  head.insert(head.end(), b.begin() + long(dataAt), b.begin() + long(dataAt + dataSize));
  *bytes = std::move(head);
  return true;
}

// Reads a whole file by handle or by name; false when it is no test-format (or PCM WAVE) file.
bool Load(HANDLE file, LPCWSTR name, std::vector<BYTE>* bytes) {
  // Remembers whether the handle was opened here; one passed in by the caller is left open.
  bool own = false;
  if (file == INVALID_HANDLE_VALUE || !file) {
    if (!name) return false;
    file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    own = true;
  }
  // A handle from the caller may stand anywhere, for instance behind a head that was read to
  // identify the file.
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  BYTE chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got) bytes->insert(bytes->end(), chunk, chunk + got);
  if (own) CloseHandle(file);
  // The result is ignored on purpose: a file already in the test format gives false and stays as
  // it is, and the check below decides in both cases.
  WaveAsTestFormat(bytes);
  // The samples must fill whole frames: 10 bytes with 4-byte frames are refused, none at all are
  // accepted. ValidHead has to stand first, as it ensures that the head is there and the divisor
  // is not zero.
  return ValidHead(bytes->data(), DWORD(bytes->size())) &&
         (bytes->size() - QKTF_HEADBYTES) % (Le(bytes->data() + 8, 2) * Le(bytes->data() + 10, 2) / 8) == 0;
}

// What the reader and the renderer class share: their index, their manager, texts and status.
template <class Derived, class Itf>
class ClassObject : public Object<Derived, Itf> {
 public:
  STDMETHOD(SetClassIndex)(DWORD i) override { return index_ = i, S_OK; }
  STDMETHOD(GetClassIndex)(DWORD* i) override { return i ? (*i = index_, S_OK) : E_POINTER; }
  STDMETHOD(SetManager)(IQkFileIOManager* m) override { return manager_ = m, S_OK; }
  STDMETHOD(GetManager)(IQkFileIOManager** m) override {
    if (!m) return E_POINTER;
    *m = manager_;
    // The caller gets a reference of its own, although the class keeps none. Without a manager the
    // result is null and E_FAIL.
    if (manager_) reinterpret_cast<IUnknown*>(manager_)->AddRef();
    return manager_ ? S_OK : E_FAIL;
  }
  STDMETHOD(GetInfoStrings)(const DWORD* ids, DWORD n, BSTR* v) override { return InfoStrings(ids, n, v); }
  STDMETHOD(GetPluginStatus)(HRESULT* s, BSTR* m) override { return Status(s, m); }

 private:
  DWORD index_ = 0;
  IQkFileIOManager* manager_ = nullptr;  // not held: the manager outlives its classes
};

class Reader final : public ClassObject<Reader, IQkReadFileClass> {
 public:
  // The variant chosen at build time selects the id. GetClassInfo and DllGetClassObject make the
  // same choice and must stay in step with this.
  STDMETHOD(GetClassID)(GUID* id) override { return id ? (*id = QKTF_VARIANT ? CLSID_QkTestFio2Reader : CLSID_QkTestFioReader, S_OK) : E_POINTER; }
  STDMETHOD(Op8)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetClassFlags)(DWORD* f) override { return f ? (*f = QKFIO_CLASSFLAG_IDENTIFYBYPATH, S_OK) : E_POINTER; }
  // Each call makes a new renderer, whose index is 0 and whose manager is unset until someone sets
  // them.
  STDMETHOD(GetRenderFileClass)(IQkRenderFileClass** c) override { return NewRenderer(IID_IQkRenderFileClass, (void**)c); }
  STDMETHOD(IdentifyFileHeader)(HANDLE, const BYTE* h, DWORD n, LPCWSTR) override {
    // Tested before the header is looked at, so with this flag each file gets the same error,
    // whatever its content.
    if (g_behaviour & QKTF_NOT_INITIALISED) return QK_E_PLUGINNOTINITIALIZED;
    // For a WAVE file just the two marks in the first 12 bytes are checked. OpenFile may still
    // refuse it, for example because of 24-bit samples.
    const bool wave = h && n >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0;
    return ValidHead(h, n) || wave ? S_OK : QK_E_UNSUPPORTEDFORMAT;
  }
  STDMETHOD(IdentifyFile)(LPCWSTR path) override {
    if (!path) return E_POINTER;
    const int n = lstrlenW(path);
    // The length test protects the pointer arithmetic and demands something before the extension:
    // "a.qktf" passes, ".qktf" alone does not. Case does not matter.
    return n > 5 && lstrcmpiW(path + n - 5, u".qktf") == 0 ? S_OK : QK_E_UNSUPPORTEDFORMAT;
  }
  STDMETHOD(Op14)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(OpenFile)(IQkReadFile** file, HANDLE handle, DWORD, LPCWSTR moniker, BOOL) override {
    if (!file) return E_POINTER;
    *file = nullptr;
    std::u16string path = moniker ? moniker : u"";
    // Drops everything from the first question mark on, so "a.qktf?x" opens "a.qktf". Without one,
    // find returns npos and substr keeps the whole path.
    path = path.substr(0, path.find(u'?'));
    std::vector<BYTE> bytes;
    // With a usable handle the data comes from it and the path merely serves as the file's name;
    // otherwise the path is opened.
    if (!Load(handle, path.c_str(), &bytes)) return QK_E_UNSUPPORTEDFORMAT;
    *file = new OpenedFile(this, path, std::move(bytes));
    return S_OK;
  }
  STDMETHOD(Op16)() override { return E_NOTIMPL; }
  STDMETHOD(Op17)(ULONG_PTR) override { return E_NOTIMPL; }
};

class Renderer final : public ClassObject<Renderer, IQkRenderFileClass> {
 public:
  STDMETHOD(GetClassID)(GUID* id) override { return id ? (*id = QKTF_VARIANT ? CLSID_QkTestFio2Renderer : CLSID_QkTestFioRenderer, S_OK) : E_POINTER; }
  STDMETHOD(GetStreamKinds)(DWORD* k) override { return k ? (*k = QKFIO_RENDERS_AUDIO, S_OK) : E_POINTER; }
  STDMETHOD(Op9)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetReadFileClass)(IQkReadFileClass** c) override { return NewReader(IID_IQkReadFileClass, (void**)c); }
  STDMETHOD(Op12)(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) override {
    return Echo({a, b, c, d, e});
  }
  // a: sample rate, b: channels, c: bits per sample.
  STDMETHOD(CreateRenderFile)(IQkRenderFile** f, LPCWSTR path, DWORD a, ULONG_PTR b, ULONG_PTR c) override {
    if (!f) return E_POINTER;
    *f = nullptr;
    // The same limits as in ValidHead, so the reader accepts the head of what is rendered. They
    // are tested at full width, before the casts to WORD could cut off high bits.
    if (!path || a < 1000 || a > 768000 || b < 1 || b > 32 || (c != 8 && c != 16)) return E_INVALIDARG;
    *f = new RenderFile(this, path, a, WORD(b), WORD(c));
    return S_OK;
  }
  STDMETHOD(GetPresetTemplateCount)(DWORD* n) override { return n ? (*n = 1, S_OK) : E_POINTER; }
  STDMETHOD(GetPresetTemplate)(tagQKTEMPLATExV2** t, DWORD index) override {
    if (!t) return E_POINTER;
    *t = index == 0 ? NewPreset() : nullptr;
    // A wrong index and a failed allocation both leave a null template; the index is tested again
    // to tell the two errors apart.
    return index != 0 ? E_INVALIDARG : *t ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHOD(Op16)(ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op17)(ULONG_PTR, DWORD, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  // A copy of the source whose Id is 100 + kind.
  STDMETHOD(MakeTemplate)(tagQKTEMPLATExV2** m, const tagQKTEMPLATExV2* source, DWORD kind) override {
    if (!m) return E_POINTER;
    *m = nullptr;
    // The source's own Size decides how much is copied, so it must at least cover the fixed part.
    if (!source || source->Size < QKTEMPLATE_FIXEDSIZE) return E_INVALIDARG;
    *m = static_cast<tagQKTEMPLATExV2*>(malloc(source->Size));
    if (!*m) return E_OUTOFMEMORY;
    std::memcpy(*m, source, source->Size);
    (*m)->Id = 100 + kind;
    return S_OK;
  }
  STDMETHOD(UpdateTemplate)(tagQKTEMPLATExV2** r, const tagQKTEMPLATExV2*, const tagQKTEMPLATExV2*, DWORD) override {
    // S_FALSE with null means that the template was not replaced.
    return r ? (*r = nullptr, S_FALSE) : E_POINTER;
  }
  // Valid for this renderer: templates it owns.
  STDMETHOD(GetTemplateInfo)(const tagQKTEMPLATExV2* t, void* value, DWORD size, QKFIO_TEMPLATE_INFO id) override {
    if (id != QKFIO_TI_VALIDFORRENDERER) return E_NOTIMPL;
    if (!t || !value || size < 4) return E_INVALIDARG;
    GUID mine{};
    GetClassID(&mine);
    const DWORD valid = t->Owner == mine ? 1 : 0;
    std::memcpy(value, &valid, 4);
    return S_OK;
  }
  STDMETHOD(GetPageCounts)(DWORD* pages, INT* extra, ULONGLONG* flags) override {
    // No property pages is a valid answer here, not an error; CreatePropertyPage accordingly
    // refuses any number.
    if (pages) *pages = 0;
    if (extra) *extra = 0;
    if (flags) *flags = 0;
    return S_OK;
  }
  STDMETHOD(CreatePropertyPage)(DWORD, IUnknown** p) override { return p ? (*p = nullptr, E_INVALIDARG) : E_POINTER; }
  STDMETHOD(PreparePages)(HWND) override { return S_OK; }
  STDMETHOD(Op24)() override { return E_NOTIMPL; }
  STDMETHOD(Op25)(ULONG_PTR) override { return E_NOTIMPL; }
};

HRESULT NewReader(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  Reader* r = new Reader;
  HRESULT hr = r->QueryInterface(riid, ppv);
  // Drops the reference from new. After a successful query the caller's reference keeps the object
  // alive; after a failed one this deletes it, so nothing leaks.
  r->Release();
  return hr;
}

HRESULT NewRenderer(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  Renderer* r = new Renderer;
  HRESULT hr = r->QueryInterface(riid, ppv);
  r->Release();
  return hr;
}

// Serves both classes, with reader_ choosing what is created. Its instances are static, so the
// reference counts are fixed numbers, QueryInterface adds none, and holding a factory does not
// keep the library loaded; LockServer does that.
class Factory final : public IClassFactory {
 public:
  explicit Factory(bool reader) : reader_(reader) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    g_factoryThread = GetCurrentThreadId();
    return reader_ ? NewReader(riid, ppv) : NewRenderer(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    // Locks share the counter with the objects, so each TRUE needs a matching FALSE before the
    // count can return to zero.
    g_live += lock ? 1 : -1;
    return S_OK;
  }

 private:
  bool reader_;
};
Factory g_readerFactory(true), g_rendererFactory(false);

// What discovery asks: the library's two classes.
class PluginInfo final : public Object<PluginInfo, IQkFIOPluginInfo> {
 public:
  HRESULT STDMETHODCALLTYPE Op3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetClassCount(INT* count) override {
    if (!count) return E_POINTER;
    *count = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetClassInfo(INT index, GUID* clsid, LPWSTR name, DWORD capacity, DWORD* access,
                                         DWORD* streamType, DWORD* v1, DWORD* v2, DWORD* v3, DWORD* v4, DWORD* v5,
                                         DWORD* classFlags) override {
    // The index range must match the 2 from GetClassCount. A capacity of 2 leaves room for one
    // character and the zero. v1 to v5 may be null and are not tested here.
    if (index < 0 || index > 1 || !clsid || !name || capacity < 2 || !access || !streamType || !classFlags)
      return E_INVALIDARG;
    *clsid = index == 0 ? (QKTF_VARIANT ? CLSID_QkTestFio2Reader : CLSID_QkTestFioReader)
                        : (QKTF_VARIANT ? CLSID_QkTestFio2Renderer : CLSID_QkTestFioRenderer);
    LPCWSTR text = index == 0 ? u"QK Test Reader" : u"QK Test Renderer";
    DWORD n = 0;
    // Stops one short of the capacity to leave room for the zero: with capacity 8 the name becomes
    // "QK Test".
    for (; text[n] && n + 1 < capacity; ++n) name[n] = text[n];
    name[n] = 0;
    *access = index == 0 ? 0x10u : 0x20u;
    *streamType = 1;
    for (DWORD* v : {v1, v2, v3, v4, v5})
      if (v) *v = 0;
    *classFlags = index == 0 ? 0x100u : 0x200u;
    return S_OK;
  }
};

// The static factory for PluginInfo. Unlike Factory it records no thread, and its LockServer does
// not change the live count.
class InfoFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = (riid == IID_IUnknown || riid == IID_IClassFactory) ? static_cast<IClassFactory*>(this) : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    PluginInfo* info = new PluginInfo;
    HRESULT hr = info->QueryInterface(riid, ppv);
    // As in NewReader, the creating reference is given up, and a refused interface id deletes the
    // object.
    info->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};
InfoFactory g_infoFactory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The reader and renderer ids depend on the variant, while the discovery id below is the same in
  // both. A failed query for the factory interface returns E_NOINTERFACE, as opposed to an unknown
  // class id.
  if (clsid == (QKTF_VARIANT ? CLSID_QkTestFio2Reader : CLSID_QkTestFioReader))
    return g_readerFactory.QueryInterface(riid, ppv);
  if (clsid == (QKTF_VARIANT ? CLSID_QkTestFio2Renderer : CLSID_QkTestFioRenderer))
    return g_rendererFactory.QueryInterface(riid, ppv);
  if (clsid == CLSID_QkFIOPluginInfo) return g_infoFactory.QueryInterface(riid, ppv);
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow(void) {
  // S_OK needs both no living objects and no open locks.
  return g_live.load() == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) LONG QkTestFio_LiveObjects(void) { return g_live.load(); }
// Replaces all flags at once; passing 0 brings back normal behaviour.
extern "C" __attribute__((visibility("default"))) void QkTestFio_SetBehaviour(DWORD flags) { g_behaviour = flags; }
// The thread on which the last class object was made.
extern "C" __attribute__((visibility("default"))) DWORD QkTestFio_LastFactoryThread(void) { return g_factoryThread; }
