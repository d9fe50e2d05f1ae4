// The common file dialogs and the folder browser, driven by scripts: notifications to the hook in
// order, the file list and its filter, the checks on OK, the caller's record filled, and the
// browser's callback events, edit box and tree.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "dialog_fixture.h"
#include "test_text.h"

namespace {

// Each test gets a fresh directory holding two wave files, one text file and an empty folder, so
// whole file lists can be compared. The mixed case of a.wav and c.WAV shows whether a filter
// ignores case.
class ComDlgTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and dir_
    // takes its value only after the call.
    std::string pattern = "/tmp/qkcomdlg_" + std::to_string(getpid()) + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* f : {"a.wav", "b.txt", "c.WAV"}) std::ofstream(dir_ + "/" + f) << "x";
    mkdir((dir_ + "/sub").c_str(), 0777);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    WindowTest::TearDown();
  }
  std::u16string Path(const std::string& name) const { return qktest::FromNativePath(dir_ + "/" + name); }
  std::u16string Folder() const { return qktest::FromNativePath(dir_); }

  static std::vector<std::u16string> ListItems(HWND dlg) {
    std::vector<std::u16string> out;
    HWND l = GetDlgItem(dlg, lst2);
    for (LRESULT i = 0, n = SendMessageW(l, LVM_GETITEMCOUNT, 0, 0); i < n; ++i) {
      WCHAR t[MAX_PATH] = {};
      LVITEMW it{};
      it.pszText = t;
      it.cchTextMax = MAX_PATH;
      SendMessageW(l, LVM_GETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(&it));
      out.push_back(t);
    }
    return out;
  }
  static bool SetName(HWND dlg, LPCWSTR name) { return SetDlgItemTextW(dlg, cmb13, name) != FALSE; }
  // Posting lets the script's callback return before the dialog acts on OK, which may close it or
  // open a message box with a message loop of its own.
  static bool PressOk(HWND dlg) { return PostMessageW(dlg, WM_COMMAND, IDOK, 0) != FALSE; }

  std::string dir_;
};

// The hook's record: what it was told, in order, and what it answers.
struct HookLog {
  std::vector<std::string> events;
  std::u16string folderAtChange, pathAtOk;
  int vetoes = 0;
};
// The hook reaches its log through this pointer. It points at a local of the running test, so it
// has to be set before a dialog with the hook opens.
HookLog* g_log = nullptr;

// Explorer-style dialogs give the hook a child window of its own; the dialog is that window's
// parent, which is also where the CDM_ messages have to go.
UINT_PTR CALLBACK RecordingHook(HWND hook, UINT msg, WPARAM, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    // The record arrives with WM_INITDIALOG; a different lCustData logs "init?" and so fails the
    // comparison of the event list.
    g_log->events.push_back(reinterpret_cast<OPENFILENAMEW*>(lp)->lCustData == 77 ? "init" : "init?");
    return TRUE;
  }
  if (msg != WM_NOTIFY) return 0;
  auto* n = reinterpret_cast<OFNOTIFYW*>(lp);
  HWND dlg = GetParent(hook);
  EXPECT_EQ(n->hdr.hwndFrom, dlg);
  WCHAR buf[MAX_PATH] = {};
  switch (n->hdr.code) {
    case CDN_INITDONE: g_log->events.push_back("initdone"); break;
    case CDN_SELCHANGE: g_log->events.push_back("selchange"); break;
    case CDN_TYPECHANGE: g_log->events.push_back("typechange"); break;
    case CDN_FOLDERCHANGE:
      g_log->events.push_back("folderchange");
      SendMessageW(dlg, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(buf));
      g_log->folderAtChange = buf;
      break;
    case CDN_FILEOK:
      g_log->events.push_back("fileok");
      g_log->pathAtOk = n->lpOFN->lpstrFile;
      if (g_log->vetoes > 0) {
        --g_log->vetoes;
        // Returning TRUE only says the notification was handled. The nonzero DWLP_MSGRESULT is
        // what refuses the file and keeps the dialog open.
        SetWindowLongPtrW(hook, DWLP_MSGRESULT, 1);
        return TRUE;
      }
      break;
  }
  return 0;
}

