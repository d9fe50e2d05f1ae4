// The template editor driven through its modal loop: pages and tabs, saving and deleting with the
// message-box answers, the answer to the host, and the information page's report.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/qkformat.h"
#include "base/qklocale.h"
#include "base/qkmsgbox.h"
#include "fakerenderer.h"
#include "fio_tempdir.h"
#include "platform/ui/modal_script.h"
#include "shared/filemng/qkfiotempedit.h"
#include "shared/filemng/qkfiotemplfile.h"

namespace {

using TT = tagQKTEMPLATExV2;
// Serves both as the fake renderer's class id and as the owner stamped on templates, so the
// information page can resolve the owner to "Test Renderer".
const GUID kTeRenderer = {0x6A1D0C55, 0x3E2B, 0x4E61, {0x9C, 0x0A, 0x6B, 0x7C, 0x51, 0xE0, 0xA1, 0x07}};

// Each UTF-16 unit outside ASCII becomes one '?', which keeps lengths comparable and failure
// messages printable.
std::string TeU8(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) o += c < 0x80 ? char(c) : '?';
  return o;
}
std::string TeName(const TT* t) {
  WCHAR n[261];
  qk::FioTemplateName(t, n, 261);
  return TeU8(n);
}
// Builds the template in two steps: a zeroed basic audio template on the stack, then a full copy
// with four data bytes, a name and notes. The caller owns the result and must release it.
TT* TeMake(const char16_t* name, BYTE fill) {
  // The buffer is used as a template structure through a cast, so it needs that structure's
  // alignment and must start zeroed.
  alignas(8) BYTE basic[QKTEMPLATE_MINSIZE] = {};
  auto* b = reinterpret_cast<TT*>(basic);
  _qkwaveformat wf{};
  wf.Init(48000, QKSAMPLETYPE_S16, 2, 0, 32);
  QkFio_InitBasicAudioTemplate(*b, &wf);
  TT* t = nullptr;
  EXPECT_EQ(QkFio_MakeTemplate(&t, QKTEMPLATE_VERSION2, b, QKTEMPLATE_AUDIO, 4, name, u"notes"), S_OK);
  // Fills exactly the four data bytes asked for above; a longer fill would run past the extra
  // data.
  std::memset(t->Data(), fill, 4);
  t->Owner = kTeRenderer;
  return t;
}

// A renderer page: its title, and a change of the template's first data byte on request.
class TePage final : public IQkFileIOPropertyPage {
 public:
  // The count starts at 1, and that reference goes to whoever asked for the page. The raw pointers
  // the fixture keeps in made_ hold none, so they are good only while the editor has the page.
  explicit TePage(std::u16string title) : title_(std::move(title)) {}
  // The three interfaces lie on one inheritance line, so the same pointer serves for each of them.
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == qk_iid<IPropertyPage>() || iid == qk_iid<IQkFileIOPropertyPage>()) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  // The last release also gives back the holder and the private copy, since nobody else knows of
  // them.
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --refs_;
    if (!n) {
      if (holder_) holder_->Release();
      if (copy_) QkFio_ReleaseTemplate(copy_);
      delete this;
    }
    return n;
  }
  STDMETHOD(SetPageSite)(IPropertyPageSite*) override { return S_OK; }
  STDMETHOD(Activate)(HWND, LPCRECT, BOOL) override { return S_OK; }
  STDMETHOD(Deactivate)() override { return S_OK; }
  // The title is allocated with CoTaskMemAlloc because under COM rules the caller frees it; the
  // byte count includes the terminating null.
  STDMETHOD(GetPageInfo)(PROPPAGEINFO* info) override {
    const size_t bytes = (title_.size() + 1) * 2;
    info->pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    std::memcpy(info->pszTitle, title_.c_str(), bytes);
    info->size = SIZE{200, 120};
    return S_OK;
  }
  // The old holder is dropped first, so a call with a count of 0 simply disconnects the page.
  // QueryInterface adds the reference that the page later releases.
  STDMETHOD(SetObjects)(ULONG count, IUnknown** objects) override {
    if (holder_) holder_->Release();
    holder_ = nullptr;
    if (count) objects[0]->QueryInterface(qk_iid<IQkFileIOTemplateEditHolder>(), reinterpret_cast<void**>(&holder_));
    return S_OK;
  }
  STDMETHOD(Show)(UINT) override { return S_OK; }
  STDMETHOD(Move)(LPCRECT) override { return S_OK; }
  STDMETHOD(IsPageDirty)() override { return dirty_ ? S_OK : S_FALSE; }
  // A clean page answers S_FALSE without touching the holder. If the holder refuses the template,
  // the page stays dirty, so a later Apply tries again.
  STDMETHOD(Apply)() override {
    if (!dirty_) return S_FALSE;
    const HRESULT hr = holder_->SetTemplate(copy_);
    if (SUCCEEDED(hr)) dirty_ = false;
    return hr;
  }
  STDMETHOD(Help)(LPCOLESTR) override { return E_NOTIMPL; }
  STDMETHOD(TranslateAccelerator)(MSG*) override { return E_NOTIMPL; }
  STDMETHOD(SetProjectTemplate)(const TT*, const ULONG_PTR*) override { return S_OK; }
  STDMETHOD(RefreshFromHolder)() override { return S_OK; }
  // What a user's change in the page does: a changed copy, applied later.
  void Change(BYTE value) {
    // Each change starts from a fresh copy of the holder's current template, so a change not yet
    // applied is lost when another follows. SetObjects must have supplied the holder before this
    // runs.
    if (copy_) QkFio_ReleaseTemplate(copy_);
    copy_ = nullptr;
    holder_->GetTemplate(&copy_);
    copy_->Data()[0] = value;
    dirty_ = true;
  }

 private:
  ULONG refs_ = 1;
  std::u16string title_;
  IQkFileIOTemplateEditHolder* holder_ = nullptr;
  // Null or owned by the page; it outlives Apply and is freed by the next change or the last
  // release.
  TT* copy_ = nullptr;
  bool dirty_ = false;
};

