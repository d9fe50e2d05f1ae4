/*
 * Loads the project link carried by a media file, finds the application for the project's file
 * type, and starts it or hands the project to a window that accepts it. QkLaunchApp_ProjLink
 * drives the whole path: it fills one LaunchState on its stack, and both dialogs read that record
 * through a pointer kept in DWLP_USER, so they must stay modal. The order of the steps matters:
 * the link is validated before its strings are used, the application is found before its arguments
 * are built, and the size and security checks come before a dialog or a process. Arguments travel
 * as separate words and are quoted only for display, for measuring and for the final command line.
 */
#include "ui/explorer/qklaunch.h"

#include <string>
#include <vector>

#include "base/qkdlgtemplate.h"
#include "base/qkfileops.h"
#include "base/qkformat.h"
#include "base/qkosinfo.h"
#include "base/qkpath.h"
#include "base/qktextutil.h"
#include "base/qkwin32err.h"
#include "base/qkwndutil.h"
#include "formats/riff/qkmetafile.h"

namespace {

// Tested with >=, so the quoted arguments may take at most 2047 characters, which leaves room for
// a terminator.
constexpr size_t kLaunchArgsChars = 2048;
// Limit for the application and its arguments together. A path of 260 characters with two quotes,
// a blank and 2047 characters of arguments makes 2310, which still passes.
constexpr size_t kLaunchLineChars = 2311;

// The working record of one launch. The window, the host's record and the link are borrowed from
// QkLaunchApp_ProjLink and must outlive the dialogs that read them.
struct LaunchState {
  HWND owner = nullptr;
  tQKLAUNCHAPPINFO* info = nullptr;
  CQkLinkProjectInfo* link = nullptr;
  std::u16string app;
  // Unquoted words without the application itself. Quoting them here as well would double the
  // quotes later.
  std::vector<std::u16string> args;
  // Set before the run dialog opens, because the dialog shows it.
  bool known = false;
};

// Puts the low 16 bits of a Win32 code under 0x8007, so 2 becomes 0x80070002. Call it for failures
// only: 0 would become 0x80070000, which still reads as a failure.
HRESULT LaunchRegError(LONG error) { return (HRESULT)(0x80070000u | ((DWORD)error & 0xFFFFu)); }

// The default value of HKEY_CLASSES_ROOT\<key>, at most 520 bytes.
HRESULT LaunchReadClassesValue(LPCWSTR key, std::u16string* value) {
  HKEY h = nullptr;
  LONG r = RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h);
  if (r != ERROR_SUCCESS) return LaunchRegError(r);
  WCHAR text[261] = {};
  // 520 bytes are 260 characters and the array has 261, so the last slot is outside what the
  // registry may write. Registry strings need not be terminated, which is why that slot is set to
  // zero below. A longer value fails with ERROR_MORE_DATA instead of being cut.
  DWORD bytes = 520, type = 0;
  r = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
  // Closed before the result is tested, so the failing path does not leak the key.
  RegCloseKey(h);
  if (r != ERROR_SUCCESS) return LaunchRegError(r);
  text[260] = 0;
  *value = text;
  return S_OK;
}

