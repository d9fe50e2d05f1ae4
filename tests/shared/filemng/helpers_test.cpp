// Helpers around the plug-in interfaces, helpers of known renderers' templates, the per-thread
// wrappers of objects of surrogate processes, and the start of a surrogate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "fakereader.h"
#include "fakerenderer.h"
#include "fio_tempdir.h"
#include "image/codecs/qkcodecfactory.h"
#include "shared/filemng/qkfioblanket.h"
#include "shared/filemng/qkfiodiscovery.h"
#include "shared/filemng/qkfiohelpers.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfiorendhelpers.h"

namespace {

// Runs the helper functions around the plug-in interfaces against in-memory doubles and compares
// their results with worked values. Templates are built as byte vectors by TemplateWith, patched
// at offsets by Set and read back through T2. The Blanket tests wrap a counting stream or a fake
// reader and check when a pointer is fetched and whether the references balance. The surrogate
// tests start a real shell process while a second thread registers a class object under an id
// derived from that process. COM is initialised on a thread before it calls through a Blanket,
// which ComScope does.
std::u16string UnitsOf(const WCHAR* s, size_t n) { return std::u16string(s, n); }

// A template of `owner` whose data block holds `block`.
std::vector<BYTE> TemplateWith(const GUID& owner, const std::vector<BYTE>& block) {
  tagQKTEMPLATExV2* t = nullptr;
  EXPECT_EQ(QkFio_MakeTemplate(&t, QKTEMPLATE_VERSION2, nullptr, 0, DWORD(block.size()), u"t", u""), S_OK);
  t->Owner = owner;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!block.empty()) std::memcpy(t->Data(), block.data(), block.size());
  // Size covers the whole template, so this one copy takes the fixed part and the data block
  // together. The vector then owns the bytes and the original can be released.
  std::vector<BYTE> bytes(reinterpret_cast<BYTE*>(t), reinterpret_cast<BYTE*>(t) + t->Size);
  QkFio_ReleaseTemplate(t);
  return bytes;
}
// Writes through memcpy, so the offset need not be aligned for V. The caller keeps at + sizeof v
// within the vector, as nothing is checked here.
template <typename V>
void Set(std::vector<BYTE>& b, size_t at, V v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}
// A view into the vector's own bytes, valid as long as the vector lives and is not resized.
const tagQKTEMPLATExV2* T2(const std::vector<BYTE>& b) { return reinterpret_cast<const tagQKTEMPLATExV2*>(b.data()); }

constexpr GUID kMpegOwner{0x6529C198, 0xA432, 0x409F, {0x8A, 0x91, 0x3F, 0x62, 0x19, 0x8B, 0x0E, 0x1A}};
constexpr GUID kMp4Owner{0x13AF76D5, 0x5AD4, 0x45CB, {0xA4, 0x7D, 0x22, 0xD4, 0x18, 0xC5, 0xB1, 0x61}};
constexpr GUID kZimbOwner{0xEE22ABA6, 0x3124, 0x4352, {0xB1, 0x79, 0x8B, 0x31, 0x85, 0x1D, 0x5B, 0x3B}};

}  // namespace

TEST(FioHelpers, ConstrainValueToTable) {
  const DWORD table[3] = {10, 20, 30};
  // Rounding 0 takes the nearest entry and resolves a tie upwards: 14 gives 10, 15 gives 20. With
  // -1 the result goes down and with 1 up, while 2 sends the tie at 15 down to 10. Values outside
  // the table end at its first or last entry: 5 gives 10, 99 gives 30.
  struct Case {
    DWORD value;
    INT rounding;
    DWORD result;
    INT index;
  } cases[] = {{15, 0, 20, 1},  {15, -1, 10, 0}, {15, 1, 20, 1}, {15, 2, 10, 0}, {14, 0, 10, 0},
               {16, -2, 20, 1}, {5, 1, 10, 0},   {99, -1, 30, 2}, {20, -1, 20, 1}, {25, 0, 30, 2}};
  for (const Case& c : cases) {
    // A value no case expects, so an index left unwritten shows up.
    INT index = -7;
    EXPECT_EQ(QkFio_ConstrainValueToTable(c.value, table, 3, c.rounding, &index), c.result) << c.value << " " << c.rounding;
    EXPECT_EQ(index, c.index) << c.value << " " << c.rounding;
  }
  EXPECT_EQ(QkFio_CountSetBits(0xF0F0u), 8u);
}

// The temporary folder is needed because the plug-in cache is placed beside a module path inside
// it.
class FioMetricHelpers : public FioTempDirTest {};

TEST_F(FioMetricHelpers, ClampedThroughTheManager) {
  // The cache names are set without an object to hold them, so they outlive the manager. Resetting
  // them before and after keeps this folder's path out of other tests.
  qk::FioResetCacheNames();
  ASSERT_EQ(QkFio_InitPluginCacheNames(QKFIO_CACHE_BESIDEMODULE, Path("host.exe").c_str(), u"sub"), S_OK);
  IQkFileIOMgrForApp* m = nullptr;
  ASSERT_EQ(QKFileIO_CreateInstance(&m, QKFIO_CREATE_NODISCOVERY), S_OK);
  // The arguments after the id are minimum, maximum and default. The default 0 lies below the
  // minimum and is clamped like a stored value, to 1.
  EXPECT_EQ(QkFio_GetMetric(m, 200, 1u, 10u, 0u), 1u);  // nothing stored: the default, raised
  ASSERT_EQ(QkFio_SetMetric(m, 200, 20), S_OK);
  EXPECT_EQ(QkFio_GetMetric(m, 200, 1u, 10u, 0u), 10u);
  // Without a range the stored 20 comes back unclamped, and the 7 is just the default.
  EXPECT_EQ(QkFio_GetMetric(m, 200, 7u), 20u);
  // Stored as 4294967291. The type of the bounds decides how it is read back: as -5 it is raised
  // to -3, as a large unsigned number it is lowered to 3.
  ASSERT_EQ(QkFio_SetMetric(m, 200, DWORD(-5)), S_OK);
  EXPECT_EQ(QkFio_GetMetric(m, 200, -3, 3, 0), -3);  // signed comparison
  EXPECT_EQ(QkFio_GetMetric(m, 200, 0u, 3u, 0u), 3u);  // unsigned comparison
  // Reading without a manager gives the default, while writing without one is an error.
  EXPECT_EQ(QkFio_GetMetric(nullptr, 200, 9u), 9u);
  EXPECT_EQ(QkFio_SetMetric(nullptr, 200, 1), E_INVALIDARG);
  m->Shutdown();
  m->Release();
  qk::FioResetCacheNames();
}