// The message-box texts in the order they came up, and the button the hook answers with.
struct TeBoxes {
  std::vector<std::u16string> texts;
  int answer = IDOK;
};
// The hook is a plain function without a context argument, so it reaches the current test's record
// through this pointer.
TeBoxes* g_teBoxes = nullptr;
// Records the text and answers at once, so the modal run isn't held up by a box. The pointer must
// be set before the hook is installed.
int TeHook(DWORD, HWND, LPCWSTR text, LPCWSTR, UINT) {
  g_teBoxes->texts.push_back(text);
  return g_teBoxes->answer;
}

// A child's rectangle in its dialog's client coordinates.
RECT TeRectIn(HWND dlg, HWND child) {
  RECT r{};
  GetWindowRect(child, &r);
  // A null source window means screen coordinates, and the count of 2 treats the rectangle as its
  // two corner points.
  MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&r), 2);
  return r;
}
// A click in the middle of a toolbar button.
bool TeClickTool(HWND toolbar, UINT command) {
  // TB_GETITEMRECT wants a button index, not a command, so the command is translated first; -1
  // means there is no such button and the click is reported as failed.
  const LRESULT index = SendMessageW(toolbar, TB_COMMANDTOINDEX, command, 0);
  RECT r{};
  if (index < 0 || !SendMessageW(toolbar, TB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&r))) return false;
  return QkUi_Click(toolbar, (r.left + r.right) / 2, (r.top + r.bottom) / 2, VK_LBUTTON) != FALSE;
}
// The text the toolbar's tooltip gets for a command, asked as the tooltip asks.
std::string TeTip(HWND toolbar, UINT command) {
  NMTTDISPINFOW di = {};
  di.hdr.hwndFrom = reinterpret_cast<HWND>(SendMessageW(toolbar, TB_GETTOOLTIPS, 0, 0));
  di.hdr.idFrom = command;
  di.hdr.code = TTN_GETDISPINFOW;
  SendMessageW(toolbar, WM_NOTIFY, command, reinterpret_cast<LPARAM>(&di));
  // A handler may answer with a pointer of its own or fill the inline buffer. The structure starts
  // zeroed, so a null pointer means the buffer holds the answer.
  return di.lpszText ? TeU8(di.lpszText) : TeU8(di.szText);
}