// A folder does not count. LaunchAppFromCommand depends on this when a prefix of a command happens
// to name a directory.
bool LaunchFileExists(const std::u16string& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Finds characters below 0x20, tabs and line breaks included. Null and empty text give false.
bool LaunchHasControl(LPCWSTR text) {
  for (; text && *text; ++text)
    if (*text < 0x20) return true;
  return false;
}

// The size counts characters. It is clamped before the cast because a DWORD above 0x7FFFFFFF would
// turn into a negative int. A null buffer or a zero size makes this a no-op, so the host may omit
// the output.
void LaunchCopyOut(LPWSTR buffer, DWORD size, LPCWSTR text) {
  if (buffer && size > 0) QkStrCopyN(buffer, text, (int)std::min<DWORD>(size, 0x7FFFFFFF));
}

// The project path's extension (with its '.'), or empty.
std::u16string LaunchExtension(LPCWSTR path) {
  // The result starts with a dot whether or not the helper's pointer includes it, since the table
  // comparison and the registry key both expect one.
  LPCWSTR ext = QkGetFileNameExtensionPtrW(path);
  if (!ext || !*ext) return std::u16string();
  return *ext == u'.' ? std::u16string(ext) : u"." + std::u16string(ext);
}

// The image of the process that owns the window is the application.
bool LaunchWindowOfApp(HWND window, const std::u16string& app) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  // Windows of other processes are refused here, so the image path read below is also that of the
  // window's owner.
  if (pid != GetCurrentProcessId()) return false;
  WCHAR self[MAX_PATH], a[MAX_PATH], b[MAX_PATH];
  if (!GetModuleFileNameW(nullptr, self, MAX_PATH)) return false;
  // Both names are made absolute first, so that a relative spelling of the same path does not
  // count as a difference.
  if (!GetFullPathNameW(self, MAX_PATH, a, nullptr) || !GetFullPathNameW(app.c_str(), MAX_PATH, b, nullptr)) return false;
  // The calls without a buffer give the sizes and the calls below fill the strings. The comparison
  // at the end is exact, letter case included.
  std::string na(QkPlat_ToNativePath(a, nullptr, 0), '\0'), nb(QkPlat_ToNativePath(b, nullptr, 0), '\0');
  QkPlat_ToNativePath(a, na.data(), (DWORD)na.size());
  QkPlat_ToNativePath(b, nb.data(), (DWORD)nb.size());
  return na == nb;
}

// Carries the project into the window enumeration and the answer back out in taken. It holds its
// own copies of the strings, which stay valid while a window handles the message.
struct LaunchOffer {
  std::u16string cls;
  std::u16string app;
  std::u16string project;
  HWND owner;
  bool taken;
};

// Returning TRUE moves on to the next window and FALSE ends the enumeration. The class name,
// compared without regard to case, is tested before the costlier path comparison.
BOOL CALLBACK LaunchOfferProc(HWND window, LPARAM lParam) {
  auto* offer = reinterpret_cast<LaunchOffer*>(lParam);
  WCHAR cls[256];
  if (!GetClassNameW(window, cls, 256) || lstrcmpiW(cls, offer->cls.c_str()) != 0) return TRUE;
  if (!LaunchWindowOfApp(window, offer->app)) return TRUE;
  COPYDATASTRUCT data = {};
  data.dwData = QKLAUNCH_COPYDATA_PROJECT;
  // The size is in bytes and includes the terminator, so a path of 10 characters is sent as 22
  // bytes.
  data.cbData = (DWORD)std::min<size_t>((offer->project.size() + 1) * sizeof(WCHAR), 32768);
  data.lpData = const_cast<char16_t*>(offer->project.c_str());
  // The message must be sent, not posted, because the receiver reads the sender's buffer during
  // the call. A zero reply means the window declined, and the search goes on.
  if (SendMessageW(window, WM_COPYDATA, (WPARAM)offer->owner, (LPARAM)&data) != 0) {
    offer->taken = true;
    return FALSE;
  }
  return TRUE;
}

// ---- "Run Application" (102) and "Source Project Not Found" (103) ----

_qkdlgctrlcreate LaunchCtl(const void* cls, LPCWSTR text, WORD id, short x, short y, short cx, short cy, DWORD style) {
  // Cleared first, so a member not assigned below is zero in the template.
  _qkdlgctrlcreate c = {};
  c.cls = cls;
  c.text = text;
  c.id = id;
  c.x = x;
  c.y = y;
  c.cx = cx;
  c.cy = cy;
  // The child and visible bits are added here, so callers pass only the style bits that differ
  // between controls.
  c.style = WS_CHILD | WS_VISIBLE | style;
  return c;
}

// Dialog templates name the predefined window classes by number. These pointers carry that number
// and must not be dereferenced.
const void* const kStatic = reinterpret_cast<const void*>(0x82);
const void* const kButton = reinterpret_cast<const void*>(0x80);

INT_PTR LaunchRunDialog(LaunchState* s);
INT_PTR LaunchNotFoundDialog(LaunchState* s);

std::u16string LaunchVersionValue(const std::u16string& app, LPCWSTR name) {
  // Starts as an empty string, so a lookup that writes nothing shows as a blank field.
  WCHAR v[MAX_PATH] = {};
  QkVersion_GetString(app.c_str(), name, v, MAX_PATH);
  return v;
}