TEST(FioHelpers, RendererTextsAndFilter) {
  auto* r = new fiofake::Renderer({u"", GUID{1, 0, 0, {}}, 3, {}, E_NOTIMPL});
  WCHAR buf[32];
  // A non-zero fill, so the zeros compared below must have been written by the call.
  std::memset(buf, 0x55, sizeof buf);
  // An empty extension list: the description, a zero, "*.*" and two zeros.
  ASSERT_EQ(QkFio_GetRendererOpenDialogFilterString(r, buf, 32, TRUE), S_OK);
  EXPECT_EQ(UnitsOf(buf, 6), std::u16string(u"\0*.*\0\0", 6));
  EXPECT_EQ(QkFio_GetRendererOpenDialogFilterString(r, buf, 13, TRUE), E_INVALIDARG);
  EXPECT_EQ(QkFio_GetRendererOpenDialogFilterString(r, nullptr, 32, TRUE), E_POINTER);
  r->Release();
  // Both texts are "*.mp4;*.m4a" here: "(list)" follows the description, then the list.
  r = new fiofake::Renderer({u"*.mp4;*.m4a", GUID{1, 0, 0, {}}, 3, {}, E_NOTIMPL});
  WCHAR big[64];
  ASSERT_EQ(QkFio_GetRendererOpenDialogFilterString(r, big, 64, TRUE), S_OK);
  // The display text takes 11 + 2 + 11 + 1 = 25 units and a zero, the list 11 and two zeros, 39 in
  // all. The comparison covers 38, up to the first of the two closing zeros.
  EXPECT_EQ(UnitsOf(big, 38), std::u16string(u"*.mp4;*.m4a (*.mp4;*.m4a)\0*.mp4;*.m4a\0\0", 39).substr(0, 38));
  // A small buffer ends in two zeros at its end.
  ASSERT_EQ(QkFio_GetRendererOpenDialogFilterString(r, buf, 16, FALSE), S_OK);
  EXPECT_EQ(buf[14], 0);
  EXPECT_EQ(buf[15], 0);
  // The default extension is the first pattern of the list without its star.
  ASSERT_EQ(QkFio_GetDefaultRendererExtension(r, buf, 32), S_OK);
  EXPECT_EQ(std::u16string(buf), u".mp4");
  // Six units hold the five characters of "*.mp4" and the terminator.
  ASSERT_EQ(QkFio_GetRendererExtensionsList(r, buf, 6), S_OK);
  EXPECT_EQ(std::u16string(buf), u"*.mp4");  // cut to the buffer
  r->Release();
}

TEST(FioHelpers, PresetBitRatesSkipPresetsOfTheOtherKind) {
  std::vector<BYTE> audioOnly = TemplateWith(GUID{1, 0, 0, {}}, {}), withVideo = TemplateWith(GUID{1, 0, 0, {}}, {});
  // The stream count marks this preset as one with video. The other template keeps the count it
  // was made with.
  reinterpret_cast<tagQKTEMPLATExV2*>(withVideo.data())->VideoStreams = 1;
  auto* r = new fiofake::Renderer({u"r", GUID{1, 0, 0, {}}, 3, {audioOnly, withVideo}, E_NOTIMPL});
  LONGLONG bits[3] = {7, 7, 7};
  // Video asked of an audio preset and audio asked of a video preset: 0, the renderer not asked.
  EXPECT_EQ(QkFio_GetBitratesForRangeOfPresets(r, 0, 1, QKTEMPLATE_VIDEO, bits), S_OK);
  EXPECT_EQ(bits[0], 0);
  EXPECT_EQ(QkFio_GetBitratesForRangeOfPresets(r, 1, 1, QKTEMPLATE_AUDIO, bits), S_OK);
  // The renderer's answer for a matching preset is the result (this one knows no bit rates).
  EXPECT_EQ(QkFio_GetBitratesForRangeOfPresets(r, 0, 2, QKTEMPLATE_AUDIO, bits), E_NOTIMPL);
  // Preset 0 matches and yields the renderer's error, yet preset 1 still has its slot set to 0:
  // the 7 stored at the start is gone.
  EXPECT_EQ(bits[1], 0);
  EXPECT_EQ(QkFio_GetBitratesForRangeOfPresets(r, 0, 3, QKTEMPLATE_AUDIO, bits), E_INVALIDARG);  // no preset 2
  // An empty range is no error but S_FALSE.
  EXPECT_EQ(QkFio_GetBitratesForRangeOfPresets(r, 0, 0, QKTEMPLATE_AUDIO, bits), S_FALSE);
  // Kind 0 does not skip the preset, so the renderer is asked and its E_NOTIMPL comes back.
  EXPECT_EQ(QkFio_GetBitratesForRangeOfPresets(r, 0, 1, 0, bits), E_NOTIMPL);
  EXPECT_EQ(QkFio_GetBitratesForRangeOfPresets(r, 0, 1, 1, nullptr), E_INVALIDARG);
  r->Release();
}

TEST(FioHelpers, BstrArrays) {
  // The null in the middle is a valid empty BSTR and has to come out as an empty string, not as a
  // null pointer.
  BSTR src[3] = {SysAllocString(u"ab"), nullptr, SysAllocString(u"c")};
  LPWSTR copies[3] = {};
  ASSERT_EQ(QkFio_CopyAndFreeBstrArray(src, 3, copies), S_OK);
  // The source strings are freed by the call and the slots cleared, so the test must not free them
  // again.
  EXPECT_EQ(src[0], nullptr);
  EXPECT_EQ(std::u16string(copies[0]), u"ab");
  EXPECT_EQ(std::u16string(copies[1]), u"");
  EXPECT_EQ(std::u16string(copies[2]), u"c");
  // The copies come from the C heap, unlike the BSTRs they were made from, and are released with
  // free.
  for (LPWSTR c : copies) free(c);
  const FILECLASS_INFO_STRING_MAP map[2] = {{2, u"Wave"}, {4, u"*.wav"}};
  const QKFIO_FILECLASS_INFO_TEXT ids[3] = {QKFIO_FILECLASS_INFO_TEXT(2), QKFIO_FILECLASS_INFO_TEXT(4),
                                            QKFIO_FILECLASS_INFO_TEXT(9)};
  BSTR out[3] = {};
  // The suffix is added to the text of id 2 but not to that of id 4. Id 9 is not in the map: its
  // slot stays null and the call still succeeds.
  ASSERT_EQ(QkFio_FillBstrArrayFromStringResourceMap(nullptr, ids, 3, out, map, 2, u" (x64)"), S_OK);
  EXPECT_EQ(std::u16string(out[0]), u"Wave (x64)");
  EXPECT_EQ(std::u16string(out[1]), u"*.wav");
  EXPECT_EQ(out[2], nullptr);
  QkFio_FreeBstrArray(out, 3);
  // The function takes the address of a string pointer. Given null it returns an allocated empty
  // string, which the caller frees as well.
  const LPCWSTR text = u"x";
  LPWSTR dup = QkFio_DuplicateString(&text);
  EXPECT_EQ(std::u16string(dup), u"x");
  free(dup);
  dup = QkFio_DuplicateString(nullptr);
  EXPECT_EQ(std::u16string(dup), u"");
  free(dup);
}