class TemplateEditor : public FioTempDirTest {
 protected:
  void SetUp() override {
    FioTempDirTest::SetUp();
    oldConfig_ = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    // User templates are stored under the configuration folder, so pointing it at the temporary
    // folder keeps the tests away from the real user's files. This has to come before the manager
    // is created.
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    // 1033 is US English; the tests compare literal English texts and a decimal point, as in
    // "0.050". The cached international settings are refilled afterwards to follow the change.
    QkPlat_SetUserLocale(1033);
    QkPrintF_InitTokens();
    qk::RefillInternationals();
    QkPrintF_AddToken(u"AppName", u"Host");
    ASSERT_EQ(QKFileIO_CreateInstance(&manager_, QKFIO_CREATE_NODISCOVERY), S_OK);
    QkMsgBoxSetAppData(nullptr, nullptr, u"Host");
    // The record is in place before the hook that writes to it is installed, and TearDown takes
    // them away in the opposite order.
    g_teBoxes = &boxes_;
    QkMsgBoxSetHook(TeHook, 0);
  }
  void TearDown() override {
    QkMsgBoxSetHook(nullptr, 0);
    g_teBoxes = nullptr;
    // A test that has already released its renderer sets r_ to null, which keeps this from
    // releasing it twice.
    if (r_) r_->Release();
    manager_->Release();
    QkPrintF_FreeTokens();
    QkPlat_SetUserLocale(0);
    qk::RefillInternationals();
    // A variable that was unset before comes back empty, which the XDG base directory rules treat
    // the same way.
    setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    FioTempDirTest::TearDown();
  }
  // A renderer with `pages` pages named by `title` and two presets; the first (the renderer's
  // default) stays out of the editor's list, the second is "Preset One", Id 7.
  void MakeRenderer(DWORD pages, std::function<std::u16string(DWORD)> title = nullptr) {
    std::vector<std::vector<BYTE>> presets;
    for (const char16_t* name : {u"Default", u"Preset One"}) {
      TT* p = TeMake(name, 0x11);
      // The list is still empty on the first pass, so "Default" gets Id 0 and "Preset One" gets 7.
      p->Id = presets.empty() ? 0 : 7;
      // The script keeps presets as plain bytes, copied over the template's full Size, so the
      // template itself can be released straight away.
      presets.emplace_back(reinterpret_cast<BYTE*>(p), reinterpret_cast<BYTE*>(p) + p->Size);
      QkFio_ReleaseTemplate(p);
    }
    fiofake::RendererScript s{u"Test Renderer", kTeRenderer, QKFIO_RENDERS_AUDIO, presets, E_NOTIMPL};
    r_ = new fiofake::Renderer(s);
    r_->pageCount = pages;
    // The title function is captured by value because pages are made long after this method
    // returns. Without one, pages are called "Page A", "Page B" and so on.
    r_->makePage = [this, title](DWORD n) -> IUnknown* {
      auto* page = new TePage(title ? title(n) : u"Page " + std::u16string(1, char16_t(u'A' + n)));
      made_.push_back(page);
      return page;
    };
    // Registers the fake renderer with the manager directly, under a made-up plug-in path, so no
    // plug-in has to be loaded.
    ASSERT_EQ(manager_->BuildEnumerators(fiofake::MakeRendererList({r_}, u"C:\\plugins\\testfio.dll"), 0, nullptr, 0),
              S_OK);
    r_->SetManager(manager_);
  }
  // Writes the file without going through the editor, so a test can have a user template in place
  // before the dialog opens.
  void SaveUser(const char16_t* name, BYTE fill) {
    WCHAR path[MAX_PATH];
    ASSERT_GE(QkFio_GetUserTemplatePath(r_, name, path, MAX_PATH, TRUE), 0);
    TT* t = TeMake(name, fill);
    ASSERT_EQ(QkFio_WriteTemplateFile(path, t, TRUE), S_OK);
    QkFio_ReleaseTemplate(t);
  }
  // The folder is the renderer's display name in lower case: "Test Renderer" is stored under "test
  // renderer".
  std::string UserFile(const std::string& name) { return dir_ + "/Tarvo/Render Templates/test renderer/" + name; }
  _FIOEDITTEMPLATE Request() {
    _FIOEDITTEMPLATE q{};
    q.renderer = r_;
    return q;
  }
  // The dialog keeps its state pointer in DWLP_USER, so the result can be used only while the
  // dialog exists, which here means inside a script callback.
  static QKTEMPEDIT* Editor(HWND dlg) { return reinterpret_cast<QKTEMPEDIT*>(GetWindowLongPtrW(dlg, DWLP_USER)); }
  // Sets the text and then sends the edit notification by hand, so the dialog handles the name as
  // if a user had typed it.
  static void TypeName(HWND dlg, const char16_t* name) {
    HWND combo = GetDlgItem(dlg, 302);
    SetWindowTextW(combo, name);
    SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(302, CBN_EDITCHANGE), reinterpret_cast<LPARAM>(combo));
  }
  static std::u16string Tab(HWND tabs, int i) {
    WCHAR text[64] = {};
    TCITEMW item = {};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = 64;
    SendMessageW(tabs, TCM_GETITEMW, WPARAM(i), reinterpret_cast<LPARAM>(&item));
    return text;
  }

  IQkFileIOMgrForApp* manager_ = nullptr;
  fiofake::Renderer* r_ = nullptr;
  std::vector<TePage*> made_;
  TeBoxes boxes_;
  std::string oldConfig_;
};

TEST_F(TemplateEditor, TabsPerPageCountAndTitles) {
  const std::u16string forty = u"0123456789012345678901234567890123456789";
  struct Case {
    DWORD pages;
    // Nine pages still give eight tabs, which is the cap, and a single page hides the tab row.
    int tabs;
    bool tabRowShown;
  } const cases[] = {{1, 1, false}, {2, 2, true}, {9, 8, true}};
  for (const Case& c : cases) {
    MakeRenderer(c.pages, [&](DWORD n) { return n == 1 ? forty : u"Short"; });
    ModalScript script;
    script.OnWindow(u"#32770", nullptr, [&](HWND dlg) {
      HWND tabs = GetDlgItem(dlg, 304);
      EXPECT_EQ(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0), c.tabs) << c.pages;
      EXPECT_EQ(IsWindowVisible(tabs) != FALSE, c.tabRowShown) << c.pages;
      // Long titles are cut to 30 characters: the first 27 of the 40 and three dots.
      if (c.pages >= 2) { EXPECT_EQ(TeU8(Tab(tabs, 1)), TeU8(forty.substr(0, 27) + u"...")); }
      WCHAR caption[100];
      GetWindowTextW(dlg, caption, 100);
      EXPECT_EQ(TeU8(caption), "Custom Settings - Test Renderer");
      return QkUi_ClickItem(dlg, IDCANCEL);
    });
    _FIOEDITTEMPLATE q = Request();
    // Cancelling returns S_FALSE and leaves the request without a template.
    EXPECT_EQ(QkFioMgr_EditTemplate(manager_, &q), S_FALSE) << c.pages;
    EXPECT_EQ(q.tmpl, nullptr);
    // Each case needs a renderer with its own page count, and the page pointers of the closed
    // dialog must not be used again.
    r_->Release();
    r_ = nullptr;
    made_.clear();
  }
}