// Fills the run dialog from the LaunchState passed at creation and ends with 1 for Run or 0 for
// Cancel. The stored pointer is null until WM_INITDIALOG, and some messages arrive earlier, hence
// the null test under WM_COMMAND.
INT_PTR CALLBACK LaunchRunProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* s = reinterpret_cast<LaunchState*>(GetWindowLongPtrW(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      s = reinterpret_cast<LaunchState*>(lParam);
      SetWindowLongPtrW(dlg, DWLP_USER, lParam);
      const tQKLAUNCHAPPINFO* info = s->info;
      if (info->pszTitle) SetWindowTextW(dlg, info->pszTitle);
      SetDlgItemTextW(dlg, 1011, LaunchVersionValue(s->app, u"FileDescription").c_str());
      SetDlgItemTextW(dlg, 1012, LaunchVersionValue(s->app, u"FileVersion").c_str());
      SetDlgItemTextW(dlg, 1016, LaunchVersionValue(s->app, u"CompanyName").c_str());
      SetDlgItemTextW(dlg, 1010, s->app.c_str());
      // Shows the arguments as they will be quoted. The application path has its own field above.
      SetDlgItemTextW(dlg, 1013, qk::LaunchQuoteWords(s->args).c_str());
      const DWORD flags = s->link->GetFlags();
      WCHAR text[64];
      if (flags & QKPROJECTLINK_PROJECTDATA)
        QkCchPrintF(text, 64, nullptr, u"yes (%d bytes)", (int)s->link->GetProjectDataSize());
      else
        QkStrCopyN(text, u"no", 64);
      SetDlgItemTextW(dlg, 1017, text);
      struct Pair {
        DWORD flag;
        int label, value;
        LPCWSTR text;
      } const pairs[] = {
          {QKPROJECTLINK_CREATORAPPINFO, 1022, 1023, s->link->GetCreatorAppInfo()},
          {QKPROJECTLINK_CREATORAPPWINDOWCLASS, 1024, 1025, s->link->GetCreatorAppWindowClassName()},
          {QKPROJECTLINK_PROJECTPATH, 1018, 1019, s->link->GetProjectPath()},
      };
      // A link field appears only when its flag is set and its text is not null. Otherwise label
      // and value are hidden together, and the rows below keep their place.
      for (const Pair& p : pairs) {
        if ((flags & p.flag) && p.text) {
          SetDlgItemTextW(dlg, p.value, p.text);
        } else {
          ShowWindow(GetDlgItem(dlg, p.label), SW_HIDE);
          ShowWindow(GetDlgItem(dlg, p.value), SW_HIDE);
        }
      }
      SetDlgItemTextW(dlg, 1014, s->known ? u"yes" : u"no");
      SetDlgItemTextW(dlg, 1015, (info->dwSecurity & QKLAUNCH_SECURITY_SHOWN) ? u"yes" : u"no");
      ShowWindow(GetDlgItem(dlg, 1021), SW_HIDE);
      ShowWindow(GetDlgItem(dlg, 1015), SW_HIDE);
      // Without QKLAUNCH_DIALOGRUN the dialog only informs. Run is disabled as well as hidden,
      // because Enter could still trigger a hidden default button.
      const bool run = (info->dwFlags & QKLAUNCH_DIALOGRUN) != 0;
      CheckDlgButton(dlg, 1020, BST_UNCHECKED);
      ShowWindow(GetDlgItem(dlg, 1020), run ? SW_SHOW : SW_HIDE);
      ShowWindow(GetDlgItem(dlg, IDOK), run ? SW_SHOW : SW_HIDE);
      EnableWindow(GetDlgItem(dlg, IDOK), run);
      QkWndCenter(dlg, s->owner, POINT{0, 0}, 0x8001);
      return TRUE;
    }
    case WM_COMMAND:
      if (s && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        // Stored for Cancel too, and closing the window by its caption also arrives as IDCANCEL.
        // With the box hidden it stays unchecked, so the host gets zero.
        s->info->bDontShowAgain = IsDlgButtonChecked(dlg, 1020) == BST_CHECKED;
        EndDialog(dlg, LOWORD(wParam) == IDOK ? 1 : 0);
        return TRUE;
      }
      break;
  }
  return FALSE;
}