namespace {
// A video stream with an uncompressed format only.
class VideoStream final : public IQkReadStream, public IQkReadVideoStreamFormats {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    *out = nullptr;
    // IUnknown is reachable through both bases, so one of them is fixed as the identity. The casts
    // matter because the two interface pointers differ in address.
    if (iid == IID_IUnknown || iid == qk_iid<IQkReadStream>()) *out = static_cast<IQkReadStream*>(this);
    if (iid == qk_iid<IQkReadVideoStreamFormats>()) *out = static_cast<IQkReadVideoStreamFormats*>(this);
    if (!*out) return E_NOINTERFACE;
    ++refs;
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // The count is kept for checking but deletes nothing, since the stream lives on the test's
  // stack.
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(GetFileClass)(IQkReadFileClass**) override { return E_NOTIMPL; }
  STDMETHOD(Op4)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op5)(DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(Op6)(DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(GetDuration)(LONGLONG*) override { return E_NOTIMPL; }
  STDMETHOD(Op8)(LONGLONG*) override { return E_NOTIMPL; }
  STDMETHOD(Op9)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Op10)() override { return E_NOTIMPL; }
  // The overloads without arguments are slots separate from Op4(ULONG_PTR) and its neighbours
  // above. Both sets need a body, or the class would stay abstract.
  STDMETHOD(Op3)() override { return E_NOTIMPL; }
  STDMETHOD(Op4)() override { return E_NOTIMPL; }
  STDMETHOD(Op5)() override { return E_NOTIMPL; }
  STDMETHOD(Op6)() override { return E_NOTIMPL; }
  STDMETHOD(Op7)() override { return E_NOTIMPL; }
  STDMETHOD(Op8)() override { return E_NOTIMPL; }
  STDMETHOD(Op9)() override { return E_NOTIMPL; }
  STDMETHOD(Op11)() override { return E_NOTIMPL; }
  STDMETHOD(GetUncompressedFormatInfo)(_QKFILESTREAMFORMATINFOv2* info) override {
    if (fail) return fail;
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = 320;
    h.biHeight = 240;
    h.biPlanes = 1;
    h.biBitCount = 24;
    tQKVIDEOEXTENSION x{};
    x.dwSize = 64;
    x.frameRate = 25;
    x.pixelAspect = 1;
    return QkFio_SetStreamFormatInfo(info, &h, &x, 100);
  }
  // This failure is tolerated by QkFio_GenerateTemplate: the codec format is left zero and the
  // call succeeds.
  STDMETHOD(GetCompressedFormatInfo)(_QKFILESTREAMFORMATINFOv2*) override { return E_NOTIMPL; }
  ULONG refs = 1;
  HRESULT fail = S_OK;
};
}  // namespace

TEST(FioHelpers, GenerateTemplateFromStreams) {
  VideoStream v;
  IQkReadStream* streams[1] = {&v};
  const DWORD kinds[1] = {QKTEMPLATE_VIDEO};
  tagQKTEMPLATExV2* t = nullptr;
  ASSERT_EQ(QkFio_GenerateTemplate(&t, streams, 1, kinds, 0), S_OK);
  EXPECT_EQ(t->VideoStreams, 1u);
  EXPECT_EQ(t->VideoFormat.biWidth, 320);
  // 320 pixels of 3 bytes make a row of 960, already a multiple of 4 and so without padding. Times
  // 240 rows and 25 frames that is 5,760,000 bytes a second.
  EXPECT_EQ(t->VideoByteRate, 320 * 3 * 240 * 25);  // frame size times frame rate
  EXPECT_EQ(t->VideoCodecFormat.biSize, 0u);        // no compressed format
  EXPECT_EQ(t->AudioStreams, 0u);
  EXPECT_EQ(t->Reserved432, 1u);
  LPCWSTR name = nullptr, notes = nullptr;
  size_t nn = 0, tn = 0;
  // The texts come back as pointer and length, and the string below is built from both instead of
  // relying on a terminator.
  qk::FioTemplateTexts(t, &name, &nn, &notes, &tn);
  EXPECT_EQ(std::u16string(name, nn), u"Auto-generated");
  QkFio_ReleaseTemplate(t);
  // A stream without the audio interface fails the whole call; no template.
  const DWORD audio[1] = {QKTEMPLATE_AUDIO};
  // An invalid pointer on purpose, so the null expected afterwards must have been written by the
  // failing call.
  t = reinterpret_cast<tagQKTEMPLATExV2*>(1);
  EXPECT_EQ(QkFio_GenerateTemplate(&t, streams, 1, audio, 0), E_NOINTERFACE);
  EXPECT_EQ(t, nullptr);
  // Back to the initial count: the interfaces queried in the successful and in the failing call
  // were both released.
  EXPECT_EQ(v.refs, 1u);
  _QKFILESTREAMFORMATINFOv2 rec;
  rec.dwSize = 184;
  ASSERT_EQ(QkFio_FillStreamFormatInfo(&v, QKFILESTREAMTYPE_NOFORMAT, &rec), S_OK);
  // For a stream without a format the record is marked empty by a size of 0, although the call
  // succeeds.
  EXPECT_EQ(rec.dwSize, 0u);
}