TEST_F(TemplateEditor, NothingToEditAndBadRequests) {
  MakeRenderer(0);
  _FIOEDITTEMPLATE q = Request();
  EXPECT_EQ(QkFioMgr_EditTemplate(manager_, &q), S_OK);  // no page: the count call's answer, no dialog
  EXPECT_EQ(QkTempEdit_Edit(&q, nullptr), E_POINTER);
  // The flag says the request hands over a template, but none is set, so the request is invalid.
  q.flags = FIOEDIT_OWNTEMPLATE;
  EXPECT_EQ(QkTempEdit_Edit(&q, manager_), E_INVALIDARG);
  q = Request();
  q.renderer = nullptr;
  EXPECT_EQ(QkFioMgr_EditTemplate(manager_, &q), S_FALSE);
}

// The toolbar (306) at the right end of the template row, its two buttons clicked as a user
// does, and its tips.
TEST_F(TemplateEditor, ToolbarSavesTwiceThenDeletes) {
  MakeRenderer(1);
  // These start at the opposite of what is expected, so the test fails if the script never runs.
  bool fileAfterFirst = false, fileAfterSecond = true, goneAfterDelete = false;
  HRESULT second = E_FAIL;
  ModalScript script;
  script.OnWindow(u"#32770", nullptr, [&](HWND dlg) {
    QKTEMPEDIT* e = Editor(dlg);
    HWND toolbar = GetDlgItem(dlg, 306);
    EXPECT_NE(toolbar, nullptr);
    if (!toolbar) return QkUi_ClickItem(dlg, IDCANCEL) != FALSE;
    EXPECT_EQ(SendMessageW(toolbar, TB_BUTTONCOUNT, 0, 0), 2);
    RECT bar = TeRectIn(dlg, toolbar), combo = TeRectIn(dlg, GetDlgItem(dlg, 302)),
         notes = TeRectIn(dlg, GetDlgItem(dlg, 303));
    // The bar ends flush with the notes box, begins 4 pixels after the name box, and overlaps that
    // box vertically, so the two share a row.
    EXPECT_EQ(bar.right, notes.right);
    EXPECT_EQ(combo.right + 4, bar.left);
    EXPECT_LT(bar.top, combo.bottom);
    EXPECT_GT(bar.bottom, combo.top);
    // Command 309 has a tip although the bar shows just two buttons.
    const std::pair<UINT, const char*> tips[] = {
        {307, "Save Template"}, {308, "Delete Template"}, {309, "Help for Plug-In"}};
    for (auto [command, text] : tips) EXPECT_EQ(TeTip(toolbar, command), text) << command;

    TypeName(dlg, u"New One");
    made_[0]->Change(0x42);
    EXPECT_TRUE(TeClickTool(toolbar, 307));
    fileAfterFirst = std::filesystem::exists(UserFile("New One.qkt2"));
    // The file is removed so that its return would reveal a write by the second save.
    std::filesystem::remove(UserFile("New One.qkt2"));
    second = QkTempEdit_SaveTemplate(e, FALSE);  // no change since: nothing is written
    fileAfterSecond = std::filesystem::exists(UserFile("New One.qkt2"));
    // Put it back so that the delete has a file to remove; the cache knows it from the save.
    SaveUser(u"New One", 0x42);
    TypeName(dlg, u"New One");
    EXPECT_TRUE(TeClickTool(toolbar, 308));
    goneAfterDelete = !std::filesystem::exists(UserFile("New One.qkt2"));
    return QkUi_ClickItem(dlg, IDCANCEL) != FALSE;
  });
  _FIOEDITTEMPLATE q = Request();
  EXPECT_EQ(QkFioMgr_EditTemplate(manager_, &q), S_FALSE);
  EXPECT_TRUE(fileAfterFirst);
  EXPECT_EQ(second, S_FALSE);
  EXPECT_FALSE(fileAfterSecond);
  EXPECT_TRUE(goneAfterDelete);
  EXPECT_TRUE(boxes_.texts.empty());  // deleting asks nothing
  // The flag reports a save made while the dialog was open, even though the dialog was then
  // cancelled.
  EXPECT_TRUE(q.flags & FIOEDIT_SAVED);
}

TEST_F(TemplateEditor, SavedFileHoldsTheChange) {
  MakeRenderer(1);
  ModalScript script;
  script.OnWindow(u"#32770", nullptr, [&](HWND dlg) {
    TypeName(dlg, u"Kept");
    made_[0]->Change(0x5C);
    // Sends the Save button's command directly. The page was never told to apply, so the save has
    // to collect the pending change itself.
    SendMessageW(dlg, WM_COMMAND, 307, 0);
    return QkUi_ClickItem(dlg, IDCANCEL);
  });
  _FIOEDITTEMPLATE q = Request();
  EXPECT_EQ(QkFioMgr_EditTemplate(manager_, &q), S_FALSE);
  TT* t = nullptr;
  WCHAR path[MAX_PATH];
  QkFio_GetUserTemplatePath(r_, u"Kept", path, MAX_PATH, FALSE);
  ASSERT_EQ(QkFio_LoadRawUserTemplate(r_, path, &t), S_OK);
  EXPECT_EQ(TeName(t), "Kept");
  EXPECT_EQ(t->Data()[0], 0x5C);
  // The stored Guid must equal the hash of the template's data, which shows that saving refreshed
  // it after the data byte changed.
  GUID md5{};
  QkFio_InitGUIDFromTemplateMD5DataHash(&md5, t, FALSE);
  EXPECT_EQ(std::memcmp(&md5, &t->Guid, sizeof md5), 0);
  QkFio_ReleaseTemplate(t);
}

