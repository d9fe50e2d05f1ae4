// The save and render-as dialog driven by scripts over the library's own file I/O manager with
// scripted renderer classes: the hook's template, a whole save with its outputs, the extension
// rules, the overwrite and companion-file prompts, the no-template prompt and the renderer's
// template check on OK.
#include <sys/stat.h>

#include <cstring>

#include "platform/ui/modal_script.h"
#include "test_text.h"
#include "base/qkfileops.h"
#include "base/qkmsgbox.h"
#include "base/qkresult.h"
#include "shared/filemng/qkfiorendhelpers.h"
#include "shared/filemng/qkfiotemplfile.h"
#include "ui/explorer/qksavedlg.h"
#include "ui/explorer/qksavehelp.h"
#include "ui/explorer/qktemplatemru.h"

namespace {

using u16 = std::u16string;

// A renderer class whose answers come from its fields.
class SaveRenderer final : public IQkRenderFileClass, public IQkTemplateValidate {
 public:
  // Tests fill these fields before Register and before the dialog opens. The defaults describe a
  // plain audio renderer without presets, about box, pages or check interface.
  u16 name, extensions;
  GUID clsid{};
  DWORD kinds = QKFIO_RENDERS_AUDIO;
  DWORD formatFlags = 0;
  HRESULT formatResult = S_OK;
  std::vector<std::vector<BYTE>> presets;
  bool hasAbout = false;
  DWORD pages = 0;
  // Decides in QueryInterface whether the check interface exists. While it is false the dialog
  // finds no interface to ask, so checkResult has no effect.
  bool checks = false;
  HRESULT checkResult = S_OK;
  int checkCalls = 0, aboutCalls = 0;
  INT checkValue1 = -1, checkValue2 = -1;
  QKFIO_TEMPLATEVALIDATE checkKind{};
  u16 checkedName;
  // A plain pointer without a reference of its own; GetManager adds one for its caller.
  IQkFileIOManager* manager = nullptr;
  // The object is a member of the fixture, so Release counts down but deletes nothing. The count
  // serves to show that references are given back.
  LONG refs = 1;

