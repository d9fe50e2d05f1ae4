// File, save and folder dialogs driven by scripts; shell links made and read back; the module
// version; control placement for hook dialogs.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/ui/modal_script.h"
#include "test_text.h"
#include "base/qkresult.h"
#include "ui/explorer/qkfiledlg.h"

namespace {

// Runs each modal call against real windows: a ModalScript is set up first, then the blocking Qk
// call is made, and the script's handlers read the dialog's controls and post its buttons from
// inside that call. Handlers copy what they see into locals, because the controls are gone once
// the call returns, and the expectations after the call compare those locals with the result code
// and the caller's buffers. The fixture supplies a fresh folder with two files and a subfolder; a
// derived fixture adds places and real mouse and key input. The control placement test stands
// apart and needs neither fixture nor script.
class FileDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/qkfiledlg_" + std::to_string(getpid()) + "_XXXXXX";
    // mkdtemp rewrites the XXXXXX part of the string in place, so dir_ is copied from pattern
    // after the call and not before it.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* f : {"a.wav", "b.mp3"}) std::ofstream(dir_ + "/" + f) << "x";
    mkdir((dir_ + "/sub").c_str(), 0777);
    // SUCCEEDED also accepts S_FALSE, the answer when COM is already initialised on this thread;
    // that answer too has to be balanced by the CoUninitialize in TearDown.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  }
  void TearDown() override {
    CoUninitialize();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::u16string Path(const std::string& name) const { return qktest::FromNativePath(dir_ + "/" + name); }
  std::u16string Folder() const { return qktest::FromNativePath(dir_); }
  static std::u16string Text(HWND dlg, int id) {
    // The buffer starts zeroed, so a control that yields no text gives an empty string; longer
    // text is cut to MAX_PATH - 1 characters.
    WCHAR t[MAX_PATH] = {};
    GetDlgItemTextW(dlg, id, t, MAX_PATH);
    return t;
  }
  // Posts the command instead of sending it, so the handler returns before the dialog acts on the
  // button. A sent IDOK would close the dialog, or open a nested message box, while the handler
  // was still running inside it.
  static bool Press(HWND dlg, int id) { return PostMessageW(dlg, WM_COMMAND, id, 0) != FALSE; }
  // False for a hidden control and for one that does not exist, since GetDlgItem then gives null.
  // A hidden ancestor also makes it false.
  static bool Visible(HWND dlg, int id) { return IsWindowVisible(GetDlgItem(dlg, id)) != FALSE; }
  std::string dir_;
};

// Pairs of label and pattern, each ended by a NUL; the literal's own terminator adds the second
// NUL that closes the list. Filter indexes count pairs from one: 1 is Wave, 2 is MP3, 3 is All.
constexpr const char16_t kDlgFilter[] = u"Wave (*.wav)\0*.wav\0MP3 (*.mp3)\0*.mp3\0All (*.*)\0*.*\0";

TEST_F(FileDlgTest, SelectFileStartsInThePathsFolderAndGivesTheChoiceBack) {
  WCHAR file[MAX_PATH];
  lstrcpynW(file, Path("a.wav").c_str(), MAX_PATH);
  // Index 2 means MP3 although the proposed file is a .wav. The script picks b.mp3, so both the
  // index given in and the one expected back are 2.
  DWORD index = 2;
  std::u16string folderShown, nameShown;
  // Starts as true so that the later EXPECT_FALSE also fails if the handler did not run. The call
  // passes FALSE as its last argument, and with that neither the type label nor the type box may
  // be visible.
  bool typesShown = true;
  ModalScript script;
  script.OnWindow(u"#32770", u"Pick one", [&](HWND dlg) {
    folderShown = Text(dlg, stc4);
    nameShown = Text(dlg, cmb13);
    typesShown = Visible(dlg, stc2) || Visible(dlg, cmb1);
    SetDlgItemTextW(dlg, cmb13, u"b.mp3");
    return Press(dlg, IDOK);
  });
  ASSERT_EQ(QkSelectFileDlg(nullptr, u"Pick one", file, MAX_PATH, kDlgFilter, &index, nullptr, 0, nullptr, 0, FALSE), S_OK);
  EXPECT_EQ(folderShown, Folder());
  EXPECT_EQ(nameShown, u"a.wav");
  EXPECT_FALSE(typesShown);
  EXPECT_EQ(std::u16string(file), Path("b.mp3"));
  EXPECT_EQ(index, 2u);

  // A path longer than the caller's buffer is refused by the dialog (E_FAIL, the buffer as it
  // was); a file that does not exist is refused with a message box, and cancel leaves buffer and
  // index alone.
  WCHAR shortBuf[6] = u"x.wav";
  ModalScript cut;
  cut.OnWindow(u"#32770", u"Pick", [&](HWND dlg) {
    // The full path contains the temporary folder's name, so it is far longer than the six
    // characters of shortBuf, while the initial x.wav with its terminator just fits.
    SetDlgItemTextW(dlg, cmb13, Path("b.mp3").c_str());
    return Press(dlg, IDOK);
  });
  EXPECT_EQ(QkSelectFileDlg(nullptr, u"Pick", shortBuf, 6, kDlgFilter, nullptr, nullptr, 0, nullptr, 0, TRUE), E_FAIL);
  EXPECT_EQ(std::u16string(shortBuf), u"x.wav");

  HWND dlg = nullptr;
  ModalScript cancel;
  // GetLastActivePopup gives the dialog itself while it has no popup and the message box while one
  // is up. The steps therefore wait for the box, dismiss it, wait until it has gone, and then
  // cancel; cancelling earlier would address a dialog that is still blocked by its box.
  cancel.OnWindow(u"#32770", u"Pick", [&](HWND d) {
          dlg = d;
          SetDlgItemTextW(d, cmb13, u"missing.wav");
          return Press(d, IDOK);
        })
      .Step([&] { return GetLastActivePopup(dlg) != dlg; }, [&] { return Press(GetLastActivePopup(dlg), IDOK); })
      .Step([&] { return GetLastActivePopup(dlg) == dlg; }, [&] { return Press(dlg, IDCANCEL); });
  EXPECT_EQ(QkSelectFileDlg(nullptr, u"Pick", file, MAX_PATH, kDlgFilter, &index, nullptr, 0, nullptr, 0, TRUE),
            QK_E_CANCELLED);
  EXPECT_EQ(std::u16string(file), Path("b.mp3"));
  EXPECT_EQ(index, 2u);
}

TEST_F(FileDlgTest, WriteDialogChecksItsArgumentsAndForcesTheTypesExtension) {
  WCHAR file[MAX_PATH] = u"x";
  // Each row breaks one argument and keeps the other three valid, so a wrong result points at that
  // argument. No script is set up here to answer a dialog, so the refusal has to come before one
  // opens.
  struct Missing {
    LPCWSTR title;
    LPWSTR buf;
    int size;
    LPCWSTR filter;
  } missing[] = {{nullptr, file, MAX_PATH, kDlgFilter}, {u"T", nullptr, MAX_PATH, kDlgFilter},
                 {u"T", file, 0, kDlgFilter}, {u"T", file, MAX_PATH, nullptr}};
  for (const Missing& m : missing)
    EXPECT_EQ(QkGetFileNameForWriteDlg(nullptr, m.title, m.buf, m.size, m.filter, nullptr, nullptr, 0, nullptr, 0,
                                       TRUE, TRUE, u"wav"),
              E_INVALIDARG);

  lstrcpynW(file, Path("take.wav").c_str(), MAX_PATH);
  DWORD index = 1;
  std::vector<std::u16string> names;
  ModalScript script;
  script.OnWindow(u"#32770", u"Render", [&](HWND dlg) {
    // Combo box rows count from zero. From take.wav, row 1 (MP3) gives take.mp3, row 2 (All, *.*)
    // has no extension to force and leaves take, and row 0 (Wave) gives take.wav.
    for (int type : {1, 2, 0}) {
      SendDlgItemMessageW(dlg, cmb1, CB_SETCURSEL, WPARAM(type), 0);
      // CB_SETCURSEL does not notify the parent, so the CBN_SELCHANGE a user's choice would cause
      // is sent by hand. It is sent, not posted, so the name box is already updated when the next
      // line reads it.
      SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(cmb1, CBN_SELCHANGE), LPARAM(GetDlgItem(dlg, cmb1)));
      names.push_back(Text(dlg, cmb13));
    }
    // Ends on row 1, MP3, before OK. That is why index comes back as 2, counted from one, and the
    // file as take.mp3, although the call began with index 1 and take.wav.
    SendDlgItemMessageW(dlg, cmb1, CB_SETCURSEL, 1, 0);
    SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(cmb1, CBN_SELCHANGE), LPARAM(GetDlgItem(dlg, cmb1)));
    return Press(dlg, IDOK);
  });
  ASSERT_EQ(QkGetFileNameForWriteDlg(nullptr, u"Render", file, MAX_PATH, kDlgFilter, &index, nullptr, 0, nullptr, 0, TRUE,
                                     TRUE, u"wav"),
            S_OK);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"take.mp3", u"take", u"take.wav"}));
  EXPECT_EQ(std::u16string(file), Path("take.mp3"));
  EXPECT_EQ(index, 2u);

  // Cancel: the plain form says cancelled, the extended one fails; no places bar on request.
  bool places = true;
  ModalScript cancel;
  // Two handlers with the same class and title serve the two calls below in order: the first
  // cancels the plain dialog, the second checks for the bar in the extended one and then cancels.
  // Swapping the calls would test the bar on the wrong dialog.
  cancel.OnWindow(u"#32770", u"Render", [&](HWND d) { return Press(d, IDCANCEL); })
      .OnWindow(u"#32770", u"Render", [&](HWND d) {
        places = GetDlgItem(d, ctl1) != nullptr;
        return Press(d, IDCANCEL);
      });
  EXPECT_EQ(QkGetFileNameForWriteDlg(nullptr, u"Render", file, MAX_PATH, kDlgFilter, &index, nullptr, 0, nullptr, 0, TRUE,
                                     FALSE, nullptr),
            QK_E_CANCELLED);
  EXPECT_EQ(QkGetFileNameForWriteDlgEx(nullptr, u"Render", file, MAX_PATH, kDlgFilter, &index, nullptr, 0, nullptr, 0,
                                       TRUE, nullptr, nullptr, nullptr, 0, 0, TRUE, nullptr),
            E_FAIL);
  EXPECT_FALSE(places);
  EXPECT_EQ(std::u16string(file), Path("take.mp3"));

  // A path that would not fit the caller's buffer is refused, never cut to a different name.
  WCHAR shortBuf[12] = u"take.wav";
  // The proposed take.wav needs nine of the twelve characters, terminator included, so the dialog
  // opens normally and it is the typed full path that gets refused.
  ModalScript tooLong;
  tooLong.OnWindow(u"#32770", u"Render", [&](HWND d) {
    SetDlgItemTextW(d, cmb13, Path("take.wav").c_str());
    return Press(d, IDOK);
  });
  EXPECT_EQ(QkGetFileNameForWriteDlg(nullptr, u"Render", shortBuf, 12, kDlgFilter, nullptr, nullptr, 0, nullptr, 0, TRUE,
                                     FALSE, nullptr),
            E_FAIL);
  EXPECT_EQ(std::u16string(shortBuf), u"take.wav");
}

