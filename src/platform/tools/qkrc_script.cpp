// qkrc: the script language. Preprocessing (#define, #undef, #include, #if/#ifdef/#ifndef/#elif/
// #else/#endif, #pragma and #error; object-like macros only), tokens, expressions and the
// resource statements. Header files (.h, .hh, .hpp, .c, .inl) contribute their directives only.
// The system's headers (windows.h, winres.h, commctrl.h ...) need not exist: the definitions that
// scripts take from them are built in (kPrelude). '\' in file names is a folder separator.
//
// Statements:
//   LANGUAGE primary, sub                      default language of what follows in this script
//   STRINGTABLE [options] BEGIN id[,] "text" ... END
//   name DIALOG[EX] x, y, cx, cy [, helpID] [options] BEGIN controls END
//       options: STYLE, EXSTYLE, CAPTION, FONT size, "face"[, weight, italic, charset], MENU, CLASS
//       Without STYLE the style is WS_POPUP | WS_BORDER | WS_SYSMENU (| WS_CAPTION with a CAPTION);
//       FONT adds DS_SETFONT. Controls: CONTROL and the short forms (LTEXT, PUSHBUTTON, EDITTEXT ...)
//       with WS_CHILD | WS_VISIBLE and each form's own default style; "NOT x" in a style removes x.
//   name MENU / MENUEX [options] BEGIN POPUP / MENUITEM ... END
//   name ACCELERATORS [options] BEGIN event, id [, ASCII | VIRTKEY | NOINVERT | ALT | SHIFT | CONTROL]... END
//   name VERSIONINFO fixed-info BEGIN BLOCK "x" BEGIN VALUE "key", values ... END END
//   name BITMAP | ICON | CURSOR | RCDATA | <type> "file"     (paths relative to the script)
//   name RCDATA | <type> [options] BEGIN numbers (WORD; DWORD with L), "narrow", L"wide" ... END
// options: LANGUAGE, CHARACTERISTICS, VERSION. A name or type is a number, an identifier that is
// no macro (a text, stored in upper case) or a quoted text. Blocks open with BEGIN or { and close
// with END or }.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "qkrc.h"
#include "qkrc_binary.h"

namespace qkrc {

namespace {

// Definitions that resource scripts expect from the system's headers. Every name the layer's
// headers define has their value here (tests/tools/rc_prelude_test.py checks it).
const char* const kPrelude = R"(
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_CHILDWINDOW 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_SIZEBOX 0x00040000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW 0x00CF0000L
#define WS_POPUPWINDOW 0x80880000L
#define WS_EX_DLGMODALFRAME 0x00000001L
#define WS_EX_NOPARENTNOTIFY 0x00000004L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_ACCEPTFILES 0x00000010L
#define WS_EX_TRANSPARENT 0x00000020L
#define WS_EX_MDICHILD 0x00000040L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_WINDOWEDGE 0x00000100L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_CONTEXTHELP 0x00000400L
#define WS_EX_RIGHT 0x00001000L
#define WS_EX_LEFT 0x00000000L
#define WS_EX_RTLREADING 0x00002000L
#define WS_EX_LTRREADING 0x00000000L
#define WS_EX_LEFTSCROLLBAR 0x00004000L
#define WS_EX_RIGHTSCROLLBAR 0x00000000L
#define WS_EX_CONTROLPARENT 0x00010000L
#define WS_EX_STATICEDGE 0x00020000L
#define WS_EX_APPWINDOW 0x00040000L
#define WS_EX_LAYERED 0x00080000L
#define WS_EX_NOINHERITLAYOUT 0x00100000L
#define WS_EX_LAYOUTRTL 0x00400000L
#define WS_EX_COMPOSITED 0x02000000L
#define WS_EX_NOACTIVATE 0x08000000L
#define DS_ABSALIGN 0x01L
#define DS_SYSMODAL 0x02L
#define DS_3DLOOK 0x04L
#define DS_FIXEDSYS 0x08L
#define DS_NOFAILCREATE 0x10L
#define DS_LOCALEDIT 0x20L
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define DS_NOIDLEMSG 0x100L
#define DS_SETFOREGROUND 0x200L
#define DS_CONTROL 0x400L
#define DS_CENTER 0x800L
#define DS_CENTERMOUSE 0x1000L
#define DS_CONTEXTHELP 0x2000L
#define DS_SHELLFONT 0x48L
#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_BLACKRECT 0x00000004L
#define SS_GRAYRECT 0x00000005L
#define SS_WHITERECT 0x00000006L
#define SS_BLACKFRAME 0x00000007L
#define SS_GRAYFRAME 0x00000008L
#define SS_WHITEFRAME 0x00000009L
#define SS_USERITEM 0x0000000AL
#define SS_SIMPLE 0x0000000BL
#define SS_LEFTNOWORDWRAP 0x0000000CL
#define SS_OWNERDRAW 0x0000000DL
#define SS_BITMAP 0x0000000EL
#define SS_ENHMETAFILE 0x0000000FL
#define SS_ETCHEDHORZ 0x00000010L
#define SS_ETCHEDVERT 0x00000011L
#define SS_ETCHEDFRAME 0x00000012L
#define SS_TYPEMASK 0x0000001FL
#define SS_REALSIZECONTROL 0x00000040L
#define SS_NOPREFIX 0x00000080L
#define SS_NOTIFY 0x00000100L
#define SS_CENTERIMAGE 0x00000200L
#define SS_RIGHTJUST 0x00000400L
#define SS_REALSIZEIMAGE 0x00000800L
#define SS_SUNKEN 0x00001000L
#define SS_EDITCONTROL 0x00002000L
#define SS_ENDELLIPSIS 0x00004000L
#define SS_PATHELLIPSIS 0x00008000L
#define SS_WORDELLIPSIS 0x0000C000L
#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_CHECKBOX 0x00000002L
#define BS_AUTOCHECKBOX 0x00000003L
#define BS_RADIOBUTTON 0x00000004L
#define BS_3STATE 0x00000005L
#define BS_AUTO3STATE 0x00000006L
#define BS_GROUPBOX 0x00000007L
#define BS_USERBUTTON 0x00000008L
#define BS_AUTORADIOBUTTON 0x00000009L
#define BS_PUSHBOX 0x0000000AL
#define BS_OWNERDRAW 0x0000000BL
#define BS_TYPEMASK 0x0000000FL
#define BS_LEFTTEXT 0x00000020L
#define BS_RIGHTBUTTON 0x00000020L
#define BS_TEXT 0x00000000L
#define BS_ICON 0x00000040L
#define BS_BITMAP 0x00000080L
#define BS_LEFT 0x00000100L
#define BS_RIGHT 0x00000200L
#define BS_CENTER 0x00000300L
#define BS_TOP 0x00000400L
#define BS_BOTTOM 0x00000800L
#define BS_VCENTER 0x00000C00L
#define BS_PUSHLIKE 0x00001000L
#define BS_MULTILINE 0x00002000L
#define BS_NOTIFY 0x00004000L
#define BS_FLAT 0x00008000L
#define ES_LEFT 0x0000L
#define ES_CENTER 0x0001L
#define ES_RIGHT 0x0002L
#define ES_MULTILINE 0x0004L
#define ES_UPPERCASE 0x0008L
#define ES_LOWERCASE 0x0010L
#define ES_PASSWORD 0x0020L
#define ES_AUTOVSCROLL 0x0040L
#define ES_AUTOHSCROLL 0x0080L
#define ES_NOHIDESEL 0x0100L
#define ES_OEMCONVERT 0x0400L
#define ES_READONLY 0x0800L
#define ES_WANTRETURN 0x1000L
#define ES_NUMBER 0x2000L
#define LBS_NOTIFY 0x0001L
#define LBS_SORT 0x0002L
#define LBS_NOREDRAW 0x0004L
#define LBS_MULTIPLESEL 0x0008L
#define LBS_OWNERDRAWFIXED 0x0010L
#define LBS_OWNERDRAWVARIABLE 0x0020L
#define LBS_HASSTRINGS 0x0040L
#define LBS_USETABSTOPS 0x0080L
#define LBS_NOINTEGRALHEIGHT 0x0100L
#define LBS_MULTICOLUMN 0x0200L
#define LBS_WANTKEYBOARDINPUT 0x0400L
#define LBS_EXTENDEDSEL 0x0800L
#define LBS_DISABLENOSCROLL 0x1000L
#define LBS_NODATA 0x2000L
#define LBS_NOSEL 0x4000L
#define LBS_STANDARD 0x00A00003L
#define CBS_SIMPLE 0x0001L
#define CBS_DROPDOWN 0x0002L
#define CBS_DROPDOWNLIST 0x0003L
#define CBS_OWNERDRAWFIXED 0x0010L
#define CBS_OWNERDRAWVARIABLE 0x0020L
#define CBS_AUTOHSCROLL 0x0040L
#define CBS_OEMCONVERT 0x0080L
#define CBS_SORT 0x0100L
#define CBS_HASSTRINGS 0x0200L
#define CBS_NOINTEGRALHEIGHT 0x0400L
#define CBS_DISABLENOSCROLL 0x0800L
#define CBS_UPPERCASE 0x2000L
#define CBS_LOWERCASE 0x4000L
#define SBS_HORZ 0x0000L
#define SBS_VERT 0x0001L
#define SBS_TOPALIGN 0x0002L
#define SBS_LEFTALIGN 0x0002L
#define SBS_BOTTOMALIGN 0x0004L
#define SBS_RIGHTALIGN 0x0004L
#define SBS_SIZEBOX 0x0008L
#define SBS_SIZEGRIP 0x0010L
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDCLOSE 8
#define IDHELP 9
#define IDC_STATIC (-1)
#define LANG_NEUTRAL 0x00
#define LANG_ARABIC 0x01
#define LANG_CHINESE 0x04
#define LANG_DANISH 0x06
#define LANG_GERMAN 0x07
#define LANG_ENGLISH 0x09
#define LANG_SPANISH 0x0a
#define LANG_FINNISH 0x0b
#define LANG_FRENCH 0x0c
#define LANG_HEBREW 0x0d
#define LANG_ITALIAN 0x10
#define LANG_JAPANESE 0x11
#define LANG_KOREAN 0x12
#define LANG_DUTCH 0x13
#define LANG_NORWEGIAN 0x14
#define LANG_POLISH 0x15
#define LANG_PORTUGUESE 0x16
#define LANG_RUSSIAN 0x19
#define LANG_SWEDISH 0x1d
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SUBLANG_CHINESE_TRADITIONAL 0x01
#define SUBLANG_CHINESE_SIMPLIFIED 0x02
#define SUBLANG_DANISH_DENMARK 0x01
#define SUBLANG_DUTCH 0x01
#define SUBLANG_ENGLISH_US 0x01
#define SUBLANG_ENGLISH_UK 0x02
#define SUBLANG_FINNISH_FINLAND 0x01
#define SUBLANG_FRENCH 0x01
#define SUBLANG_GERMAN 0x01
#define SUBLANG_ITALIAN 0x01
#define SUBLANG_JAPANESE_JAPAN 0x01
#define SUBLANG_KOREAN 0x01
#define SUBLANG_NORWEGIAN_BOKMAL 0x01
#define SUBLANG_POLISH_POLAND 0x01
#define SUBLANG_PORTUGUESE_BRAZILIAN 0x01
#define SUBLANG_PORTUGUESE 0x02
#define SUBLANG_RUSSIAN_RUSSIA 0x01
#define SUBLANG_SPANISH 0x01
#define SUBLANG_SPANISH_MODERN 0x03
#define SUBLANG_SWEDISH 0x01
#define VS_VERSION_INFO 1
#define VS_FFI_SIGNATURE 0xFEEF04BDL
#define VS_FFI_STRUCVERSION 0x00010000L
#define VS_FFI_FILEFLAGSMASK 0x0000003FL
#define VS_FF_DEBUG 0x00000001L
#define VS_FF_PRERELEASE 0x00000002L
#define VS_FF_PATCHED 0x00000004L
#define VS_FF_PRIVATEBUILD 0x00000008L
#define VS_FF_INFOINFERRED 0x00000010L
#define VS_FF_SPECIALBUILD 0x00000020L
#define VOS_UNKNOWN 0x00000000L
#define VOS_DOS 0x00010000L
#define VOS_NT 0x00040000L
#define VOS__WINDOWS32 0x00000004L
#define VOS_NT_WINDOWS32 0x00040004L
#define VFT_UNKNOWN 0x00000000L
#define VFT_APP 0x00000001L
#define VFT_DLL 0x00000002L
#define VFT_DRV 0x00000003L
#define VFT_FONT 0x00000004L
#define VFT_VXD 0x00000005L
#define VFT_STATIC_LIB 0x00000007L
#define VFT2_UNKNOWN 0x00000000L
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_CLEAR 0x0C
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_PAUSE 0x13
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
#define VK_HELP 0x2F
#define VK_NUMPAD0 0x60
#define VK_NUMPAD1 0x61
#define VK_NUMPAD2 0x62
#define VK_NUMPAD3 0x63
#define VK_NUMPAD4 0x64
#define VK_NUMPAD5 0x65
#define VK_NUMPAD6 0x66
#define VK_NUMPAD7 0x67
#define VK_NUMPAD8 0x68
#define VK_NUMPAD9 0x69
#define VK_MULTIPLY 0x6A
#define VK_ADD 0x6B
#define VK_SUBTRACT 0x6D
#define VK_DECIMAL 0x6E
#define VK_DIVIDE 0x6F
#define VK_F1 0x70
#define VK_F2 0x71
#define VK_F3 0x72
#define VK_F4 0x73
#define VK_F5 0x74
#define VK_F6 0x75
#define VK_F7 0x76
#define VK_F8 0x77
#define VK_F9 0x78
#define VK_F10 0x79
#define VK_F11 0x7A
#define VK_F12 0x7B
#define VK_OEM_PLUS 0xBB
#define VK_OEM_COMMA 0xBC
#define VK_OEM_MINUS 0xBD
#define VK_OEM_PERIOD 0xBE
#define MFT_STRING 0x00000000L
#define MFT_BITMAP 0x00000004L
#define MFT_MENUBARBREAK 0x00000020L
#define MFT_MENUBREAK 0x00000040L
#define MFT_OWNERDRAW 0x00000100L
#define MFT_RADIOCHECK 0x00000200L
#define MFT_SEPARATOR 0x00000800L
#define MFT_RIGHTORDER 0x00002000L
#define MFT_RIGHTJUSTIFY 0x00004000L
#define MFS_ENABLED 0x00000000L
#define MFS_UNCHECKED 0x00000000L
#define MFS_UNHILITE 0x00000000L
#define MFS_GRAYED 0x00000003L
#define MFS_DISABLED 0x00000003L
#define MFS_CHECKED 0x00000008L
#define MFS_HILITE 0x00000080L
#define MFS_DEFAULT 0x00001000L
)";

// Style bits for the default styles below. kWsCaption already contains the kWsBorder bit, so a
// default dialog with a caption sets that bit twice without effect.
constexpr uint32_t kWsChild = 0x40000000, kWsVisible = 0x10000000, kWsPopup = 0x80000000, kWsBorder = 0x00800000,
                   kWsSysMenu = 0x00080000, kWsCaption = 0x00C00000, kWsGroup = 0x00020000, kWsTabStop = 0x00010000,
                   kDsSetFont = 0x40;

// The numbers under which the platform's formats know these types. A script may also write the
// number itself as a type, so RawResource compares ids and not keywords.
enum RtType : uint16_t {
  kRtCursor = 1,
  kRtBitmap = 2,
  kRtIcon = 3,
  kRtMenu = 4,
  kRtDialog = 5,
  kRtString = 6,
  kRtAccelerator = 9,
  kRtRcData = 10,
  kRtGroupCursor = 12,
  kRtGroupIcon = 14,
  kRtVersion = 16,
  kRtHtml = 23,
  kRtManifest = 24,
};

// One lexical element. Which fields count depends on kind: text for identifiers and punctuation,
// value and isLong for numbers, str and wide for strings. A default token is kEnd, which Peek
// relies on.
struct Token {
  enum Kind { kEnd, kIdent, kNumber, kString, kPunct } kind = kEnd;
  std::string text;  // identifier or punctuation
  uint32_t value = 0;
  // Set by an L suffix. It decides the stored size in data blocks and version values: 1 takes two
  // bytes, 1L takes four.
  bool isLong = false;
  std::u16string str;
  // Set by an L before the quote; RawResource then stores 16-bit units, otherwise single bytes.
  bool wide = false;
  // file is an index into Impl::files, or -1 for text from the command line.
  int file = 0, line = 0;
};

// The body is kept as unexpanded tokens. Expand replaces names inside it at each use, so a macro
// may refer to another one that is defined later.
struct Macro {
  bool function = false;
  std::vector<Token> body;
};

// The result of an expression: 32 bits with wraparound, plus the L mark that the operators carry
// along.
struct Value {
  uint32_t v = 0;
  bool isLong = false;
};

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 characters pass through
// unharmed.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}
// Besides ASCII this covers the Latin-1 letters 0xE0 to 0xFE, whose capitals lie 32 lower: 0xE9
// becomes 0xC9. 0xF7 is the division sign and is left out; other characters keep their case.
std::u16string UpperName(std::u16string s) {
  for (char16_t& c : s)
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c = char16_t(c - 32);
  return s;
}
bool EndsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && Upper(s.substr(s.size() - n)) == Upper(suffix);
}
// Judged by the extension alone. For such a file Preprocess runs the directives and drops all
// other lines, so C declarations never reach the parser.
bool IsHeaderFile(const std::string& path) {
  for (const char* e : {".h", ".hh", ".hpp", ".hxx", ".c", ".inl"})
    if (EndsWithNoCase(path, e)) return true;
  return false;
}
// The system headers that resource scripts include for the definitions of the prelude.
bool IsSystemHeader(const std::string& name) {
  // The whole name must match, without a folder. Directive asks this only after the file search
  // failed, so a real file of the same name takes precedence.
  for (const char* h : {"windows.h", "winres.h", "afxres.h", "winuser.h", "winver.h", "verrsrc.h", "commctrl.h",
                        "winnt.h", "dlgs.h"})
    if (Upper(name) == Upper(h)) return true;
  return false;
}
std::string DirOf(const std::string& p) {
  // "res/app.rc" gives "res" and "app.rc" gives ".". For "/app.rc" the result is empty, which
  // still works because FindFile puts a slash between folder and name.
  size_t k = p.rfind('/');
  return k == std::string::npos ? std::string(".") : p.substr(0, k);
}
// Only regular files are read: a folder or a device named as a file would fail or never end.
bool Exists(const std::string& p) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted.
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
// The whole file; false when it cannot be opened or read.
bool ReadWhole(const std::string& p, std::string& out) {
  out.clear();
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on an error; ferror tells them apart and has to be asked
  // before fclose.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Names a token for error messages, which read "expected ..., found" followed by this text.
std::string Describe(const Token& t) {
  switch (t.kind) {
    case Token::kEnd:
      return "the end of the script";
    case Token::kIdent:
    case Token::kPunct:
      return "'" + t.text + "'";
    case Token::kNumber:
      return "the number " + std::to_string(t.value);
    case Token::kString:
      return "a string";
  }
  return "?";
}

}  // namespace