// Runs a dialog to its end and frees the template only afterwards. A missing template gives -1,
// which callers treat like a refusal because they test for exactly 1.
INT_PTR LaunchShow(LaunchState* s, const _qkdlghdrcreate& header, const _qkdlgctrlcreate* controls, DLGPROC proc) {
  DLGTEMPLATE* tmpl = QkCreateDialogTemplate(nullptr, &header, controls);
  if (!tmpl) return -1;
  const INT_PTR r = DialogBoxIndirectParamW(nullptr, tmpl, s->owner, proc, reinterpret_cast<LPARAM>(s));
  GlobalFree(tmpl);
  return r;
}

INT_PTR LaunchRunDialog(LaunchState* s) {
  // SS_NOPREFIX keeps an ampersand in a path or name visible instead of turning it into an
  // underline.
  const DWORD ro = SS_LEFT | SS_NOPREFIX;
  // The texts in angle brackets are placeholders that WM_INITDIALOG replaces. Labels that are
  // never addressed share the id 0xFFFF, while a label that may be hidden needs an id of its own.
  const _qkdlgctrlcreate controls[] = {
      LaunchCtl(kStatic, u"Name:", 0xFFFF, 7, 7, 90, 8, SS_LEFT),
      LaunchCtl(kStatic, u"<application name>", 1011, 100, 7, 193, 8, ro),
      LaunchCtl(kStatic, u"Version:", 0xFFFF, 7, 19, 90, 8, SS_LEFT),
      LaunchCtl(kStatic, u"<version>", 1012, 100, 19, 193, 8, ro),
      LaunchCtl(kStatic, u"Company:", 0xFFFF, 7, 31, 90, 8, SS_LEFT),
      LaunchCtl(kStatic, u"<company>", 1016, 100, 31, 193, 8, ro),
      LaunchCtl(kStatic, u"Path:", 0xFFFF, 7, 43, 90, 8, SS_LEFT),
      LaunchCtl(kStatic, u"<full pathname>", 1010, 100, 43, 193, 16, ro),
      LaunchCtl(kStatic, u"Command line:", 0xFFFF, 7, 63, 90, 8, SS_LEFT),
      LaunchCtl(kStatic, u"<command line>", 1013, 100, 63, 193, 24, ro),
      LaunchCtl(kStatic, u"Embedded project data:", 0xFFFF, 7, 91, 90, 8, SS_LEFT),
      LaunchCtl(kStatic, u"<yes or no>", 1017, 100, 91, 193, 8, ro),
      LaunchCtl(kStatic, u"Created by:", 1022, 7, 103, 90, 8, SS_LEFT),
      LaunchCtl(kStatic, u"<creator appname>", 1023, 100, 103, 193, 8, ro),
      LaunchCtl(kStatic, u"Window class:", 1024, 7, 115, 90, 8, SS_LEFT),
      LaunchCtl(kStatic, u"<creator app window class>", 1025, 100, 115, 193, 8, ro),
      LaunchCtl(kStatic, u"Project path:", 1018, 7, 127, 90, 8, SS_LEFT),
      LaunchCtl(kStatic, u"<project path>", 1019, 100, 127, 193, 16, ro),
      LaunchCtl(kStatic, u"Known Quenlo application:", 0xFFFF, 7, 147, 90, 8, SS_LEFT),
      LaunchCtl(kStatic, u"<yes or no>", 1014, 100, 147, 193, 8, ro),
      LaunchCtl(kStatic, u"Launch with security:", 1021, 7, 159, 90, 8, SS_LEFT),
      LaunchCtl(kStatic, u"<yes or no>", 1015, 100, 159, 193, 8, ro),
      LaunchCtl(kButton, u"Do not show this dialog again", 1020, 7, 179, 200, 10, BS_AUTOCHECKBOX | WS_TABSTOP),
      LaunchCtl(kButton, u"Run", IDOK, 189, 202, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP),
      LaunchCtl(kButton, u"Cancel", IDCANCEL, 243, 202, 50, 14, BS_PUSHBUTTON | WS_TABSTOP),
  };
  _qkdlghdrcreate header = {};
  header.style = DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU;
  // Taken from the array, so a new control is counted by itself. The dialog's height is not
  // derived and has to be adjusted by hand.
  header.count = (WORD)(sizeof controls / sizeof controls[0]);
  header.cx = 300;
  header.cy = 223;
  header.title = u"Run Application";
  header.pointSize = 8;
  header.face = u"MS Shell Dlg";
  return LaunchShow(s, header, controls, LaunchRunProc);
}

