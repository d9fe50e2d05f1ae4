// Audio CD tracks of the storage over track files written by data/cd/make_cda.py, and the
// CD-title lookup against a scripted lookup service registered for the process.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_text.h"
#include "base/qkerrorhandler.h"
#include "base/qkmsgbox.h"
#include "base/qkresult.h"
#include "ui/explorer/qkexpcd.h"
#include "ui/explorer/qkfsstorage.h"

namespace {

using u16 = std::u16string;

// ---- a scripted lookup service -----------------------------------------------------------------
struct CdScript {
  LONG match = 3;              // answer of the TOC lookup
  HRESULT lookupResult = S_OK;
  HRESULT clientResult = S_OK;
  u16 album = u"Album", albumArtist = u"Band";
  // The empty artist of the second track makes the listing fall back to albumArtist, so that its
  // row shows "Band".
  std::vector<std::pair<u16, u16>> tracks = {{u"Song A", u"Singer"}, {u"Song B", u""}};
  // What the service was asked.
  int created = 0, lookups = 0, details = 0;
  // Starts at 0, so that the 1 expected after a lookup can only come from a SetSetting call.
  LONG optionSetting = 0;
  u16 toc, clientId, clientTag, clientVersion;
  HWND initWindow = nullptr;
};
// The mocks are created through the registered factory and get no pointer to the fixture, so they
// reach the script here. It is set at the end of SetUp and cleared in TearDown; a mock method that
// reads the script outside that span would dereference null.
CdScript* g_cd = nullptr;

// Reference counting shared by the mocks below. The count starts at 1 for the creator and is a
// plain integer without interlocking, so a mock must stay on one thread. QueryInterface knows just
// IUnknown and the one interface Itf.
template <class Itf>
class CdUnknown : public Itf {
 public:
  LONG refs = 1;
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == qk_iid<Itf>()) {
      *out = static_cast<Itf*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ULONG(++refs); }
  STDMETHOD_(ULONG, Release)() override {
    // The new count is copied first because refs is gone once delete has run.
    const LONG n = --refs;
    if (n == 0) delete this;
    return ULONG(n);
  }
  // The delete happens in this base class, so the destructor must be virtual for the strings of a
  // MockTrack to be freed.
  virtual ~CdUnknown() = default;
};

class MockTrack final : public CdUnknown<IQkCdTrack> {
 public:
  u16 title, artist;
  // The comma operator stores the new string and then yields S_OK. Each call allocates a fresh
  // BSTR, which the caller has to free with SysFreeString.
  STDMETHOD(GetTitle)(BSTR* t) override { return *t = SysAllocString(title.c_str()), S_OK; }
  STDMETHOD(GetArtist)(BSTR* a) override { return *a = SysAllocString(artist.c_str()), S_OK; }
};

class MockDisc final : public CdUnknown<IQkCdDisc> {
 public:
  STDMETHOD(GetTitle)(BSTR* t) override { return *t = SysAllocString(g_cd->album.c_str()), S_OK; }
  STDMETHOD(GetArtist)(BSTR* a) override { return *a = SysAllocString(g_cd->albumArtist.c_str()), S_OK; }
  STDMETHOD(GetTrackCount)(LONG* n) override { return *n = LONG(g_cd->tracks.size()), S_OK; }
  STDMETHOD(GetTrack)(LONG number, IQkCdTrack** out) override {
    // Track numbers are 1-based: with two tracks, 1 and 2 are answered while 0 and 3 give
    // E_INVALIDARG. Zero needs its own test because it would pass the size comparison and then
    // wrap in number - 1.
    if (number < 1 || size_t(number) > g_cd->tracks.size()) return E_INVALIDARG;
    // The reference from construction passes to the caller, whose Release deletes the track.
    auto* t = new MockTrack;
    t->title = g_cd->tracks[size_t(number) - 1].first;
    t->artist = g_cd->tracks[size_t(number) - 1].second;
    *out = t;
    return S_OK;
  }
};