TEST(FioRendererHelpers, ExtensionOverrides) {
  // The block opens with its own size, followed by two four-character tags. The flag word written
  // in the loop follows them.
  std::vector<BYTE> shortBlock(72);
  Set<DWORD>(shortBlock, 0, 72);
  std::memcpy(shortBlock.data() + 4, "sgmp", 4);
  std::memcpy(shortBlock.data() + 8, "MPG2", 4);
  std::vector<BYTE> mp4(688);
  Set<DWORD>(mp4, 16, 2);  // elementary streams
  Set<DWORD>(mp4, 20, 1);  // video on, mode 0 (AVC)
  Set<DWORD>(mp4, 84, 1);  // audio on
  Set<DWORD>(mp4, 12, 1);  // AC-3
  // No data block is needed here: the compression code in the fixed part decides. It is stored low
  // byte first, so 0x7A is the leading "z".
  std::vector<BYTE> zims = TemplateWith(kZimbOwner, {});
  reinterpret_cast<tagQKTEMPLATExV2*>(zims.data())->VideoCodecFormat.biCompression = 0x736D697A;  // "zims"
  // For the MPEG owner, 0x20 gives one pattern for video and one for audio, adding 0x80 leaves the
  // video pattern alone, and 0x40 gives the transport form. A block that is missing or too short,
  // such as 100 bytes, returns QK_E_BADTEMPLATE but still fills in the container's general
  // pattern.
  struct Case {
    std::vector<BYTE> tmpl;
    DWORD flags;
    HRESULT hr;
    std::u16string text;
  } cases[] = {
      {TemplateWith(kMpegOwner, shortBlock), 0x20, S_OK, u"*.m2v;*.mpa"},
      {TemplateWith(kMpegOwner, shortBlock), 0xA0, S_OK, u"*.m2v"},
      {TemplateWith(kMpegOwner, shortBlock), 0x40, S_OK, u"*.m2t"},
      {TemplateWith(kMpegOwner, {}), 0, QK_E_BADTEMPLATE, u"*.mpg"},
      {TemplateWith(kMp4Owner, mp4), 0, S_OK, u"*.avc;*.ac3"},
      {TemplateWith(kMp4Owner, std::vector<BYTE>(100)), 0, QK_E_BADTEMPLATE, u"*.mp4"},
      {zims, 0, S_OK, u"*.MP4"},
  };
  for (Case& c : cases) {
    // Written 12 bytes past the fixed part. Cases with flags 0 skip the write, which matters for
    // templates without a block, where that place holds no flag word.
    if (c.flags) Set<DWORD>(c.tmpl, QKTEMPLATE_FIXEDSIZE + 12, c.flags);
    WCHAR buf[40] = {};
    EXPECT_EQ(QkFio_Template_GetFileExtOverride(T2(c.tmpl), buf, 40), c.hr);
    EXPECT_EQ(std::u16string(buf), c.text);
  }
  // The kernel's own image encoders answer for their containers.
  std::vector<BYTE> dpx = TemplateWith(GUID_ContainerFormatDpx, {});
  WCHAR dpxExt[40] = {};
  EXPECT_EQ(QkFio_Template_GetFileExtOverride(T2(dpx), dpxExt, 40), S_OK);
  EXPECT_EQ(std::u16string(dpxExt), u"*.dpx");
  // No image encoder knows this owner: the failure, the buffer left empty.
  std::vector<BYTE> other = TemplateWith(GUID{0x1234, 0, 0, {}}, {});
  WCHAR buf[40] = {};
  EXPECT_TRUE(FAILED(QkFio_Template_GetFileExtOverride(T2(other), buf, 40)));
  EXPECT_EQ(buf[0], 0);
  // A missing template is S_FALSE rather than an error, while a buffer of zero units is refused.
  EXPECT_EQ(QkFio_Template_GetFileExtOverride(nullptr, buf, 40), S_FALSE);
  EXPECT_EQ(QkFio_Template_GetMPEGFileExtOverride(T2(other), buf, 0), E_INVALIDARG);
}

TEST(FioRendererHelpers, MultiplexerRecordsAndLevels) {
  std::vector<BYTE> lpcm = TemplateWith(kMpegOwner, {});
  auto* t = reinterpret_cast<tagQKTEMPLATExV2*>(lpcm.data());
  t->AudioFmt()->Init(96000, QKSAMPLETYPE_S24, 6, 0, 40);
  QBDMUXW_LPCMCODEC_PLUGINEXTRAINFO rec;
  ASSERT_EQ(QkFio_Template_GetBDMUX_ExtraInfo(t, &rec), S_OK);
  // Copies four bytes out instead of casting, as the record is a plain byte array with no promise
  // of alignment.
  auto u32 = [](const BYTE* b, size_t at) { DWORD v; std::memcpy(&v, b + at, 4); return v; };
  EXPECT_EQ(u32(rec.bytes, 104), 4u);   // 96 kHz
  EXPECT_EQ(u32(rec.bytes, 124), 9u);   // 6 channels
  EXPECT_EQ(u32(rec.bytes, 128), 3u);   // 24 bits
  // 96000 / 200 = 480 samples, times 6 channels, times 3 bytes gives 8640.
  EXPECT_EQ(u32(rec.bytes, 120), 8640u);
  // The same number again, high byte first: 33 * 256 + 192.
  EXPECT_EQ(rec.bytes[116] * 256 + rec.bytes[117], 8640);
  // The channel code 9 sits in the high four bits and the rate code 4 in the low four. The next
  // byte holds the sample size code 3 in its top two bits.
  EXPECT_EQ(rec.bytes[118], 9 * 16 + 4);
  EXPECT_EQ(rec.bytes[119], 3 * 64);
  // There is no rate code for 44100 Hz, so the record is refused although the rest of the format
  // is unchanged.
  t->AudioFmt()->Init(44100, QKSAMPLETYPE_S24, 6, 0, 40);
  EXPECT_EQ(QkFio_Template_GetBDMUX_ExtraInfo(t, &rec), E_FAIL);
  EXPECT_EQ(QkFio_Template_GetBDMUX_ExtraInfo(nullptr, &rec), QK_E_NOTEMPLATE);

  // 1920 x 1080 progressive at 30000/1001 and 20 Mbit/s: level 4.1.
  EXPECT_EQ(qk::FioAvcLevel(1920, 1080, 0, 30000.0 / 1001, 20e6), 41u);
  EXPECT_EQ(qk::FioAvcLevel(352, 288, 0, 25, 1e6), 21u);  // 396 macroblocks: past level 2
  EXPECT_GE(qk::FioAvcLevel(7680, 4320, 0, 30, 100e6), 60u);  // 8K is above level 5.2, never 1.3
  std::vector<BYTE> mp4 = TemplateWith(kMp4Owner, std::vector<BYTE>(688));
  t = reinterpret_cast<tagQKTEMPLATExV2*>(mp4.data());
  t->VideoFormat.biWidth = 1920;
  t->VideoFormat.biHeight = 1080;
  t->VideoExtension.frameRate = 30000.0 / 1001;
  t->VideoExtension.pixelAspect = 1.0;
  // The template stores bytes a second, so 20 Mbit/s is entered as 2,500,000. The level expected
  // below is the one found above for the same picture and rate.
  t->VideoByteRate = 20000000 / 8;
  QBDMUXW_MPEG4CODEC_PLUGINEXTRAINFO m4;
  ASSERT_EQ(QkFio_MP4Template_GetBDMUX_ExtraInfo(t, &m4), S_OK);
  EXPECT_EQ(u32(m4.bytes, 1144), 41u);
  EXPECT_EQ(u32(m4.bytes, 1128), 6u);  // 1080 progressive
  EXPECT_EQ(u32(m4.bytes, 1132), 4u);  // 29.97
  // The display shape comes from size and pixel aspect together: 1920 / 1080 x 1.0 is 16:9.
  EXPECT_EQ(u32(m4.bytes, 1136), 3u);  // 16:9
  EXPECT_EQ(u32(m4.bytes, 1148), 1u);
}