  // IUnknown is answered through the render interface, because both bases contain one and a cast
  // from this directly would be ambiguous. A reference is added on success alone; an unknown
  // interface clears the pointer, as COM requires.
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == qk_iid<IQkRenderFileClass>()) {
      *out = static_cast<IQkRenderFileClass*>(this);
    } else if (iid == qk_iid<IQkTemplateValidate>() && checks) {
      *out = static_cast<IQkTemplateValidate*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    ++refs;
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ULONG(++refs); }
  STDMETHOD_(ULONG, Release)() override { return ULONG(--refs); }
  STDMETHOD(SetClassIndex)(DWORD) override { return S_OK; }
  STDMETHOD(GetClassIndex)(DWORD* i) override { return *i = 0, S_OK; }
  STDMETHOD(SetManager)(IQkFileIOManager* m) override { return manager = m, S_OK; }
  // The pointer handed out has its own reference. Before SetManager has run the result is null and
  // E_FAIL.
  STDMETHOD(GetManager)(IQkFileIOManager** m) override {
    *m = manager;
    if (manager) manager->AddRef();
    return manager ? S_OK : E_FAIL;
  }
  STDMETHOD(GetClassID)(GUID* id) override { return *id = clsid, S_OK; }
  STDMETHOD(GetStreamKinds)(DWORD* k) override { return *k = kinds, S_OK; }
  // The argument is the address of a DWORD passed as an integer. The flags are written even when
  // formatResult is a failure, so a test can script the flags and the result independently.
  STDMETHOD(Op9)(ULONG_PTR flags) override {
    *reinterpret_cast<DWORD*>(flags) = formatFlags;
    return formatResult;
  }
  STDMETHOD(GetReadFileClass)(IQkReadFileClass** c) override { return *c = nullptr, E_NOTIMPL; }
  // One id gives the extension pattern and any other gives the class name. Each string is newly
  // allocated and belongs to the caller.
  STDMETHOD(GetInfoStrings)(const DWORD* ids, DWORD count, BSTR* values) override {
    for (DWORD i = 0; i < count; ++i)
      values[i] = SysAllocString((ids[i] == QKFIO_INFO_EXTENSIONS ? extensions : name).c_str());
    return S_OK;
  }
  STDMETHOD(Op12)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(CreateRenderFile)(IQkRenderFile**, LPCWSTR, DWORD, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetPresetTemplateCount)(DWORD* n) override { return *n = DWORD(presets.size()), S_OK; }
  // Every call allocates a fresh copy of the preset's bytes, so the caller may change or free it
  // while the preset stays intact for the next listing. An index at or past the count fails
  // without touching the pointer.
  STDMETHOD(GetPresetTemplate)(tagQKTEMPLATExV2** t, DWORD i) override {
    if (i >= presets.size()) return E_INVALIDARG;
    *t = static_cast<tagQKTEMPLATExV2*>(calloc(1, presets[i].size()));
    std::memcpy(*t, presets[i].data(), presets[i].size());
    return S_OK;
  }
  STDMETHOD(Op16)(ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op17)(ULONG_PTR, DWORD, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  // Made templates are plain copies of the source, so the name a test picked is still there in the
  // result.
  STDMETHOD(MakeTemplate)(tagQKTEMPLATExV2** made, const tagQKTEMPLATExV2* source, DWORD) override {
    return QkFio_CopyTemplate(made, source);
  }
  STDMETHOD(UpdateTemplate)(tagQKTEMPLATExV2**, const tagQKTEMPLATExV2*, const tagQKTEMPLATExV2*, DWORD) override {
    return E_NOTIMPL;
  }
  STDMETHOD(GetTemplateInfo)(const tagQKTEMPLATExV2*, void*, DWORD, QKFIO_TEMPLATE_INFO) override { return E_NOTIMPL; }
  // The second page count and the flags are zero. With pages at its default of 0 there is nothing
  // to customize, which is why the scripted save expects that button disabled.
  STDMETHOD(GetPageCounts)(DWORD* first, INT* second, ULONGLONG* flags) override {
    *first = pages, *second = 0, *flags = 0;
    return S_OK;
  }
  STDMETHOD(CreatePropertyPage)(DWORD, IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(PreparePages)(HWND) override { return E_NOTIMPL; }
  // S_FALSE is a success code too, so a caller has to compare with S_OK to learn whether there is
  // an about box.
  STDMETHOD(Op24)() override { return hasAbout ? S_OK : S_FALSE; }
  STDMETHOD(Op25)(ULONG_PTR) override { return ++aboutCalls, S_OK; }
  // Reports a usable plug-in with no message, and either output may be null. A renderer that is
  // not initialized is scripted through formatResult instead.
  STDMETHOD(GetPluginStatus)(HRESULT* status, BSTR* message) override {
    if (status) *status = S_OK;
    if (message) *message = nullptr;
    return S_OK;
  }
  // Kind 1 alone is supported; it is the kind the dialog is expected to pass on OK.
  STDMETHOD_(BOOL, IsKindSupported)(QKFIO_TEMPLATEVALIDATE kind) override { return kind == 1; }
  // Records what it was called with and then answers checkResult. A failure keeps the dialog open;
  // checkCalls lets a test wait until the check has run.
  STDMETHOD(Validate)(HWND, const tagQKTEMPLATExV2* t, QKFIO_TEMPLATEVALIDATE kind, INT v1, INT v2, INT* o1,
                      INT* o2) override {
    ++checkCalls;
    checkKind = kind, checkValue1 = v1, checkValue2 = v2;
    // The name is stored as a string of its own, so it can be compared after the template is gone.
    checkedName = t ? QkFio_GetTemplateName(t) : u"(none)";
    *o1 = *o2 = 0;
    return checkResult;
  }
};

// Builds a named audio template for 48000 Hz, 16 bit, stereo. A basic template in a stack buffer
// describes the format, and the library makes an allocated one from it with room for data bytes of
// renderer parameters. The caller owns the result and ends it with QkFio_ReleaseTemplate or passes
// it to TemplateBytes.
tagQKTEMPLATExV2* MakeTemplate(const char16_t* name, const GUID& owner = GUID{}, DWORD data = 0) {
  // The buffer is used as a template structure, so it needs alignment beyond that of a byte array.
  alignas(8) BYTE basic[QKTEMPLATE_MINSIZE] = {};
  auto* b = reinterpret_cast<tagQKTEMPLATExV2*>(basic);
  _qkwaveformat wf{};
  wf.Init(48000, QKSAMPLETYPE_S16, 2, 0, 32);
  QkFio_InitBasicAudioTemplate(*b, &wf);
  tagQKTEMPLATExV2* t = nullptr;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_EQ(QkFio_MakeTemplate(&t, QKTEMPLATE_VERSION2, b, QKTEMPLATE_AUDIO, data, name, u""), S_OK);
  t->Owner = owner;
  return t;
}
// Takes over the template: its Size bytes are copied first, then it is released, so the caller's
// pointer is dead afterwards. The bytes are what a renderer's presets hold.
std::vector<BYTE> TemplateBytes(tagQKTEMPLATExV2* t) {
  std::vector<BYTE> v(reinterpret_cast<BYTE*>(t), reinterpret_cast<BYTE*>(t) + t->Size);
  QkFio_ReleaseTemplate(t);
  return v;
}
// A template of the MPEG-4 renderer that writes elementary streams: its files are ".avc" with a
// companion ".aac".
std::vector<BYTE> ElementaryStreamsTemplate() {
  const GUID mp4{0x13AF76D5, 0x5AD4, 0x45CB, {0xA4, 0x7D, 0x22, 0xD4, 0x18, 0xC5, 0xB1, 0x61}};
  // The size given here reserves the parameter block that the memcpy below fills exactly; a
  // smaller one would let the copy run past the template.
  tagQKTEMPLATExV2* t = MakeTemplate(u"Streams", mp4, sizeof(QKMP4_GENERIC_TEMPL_PARAMS));
  QKMP4_GENERIC_TEMPL_PARAMS p{};
  // Video and audio are both switched on, which is what leads to two files and so to two overwrite
  // prompts later.
  p.container = 2, p.videoOn = 1, p.videoMode = 0, p.audioOn = 1, p.audioCodec = 0;
  std::memcpy(t->Data(), &p, sizeof p);
  return TemplateBytes(t);
}

// Prompts of the message boxes and the answers given, in order.
std::vector<u16> g_prompts;
std::vector<int> g_answers;
// Takes the place of every message box while it is installed as the hook. It stores the text and
// hands out the prepared answers front to back. When none is left it answers Cancel, so an
// unexpected extra prompt ends a dialog instead of repeating it.
int RecordPrompt(DWORD, HWND, LPCWSTR text, LPCWSTR, UINT) {
  g_prompts.push_back(text ? text : u"");
  if (g_answers.empty()) return IDCANCEL;
  const int a = g_answers.front();
  g_answers.erase(g_answers.begin());
  return a;
}

// What the callbacks saw.
struct Seen {
  std::vector<int> phases;
  u16 chosen;
  std::vector<int> optionsChanged;
  int afterOk = 0;
};
// The request's callbacks are plain function pointers, so their lambdas cannot capture. They reach
// the test's local record through this pointer, which has to be set before the dialog opens and
// cleared before the record goes out of scope.
Seen* g_seen = nullptr;

// Pairs of label and pattern, each ended by a null character; the literal's own terminator
// supplies the second null that closes the list. The order gives type indices 0, 1 and 2, which
// the renderer map and the expected filter indices rely on.
constexpr char16_t kSaveFilter[] = u"Wave (*.wav)\0*.wav\0AIFF (*.aif)\0*.aif\0All (*.*)\0*.*\0";
const GUID kClassA{0x51A00001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
const GUID kClassB{0x51A00002, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};

// Owns a private folder, a real manager and two scripted renderers. A test sets the renderers'
// fields, calls Register, builds a request, queues script steps and then opens the dialog, which
// blocks until a step presses a button. On S_OK the request holds a renderer reference and a
// template that the test must release.
class SaveDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a buffer it may change, and
    // the string afterwards holds the folder's path.
    std::string pattern = "/tmp/qksavedlg_" + std::to_string(getpid()) + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    oldConfig_ = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    // Settings the library stores for the test, such as a last-used template, go below the private
    // folder and not into the user's configuration.
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    // The flag asks for no plug-in discovery, so the renderers come from Register and not from
    // what is installed on the machine.
    ASSERT_EQ(QKFileIO_CreateInstance(&manager_, QKFIO_CREATE_NODISCOVERY), S_OK);
    a_.name = u"Wave Writer", a_.extensions = u"*.wav", a_.clsid = kClassA;
    b_.name = u"AIFF Writer", b_.extensions = u"*.aif", b_.clsid = kClassB;
    QkMsgBoxSetAppData(nullptr, nullptr, u"Save Test");
    QkMsgBoxSetHook(RecordPrompt, 0);
    // The prompts and answers are globals that outlive a test, so leftovers must go or they would
    // answer the next test's boxes.
    g_prompts.clear();
    g_answers.clear();
  }
  // The renderers are set up by each test before this.
  void Register() {
    // Gives the renderers their manager and then builds by hand the list of plug-in records that
    // discovery would otherwise supply.
    a_.SetManager(manager_);
    b_.SetManager(manager_);
    tQKLIST* list = nullptr;
    QkList_CreateExZ(&list, sizeof(void*), 0, 0, QKLIST_LOCKED);
    for (SaveRenderer* r : {&a_, &b_}) {
      // GPTR memory is zeroed, so fields that are not set below hold 0 or null. The record already
      // carries the class object and the loaded state.
      auto* rec = static_cast<_QKFIO_PLUGIN_RECORD*>(GlobalAlloc(GPTR, sizeof(_QKFIO_PLUGIN_RECORD)));
      rec->dwSize = QKFIO_PLUGIN_RECORD_SIZE;
      rec->clsid = rec->rendererClsid = r->clsid;
      rec->dwAccess = QKFIO_ACCESS_RENDERER;
      rec->dwFlags = QKFIO_PRF_NATIVE | QKFIO_PRF_FIRSTOFLIB;
      rec->nSurrogateId = QKFIO_SURROGATE_NONE;
      // The record keeps a pointer of its own and therefore gets its own reference; without it the
      // release of the record would eat into the fixture's.
      r->AddRef();
      rec->pRendererClass = r;
      rec->dwRendererState = QKFIO_CLASS_LOADED;
      lstrcpynW(rec->libraryPath, u"C:\\plugins\\savetest.dll", QKFIO_RECORD_NAMECHARS);
      // The list's items are pointers, so it gets the address of rec and not the record itself.
      // Inserting at itemCount appends, which keeps a_ before b_.
      QkList_InsertList(list, list->itemCount, &rec, 1);
    }
    ASSERT_EQ(manager_->BuildEnumerators(list, 0, nullptr, 0), S_OK);
    // The type map follows the manager's own order of its renderers.
    for (DWORD i = 0; i < 2; ++i) {
      // Type 0 must lead to a_ and type 1 to b_ whatever order the manager uses. If it lists b_
      // first, the first round sets map_[1] to 0 and the second map_[0] to 1, giving 1, 0, -1.
      // Entry 2 is left alone.
      IQkRenderFileClass* r = nullptr;
      ASSERT_EQ(manager_->GetRendererClassByIndex(&r, i), S_OK);
      map_[r == &a_ ? 0 : 1] = INT(i);
      r->Release();
    }
  }
  void TearDown() override {
    QkMsgBoxSetHook(nullptr, 0);
    // The manager is released before COM is shut down and while the renderers, members of the
    // fixture, still exist.
    manager_->Release();
    CoUninitialize();
    setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  u16 Path(const std::string& name) const { return qktest::FromNativePath(dir_ + "/" + name); }
  void Touch(const std::string& name) const { std::ofstream(dir_ + "/" + name) << "x"; }

  // A request over the three types (wave: renderer 0, AIFF: renderer 1, all: none).
  _FIOGETSAVEFILE Request(const char* name) {
    // All requests of a test share this buffer, and the dialog writes the accepted path back into
    // it. A new request therefore overwrites the path of the one before, so results must be
    // checked first.
    lstrcpynW(file_, Path(name).c_str(), MAX_PATH);
    // Everything not set below stays zero: type 0, no flags, no options, no callbacks, and null
    // renderer and template.
    _FIOGETSAVEFILE r{};
    r.pszTitle = u"Render As";
    r.pszFilter = kSaveFilter;
    // One map entry per filter pair of kSaveFilter: entry i names the renderer of type i.
    r.nRendererMap = 3;
    r.pRendererMap = map_;
    r.pszFile = file_;
    r.cchFile = MAX_PATH;
    r.pszAppKey = u"SaveTest";
    return r;
  }
  // The added controls live in a child dialog inside the file dialog, found by the dialog window
  // class. File name and type are controls of the outer window, so a step needs both handles.
  static HWND HookOf(HWND dlg) { return FindWindowExW(dlg, nullptr, u"#32770", nullptr); }
  static u16 Text(HWND w, int id) {
    WCHAR t[MAX_PATH] = {};
    GetDlgItemTextW(w, id, t, MAX_PATH);
    return t;
  }
  // CB_SETCURSEL does not notify the parent, so the selection change is sent by hand; without it
  // the dialog would go on using the old choice.
  static void Choose(HWND w, int id, int index) {
    SendDlgItemMessageW(w, id, CB_SETCURSEL, WPARAM(index), 0);
    SendMessageW(w, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), LPARAM(GetDlgItem(w, id)));
  }
  // Posts the command instead of sending it, so the step returns before the dialog acts on the
  // button. The result tells whether the message was queued.
  static bool Press(HWND dlg, int id) { return PostMessageW(dlg, WM_COMMAND, id, 0) != FALSE; }
  static std::vector<u16> ComboTexts(HWND combo) {
    std::vector<u16> out;
    const LRESULT n = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
      WCHAR t[MAX_PATH] = {};
      SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(t));
      out.push_back(t);
    }
    return out;
  }

  std::string dir_, oldConfig_;
  IQkFileIOMgrForApp* manager_ = nullptr;
  SaveRenderer a_, b_;
  // -1 marks a type without a renderer. Register rewrites the first two entries.
  INT map_[3] = {0, 1, -1};
  WCHAR file_[MAX_PATH] = {};
};