class MockOptions final : public CdUnknown<IQkCdLookupOptions> {
 public:
  STDMETHOD(SetSetting)(LONG value) override { return g_cd->optionSetting = value, S_OK; }
};

class MockService final : public CdUnknown<IQkCdTitleLookup> {
 public:
  STDMETHOD(SetClientInfo)(BSTR id, BSTR tag, BSTR version, BSTR) override {
    // A null BSTR is recorded as an empty string, so a test that expects u"" cannot tell null from
    // empty.
    g_cd->clientId = id ? id : u"", g_cd->clientTag = tag ? tag : u"", g_cd->clientVersion = version ? version : u"";
    return g_cd->clientResult;
  }
  STDMETHOD(Initialize)(HWND owner, DWORD) override { return g_cd->initWindow = owner, S_OK; }
  STDMETHOD(SetOptions)(DWORD) override { return S_OK; }
  STDMETHOD(GetStatus)(DWORD, LONG* v) override { return *v = 1, S_OK; }
  STDMETHOD(GetOptions)(IQkCdLookupOptions** o) override { return *o = new MockOptions, S_OK; }
  // The match is written even when lookupResult is a failure, so the two can be scripted
  // independently.
  STDMETHOD(LookupToc)(BSTR toc, DWORD, LONG* match) override {
    ++g_cd->lookups;
    g_cd->toc = toc ? toc : u"";
    *match = g_cd->match;
    return g_cd->lookupResult;
  }
  STDMETHOD(GetMatchedDisc)(IQkCdDisc** d) override { return *d = new MockDisc, S_OK; }
  // Candidates are not scripted: this and the next two methods hand out null, so a disc can only
  // come from GetMatchedDisc.
  STDMETHOD(GetCandidates)(IQkCdCandidates** c) override { return *c = nullptr, E_NOTIMPL; }
  STDMETHOD(ChooseCandidate)(IQkCdCandidates*, IQkCdCandidate** c) override { return *c = nullptr, S_FALSE; }
  STDMETHOD(CandidateToDisc)(IQkCdCandidate*, IQkCdDisc** d) override { return *d = nullptr, E_NOTIMPL; }
  STDMETHOD(FetchDiscDetails)(IQkCdDisc*, DWORD) override { return ++g_cd->details, S_OK; }
  STDMETHOD(ExtendedSearch)(BSTR, DWORD, LONG* v) override { return *v = 1, S_OK; }
};

class MockFactory final : public CdUnknown<IClassFactory> {
 public:
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** out) override {
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Counted before the interface is asked for, so a creation with an unsupported iid counts too.
    ++g_cd->created;
    auto* s = new MockService;
    const HRESULT hr = s->QueryInterface(iid, out);
    // The service starts with one reference and a successful QueryInterface makes it two; this
    // leaves the one held by out. If QueryInterface failed, the count falls to 0 and the service
    // deletes itself.
    s->Release();
    return hr;
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};

// Prompts shown, in order.
std::vector<u16> g_cdPrompts;
// Answers IDOK in place of a user, so that a test can check the recorded texts afterwards.
int RecordCdPrompt(DWORD, HWND, LPCWSTR text, LPCWSTR, UINT) {
  g_cdPrompts.push_back(text ? text : u"");
  return IDOK;
}