TEST(FioRendererHelpers, SettersFillTheSections) {
  std::vector<BYTE> bytes = TemplateWith(kMpegOwner, {});
  auto* t = reinterpret_cast<tagQKTEMPLATExV2*>(bytes.data());
  _qkmpeg_generic_template_params p{};
  std::memcpy(&p.streamType, "MPG2", 4);
  p.flags = 0x20 | 0x1;  // elementary streams, wide
  p.width = 720;
  p.height = 576;
  p.frameRate = 25;
  p.interlace = 2;
  ASSERT_EQ(QkFio_MCTemplate_SetTemplateFromMPEGParams(t, &p), S_OK);
  EXPECT_EQ(t->VideoFormat.biWidth, 720);
  EXPECT_EQ(t->VideoCodecFormat.biCompression, 0x6765706Du);  // "mpeg"
  EXPECT_EQ(t->VideoCodecFormat.biBitCount, 2);
  EXPECT_EQ(t->VideoExtension.dwValue1, 0xFFFFFFFFu);
  EXPECT_EQ(t->VideoExtension.interlace, 2u);
  EXPECT_DOUBLE_EQ(t->VideoExtension.pixelAspect, 118.0 / 81);  // 59/54 x 4/3, snapped
  // The parameters leave their audio fields zero, and the sections are still filled: 44100 Hz,
  // format tag 80 (MPEG audio) and 28000 bytes a second, which is 224 kbit/s.
  EXPECT_EQ(t->AudioFmt()->nSamplesPerSec, 44100u);
  EXPECT_EQ(t->AudioCodecFmt()->FormatTag(), 80);
  EXPECT_EQ(t->AudioCodecFmt()->nAvgBytesPerSec, 28000u);
  // Both bits of the mask must be set; other flags are not looked at.
  EXPECT_EQ(t->StreamFlags & 0x11u, 0x11u);

  QKMP4_GENERIC_TEMPL_PARAMS q{};
  q.videoOn = 1;
  q.width = 1280;
  q.height = 720;
  q.frameRate = 50;
  q.videoBitRate = 8000000;
  q.audioOn = 1;
  q.audioCodec = 0;
  q.sampleRate = 48000;
  q.channels = 6;
  q.aacBitRateIndex = 19;  // 128 kbit/s
  // Left uninitialised, so the fields used below must come from the copy call.
  QKMP4_GENERIC_TEMPL_PARAMS copy;
  ASSERT_EQ(QkFio_Mp4Template_CopyTemplateParams(&copy, &q), S_OK);
  // The same template is filled a second time, so the values checked from here on replace those of
  // the MPEG call.
  ASSERT_EQ(QkFio_Mp4Template_SetTemplateFromMp4Params(t, TRUE, &copy, FALSE), S_OK);
  // 8,000,000 bits a second are stored as bytes.
  EXPECT_EQ(t->VideoByteRate, 1000000);
  EXPECT_EQ(t->VideoExtension.dwValue1, 516u);
  EXPECT_EQ(t->VideoFlags & 0x10u, 0x10u);
  // Six channels set the six lowest speaker bits, 0x3F.
  EXPECT_EQ(t->AudioFmt()->dwChannelMask, 63u);
  EXPECT_EQ(t->AudioCodecFmt()->FormatTag(), 0xA106);
  // 128,000 / 8 = 16,000 bytes a second.
  EXPECT_EQ(t->AudioCodecFmt()->nAvgBytesPerSec, 16000u);
  DWORD ext[8];
  std::memcpy(ext, &t->AudioExtension, 32);
  EXPECT_EQ(ext[3], 60u + 0x80000000u);
  EXPECT_EQ(ext[7], 0x42F00000u);
  // The change is made in q, so q is passed this time; copy still holds index 19.
  q.aacBitRateIndex = 27;  // past the table: no rate, no read beyond it
  ASSERT_EQ(QkFio_Mp4Template_SetTemplateFromMp4Params(t, TRUE, &q, FALSE), S_OK);
  EXPECT_EQ(t->AudioCodecFmt()->nAvgBytesPerSec, 0u);
}

// ---- Blankets ------------------------------------------------------------------------------------------------

namespace {

// COM on the calling thread for the length of a scope.
struct ComScope {
  // Initialisation counts per thread, so a worker thread needs a scope of its own. The destructor
  // balances it on the same thread.
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

// A global interface table that counts its calls and hands each fetch out as a distinct
// "proxy" (a counted reference of the registered object).
struct SpyGit final : IGlobalInterfaceTable, IClassFactory {
  std::atomic<int> registers{0}, gets{0}, revokes{0};
  // Guards the map of registered objects, because the worker threads fetch through the table at
  // the same time.
  std::mutex lock;
  std::map<DWORD, IUnknown*> objects;
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid == IID_IGlobalInterfaceTable || iid == IID_IUnknown) *out = static_cast<IGlobalInterfaceTable*>(this);
    else if (iid == IID_IClassFactory) *out = static_cast<IClassFactory*>(this);
    else return *out = nullptr, E_NOINTERFACE;
    return S_OK;
  }
  // Constant counts: the spy lives on the test's stack, and its lifetime does not follow its
  // references.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  // The spy is its own class factory and hands out itself, so whoever creates the standard table
  // while it is registered gets this one and is counted.
  STDMETHOD(CreateInstance)(IUnknown*, REFIID iid, void** out) override { return QueryInterface(iid, out); }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
  STDMETHOD(RegisterInterfaceInGlobal)(IUnknown* p, REFIID iid, DWORD* cookie) override {
    std::lock_guard<std::mutex> g(lock);
    *cookie = DWORD(77 + registers++);
    // The map keeps the reference that QueryInterface adds. RevokeInterfaceFromGlobal gives it
    // back, so a missing revoke shows in the plug-in's own count.
    return p->QueryInterface(iid, reinterpret_cast<void**>(&objects[*cookie]));
  }
  STDMETHOD(RevokeInterfaceFromGlobal)(DWORD cookie) override {
    std::lock_guard<std::mutex> g(lock);
    ++revokes;
    objects[cookie]->Release();
    objects.erase(cookie);
    return S_OK;
  }
  STDMETHOD(GetInterfaceFromGlobal)(DWORD cookie, REFIID iid, void** out) override {
    std::lock_guard<std::mutex> g(lock);
    ++gets;
    return objects[cookie]->QueryInterface(iid, out);
  }
};