TEST_F(SaveDlgTest, HookTemplateHeightFollowsLayoutAndCheckBoxes) {
  // Plain layout: 56 dialog units (the description edit ends at 52), 11 more per check box; an
  // option without a control adds nothing. The other layouts start their boxes lower.
  _fiosaveoptionrec recs[3] = {{u"One", nullptr, 2200, 0}, {u"Two", nullptr, 2201, FIOSAVEOPT_HIDDEN | FIOSAVEOPT_NOCONTROL},
                               {u"Three", nullptr, 2202, FIOSAVEOPT_DISABLED}};
  // Three options in the plain layout give 56 + 2 * 11 = 78, because the second has no control. In
  // the recent layout the same two boxes raise the height from 103 to 107 only, so the boxes do
  // not simply add 11 each there.
  struct Case {
    qk::FioSaveLayout layout;
    INT options;
    short height;
  } cases[] = {{qk::kFioSavePlain, 0, 56},         {qk::kFioSavePlain, 1, 67},  {qk::kFioSavePlain, 3, 78},
               {qk::kFioSaveMultichannel, 0, 72}, {qk::kFioSaveRecent, 0, 103}, {qk::kFioSaveRecent, 3, 107}};
  for (const Case& c : cases) {
    _tagFioSaveasContext ctx{};
    ctx.nOptions = c.options;
    ctx.pOptionRecs = recs;
    DLGTEMPLATE* t = qk::FioSaveMakeHookTemplate(&ctx, c.layout);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->cy, c.height) << int(c.layout) << " with " << c.options;
    EXPECT_EQ(t->cx, 280);
    EXPECT_EQ(t->style, 0x5400044Cu);
    // extra is indexed by the layout, so its order must match the layout values. The recent layout
    // with three options has 6 + 7 + 2 = 15 controls; options 0 and 1 count as themselves, three
    // count as two.
    const WORD plainControls = 6, extra[] = {0, 2, 7};
    EXPECT_EQ(t->cdit, plainControls + extra[c.layout] + (c.options == 3 ? 2 : c.options));
    // The caller owns the template memory.
    GlobalFree(t);
  }
}