// Cancel is the one command that ends this dialog, with 0, and the launcher then returns without
// starting anything.
INT_PTR CALLBACK LaunchNotFoundProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* s = reinterpret_cast<LaunchState*>(GetWindowLongPtrW(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      s = reinterpret_cast<LaunchState*>(lParam);
      SetWindowLongPtrW(dlg, DWLP_USER, lParam);
      WCHAR shown[MAX_PATH];
      // Shortens the path to fit the control, so the control must already exist and the text is
      // set afterwards.
      QkCalcPathEllipsisExCtl(GetDlgItem(dlg, 1006), s->link->GetProjectPath(), shown, MAX_PATH, 0);
      SetDlgItemTextW(dlg, 1006, shown);
      // Locating the project needs the open-file dialog, which this system does not offer yet.
      EnableWindow(GetDlgItem(dlg, 1026), FALSE);
      QkWndCenter(dlg, s->owner, POINT{0, 0}, 0x8001);
      return TRUE;
    }
    case WM_COMMAND:
      if (s && LOWORD(wParam) == IDCANCEL) {
        EndDialog(dlg, 0);
        return TRUE;
      }
      break;
  }
  return FALSE;
}

INT_PTR LaunchNotFoundDialog(LaunchState* s) {
  const _qkdlgctrlcreate controls[] = {
      LaunchCtl(kStatic,
                u"The source project was not found in the location specified in the media file. The folder may "
                u"have been moved or renamed. ",
                0xFFFF, 7, 7, 257, 18, SS_LEFT),
      LaunchCtl(kStatic, u"", 1006, 7, 28, 257, 8, SS_LEFT | SS_NOPREFIX),
      LaunchCtl(kStatic, u"Click Browse to locate project file.", 0xFFFF, 7, 40, 257, 8, SS_LEFT),
      LaunchCtl(kButton, u"Bro&wse...", 1026, 160, 55, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP),
      LaunchCtl(kButton, u"Cancel", IDCANCEL, 214, 55, 50, 14, BS_PUSHBUTTON | WS_TABSTOP),
  };
  _qkdlghdrcreate header = {};
  header.style = DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU;
  header.count = (WORD)(sizeof controls / sizeof controls[0]);
  header.cx = 271;
  header.cy = 76;
  header.title = u"Source Project Not Found";
  header.pointSize = 8;
  header.face = u"MS Shell Dlg";
  return LaunchShow(s, header, controls, LaunchNotFoundProc);
}

}  // namespace