// The state of one compilation. Script preprocesses a file into toks, and Parse walks toks with
// pos and lets the statement methods append to resources or strings. The source list,
// dependencies, results and image ids add up over all scripts, while macros, tokens and the
// default language start anew with each one.
struct Compiler::Impl {
  Options opt;
  // Grows with every file entered, so a header included twice has two indexes. Entries are never
  // removed, as tokens and string places refer to them by index.
  std::vector<std::string> files;  // index -> path
  // Filled by ReadText and ReadBinary after a successful read. A system header whose definitions
  // are built in adds nothing here.
  std::set<std::string> deps;
  // Everything but the strings, which Finish turns into resources once all tables are known.
  std::vector<Resource> resources;
  // String tables: language -> id -> text, with the place of each string.
  std::map<uint16_t, std::map<uint32_t, std::pair<std::u16string, std::pair<int, int>>>> strings;
  // Ids for the single images of icons and cursors. They are not reset between scripts, so images
  // from two scripts do not collide within a language.
  uint16_t nextIconId = 1, nextCursorId = 1;

  // Per script.
  std::map<std::string, Macro> macros;
  // The script with includes and macros resolved. EvalCondition borrows this vector and pos for a
  // moment to run the expression parser on a directive.
  std::vector<Token> toks;
  size_t pos = 0;
  // The default for resources without a LANGUAGE option. Script sets it from the options, and a
  // LANGUAGE statement changes it for what follows.
  uint16_t language = 0x0409;
  int includeDepth = 0;

  explicit Impl(const Options& o) : opt(o) {}

  // ---- errors ------------------------------------------------------------------------------
  [[noreturn]] void Fail(int file, int line, const std::string& msg) {
    // Any index outside the list, such as -1, is reported as the command line.
    throw Error(file >= 0 && file < (int)files.size() ? files[file] : std::string("<command line>"), line, msg);
  }
  [[noreturn]] void Fail(const Token& t, const std::string& msg) { Fail(t.file, t.line, msg); }

  // ---- reading sources ---------------------------------------------------------------------
  std::string ReadText(const std::string& path, int file, int line) {
    std::string s;
    if (!Exists(path)) Fail(file, line, "cannot open \"" + path + "\": not a file");
    if (!ReadWhole(path, s)) Fail(file, line, "cannot read \"" + path + "\"");
    // Entered after the read succeeded, so a file that cannot be read does not become a
    // dependency.
    deps.insert(path);
    // The UTF-8 byte order mark is cut off, or Tokenize would stop at its bytes as unexpected
    // characters.
    if (s.size() >= 3 && (unsigned char)s[0] == 0xEF && (unsigned char)s[1] == 0xBB && (unsigned char)s[2] == 0xBF)
      return s.substr(3);
    // FF FE marks UTF-16 with the low byte first; the text is turned into UTF-8, the form in which
    // all later steps work.
    if (s.size() >= 2 && (unsigned char)s[0] == 0xFF && (unsigned char)s[1] == 0xFE) {
      std::u16string u;
      // Starts behind the mark and joins two bytes per unit: 41 00 gives 0x0041. An odd byte at
      // the end is ignored.
      for (size_t i = 2; i + 1 < s.size(); i += 2) u += char16_t((unsigned char)s[i] | ((unsigned char)s[i + 1] << 8));
      return Narrow(u);
    }
    return s;
  }