// The folder browser: the buffer's size, the start folder, the status text, the rename fix, the
// edit box's validation and a selection without a path.
TEST_F(FileDlgTest, SelectDirectory) {
  // 259 is one short of MAX_PATH, the size the later calls pass and get accepted. The refusal must
  // leave the buffer as it was.
  WCHAR small[259] = u"C:";
  EXPECT_EQ(QkSelectDirectoryDlgEx2(nullptr, u"Where?", small, 259, QKSELDIR_STARTINFOLDER), E_INVALIDARG);
  EXPECT_EQ(std::u16string(small), u"C:");

  struct Start {
    std::u16string in, status, out;
  } starts[] = {{u"C:", u"C:\\", u"C:\\"}, {Path("sub") + u"\\", Path("sub"), Path("sub") + u"\\"}};
  for (const Start& s : starts) {
    WCHAR folder[MAX_PATH];
    lstrcpynW(folder, s.in.c_str(), MAX_PATH);
    std::u16string status;
    ModalScript script;
    script.OnWindow(u"#32770", u"Browse For Folder", [&](HWND d) {
      status = Text(d, QK_BFF_STATUS);
      return Press(d, IDOK);
    });
    EXPECT_EQ(QkSelectDirectoryDlgEx(nullptr, u"Where?", folder, MAX_PATH, TRUE, FALSE), S_OK);
    EXPECT_EQ(status, s.status);
    EXPECT_EQ(std::u16string(folder), s.out);
  }

  // Rename the selected folder: the browser reports it again under its new name. Then select the
  // computer (no path), which the callback refuses OK for; forced, it gives E_FAIL.
  WCHAR folder[MAX_PATH];
  lstrcpynW(folder, Path("sub").c_str(), MAX_PATH);
  HWND dlg = nullptr;
  bool okWithoutPath = true;
  ModalScript rename;
  rename.OnWindow(u"#32770", u"Browse For Folder", [&](HWND d) {
          dlg = d;
          // The tree sits in a host window, the dialog's child with id 0, and reports to that host
          // and not to the dialog. The faked end of a label edit must go there, naming the caret
          // item as the one renamed. A nonzero answer means the new label was accepted.
          HWND host = GetDlgItem(d, 0), tree = GetDlgItem(host, QK_BFF_TREE);
          NMTVDISPINFOW n{};
          n.hdr.hwndFrom = tree;
          n.hdr.idFrom = QK_BFF_TREE;
          n.hdr.code = TVN_ENDLABELEDITW;
          n.item.hItem = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
          // A local array is enough for the new name because SendMessageW returns after the
          // notification has been handled.
          WCHAR name[] = u"moved";
          n.item.pszText = name;
          return SendMessageW(host, WM_NOTIFY, QK_BFF_TREE, reinterpret_cast<LPARAM>(&n)) != 0;
        })
      .Step([&] { return Text(dlg, QK_BFF_STATUS) == Path("moved"); }, [&] {
        PIDLIST_ABSOLUTE computer = nullptr;
        SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &computer);
        // FALSE as wParam says that lParam is an item id list and not a path string. The message
        // is sent synchronously, so the list can be freed right after it and the state of the OK
        // button is already up to date when it is read.
        SendMessageW(dlg, BFFM_SETSELECTIONW, FALSE, reinterpret_cast<LPARAM>(computer));
        ILFree(computer);
        okWithoutPath = IsWindowEnabled(GetDlgItem(dlg, IDOK)) != FALSE;
        EnableWindow(GetDlgItem(dlg, IDOK), TRUE);
        return Press(dlg, IDOK);
      });
  EXPECT_EQ(QkSelectDirectoryDlgEx2(nullptr, u"Where?", folder, MAX_PATH, QKSELDIR_STARTINFOLDER), E_FAIL);
  EXPECT_FALSE(okWithoutPath);
  // Unlike the file dialogs, which keep the caller's text on failure, this failure leaves the
  // buffer empty.
  EXPECT_EQ(folder[0], 0);
  // Looks on disk, because the status text alone would not prove that the folder itself was
  // renamed.
  struct stat st {};
  EXPECT_EQ(stat((dir_ + "/moved").c_str(), &st), 0);

  // The edit box: a path that is no folder gets the message box and keeps the browser open.
  std::u16string boxText;
  ModalScript edit;
  edit.OnWindow(u"#32770", u"Browse For Folder", [&](HWND d) {
        dlg = d;
        SetDlgItemTextW(d, QK_BFF_EDIT, u"no-such-folder");
        return Press(d, IDOK);
      })
      .Step([&] { return GetLastActivePopup(dlg) != dlg; }, [&] {
        HWND box = GetLastActivePopup(dlg);
        // The text has to be read before IDOK is posted, since the box is destroyed afterwards. It
        // names the input exactly as typed, after a blank line.
        boxText = Text(box, 0xFFFF);
        return Press(box, IDOK);
      })
      .Step([&] { return GetLastActivePopup(dlg) == dlg; }, [&] { return Press(dlg, IDCANCEL); });
  EXPECT_EQ(QkSelectDirectoryDlgEx2(nullptr, u"Where?", folder, MAX_PATH, QKSELDIR_EDITBOX), QK_E_CANCELLED);
  EXPECT_EQ(boxText, u"The path is invalid.\n\nno-such-folder");
}