class CdTracks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/qkexpcd_" + std::to_string(getpid()) + "_XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs the writable buffer, and dir_ can
    // take the name only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* name : {"Track01.cda", "Track02.cda"}) {
      std::filesystem::copy_file(std::string(QK_CD_FIXTURES) + "/" + name, dir_ + "/" + name);
      // The mode matters: a drive holding a writable .cda file is listed as an ordinary folder, as
      // the case with Track09.cda shows.
      ReadOnly(name);
    }
    QkList_CreateExZ(&rows_, sizeof(void*), 16, 16, QKLIST_HEAPITEMS);
    QkList_CreateExZ(&drives_, sizeof(void*), 4, 4, QKLIST_HEAPITEMS);
    const u16 path = Drive();
    // The length passed includes the terminating zero, hence size() + 1.
    QkExpStorage_AddRow(drives_, -1, 0, EXPROW_TYPE_CDDRIVE, 0, 0, path.c_str(), int(path.size() + 1), nullptr, 0);
    qk::CdLookupResetForTests();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    QkMsgBoxSetAppData(nullptr, nullptr, u"CD Test");
    QkMsgBoxSetHook(RecordCdPrompt, 0);
    g_cdPrompts.clear();
    g_cd = &script_;
  }
  void TearDown() override {
    // Registering null withdraws the factory, so the next test starts without a service.
    QkPlat_RegisterClassObject(CLSID_QkCdTitleLookup, nullptr);
    QkMsgBoxSetHook(nullptr, 0);
    qk::CdLookupResetForTests();
    if (storage_) storage_->Release();
    QkList_Destroy(rows_);
    QkList_Destroy(drives_);
    // Cleared only after the storage and the lookup settings have been let go, so a mock reached
    // during their release still finds the script.
    g_cd = nullptr;
    CoUninitialize();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(dir_, ec);
  }
  void ReadOnly(const std::string& name) const { chmod((dir_ + "/" + name).c_str(), 0444); }
  void Add(const std::string& name, const std::string& bytes) const {
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // the mode changes.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    ReadOnly(name);
  }
  u16 Drive() const { return qktest::FromNativePath(dir_); }
  // A storage made with the lookup on (flag 0x1) or off.
  CExpStorageFS* Storage(DWORD flags, LPCWSTR id = nullptr, LPCWSTR tag = nullptr) {
    _initexpstorage init{};
    init.flags = flags;
    init.lookupClientId = id;
    init.lookupClientTag = tag;
    storage_ = static_cast<CExpStorageFS*>(GetCExpStorageFS(nullptr, 0, &init));
    storage_->AddRef();
    return storage_;
  }
  void RegisterService() {
    auto* f = new MockFactory;
    ASSERT_EQ(QkPlat_RegisterClassObject(CLSID_QkCdTitleLookup, f), S_OK);
    f->Release();
  }
  // Sends one request for the drive in row 0 and returns its 64-bit answer. For EXPS_GETCDTITLES
  // that answer is a pointer, which the callers cast back.
  ULONGLONG Ask(DWORD code) {
    _EXPMSG m{};
    m.code = code;
    m.rows = drives_;
    m.index = 0;
    EXPECT_EQ(storage_->Message(&m), S_OK);
    return m.answer;
  }
  // Each row is one string with tabs between its columns: number and title, start, length, artist,
  // album.
  std::vector<u16> Texts() const {
    std::vector<u16> t;
    for (INT i = 0; i < rows_->itemCount; ++i) t.push_back(ExpRow_Text(reinterpret_cast<_exprow**>(rows_->items)[i]));
    return t;
  }
  _exprow* Row(INT i) const { return reinterpret_cast<_exprow**>(rows_->items)[i]; }

  std::string dir_;
  tQKLIST* rows_ = nullptr;
  tQKLIST* drives_ = nullptr;
  CExpStorageFS* storage_ = nullptr;
  CdScript script_;
};

constexpr DWORD kDiscId = 0x2A0B1C03;