  // Returns the contents of a file named in a resource statement. The search starts from the
  // script that holds the name, so an included script finds files beside itself.
  std::vector<uint8_t> ReadBinary(const std::string& name, const Token& at) {
    std::string path = FindFile(name, at.file);
    if (path.empty()) Fail(at, "cannot find the file \"" + name + "\"");
    std::string s;
    if (!ReadWhole(path, s)) Fail(at, "cannot read \"" + path + "\"");
    deps.insert(path);
    return std::vector<uint8_t>(s.begin(), s.end());
  }

  // A file named in a script: absolute, beside the script that names it, or in an include folder.
  std::string FindFile(const std::string& name, int fromFile) {
    // An absolute name is tried as it stands and not looked up in the include folders. An empty
    // result means not found, for callers to report.
    if (!name.empty() && name[0] == '/') return Exists(name) ? name : std::string();
    std::vector<std::string> dirs;
    // The naming script's folder goes first so that a file there wins over one of the same name in
    // an include folder.
    if (fromFile >= 0 && fromFile < (int)files.size()) dirs.push_back(DirOf(files[fromFile]));
    for (const std::string& d : opt.includeDirs) dirs.push_back(d);
    for (const std::string& d : dirs) {
      std::string p = d + "/" + name;
      if (Exists(p)) return p;
    }
    return std::string();
  }