TEST_F(FileDlgTest, ShellLinksAndVersion) {
  // The version is packed as four 16-bit parts from the top down, here 6, 1, 0, 0. A module that
  // is not found and one without the entry both give zero, so zero does not tell them apart.
  EXPECT_EQ(QkGetDllVersion(u"Shell32.dll"), 0x0006000100000000ull);
  EXPECT_EQ(QkGetDllVersion(u"no-such-module.dll"), 0ull);
  EXPECT_EQ(QkGetDllVersion(u"winmm.dll"), 0ull);  // a module without the entry

  EXPECT_EQ(QkGetShellLink(nullptr), E_INVALIDARG);
  // Both calls hand out the same object, and each caller owns a reference. b's is released at
  // once, while a's is kept to the end of the test, so the shared object stays alive during the
  // QkIsLnkFile calls.
  IShellLinkW *a = nullptr, *b = nullptr;
  ASSERT_EQ(QkGetShellLink(&a), S_OK);
  ASSERT_EQ(QkGetShellLink(&b), S_OK);
  EXPECT_EQ(a, b);
  b->Release();

  // A link made with another link object.
  IShellLinkW* maker = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&maker)),
            S_OK);
  maker->SetPath(Path("a.wav").c_str());
  maker->SetArguments(u"/play");
  maker->SetWorkingDirectory(Folder().c_str());
  maker->SetIconLocation(u"C:\\icons\\wave.ico", 2);
  IPersistFile* pf = nullptr;
  ASSERT_EQ(maker->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf)), S_OK);
  // The extension is in capitals on purpose for the check below: the link must be recognised
  // whatever the case of .lnk.
  ASSERT_EQ(pf->Save(Path("a.LNK").c_str(), TRUE), S_OK);
  pf->Release();
  maker->Release();
  // Has the right extension but not the link format, so a check by name alone would accept it.
  std::ofstream(dir_ + "/bad.lnk") << "not a link at all, just text";

  WCHAR target[MAX_PATH];
  tQKSHORTCUTINFO info{};
  EXPECT_TRUE(QkIsLnkFile(Path("a.LNK").c_str(), target, MAX_PATH, 0, &info));
  EXPECT_EQ(std::u16string(target), Path("a.wav"));
  EXPECT_EQ(std::u16string(info.szTarget), Path("a.wav"));
  EXPECT_EQ(std::u16string(info.szArguments), u"/play");
  EXPECT_EQ(std::u16string(info.szWorkingDir), Folder());
  EXPECT_EQ(std::u16string(info.szIconFile), u"C:\\icons\\wave.ico");
  EXPECT_EQ(info.iIconIndex, 2);
  // The target buffer may be the info's own.
  EXPECT_TRUE(QkIsLnkFile(Path("a.LNK").c_str(), info.szTarget, 520, 0, &info));
  EXPECT_EQ(std::u16string(info.szTarget), Path("a.wav"));

  // Three ways to fail: the wrong extension, the right extension with the wrong content, and no
  // file. In each the result is FALSE and target receives the input path, so a caller can go on
  // with target either way. The info pointer may be null.
  struct NotALink {
    std::u16string path;
  } cases[] = {{Path("a.wav")}, {Path("bad.lnk")}, {Path("missing.lnk")}};
  for (const NotALink& c : cases) {
    EXPECT_FALSE(QkIsLnkFile(c.path.c_str(), target, MAX_PATH, 0, nullptr));
    EXPECT_EQ(std::u16string(target), c.path);
  }
  ASSERT_EQ(unlink((dir_ + "/a.wav").c_str()), 0);  // the target gone: Resolve does not answer S_OK
  EXPECT_FALSE(QkIsLnkFile(Path("a.LNK").c_str(), target, MAX_PATH, 0, nullptr));
  EXPECT_EQ(std::u16string(target), Path("a.LNK"));
  // With input and output in one buffer, the fallback copies the path onto itself and has to leave
  // it intact.
  WCHAR same[MAX_PATH];
  lstrcpynW(same, Path("b.mp3").c_str(), MAX_PATH);
  EXPECT_FALSE(QkIsLnkFile(same, same, MAX_PATH, 0, nullptr));
  EXPECT_EQ(std::u16string(same), Path("b.mp3"));
  a->Release();
}