TEST_F(TemplateEditor, ReservedNamesRefuseOnSaveAndStayUntitledOnOk) {
  MakeRenderer(1);
  // Zero is S_OK, so a save that never ran can't pass for a refused one.
  HRESULT saved[2] = {};
  ModalScript script;
  script.OnWindow(u"#32770", nullptr, [&](HWND dlg) {
    TypeName(dlg, u"Project Default");
    made_[0]->Change(0x33);
    saved[0] = QkTempEdit_SaveTemplate(Editor(dlg), FALSE);
    TypeName(dlg, u"Preset One");
    saved[1] = QkTempEdit_SaveTemplate(Editor(dlg), FALSE);
    TypeName(dlg, u"Project Default");
    // OK with a reserved name raises no box, which is why two texts are expected and not three.
    // The edit comes back under the untitled name instead, with its changed data.
    return QkUi_ClickItem(dlg, IDOK);
  });
  _FIOEDITTEMPLATE q = Request();
  ASSERT_EQ(QkFioMgr_EditTemplate(manager_, &q), S_OK);
  EXPECT_EQ(saved[0], QK_E_CANCELLED);
  EXPECT_EQ(saved[1], QK_E_CANCELLED);
  ASSERT_EQ(boxes_.texts.size(), 2u);
  EXPECT_EQ(TeU8(boxes_.texts[0]),
            "Can't modify the built-in 'Project Default' template. Please rename it before saving.");
  EXPECT_EQ(TeU8(boxes_.texts[1]), "Can't modify the built-in 'Preset One' template. Please rename it before saving.");
  ASSERT_NE(q.tmpl, nullptr);
  EXPECT_EQ(TeName(q.tmpl), TeU8(qk::FioUntitledText()));
  LPCWSTR name, notes;
  size_t nl, tl;
  qk::FioTemplateTexts(q.tmpl, &name, &nl, &notes, &tl);
  EXPECT_EQ(TeU8(std::u16string(notes, tl)), "Last used template that you didn't save...");
  EXPECT_EQ(q.tmpl->Data()[0], 0x33);
  // OWNTEMPLATE tells the caller that the returned template is now its own to free, and UNSAVED
  // that it has no file.
  EXPECT_EQ(q.flags & (FIOEDIT_OWNTEMPLATE | FIOEDIT_UNSAVED), FIOEDIT_OWNTEMPLATE | FIOEDIT_UNSAVED);
  free(q.tmpl);
}

TEST_F(TemplateEditor, OkOverAnExistingNameHandsBackAStarredCopy) {
  MakeRenderer(1);
  SaveUser(u"Mine", 0x22);
  // The file's bytes are kept so the test can prove that OK did not write over it.
  const std::string before = Read("Tarvo/Render Templates/test renderer/Mine.qkt2");
  ModalScript script;
  script.OnWindow(u"#32770", nullptr, [&](HWND dlg) {
    TypeName(dlg, u"Mine");
    made_[0]->Change(0x77);
    return QkUi_ClickItem(dlg, IDOK);
  });
  _FIOEDITTEMPLATE q = Request();
  ASSERT_EQ(QkFioMgr_EditTemplate(manager_, &q), S_OK);
  ASSERT_NE(q.tmpl, nullptr);
  // The star marks a copy that differs from the saved template of that name. The host gets the
  // changed data, while the file keeps the old.
  EXPECT_EQ(TeName(q.tmpl), "Mine (*)");
  EXPECT_EQ(q.tmpl->Data()[0], 0x77);
  EXPECT_TRUE(q.flags & FIOEDIT_UNSAVED);
  EXPECT_FALSE(q.flags & FIOEDIT_SAVED);
  EXPECT_EQ(Read("Tarvo/Render Templates/test renderer/Mine.qkt2"), before);
  EXPECT_TRUE(boxes_.texts.empty());
  free(q.tmpl);
}