TEST_F(CdTracks, TrackFilesGiveRowsWithStartAndLength) {
  Storage(0);
  ASSERT_EQ(QkExpStorage_ListCdTracks(storage_, rows_, Drive().c_str()), EXPLIST_CDTRACKS);
  // Times read minutes:seconds.frames at 75 frames a second. Start 150 is 2 seconds, and length
  // 13537 is 180 * 75 + 37, so 03:00.37. The second track starts at 150 + 13537 = 13687, which is
  // 03:02.37.
  EXPECT_EQ(Texts(), (std::vector<u16>{u"01\t00:02.00\t03:00.37\t\t", u"02\t03:02.37\t01:00.00\t\t"}));
  const _exprow* first = Row(0);
  EXPECT_EQ(first->type, DWORD(EXPROW_TYPE_CDTRACK));
  EXPECT_EQ(first->extra, 1u);
  // The length in frames sits in the high half and the start frame in the low half.
  EXPECT_EQ(first->value1, (ULONGLONG(13537) << 32) | 150);
  EXPECT_EQ(first->value2, kDiscId);
  EXPECT_EQ(first->icon, QkExpStorage_OwnIcon(storage_, EXPICON_CDTRACK));
  EXPECT_TRUE(first->flags & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(u16(ExpRow_Name(first)), u"Track01.cda");

  // A track file that cannot be read still gives a row: the running number, the file name.
  QkList_DeleteList(rows_, 0, -1, TRUE);
  // Read-only like the others, so the drive still counts as a CD and only the content of the file
  // is bad.
  Add("Track03.cda", "not a track");
  ASSERT_EQ(QkExpStorage_ListCdTracks(storage_, rows_, Drive().c_str()), EXPLIST_CDTRACKS);
  ASSERT_EQ(rows_->itemCount, 3);
  EXPECT_EQ(Texts()[2], u"03 Track03.cda\t\t\t\t");
  EXPECT_EQ(Row(2)->extra, 3u);
  EXPECT_EQ(Row(2)->value1, 0u);
}

// Either file alone is enough to lose the CD listing: a read-only file of another type, or a
// writable .cda file. The function then answers 0 and adds no rows, although the two good tracks
// are still there.
TEST_F(CdTracks, DriveWithOtherFilesIsAFolder) {
  Storage(0);
  struct Case {
    const char* name;
    bool readOnly;
  } cases[] = {{"notes.txt", true}, {"Track09.cda", false}};
  for (const Case& c : cases) {
    std::ofstream(dir_ + "/" + c.name) << "x";
    if (c.readOnly) ReadOnly(c.name);
    EXPECT_EQ(QkExpStorage_ListCdTracks(storage_, rows_, Drive().c_str()), 0) << c.name;
    EXPECT_EQ(rows_->itemCount, 0);
    // Listing the drive row gives files then.
    _EXPMSG m{};
    m.code = EXPS_LISTCHILDREN;
    m.rows = drives_;
    m.first = const_cast<LPWSTR>(ExpRow_Name(reinterpret_cast<_exprow**>(drives_->items)[0]));
    // The request takes its target list in fourth and reports the kind of listing in index.
    m.fourth = reinterpret_cast<ULONG_PTR>(rows_);
    storage_->Message(&m);
    EXPECT_EQ(m.index, EXPLIST_FILES);
    QkList_DeleteList(rows_, 0, -1, TRUE);
    chmod((dir_ + "/" + c.name).c_str(), 0644);
    // Removed so that the next case is judged by its own file alone.
    std::filesystem::remove(dir_ + "/" + c.name);
  }
  // An empty drive has no tracks either.
  const std::string empty = dir_ + "/empty";
  mkdir(empty.c_str(), 0755);
  EXPECT_EQ(QkExpStorage_ListCdTracks(storage_, rows_, qktest::FromNativePath(empty).c_str()), 0);
}

TEST_F(CdTracks, LookupStoresTitlesAndSkipsAKnownDisc) {
  RegisterService();
  Storage(0x1, u"1234567", u"0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(Ask(EXPS_CDLOOKUP), 1u);
  EXPECT_EQ(script_.lookups, 1);
  // The start frames of both tracks, then the end of the last one: track 2 lasts 01:00.00, or 4500
  // frames, and 13687 + 4500 = 18187.
  EXPECT_EQ(script_.toc, u"150 13687 18187");
  EXPECT_EQ(script_.clientId, u"1234567");
  EXPECT_EQ(script_.clientTag, u"0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(script_.clientVersion, u"2");
  EXPECT_EQ(script_.details, 0);  // a plain lookup fetches no details
  EXPECT_EQ(script_.optionSetting, 1);

  const auto* t = reinterpret_cast<const _expcdtitles*>(Ask(EXPS_GETCDTITLES));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->discId, kDiscId);
  // One slot more than there are tracks: slot 0 holds the album title, slots 1 and 2 the track
  // titles.
  EXPECT_EQ(t->capacity, 3u);
  EXPECT_EQ(u16(t->toc), u"150 13687 18187");

  // The listing now carries the titles; a track without artist takes the album's.
  ASSERT_EQ(QkExpStorage_ListCdTracks(storage_, rows_, Drive().c_str()), EXPLIST_CDTRACKS);
  EXPECT_EQ(Texts(), (std::vector<u16>{u"01 Song A\t00:02.00\t03:00.37\tSinger\tAlbum",
                                       u"02 Song B\t03:02.37\t01:00.00\tBand\tAlbum"}));

  // The same disc again: no lookup, answer 0; forced: looked up again with details.
  EXPECT_EQ(Ask(EXPS_CDLOOKUP), 0u);
  EXPECT_EQ(script_.lookups, 1);
  EXPECT_EQ(Ask(EXPS_CDLOOKUPFORCED), 1u);
  EXPECT_EQ(script_.lookups, 2);
  EXPECT_EQ(script_.details, 1);

  BSTR title = nullptr, artist = nullptr, album = nullptr;
  EXPECT_EQ(QkExpStorage_GetCdTrackTitles(storage_, kDiscId, 1, &title, &artist, &album), S_OK);
  EXPECT_EQ(u16(title), u"Song A");
  EXPECT_EQ(u16(artist), u"Singer");
  EXPECT_EQ(u16(album), u"Album");
  SysFreeString(title), SysFreeString(artist), SysFreeString(album);
  // Slots run from 0 to 2, so track 3 is out of range and an error. A disc id other than the
  // stored one gives S_FALSE instead, and so does 0, the id found in an empty title table.
  EXPECT_EQ(QkExpStorage_GetCdTrackTitles(storage_, kDiscId, 3, &title, nullptr, nullptr), E_UNEXPECTED);
  EXPECT_EQ(QkExpStorage_GetCdTrackTitles(storage_, kDiscId + 1, 1, &title, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(QkExpStorage_GetCdTrackTitles(storage_, 0, 1, &title, nullptr, nullptr), S_FALSE);
}

TEST_F(CdTracks, DiscWithMoreThanAHundredTracksKeepsTheFirstHundred) {
  RegisterService();
  Storage(0x1, u"1234567");
  script_.tracks.clear();
  // FromNativePath serves here just to turn the digits into UTF-16.
  for (int n = 1; n <= 120; ++n) script_.tracks.push_back({u"T" + qktest::FromNativePath(std::to_string(n)), u""});
  EXPECT_EQ(Ask(EXPS_CDLOOKUP), 1u);
  const auto* t = reinterpret_cast<const _expcdtitles*>(Ask(EXPS_GETCDTITLES));
  // The first 100 tracks plus the album in slot 0 make 101; T101 to T120 are dropped.
  ASSERT_EQ(t->capacity, 101u);
  EXPECT_EQ(u16(t->titles[100]), u"T100");
  EXPECT_EQ(u16(t->titles[1]), u"T1");
  EXPECT_EQ(u16(t->titles[0]), u"Album");
}

TEST_F(CdTracks, ServiceErrorsBecomeLibraryCodesWithTheirTexts) {
  struct Case {
    DWORD code;
    HRESULT hr;
    const char16_t* text;
  } cases[] = {
      {0x82FA0001, E_OUTOFMEMORY, u"Couldn't allocate memory"},
      {0x82FA0008, QK_E_NOCONNECTION, u"CDDB server can't be found"},
      {0x82FA0024, QK_E_NETREAD, u"Timed-out waiting for data from server"},
      {0x82FA0023, QK_E_CANCELLED, u"Command cancelled before completion"},
      {0x82FB0001, QK_E_RESOURCEINUSE, u"Handle is taken"},
      {0x82FB0066, E_FAIL, u"Disc query limit reached"},
      {0x82FC000B, QK_E_BUSY, u"The application or Control has been disabled"},
      {0x82FA00FF, HRESULT(0x82FA00FF), nullptr},  // not in the table
      {0x80004005, E_FAIL, nullptr},               // another family passes unchanged
  };
  for (const Case& c : cases) {
    // Starts non-null, so the null check below proves that the function clears the pointer for a
    // code without a text.
    LPCWSTR text = u"stale";
    EXPECT_EQ(QkExpStorage_GetCdErrorText(HRESULT(c.code), &text), c.hr) << std::hex << c.code;
    if (c.text)
      EXPECT_EQ(u16(text ? text : u""), c.text);
    else
      EXPECT_EQ(text, nullptr);
  }

  // A failing lookup shows the service error box and stores nothing.
  RegisterService();
  Storage(0x1, u"1234567");
  // Setting this after the storage exists is early enough, as the mock reads the script at each
  // LookupToc call.
  script_.lookupResult = HRESULT(0x82FA0008);
  EXPECT_EQ(Ask(EXPS_CDLOOKUPFORCED), 1u);  // the disc was not known
  ASSERT_EQ(g_cdPrompts.size(), 1u);
  EXPECT_NE(g_cdPrompts[0].find(u"An error occurred attempting to use the Gracenote service"), u16::npos);
  // The title table is returned even now; a discId of 0 marks it as holding no disc.
  EXPECT_EQ(reinterpret_cast<const _expcdtitles*>(Ask(EXPS_GETCDTITLES))->discId, 0u);
}

TEST_F(CdTracks, AvailabilityIsTestedOncePerProcess) {
  // Without a service the test fails once; later requests do not try again.
  Storage(0x1);
  EXPECT_EQ(Ask(EXPS_HASCDLOOKUP), 0u);
  RegisterService();
  // The first answer is kept, so a service registered afterwards goes unnoticed and created stays
  // 0.
  EXPECT_EQ(Ask(EXPS_HASCDLOOKUP), 0u);
  EXPECT_EQ(script_.created, 0);
  // A fresh process (the settings forgotten) with a service: one creation, then the answer is
  // kept. No identification is built in: without one the id stays empty.
  qk::CdLookupResetForTests();
  // The first storage must be released here, since the next call overwrites storage_.
  storage_->Release();
  Storage(0x1);
  EXPECT_EQ(Ask(EXPS_HASCDLOOKUP), 1u);
  EXPECT_EQ(Ask(EXPS_HASCDLOOKUP), 1u);
  EXPECT_EQ(script_.created, 1);
  EXPECT_EQ(script_.clientId, u"");
  EXPECT_EQ(script_.clientVersion, u"2");
  // A storage made without the lookup flag answers 0.
  storage_->Release();
  Storage(0);
  // The service is still registered and was just found, so this 0 comes from the missing flag
  // alone.
  EXPECT_EQ(Ask(EXPS_HASCDLOOKUP), 0u);
}

// Portuguese and Chinese need the region part of the LCID: 0x0416 and 0x0816 share the primary
// language 0x16 yet get different codes. Mainland China and Singapore map to ZH, Taiwan and Hong
// Kong to ZT. The other two cases expect the lower-case two-letter language code.
TEST(CdLookupLanguage, CodesOfTheServicesLanguageFiles) {
  struct Case {
    LCID lcid;
    const char16_t* code;
  } cases[] = {{0x0416, u"PT_BR"}, {0x0816, u"PT_PT"}, {0x0804, u"ZH"}, {0x1004, u"ZH"},
               {0x0404, u"ZT"},    {0x0C04, u"ZT"},    {0x0409, u"en"}, {0x0407, u"de"}};
  for (const Case& c : cases) EXPECT_EQ(qk::CdLookupLanguageCode(c.lcid), c.code) << std::hex << c.lcid;
}

}  // namespace