TEST(HookPlacement, AlignAndWidenControls) {
  // The popup sits at the screen's origin and the hook 200 below its top. The reference (id 7) is
  // a child of the popup and the control (id 9) a child of the hook, so aligning them means
  // converting between two coordinate systems: the reference's top at 50 becomes 50 - 200 = -150.
  HWND parent = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, 600, 400, nullptr, nullptr, nullptr, nullptr);
  HWND ref = CreateWindowExW(0, u"STATIC", u"", WS_CHILD, 100, 50, 200, 30, parent, HMENU(INT_PTR(7)), nullptr, nullptr);
  HWND hook = CreateWindowExW(0, u"STATIC", u"", WS_CHILD, 0, 200, 600, 200, parent, nullptr, nullptr, nullptr);
  HWND ctl = CreateWindowExW(0, u"STATIC", u"", WS_CHILD, 10, 20, 40, 10, hook, HMENU(INT_PTR(9)), nullptr, nullptr);
  ASSERT_TRUE(ref && ctl);
  auto placed = [&] {
    RECT r;
    GetWindowRect(ctl, &r);
    // A RECT is passed as two points, which maps both corners from the screen to the hook's client
    // area.
    MapWindowPoints(nullptr, hook, reinterpret_cast<POINT*>(&r), 2);
    return std::array<LONG, 4>{r.left, r.top, r.right, r.bottom};
  };
  // The reference in the hook's coordinates: (100, -150) - (300, -120).
  const RECT inset{1, 2, -3, -4};
  // Mode bits name the edges to align: 1 left, 2 right, 4 top, 8 bottom. One edge of an axis moves
  // the control and keeps its size: mode 2 puts the right edge at 300 and the left at 300 - 40 =
  // 260. Both edges stretch it, as mode 3 does to 100 and 300. The inset is then added edge by
  // edge: with mode 0, (10, 20, 50, 30) becomes (11, 22, 47, 26).
  struct Case {
    UINT mode;
    const RECT* inset;
    std::array<LONG, 4> want;
  } cases[] = {{3, nullptr, {100, 20, 300, 30}},     {1, nullptr, {100, 20, 140, 30}},
               {2, nullptr, {260, 20, 300, 30}},     {12, nullptr, {10, -150, 50, -120}},
               {4 | 3, nullptr, {100, -150, 300, -140}}, {8 | 1, nullptr, {100, -130, 140, -120}},
               {0, &inset, {11, 22, 47, 26}},        {15, &inset, {101, -148, 297, -124}}};
  for (const Case& c : cases) {
    // Back to the start rectangle before each case, because an edge that is not aligned keeps
    // whatever the case before left there.
    SetWindowPos(ctl, nullptr, 10, 20, 40, 10, SWP_NOZORDER);
    EXPECT_TRUE(QkAlignControlToOtherControl(nullptr, 7, hook, 9, c.mode, c.inset));
    EXPECT_EQ(placed(), c.want) << c.mode;
  }
  SetWindowPos(ctl, nullptr, 10, 20, 40, 10, SWP_NOZORDER);
  // The margin widens the control on both sides of the reference, 100 - 5 = 95 and 300 + 5 = 305,
  // and leaves top and bottom alone. The next call, with margin 0, starts from that wider control
  // and still gives 100 to 300, so margins do not add up.
  EXPECT_TRUE(QkSetPosHookControl(hook, nullptr, 7, 9, 5));
  EXPECT_EQ(placed(), (std::array<LONG, 4>{95, 20, 305, 30}));
  EXPECT_TRUE(QkSetPosHookControl(hook, parent, 7, 9, 0));
  EXPECT_EQ(placed(), (std::array<LONG, 4>{100, 20, 300, 30}));
  // An unknown reference (8) or an unknown control (10) gives FALSE.
  EXPECT_FALSE(QkAlignControlToOtherControl(nullptr, 8, hook, 9, 3, nullptr));
  EXPECT_FALSE(QkAlignControlToOtherControl(nullptr, 7, hook, 10, 3, nullptr));
  EXPECT_FALSE(QkSetPosHookControl(hook, nullptr, 7, 10, 0));
  // Destroying the popup also destroys its children, the reference, the hook and the control.
  DestroyWindow(parent);
}

}  // namespace