namespace qk {

// The command line is split first and the path inserted afterwards, so blanks in the path cannot
// create extra arguments. With the path C:\a b.wav, the line -open %s gives two words, -open and
// C:\a b.wav, and the line -x gives -x and the path.
HRESULT LaunchArgumentWords(LPCWSTR commandLine, LPCWSTR mediaPath, std::vector<std::u16string>* words) {
  words->clear();
  const std::u16string media = mediaPath ? mediaPath : u"";
  if (!commandLine || !*commandLine) {
    words->push_back(media);
    return S_OK;
  }
  // Refused as a whole before any splitting, so a tab in the link's command line fails the launch.
  if (LaunchHasControl(commandLine)) return E_INVALIDARG;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(commandLine, &n);
  if (!argv) return E_OUTOFMEMORY;
  bool replaced = false;
  for (int i = 0; i < n; ++i) {
    std::u16string w = argv[i];
    // After the first replacement the search stops, so a second %s stays as literal text. This
    // also keeps a %s inside the media path from being expanded.
    const size_t at = replaced ? std::u16string::npos : w.find(u"%s");
    if (at != std::u16string::npos) {
      w.replace(at, 2, media);
      replaced = true;
    }
    words->push_back(std::move(w));
  }
  // The array and its strings are one block, and the words hold their own copies by now.
  LocalFree(argv);
  if (!replaced) words->push_back(media);
  return S_OK;
}

// An empty word is written as a pair of quotes, because otherwise it would vanish when the line is
// split again.
std::u16string LaunchQuoteWords(const std::vector<std::u16string>& words) {
  std::u16string line;
  for (const std::u16string& w : words) {
    if (!line.empty()) line += u' ';
    const bool plain = !w.empty() && w.find_first_of(u" \t\"") == std::u16string::npos;
    if (plain) {
      line += w;
      continue;
    }
    // Backslashes count only before a quote: double those, escape the quote.
    line += u'"';
    // Counts the run of backslashes just passed. For a\"b c the count is 1 at the quote, so three
    // backslashes and the quote are written, and the result is "a\\\"b c".
    size_t slashes = 0;
    for (char16_t c : w) {
      if (c == u'\\') {
        ++slashes;
        continue;
      }
      line.append(c == u'"' ? slashes * 2 + 1 : slashes, u'\\');
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, u'\\');
    line += u'"';
  }
  return line;
}

// Works on the text and, for an unquoted command, on the file system. The result may name no file,
// so the launcher tests it again. A null command gives an empty path.
std::u16string LaunchAppFromCommand(LPCWSTR command) {
  const std::u16string c = command ? command : u"";
  if (!c.empty() && c[0] == u'"') {
    // In "C:\a b.exe" %1 the closing quote is at index 11, so 10 characters from index 1 are
    // taken. Without a closing quote the rest of the text is the path.
    const size_t end = c.find(u'"', 1);
    return c.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
  }
  // An unquoted path may hold blanks: the longest candidate that names a file wins, so that
  // "C:\Program Files\App\app.exe %1" never starts "C:\Program".
  std::vector<size_t> ends;
  for (size_t i = 0; i < c.size(); ++i)
    if (c[i] == u' ') ends.push_back(i);
  // The whole text is also a candidate. It is added last and the loop runs backwards, so it is
  // tried first.
  ends.push_back(c.size());
  for (auto end = ends.rbegin(); end != ends.rend(); ++end)
    if (*end > 0 && LaunchFileExists(c.substr(0, *end))) return c.substr(0, *end);
  // Nothing on disk matched. Without a blank, find gives npos and the whole text is returned.
  const size_t space = c.find(u' ');
  return c.substr(0, space);
}

}  // namespace qk

QK_API BOOL QkIsKnownQuenloApp(LPCWSTR path) {
  if (!path) return FALSE;
  // The first value that is missing or empty decides. Only their presence is tested, not what they
  // contain.
  for (LPCWSTR key : {u"QkCharSet", u"QkLangName", u"QkLangID"}) {
    WCHAR value[MAX_PATH] = {};
    if (FAILED(QkVersion_GetString(path, key, value, MAX_PATH)) || !value[0]) return FALSE;
  }
  return TRUE;
}

// Takes two lookups: the default value of .abc may be abcfile, and then abcfile\shell\open\command
// holds the command. Success does not mean that the application exists, and a size of zero or less
// leaves the buffer untouched.
QK_API HRESULT QkLaunch_GetAppPathForExt(LPCWSTR extension, LPWSTR path, int size) {
  if (!extension || !path) return E_INVALIDARG;
  std::u16string type, command;
  HRESULT hr = LaunchReadClassesValue(extension, &type);
  if (FAILED(hr)) return hr;
  hr = LaunchReadClassesValue((type + u"\\shell\\open\\command").c_str(), &command);
  if (FAILED(hr)) return hr;
  if (size > 0) QkStrCopyN(path, qk::LaunchAppFromCommand(command.c_str()).c_str(), size);
  return S_OK;
}