TEST_F(SaveDlgTest, ScriptedSaveReturnsTypeRendererTemplateAndOptionStates) {
  a_.presets = {TemplateBytes(MakeTemplate(u"Alpha")), TemplateBytes(MakeTemplate(u"Beta")), TemplateBytes(MakeTemplate(u"Gamma"))};
  a_.hasAbout = true;
  a_.checks = true;
  Register();
  _FIOGETSAVEFILE r = Request("take.wav");
  // The 2s serve as marks. The callback below sets the low bits of the locked option's record to
  // 1, so a write-back would change its entry; finding 2 afterwards shows that it was left alone.
  DWORD states[3] = {1, 2, 2};
  // The window styles decide the control: without WS_VISIBLE the option gets no check box, with
  // WS_DISABLED it gets one that cannot be changed.
  const _fiosaveoption options[3] = {{u"First", WS_VISIBLE}, {u"Hidden", 0}, {u"Locked", WS_VISIBLE | WS_DISABLED}};
  r.nOptions = 3;
  r.pOptionStates = states;
  r.pOptions = options;
  Seen seen;
  g_seen = &seen;
  r.callbacks.pfnRendererChanging = [](PFIOSAVEASCONTEXT ctx, int phase) {
    g_seen->phases.push_back(phase);
    // A callback changes the disabled option's record: it must still not be written back.
    if (phase == 1) ctx->pOptionRecs[2].bits = (ctx->pOptionRecs[2].bits & ~3u) | 1 | FIOSAVEOPT_CHANGED;
    return 0;
  };
  r.callbacks.pfnTemplateChosen = [](PFIOSAVEASCONTEXT, LPCWSTR name) { g_seen->chosen = name; };
  r.callbacks.pfnOptionChanged = [](PFIOSAVEASCONTEXT, int i) { return g_seen->optionsChanged.push_back(i), 0; };

  std::vector<u16> listed;
  // Each flag starts as the opposite of its expected value, so a step that did not run fails the
  // test.
  bool hiddenHasBox = true, lockedEnabled = true, aboutEnabled = false, customEnabled = true;
  ModalScript script;
  script.OnWindow(u"#32770", u"Render As", [&](HWND dlg) {
    HWND hook = HookOf(dlg);
    if (!hook) return false;
    // The list is read before a choice is made and must show the presets in their own order, which
    // makes index 1 Beta.
    listed = ComboTexts(GetDlgItem(hook, IDC_FIOSAVE_TEMPLATE));
    hiddenHasBox = GetDlgItem(hook, 2201) != nullptr;
    lockedEnabled = IsWindowEnabled(GetDlgItem(hook, 2202)) != FALSE;
    aboutEnabled = IsWindowEnabled(GetDlgItem(hook, IDC_FIOSAVE_ABOUT)) != FALSE;
    customEnabled = IsWindowEnabled(GetDlgItem(hook, IDC_FIOSAVE_CUSTOM)) != FALSE;
    SendMessageW(hook, WM_COMMAND, IDC_FIOSAVE_ABOUT, 0);
    Choose(hook, IDC_FIOSAVE_TEMPLATE, 1);
    // Setting the check state sends no click notification, so the click is sent on the next line;
    // that is what updates the option and reaches the callback. The id 2200 belongs to option 0,
    // and the following options count up from it.
    SendDlgItemMessageW(hook, 2200, BM_SETCHECK, BST_UNCHECKED, 0);
    SendMessageW(hook, WM_COMMAND, MAKEWPARAM(2200, BN_CLICKED), LPARAM(GetDlgItem(hook, 2200)));
    // Typed without an extension on purpose: the returned path must end in .wav from the chosen
    // type.
    SetDlgItemTextW(dlg, cmb13, u"report");
    return Press(dlg, IDOK);
  });
  tagQKTEMPLATExV2* old = MakeTemplate(u"Earlier");
  // Stores a last-used template beforehand, so that finding none after the dialog means it was
  // removed and not that it never existed.
  ASSERT_EQ(QkFio_SaveAppLastUsedTemplate(&a_, old, u"SaveTest", TRUE), S_OK);
  QkFio_ReleaseTemplate(old);
  // Counted after the template was stored, so just the dialog's references can make a difference.
  const LONG refsBefore = a_.refs;
  ASSERT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &r), S_OK);
  EXPECT_EQ(listed, (std::vector<u16>{u"Alpha", u"Beta", u"Gamma"}));
  EXPECT_FALSE(hiddenHasBox);
  EXPECT_FALSE(lockedEnabled);
  EXPECT_TRUE(aboutEnabled);
  EXPECT_FALSE(customEnabled);  // no custom flag and no pages
  EXPECT_EQ(a_.aboutCalls, 1);
  EXPECT_EQ(r.nFilterIndex, 0u);
  EXPECT_EQ(r.pRenderer, static_cast<IQkRenderFileClass*>(&a_));
  ASSERT_NE(r.pTemplate, nullptr);
  EXPECT_EQ(u16(QkFio_GetTemplateName(r.pTemplate)), u"Beta");
  EXPECT_EQ(seen.chosen, u"Beta");
  EXPECT_EQ(states[0], 0u);  // unchecked by the user
  EXPECT_EQ(states[1], 2u);  // no check box: not written
  EXPECT_EQ(states[2], 2u);  // disabled: not written, whatever its record holds
  EXPECT_EQ(seen.optionsChanged, std::vector<int>{0});
  EXPECT_EQ(seen.phases.front(), -1);
  EXPECT_EQ(a_.checkCalls, 1);
  EXPECT_EQ(a_.checkKind, 1);
  // The class is checked once, for the chosen template, with the values 0 and 1.
  EXPECT_EQ(a_.checkValue1, 0);
  EXPECT_EQ(a_.checkValue2, 1);
  EXPECT_EQ(a_.checkedName, u"Beta");
  EXPECT_EQ(u16(file_), Path("report.wav"));
  // The reference in the request belongs to the caller and has to go before the counts are
  // compared.
  r.pRenderer->Release();
  EXPECT_EQ(a_.refs, refsBefore);  // the dialog's own references are all given back
  // A template picked from the list is not the application's last-used one: that file is gone.
  tagQKTEMPLATExV2* last = nullptr;
  // last starts null, so it stays null when there is nothing to load.
  QkFio_LoadAppLastUsedTemplate(&a_, u"SaveTest", &last);
  EXPECT_EQ(last, nullptr);
  QkFio_ReleaseTemplate(r.pTemplate);
  // The callbacks' record is a local of this test and ends with it.
  g_seen = nullptr;
}