namespace {

// ---- the dialogs as a user meets them --------------------------------------------------------------
// A folder with places of its own: the desktop and documents folders the places bar offers.
class FileDlgUse : public FileDlgTest {
 protected:
  void SetUp() override {
    // The base must run first, since it creates the folder that all the paths below hang on.
    FileDlgTest::SetUp();
    for (const char* d : {"/sub", "/Desk", "/Docs"}) mkdir((dir_ + d).c_str(), 0777);
    for (const char* f : {"/sub/c.wav", "/Docs/d.wav"}) std::ofstream(dir_ + f) << "x";
    // The variables belong to the whole process, so TearDown has to remove them or later tests
    // would get places in a deleted folder.
    setenv("XDG_DESKTOP_DIR", (dir_ + "/Desk").c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", (dir_ + "/Docs").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_DESKTOP_DIR");
    unsetenv("XDG_DOCUMENTS_DIR");
    QkUi_ResetInput();
    FileDlgTest::TearDown();
  }
  static std::vector<std::u16string> Rows(HWND view) {
    std::vector<std::u16string> out;
    for (LRESULT i = 0, n = SendMessageW(view, LVM_GETITEMCOUNT, 0, 0); i < n; ++i) {
      WCHAR t[MAX_PATH] = {};
      LVITEMW it{};
      it.pszText = t;
      it.cchTextMax = MAX_PATH;
      SendMessageW(view, LVM_GETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(&it));
      out.push_back(t);
    }
    return out;
  }
  // A row's rectangle (LVIR_ICON or LVIR_LABEL) in the client coordinates of the view.
  static RECT RowRect(HWND view, int row, int part) {
    RECT r{};
    // LVM_GETITEMRECT takes the wanted part in the left field and then overwrites it with the
    // result.
    r.left = part;
    SendMessageW(view, LVM_GETITEMRECT, WPARAM(row), reinterpret_cast<LPARAM>(&r));
    return r;
  }
  static int Find(HWND view, const std::u16string& text) {
    auto rows = Rows(view);
    auto it = std::find(rows.begin(), rows.end(), text);
    return it == rows.end() ? -1 : int(it - rows.begin());
  }
  // Clicks (twice for a double click) the middle of a row's label.
  static bool ClickRow(HWND view, const std::u16string& text, bool twice) {
    const int row = Find(view, text);
    if (row < 0) return false;
    const RECT r = RowRect(view, row, LVIR_LABEL);
    const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    bool ok = QkUi_Click(view, x, y, VK_LBUTTON) != FALSE;
    // The click stands before && ok so that the second one is made even if the first reported
    // failure.
    if (twice) ok = QkUi_Click(view, x, y, VK_LBUTTON) != FALSE && ok;
    return ok;
  }
  static int SelectedCount(HWND view) { return int(SendMessageW(view, LVM_GETSELECTEDCOUNT, 0, 0)); }
  static void Tap(UINT vk) {
    QkUi_Key(vk, TRUE);
    QkUi_Key(vk, FALSE);
  }
};

// What a picture of the dialog shows: in the file view each folder and file of the type with its
// icon and its name in the window's text colour, the places with theirs, the type filter, the
// name box and the buttons, none of them painted over by the hook's dialog.
TEST_F(FileDlgUse, OpenAndSaveShowTheFolderTypesAndPlacesInAPicture) {
  const DWORD text = GetSysColor(COLOR_WINDOWTEXT);
  // A COLORREF holds red in its low byte, while the picture's pixels hold it in the third byte, so
  // red and blue change places: 0x0000FF becomes 0xFF0000.
  const DWORD textPixel = (GetRValue(text) << 16) | (GetGValue(text) << 8) | GetBValue(text);
  for (bool save : {false, true}) {
    SCOPED_TRACE(save ? "save" : "open");
    WCHAR file[MAX_PATH];
    lstrcpynW(file, Path("a.wav").c_str(), MAX_PATH);
    std::vector<std::u16string> rows, places;
    std::u16string type;
    ModalScript script;
    script.OnWindow(u"#32770", u"Pick", [&](HWND dlg) {
      QkUi_PumpIdle();
      HWND view = GetDlgItem(dlg, lst2), bar = GetDlgItem(dlg, ctl1);
      // EXPECT and not ASSERT: the fatal form returns without a value, which this handler with its
      // bool result cannot do, and the handler must reach Press or the dialog would stay open.
      for (int id : {stc4, lst2, ctl1, stc3, cmb13, stc2, cmb1, IDOK, IDCANCEL})
        EXPECT_TRUE(Visible(dlg, id)) << std::hex << id;
      rows = Rows(view);
      places = Rows(bar);
      type = Text(dlg, cmb1);
      HBITMAP picture = QkUi_Snapshot(dlg);
      RECT frame;
      GetWindowRect(dlg, &frame);
      // The pixels of a part of a row of a list, in the picture.
      auto pixels = [&](HWND list, int row, int part) {
        // Goes from the list's client area to the screen and then to the picture, whose origin is
        // the corner of the dialog's frame. A point at screen (110, 70) with the frame at (100,
        // 50) is read at (10, 20). An empty rectangle or a failed read gives no pixels, which
        // makes the searches below fail.
        RECT r = RowRect(list, row, part);
        MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&r), 2);
        const int w = r.right - r.left, h = r.bottom - r.top;
        std::vector<DWORD> px(size_t(std::max(w * h, 0)));
        if (px.empty() || !QkUi_ReadPixels(picture, r.left - frame.left, r.top - frame.top, w, h, px.data())) px.clear();
        return px;
      };
      auto has = [](const std::vector<DWORD>& px, DWORD v) { return std::find(px.begin(), px.end(), v) != px.end(); };
      // Text is drawn smoothed: its darkest pixels lie within a quarter of the text colour.
      auto near = [](DWORD a, DWORD b) {
        // Compares channel by channel: against black, 0x404040 still counts as near and 0x410000
        // does not.
        for (int shift : {0, 8, 16})
          if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 0x40) return false;
        return true;
      };
      for (size_t i = 0; i < rows.size(); ++i) {
        const auto label = pixels(view, int(i), LVIR_LABEL);
        EXPECT_TRUE(std::any_of(label.begin(), label.end(), [&](DWORD v) { return near(v, textPixel); }))
            << "no name drawn for row " << i;
        const auto icon = pixels(view, int(i), LVIR_ICON);
        // The fixture's folders have no dot in their names and its files do, which is enough to
        // tell which icon colour to look for.
        const bool folder = rows[i].find(u'.') == std::u16string::npos;
        EXPECT_TRUE(has(icon, folder ? 0xE6B43Cu : 0x808080u)) << "no icon drawn for row " << i;
      }
      for (size_t i = 0; i < places.size(); ++i)
        EXPECT_TRUE(has(pixels(bar, int(i), LVIR_ICON), i < 2 ? 0xE6B43Cu : 0x606060u)) << "place " << i;
      DeleteObject(picture);
      return Press(dlg, IDCANCEL);
    });
    if (save)
      QkGetFileNameForWriteDlg(nullptr, u"Pick", file, MAX_PATH, kDlgFilter, nullptr, nullptr, 0, nullptr, 0, TRUE, TRUE,
                               u"wav");
    else
      QkSelectFileDlg(nullptr, u"Pick", file, MAX_PATH, kDlgFilter, nullptr, nullptr, 0, nullptr, 0, TRUE);
    // Folders come first, then the files of the type. The null index selects the first filter,
    // Wave, so b.mp3 is missing from the list.
    EXPECT_EQ(rows, (std::vector<std::u16string>{u"Desk", u"Docs", u"sub", u"a.wav"}));
    EXPECT_EQ(places, (std::vector<std::u16string>{u"Desktop", u"Documents", u"Computer"}));
    EXPECT_EQ(type, u"Wave (*.wav)");
  }
}