TEST_F(TemplateEditor, OverwriteAskedAndCancelKeepsTheFile) {
  MakeRenderer(1);
  SaveUser(u"Mine", 0x22);
  const std::string before = Read("Tarvo/Render Templates/test renderer/Mine.qkt2");
  HRESULT saved = S_OK;
  // The hook now answers Cancel to the overwrite question, so the save must stop before it writes.
  boxes_.answer = IDCANCEL;
  ModalScript script;
  script.OnWindow(u"#32770", nullptr, [&](HWND dlg) {
    TypeName(dlg, u"Mine");
    made_[0]->Change(0x77);
    saved = QkTempEdit_SaveTemplate(Editor(dlg), FALSE);
    return QkUi_ClickItem(dlg, IDCANCEL);
  });
  _FIOEDITTEMPLATE q = Request();
  EXPECT_EQ(QkFioMgr_EditTemplate(manager_, &q), S_FALSE);
  EXPECT_EQ(saved, QK_E_CANCELLED);
  ASSERT_EQ(boxes_.texts.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(boxes_.texts[0].rfind(u"Overwrite existing template '", 0), 0u);
  EXPECT_EQ(Read("Tarvo/Render Templates/test renderer/Mine.qkt2"), before);
}

TEST_F(TemplateEditor, DeleteRefusesBuiltInNames) {
  MakeRenderer(1);
  HRESULT results[2] = {};
  ModalScript script;
  script.OnWindow(u"#32770", nullptr, [&](HWND dlg) {
    TypeName(dlg, u"Project Default");
    results[0] = QkTempEdit_DeleteTemplate(Editor(dlg));
    // The lower-case spelling shows that built-in names are matched without regard to case, while
    // the message quotes the name as typed.
    TypeName(dlg, u"preset one");
    results[1] = QkTempEdit_DeleteTemplate(Editor(dlg));
    return QkUi_ClickItem(dlg, IDCANCEL);
  });
  _FIOEDITTEMPLATE q = Request();
  QkFioMgr_EditTemplate(manager_, &q);
  EXPECT_EQ(results[0], QK_E_CANCELLED);
  EXPECT_EQ(results[1], QK_E_CANCELLED);
  ASSERT_EQ(boxes_.texts.size(), 2u);
  EXPECT_EQ(TeU8(boxes_.texts[0]), "Can't delete the built-in 'Project Default' template.");
  EXPECT_EQ(TeU8(boxes_.texts[1]), "Can't delete the built-in 'preset one' template.");
}

TEST_F(TemplateEditor, InfoPageReportsOrigin) {
  MakeRenderer(1);
  SaveUser(u"Mine", 0x22);
  // This switch is global, not part of the request, so it is turned off again after the run to
  // keep the extra tab out of other tests.
  qk::FioTempEditShowInfoPage(true);
  std::string fileReport, modifiedReport, presetReport, editText;
  int tabs = 0;
  ModalScript script;
  script.OnWindow(u"#32770", u"Custom Settings - Test Renderer", [&](HWND dlg) {
    QKTEMPEDIT* e = Editor(dlg);
    // Two tabs are expected: the renderer's one page and the information page.
    tabs = int(SendMessageW(GetDlgItem(dlg, 304), TCM_GETITEMCOUNT, 0, 0));
    fileReport = TeU8(qk::FioTempEditInfoReport(e));
    made_[0]->Change(0x99);
    QkTempEdit_SelectPage(e, 1);  // applies the change, shows the information page
    modifiedReport = TeU8(qk::FioTempEditInfoReport(e));
    HWND site = GetDlgItem(dlg, 305);
    // The visible page is a child of the site control, so its edit box has to be looked up there
    // and not in the dialog.
    HWND page = GetWindow(site, GW_CHILD);
    WCHAR text[2048] = {};
    if (page) GetDlgItemTextW(page, 1200, text, 2048);
    editText = TeU8(text);
    TypeName(dlg, u"Preset One");
    return QkUi_ClickItem(dlg, IDCANCEL);
  });
  _FIOEDITTEMPLATE q = Request();
  // The request carries no OWNTEMPLATE flag, so this template stays the test's and is released
  // after the dialog.
  TT* start = TeMake(u"Mine", 0x22);
  q.tmpl = start;
  EXPECT_EQ(QkFioMgr_EditTemplate(manager_, &q), S_FALSE);
  qk::FioTempEditShowInfoPage(false);
  QkFio_ReleaseTemplate(start);
  EXPECT_EQ(tabs, 2);
  // The four extra bytes are the data that TeMake adds, and 562 is 0x232 in hexadecimal.
  EXPECT_NE(fileReport.find("Size = 562 (0x232)\r\nVersion = 0x02000000\r\nId = 0\r\ncbExtra = 4 (0x4)\r\n"),
            std::string::npos)
      << fileReport;
  EXPECT_NE(fileReport.find("Owner = {6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A107} Test Renderer\r\n"), std::string::npos)
      << fileReport;
  EXPECT_NE(fileReport.find("test renderer\\\"\r\nFilename = \"Mine.qkt2\"\r\n"), std::string::npos) << fileReport;
  EXPECT_EQ(fileReport.find("<Modified>"), std::string::npos);
  // The marker has to open the report once the change is applied, and the report taken before the
  // change must not contain it.
  EXPECT_EQ(modifiedReport.rfind("<Modified>\r\n", 0), 0u) << modifiedReport;
  EXPECT_NE(modifiedReport.find("a v2 Template with this name exists at\r\n  Path = \""), std::string::npos)
      << modifiedReport;
  EXPECT_EQ(editText, modifiedReport);
}

}  // namespace