  // Comments become spaces (line breaks are kept, so line numbers stay right).
  static std::string StripComments(const std::string& s, bool header) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      // Quoted text is copied unchanged, so that "a//b" does not lose its end. In headers this
      // also holds for single quotes, because a C constant like '"' would otherwise open a string.
      if (c == '"' || (header && c == '\'')) {
        char q = c;
        out += c;
        ++i;
        // Stops at the line end, so a missing quote cannot swallow the following lines. Tokenize
        // reports it if the line is used.
        while (i < s.size() && s[i] != '\n') {
          // A backslash and its follower are copied as a pair; otherwise the quote in \" would
          // seem to close the string.
          if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
            out += s[i];
            out += s[i + 1];
            i += 2;
            continue;
          }
          if (s[i] == q) {
            // A doubled quote stands for one quote inside the string and does not end it. Both
            // characters are kept here for Tokenize to resolve.
            if (q == '"' && i + 1 < s.size() && s[i + 1] == '"') {
              out += "\"\"";
              i += 2;
              continue;
            }
            break;
          }
          out += s[i++];
        }
        if (i < s.size() && s[i] == q) out += s[i++];
      } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
        while (i < s.size() && s[i] != '\n') ++i;
      } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        i += 2;
        out += ' ';
        while (i < s.size() && !(s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/')) {
          if (s[i] == '\n') out += '\n';
          ++i;
        }
        // Steps over the closing mark. In an unclosed comment this moves i past the end, and the
        // outer loop stops.
        i += 2;
      } else {
        out += c;
        ++i;
      }
    }
    return out;
  }

  // ---- tokens ------------------------------------------------------------------------------
  void Tokenize(const std::string& line, int file, int lineNo, std::vector<Token>& out) {
    size_t i = 0;
    // Plain character ranges instead of isalpha, so the result does not depend on the locale and
    // bytes above 0x7F are no letters.
    auto isIdStart = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    auto isId = [&](char c) { return isIdStart(c) || (c >= '0' && c <= '9'); };
    while (i < line.size()) {
      char c = line[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == '\n') {
        ++i;
        continue;
      }
      Token t;
      t.file = file;
      t.line = lineNo;
      // This test must come before the one for identifiers, or the L of L"text" would become a
      // token of its own.
      if (c == '"' || ((c == 'L' || c == 'l') && i + 1 < line.size() && line[i + 1] == '"')) {
        t.kind = Token::kString;
        t.wide = c != '"';
        i += t.wide ? 2 : 1;
        std::string raw;
        bool closed = false;
        while (i < line.size()) {
          char d = line[i];
          if (d == '"') {
            // "say ""hi""" yields say "hi"; a single quote ends the string.
            if (i + 1 < line.size() && line[i + 1] == '"') {
              raw += '"';
              i += 2;
              continue;
            }
            ++i;
            closed = true;
            break;
          }
          if (d == '\\' && i + 1 < line.size()) {
            // Takes the character after the backslash and moves past it, so the numeric escapes
            // below begin at their next digit.
            char e = line[++i];
            ++i;
            switch (e) {
              case 'n': raw += '\n'; break;
              case 't': raw += '\t'; break;
              case 'r': raw += '\r'; break;
              case 'a': raw += '\a'; break;
              case 'b': raw += '\b'; break;
              case 'f': raw += '\f'; break;
              case 'v': raw += '\v'; break;
              case '\\': raw += '\\'; break;
              case '"': raw += '"'; break;
              case '\'': raw += '\''; break;
              case 'x':
              case 'X': {
                uint32_t v = 0;
                int n = 0;
                // Up to four digits are taken: \x41 is A, but \x41BC is the single unit 0x41BC. A
                // following letter or digit that is also hexadecimal is therefore drawn in.
                while (i < line.size() && n < 4 && std::isxdigit((unsigned char)line[i])) {
                  char h = line[i++];
                  v = v * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                  ++n;
                }
                if (!n) Fail(file, lineNo, "\\x without hexadecimal digits in a string");
                AppendCode(raw, v);
                break;
              }
              default:
                if (e >= '0' && e <= '7') {
                  uint32_t v = uint32_t(e - '0');
                  // Up to three octal digits with the first: \101 is 64 + 1 = 65, the letter A,
                  // and \0 is a zero character.
                  for (int n = 1; n < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7'; ++n)
                    v = v * 8 + uint32_t(line[i++] - '0');
                  AppendCode(raw, v);
                } else {
                  Fail(file, lineNo, std::string("unknown escape \\") + e + " in a string");
                }
            }
            continue;
          }
          raw += d;
          ++i;
        }
        if (!closed) Fail(file, lineNo, "string without its closing quote");
        // raw is UTF-8 throughout, with escapes added in the same form, so one conversion at the
        // end is enough.
        t.str = Widen(raw);
        out.push_back(std::move(t));
        continue;
      }
      if (c >= '0' && c <= '9') {
        t.kind = Token::kNumber;
        uint64_t v = 0;
        if (c == '0' && i + 1 < line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X')) {
          i += 2;
          size_t start = i;
          while (i < line.size() && std::isxdigit((unsigned char)line[i])) {
            char h = line[i++];
            v = v * 16 + uint64_t(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            // Checked after every digit, so v cannot wrap around its 64 bits however long the
            // number is.
            if (v > 0xFFFFFFFFull) Fail(file, lineNo, "number too large");
          }
          if (i == start) Fail(file, lineNo, "0x without hexadecimal digits");
        } else {
          // A leading zero does not mean octal here: 010 is ten.
          while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
            v = v * 10 + uint64_t(line[i++] - '0');
            if (v > 0xFFFFFFFFull) Fail(file, lineNo, "number too large");
          }
        }
        // L and U may come in any number and order; U is accepted without effect.
        while (i < line.size() && (line[i] == 'L' || line[i] == 'l' || line[i] == 'U' || line[i] == 'u')) {
          if (line[i] == 'L' || line[i] == 'l') t.isLong = true;
          ++i;
        }
        // Refuses 12ab or 0x1G as a whole instead of splitting it into a number and an identifier.
        // As a result, an unquoted name cannot begin with a digit.
        if (i < line.size() && isId(line[i])) Fail(file, lineNo, "malformed number");
        t.value = (uint32_t)v;
        out.push_back(std::move(t));
        continue;
      }
      if (isIdStart(c)) {
        t.kind = Token::kIdent;
        while (i < line.size() && isId(line[i])) t.text += line[i++];
        out.push_back(std::move(t));
        continue;
      }
      static const char* const kTwo[] = {"<<", ">>", "&&", "||", "==", "!=", "<=", ">="};
      t.kind = Token::kPunct;
      // The two-character operators are tried first, so that << is not read as two < tokens.
      for (const char* p : kTwo)
        if (line.compare(i, 2, p) == 0) t.text = p;
      if (t.text.empty()) {
        // A single = or a # inside a line is not in the list and is an error.
        if (!std::strchr(",|&^+-*/%~!(){}<>?:", c)) Fail(file, lineNo, std::string("unexpected character '") + c + "'");
        t.text = std::string(1, c);
      }
      i += t.text.size();
      out.push_back(std::move(t));
    }
  }

  // Adds one UTF-16 unit from a numeric escape to the UTF-8 text that Tokenize is collecting.
  static void AppendCode(std::string& raw, uint32_t v) { raw += Narrow(std::u16string(1, char16_t(v))); }

  // Copies tokens to out and replaces macro names by their bodies, recursively. active holds the
  // names being replaced at the moment, and at is the token in the source that started it, null at
  // the top level. With B as 2 and A as (B | 1), A comes out as (2 | 1).
  void Expand(const std::vector<Token>& in, std::vector<Token>& out, std::vector<std::string>& active,
              const Token* at) {
    for (const Token& t : in) {
      if (t.kind == Token::kIdent) {
        auto it = macros.find(t.text);
        // A name inside its own expansion is copied as it is, which ends the recursion for #define
        // A A and for two macros that name each other.
        if (it != macros.end() && std::find(active.begin(), active.end(), t.text) == active.end()) {
          // The outermost use is handed down through nested macros, so errors point to the line of
          // the script and not to a definition.
          const Token& where = at ? *at : t;
          if (it->second.function) Fail(where, "function-like macro '" + t.text + "' is not supported");
          active.push_back(t.text);
          Expand(it->second.body, out, active, &where);
          active.pop_back();
          continue;
        }
      }
      out.push_back(t);
      // Tokens of a body get the place of the use. This also gives a valid file index to tokens
      // from command line definitions, which start with -1; Add depends on it.
      if (at) {
        out.back().file = at->file;
        out.back().line = at->line;
      }
    }
  }

  // ---- preprocessing -----------------------------------------------------------------------
  struct Cond {
    // One open #if. active says whether the lines of the present branch count, taken whether a
    // branch was chosen already, and parentActive whether the surroundings count at all. elseSeen
    // refuses a further #else or #elif.
    bool active, taken, parentActive, elseSeen;
    int line;
  };

  // Reads one file, runs its directives and appends the expanded tokens of its other lines to
  // toks. Includes come back here through Directive, so the tokens of an included script land at
  // the place of its #include.
  void Preprocess(const std::string& path, int fromFile, int fromLine) {
    // Ends a file that includes itself. The script counts as the first level, so 31 nested
    // includes are possible.
    if (++includeDepth > 32) Fail(fromFile, fromLine, "includes nested too deeply");
    int file = (int)files.size();
    files.push_back(path);
    const bool header = IsHeaderFile(path);
    // Comments go before lines are joined, so a backslash at the end of a // comment does not
    // continue the line.
    std::string text = StripComments(ReadText(path, fromFile, fromLine), header);
    // Local to the file: an #if has to be closed in the file that opened it, and an #else cannot
    // reach the including file's #if.
    std::vector<Cond> conds;
    auto active = [&] { return conds.empty() || conds.back().active; };
    size_t i = 0;
    int lineNo = 0;
    // The bound includes text.size(), which is where an empty last line starts. i then becomes
    // size + 1 and the loop ends.
    while (i <= text.size()) {
      size_t e = text.find('\n', i);
      if (e == std::string::npos) e = text.size();
      std::string line = text.substr(i, e - i);
      // A joined line is known by the number of its first part; lineNo itself counts on over the
      // parts, so the numbers after it stay right.
      int start = ++lineNo;
      i = e + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Continuation lines.
      while (!line.empty() && line.back() == '\\' && i <= text.size()) {
        line.pop_back();
        size_t e2 = text.find('\n', i);
        if (e2 == std::string::npos) e2 = text.size();
        std::string more = text.substr(i, e2 - i);
        if (!more.empty() && more.back() == '\r') more.pop_back();
        line += more;
        ++lineNo;
        i = e2 + 1;
      }
      size_t k = line.find_first_not_of(" \t\r");
      // Directives are handled even in a skipped part, since nested #if and #endif must be matched
      // there too. Directive itself decides what has an effect.
      if (k != std::string::npos && line[k] == '#') {
        Directive(line.substr(k + 1), file, start, conds);
        continue;
      }
      if (!active() || header) continue;
      std::vector<Token> raw;
      Tokenize(line, file, start, raw);
      std::vector<std::string> stack;
      // Expansion happens line by line with the macros as they are now, so a later #define or
      // #undef does not change tokens already collected.
      Expand(raw, toks, stack, nullptr);
    }
    if (!conds.empty()) Fail(file, conds.back().line, "#if without #endif");
    --includeDepth;
  }

  // Carries out one directive; rest is the line after the #. The conditionals come first because
  // they have to be followed in skipped parts as well, and everything below the isActive test
  // works only in parts that count.
  void Directive(const std::string& rest, int file, int line, std::vector<Cond>& conds) {
    size_t a = rest.find_first_not_of(" \t");
    if (a == std::string::npos) return;  // a lone '#'
    size_t b = a;
    while (b < rest.size() && (std::isalnum((unsigned char)rest[b]) || rest[b] == '_')) ++b;
    const std::string name = rest.substr(a, b - a);
    std::string arg = rest.substr(b);
    size_t s = arg.find_first_not_of(" \t\r");
    arg = s == std::string::npos ? std::string() : arg.substr(s);
    while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t' || arg.back() == '\r')) arg.pop_back();
    const bool isActive = conds.empty() || conds.back().active;

    if (name == "ifdef" || name == "ifndef" || name == "if") {
      bool v = false;
      // In a skipped part the condition is not evaluated, so an error in it does no harm, but the
      // entry is still pushed for the matching #endif.
      if (isActive) {
        if (name == "if") {
          v = EvalCondition(arg, file, line);
        } else {
          std::string id = FirstIdent(arg, file, line);
          // True when the name is defined for #ifdef, or not defined for #ifndef.
          v = (macros.count(id) != 0) == (name == "ifdef");
        }
      }
      conds.push_back({isActive && v, isActive && v, isActive, false, line});
      return;
    }
    if (name == "elif") {
      if (conds.empty() || conds.back().elseSeen) Fail(file, line, "#elif without #if");
      Cond& c = conds.back();
      // The condition is evaluated only while no branch has been chosen. After a true #if, even a
      // faulty #elif expression goes unnoticed.
      bool v = c.parentActive && !c.taken && EvalCondition(arg, file, line);
      c.active = v;
      c.taken = c.taken || v;
      return;
    }
    if (name == "else") {
      if (conds.empty() || conds.back().elseSeen) Fail(file, line, "#else without #if");
      Cond& c = conds.back();
      c.active = c.parentActive && !c.taken;
      // Also set when this branch is skipped; with elseSeen, nothing can follow but #endif.
      c.taken = true;
      c.elseSeen = true;
      return;
    }
    if (name == "endif") {
      if (conds.empty()) Fail(file, line, "#endif without #if");
      conds.pop_back();
      return;
    }
    if (!isActive) return;
    if (name == "define") {
      size_t n = 0;
      while (n < arg.size() && (std::isalnum((unsigned char)arg[n]) || arg[n] == '_')) ++n;
      std::string id = arg.substr(0, n);
      if (id.empty() || std::isdigit((unsigned char)id[0])) Fail(file, line, "#define without a name");
      Macro m;
      // The parenthesis must touch the name: #define A(x) is function-like, while #define A (1)
      // has the body (1).
      if (n < arg.size() && arg[n] == '(') {
        m.function = true;  // kept only to report its use
      } else {
        // The body is tokenized at the definition, so a character that Tokenize refuses is an
        // error here even if the macro is not used.
        Tokenize(arg.substr(n), file, line, m.body);
      }
      // A second definition replaces the first without a message, which lets a script override a
      // value of the prelude or of the command line.
      macros[id] = std::move(m);
      return;
    }
    if (name == "undef") {
      // Removing a name that is not defined does nothing.
      macros.erase(FirstIdent(arg, file, line));
      return;
    }
    if (name == "include") {
      if (arg.size() < 2 || !((arg[0] == '"' && arg.find('"', 1) != std::string::npos) ||
                              (arg[0] == '<' && arg.find('>', 1) != std::string::npos)))
        Fail(file, line, "#include needs \"file\" or <file>");
      // Takes the text between the delimiters. Macros are not expanded in it, and the quoted and
      // the <> form are searched for alike.
      std::string inc = arg.substr(1, arg.find(arg[0] == '"' ? '"' : '>', 1) - 1);
      // The argument has not been through Tokenize, so a single backslash is enough here:
      // "res\a.h" becomes res/a.h.
      std::replace(inc.begin(), inc.end(), '\\', '/');
      std::string path = FindFile(inc, file);
      if (path.empty() && IsSystemHeader(inc)) return;  // its definitions are built in
      if (path.empty()) Fail(file, line, "cannot find the include file \"" + inc + "\"");
      Preprocess(path, file, line);
      return;
    }
    if (name == "pragma" || name == "line") return;
    if (name == "error") Fail(file, line, "#error " + arg);
    Fail(file, line, "unknown directive #" + name);
  }

  // Returns the leading name of a directive's argument; whatever stands behind it is ignored.
  std::string FirstIdent(const std::string& arg, int file, int line) {
    size_t n = 0;
    while (n < arg.size() && (std::isalnum((unsigned char)arg[n]) || arg[n] == '_')) ++n;
    if (n == 0) Fail(file, line, "a macro name is needed here");
    return arg.substr(0, n);
  }

  // Computes the condition of #if or #elif in three steps: replace defined, expand the macros,
  // then run the ordinary expression parser over the result.
  bool EvalCondition(const std::string& expr, int file, int line) {
    std::vector<Token> raw, pre, out;
    Tokenize(expr, file, line, raw);
    for (size_t i = 0; i < raw.size(); ++i) {
      // This has to happen before expansion, because a defined macro's name would otherwise be
      // replaced by its body and defined would lose its operand.
      if (raw[i].kind == Token::kIdent && raw[i].text == "defined") {
        Token t = raw[i];
        bool paren = i + 1 < raw.size() && raw[i + 1].kind == Token::kPunct && raw[i + 1].text == "(";
        size_t id = i + (paren ? 2 : 1);
        if (id >= raw.size() || raw[id].kind != Token::kIdent) Fail(file, line, "defined needs a macro name");
        t.kind = Token::kNumber;
        t.value = macros.count(raw[id].text) ? 1 : 0;
        pre.push_back(t);
        // Goes on behind the name: for defined(A) at index 0 the name is at 2 and the parenthesis
        // at 3, and the loop continues at 4.
        i = id;
        if (paren) {
          if (i + 1 >= raw.size() || raw[i + 1].text != ")") Fail(file, line, "missing ')' after defined(");
          ++i;
        }
        continue;
      }
      pre.push_back(raw[i]);
    }
    std::vector<std::string> stack;
    Expand(pre, out, stack, nullptr);
    // Also reached when the expression consists of macros with empty bodies.
    if (out.empty()) Fail(file, line, "#if without an expression");
    // The parser reads from toks and pos, so the script's tokens collected so far are parked in
    // out. They must be put back on both ways out, after an error too.
    std::swap(out, toks);
    size_t savePos = pos;
    pos = 0;
    Value v;
    try {
      v = ParseExpr(true);
      // Leftover tokens are an error; #if 1 2 would otherwise count as true.
      if (pos != toks.size()) Fail(toks[pos], "unexpected " + Describe(toks[pos]) + " in #if");
    } catch (...) {
      std::swap(out, toks);
      pos = savePos;
      throw;
    }
    std::swap(out, toks);
    pos = savePos;
    return v.v != 0;
  }

  // ---- token access ------------------------------------------------------------------------
  const Token& Peek(size_t ahead = 0) {
    // One shared token for the end, so that a reference can be returned. It takes the place of the
    // last token, which gives errors at the end a useful line.
    static Token end;
    if (pos + ahead < toks.size()) return toks[pos + ahead];
    end.file = toks.empty() ? (int)files.size() - 1 : toks.back().file;
    end.line = toks.empty() ? 0 : toks.back().line;
    return end;
  }
  // At the end pos stays where it is, and further calls return the end token again. References
  // into toks stay valid while parsing, since statements do not change the vector.
  const Token& Next() {
    const Token& t = Peek();
    if (pos < toks.size()) ++pos;
    return t;
  }
  // Keywords are ordinary identifiers compared without case. kw must be in upper case, as only the
  // token is converted.
  bool IsKw(const Token& t, const char* kw) { return t.kind == Token::kIdent && Upper(t.text) == kw; }
  bool IsPunct(const Token& t, const char* p) { return t.kind == Token::kPunct && t.text == p; }
  bool IsBegin(const Token& t) { return IsKw(t, "BEGIN") || IsPunct(t, "{"); }
  bool IsEnd(const Token& t) { return IsKw(t, "END") || IsPunct(t, "}"); }
  void ExpectBegin(const char* what) {
    if (!IsBegin(Peek())) Fail(Peek(), std::string("expected BEGIN of the ") + what + ", found " + Describe(Peek()));
    Next();
  }
  void ExpectComma(const char* after) {
    if (!IsPunct(Peek(), ","))
      Fail(Peek(), std::string("expected ',' after ") + after + ", found " + Describe(Peek()));
    Next();
  }
  // Used for optional parts: the result says whether a further field follows.
  bool SkipComma() {
    if (!IsPunct(Peek(), ",")) return false;
    Next();
    return true;
  }
  // Takes exactly one string; neighbouring strings are not joined.
  std::u16string ExpectString(const char* what) {
    if (Peek().kind != Token::kString) Fail(Peek(), std::string("expected ") + what + ", found " + Describe(Peek()));
    return Next().str;
  }

  // ---- expressions -------------------------------------------------------------------------
  bool StartsExpr(const Token& t) {
    // Identifiers are absent on purpose of the grammar: macros are already replaced, so a name
    // left over has no value. NOT is the one exception.
    return t.kind == Token::kNumber || IsPunct(t, "(") || IsPunct(t, "-") || IsPunct(t, "~") || IsPunct(t, "!") ||
           IsPunct(t, "+") || IsKw(t, "NOT");
  }
  // pp is true for #if, where unknown names count as 0; in statements they are errors.
  Value ParseExpr(bool pp) { return ParseTernary(pp); }
  Value ParseTernary(bool pp) {
    Value c = ParseBinary(pp, 0);
    if (!IsPunct(Peek(), "?")) return c;
    Next();
    // Both branches are parsed and computed before one is chosen, so a division by zero fails even
    // in the other one. The L mark comes from the chosen branch.
    Value a = ParseExpr(pp);
    if (!IsPunct(Peek(), ":")) Fail(Peek(), "expected ':' in a conditional expression");
    Next();
    Value b = ParseExpr(pp);
    return c.v ? a : b;
  }
  // Binary operators by precedence level, lowest first.
  Value ParseBinary(bool pp, int level) {
    // The index in this table is the level passed around; Style uses level 3 directly, so a change
    // of the order has to be carried over there.
    static const std::vector<std::vector<std::string>> kLevels = {
        {"||"}, {"&&"}, {"|"}, {"^"}, {"&"}, {"==", "!="}, {"<", ">", "<=", ">="}, {"<<", ">>"}, {"+", "-"},
        {"*", "/", "%"}};
    if (level == (int)kLevels.size()) return ParseUnary(pp);
    // The operands come from the next higher level and the loop folds them from the left: 10 - 4 -
    // 3 is 6 - 3 = 3.
    Value l = ParseBinary(pp, level + 1);
    for (;;) {
      const Token& t = Peek();
      if (t.kind != Token::kPunct ||
          std::find(kLevels[level].begin(), kLevels[level].end(), t.text) == kLevels[level].end())
        return l;
      Token op = Next();
      Value r = ParseBinary(pp, level + 1);
      // One long operand makes the result long: 1 | 0x10L is stored in four bytes by a data block.
      Value v{0, l.isLong || r.isLong};
      const std::string& o = op.text;
      // Both sides are already computed, so || and && do not shield the right one. Comparisons
      // treat the values as signed, so -1 < 0 holds, while division and >> treat them as unsigned.
      // Shifts by 32 or more give 0, as C++ leaves them undefined.
      if (o == "||") v.v = l.v || r.v;
      else if (o == "&&") v.v = l.v && r.v;
      else if (o == "|") v.v = l.v | r.v;
      else if (o == "^") v.v = l.v ^ r.v;
      else if (o == "&") v.v = l.v & r.v;
      else if (o == "==") v.v = l.v == r.v;
      else if (o == "!=") v.v = l.v != r.v;
      else if (o == "<") v.v = (int32_t)l.v < (int32_t)r.v;
      else if (o == ">") v.v = (int32_t)l.v > (int32_t)r.v;
      else if (o == "<=") v.v = (int32_t)l.v <= (int32_t)r.v;
      else if (o == ">=") v.v = (int32_t)l.v >= (int32_t)r.v;
      else if (o == "<<") v.v = r.v >= 32 ? 0 : l.v << r.v;
      else if (o == ">>") v.v = r.v >= 32 ? 0 : l.v >> r.v;
      else if (o == "+") v.v = l.v + r.v;
      else if (o == "-") v.v = l.v - r.v;
      else if (o == "*") v.v = l.v * r.v;
      else {
        if (r.v == 0) Fail(op, "division by zero");
        v.v = o == "/" ? l.v / r.v : l.v % r.v;
      }
      l = v;
    }
  }
  Value ParseUnary(bool pp) {
    const Token& t = Peek();
    if (IsPunct(t, "-") || IsPunct(t, "~") || IsPunct(t, "!") || IsPunct(t, "+") || IsKw(t, "NOT")) {
      // Here NOT is the same as ~. Its other meaning, removing bits from a style, is handled by
      // Style before it gets this far.
      std::string op = IsKw(t, "NOT") ? "~" : t.text;
      Next();
      // Calling itself allows chains such as -~1 and binds tighter than any binary operator. The L
      // mark of the operand is kept.
      Value v = ParseUnary(pp);
      if (op == "-") v.v = 0u - v.v;
      else if (op == "~") v.v = ~v.v;
      else if (op == "!") v.v = !v.v;
      return v;
    }
    return ParsePrimary(pp);
  }
  Value ParsePrimary(bool pp) {
    const Token& t = Peek();
    if (t.kind == Token::kNumber) {
      Next();
      return {t.value, t.isLong};
    }
    if (IsPunct(t, "(")) {
      Next();
      Value v = ParseExpr(pp);
      if (!IsPunct(Peek(), ")")) Fail(Peek(), "expected ')', found " + Describe(Peek()));
      Next();
      return v;
    }
    if (pp && t.kind == Token::kIdent) {  // an undefined macro in #if counts as 0
      Next();
      return {};
    }
    if (t.kind == Token::kIdent) Fail(t, "undefined identifier '" + t.text + "' where a number is expected");
    Fail(t, "expected a number, found " + Describe(t));
  }
  uint32_t Number(const char* what) {
    // Checked first so that the message names what is missing: an undefined name gives "expected a
    // string id, found 'IDS_X'".
    if (!StartsExpr(Peek())) Fail(Peek(), std::string("expected ") + what + ", found " + Describe(Peek()));
    return ParseExpr(false).v;
  }
  int16_t Coord(const char* what) {
    // A copy of the first token, so a range error points to the start of the expression.
    const Token at = Peek();
    // Negative numbers arrive wrapped: -5 is 0xFFFFFFFB and the cast brings back -5. 0xFFFF is
    // 65535 and is refused.
    int32_t v = (int32_t)Number(what);
    if (v < -32768 || v > 32767) Fail(at, std::string(what) + " out of range");
    return (int16_t)v;
  }
  // A style: terms joined by '|'; "NOT x" removes x from what came before (starting at `base`).
  uint32_t Style(uint32_t base, const char* what) {
    // Terms act from left to right on the base. For a PUSHBUTTON, 0x50010000 with NOT WS_TABSTOP |
    // BS_FLAT becomes 0x50000000 and then 0x50008000.
    uint32_t v = base;
    for (;;) {
      if (IsKw(Peek(), "NOT")) {
        Next();
        // Takes one operand only: in NOT a | b just a is removed and b is added. Parentheses
        // remove several at once.
        v &= ~ParseUnary(false).v;
      } else {
        if (!StartsExpr(Peek())) Fail(Peek(), std::string("expected ") + what + ", found " + Describe(Peek()));
        // Parsing from level 3 leaves each '|' to this loop. A lower level would swallow "| NOT x"
        // as "| ~x" and set nearly all bits instead of removing x.
        v |= ParseBinary(false, 3).v;  // above '|'
      }
      if (!IsPunct(Peek(), "|")) return v;
      Next();
    }
  }

  // ---- names -------------------------------------------------------------------------------
  ResName Name(const char* what) {
    const Token& t = Peek();
    // Text is stored in upper case whether quoted or not, so dlg, DLG and "Dlg" name the same
    // resource.
    ResName n;
    if (t.kind == Token::kString) {
      n.text = true;
      n.s = UpperName(Next().str);
    } else if (t.kind == Token::kIdent && !IsKw(t, "NOT")) {
      n.text = true;
      n.s = UpperName(Widen(Next().text));
    } else {
      const Token at = t;
      uint32_t v = Number(what);
      // 0 is not a valid id, and Resource1 relies on this: an id of 0 there means that no type was
      // chosen yet.
      if (v == 0 || v > 0xFFFF) Fail(at, std::string(what) + " must be 1 to 65535");
      n.id = (uint16_t)v;
    }
    if (n.text && n.s.empty()) Fail(t, std::string(what) + " must not be empty");
    return n;
  }
  // A dialog's menu or class, a control's class or text: a text (as written) or an ordinal.
  SzOrOrd TextOrOrdinal(const char* what) {
    // Unlike Name, this keeps the case of the text and allows both an empty text and the ordinal
    // 0.
    SzOrOrd v;
    const Token& t = Peek();
    if (t.kind == Token::kString) {
      v.kind = SzOrOrd::kText;
      v.text = Next().str;
    } else if (t.kind == Token::kIdent && !IsKw(t, "NOT")) {
      v.kind = SzOrOrd::kText;
      v.text = Widen(Next().text);
    } else {
      const Token at = t;
      uint32_t n = Number(what);
      if (n > 0xFFFF) Fail(at, std::string(what) + " must be 0 to 65535");
      v.kind = SzOrOrd::kOrdinal;
      v.ordinal = (uint16_t)n;
    }
    return v;
  }
  uint16_t Language() {
    const Token at = Peek();
    uint32_t p = Number("a primary language");
    ExpectComma("the primary language");
    uint32_t s = Number("a sublanguage");
    // The primary language has 10 bits and the sublanguage 6, together one 16-bit id.
    if (p > 0x3FF || s > 0x3F) Fail(at, "language out of range");
    // LANG_GERMAN 0x07 with SUBLANG_GERMAN 0x01 gives 0x0400 | 0x07 = 0x0407.
    return (uint16_t)((s << 10) | p);
  }
  // LANGUAGE, CHARACTERISTICS and VERSION of a resource; true when one was read.
  bool CommonOption(uint16_t& lang) {
    if (IsKw(Peek(), "LANGUAGE")) {
      Next();
      // lang is the statement's own copy, so the option affects this resource and leaves the
      // script's default alone.
      lang = Language();
      return true;
    }
    if (IsKw(Peek(), "CHARACTERISTICS") || IsKw(Peek(), "VERSION")) {
      Next();
      // The value is parsed, so that errors in it are found, but it is not stored.
      Number("a number");
      return true;
    }
    return false;
  }
  // These words are accepted in any order and number and have no effect on the result. The loop
  // ends after a pass that found none.
  void SkipMemoryFlags() {
    static const char* const kFlags[] = {"PRELOAD", "LOADONCALL", "FIXED",  "MOVEABLE", "DISCARDABLE",
                                         "PURE",    "IMPURE",     "SHARED", "NONSHARED"};
    for (;;) {
      bool any = false;
      for (const char* f : kFlags)
        if (IsKw(Peek(), f)) {
          Next();
          any = true;
        }
      if (!any) return;
    }
  }

  void Add(const ResName& type, const ResName& name, uint16_t lang, std::vector<uint8_t> data, const Token& at) {
    Resource r;
    r.type = type;
    r.name = name;
    r.language = lang;
    r.data = std::move(data);
    // Stores the path itself, as the resource leaves the compiler and the index would mean nothing
    // outside. With the line it lets BuildContainer report where duplicates were defined.
    r.file = files[at.file];
    r.line = at.line;
    resources.push_back(std::move(r));
  }

  // ---- statements --------------------------------------------------------------------------
  void Parse() {
    while (Peek().kind != Token::kEnd) {
      // A copy of the statement's first token; it is passed down to Add as the place of the
      // resource.
      const Token first = Peek();
      // Statement keywords are tested before names, so a resource with such a name has to be
      // written in quotes.
      if (IsKw(first, "LANGUAGE")) {
        Next();
        language = Language();
      } else if (IsKw(first, "STRINGTABLE")) {
        Next();
        StringTable();
      } else if (IsKw(first, "VERSION") || IsKw(first, "CHARACTERISTICS")) {
        Next();
        Number("a number");
      } else if (first.kind == Token::kString || first.kind == Token::kIdent || StartsExpr(first)) {
        Resource1(first);
      } else {
        Fail(first, "expected a resource statement, found " + Describe(first));
      }
    }
  }

  // Handles "name type ...": reads the name, then chooses the method by the type keyword. Types
  // without a syntax of their own end up in RawResource.
  void Resource1(const Token& first) {
    ResName name = Name("a resource name");
    const Token typeTok = Peek();
    if (typeTok.kind == Token::kEnd) Fail(typeTok, "expected a resource type after the name");
    // Empty for a quoted type, so "DIALOG" in quotes is a type of that text and not the dialog
    // statement.
    const std::string kw = typeTok.kind == Token::kIdent ? Upper(typeTok.text) : std::string();
    if (kw == "DIALOG" || kw == "DIALOGEX") {
      Next();
      return DialogStatement(name, kw == "DIALOGEX", first);
    }
    if (kw == "MENU" || kw == "MENUEX") {
      Next();
      return MenuStatement(name, kw == "MENUEX", first);
    }
    if (kw == "ACCELERATORS") {
      Next();
      return Accelerators(name, first);
    }
    if (kw == "VERSIONINFO") {
      Next();
      return VersionInfo(name, first);
    }
    if (kw == "ICON" || kw == "CURSOR") {
      Next();
      return IconOrCursor(name, kw == "CURSOR", first);
    }
    ResName type;
    if (kw == "BITMAP") type = ResName::Id(kRtBitmap);
    else if (kw == "RCDATA") type = ResName::Id(kRtRcData);
    else if (kw == "HTML") type = ResName::Id(kRtHtml);
    else if (kw == "MANIFEST") type = ResName::Id(kRtManifest);
    // Set when one of the four keywords matched; its token is consumed here, while Name below
    // consumes its own.
    if (type.id) {
      Next();
    } else {
      if (!(typeTok.kind == Token::kString || typeTok.kind == Token::kIdent || StartsExpr(typeTok)))
        Fail(typeTok, "expected a resource type, found " + Describe(typeTok));
      type = Name("a resource type");
    }
    RawResource(name, type, first);
  }

  void StringTable() {
    uint16_t lang = language;
    while (CommonOption(lang)) {
    }
    ExpectBegin("string table");
    // Tables of the same language are merged, across scripts too, because 16 neighbouring ids
    // share one resource and may come from several tables.
    auto& table = strings[lang];
    while (!IsEnd(Peek())) {
      const Token at = Peek();
      if (at.kind == Token::kEnd) Fail(at, "string table without END");
      uint32_t id = Number("a string id");
      if (id > 0xFFFF) Fail(at, "string id must be 0 to 65535");
      SkipComma();
      std::u16string s = ExpectString("the text of the string");
      // strings outlives a script, so this also finds an id defined twice in two different
      // scripts. The same id in another language is allowed.
      if (table.count(id)) {
        auto& prev = table[id].second;
        Fail(at, "string id " + std::to_string(id) + " defined twice (first at " + files[prev.first] + ":" +
                     std::to_string(prev.second) + ")");
      }
      // Kept with its place for this check and for the resource that Finish builds.
      table[id] = {s, {at.file, at.line}};
    }
    Next();
  }

  // Reads the position, then the options in any order, then the controls, and encodes the dialog
  // at once. DIALOG and DIALOGEX share this path; ex allows help ids and selects the binary
  // layout.
  void DialogStatement(const ResName& name, bool ex, const Token& first) {
    SkipMemoryFlags();
    Dialog d;
    d.ex = ex;
    d.x = Coord("the dialog's x");
    ExpectComma("the dialog's x");
    d.y = Coord("the dialog's y");
    ExpectComma("the dialog's y");
    d.cx = Coord("the dialog's width");
    ExpectComma("the dialog's width");
    d.cy = Coord("the dialog's height");
    if (SkipComma()) {
      if (!ex) Fail(Peek(), "a help id needs DIALOGEX");
      d.helpId = Number("a help id");
    }
    uint16_t lang = language;
    // styleSet keeps STYLE 0 apart from no STYLE at all; only the latter gets the default.
    bool styleSet = false, caption = false;
    for (;;) {
      if (CommonOption(lang)) continue;
      const Token t = Peek();
      if (IsKw(t, "STYLE")) {
        Next();
        // Starts from 0, so a second STYLE replaces the first.
        d.style = Style(0, "a style");
        styleSet = true;
      } else if (IsKw(t, "EXSTYLE")) {
        Next();
        d.exStyle = Style(0, "an extended style");
      } else if (IsKw(t, "CAPTION")) {
        Next();
        d.caption = ExpectString("the caption text");
        caption = true;
      } else if (IsKw(t, "FONT")) {
        Next();
        d.font = true;
        uint32_t size = Number("a point size");
        if (size > 0xFFFF) Fail(t, "point size out of range");
        d.pointSize = (uint16_t)size;
        ExpectComma("the point size");
        d.face = ExpectString("the font's face name");
        // The three further values can be left off from the right. EncodeDialog stores them for
        // DIALOGEX; for DIALOG they are read and not written.
        if (SkipComma()) {
          d.weight = (uint16_t)Number("a font weight");
          if (SkipComma()) {
            d.italic = (uint8_t)Number("the italic flag");
            if (SkipComma()) d.charset = (uint8_t)Number("a character set");
          }
        }
      } else if (IsKw(t, "MENU")) {
        Next();
        d.menu = TextOrOrdinal("a menu name");
      } else if (IsKw(t, "CLASS")) {
        Next();
        d.cls = TextOrOrdinal("a class name");
      } else {
        break;
      }
    }
    // Gives 0x80880000, or 0x80C80000 with a caption. This waits for the end of the options
    // because CAPTION may come after or before anything else.
    if (!styleSet) d.style = kWsPopup | kWsBorder | kWsSysMenu | (caption ? kWsCaption : 0);
    // Has to follow the default style, which would overwrite it. Without this bit EncodeDialog
    // leaves out the font block.
    if (d.font) d.style |= kDsSetFont;
    ExpectBegin("dialog");
    while (!IsEnd(Peek())) {
      if (Peek().kind == Token::kEnd) Fail(Peek(), "dialog without END");
      d.controls.push_back(Control(ex));
    }
    Next();
    Add(ResName::Id(kRtDialog), name, lang, EncodeDialog(d), first);
  }

  // Reads one control. CONTROL names its class and style itself; the short forms take theirs from
  // kKinds and share one order of fields, with small differences given by form.
  DialogControl Control(bool ex) {
    struct Kind {
      const char* kw;
      int form;  // 0 text+id, 1 id only, 2 icon
      // The ordinal of a system window class, as in kPredef below: 0x80 button, 0x81 edit, 0x82
      // static, 0x83 list box, 0x84 scroll bar, 0x85 combo box.
      uint16_t cls;
      // Added to WS_CHILD | WS_VISIBLE. A new form needs just a row here, as long as its fields
      // follow one of the three orders.
      uint32_t style;
    };
    static const Kind kKinds[] = {
        {"LTEXT", 0, 0x82, 0x0 | kWsGroup},         {"RTEXT", 0, 0x82, 0x2 | kWsGroup},
        {"CTEXT", 0, 0x82, 0x1 | kWsGroup},         {"PUSHBUTTON", 0, 0x80, 0x0 | kWsTabStop},
        {"DEFPUSHBUTTON", 0, 0x80, 0x1 | kWsTabStop}, {"GROUPBOX", 0, 0x80, 0x7},
        {"CHECKBOX", 0, 0x80, 0x2 | kWsTabStop},    {"AUTOCHECKBOX", 0, 0x80, 0x3 | kWsTabStop},
        {"RADIOBUTTON", 0, 0x80, 0x4 | kWsTabStop}, {"AUTORADIOBUTTON", 0, 0x80, 0x9 | kWsTabStop},
        {"STATE3", 0, 0x80, 0x5 | kWsTabStop},      {"AUTO3STATE", 0, 0x80, 0x6 | kWsTabStop},
        {"PUSHBOX", 0, 0x80, 0xA | kWsTabStop},     {"EDITTEXT", 1, 0x81, 0x0 | kWsBorder | kWsTabStop},
        {"LISTBOX", 1, 0x83, 0x1 | kWsBorder},      {"COMBOBOX", 1, 0x85, 0x1 | kWsTabStop},
        {"SCROLLBAR", 1, 0x84, 0x0},                {"ICON", 2, 0x82, 0x3},
    };
    const Token kwTok = Next();
    DialogControl c;
    const std::string kw = kwTok.kind == Token::kIdent ? Upper(kwTok.text) : std::string();
    // Reads the optional extended style and help id that may close a control; each needs the one
    // before it.
    auto tail = [&](bool withExStyle) {
      if (withExStyle && SkipComma()) {
        c.exStyle = Style(0, "an extended style");
        if (SkipComma()) {
          if (!ex) Fail(Peek(), "a help id needs DIALOGEX");
          c.helpId = Number("a help id");
        }
      }
    };
    auto idOf = [&](const char* what) {
      const Token at = Peek();
      uint32_t id = Number(what);
      // The classic layout has 16 bits for the id. Values from 0xFFFF0000 up are small negative
      // numbers and pass, so IDC_STATIC (-1) can be used.
      if (!ex && id > 0xFFFF && id < 0xFFFF0000u) Fail(at, "control id out of range for DIALOG");
      return id;
    };
    if (kw == "CONTROL") {
      if (Peek().kind == Token::kString) {
        c.text.kind = SzOrOrd::kText;
        c.text.text = Next().str;
      } else {
        c.text = TextOrOrdinal("the control's text");
      }
      ExpectComma("the control's text");
      c.id = idOf("a control id");
      ExpectComma("the control id");
      c.cls = TextOrOrdinal("a window class");
      if (c.cls.kind == SzOrOrd::kText) {
        static const char16_t* const kPredef[] = {u"BUTTON", u"EDIT", u"STATIC", u"LISTBOX", u"SCROLLBAR",
                                                  u"COMBOBOX"};
        for (int i = 0; i < 6; ++i)
          if (UpperName(c.cls.text) == kPredef[i]) {
            c.cls.kind = SzOrOrd::kOrdinal;
            c.cls.ordinal = uint16_t(0x80 + i);
          }
      }
      ExpectComma("the window class");
      // CONTROL has no default style per class, so tab stops or borders must be written in the
      // script.
      c.style = Style(kWsChild | kWsVisible, "a style");
      ExpectComma("the style");
      c.x = Coord("x");
      ExpectComma("x");
      c.y = Coord("y");
      ExpectComma("y");
      c.cx = Coord("the width");
      ExpectComma("the width");
      c.cy = Coord("the height");
      tail(true);
      return c;
    }
    const Kind* k = nullptr;
    for (const Kind& e : kKinds)
      if (kw == e.kw) k = &e;
    if (!k) Fail(kwTok, "expected a control statement, found " + Describe(kwTok));
    c.cls.kind = SzOrOrd::kOrdinal;
    c.cls.ordinal = k->cls;
    // For LTEXT this is 0x50000000 | 0x00020000 = 0x50020000.
    c.style = kWsChild | kWsVisible | k->style;
    // Form 1 (EDITTEXT, LISTBOX, COMBOBOX, SCROLLBAR) has no text field and begins with the id.
    if (k->form != 1) {
      if (Peek().kind == Token::kString) {
        c.text.kind = SzOrOrd::kText;
        c.text.text = Next().str;
      } else {
        c.text = TextOrOrdinal("the control's text");
      }
      ExpectComma("the control's text");
    }
    c.id = idOf("a control id");
    ExpectComma("the control id");
    c.x = Coord("x");
    ExpectComma("x");
    c.y = Coord("y");
    if (k->form == 2) {
      // An icon's size may be left out and stays 0; when there is a width, the height must follow.
      if (SkipComma()) {
        c.cx = Coord("the width");
        ExpectComma("the width");
        c.cy = Coord("the height");
        if (SkipComma()) {
          // The form's own style is the base, so the script adds to it or takes from it with NOT
          // instead of starting over.
          c.style = Style(c.style, "a style");
          tail(true);
        }
      }
      return c;
    }
    ExpectComma("y");
    c.cx = Coord("the width");
    ExpectComma("the width");
    c.cy = Coord("the height");
    if (SkipComma()) {
      c.style = Style(c.style, "a style");
      tail(true);
    }
    return c;
  }

  void MenuStatement(const ResName& name, bool ex, const Token& first) {
    SkipMemoryFlags();
    uint16_t lang = language;
    while (CommonOption(lang)) {
    }
    std::vector<MenuItem> items = MenuItems(ex, "menu");
    // Both kinds are stored under the same type; the version word written by the encoder tells
    // them apart.
    Add(ResName::Id(kRtMenu), name, lang, ex ? EncodeMenuEx(items) : EncodeMenu(items), first);
  }

  // Collects the options of a classic item. They may be separated by commas or spaces: GRAYED,
  // CHECKED gives 0x01 | 0x08 = 0x09.
  uint32_t MenuOptions() {
    static const std::pair<const char*, uint32_t> kOpts[] = {{"GRAYED", 0x01},       {"INACTIVE", 0x02},
                                                             {"CHECKED", 0x08},      {"MENUBARBREAK", 0x20},
                                                             {"MENUBREAK", 0x40},    {"HELP", 0x4000}};
    uint32_t v = 0;
    for (;;) {
      size_t save = pos;
      bool comma = SkipComma();
      bool found = false;
      for (auto& [kw, bit] : kOpts)
        if (IsKw(Peek(), kw)) {
          Next();
          v |= bit;
          found = true;
        }
      if (!found) {
        // After a comma an option must follow; without one, an unknown token simply ends the list
        // and is left to the caller.
        if (comma) Fail(Peek(), "expected a menu option, found " + Describe(Peek()));
        pos = save;
        return v;
      }
    }
  }

  // Reads one BEGIN ... END list and calls itself for each POPUP, so the result is a tree in
  // script order. The encoders walk it in the same way.
  std::vector<MenuItem> MenuItems(bool ex, const char* what) {
    const Token open = Peek();
    ExpectBegin(what);
    std::vector<MenuItem> items;
    while (!IsEnd(Peek())) {
      const Token t = Peek();
      if (t.kind == Token::kEnd) Fail(t, std::string(what) + " without END");
      MenuItem m;
      if (IsKw(t, "MENUITEM")) {
        Next();
        if (IsKw(Peek(), "SEPARATOR")) {
          Next();
          // 0x800 is MFT_SEPARATOR. A classic separator has no such mark; it is the item with no
          // options, id 0 and an empty text.
          if (ex) m.type = 0x800;
          items.push_back(m);
          continue;
        }
        m.text = ExpectString("the item's text");
        if (ex) {
          if (SkipComma()) {
            // Fields of extended items go by position and may be empty: "text", , MFT_RADIOCHECK
            // leaves the id 0 and sets the type 0x200.
            if (!IsPunct(Peek(), ",")) m.id = Number("an item id");
            if (SkipComma()) {
              if (!IsPunct(Peek(), ",")) m.type = Style(0, "an item type");
              if (SkipComma()) m.state = Style(0, "an item state");
            }
          }
        } else {
          ExpectComma("the item's text");
          const Token at = Peek();
          m.id = Number("an item id");
          // The classic layout stores the id in 16 bits.
          if (m.id > 0xFFFF) Fail(at, "menu item id must be 0 to 65535");
          m.options = MenuOptions();
        }
      } else if (IsKw(t, "POPUP")) {
        Next();
        m.popup = true;
        m.text = ExpectString("the popup's text");
        if (ex) {
          if (SkipComma()) {
            if (!IsPunct(Peek(), ",")) m.id = Number("an item id");
            if (SkipComma()) {
              if (!IsPunct(Peek(), ",")) m.type = Style(0, "an item type");
              if (SkipComma()) {
                if (!IsPunct(Peek(), ",")) m.state = Style(0, "an item state");
                // Only an extended popup has this field; PutMenuExItems writes it between the
                // popup's text and its children.
                if (SkipComma()) m.helpId = Number("a help id");
              }
            }
          }
        } else {
          m.options = MenuOptions();
        }
        m.children = MenuItems(ex, "popup menu");
      } else {
        Fail(t, "expected MENUITEM or POPUP, found " + Describe(t));
      }
      items.push_back(std::move(m));
    }
    // The end of a list is marked on its last item, so a list without items could not be
    // represented.
    if (items.empty()) Fail(open, std::string("empty ") + what);
    Next();
    return items;
  }

  void Accelerators(const ResName& name, const Token& first) {
    SkipMemoryFlags();
    uint16_t lang = language;
    while (CommonOption(lang)) {
    }
    ExpectBegin("accelerator table");
    std::vector<AccelEntry> entries;
    while (!IsEnd(Peek())) {
      const Token at = Peek();
      if (at.kind == Token::kEnd) Fail(at, "accelerator table without END");
      AccelEntry e;
      std::u16string event;
      bool isString = at.kind == Token::kString;
      uint32_t key = 0;
      if (isString) {
        event = Next().str;
        // Two characters are allowed only as ^ and a letter; "^" alone is the plain character.
        bool caret = event.size() == 2 && event[0] == u'^';
        if (event.size() != 1 && !caret) Fail(at, "an accelerator key text is one character or ^ and a letter");
      } else {
        key = Number("an accelerator key");
        if (key > 0xFFFF) Fail(at, "accelerator key out of range");
      }
      ExpectComma("the accelerator key");
      const Token idAt = Peek();
      uint32_t id = Number("a command id");
      if (id > 0xFFFF) Fail(idAt, "command id must be 0 to 65535");
      e.id = (uint16_t)id;
      bool virtKey = false, ascii = false;
      while (SkipComma()) {
        const Token o = Next();
        const std::string kw = o.kind == Token::kIdent ? Upper(o.text) : std::string();
        if (kw == "VIRTKEY") {
          virtKey = true;
          e.flags |= 0x01;
        } else if (kw == "ASCII") ascii = true;
        else if (kw == "NOINVERT") e.flags |= 0x02;
        else if (kw == "SHIFT") e.flags |= 0x04;
        else if (kw == "CONTROL") e.flags |= 0x08;
        else if (kw == "ALT") e.flags |= 0x10;
        else Fail(o, "expected an accelerator option, found " + Describe(o));
      }
      if (virtKey && ascii) Fail(at, "an accelerator is either ASCII or VIRTKEY");
      // The key is worked out after the options, because VIRTKEY may come last and changes how the
      // character is read.
      if (isString) {
        char16_t ch = event.size() == 2 ? event[1] : event[0];
        if (event.size() == 2) {
          if (virtKey) Fail(at, "^ accelerators cannot be VIRTKEY");
          if (ch >= u'a' && ch <= u'z') ch = char16_t(ch - 32);
          if (ch < u'@' || ch > u'_') Fail(at, "^ needs a letter");
          // Gives the control code: "^c" becomes C, 0x43 - 0x40 = 3. The allowed range from @ to _
          // yields 0 to 31.
          key = ch - u'@';
        } else {
          // The virtual key code of a letter is its capital, so "a" becomes 0x41. Without VIRTKEY
          // the case matters and "a" stays 0x61.
          if (virtKey && ch >= u'a' && ch <= u'z') ch = char16_t(ch - 32);
          key = ch;
        }
      }
      e.key = (uint16_t)key;
      entries.push_back(e);
    }
    Next();
    // As with menus, the table ends at a flag on its last entry and needs at least one.
    if (entries.empty()) Fail(first, "empty accelerator table");
    Add(ResName::Id(kRtAccelerator), name, lang, EncodeAccelerators(entries), first);
  }

  void VersionInfo(const ResName& name, const Token& first) {
    // The indexes are the places of the fields in VS_FIXEDFILEINFO. Those that the script does not
    // set, including the date in the last two, stay 0.
    FixedFileInfo f{};
    f[0] = 0xFEEF04BDu;
    f[1] = 0x00010000u;
    uint16_t lang = language;
    // Reads up to four numbers and packs them in pairs: 1, 2, 3, 4 gives ms 0x00010002 and ls
    // 0x00030004. Missing ones are 0.
    auto version = [&](uint32_t& ms, uint32_t& ls) {
      uint32_t part[4] = {0, 0, 0, 0};
      for (int i = 0; i < 4; ++i) {
        const Token at = Peek();
        part[i] = Number("a version number");
        if (part[i] > 0xFFFF) Fail(at, "version numbers are 0 to 65535");
        if (!SkipComma()) break;
      }
      ms = (part[0] << 16) | part[1];
      ls = (part[2] << 16) | part[3];
    };
    for (;;) {
      if (CommonOption(lang)) continue;
      const Token t = Peek();
      std::string kw = t.kind == Token::kIdent ? Upper(t.text) : std::string();
      static const std::pair<const char*, int> kFields[] = {{"FILEFLAGSMASK", 6}, {"FILEFLAGS", 7}, {"FILEOS", 8},
                                                            {"FILETYPE", 9},       {"FILESUBTYPE", 10}};
      if (kw == "FILEVERSION" || kw == "PRODUCTVERSION") {
        Next();
        // The file version fills the fields 2 and 3, the product version 4 and 5.
        int at = kw == "FILEVERSION" ? 2 : 4;
        version(f[at], f[at + 1]);
        continue;
      }
      int field = -1;
      for (auto& [fieldName, index] : kFields)
        if (kw == fieldName) field = index;
      // The first word that is no field ends the fixed part; VersionBlock then insists on BEGIN.
      if (field < 0) break;
      Next();
      // Read as a style, so flags can be joined with '|' and removed with NOT.
      f[field] = Style(0, "a number");
    }
    std::vector<VersionNode> children = VersionBlock("version information");
    std::vector<uint8_t> data;
    // The encoder knows nothing of scripts and throws a plain length_error; here it gets the file
    // and line of the statement.
    try {
      data = EncodeVersion(f, children);
    } catch (const std::length_error& e) {
      Fail(first, e.what());
    }
    Add(ResName::Id(kRtVersion), name, lang, std::move(data), first);
  }

  // Reads the nodes between BEGIN and END and calls itself for a nested BLOCK. A block has
  // children and no value, a VALUE the reverse.
  std::vector<VersionNode> VersionBlock(const char* what) {
    ExpectBegin(what);
    std::vector<VersionNode> nodes;
    while (!IsEnd(Peek())) {
      const Token t = Peek();
      if (t.kind == Token::kEnd) Fail(t, std::string(what) + " without END");
      VersionNode n;
      if (IsKw(t, "BLOCK")) {
        Next();
        n.key = ExpectString("the block's name");
        n.type = 1;
        n.children = VersionBlock("block");
      } else if (IsKw(t, "VALUE")) {
        Next();
        n.key = ExpectString("the value's name");
        ExpectComma("the value's name");
        // The first item decides whether the value is text or numbers; mixing them is refused on
        // both paths.
        if (Peek().kind == Token::kString) {
          std::u16string s = Next().str;
          while (SkipComma()) s += ExpectString("a text (a value is all texts or all numbers)");
          n.type = 1;
          Writer w;
          w.Str(s);
          n.value = w.bytes;
          if (s.size() + 1 > 0xFFFF) Fail(t, "value too long");
          // Text is counted in characters with the closing zero, not in bytes: "1.0" gives 4.
          n.valueLength = uint16_t(s.size() + 1);
        } else {
          n.type = 0;
          Writer w;
          do {
            if (Peek().kind == Token::kString) Fail(Peek(), "a value is all texts or all numbers");
            Value v = ParseExpr(false);
            // 0x409, 1200 makes two words, and the length of 4 is counted in bytes. With an L
            // suffix each number would take four bytes.
            if (v.isLong)
              w.U32(v.v);
            else
              w.U16(v.v);
          } while (SkipComma());
          n.value = w.bytes;
          if (n.value.size() > 0xFFFF) Fail(t, "value too long");
          n.valueLength = (uint16_t)n.value.size();
        }
      } else {
        Fail(t, "expected BLOCK or VALUE, found " + Describe(t));
      }
      nodes.push_back(std::move(n));
    }
    Next();
    return nodes;
  }

  std::string FileName(const Token& at) {
    if (at.kind != Token::kString) Fail(at, "expected a file name in quotes, found " + Describe(at));
    std::string name = Narrow(at.str);
    // Escapes are already resolved at this point: "res\\app.ico" in the script arrives as
    // res\app.ico and becomes res/app.ico.
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
  }

  // Stores data under a type, either from a file or from a BEGIN ... END list. Bitmaps are
  // recognised by their type number, so writing 2 instead of BITMAP has the same effect.
  void RawResource(const ResName& name, const ResName& type, const Token& first) {
    SkipMemoryFlags();
    uint16_t lang = language;
    while (CommonOption(lang)) {
    }
    std::vector<uint8_t> data;
    if (Peek().kind == Token::kString) {
      const Token f = Next();
      data = ReadBinary(FileName(f), f);
      if (!type.text && type.id == kRtBitmap) {
        // 14 bytes of file header and at least 40 of bitmap header must be present; the size test
        // comes first, so the two letters can be read.
        if (data.size() < 14 + 40 || data[0] != 'B' || data[1] != 'M') Fail(f, "not a bitmap file");
        data.erase(data.begin(), data.begin() + 14);  // the resource is the file without its file header
      }
    } else {
      if (!type.text && type.id == kRtBitmap) Fail(Peek(), "a bitmap needs a file name");
      ExpectBegin("data");
      Writer w;
      while (!IsEnd(Peek())) {
        const Token t = Peek();
        if (t.kind == Token::kEnd) Fail(t, "data without END");
        if (t.kind == Token::kString) {
          Next();
          // Neither kind of string gets a closing zero; a script that needs one writes \0 itself.
          if (t.wide) {
            for (char16_t c : t.str) w.U16(c);
          } else {
            for (char16_t c : t.str) {
              // Refused instead of being cut to one byte, since the byte for such a character
              // would depend on a code page.
              if (c > 0x7F) Fail(t, "a narrow string holds ASCII only; use L\"...\"");
              w.U8(c);
            }
          }
        } else {
          Value v = ParseExpr(false);
          // The items follow each other without padding: 1, 2L takes 2 + 4 = 6 bytes.
          if (v.isLong)
            w.U32(v.v);
          else
            w.U16(v.v);
        }
        // Commas are optional, after the last item as well.
        SkipComma();
      }
      Next();
      data = std::move(w.bytes);
    }
    Add(type, name, lang, std::move(data), first);
  }

  // An .ico or .cur file: one RT_ICON / RT_CURSOR per image, and the group directory.
  void IconOrCursor(const ResName& name, bool cursor, const Token& first) {
    SkipMemoryFlags();
    uint16_t lang = language;
    while (CommonOption(lang)) {
    }
    const Token f = Next();
    std::vector<uint8_t> file = ReadBinary(FileName(f), f);
    // Reads little-endian values without a bounds check, so the size tests below must come before
    // each use.
    auto rd16 = [&](size_t o) { return uint32_t(file[o] | (file[o + 1] << 8)); };
    auto rd32 = [&](size_t o) { return rd16(o) | (rd16(o + 2) << 16); };
    // The header has three words: 0, the kind (1 icon, 2 cursor) and the number of images. The
    // size is tested first, as the later terms read these bytes.
    if (file.size() < 6 || rd16(0) != 0 || rd16(2) != (cursor ? 2u : 1u) || rd16(4) == 0)
      Fail(f, cursor ? "not a cursor file" : "not an icon file");
    uint32_t count = rd16(4);
    // Each image has a directory entry of 16 bytes, so two images need 6 + 32 = 38 bytes.
    if (file.size() < 6 + 16ull * count) Fail(f, "truncated image directory");
    Writer group;
    group.U16(0);
    group.U16(cursor ? 2 : 1);
    group.U16(count);
    for (uint32_t i = 0; i < count; ++i) {
      size_t e = 6 + 16 * i;
      uint32_t bytes = rd32(e + 8), off = rd32(e + 12);
      // The sum is taken in 64 bits; in 32 bits a large offset could wrap around and pass.
      if ((uint64_t)off + bytes > file.size() || bytes == 0) Fail(f, "image data outside the file");
      std::vector<uint8_t> img(file.begin() + off, file.begin() + off + bytes);
      // The same id goes into the group entry and names the image resource; that is how the two
      // are linked.
      uint16_t id = cursor ? nextCursorId++ : nextIconId++;
      if (cursor) {
        Writer w;
        // In a cursor file these two words of the entry hold the hot spot. The resource keeps it
        // in front of the image data instead.
        w.U16(rd16(e + 4));  // hot spot x
        w.U16(rd16(e + 6));  // hot spot y
        w.Raw(img);
        // A size byte of 0 means 256. The height counts the colour image and its mask together, so
        // a 32 by 32 cursor is entered as 32 by 64.
        uint32_t width = file[e] ? file[e] : 256, height = (file[e + 1] ? file[e + 1] : 256) * 2;
        uint32_t planes = 1, bits = 0;
        // 40 is the size of the bitmap header and stands at its start. Image data of another form
        // keeps the values from the directory, with one plane and 0 bits.
        if (img.size() >= 40 && img[0] == 40) {  // a DIB: take its own header
          width = img[4] | (img[5] << 8);
          height = img[8] | (img[9] << 8);
          planes = img[12] | (img[13] << 8);
          bits = img[14] | (img[15] << 8);
        }
        group.U16(width);
        group.U16(height);
        group.U16(planes);
        group.U16(bits);
        // 4 more than in the file, for the hot spot written before the image.
        group.U32(bytes + 4);
        group.U16(id);
        Add(ResName::Id(kRtCursor), ResName::Id(id), lang, std::move(w.bytes), first);
      } else {
        // Width, height, colour count and the reserved byte are taken over as they are. An icon's
        // group entry differs from the file's only at the end, where a 16-bit id replaces the
        // 32-bit offset.
        for (int k = 0; k < 4; ++k) group.U8(file[e + k]);
        group.U16(rd16(e + 4));
        group.U16(rd16(e + 6));
        group.U32(bytes);
        group.U16(id);
        Add(ResName::Id(kRtIcon), ResName::Id(id), lang, std::move(img), first);
      }
    }
    // The script's name belongs to the group; the images are reached through the ids in it.
    Add(ResName::Id(cursor ? kRtGroupCursor : kRtGroupIcon), name, lang, std::move(group.bytes), first);
  }

  // Compiles one script into the shared results. The order is fixed: the built-in macros, those of
  // the command line, the whole preprocessing, and then parsing.
  void Script(const std::string& path) {
    // Definitions and tokens of an earlier script must not carry over; resources, strings and
    // image ids do.
    macros.clear();
    toks.clear();
    pos = 0;
    language = opt.defaultLanguage;
    // The prelude and the command line's definitions come first.
    files.push_back("<built-in>");
    int prelude = (int)files.size() - 1;
    std::vector<Cond> conds;
    std::istringstream in(kPrelude);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (!line.empty()) Directive(line.substr(1), prelude, ++n, conds);
    for (const auto& [k, v] : opt.defines) {
      Macro m;
      // File -1 makes errors in these values appear as "<command line>". An empty value gives an
      // empty body, so the name is defined but stands for nothing.
      Tokenize(v, -1, 0, m.body);
      macros[k] = std::move(m);
    }
    // The script is not included from anywhere, so a failure to open it is reported for the
    // command line as well.
    Preprocess(path, -1, 0);
    Parse();
  }
};