// Keys: Shift+Tab from the name box to the file view, Home and Enter into a folder, Backspace
// back up, End and Enter on the last file. Mouse: a place in the places bar, a double click on a
// file there; then "Up", a double click on a folder, a click on a file and "Open".
TEST_F(FileDlgUse, AFileIsOpenedByKeysAndByMouse) {
  // Type 3 is All, so the start folder lists Desk, Docs, sub, a.wav and b.mp3. The keys rely on
  // that order: Home reaches Desk, two Downs reach sub, and End reaches b.mp3.
  DWORD all = 3;
  WCHAR file[MAX_PATH];
  lstrcpynW(file, Path("a.wav").c_str(), MAX_PATH);
  HWND dlg = nullptr;
  // Looked up at each use, because dlg is set by the first handler of each script and differs from
  // one dialog to the next.
  auto view = [&] { return GetDlgItem(dlg, lst2); };
  {
    ModalScript keys;
    // Every step waits for the visible effect of the input before it, such as the focus, the
    // selection or the folder shown, so a key is not sent before the dialog is ready for it.
    keys.OnWindow(u"#32770", u"Keys", [&](HWND d) {
          dlg = d;
          QkUi_Key(VK_SHIFT, TRUE);
          Tap(VK_TAB);
          QkUi_Key(VK_SHIFT, FALSE);
          return true;
        })
        .Step([&] { return GetFocus() == view(); }, [&] { return Tap(VK_HOME), true; })
        .Step([&] { return Rows(view())[0] == u"Desk" && SelectedCount(view()) == 1; },
              [&] { return Tap(VK_DOWN), Tap(VK_DOWN), Tap(VK_RETURN), true; })
        .Step([&] { return Text(dlg, stc4) == Path("sub"); },
              [&] {
                EXPECT_EQ(Rows(view()), (std::vector<std::u16string>{u"c.wav"}));
                return Tap(VK_BACK), true;
              })
        .Step([&] { return Text(dlg, stc4) == Folder(); }, [&] { return Tap(VK_END), true; })
        .Step([&] { return Text(dlg, cmb13) == u"b.mp3"; }, [&] { return Tap(VK_RETURN), true; });
    ASSERT_EQ(QkSelectFileDlg(nullptr, u"Keys", file, MAX_PATH, kDlgFilter, &all, nullptr, 0, nullptr, 0, TRUE), S_OK);
    EXPECT_EQ(std::u16string(file), Path("b.mp3"));
  }
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));  // two clicks in a row are a double click
  {
    ModalScript mouse;
    mouse.OnWindow(u"#32770", u"Mouse", [&](HWND d) {
          dlg = d;
          HWND bar = GetDlgItem(d, ctl1);
          const RECT r = RowRect(bar, Find(bar, u"Documents"), LVIR_ICON);
          return QkUi_Click(bar, (r.left + r.right) / 2, (r.top + r.bottom) / 2, VK_LBUTTON) != FALSE;
        })
        .Step([&] { return Text(dlg, stc4) == Path("Docs"); }, [&] { return ClickRow(view(), u"d.wav", true); });
    ASSERT_EQ(QkSelectFileDlg(nullptr, u"Mouse", file, MAX_PATH, kDlgFilter, &all, nullptr, 0, nullptr, 0, TRUE), S_OK);
    EXPECT_EQ(std::u16string(file), Path("Docs/d.wav"));
  }
  {
    // Starts in sub so that "Up" has the fixture's folder to go to. The double click on Docs
    // enters it; the single click on d.wav just fills the name box, and the dialog closes through
    // the button.
    lstrcpynW(file, Path("sub/c.wav").c_str(), MAX_PATH);
    ModalScript mouse;
    mouse.OnWindow(u"#32770", u"Mouse", [&](HWND d) { return dlg = d, QkUi_ClickItem(d, 0x4A1) != FALSE; })
        .Step([&] { return Text(dlg, stc4) == Folder(); }, [&] { return ClickRow(view(), u"Docs", true); })
        .Step([&] { return Text(dlg, stc4) == Path("Docs"); }, [&] { return ClickRow(view(), u"d.wav", false); })
        .Step([&] { return Text(dlg, cmb13) == u"d.wav"; }, [&] { return QkUi_ClickItem(dlg, IDOK) != FALSE; });
    ASSERT_EQ(QkSelectFileDlg(nullptr, u"Mouse", file, MAX_PATH, kDlgFilter, &all, nullptr, 0, nullptr, 0, TRUE), S_OK);
    EXPECT_EQ(std::u16string(file), Path("Docs/d.wav"));
  }
  // Puts back the clock mode that was switched for the double clicks, before the test ends.
  QkPlat_SetClockMode("real");
}

}  // namespace