namespace {

// CB_SETCURSEL doesn't notify the parent, so the selection change is sent by hand; without it the
// page would not see the choice.
void TePick(HWND page, int id, int item) {
  HWND c = GetDlgItem(page, id);
  SendMessageW(c, CB_SETCURSEL, WPARAM(item), 0);
  SendMessageW(page, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(c));
}

TEST_F(TemplateEditor, ProjectPageWritesItsFields) {
  MakeRenderer(1);
  // A list of null-terminated names closed by an empty one; the literal's own terminator supplies
  // that last null. Values pair with names by position, so item 1 is "Rec. 709" with 22.
  static const char16_t kNames[] = u"sRGB\0Rec. 709\0";
  static const DWORD kValues[] = {11, 22};
  struct Case {
    DWORD options;
    int modes;
    bool crosstalkShown;
  } const cases[] = {{FIOEDIT_PO_STEREO3D | FIOEDIT_PO_SHORT3D | FIOEDIT_PO_COLORSPACE, 7, false},
                     {FIOEDIT_PO_STEREO3D, 14, true}};
  for (const Case& c : cases) {
    std::u16string title, crosstalk;
    int modes = 0;
    bool crossShown = true, colorShown = false;
    ModalScript script;
    script.OnWindow(u"#32770", u"Custom Settings - Test Renderer", [&](HWND dlg) {
      HWND page = GetWindow(GetDlgItem(dlg, 305), GW_CHILD);
      EXPECT_NE(page, nullptr);
      if (!page) return QkUi_ClickItem(dlg, IDCANCEL) != FALSE;
      WCHAR t[64] = {};
      TCITEMW item = {};
      item.mask = TCIF_TEXT;
      item.pszText = t;
      item.cchTextMax = 64;
      // Tab 0 is read because FIOEDIT_PROJECTFIRST puts the project page ahead of the renderer's.
      SendMessageW(GetDlgItem(dlg, 304), TCM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
      title = t;
      modes = int(SendDlgItemMessageW(page, 1225, CB_GETCOUNT, 0, 0));
      crossShown = IsWindowVisible(GetDlgItem(page, 1228)) != FALSE;
      colorShown = IsWindowVisible(GetDlgItem(page, 1231)) != FALSE;
      TePick(page, 1222, 3);
      TePick(page, 1225, 3);  // short list: mode 5; full list: mode 3
      if (colorShown) TePick(page, 1231, 1);
      if (crossShown) {
        HWND bar = GetDlgItem(page, 1228);
        // TBM_SETPOS sends no scroll message, so WM_HSCROLL follows by hand to make the page take
        // the position and update its text. Position 50 is shown as thousandths, "0.050".
        SendMessageW(bar, TBM_SETPOS, TRUE, 50);
        SendMessageW(page, WM_HSCROLL, 0, reinterpret_cast<LPARAM>(bar));
        WCHAR v[16] = {};
        GetDlgItemTextW(page, 1229, v, 16);
        crosstalk = v;
      }
      TypeName(dlg, u"Proj Test");
      return QkUi_ClickItem(dlg, IDOK) != FALSE;
    });
    _FIOEDITTEMPLATE q = Request();
    q.flags = FIOEDIT_SHOWPROJECTPAGE | FIOEDIT_PROJECTFIRST;
    q.pageOptions = c.options;
    q.colorSpaceNames = kNames;
    q.colorSpaceValues = kValues;
    ASSERT_EQ(QkFioMgr_EditTemplate(manager_, &q), S_OK);
    EXPECT_EQ(TeU8(title), "Project");
    EXPECT_EQ(modes, c.modes);
    EXPECT_EQ(crossShown, c.crosstalkShown);
    EXPECT_EQ(colorShown, (c.options & FIOEDIT_PO_COLORSPACE) != 0);
    ASSERT_NE(q.tmpl, nullptr);
    const BYTE* b = reinterpret_cast<const BYTE*>(q.tmpl);
    WORD quality;
    DWORD stereo, color;
    // The page's results are read straight from the record: quality in the low three bits at
    // offset 22, stereo at 512 and colour space at 516.
    std::memcpy(&quality, b + 22, 2);
    std::memcpy(&stereo, b + 512, 4);
    std::memcpy(&color, b + 516, 4);
    EXPECT_EQ(quality & 7, 3);
    if (c.crosstalkShown) {
      // The mode sits in the low byte and the crosstalk above it, so mode 3 with slider 50 gives
      // 0x3203.
      EXPECT_EQ(stereo, 3u | (50u << 8));
      EXPECT_EQ(TeU8(crosstalk), "0.050");
      // No colour space list was asked for in this case, so the field stays 0.
      EXPECT_EQ(color, 0u);
    } else {
      EXPECT_EQ(stereo, 5u);
      EXPECT_EQ(color, 22u);
    }
    EXPECT_TRUE(q.flags & FIOEDIT_SAVED);  // a new name: written on OK
    EXPECT_TRUE(std::filesystem::exists(UserFile("Proj Test.qkt2")));
    // The next case uses the same name, and with the file still there it would no longer be a new
    // one that OK writes.
    std::filesystem::remove(UserFile("Proj Test.qkt2"));
    free(q.tmpl);
  }
}

}  // namespace

// The renderer sees the template handed over to the editor before the pages are built (with the
// first private template and mode 2); the template it hands back is the one edited and returned.
// A template of the editor's list is not the editor's own and is not offered.
TEST_F(TemplateEditor, RendererUpdatesTheHandedOverTemplate) {
  MakeRenderer(1);
  // Names are copied as text because the templates passed to the callback need not outlive it. The
  // page count shows whether the call came before the pages were made.
  struct Call {
    std::string given, first;
    DWORD mode;
    size_t pagesMade;
  };
  std::vector<Call> calls;
  // The given template is const, so the change goes into a copy. Byte 1 is altered because nothing
  // else in this test touches it, which makes 0x5E proof that the copy was used.
  r_->update = [&](const TT* t, const TT* first, DWORD mode) -> TT* {
    calls.push_back({TeName(t), first ? TeName(first) : "", mode, made_.size()});
    TT* copy = nullptr;
    QkFio_CopyTemplate(&copy, t);
    copy->Data()[1] = 0x5E;
    return copy;
  };
  tQKLIST* privates = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&privates, sizeof(void*), 8, 8, QKLIST_LOCKED), S_OK);
  TT* privateOne = TeMake(u"Private One", 0x31);
  // The list's items are pointers, so the template remains the test's and is released separately
  // at the end.
  QkList_InsertList(privates, -1, &privateOne, 1);
  for (bool handOver : {false, true}) {
    calls.clear();
    // Pages left over from the first round would spoil the count recorded by the callback.
    made_.clear();
    ModalScript script;
    script.OnWindow(u"#32770", nullptr, [&](HWND dlg) { return QkUi_ClickItem(dlg, IDOK); });
    _FIOEDITTEMPLATE q = Request();
    q.privateTemplates = privates;
    q.tmpl = TeMake(u"Mine", 0x22);
    // The flag alone decides ownership of the same kind of template: with it the editor takes the
    // template over, without it the caller keeps it.
    q.flags = handOver ? FIOEDIT_OWNTEMPLATE : 0;
    TT* given = q.tmpl;
    ASSERT_EQ(QkTempEdit_Edit(&q, manager_), S_OK);
    ASSERT_NE(q.tmpl, nullptr);
    EXPECT_EQ(TeName(q.tmpl), "Mine");
    if (!handOver) {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(q.tmpl->Data()[1], 0x22);
      // Without the handover the result is a separate template, so both have to be released. After
      // a handover the given pointer is no longer the test's to touch.
      QkFio_ReleaseTemplate(given);
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].given, "Mine");
      EXPECT_EQ(calls[0].first, "Private One");
      EXPECT_EQ(calls[0].mode, 2u);
      EXPECT_EQ(calls[0].pagesMade, 0u);
      EXPECT_EQ(q.tmpl->Data()[1], 0x5E);
    }
    EXPECT_TRUE(q.flags & FIOEDIT_OWNTEMPLATE);
    QkFio_ReleaseTemplate(q.tmpl);
  }
  QkFio_ReleaseTemplate(privateOne);
  QkList_Destroy(privates);
}