Compiler::Compiler(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here because the unique_ptr needs the complete type Impl to destroy it.
Compiler::~Compiler() = default;

// May be called for several scripts in turn; their results are gathered for Finish.
void Compiler::AddScript(const std::string& path) { impl_->Script(path); }

// The reference points into the compiler's own state and is valid as long as the compiler exists.
const std::set<std::string>& Compiler::Dependencies() const { return impl_->deps; }

// Returns a copy of the resources with the string blocks added. The stored state is not changed,
// so a second call does not add the blocks twice.
std::vector<Resource> Compiler::Finish() {
  std::vector<Resource> out = impl_->resources;
  for (auto& [lang, table] : impl_->strings) {
    std::map<uint32_t, std::map<int, std::u16string>> blocks;
    std::map<uint32_t, std::pair<int, int>> where;
    for (auto& [id, entry] : table) {
      // 16 ids share a block and the blocks count from 1: id 100 goes to block 6 + 1 = 7 at index
      // 4.
      blocks[(id >> 4) + 1][int(id & 15)] = entry.first;
      // The table is sorted by id, so the block is placed at its lowest id, which need not be the
      // first one in the script.
      if (!where.count((id >> 4) + 1)) where[(id >> 4) + 1] = entry.second;
    }
    for (auto& [block, strs] : blocks) {
      Resource r;
      r.type = ResName::Id(kRtString);
      r.name = ResName::Id((uint16_t)block);
      r.language = lang;
      r.data = EncodeStringBlock(strs);
      r.file = impl_->files[where[block].first];
      r.line = where[block].second;
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace qkrc