QK_API HRESULT QkGetProjectLinkInfo(LPWSTR mediaPath, int size, tQKLAUNCHAPPINFO* info, CQkLinkProjectInfo* link,
                                    int* found) {
  if (!link || !found || !mediaPath || size < 1 || !info || !info->pManager ||
      (!info->pszMediaPath && !info->pReadFile))
    return E_INVALIDARG;
  *found = 0;
  // Filled before the file is opened, because OpenFile is given this buffer.
  QkStrCopyN(mediaPath, info->pszMediaPath ? info->pszMediaPath : u"", size);
  IQkReadFile* file = nullptr;
  if (info->pReadFile) {
    file = info->pReadFile;
    // Takes a reference of its own on the host's reader, so the one Release at the end is right
    // for both a borrowed and a newly opened file.
    file->AddRef();
    WCHAR name[MAX_PATH] = {};
    // A name reported by the reader replaces the host's path, since the sidecar and the launch
    // arguments are derived from this buffer.
    if (SUCCEEDED(file->GetFileName(name, MAX_PATH)) && name[0]) QkStrCopyN(mediaPath, name, size);
  } else if (FAILED(info->pManager->OpenFile(mediaPath, &file, 0))) {
    file = nullptr;
  }
  IQkReadMeta* meta = nullptr;
  if (file && FAILED(file->GetMeta(&meta))) meta = nullptr;
  HRESULT hr;
  if (meta) {
    // Once a metadata reader exists its result is final, and the sidecar is not tried even if this
    // load fails.
    hr = ProjectLinkReadMeta_LoadInfo(meta, link, found);
  } else {
    // Stands when there is no path or the sidecar cannot be opened.
    hr = QK_E_UNSUPPORTEDFORMAT;
    if (mediaPath[0]) {
      WCHAR sidecar[MAX_PATH];
      QkFMMeta_CreateMetaName(mediaPath, sidecar, MAX_PATH, 1);
      HANDLE h = CreateFileW(sidecar, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        hr = ProjectLinkRiff_LoadInfo(h, link, found);
        CloseHandle(h);
      }
    }
  }
  // The metadata object goes before the file it was obtained from.
  if (meta) meta->Release();
  if (file) file->Release();
  return hr;
}