TEST_F(SaveDlgTest, ExtensionRulesFollowTheTypesTexts) {
  a_.presets = {TemplateBytes(MakeTemplate(u"Alpha"))};
  b_.presets = {TemplateBytes(MakeTemplate(u"Beta"))};
  Register();
  _FIOGETSAVEFILE r = Request("take.wav");
  // An extension of another type is exchanged: report.aif becomes report.wav. One that belongs to
  // no type is part of the name and gets the extension added: report.xyz.wav. Letter case does not
  // matter for the match, but the result has the type's spelling. The type without a renderer
  // leaves the text alone.
  struct Case {
    int type;
    const char16_t* typed;
    const char16_t* result;
  } cases[] = {
      {0, u"report", u"report.wav"},         {0, u"report.aif", u"report.wav"},
      {0, u"report.xyz", u"report.xyz.wav"}, {0, u"report.WAV", u"report.wav"},
      {1, u"report.wav", u"report.aif"},     {2, u"report.xyz", u"report.xyz"},
  };
  std::vector<u16> results;
  ModalScript script;
  script.OnWindow(u"#32770", u"Render As", [&](HWND dlg) {
    HWND hook = HookOf(dlg);
    for (const Case& c : cases) {
      // The type is changed just when the case needs another one, so cases of the same type run
      // without a selection change in between.
      if (SendDlgItemMessageW(dlg, cmb1, CB_GETCURSEL, 0, 0) != c.type) Choose(dlg, cmb1, c.type);
      SetDlgItemTextW(dlg, cmb13, c.typed);
      // The selection notification makes the hook apply the rule. It is sent and not posted, so
      // the corrected name can be read on the next line.
      NMHDR n{dlg, 0, CDN_SELCHANGE};
      SendMessageW(hook, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
      results.push_back(Text(dlg, cmb13));
    }
    // All cases share one dialog, which ends by Cancel since nothing is to be saved.
    return Press(dlg, IDCANCEL);
  });
  EXPECT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &r), QK_E_CANCELLED);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(results[i], cases[i].result) << i;
}

TEST_F(SaveDlgTest, OverwriteAndCompanionPrompts) {
  // The preset's owner id and parameters give the file extensions here, not the renderer's own
  // *.wav pattern.
  a_.presets = {ElementaryStreamsTemplate()};
  Register();
  // Both files must exist, or there would be nothing to ask about.
  Touch("report.avc");
  Touch("report.aac");
  constexpr char16_t kMp4Filter[] = u"MPEG-4 (*.mp4;*.avc;*.aac)\0*.mp4;*.avc;*.aac\0All (*.*)\0*.*\0";
  _FIOGETSAVEFILE r = Request("report.mp4");
  r.pszFilter = kMp4Filter;
  // The template's extension list (.avc, .aac) renames the file and becomes the default
  // extension; OK asks about the file, then about its companion. No to the companion shows the
  // dialog again; then Yes to both accepts.
  u16 shown;
  // The answers are used up in this order: Yes for the .avc, No for the .aac, then after the
  // dialog is back Yes for each. That makes four prompts in all.
  g_answers = {IDYES, IDNO, IDYES, IDYES};
  ModalScript script;
  script.OnWindow(u"#32770", u"Render As", [&](HWND dlg) {
          shown = Text(dlg, cmb13);
          return Press(dlg, IDOK);
        })
      .Step([&] { return g_prompts.size() == 2 && FindWindowW(u"#32770", u"Render As"); },
            [&] { return Press(FindWindowW(u"#32770", u"Render As"), IDOK); });
  ASSERT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &r), S_OK);
  // The name has changed as soon as the dialog shows, before any button is pressed.
  EXPECT_EQ(shown, u"report.avc");
  ASSERT_EQ(g_prompts.size(), 4u);
  EXPECT_EQ(g_prompts[0], Path("report.avc") + u" already exists.\nDo you want to overwrite?");
  EXPECT_EQ(g_prompts[1], Path("report.aac") + u" already exists.\nDo you want to overwrite?");
  EXPECT_EQ(u16(file_), Path("report.avc"));
  // The test stays clean of a crash if no renderer came back; a renderer that did come back
  // carries a reference to release.
  if (r.pRenderer) r.pRenderer->Release();
  QkFio_ReleaseTemplate(r.pTemplate);

  // With the no-overwrite flag nothing is asked.
  g_prompts.clear();
  // Building the request anew puts report.mp4 back into the shared buffer, which now holds
  // report.avc from the first dialog.
  _FIOGETSAVEFILE quiet = Request("report.mp4");
  quiet.pszFilter = kMp4Filter;
  // Both files still exist, so the absence of prompts comes from this flag. With the answers used
  // up, a prompt would be answered with Cancel and the dialog would not return S_OK.
  quiet.dwFlags = FIOSAVE_NOOVERWRITE;
  ModalScript accept;
  accept.OnWindow(u"#32770", u"Render As", [&](HWND dlg) { return Press(dlg, IDOK); });
  ASSERT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &quiet), S_OK);
  EXPECT_TRUE(g_prompts.empty());
  if (quiet.pRenderer) quiet.pRenderer->Release();
  QkFio_ReleaseTemplate(quiet.pTemplate);
}