TEST_F(ComDlgTest, OpenDialogFiltersNotifiesAndFillsTheRecord) {
  HookLog log;
  g_log = &log;
  WCHAR file[MAX_PATH];
  // The file buffer is input and output: the full path of a.wav gives the start folder and the
  // name in the field, and OK overwrites it with the path of b.txt.
  lstrcpynW(file, Path("a.wav").c_str(), MAX_PATH);
  WCHAR title[MAX_PATH] = {};
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  // Pairs of label and pattern; the literal's own terminator after the last \0 gives the second
  // null that ends the list.
  ofn.lpstrFilter = u"Wave\0*.wav\0Everything\0*.*\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrFileTitle = title;
  ofn.nMaxFileTitle = MAX_PATH;
  ofn.lpstrTitle = u"Pick";
  ofn.Flags = OFN_EXPLORER | OFN_ENABLEHOOK | OFN_FILEMUSTEXIST;
  ofn.lpfnHook = RecordingHook;
  ofn.lCustData = 77;
  std::vector<std::u16string> first, second;
  std::u16string nameAtStart, pathFromHook;
  ModalScript script;
  script.OnWindow(u"#32770", u"Pick", [&](HWND dlg) {
    first = ListItems(dlg);
    WCHAR t[MAX_PATH];
    GetDlgItemTextW(dlg, cmb13, t, MAX_PATH);
    nameAtStart = t;
    SendDlgItemMessageW(dlg, cmb1, CB_SETCURSEL, 1, 0);
    // CB_SETCURSEL sends no notification, so the script sends CBN_SELCHANGE itself. SendMessageW
    // returns after the dialog has handled it, so the next line reads the list for the new type.
    SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(cmb1, CBN_SELCHANGE), LPARAM(GetDlgItem(dlg, cmb1)));
    second = ListItems(dlg);
    // Too small a buffer: the length needed, nothing copied.
    WCHAR tiny[4] = u"zzz";
    EXPECT_EQ(SendMessageW(dlg, CDM_GETFILEPATH, 4, reinterpret_cast<LPARAM>(tiny)), LRESULT(Path("a.wav").size() + 1));
    EXPECT_EQ(tiny[0], u'z');
    SetName(dlg, u"b.txt");
    return PressOk(dlg);
  });
  ASSERT_TRUE(GetOpenFileNameW(&ofn));
  EXPECT_EQ(nameAtStart, u"a.wav");
  // The folder is listed first under both types, c.WAV passes *.wav, and b.txt shows only under
  // *.*.
  EXPECT_EQ(first, (std::vector<std::u16string>{u"sub", u"a.wav", u"c.WAV"}));
  EXPECT_EQ(second, (std::vector<std::u16string>{u"sub", u"a.wav", u"b.txt", u"c.WAV"}));
  // No "selchange" appears: the script writes b.txt into the name field and selects nothing in the
  // list.
  EXPECT_EQ(log.events, (std::vector<std::string>{"init", "initdone", "folderchange", "typechange", "fileok"}));
  EXPECT_EQ(log.folderAtChange, Folder());
  EXPECT_EQ(std::u16string(file), Path("b.txt"));
  EXPECT_EQ(log.pathAtOk, Path("b.txt"));
  EXPECT_EQ(ofn.nFileOffset, Folder().size() + 1);
  EXPECT_EQ(std::u16string(file + ofn.nFileExtension), u"txt");
  EXPECT_EQ(std::u16string(title), u"b.txt");
  EXPECT_EQ(ofn.nFilterIndex, 2u);
  g_log = nullptr;
}