QK_API HRESULT QkLaunchApp_ProjLink(HWND owner, tQKLAUNCHAPPINFO* info) {
  if (!info || !info->pManager || (!info->pszMediaPath && !info->pReadFile)) return E_INVALIDARG;
  // Cleared up front, so a later failure leaves an empty string and not the previous project.
  if (info->pszProject && info->cchProject > 0) info->pszProject[0] = 0;
  // The default is written back into the host's record, where the later tests and the dialog read
  // it.
  if (info->dwSecurity == 0) info->dwSecurity = QKLAUNCH_SECURITY_KNOWNAPP | QKLAUNCH_SECURITY_SHOWN;

  CQkLinkProjectInfo link;
  LaunchState s;
  s.owner = owner;
  s.info = info;
  s.link = &link;
  // Each return below passes through here, because the link's memory must be freed however the
  // launch ends. A new early return has to do the same.
  auto done = [&](HRESULT hr) {
    link.FreeMemory();
    return hr;
  };
  WCHAR media[MAX_PATH];
  int found = 0;
  HRESULT hr = QkGetProjectLinkInfo(media, MAX_PATH, info, &link, &found);
  if (FAILED(hr)) return done(hr);
  if (!found) return done(QK_E_NOTFOUND);
  hr = link.ValidateProjectLink();
  if (FAILED(hr)) return done(hr);
  // Never null from here on. It points into the link and is valid until done frees it.
  LPCWSTR project = link.GetProjectPath() ? link.GetProjectPath() : u"";
  // Handed out before the application is looked up, so the host learns the project path even when
  // a later step fails.
  LaunchCopyOut(info->pszProject, info->cchProject, project);

  // The application: the host's table, else the registered open command of the project's type.
  const std::u16string ext = LaunchExtension(project);
  if (const tQKLIST* table = info->pAppTable) {
    // Records by value (an item list), or pointers to records.
    const bool byValue = (table->options & QKLIST_ITEMS) != 0;
    // The extension field fills what remains of the record after the path. With 1040-byte records
    // and 520 bytes of path, that is 260 characters.
    const size_t extChars = byValue && table->itemSize > sizeof(WCHAR) * MAX_PATH
                                ? (table->itemSize - sizeof(WCHAR) * MAX_PATH) / sizeof(WCHAR)
                                : MAX_PATH;
    for (INT i = 0; table->items && i < table->itemCount && (!byValue || extChars > 0); ++i) {
      const BYTE* at = table->items + (size_t)i * table->itemSize;
      const WCHAR* item = byValue ? reinterpret_cast<const WCHAR*>(at) : *reinterpret_cast<WCHAR* const*>(at);
      if (!item) continue;
      const WCHAR* e = item + MAX_PATH;
      // The length is bounded by the field, so a missing terminator does not carry the read past
      // it. The first match wins, and a project without an extension matches no entry.
      if (!ext.empty() && lstrcmpiW(std::u16string(e, qkwcsnlen(e, extChars)).c_str(), ext.c_str()) == 0) {
        s.app.assign(item, qkwcsnlen(item, MAX_PATH));
        break;
      }
    }
  }
  if (s.app.empty()) {
    WCHAR app[MAX_PATH] = {};
    hr = QkLaunch_GetAppPathForExt(ext.c_str(), app, MAX_PATH);
    if (FAILED(hr)) return done(hr);
    s.app = app;
  }
  if (s.app.empty() || !LaunchFileExists(s.app)) return done(QK_E_EXECFAILED);

  LPCWSTR commandLine = link.GetCommandLineW();
  // A cheap bound before splitting: the command line and the media path together may hold at most
  // 2044 characters.
  if ((commandLine ? qkwcslen(commandLine) : 0) + qkwcslen(media) + 4 >= 2049) return done(QK_E_BUFFERTOOSMALL);
  hr = qk::LaunchArgumentWords(commandLine, media, &s.args);
  if (FAILED(hr)) return done(hr);
  // Measured again after quoting, which can lengthen the text by quotes and doubled backslashes.
  if (qk::LaunchQuoteWords(s.args).size() >= kLaunchArgsChars) return done(QK_E_BUFFERTOOSMALL);

  s.known = QkIsKnownQuenloApp(s.app.c_str()) != FALSE;
  // Tested before the dialog, so the user is not asked to confirm an application that would then
  // be refused.
  if ((info->dwSecurity & QKLAUNCH_SECURITY_KNOWNAPP) && !s.known) return done(QK_E_LAUNCHSECURITY);

  if (info->dwFlags & QKLAUNCH_SHOWDIALOG) {
    // Cancel and a dialog that could not be shown both end with S_OK and nothing started.
    if (LaunchRunDialog(&s) != 1) return done(S_OK);
  }
  if ((link.GetFlags() & QKPROJECTLINK_PROJECTPATH) && !LaunchFileExists(project)) {
    if (!(info->dwFlags & QKLAUNCH_LOCATEPROJECT)) return done(QK_E_SOURCEPROJECTMISSING);
    if (LaunchNotFoundDialog(&s) != 1) return done(S_OK);
  }
  // Comes after the checks and dialogs, so preparing reports the same failures as a real launch up
  // to this point.
  if (info->dwFlags & QKLAUNCH_PREPAREONLY) return done(S_OK);

  if (!(info->dwFlags & QKLAUNCH_NOINSTANCE)) {
    const DWORD need = QKPROJECTLINK_CREATORAPPWINDOWCLASS | QKPROJECTLINK_PROJECTPATH;
    LPCWSTR cls = link.GetCreatorAppWindowClassName();
    // An offer needs both the window class and the project path. With either missing, a new
    // process is started instead.
    if ((link.GetFlags() & need) == need && cls && *cls && *project) {
      LaunchOffer offer{cls, s.app, project, owner, false};
      EnumWindows(LaunchOfferProc, reinterpret_cast<LPARAM>(&offer));
      if (offer.taken) return done(S_FALSE);
    }
  }

  std::vector<std::u16string> words;
  // With no application name given to CreateProcessW, the first word of the line is the program,
  // so the path must go in front and be quoted like the rest.
  words.push_back(s.app);
  words.insert(words.end(), s.args.begin(), s.args.end());
  std::u16string line = qk::LaunchQuoteWords(words);
  // With neither a command line nor a media path the single argument is empty. It is dropped here,
  // or the child would receive an empty argument.
  if (s.args.size() == 1 && s.args[0].empty()) line = qk::LaunchQuoteWords({s.app});
  if (line.size() >= kLaunchLineChars) return done(QK_E_BUFFERTOOSMALL);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant. No handles are inherited.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi))
    return done(QkErrorHandler_TranslateWin32Error(GetLastError()));
  // Closing both handles does not end the child; it runs on without being waited for.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return done(S_OK);
}