TEST_F(SaveDlgTest, RendererCheckOnOkKeepsTheDialogOpen) {
  a_.presets = {TemplateBytes(MakeTemplate(u"Alpha"))};
  a_.checks = true;
  // The renderer offers its check and refuses every template, so OK cannot complete.
  a_.checkResult = E_FAIL;
  Register();
  _FIOGETSAVEFILE r = Request("take.wav");
  bool stillOpen = false;
  ModalScript script;
  script.OnWindow(u"#32770", u"Render As", [&](HWND dlg) { return Press(dlg, IDOK); })
      .Step([&] { return a_.checkCalls == 1; },
            [&] {
              // The step waits until the check has run once, and then looks for the dialog: it
              // must still be there and visible. Cancel is needed to end it, since OK would be
              // refused again.
              HWND dlg = FindWindowW(u"#32770", u"Render As");
              stillOpen = dlg && IsWindowVisible(dlg);
              return dlg && Press(dlg, IDCANCEL);
            });
  EXPECT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &r), QK_E_CANCELLED);
  EXPECT_TRUE(stillOpen);
  // A cancelled dialog hands out neither template nor renderer, so there is nothing to release on
  // this path.
  EXPECT_EQ(r.pTemplate, nullptr);
  EXPECT_EQ(r.pRenderer, nullptr);

  // A caller's validation that answers non-zero skips the renderer's check.
  _FIOGETSAVEFILE skip = Request("take.wav");
  skip.callbacks.pfnValidate = [](PFIOSAVEASCONTEXT, HWND) { return 1; };
  ModalScript accept;
  accept.OnWindow(u"#32770", u"Render As", [&](HWND dlg) { return Press(dlg, IDOK); });
  EXPECT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &skip), S_OK);
  // Still the one call from the first dialog. The renderer would refuse again, so S_OK also shows
  // that it was not asked.
  EXPECT_EQ(a_.checkCalls, 1);
  if (skip.pRenderer) skip.pRenderer->Release();
  QkFio_ReleaseTemplate(skip.pTemplate);
}

TEST_F(SaveDlgTest, NoTemplatePromptAndFailures) {
  Register();  // renderer A has no templates at all
  _FIOGETSAVEFILE r = Request("take.wav");
  u16 description;
  bool comboEnabled = true;
  // OK to the first prompt means try again and brings the dialog back; Cancel to the second ends
  // it as cancelled.
  g_answers = {IDOK, IDCANCEL};
  ModalScript script;
  script.OnWindow(u"#32770", u"Render As", [&](HWND dlg) {
          HWND hook = HookOf(dlg);
          description = Text(hook, IDC_FIOSAVE_DESCRIPTION);
          // An empty template list is disabled, and the description field carries the explanation
          // instead.
          comboEnabled = IsWindowEnabled(GetDlgItem(hook, IDC_FIOSAVE_TEMPLATE)) != FALSE;
          return Press(dlg, IDOK);
        })
      .Step([&] { return g_prompts.size() == 1 && FindWindowW(u"#32770", u"Render As"); },
            [&] { return Press(FindWindowW(u"#32770", u"Render As"), IDOK); });
  EXPECT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &r), QK_E_CANCELLED);
  EXPECT_EQ(description, u"No existing templates support this media.");
  EXPECT_FALSE(comboEnabled);
  ASSERT_EQ(g_prompts.size(), 2u);
  EXPECT_EQ(g_prompts[0],
            u"There is no template available for this format.  The selected media may not support it.  Try again?");
  EXPECT_EQ(r.pRenderer, nullptr);

  // The type without renderer is accepted without a template; a failing save dialog is E_FAIL.
  _FIOGETSAVEFILE none = Request("take.wav");
  // Type 2 maps to -1, so there is no renderer whose templates could be missing.
  none.nFilterIndex = 2;
  ModalScript accept;
  accept.OnWindow(u"#32770", u"Render As", [&](HWND dlg) { return Press(dlg, IDOK); });
  EXPECT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &none), S_OK);
  EXPECT_EQ(none.nFilterIndex, 2u);
  EXPECT_EQ(none.pRenderer, nullptr);
  EXPECT_EQ(none.pTemplate, nullptr);
  _FIOGETSAVEFILE broken = Request("take.wav");
  // A path buffer of length 0 makes the save dialog itself fail, so no script step is queued for
  // it.
  broken.cchFile = 0;
  EXPECT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &broken), E_FAIL);
  // A null request is rejected with its own code, E_POINTER.
  EXPECT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, nullptr), E_POINTER);
}

