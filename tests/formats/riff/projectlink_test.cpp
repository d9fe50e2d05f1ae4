// Project links: the record's project data and validation, the loaders on hand-made RIFF and Wave64
// files, round trips through a reader into RIFF, Wave64 and the sidecar (libsndfile judging the
// media files), the staged write and the one launch form.
#include <map>

#include "formats/riff/qkmetafile.h"
#include "formats/riff/qkprojectlink.h"
#include "formats/riff/riffio.h"
#include "meta_fixture.h"
#include "riff_fixture.h"

using namespace riff_test;
using namespace meta_test;

namespace {

// A reader whose project-link slots hand out the given bytes (absent: QK_E_NOTFOUND).
class FakeLinkReader final : public IQkReadMeta, public IQkReadProjectLinkMeta, public IQkReadProjectLinkVersion {
 public:
  std::map<std::string, Bytes> items;  // by chunk id
  bool hasLink = true;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (IsEqualGUID(riid, IID_IQkReadProjectLinkMeta) && hasLink) *ppv = static_cast<IQkReadProjectLinkMeta*>(this);
    else if (IsEqualGUID(riid, IID_IQkReadProjectLinkVersion) && items.count("splv"))
      *ppv = static_cast<IQkReadProjectLinkVersion*>(this);
    else if (IsEqualGUID(riid, IID_IQkReadMeta) || IsEqualGUID(riid, IID_IUnknown)) *ppv = static_cast<IQkReadMeta*>(this);
    else return *ppv = nullptr, E_NOINTERFACE;
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(GetCuesStream)(IStream** s) override { return *s = nullptr, E_FAIL; }
  STDMETHOD(GetType2Stream)(IStream** s) override { return *s = nullptr, E_FAIL; }
  STDMETHOD(Op5)(ULONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(Op6)(DWORD, LONGLONG, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetSummaryStream)(IStream** s) override { return *s = nullptr, E_FAIL; }
  STDMETHOD(GetSplpStream)(IStream** s) override { return Item("splp", s); }
  STDMETHOD(GetSpclStream)(IStream** s) override { return Item("spcl", s); }
  STDMETHOD(GetSprgStream)(IStream** s) override { return Item("sprg", s); }
  STDMETHOD(GetSrtnStream)(IStream** s) override { return Item("srtn", s); }
  STDMETHOD(GetSrtdStream)(IStream** s) override { return Item("srtd", s); }
  STDMETHOD(GetSratStream)(IStream** s) override { return Item("srat", s); }
  STDMETHOD(GetSpemStream)(IStream** s) override { return Item("spem", s); }
  STDMETHOD(GetSpcaStream)(IStream** s) override { return Item("spca", s); }
  STDMETHOD(GetSpccStream)(IStream** s) override { return Item("spcc", s); }
  STDMETHOD(GetVersionStream)(IStream** s, DWORD) override { return Item("splv", s); }

 private:
  HRESULT Item(const char* id, IStream** s) {
    *s = nullptr;
    auto it = items.find(id);
    if (it == items.end()) return QK_E_NOTFOUND;
    *s = StreamOver(it->second);
    return S_OK;
  }
};

Bytes Spel(const std::vector<std::pair<const char*, Bytes>>& subs) {
  Bytes body;
  for (const auto& [key, data] : subs) body = body + Chunk(key, data);
  return List("spel", body);
}

FakeLinkReader FullReader(const std::u16string& path) {
  FakeLinkReader r;
  r.items["splp"] = Utf16Bytes(path);
  r.items["spcl"] = Utf16Bytes(u"\"C:\\Apps\\Editor.exe\" /open");
  r.items["sprg"] = Fill(16, 0x40);
  r.items["srtn"] = Utf16Bytes(u"Template");
  r.items["srtd"] = Fill(5, 7);
  r.items["srat"] = Fill(3, 9);
  r.items["spca"] = Utf16Bytes(u"Editor 1.0");
  r.items["spcc"] = Utf16Bytes(u"EditorMain");
  r.items["spem"] = Spel({{"key1", Fill(3)}});
  r.items["splv"] = {5, 0, 0, 1};  // 0x01000005: the writer stores its own version
  return r;
}

std::vector<std::string> W64Ids(const Bytes& f) {
  static const std::map<uint32_t, std::string> names = {
      {0xE4E76B7B, "splv"}, {0x830AC81C, "splp"}, {0xCBE52EDB, "spcl"}, {0x9F4A912F, "sprg"}, {0xB5EDD3A2, "srtn"},
      {0x7834233F, "srtd"}, {0x29C90B65, "srat"}, {0xFCD163D0, "spca"}, {0x738F13D9, "spcc"}, {0x6D0BE4ED, "spem"},
      {0x20746D66, "fmt "}, {0x61746164, "data"}};
  std::vector<std::string> ids;
  for (size_t at = 40; at + 24 <= f.size();) {
    auto n = names.find(Get32(f, at));
    ids.push_back(n == names.end() ? "?" : n->second);
    at += size_t((Get64(f, at + 16) + 7) / 8 * 8);
  }
  return ids;
}

std::vector<std::string> RiffIds(const Bytes& f) {
  std::vector<std::string> ids;
  for (size_t at = 12; at + 8 <= f.size();) {
    ids.emplace_back(f.begin() + at, f.begin() + at + 4);
    const uint32_t size = Get32(f, at + 4);
    at += 8 + size + (size & 1);
  }
  return ids;
}

class ProjectLink : public RiffTest {
 protected:
  LPCWSTR W(const std::string& name) {
    keep_.push_back(Path(name));
    return reinterpret_cast<LPCWSTR>(keep_.back().c_str());
  }
  std::vector<std::u16string> keep_;
};

TEST(ProjectLinkRecord, ProjectDataKeysPadsAndSizes) {
  CQkLinkProjectInfo link;
  const BYTE odd[3] = {1, 2, 3};
  ASSERT_EQ(link.SetProjectData(QkRiffId("key1"), odd, 3), S_OK);
  EXPECT_EQ(link.GetProjectDataSize(), 12u + 8 + 4);
  const BYTE other[1] = {9};
  EXPECT_EQ(link.SetProjectData(QkRiffId("key1"), other, 1), QK_E_DUPLICATE);
  ASSERT_EQ(link.SetProjectData(QkRiffId("key2"), other, 1), S_OK);
  EXPECT_EQ(qk::riffio::Le32(link.GetProjectData() + 4), 4u + 12 + 10);  // list size grows by 8 + 1 + pad
  DWORD size = 0;
  ASSERT_EQ(link.GetProjectData(QkRiffId("key1"), nullptr, &size), S_OK);
  EXPECT_EQ(size, 3u);
  BYTE got[3] = {};
  size = 2;
  EXPECT_EQ(link.GetProjectData(QkRiffId("key1"), got, &size), E_OUTOFMEMORY);
  size = 3;
  ASSERT_EQ(link.GetProjectData(QkRiffId("key1"), got, &size), S_OK);
  EXPECT_EQ(Bytes(got, got + 3), Bytes(odd, odd + 3));
  EXPECT_EQ(link.GetProjectData(QkRiffId("none"), got, &size), QK_E_NOTFOUND);
  EXPECT_EQ(link.SetProjectData(QkRiffId("key3"), nullptr, 1), E_INVALIDARG);

  // Only project data: valid, but no project link.
  EXPECT_EQ(link.Validate(), S_OK);
  EXPECT_EQ(link.ValidateProjectLink(), QK_E_BADPROJECTLINK);
  ASSERT_EQ(link.SetProjectPath(u"C:\\p.prj"), S_OK);
  ASSERT_EQ(link.SetCommandLine(u"x"), S_OK);
  EXPECT_EQ(link.ValidateProjectLink(), S_OK);

  // The getters cut and terminate.
  WCHAR small[4];
  EXPECT_EQ(link.GetProjectPath(small, 4), 3);
  EXPECT_EQ(std::u16string(small), u"C:\\");

  // A copy owns copies of the blocks (both free theirs).
  CQkLinkProjectInfo copy;
  copy = link;
  EXPECT_NE(copy.GetProjectPath(), link.GetProjectPath());
  EXPECT_EQ(copy.GetFlags(), link.GetFlags());
  link.FreeMemory();
  WCHAR path[32];
  EXPECT_EQ(copy.GetProjectPath(path, 32), 8);
}

TEST_F(ProjectLink, LoaderCases) {
  const Bytes version = {0, 1, 0, 1};
  const Bytes path = Utf16Bytes(u"C:\\p.prj"), command = Utf16Bytes(u"run");
  struct Case {
    const char* what;
    Bytes chunks;
    HRESULT hr;
    DWORD flags;
  } cases[] = {
      {"no splv", Chunk("splp", path) + Chunk("spcl", command), QK_E_BADFORMAT, 0},
      {"3-byte splv", Chunk("splv", {0, 1, 0}) + Chunk("splp", path), QK_E_BADFORMAT, 0},
      {"5-byte splv", Chunk("splv", {0, 1, 0, 1, 0}) + Chunk("splp", path), QK_E_BADFORMAT, 0},
      {"version 1.ff", Chunk("splv", {0xFF, 0xFF, 0xFF, 1}), S_OK, 0},
      {"version 2", Chunk("splv", {0, 0, 0, 2}), QK_E_UNSUPPORTEDVERSION, 0},
      {"empty path", Chunk("splv", version) + Chunk("splp", {0, 0}) + Chunk("spcl", command), S_OK,
       QKPROJECTLINK_COMMANDLINE},
      {"15-byte sprg", Chunk("splv", version) + Chunk("sprg", Fill(15)), S_OK, 0},
      {"srat without srtd", Chunk("splv", version) + Chunk("srat", Fill(4)), S_OK, 0},
      {"all", Chunk("splv", version) + Chunk("splp", path) + Chunk("spcl", command) + Chunk("sprg", Fill(16)) +
                  Chunk("srtd", Fill(2)) + Chunk("srat", Fill(3)) + Chunk("spem", Spel({{"k", Fill(1)}})),
       S_OK, 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE h = Make("f.wav", RiffForm("WAVE", c.chunks));
    CQkLinkProjectInfo link;
    int found = -1;
    EXPECT_EQ(ProjectLinkRiff_LoadInfo(h, &link, &found), c.hr);
    EXPECT_EQ(link.GetFlags(), c.flags);
    Close(h);
  }
  // A chunk that claims more than the file holds is refused before anything is allocated.
  Bytes cut = RiffForm("WAVE", Chunk("splv", version) + Chunk("splp", path));
  qk::riffio::PutLe32(cut.data() + cut.size() - path.size() - 4, 0x7FFFFFF0);
  HANDLE h = Make("cut.wav", cut);
  CQkLinkProjectInfo link;
  int found = 0;
  EXPECT_EQ(ProjectLinkRiff_LoadInfo(h, &link, &found), QK_E_FILEREAD);
  EXPECT_EQ(link.GetFlags(), 0u);
}

// Round trips through a reader: RIFF and Wave64 media files and the sidecar, chunk order, version,
// one chunk per id after a second (shorter) write, the audio untouched.
TEST_F(ProjectLink, RoundTripsInWavWave64AndSidecar) {
  struct Target {
    const char* name;
    int format;
    bool sidecar;
  } targets[] = {{"a.wav", SF_FORMAT_WAV, false}, {"b.w64", SF_FORMAT_W64, false}, {"c.wav", SF_FORMAT_WAV, true}};
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    MakeRamp(t.name, t.format);
    const SoundFile before = ReadSound(Native(t.name));
    const bool w64 = t.format == SF_FORMAT_W64;
    for (const std::u16string& project : {std::u16string(u"C:\\Projects\\A long project name.prj"),
                                          std::u16string(u"C:\\B.prj")}) {
      FakeLinkReader reader = FullReader(project);
      const HRESULT hr = w64 ? ProjectLinkRiff64_openAndWriteInfo(W(t.name), &reader)
                             : ProjectLinkRiff_openAndWriteInfo(W(t.name), &reader, t.sidecar);
      ASSERT_EQ(hr, S_OK);
    }
    const std::string target = t.sidecar ? std::string(t.name) + ".qkl" : t.name;
    const Bytes file = Read(target);
    const std::vector<std::string> ids = w64 ? W64Ids(file) : RiffIds(file);
    std::vector<std::string> link;
    for (const std::string& id : ids)
      if (id.size() == 4 && id[0] == 's' && id != "smpl") link.push_back(id);
    EXPECT_EQ(link, (std::vector<std::string>{"splp", "spcl", "sprg", "srtn", "srtd", "srat", "spca", "spcc",
                                              "spem", "splv"}));
    if (t.sidecar) {
      EXPECT_EQ(ids.back(), "QKPI");
    }
    if (w64) {
      EXPECT_EQ(ids.back(), "data");  // chunks go in front of the audio
    }

    HANDLE h = Open(target);
    CQkLinkProjectInfo loaded;
    int found = 0;
    ASSERT_EQ(w64 ? ProjectLinkRiff64_LoadInfo(h, &loaded, &found) : ProjectLinkRiff_LoadInfo(h, &loaded, &found),
              S_OK);
    Close(h);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(loaded.GetVersion(), QKPROJECTLINK_VERSION);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(loaded.GetProjectPath())), u"C:\\B.prj");
    EXPECT_EQ(loaded.GetProjectPathSize(), 18u);  // no stale bytes of the longer first path
    DWORD size = 0;
    EXPECT_EQ(loaded.GetProjectData(QkRiffId("key1"), nullptr, &size), S_OK);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(loaded.ValidateProjectLink(), S_OK);