// OK with a missing file, a folder and a pattern; an existing file with overwrite prompt answered
// No then Yes; a veto of the hook; then cancel.
TEST_F(ComDlgTest, ChecksOnOkKeepTheDialogOpen) {
  HookLog log;
  // The one veto is spent on the first file that gets past the prompt. The run goes: sub opens the
  // folder, a.wav prompts and gets No, OK prompts again and gets Yes, the hook refuses it, and
  // fresh goes through without a prompt because no such file exists. That makes two prompts.
  log.vetoes = 1;
  g_log = &log;
  WCHAR file[MAX_PATH] = u"nothing.wav";
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFilter = u"Wave\0*.wav\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  const std::u16string folder = Folder();
  ofn.lpstrInitialDir = folder.c_str();
  ofn.lpstrDefExt = u"wav";
  ofn.Flags = OFN_EXPLORER | OFN_ENABLEHOOK | OFN_OVERWRITEPROMPT;
  ofn.lpfnHook = RecordingHook;
  int prompts = 0;
  HWND fileDlg = nullptr;
  auto answer = [&](int button) {
    // button is copied because the returned function runs after answer's own parameter is gone;
    // prompts is shared by reference so both answers count in it.
    return [&, button](HWND box) {
      ++prompts;
      return PostMessageW(box, WM_COMMAND, button, 0) != FALSE;
    };
  };
  ModalScript script;
  // GetLastActivePopup gives the dialog itself while it owns no open pop-up, so the steps below
  // take an unequal result as the message box being up and an equal one as it being gone.
  script.OnWindow(u"#32770", u"Save As", [&](HWND dlg) {
          fileDlg = dlg;
          SetName(dlg, u"sub");
          return PressOk(dlg);
        })
      .Step([&] { return log.folderAtChange == Path("sub"); }, [&] {
        SetName(fileDlg, Path("a").c_str());  // a full path; gets ".wav"
        return PressOk(fileDlg);
      })
      .Step([&] { return GetLastActivePopup(fileDlg) != fileDlg; },
            [&] { return answer(IDNO)(GetLastActivePopup(fileDlg)); })
      .Step([&] { return GetLastActivePopup(fileDlg) == fileDlg; }, [&] { return PressOk(fileDlg); })
      .Step([&] { return GetLastActivePopup(fileDlg) != fileDlg; },
            [&] { return answer(IDYES)(GetLastActivePopup(fileDlg)); })
      // Vetoed once by the hook: still open; OK again goes through.
      .Step([&] { return GetLastActivePopup(fileDlg) == fileDlg && log.vetoes == 0; }, [&] {
        // A bare name is joined to the folder shown, still sub although a full path outside it was
        // typed before, and the default extension completes it to sub/fresh.wav.
        SetName(fileDlg, u"fresh");
        return PressOk(fileDlg);
      });
  ASSERT_TRUE(GetSaveFileNameW(&ofn));
  EXPECT_EQ(prompts, 2);
  EXPECT_EQ(std::u16string(file), Path("sub/fresh.wav"));
  EXPECT_EQ(log.pathAtOk, Path("sub/fresh.wav"));

  // The open form: a missing file is refused with a message box; cancel leaves the record.
  g_log = nullptr;
  ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST;
  ofn.lpfnHook = nullptr;
  lstrcpynW(file, u"x", MAX_PATH);
  std::u16string boxText;
  ModalScript open;
  open.OnWindow(u"#32770", u"Open", [&](HWND dlg) {
        fileDlg = dlg;
        SetName(dlg, u"missing.wav");
        return PressOk(dlg);
      })
      .Step([&] { return GetLastActivePopup(fileDlg) != fileDlg; }, [&] {
        HWND box = GetLastActivePopup(fileDlg);
        WCHAR t[300];
        // 0xFFFF is the control id of a message box's text, -1 as a 16-bit value.
        GetDlgItemTextW(box, 0xFFFF, t, 300);
        boxText = t;
        return PostMessageW(box, WM_COMMAND, IDOK, 0) != FALSE;
      })
      .Step([&] { return GetLastActivePopup(fileDlg) == fileDlg; },
            [&] { return PostMessageW(fileDlg, WM_COMMAND, IDCANCEL, 0) != FALSE; });
  EXPECT_FALSE(GetOpenFileNameW(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_EQ(boxText, u"missing.wav\nFile not found.\nCheck the file name and try again.");
  EXPECT_EQ(std::u16string(file), u"x");
}

// A hook that selects a type itself (no notification) gets that type in the record on OK.
TEST_F(ComDlgTest, FilterIndexIsTheTypeSelectedAtOk) {
  WCHAR file[MAX_PATH] = u"take";
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFilter = u"Wave\0*.wav\0Everything\0*.*\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  const std::u16string folder = Folder();
  ofn.lpstrInitialDir = folder.c_str();
  ofn.Flags = OFN_EXPLORER;
  ModalScript script;
  script.OnWindow(u"#32770", u"Save As", [&](HWND dlg) {
    // Only the combo box knows of this change, because CB_SETCURSEL notifies nobody. The dialog
    // therefore has to read the selection at OK: index 1, reported as 2 because nFilterIndex
    // counts from 1.
    SendDlgItemMessageW(dlg, cmb1, CB_SETCURSEL, 1, 0);
    return PressOk(dlg);
  });
  ASSERT_TRUE(GetSaveFileNameW(&ofn));
  EXPECT_EQ(ofn.nFilterIndex, 2u);
}

// The first two calls fail before a dialog opens and so need no script. Each error is read
// directly after its call, as the next dialog call replaces it.
TEST_F(ComDlgTest, RecordErrors) {
  WCHAR file[8] = u"";
  OPENFILENAMEW ofn{};
  ofn.lStructSize = 100;
  ofn.lpstrFile = file;
  ofn.nMaxFile = 8;
  EXPECT_FALSE(GetOpenFileNameW(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), DWORD(CDERR_STRUCTSIZE));
  ofn.lStructSize = sizeof ofn;
  ofn.Flags = OFN_EXPLORER | OFN_ENABLETEMPLATE;
  ofn.hInstance = GetModuleHandleW(nullptr);
  ofn.lpTemplateName = MAKEINTRESOURCEW(4242);
  EXPECT_FALSE(GetOpenFileNameW(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), DWORD(CDERR_FINDRESFAILURE));
  // A path longer than the buffer: the size needed in the first character.
  ofn.Flags = OFN_EXPLORER;
  const std::u16string folder = Folder();
  ofn.lpstrInitialDir = folder.c_str();
  ModalScript script;
  // The directory's name alone outgrows the 8-character buffer, so the choice can't be returned.
  script.OnWindow(u"#32770", u"Save As", [&](HWND dlg) {
    SetName(dlg, u"long-name.wav");
    return PressOk(dlg);
  });
  EXPECT_FALSE(GetSaveFileNameW(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), DWORD(FNERR_BUFFERTOOSMALL));
  EXPECT_EQ(DWORD(file[0]), Path("long-name.wav").size() + 1);
}

// ---- the folder browser ----------------------------------------------------------------------
struct BrowseLog {
  std::vector<std::string> events;
  std::vector<std::u16string> selected;
  std::u16string start, failed;
  // A failed validation is answered with nonzero while this is above 0, which keeps the browser
  // open: 1 holds it once, 0 lets the first one close it.
  int keepOpen = 1;
};

// The log comes in as data, from BROWSEINFOW::lParam, so no global is needed. Selecting the start
// folder during BFFM_INITIALIZED is what makes "sel" follow "init".
int CALLBACK RecordingBrowse(HWND dlg, UINT msg, LPARAM lp, LPARAM data) {
  auto* log = reinterpret_cast<BrowseLog*>(data);
  if (msg == BFFM_INITIALIZED) {
    log->events.push_back("init");
    if (!log->start.empty()) SendMessageW(dlg, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(log->start.c_str()));
  } else if (msg == BFFM_SELCHANGED) {
    log->events.push_back("sel");
    WCHAR p[MAX_PATH];
    log->selected.push_back(SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(lp), p) ? p : u"<none>");
  } else if (msg == BFFM_VALIDATEFAILEDW) {
    log->events.push_back("invalid");
    log->failed = reinterpret_cast<LPCWSTR>(lp);
    return log->keepOpen-- > 0;
  }
  return 0;
}

TEST_F(ComDlgTest, BrowserSelectsValidatesAndRenames) {
  BrowseLog log;
  log.start = Folder();
  WCHAR display[MAX_PATH] = {};
  PIDLIST_ABSOLUTE computer = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &computer), S_OK);
  BROWSEINFOW bi{};
  bi.pidlRoot = computer;
  bi.pszDisplayName = display;
  bi.lpszTitle = u"Where?";
  bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_VALIDATE;
  bi.lpfn = RecordingBrowse;
  bi.lParam = reinterpret_cast<LPARAM>(&log);
  HWND dlg = nullptr;
  ModalScript script;
  script.OnWindow(u"#32770", u"Browse For Folder", [&](HWND d) {
          dlg = d;
          SetDlgItemTextW(d, QK_BFF_EDIT, u"nope");
          return PostMessageW(d, WM_COMMAND, IDOK, 0) != FALSE;
        })
      .Step([&] { return !log.failed.empty(); }, [&] {
        // Rename the selected folder through the tree's label edit, then select by a typed name.
        HWND tree = GetDlgItem(GetDlgItem(dlg, 0), QK_BFF_TREE);
        HTREEITEM item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
        SendMessageW(dlg, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(Path("sub").c_str()));
        // The caret is read again because BFFM_SETSELECTIONW moved it from the start folder to
        // sub, the one to rename.
        item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
        // A hand-built end-of-edit notification does the rename without typing in the label. It is
        // sent, not posted, because d and name are locals of this callback.
        NMTVDISPINFOW d{};
        d.hdr.hwndFrom = tree;
        d.hdr.idFrom = QK_BFF_TREE;
        d.hdr.code = TVN_ENDLABELEDITW;
        d.item.hItem = item;
        WCHAR name[] = u"renamed";
        d.item.pszText = name;
        EXPECT_TRUE(SendMessageW(GetParent(tree), WM_NOTIFY, QK_BFF_TREE, reinterpret_cast<LPARAM>(&d)));
        SetDlgItemTextW(dlg, QK_BFF_EDIT, u"renamed");
        return PostMessageW(dlg, WM_COMMAND, IDOK, 0) != FALSE;
      });
  PIDLIST_ABSOLUTE r = SHBrowseForFolderW(&bi);
  ASSERT_TRUE(r);
  WCHAR path[MAX_PATH];
  EXPECT_TRUE(SHGetPathFromIDListW(r, path));
  EXPECT_EQ(std::u16string(path), Path("renamed"));
  EXPECT_EQ(std::u16string(display), u"renamed");
  EXPECT_EQ(log.failed, u"nope");
  // The two selections are the start folder and sub; neither the rename nor the typed name reports
  // another.
  EXPECT_EQ(log.events, (std::vector<std::string>{"init", "sel", "invalid", "sel"}));
  EXPECT_EQ(log.selected, (std::vector<std::u16string>{Folder(), Path("sub")}));
  ILFree(r);

  // No start: the root (the computer, without a path) is selected; OK hands it back; a failed
  // validation that the callback lets go ends the dialog with nothing.
  BrowseLog plain;
  plain.keepOpen = 0;
  bi.lParam = reinterpret_cast<LPARAM>(&plain);
  ModalScript again;
  again.OnWindow(u"#32770", u"Browse For Folder", [&](HWND d) { return PostMessageW(d, WM_COMMAND, IDOK, 0) != FALSE; });
  r = SHBrowseForFolderW(&bi);
  ASSERT_TRUE(r);
  EXPECT_TRUE(QkPlat_IsComputerIDList(r));
  // Compared before the third run, which appends to the same log.
  EXPECT_EQ(plain.selected, (std::vector<std::u16string>{u"<none>"}));
  ILFree(r);
  ModalScript third;
  third.OnWindow(u"#32770", u"Browse For Folder", [&](HWND d) {
    SetDlgItemTextW(d, QK_BFF_EDIT, u"still-nope");
    return PostMessageW(d, WM_COMMAND, IDOK, 0) != FALSE;
  });
  EXPECT_EQ(SHBrowseForFolderW(&bi), nullptr);
  ILFree(computer);
}

}  // namespace