// OK shows the save dialog again at once for a renderer whose plug-in is not initialized, and when
// the caller's after-OK callback asks for it; that callback's cancel ends the dialog.
TEST_F(SaveDlgTest, DialogShownAgainAfterOk) {
  a_.presets = {TemplateBytes(MakeTemplate(u"Alpha"))};
  b_.presets = {TemplateBytes(MakeTemplate(u"Beta"))};
  // The dialog learns of this through the class's format call, which returns the code, while the
  // plug-in status of the scripted class stays S_OK.
  b_.formatResult = QK_E_PLUGINNOTINITIALIZED;
  Register();
  // A lambda without captures can still use a static local. The value is set again on the next
  // line because a static is initialized once, even if the test runs repeatedly in one process.
  static int afterOkCalls;
  afterOkCalls = 0;
  _FIOGETSAVEFILE r = Request("take.aif");
  r.nFilterIndex = 1;  // the renderer that is not initialized
  r.callbacks.pfnAfterOK = [](PFIOSAVEASCONTEXT, LPCWSTR, int* again, HWND) {
    *again = ++afterOkCalls == 1;
    // The first call counts to 1, sets again to 1 and returns S_OK. The second counts to 2, sets
    // again to 0 and cancels.
    return afterOkCalls == 1 ? S_OK : QK_E_CANCELLED;
  };
  int shown = 0;
  ModalScript script;
  // Four steps are queued although three showings are expected, so one showing too many is
  // answered and counted and does not leave a dialog waiting.
  for (int i = 0; i < 4; ++i)
    script.OnWindow(u"#32770", u"Render As", [&, i](HWND dlg) {
      ++shown;
      if (i == 1) Choose(dlg, cmb1, 0);  // then a usable type
      return Press(dlg, IDOK);
    });
  EXPECT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &r), QK_E_CANCELLED);
  // Shown 1: not initialized, again without the callback; 2: the usable type, the callback asks
  // for another round; 3: the callback cancels.
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(afterOkCalls, 2);
  // The second round had accepted a usable renderer and template; after the later cancel neither
  // may be left in the request.
  EXPECT_EQ(r.pRenderer, nullptr);
  EXPECT_EQ(r.pTemplate, nullptr);
}

TEST_F(SaveDlgTest, MultichannelBoxFollowsTheRendererAndIsWrittenBack) {
  a_.presets = {TemplateBytes(MakeTemplate(u"Alpha"))};
  // b_ keeps its flags at 0, so switching between the two types switches the support on and off.
  a_.formatFlags = 0x10000;  // the renderer maps channels
  Register();
  _FIOGETSAVEFILE r = Request("take.wav");
  r.dwFlags = FIOSAVE_MULTICHANNEL | FIOSAVE_RECENT;  // multichannel wins
  r.nChannels = 6;
  static int channelsCalls;
  channelsCalls = 0;
  r.callbacks.pfnChannels = [](PFIOSAVEASCONTEXT, HWND) { return ++channelsCalls; };
  // Again each flag starts opposite to its expected value.
  bool recentShown = true, channelsBefore = true, channelsAfter = false, disabledForAiff = false;
  ModalScript script;
  script.OnWindow(u"#32770", u"Render As", [&](HWND dlg) {
    HWND hook = HookOf(dlg);
    recentShown = GetDlgItem(hook, IDC_FIOSAVE_RECENT) != nullptr;
    channelsBefore = IsWindowEnabled(GetDlgItem(hook, IDC_FIOSAVE_CHANNELS)) != FALSE;
    // The check state is set silently, so the command follows by hand. The plain id is enough
    // there because the click notification code is 0. This is what enables the channels button
    // read next.
    SendDlgItemMessageW(hook, IDC_FIOSAVE_MULTICHANNEL, BM_SETCHECK, BST_CHECKED, 0);
    SendMessageW(hook, WM_COMMAND, IDC_FIOSAVE_MULTICHANNEL, 0);
    channelsAfter = IsWindowEnabled(GetDlgItem(hook, IDC_FIOSAVE_CHANNELS)) != FALSE;
    SendMessageW(hook, WM_COMMAND, IDC_FIOSAVE_CHANNELS, 0);
    // The AIFF renderer does not map channels: the box is disabled there.
    Choose(dlg, cmb1, 1);
    disabledForAiff = !IsWindowEnabled(GetDlgItem(hook, IDC_FIOSAVE_MULTICHANNEL));
    // Back to the wave type before OK. The mapping expected as 1 below shows that the check mark
    // survives the visit to a type where its box is disabled.
    Choose(dlg, cmb1, 0);
    return Press(dlg, IDOK);
  });
  ASSERT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &r), S_OK);
  EXPECT_FALSE(recentShown);
  EXPECT_FALSE(channelsBefore);
  EXPECT_TRUE(channelsAfter);
  EXPECT_TRUE(disabledForAiff);
  // Counts the button's command alone: checking the box and changing types must not call the
  // callback.
  EXPECT_EQ(channelsCalls, 1);
  EXPECT_EQ(r.bMultichannelMapping, 1u);
  EXPECT_EQ(r.nChannels, 6u);
  if (r.pRenderer) r.pRenderer->Release();
  QkFio_ReleaseTemplate(r.pTemplate);
}

// The same kind of name gives different results by notification. A selection change corrects a
// foreign extension to the current type, as the extension rules test shows; a folder change keeps
// mix.aif and moves the type to the renderer that owns the extension.
TEST_F(SaveDlgTest, TypedExtensionOfAnotherRendererSwitchesTheTypeOnFolderChange) {
  a_.presets = {TemplateBytes(MakeTemplate(u"Alpha"))};
  b_.presets = {TemplateBytes(MakeTemplate(u"Beta"))};
  Register();
  _FIOGETSAVEFILE r = Request("take.wav");
  LRESULT type = -1;
  u16 listed;
  ModalScript script;
  script.OnWindow(u"#32770", u"Render As", [&](HWND dlg) {
    HWND hook = HookOf(dlg);
    SetDlgItemTextW(dlg, cmb13, u"mix.aif");
    NMHDR n{dlg, 0, CDN_FOLDERCHANGE};
    SendMessageW(hook, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
    type = SendDlgItemMessageW(dlg, cmb1, CB_GETCURSEL, 0, 0);
    // The template list must have followed the switch, so it shows b_'s preset and no longer a_'s.
    listed = Text(hook, IDC_FIOSAVE_TEMPLATE);
    return Press(dlg, IDOK);
  });
  ASSERT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &r), S_OK);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(listed, u"Beta");
  EXPECT_EQ(r.nFilterIndex, 1u);
  // The pointer is compared as the render interface, the type the request holds.
  EXPECT_EQ(r.pRenderer, static_cast<IQkRenderFileClass*>(&b_));
  EXPECT_EQ(u16(file_), Path("mix.aif"));
  if (r.pRenderer) r.pRenderer->Release();
  QkFio_ReleaseTemplate(r.pTemplate);
}