// An audio stream whose Read writes 1, 2, 3 ... into the buffer its token describes.
class AudioStream final : public IQkReadAudioStream {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == qk_iid<IQkReadStream>() || iid == qk_iid<IQkReadAudioStream>()) {
      *out = static_cast<IQkReadAudioStream*>(this);
      ++refs;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(GetFileClass)(IQkReadFileClass**) override { return E_NOTIMPL; }
  STDMETHOD(Op4)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op5)(DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(Op6)(DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  // The one query that succeeds, used by the tests as a cheap call through a Blanket.
  STDMETHOD(GetDuration)(LONGLONG* d) override { return *d = 5, S_OK; }
  STDMETHOD(Op8)(LONGLONG*) override { return E_NOTIMPL; }
  STDMETHOD(Op9)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Op10)() override { return E_NOTIMPL; }
  STDMETHOD(GetLength)(LONGLONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetBlockAlign)(DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(GetFormatInfo)(_QKFILESTREAMFORMATINFOv2*) override { return E_NOTIMPL; }
  STDMETHOD(GetFormatInfo2)(_QKFILESTREAMFORMATINFOv2*) override { return E_NOTIMPL; }
  STDMETHOD(SetFormatInfo)(const _QKFILESTREAMFORMATINFOv2*) override { return E_NOTIMPL; }
  // CopyData resolves the token, so the same code fills plain memory and a shared section. The
  // kind is noted first, which lets a test see what the Blanket passed on.
  STDMETHOD(Read)(LONGLONG, _qkmemorytoken* token, DWORD count, DWORD* done) override {
    lastKind = token->dwKind;
    std::vector<BYTE> data(count);
    for (DWORD i = 0; i < count; ++i) data[i] = BYTE(i + 1);
    const HRESULT hr = CMappingOfQkMemoryToken::CopyData(token, data.data(), count);
    if (done) *done = count;
    return hr;
  }
  STDMETHOD(Op17)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op18)(ULONG_PTR) override { return E_NOTIMPL; }
  // Atomic because references are taken and returned on several threads.
  std::atomic<ULONG> refs{1};
  DWORD lastKind = 99;
};

}  // namespace