// The manager's own entry: the request is built from its arguments, the chosen template comes
// back as the caller's, and only the saved/unsaved bits of the caller's flags change.
TEST_F(TemplateEditor, ManagerEntryHandsBackTheChosenTemplate) {
  MakeRenderer(1);
  SaveUser(u"Mine", 0x22);
  ModalScript script;
  script.OnWindow(u"#32770", nullptr, [&](HWND dlg) {
    TypeName(dlg, u"Mine");
    made_[0]->Change(0x77);
    return QkUi_ClickItem(dlg, IDOK);
  });
  // 0x100 stands for an unrelated caller's bit that must survive. The stale SAVED bit must go,
  // since this run ends unsaved: 0x100 | SAVED becomes 0x100 | UNSAVED.
  DWORD flags = 0x100 | FIOEDIT_SAVED;
  // A pointer that can't be valid shows that the call really writes its result, here and in the
  // failing calls below.
  TT* chosen = reinterpret_cast<TT*>(1);
  ASSERT_EQ(manager_->EditTemplate(nullptr, r_, nullptr, nullptr, &flags, nullptr, nullptr, &chosen), S_OK);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(TeName(chosen), "Mine (*)");
  EXPECT_EQ(chosen->Data()[0], 0x77);
  EXPECT_EQ(flags, 0x100u | FIOEDIT_UNSAVED);
  QkFio_ReleaseTemplate(chosen);

  // Cancel: nothing chosen.
  ModalScript cancel;
  cancel.OnWindow(u"#32770", nullptr, [&](HWND dlg) { return QkUi_ClickItem(dlg, IDCANCEL); });
  flags = 0;
  chosen = reinterpret_cast<TT*>(1);
  EXPECT_NE(manager_->EditTemplate(nullptr, r_, nullptr, nullptr, &flags, nullptr, nullptr, &chosen), S_OK);
  EXPECT_EQ(chosen, nullptr);
  EXPECT_EQ(manager_->EditTemplate(nullptr, nullptr, nullptr, nullptr, &flags, nullptr, nullptr, &chosen),
            E_INVALIDARG);

  // An editor that cannot run (a renderer without pages, no "Project" page asked for) fails the
  // call: the template given does not come back as if it had been chosen.
  r_->makePage = nullptr;
  // After the failed call this template still belongs to the test, so it is released here and not
  // by the editor.
  TT* given = TeMake(u"Mine", 0x22);
  chosen = reinterpret_cast<TT*>(1);
  EXPECT_EQ(manager_->EditTemplate(nullptr, r_, nullptr, nullptr, &flags, nullptr, given, &chosen), E_NOTIMPL);
  EXPECT_EQ(chosen, nullptr);
  QkFio_ReleaseTemplate(given);
}