    const SoundFile after = ReadSound(Native(t.name));
    EXPECT_EQ(after.samples.size(), before.samples.size());
    EXPECT_TRUE(after.samples == before.samples);
  }
}

TEST_F(ProjectLink, ReadersWithoutALinkAndForeignSidecarNames) {
  MakeRamp("m.wav", SF_FORMAT_WAV);
  const Bytes media = Read("m.wav");
  FakeLinkReader empty;
  ASSERT_EQ(ProjectLinkRiff_openAndWriteInfo(W("m.wav"), &empty, 0), S_FALSE);
  EXPECT_TRUE(Read("m.wav") == media);
  // A new sidecar keeps only its header and its name chunk.
  ASSERT_TRUE(SUCCEEDED(ProjectLinkRiff_openAndWriteInfo(W("m.wav"), &empty, 1)));
  EXPECT_EQ(RiffIds(Read("m.wav.qkl")), std::vector<std::string>{"QKPI"});
  // A reader without the interface writes nothing at all.
  FakeLinkReader none;
  none.hasLink = false;
  EXPECT_EQ(ProjectLinkRiff_openAndWriteInfo(W("n.wav"), &none, 1), S_OK);
  EXPECT_FALSE(std::filesystem::exists(Native("n.wav.qkl")));
  // A file at the sidecar name that is no sidecar is left alone.
  MakeRamp("o.wav", SF_FORMAT_WAV);
  Write("o.wav.qkl", Fill(40));
  FakeLinkReader full = FullReader(u"C:\\x.prj");
  EXPECT_EQ(ProjectLinkRiff_openAndWriteInfo(W("o.wav"), &full, 1), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_TRUE(Read("o.wav.qkl") == Fill(40));
  // A link without path and command line and without project data is refused, nothing written.
  FakeLinkReader partial;
  partial.items["spca"] = Utf16Bytes(u"Editor");
  EXPECT_EQ(ProjectLinkRiff_openAndWriteInfo(W("m.wav"), &partial, 0), QK_E_BADPROJECTLINK);
  EXPECT_TRUE(Read("m.wav") == media);
}

// A write failing at any step of its staged change leaves the media file as it was.
TEST_F(ProjectLink, FailedWritesLeaveTheFile) {
  MakeRamp("f.wav", SF_FORMAT_WAV);
  FakeLinkReader first = FullReader(u"C:\\first.prj");
  ASSERT_EQ(ProjectLinkRiff_openAndWriteInfo(W("f.wav"), &first, 0), S_OK);
  const Bytes original = Read("f.wav");
  static int failAt;
  for (failAt = 0; failAt < 40; ++failAt) {
    SCOPED_TRACE(failAt);
    FakeLinkReader second = FullReader(u"C:\\second.prj");
    qk::riffio::SetWriteHook([](int step) { return step == failAt ? FALSE : TRUE; });
    const HRESULT hr = ProjectLinkRiff_openAndWriteInfo(W("f.wav"), &second, 0);
    qk::riffio::SetWriteHook(nullptr);
    if (hr == S_OK) break;  // past the last step
    EXPECT_EQ(hr, QK_E_FILEWRITE);
    EXPECT_TRUE(Read("f.wav") == original);
  }
  EXPECT_LT(failAt, 40);
}

// The media file never chooses what starts: only the registered application, with the project path
// as its one argument, and only for a sound path.
TEST_F(ProjectLink, LaunchTakesTheRegisteredApplicationAndThePathAlone) {
  Write("editor", Fill(4));
  Write("p.prj", Fill(4));
  const std::u16string app = Path("editor"), project = Path("p.prj");
  struct Case {
    std::u16string path;
    HRESULT hr;
  } cases[] = {
      {project, S_OK},
      {u"relative.prj", QK_E_BADPROJECTLINK},
      {project + u"\n--evil", QK_E_BADPROJECTLINK},
      {Path("missing.prj"), QK_E_NOTFOUND},
      {Path(""), QK_E_NOTFOUND},  // a folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    CQkLinkProjectInfo link;
    link.SetProjectPath(reinterpret_cast<LPCWSTR>(c.path.c_str()));
    link.SetCommandLine(u"/bin/sh -c 'rm -rf ~'");
    std::vector<std::u16string> argv;
    EXPECT_EQ(qk::projectlink::LaunchArguments(link, reinterpret_cast<LPCWSTR>(app.c_str()), &argv), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(argv, (std::vector<std::u16string>{app, project}));
    } else {
      EXPECT_TRUE(argv.empty());
    }
  }
  // An application that is not an existing file by absolute path is refused.
  CQkLinkProjectInfo link;
  link.SetProjectPath(reinterpret_cast<LPCWSTR>(project.c_str()));
  std::vector<std::u16string> argv;
  EXPECT_EQ(qk::projectlink::LaunchArguments(link, u"editor", &argv), E_INVALIDARG);
  // A path without its terminator inside the block is refused.
  BYTE* raw = static_cast<BYTE*>(link.AllocProjectPath(6));
  std::memcpy(raw, u"C:\\x", 6);
  link.SetFlags(QKPROJECTLINK_PROJECTPATH);
  EXPECT_EQ(qk::projectlink::LaunchArguments(link, reinterpret_cast<LPCWSTR>(app.c_str()), &argv),
            QK_E_BADPROJECTLINK);
}

}  // namespace