TEST(FioBlanket, PerThreadPointersAndLastRelease) {
  ComScope com;
  SpyGit spy;
  DWORD reg = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_StdGlobalInterfaceTable, static_cast<IClassFactory*>(&spy),
                                  CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &reg),
            S_OK);
  AudioStream plugin;
  IUnknown* obj = static_cast<IQkReadAudioStream*>(&plugin);
  // The Blanket takes over the reference passed in obj. This extra one leaves the test's own count
  // of 1 intact for the last check.
  plugin.AddRef();
  ASSERT_EQ(QkFio_CreateBlanket(qk_iid<IQkReadAudioStream>(), &obj, nullptr, nullptr, 0), S_OK);
  ASSERT_NE(obj, static_cast<IUnknown*>(static_cast<IQkReadAudioStream*>(&plugin)));
  auto* b = static_cast<IQkReadAudioStream*>(obj);
  EXPECT_EQ(spy.registers.load(), 1);
  LONGLONG d = 0;
  EXPECT_EQ(b->GetDuration(&d), S_OK);  // the creating thread: its registered pointer, no fetch
  EXPECT_EQ(b->GetDuration(&d), S_OK);
  EXPECT_EQ(spy.gets.load(), 0);
  std::vector<std::thread> threads;
  // Three threads make three calls apiece. Nine calls cause three fetches because a thread keeps
  // the pointer it got first.
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([b] {
      ComScope threadCom;
      LONGLONG v = 0;
      for (int k = 0; k < 3; ++k) EXPECT_EQ(b->GetDuration(&v), S_OK);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(spy.gets.load(), 3);  // once per thread
  EXPECT_EQ(b->GetDuration(&d), S_OK);  // back on this thread: fetched once, then kept
  EXPECT_EQ(spy.gets.load(), 4);
  // An audio stream Blanket got from a stream Blanket answers IUnknown and IQkReadStream with
  // the stream Blanket.
  IQkReadStream* s = nullptr;
  // This and the next query each produce a new Blanket with its own registration, which makes
  // three together with the first.
  ASSERT_EQ(b->QueryInterface(qk_iid<IQkReadStream>(), reinterpret_cast<void**>(&s)), S_OK);
  IQkReadAudioStream* inner = nullptr;
  ASSERT_EQ(s->QueryInterface(qk_iid<IQkReadAudioStream>(), reinterpret_cast<void**>(&inner)), S_OK);
  EXPECT_EQ(spy.registers.load(), 3);
  // COM identity has to hold along this path: the inner Blanket must answer with exactly the
  // pointer of the stream Blanket it came from.
  for (const IID* iid : {&IID_IUnknown, &qk_iid<IQkReadStream>()}) {
    IUnknown* got = nullptr;
    ASSERT_EQ(inner->QueryInterface(*iid, reinterpret_cast<void**>(&got)), S_OK);
    EXPECT_EQ(got, static_cast<IUnknown*>(s));
    got->Release();
  }
  inner->Release();
  IQkReadFileChain* none = nullptr;
  // The plug-in does not know this interface, and the Blanket passes on the refusal with the
  // output set to null.
  EXPECT_EQ(b->QueryInterface(qk_iid<IQkReadFileChain>(), reinterpret_cast<void**>(&none)), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  // Neither TRUE nor FALSE, so an output left unwritten would fail the check. The Blanket was
  // created without the direct flag and reports FALSE.
  BOOL direct = 5;
  // A dynamic_cast adds no reference, so oop must not be released.
  IQkOutOfProcObj* oop = dynamic_cast<IQkOutOfProcObj*>(b);
  ASSERT_NE(oop, nullptr);
  EXPECT_EQ(oop->GetDirectAccess(&direct), S_OK);
  EXPECT_EQ(direct, FALSE);
  s->Release();
  // The first Blanket is still alive and holds the plug-in.
  EXPECT_GT(plugin.refs.load(), 1u);
  b->Release();
  // One revoke for each of the three registrations.
  EXPECT_EQ(spy.revokes.load(), 3);
  EXPECT_EQ(plugin.refs.load(), 1u);  // every thread's pointer and the registration released
  // Revoked before the spy goes out of scope, as the registration refers to an object on this
  // stack.
  CoRevokeClassObject(reg);
}

TEST(FioBlanket, ReadAboveFourGiBRelaysThroughASection) {
  ComScope com;
  AudioStream plugin;
  // A block mapped where 32-bit addresses end.
  void* high = mmap(reinterpret_cast<void*>(0x7E0000000000ull), 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(high, MAP_FAILED);
  BYTE* buffer = static_cast<BYTE*>(high);
  for (DWORD flags : {0u, QKFIO_BLANKET_DIRECT}) {
    IUnknown* obj = static_cast<IQkReadAudioStream*>(&plugin);
    plugin.AddRef();
    ASSERT_EQ(QkFio_CreateBlanket(qk_iid<IQkReadAudioStream>(), &obj, nullptr, nullptr, flags), S_OK);
    auto* b = static_cast<IQkReadAudioStream*>(obj);
    // Clears the first round's bytes, which would otherwise satisfy the checks of the second.
    std::memset(buffer, 0, 64);
    ASSERT_GT(reinterpret_cast<ULONG_PTR>(buffer), 0xFFFFFFFFu);
    _qkmemorytoken token{};
    token.hSection = INVALID_HANDLE_VALUE;
    token.pAddress = buffer;
    token.cbData = token.cbSection = 64;
    token.dwKind = QKMEMORYTOKEN_MEMORY;
    token.dwProcessId = GetCurrentProcessId();
    DWORD done = 0;
    ASSERT_EQ(b->Read(0, &token, 64, &done), S_OK);
    // Without the direct flag the plug-in sees a section in place of the caller's memory. With it
    // the token arrives as a memory token.
    EXPECT_EQ(plugin.lastKind, flags ? QKMEMORYTOKEN_MEMORY : QKMEMORYTOKEN_SECTION);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[63], 64);  // copied back into the caller's buffer
    b->Release();
  }
  EXPECT_EQ(plugin.refs.load(), 1u);
  munmap(high, 4096);
}

TEST(FioBlanket, ClassBlanketsAnswerTheirOwnSlots) {
  ComScope com;
  std::vector<std::string> log;
  IUnknown* obj = new fiofake::Reader({"r", GUID{9, 0, 0, {}}, u"*.x"}, &log);
  // Without an object to wrap, the call fails with E_OUTOFMEMORY.
  ASSERT_EQ(QkFio_CreateBlanket(IID_IQkReadMeta, nullptr, nullptr, nullptr, 0), E_OUTOFMEMORY);
  IUnknown* plain = obj;
  // A reference of its own for this attempt. As nothing is wrapped, it stays with the test and is
  // returned two lines later.
  obj->AddRef();
  EXPECT_EQ(QkFio_CreateBlanket(qk_iid<IQkReadFileChain>(), &plain, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(plain, obj);  // not one of the ten: left as it is
  plain->Release();
  ASSERT_EQ(QkFio_CreateBlanket(qk_iid<IQkReadFileClass>(), &obj, nullptr, nullptr, 0), S_OK);
  auto* cls = static_cast<IQkReadFileClass*>(obj);
  DWORD index = 9;
  // The index is 0 until it is set, and the Blanket then returns the value it was given.
  EXPECT_EQ(cls->GetClassIndex(&index), S_OK);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(cls->SetClassIndex(4), S_OK);
  EXPECT_EQ(cls->GetClassIndex(&index), S_OK);
  EXPECT_EQ(index, 4u);
  GUID id{};
  EXPECT_EQ(cls->GetClassID(&id), S_OK);  // forwarded
  EXPECT_EQ(id, (GUID{9, 0, 0, {}}));
  // Forwarded too: the reader's result comes back, and its log gains the entry "P:r".
  EXPECT_EQ(cls->IdentifyFile(u"a.x"), E_FAIL);
  EXPECT_EQ(log, std::vector<std::string>{"P:r"});
  IQkFileIOManager* m = nullptr;
  EXPECT_EQ(cls->GetManager(&m), E_FAIL);  // no parent
  cls->Release();
}

// ---- starting a surrogate -------------------------------------------------------------------------------------

namespace {

// The surrogate's object as the double registers it.
struct FakeSurrogate final : IQkDudoDEDarazavid, IClassFactory {
  // The result of CreateInstance. A test sets a failure here to have the connection refused.
  HRESULT create = S_OK;
  // Starts at 0 rather than 1, so a balanced run ends at 0.
  std::atomic<int> refs{0};
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid == IID_IClassFactory) *out = static_cast<IClassFactory*>(this);
    else if (iid == IID_IUnknown || iid == qk_iid<IQkDudoDEDarazavid>()) *out = static_cast<IQkDudoDEDarazavid*>(this);
    else return *out = nullptr, E_NOINTERFACE;
    ++refs;
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(CreateInstance)(IUnknown*, REFIID iid, void** out) override {
    if (FAILED(create)) return *out = nullptr, create;
    return QueryInterface(iid, out);
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
  STDMETHOD(Op3)() override { return E_NOTIMPL; }
  // The requested interface is ignored and a fake reader with the requested class id is returned,
  // whichever kind of object was asked for.
  STDMETHOD(CreateObject)(LPCWSTR, REFCLSID clsid, REFIID, void** out) override {
    calls.push_back("create");
    *out = static_cast<IQkReadFileClass*>(new fiofake::Reader({"r", clsid, u"*.x"}, nullptr));
    return S_OK;
  }
  STDMETHOD(CloseDuplicatedHandle)(ULONGLONG) override { return S_OK; }
  // Records the number of settings and whether the application name starts with "U", as
  // "Unspecified" does.
  STDMETHOD(Initialize)(DWORD, ULONGLONG, const DWORD*, DWORD count, LPCWSTR, LPCWSTR app) override {
    calls.push_back("init " + std::to_string(count) + " " + std::string(app[0] == u'U' ? "Unspecified" : "?"));
    return S_OK;
  }
  STDMETHOD(AddPlugin)(LPCWSTR) override { return S_OK; }
  STDMETHOD(EndInitialize)() override {
    calls.push_back("end");
    return S_OK;
  }
  std::vector<std::string> calls;
  STDMETHOD(EditTemplate)(HWND, IQkRenderFileClass*, const tagQKTEMPLATExV2*, const void*, DWORD*, IStream*,
                          const tagQKTEMPLATExV2*, tagQKTEMPLATExV2**) override {
    return E_NOTIMPL;
  }
};

class SurrogateStart : public FioTempDirTest {
 protected:
  // Declared before the registry and so destroyed after it. COM is still initialised when TearDown
  // releases the registry's pointers.
  ComScope com_;
  // A surrogate executable that notes its process id and waits; the double registers the
  // surrogate's class object for that process after `delayMs`.
  HRESULT Start(FakeSurrogate* object, int delayMs, DWORD* pid) {
    std::filesystem::create_directories(dir_ + "/x86");
    // The shell writes its own process id and then replaces itself by sleep through exec, which
    // keeps the id. The number in the file is therefore that of the process that was started.
    Write("x86/DudoDEDarazavid.exe", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 20\n");
    chmod((dir_ + "/x86/DudoDEDarazavid.exe").c_str(), 0755);
    // A setting outside the fixture, which TearDown has to clear again.
    qk::FioSetSurrogateFolder(Path("x86").c_str());
    QkFio_SurrogateRegistry_Create(&reg_);
    QkFio_SurrogateRegistry_AddRef(&reg_, FALSE, nullptr, 0, nullptr);
    std::atomic<DWORD> seen{0};
    DWORD cookie = 0;
    // Runs beside the start, because QkFio_StartSurrogate does not return until it has connected
    // or given up, and the object must appear during that time.
    std::thread registrar([&] {
      const std::string file = dir_ + "/x86/pid";
      // Polls every 5 ms, at most 400 times, so about two seconds. A file that is absent or still
      // empty reads as no number and is tried again.
      for (int i = 0; i < 400 && !seen; ++i) {
        std::ifstream in(file);
        DWORD v = 0;
        if (in >> v) seen = v;
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      GUID clsid = CLSID_QkDudoDEDarazavid;
      // The class id is combined with the process id, so each surrogate process has an id of its
      // own to be found under.
      clsid.Data1 ^= seen.load();
      CoRegisterClassObject(clsid, static_cast<IClassFactory*>(object), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                            &cookie);
    });
    _QKFIO_PLUGIN_RECORD r{};
    r.nSurrogateId = 4;
    r.dwFlags = QKFIO_PRF_NATIVE;
    const HRESULT hr = QkFio_StartSurrogate(&reg_, &r);
    // The thread writes cookie without a lock, so it may be read only after the join.
    registrar.join();
    *pid = seen;
    if (cookie) CoRevokeClassObject(cookie);
    return hr;
  }
  // The registry lets go of its connections first, then the folder setting is cleared, and the
  // base class deletes the folder last.
  void TearDown() override {
    QkFio_SurrogateRegistry_Release(&reg_);
    qk::FioSetSurrogateFolder(nullptr);
    FioTempDirTest::TearDown();
  }
  _QKFIO_SURROGATE_REGISTRY reg_;
};

// Signal 0 sends nothing and just tests whether the process id exists. A terminated child that
// nobody has waited for still exists in this sense, so success also shows it was reaped. Waits
// about one second at most.
bool Gone(DWORD pid) {
  for (int i = 0; i < 200; ++i) {
    if (kill(pid_t(pid), 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

TEST_F(SurrogateStart, ReachedAfterRetries) {
  FakeSurrogate object;
  DWORD pid = 0;
  ASSERT_EQ(Start(&object, 250, &pid), S_OK);  // registered after two or three attempts
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(reg_.count, 1);
  EXPECT_EQ(reg_.entries[0].processId, pid);
  ASSERT_NE(reg_.entries[0].surrogate, nullptr);
  void* p = nullptr;
  // The pointer from Get is not released here, and the count still ends at 0, so no reference
  // comes with it.
  EXPECT_EQ(reg_.entries[0].surrogate->Get(&p), S_OK);
  EXPECT_EQ(p, static_cast<IQkDudoDEDarazavid*>(&object));
  // The information object of discovery does not initialise the surrogate and comes back as it
  // is; the first reader class does, and is wrapped.
  _QKFIO_PLUGIN_RECORD r{};
  r.nSurrogateId = 4;
  r.dwFlags = QKFIO_PRF_NATIVE;
  r.clsid = GUID{0x51, 0, 0, {}};
  IUnknown* info = nullptr;
  ASSERT_EQ(QkFio_CreateSurrogateObject(&reg_, &r, qk_iid<IQkFIOPluginInfo>(), nullptr, reinterpret_cast<void**>(&info)),
            S_OK);
  EXPECT_EQ(object.calls, std::vector<std::string>{"create"});
  EXPECT_EQ(dynamic_cast<IQkOutOfProcObj*>(info), nullptr);
  info->Release();
  IQkReadFileClass* cls = nullptr;
  ASSERT_EQ(QkFio_CreateSurrogateObject(&reg_, &r, qk_iid<IQkReadFileClass>(), nullptr, reinterpret_cast<void**>(&cls)),
            S_OK);
  // Count and name come from the initialisation, which is completed before the class is created.
  // The leading "create" is that of the information object.
  EXPECT_EQ(object.calls, (std::vector<std::string>{"create", "init 85 Unspecified", "end", "create"}));
  auto* wrapped = dynamic_cast<IQkOutOfProcObj*>(cls);
  ASSERT_NE(wrapped, nullptr);
  BOOL direct = FALSE;
  wrapped->GetDirectAccess(&direct);
  EXPECT_EQ(direct, -1);  // a native library reaches this process's memory
  GUID id{};
  EXPECT_EQ(cls->GetClassID(&id), S_OK);
  EXPECT_EQ(id, (GUID{0x51, 0, 0, {}}));
  // Returned before the process is killed and the registry emptied.
  cls->Release();
  kill(pid_t(pid), SIGKILL);
  QkFio_SurrogateRegistry_Release(&reg_);  // revokes: the double's references all returned
  // TearDown releases the registry once more, so it is set up afresh to make that second release
  // valid.
  QkFio_SurrogateRegistry_Create(&reg_);
  EXPECT_EQ(object.refs.load(), 0);
}

TEST_F(SurrogateStart, RefusedConnectionTerminatesTheProcess) {
  FakeSurrogate object;
  // The object is registered but refuses to create an instance. Start returns this very error.
  object.create = E_ACCESSDENIED;
  DWORD pid = 0;
  EXPECT_EQ(Start(&object, 0, &pid), E_ACCESSDENIED);
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(reg_.entries[0].processId, 0u);  // claimed, no process: the next request starts anew
  EXPECT_TRUE(Gone(pid));                     // terminated and reaped
}