TEST_F(SaveDlgTest, RecentFolderOpensTheFolderAndKeepsTheName) {
  a_.presets = {TemplateBytes(MakeTemplate(u"Alpha"))};
  Register();
  // The folder has to exist, since the dialog ignores an entry whose folder does not.
  mkdir((dir_ + "/sub").c_str(), 0755);
  // Static so that the callback can read it without a capture; it is assigned separately because
  // the private folder differs on each run.
  static u16 recent;
  recent = Path("sub");
  _FIOGETSAVEFILE r = Request("take.wav");
  r.dwFlags = FIOSAVE_RECENT | FIOSAVE_HIDESUMMARY;
  r.callbacks.pfnFillRecentFolders = [](PFIOSAVEASCONTEXT, HWND combo) {
    // The entry that leads nowhere comes first, so index 0 and index 1 in the step stand for the
    // failing and the working choice.
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"C:\\nowhere\\at all"));
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(recent.c_str()));
    return 1;
  };
  // Kept outside the steps because the second one has to look at the same dialog again.
  HWND dlg = nullptr;
  bool summaryHidden = false;
  u16 nameAfter, selectedRecent;
  ModalScript script;
  script.OnWindow(u"#32770", u"Render As", [&](HWND d) {
          dlg = d;
          HWND hook = HookOf(d);
          summaryHidden = !IsWindowVisible(GetDlgItem(hook, IDC_FIOSAVE_SUMMARY));
          Choose(hook, IDC_FIOSAVE_RECENT, 0);  // a folder that does not exist: nothing happens
          // The folder change need not be finished when this returns. The next step therefore
          // waits until the folder field shows the new path before it reads the name.
          Choose(hook, IDC_FIOSAVE_RECENT, 1);
          return true;
        })
      .Step([&] { return Text(dlg, stc4) == Path("sub"); },
            [&] {
              // Opening the folder must not put the folder's path into the name field or clear
              // what was typed.
              nameAfter = Text(dlg, cmb13);
              selectedRecent = Text(HookOf(dlg), IDC_FIOSAVE_RECENT);
              return Press(dlg, IDOK);
            });
  ASSERT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &r), S_OK);
  EXPECT_TRUE(summaryHidden);
  EXPECT_EQ(nameAfter, u"take.wav");
  EXPECT_EQ(selectedRecent, Path("sub"));
  EXPECT_EQ(u16(file_), Path("sub/take.wav"));
  if (r.pRenderer) r.pRenderer->Release();
  QkFio_ReleaseTemplate(r.pTemplate);
}

TEST_F(SaveDlgTest, FreeSpaceShowsAfterTheTimer) {
  a_.presets = {TemplateBytes(MakeTemplate(u"Alpha"))};
  Register();
  // On the virtual clock the timer fires when the test advances time, so nothing has to wait.
  // ASSERT is used because on the real clock the advance below would mean nothing.
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  _FIOGETSAVEFILE r = Request("take.wav");
  r.dwFlags = FIOSAVE_RECENT | FIOSAVE_FREESPACE;
  u16 before, after;
  WCHAR expected[260] = {};
  // The expected text comes from the same formatting function as the first of two readings; the
  // second follows after the dialog.
  QkFormatDiskFreeSpace(Path("take.wav").c_str(), expected);
  ModalScript script;
  script.OnWindow(u"#32770", u"Render As", [&](HWND dlg) {
    HWND hook = HookOf(dlg);
    // Read before time moves: the field has to be empty until the timer has run.
    before = Text(hook, IDC_FIOSAVE_FREESPACE);
    // The advance has to be at least as long as the dialog's timer, or the field would still be
    // empty on the next read.
    QkUi_Advance(600);
    after = Text(hook, IDC_FIOSAVE_FREESPACE);
    return Press(dlg, IDCANCEL);
  });
  EXPECT_EQ(FioMgr_FileSaveDlg(nullptr, nullptr, manager_, &r), QK_E_CANCELLED);
  // The clock mode is set for the process, so it goes back to real before other tests run.
  QkPlat_SetClockMode("real");
  // Other processes write to the same disk meanwhile: the shown figure is the one read
  // before the dialog or the one read after it.
  WCHAR expectedLater[260] = {};
  QkFormatDiskFreeSpace(Path("take.wav").c_str(), expectedLater);
  EXPECT_EQ(before, u"");
  EXPECT_FALSE(after.empty());
  EXPECT_TRUE(after == u16(expected) || after == u16(expectedLater))
      << "shown " << std::string(after.begin(), after.end());
}

TEST_F(SaveDlgTest, ContextHelpersWithoutWindows) {
  // A zeroed context has no windows, no template list and no options; the helpers must cope with
  // that and not follow null pointers.
  _tagFioSaveasContext ctx{};
  ctx.nCurrentIndex = 5;
  EXPECT_EQ(FioSaveAs_GetCurrentTemplate(&ctx), nullptr);  // no list: out of range
  tagQKTEMPLATExV2* owned = MakeTemplate(u"Mine");
  // An owned template wins over the index: although -3 is no valid position, the template itself
  // comes back as the current one. TRUE as the last argument leaves bNotCacheCurrent at 0, while
  // FALSE below sets it to 1.
  FioSaveAs_SetCurrentTemplate(&ctx, owned, -3, TRUE);
  EXPECT_EQ(FioSaveAs_GetCurrentTemplate(&ctx), owned);
  EXPECT_EQ(ctx.bNotCacheCurrent, 0u);
  // The context took ownership in the call before, so owned is dead after this line and the test
  // must not release it itself.
  FioSaveAs_SetCurrentTemplate(&ctx, nullptr, 2, FALSE);  // releases the owned one
  EXPECT_EQ(ctx.pCurrent, nullptr);
  EXPECT_EQ(ctx.bNotCacheCurrent, 1u);
  // With no options, index 0 is already out of range, and -1 below is refused as well.
  EXPECT_EQ(FioSaveAs_GetCheckboxHWNDIndex(&ctx, 0), nullptr);
  EXPECT_FALSE(FioSaveAs_UpdateCheckboxByIndex(&ctx, -1));
  EXPECT_FALSE(FioSaveAs_RefreshAllCheckboxes(&ctx, TRUE));
}

}  // namespace
