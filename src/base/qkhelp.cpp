/*
 * Finds help files on disk, shows them in the HTML Help viewer, and hands mail and web addresses
 * to the system's mail client and browser. The path builders pick a folder (the registry's shared
 * one, the module's or the executable's) and meet in Finish, which writes the path and then tries
 * to swap in a variant for the kernel's language. A path stored for a kind is used when a help
 * call names no file. Stored paths and the viewer's module handle are shared between threads, each
 * under its own mutex. The old help format is refused at the public entry points, so no path or
 * viewer is sought for it.
 */
#include "base/qkhelp.h"

#include <cstring>
#include <mutex>
#include <string>

#include "base/qklang.h"
#include "base/qkpath.h"
#include "base/qkstrings.h"

namespace {

// The old help format has no viewer on this system: it counts as unavailable.
bool Unavailable(int kind) { return kind == QKHELP_WINHELP; }

// A null answer for other kinds tells WithExtension to leave the path's own extension alone.
LPCWSTR KindExtension(int kind) {
  return kind == QKHELP_WINHELP ? u".hlp" : kind == QKHELP_HTMLHELP ? u".chm" : nullptr;
}

void Empty(LPWSTR buffer, int cch) {
  if (buffer && cch > 0) buffer[0] = 0;
}

// A folder of that name does not count as a help file.
bool FileExists(const std::u16string& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Copies the text when it fits (with its terminator).
bool HelpPut(LPWSTR buffer, int cch, const std::u16string& text) {
  // The text needs one place more than its length: a buffer of 10 takes at most 9 characters. On
  // failure the buffer is left as it was, which LocalizeHelpPath relies on to keep the plain path.
  if (!buffer || cch <= 0 || text.size() >= static_cast<size_t>(cch)) return false;
  text.copy(buffer, text.size());
  buffer[text.size()] = 0;
  return true;
}

// The folder named by "HelpFolder" under HKLM\Software\Quenlo Media\Shared Information, when it exists.
bool SharedHelpFolder(std::u16string& folder) {
  std::u16string key = std::u16string(u"Software\\Quenlo Media") + u"\\" + u"Shared Information";
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  WCHAR value[MAX_PATH] = {};
  // One character of the buffer is held back, because a registry string may be stored without its
  // terminator. A value too long for the rest makes the query fail, so a cut folder name is never
  // used.
  DWORD type = 0, bytes = sizeof(value) - sizeof(WCHAR);
  LSTATUS status = RegQueryValueExW(handle, u"HelpFolder", nullptr, &type, reinterpret_cast<LPBYTE>(value), &bytes);
  RegCloseKey(handle);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // The byte count halved is the number of characters read, and the terminator goes right after
  // them. If the stored value had its own terminator, this only adds a second one.
  value[bytes / sizeof(WCHAR) < MAX_PATH ? bytes / sizeof(WCHAR) : MAX_PATH - 1] = 0;
  folder = value;
  if (folder.empty()) return false;
  DWORD attributes = GetFileAttributesW(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A null module gives the executable's path. A result of MAX_PATH characters means the name was
// cut, so it is dropped and callers see an empty string instead of a wrong path.
std::u16string ModuleFileName(HMODULE module) {
  WCHAR path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::u16string(path, n) : std::u16string();
}

// Replaces the extension of the path's name part (from its last dot) by the one given.
std::u16string WithExtension(const std::u16string& path, LPCWSTR extension) {
  if (!extension) return path;
  // A dot only counts when it lies in the name part. In "C:\app.v2\readme" the name starts at 10
  // and the last dot is at 6, so ".chm" is appended and the folder stays whole.
  size_t name = path.find_last_of(u"\\/:");
  name = name == std::u16string::npos ? 0 : name + 1;
  size_t dot = path.rfind(u'.');
  std::u16string stem = dot != std::u16string::npos && dot >= name ? path.substr(0, dot) : path;
  return stem + extension;
}

// Empty when the language has no abbreviation; LocalizeHelpPath then changes nothing.
std::u16string KernelLanguage() {
  WCHAR abbrev[16] = {};
  if (!QkLang_GetLangAbbrev(qk::KernelLang(), abbrev, 16)) return std::u16string();
  return abbrev;
}

// Builds the path into the buffer, with its localized variant unless suppressed.
BOOL Finish(const std::u16string& path, LPWSTR buffer, int cch, BOOL noLanguage) {
  if (!HelpPut(buffer, cch, path)) {
    Empty(buffer, cch);
    return FALSE;
  }
  // The result is ignored on purpose: when no localized file exists, the plain path is still in
  // the buffer. TRUE from here means that a path was built, not that the file exists.
  if (!noLanguage) qk::LocalizeHelpPath(buffer, cch, KernelLanguage().c_str());
  return TRUE;
}

// Guards g_paths, whose rows are indexed by help kind and start out as empty strings.
std::mutex g_pathsLock;
WCHAR g_paths[2][MAX_PATH];

}  // namespace

namespace qk {
// Replaces the path in place by a localized file that exists. For "app.chm" and "deu" it tries
// "appdeu.chm", then "app_deu.chm", then the pattern "appde*.chm". "enu" is the language of the
// plain file and has no variant. On FALSE the path is unchanged.
BOOL LocalizeHelpPath(LPWSTR path, int cch, LPCWSTR language) {
  if (!path || cch <= 0 || !language || !*language || lstrcmpiW(language, u"enu") == 0) return FALSE;
  std::u16string whole(path);
  std::u16string lang(language);
  // Counts the shorter variant, without the underscore; HelpPut checks the real length of
  // whichever candidate is chosen.
  if (whole.size() + lang.size() >= static_cast<size_t>(cch)) return FALSE;
  size_t nameAt = whole.find_last_of(u"\\/:");
  nameAt = nameAt == std::u16string::npos ? 0 : nameAt + 1;
  size_t dot = whole.rfind(u'.');
  // Without an extension in the name part, the language goes at the very end and the extension
  // stays empty.
  if (dot == std::u16string::npos || dot < nameAt) dot = whole.size();
  const std::u16string stem = whole.substr(0, dot), extension = whole.substr(dot);
  for (const std::u16string& candidate : {stem + lang + extension, stem + u"_" + lang + extension}) {
    if (FileExists(candidate)) return HelpPut(path, cch, candidate);
  }
  // Falls back to another variant of the same main language, matched by the first two letters. The
  // first match the system returns is taken.
  std::u16string pattern = stem + lang.substr(0, 2) + u"*" + extension;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return FALSE;
  FindClose(find);
  // The search returns a bare file name, so the folder has to be put in front again.
  return HelpPut(path, cch, whole.substr(0, nameAt) + found.cFileName);
}
}  // namespace qk

// Builds a path in the shared folder, with the module's file name when no name is given. The file
// itself is not looked for. An unavailable kind or a path that does not fit empties the buffer,
// while a missing shared folder leaves it untouched.
QK_API BOOL QkHelp_CreateSharedHelpFilePath(int kind, HMODULE module, LPWSTR buffer, int cch, LPCWSTR name,
                                            BOOL noLanguage) {
  if (Unavailable(kind)) {
    Empty(buffer, cch);
    return FALSE;
  }
  std::u16string folder;
  if (!buffer || cch <= 0 || !SharedHelpFolder(folder)) return FALSE;
  // The pointer returned points into a temporary string that lives until the end of this
  // statement, so the name must be copied here, not kept as a pointer.
  std::u16string file = name ? std::u16string(name) : std::u16string(QkGetFileNamePtrW(ModuleFileName(module).c_str()));
  if (file.empty()) return FALSE;
  if (folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
  return Finish(WithExtension(folder + file, KindExtension(kind)), buffer, cch, noLanguage);
}

// Builds a path beside the module. A given name replaces the module's file name, and its extension
// is replaced by the kind's as well.
QK_API BOOL QkHelp_CreateHelpFilePath(int kind, HMODULE module, LPWSTR buffer, int cch, LPCWSTR name, BOOL noLanguage) {
  Empty(buffer, cch);
  if (Unavailable(kind) || !buffer || cch <= 0) return FALSE;
  std::u16string path = ModuleFileName(module);
  if (path.empty()) return FALSE;
  if (name) {
    size_t at = path.find_last_of(u"\\/:");
    path = path.substr(0, at == std::u16string::npos ? 0 : at + 1) + name;
  }
  return Finish(WithExtension(path, KindExtension(kind)), buffer, cch, noLanguage);
}

// The shared path wins whenever it can be built, even if the file is not there. The module's
// folder is used when the shared folder is missing or the path does not fit.
QK_API BOOL QkHelp_CreateHelpFilePathEX(int kind, HMODULE module, LPWSTR buffer, int cch, LPCWSTR name,
                                        BOOL noLanguage) {
  if (QkHelp_CreateSharedHelpFilePath(kind, module, buffer, cch, name, noLanguage)) return TRUE;
  return QkHelp_CreateHelpFilePath(kind, module, buffer, cch, name, noLanguage);
}

// Unlike the builders above, this one succeeds only for a file that exists: first beside the
// module, then under the module's name in the executable's folder. On FALSE the buffer may still
// hold the last path tried.
QK_API BOOL QkHelp_CreateUnsharedHelpFilePath(int kind, HMODULE module, LPWSTR buffer, int cch) {
  if (!QkHelp_CreateHelpFilePath(kind, module, buffer, cch, nullptr, FALSE)) return FALSE;
  if (FileExists(buffer)) return TRUE;
  std::u16string exe = ModuleFileName(nullptr);
  std::u16string moduleName = QkGetFileNamePtrW(ModuleFileName(module).c_str());
  size_t at = exe.find_last_of(u"\\/:");
  std::u16string path = exe.substr(0, at == std::u16string::npos ? 0 : at + 1) + moduleName;
  if (!Finish(WithExtension(path, kind == QKHELP_HTMLHELP ? u".chm" : u".hlp"), buffer, cch, FALSE)) return FALSE;
  return FileExists(buffer);
}

QK_API BOOL QkHelp_CreatePluginHelpFilePath(int kind, HMODULE module, LPWSTR buffer, int cch, BOOL preferShared) {
  Empty(buffer, cch);
  if (Unavailable(kind) || !buffer || cch <= 0) return FALSE;
  auto shared = [&] {
    return QkHelp_CreateSharedHelpFilePath(kind, module, buffer, cch, nullptr, FALSE) && FileExists(buffer);
  };
  auto unshared = [&] { return QkHelp_CreateUnsharedHelpFilePath(kind, module, buffer, cch) != FALSE; };
  // The second place is searched only when the first has no file, and its path then overwrites the
  // first one.
  bool found = preferShared ? (shared() || unshared()) : (unshared() || shared());
  // A failed search can leave the path of a missing file behind, so the buffer is cleared again.
  if (!found) Empty(buffer, cch);
  return found;
}

QK_API void QkHelp_SetHelpFilePath(int kind, LPCWSTR path) {
  if (kind != QKHELP_HTMLHELP || !path) return;  // the old format is unavailable here
  std::lock_guard<std::mutex> lock(g_pathsLock);
  // A longer path is cut to MAX_PATH - 1 characters and always terminated.
  lstrcpynW(g_paths[kind], path, MAX_PATH);
}

QK_API void QkHelp_GetHelpFilePath(int kind, LPWSTR buffer, int cch) {
  Empty(buffer, cch);
  if (kind != QKHELP_HTMLHELP || !buffer || cch <= 0) return;
  std::lock_guard<std::mutex> lock(g_pathsLock);
  lstrcpynW(buffer, g_paths[kind], cch);
}

// ---- opening help --------------------------------------------------------------------------------
namespace {
// Must match the signature of the export exactly, since the address is cast to it unchecked.
typedef HWND (*HtmlHelpFn)(HWND caller, LPCWSTR file, UINT command, DWORD_PTR data);
constexpr UINT kHhDisplayTextPopup = 14;

std::mutex g_viewerLock;
HMODULE g_viewer = nullptr;

// The viewer's entry point, from its library loaded once and kept; a library without it is
// freed and forgotten.
HtmlHelpFn Viewer() {
  // Held across loading and lookup, so two threads cannot load the library twice or free it under
  // each other. After success the library stays loaded, which keeps the returned pointer valid
  // once the lock is gone. A failed load is tried again on the next call.
  std::lock_guard<std::mutex> lock(g_viewerLock);
  if (!g_viewer) g_viewer = LoadLibraryW(u"HHCTRL.OCX");
  if (!g_viewer) return nullptr;
  auto fn = reinterpret_cast<HtmlHelpFn>(GetProcAddress(g_viewer, "HtmlHelpW"));
  if (!fn) {
    FreeLibrary(g_viewer);
    g_viewer = nullptr;
  }
  return fn;
}

// Only a null file falls back to the stored path. An empty result, given or stored, makes the
// callers return FALSE.
std::u16string HelpFile(int kind, LPCWSTR file) {
  if (file) return file;
  WCHAR stored[MAX_PATH];
  QkHelp_GetHelpFilePath(kind, stored, MAX_PATH);
  return stored;
}
}  // namespace

QK_API BOOL QkHelp_ContextHelp(int kind, HWND, DWORD_PTR data, UINT command, LPCWSTR file) {
  if (kind != QKHELP_HTMLHELP) return FALSE;  // the old format has no viewer here
  std::u16string path = HelpFile(kind, file);
  if (path.empty()) return FALSE;
  HtmlHelpFn viewer = Viewer();
  if (!viewer) return FALSE;
  // The viewer's window belongs to the desktop, not to the caller's window.
  HWND shown = viewer(GetDesktopWindow(), path.c_str(), command, data);
  if (shown && IsWindow(shown)) BringWindowToTop(shown);
  return shown != nullptr;
}

// Shows a short pop-up text for one control. The pairs hold a control id and its context id and
// end at a control id of 0. With {100, 5001, 101, 5002, 0}, control 101 gets 5002, while 102 is
// not listed and gets contextId.
QK_API BOOL QkHelp_ContextPopupHelp(int kind, HWND window, DWORD contextId, int controlId, const DWORD* pairs,
                                    LPCWSTR file) {
  if (kind != QKHELP_HTMLHELP) return FALSE;
  std::u16string path = HelpFile(kind, file);
  if (path.empty() || controlId == 0 || controlId == -1) return FALSE;
  DWORD context = contextId;
  for (const DWORD* pair = pairs; pair && pair[0] != 0; pair += 2) {
    if (pair[0] == static_cast<DWORD>(controlId)) {
      context = pair[1];
      break;
    }
  }
  // Also reached when a matching pair holds 0, which switches help off for that control in spite
  // of a non-zero contextId.
  if (context == 0) return FALSE;
  HtmlHelpFn viewer = Viewer();
  if (!viewer) {
    if (window && IsWindow(window)) SetFocus(window);
    return FALSE;
  }
  QKHH_POPUP popup = {};
  popup.cbStruct = sizeof(popup);
  popup.idString = context;
  // A value of -1 asks the viewer for its default colours, and in the margins below for its
  // default spacing.
  popup.clrForeground = popup.clrBackground = static_cast<COLORREF>(-1);
  popup.rcMargins = {-1, -1, -1, -1};
  popup.pszFont = u"MS Shell Dlg, 8";
  GetCursorPos(&popup.pt);
  // Names a text file inside the compiled help, as in "app.chm::/Popup.txt"; idString selects the
  // text within it.
  path += u"::/Popup.txt";
  HWND shown = viewer(window, path.c_str(), kHhDisplayTextPopup, reinterpret_cast<DWORD_PTR>(&popup));
  if (window && IsWindow(window)) SetFocus(window);  // the pop-up does not keep the focus
  return shown != nullptr;
}

// ---- toolbar buttons -------------------------------------------------------------------------
QK_API BOOL QkHelp_HitTestToolbar(HWND toolbar, HELPINFO* request) {
  if (!request || !toolbar || !IsWindow(toolbar)) return FALSE;
  // Button rectangles are in client coordinates, so the point is converted to match. The request
  // itself is changed, and it stays converted when FALSE is returned.
  ScreenToClient(toolbar, &request->MousePos);
  const POINT pt = request->MousePos;
  const int count = static_cast<int>(SendMessageW(toolbar, TB_BUTTONCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    RECT rc = {};
    if (!SendMessageW(toolbar, TB_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&rc))) continue;
    // Right and bottom edges are exclusive: a button from 0 to 24 covers x 0 to 23, and 24 belongs
    // to its neighbour.
    if (pt.x < rc.left || pt.x >= rc.right || pt.y < rc.top || pt.y >= rc.bottom) continue;
    TBBUTTON button = {};
    if (!SendMessageW(toolbar, TB_GETBUTTON, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&button))) return FALSE;
    // A button without a command has no id to look help up by.
    if (button.idCommand == 0) return FALSE;
    request->iCtrlId = button.idCommand;
    return TRUE;
  }
  return FALSE;
}

// ---- mail ------------------------------------------------------------------------------------
namespace {

typedef ULONG (*MapiSendMailFn)(ULONG_PTR session, ULONG_PTR uiParam, MapiMessage* message, ULONG flags, ULONG reserved);

constexpr ULONG kMapiTo = 1;
constexpr ULONG kMapiLogonUiDialog = 0x1 | 0x8;  // MAPI_LOGON_UI | MAPI_DIALOG
constexpr ULONG kMapiUserAbort = 1, kMapiLogonFailure = 3;

// The maker's technical-support address and product-information service.
constexpr const char16_t* kSupportAddress = u"support@quenlo-media.example";
constexpr const char16_t* kProductInfoPage = u"https://www.quenlo-media.example/v2/productinfo.asp";
constexpr const char16_t* kPrivacyPage = u"https://www.quenlo-media.example/privacy";
constexpr const char16_t* kProductName = u"Kernel";

// The text in the system's ANSI code page, cut to fit a buffer of the given size (with its
// terminator) without splitting a character.
std::string Ansi(LPCWSTR text, int room) {
  if (!text || !*text) return std::string();
  // The length of -1 makes the count include the terminator, so 1 means no text and 0 a failure.
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(strlen(out.c_str()));
  if (out.size() >= static_cast<size_t>(room)) {
    // Steps back over UTF-8 continuation bytes to the start of the character at the cut. With room
    // 5, "abc" plus a two-byte character is 5 bytes; the cut moves from 4 to 3 and leaves "abc".
    size_t cut = static_cast<size_t>(room) - 1;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// Blocks until the mail client returns. The message points into its caller's strings, which must
// therefore outlive this call.
HRESULT SendThroughClient(HWND parent, MapiMessage& message) {
  HMODULE mapi = LoadLibraryW(u"MAPI32.DLL");
  if (!mapi) return E_FAIL;
  auto send = reinterpret_cast<MapiSendMailFn>(GetProcAddress(mapi, "MAPISendMail"));
  if (!send) {
    FreeLibrary(mapi);
    return E_FAIL;
  }
  // The client shows its own window, owned by the parent, where the user edits and sends; the
  // parent waits for it disabled, with the mouse captured and the wait cursor showing.
  HCURSOR oldCursor = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  const bool hasParent = parent && IsWindow(parent);
  if (hasParent) {
    EnableWindow(parent, FALSE);
    SetCapture(parent);
  }
  SetFocus(nullptr);
  ULONG result = send(0, reinterpret_cast<ULONG_PTR>(parent), &message, kMapiLogonUiDialog, 0);
  // Messages may run while the client is open, so the parent can be gone by now and is tested
  // again.
  if (hasParent && IsWindow(parent)) {
    if (GetCapture() == parent) ReleaseCapture();
    // Must come before the activation and focus calls, as a disabled window cannot take the focus.
    EnableWindow(parent, TRUE);
    SetActiveWindow(GetDesktopWindow());
    SetActiveWindow(parent);
    SetFocus(parent);
  }
  // The function pointer is dead from here on, so the library is freed only after the call.
  FreeLibrary(mapi);
  SetCursor(oldCursor);
  // Closing the window or not logging on is the user's choice and not an error, so S_OK does not
  // prove that the mail was sent.
  return result == 0 || result == kMapiUserAbort || result == kMapiLogonFailure ? S_OK : E_FAIL;
}

}  // namespace

QK_API HRESULT Internet_MailFile(HWND parent, LPCWSTR path, LPCWSTR attachmentName, LPCWSTR subject) {
  std::string filePath = Ansi(path, 260), fileName = Ansi(attachmentName, 260), subjectText = Ansi(subject, 255);
  // The position of -1 means the attachment has no place within the message text. The strings are
  // local copies because these structures take writable pointers.
  MapiFileDesc file = {0, 0, static_cast<ULONG>(-1), filePath.data(), fileName.data(), nullptr};
  MapiMessage message = {};
  message.lpszSubject = subjectText.data();
  message.nFileCount = 1;
  message.lpFiles = &file;
  return SendThroughClient(parent, message);
}

QK_API HRESULT Internet_SendMail(HWND parent, LPCWSTR subject, LPCWSTR recipientName, LPCWSTR recipientAddress) {
  std::string subjectText = Ansi(subject, 255), name = Ansi(recipientName, 255), address = Ansi(recipientAddress, 255);
  MapiRecipDesc recipient = {0, kMapiTo, name.data(), address.data(), 0, nullptr};
  MapiMessage message = {};
  message.lpszSubject = subjectText.data();
  message.nRecipCount = 1;
  message.lpRecips = &recipient;
  return SendThroughClient(parent, message);
}

// The address also serves as the recipient's display name.
QK_API HRESULT Internet_SendFeedback(HWND parent, LPCWSTR subject) {
  return Internet_SendMail(parent, subject, kSupportAddress, kSupportAddress);
}

// ---- web pages ---------------------------------------------------------------------------------
namespace {
bool StartsWithNoCase(const std::u16string& text, const char16_t* prefix) {
  size_t n = std::char_traits<char16_t>::length(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != prefix[i]) return false;
  }
  return true;
}
}  // namespace

// The page is either an address or one of the QKWEB numbers passed in the pointer. Errors are
// returned as ShellExecuteW does it, as values of 32 or less.
QK_API HINSTANCE Internet_BrowseWebPage(HWND, LPCWSTR page) {
  if (!page) return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_FNF));
  std::u16string address;
  // True when only the low 16 bits are set. Null would pass too, as number 0, and was turned away
  // above.
  if (IS_INTRESOURCE(page)) {
    switch (static_cast<int>(reinterpret_cast<ULONG_PTR>(page))) {
      case QKWEB_NEWS: address = std::u16string(kProductInfoPage) + u"?Place=News"; break;
      case QKWEB_FAQ: address = std::u16string(kProductInfoPage) + u"?Place=FAQ"; break;
      case QKWEB_SUPPORT: address = std::u16string(kProductInfoPage) + u"?Place=Support"; break;
      case QKWEB_HOME: address = std::u16string(kProductInfoPage) + u"?Place=Home"; break;
      case QKWEB_PRODUCT: address = std::u16string(kProductInfoPage) + u"?Product=" + kProductName; break;
      case QKWEB_PRIVACY: address = kPrivacyPage; break;
      default: return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_FNF));
    }
  } else {
    address = page;
  }
  // Only web addresses: a link text that failing code or a document supplied must not open a
  // local file or run a script.
  if (!StartsWithNoCase(address, u"http://") && !StartsWithNoCase(address, u"https://"))
    return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_ACCESSDENIED));
  // The Windows folder becomes the working directory of the program that opens the page, so it
  // does not inherit the caller's.
  WCHAR windows[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_WINDOWS, nullptr, SHGFP_TYPE_CURRENT, windows);
  // The desktop's opener gets the address as one argument, never through a shell.
  return ShellExecuteW(GetDesktopWindow(), u"open", address.c_str(), nullptr, windows, SW_SHOWDEFAULT);
}
