// The hot-key edit: a window in which the user presses a keyboard shortcut (optionally a two-key
// chord) and sees it spelled out; the host registers its class under a name of its choice. The
// key names are exported too: the owner-drawn menus print their accelerators with them.
#pragma once
#include "base/qkapi.h"

// A keyboard shortcut: a key, the second key of a chord, and the modifiers QKHK_*. 0 = no key.
struct _qkhotkey {
  WORD key;
  WORD key2;
  WORD modifiers;
  WORD unused;
};
static_assert(sizeof(_qkhotkey) == 8);

#define QKHK_SHIFT 0x2u
#define QKHK_CTRL 0x4u
#define QKHK_ALT 0x8u
#define QKHK_MODIFIERS 0xEu

// Window styles of the class.
#define QKHKS_CHORDS 0x0001u      // two-key chords allowed
#define QKHKS_WANTTAB 0x0010u     // claims Tab
#define QKHKS_WANTESCAPE 0x0020u  // claims Esc
#define QKHKS_WANTRETURN 0x0040u  // claims Enter
#define QKHKS_WANTSYSKEYS 0x0080u
#define QKHKS_ASKOWNER 0x2000u    // the owner may veto each change (QKHKN_CHANGING)
#define QKHKS_NOREPAINT 0x4000u   // never repaints on its own
#define QKHKS_FOCUSCOMMAND 0x8000u  // an instance reports focus by WM_COMMAND (codes 1, 2)

// State flags of the instance record.
#define QKHKF_DISABLED 0x1u
#define QKHKF_FOCUS 0x2u
#define QKHKF_WINDOWLESS 0x4u
#define QKHKF_CHORDS 0x10u
#define QKHKF_ASKOWNER 0x20u
#define QKHKF_FOCUSCOMMAND 0x40u
#define QKHKF_NOREPAINT 0x80u
#define QKHKF_KEYDOWN 0x100u
#define QKHKF_KEY2DOWN 0x200u
#define QKHKF_FRESH 0x400u

// Private messages: lParam a _qkhotkey* (or null); both answer the key. The set message keeps
// only the modifier bits 0xE.
#define QKHKM_GETHOTKEY 0x060Au
#define QKHKM_SETHOTKEY 0x060Bu

// WM_NOTIFY code before a change (style QKHKS_ASKOWNER), and the WM_COMMAND codes.
#define QKHKN_CHANGING (-15)
#define QKHKN_SETFOCUS 1
#define QKHKN_KILLFOCUS 2
#define QKHKN_CHANGE 3

// The record sent with QKHKN_CHANGING: the owner may rewrite the proposal and the flags.
#define QKHKCF_ACCEPT 0x1u  // clear it to reject the change
#define QKHKCF_FLASH 0x2u   // flash the proposal three times
struct tQKHOTKEY2NOTIFY {
  NMHDR hdr;
  WORD key;
  WORD key2;
  WORD modifiers;
  WORD unused;
  DWORD flags;
};

// The instance record; a window keeps it in its user data.
struct tQKHOTKEY2INST {
  DWORD style;
  DWORD state;         // QKHKF_*
  HWND hwnd;           // the control's window, or the owner of an instance
  UINT id;
  HWND notify;         // a separate notification target, or null for the parent
  RECT rect;
  HFONT font;          // null: UI font 100
  UINT dlgCode;        // 0x81
  int textWidth;       // width of the text + 1: where the caret goes
  LPVOID createParam;
  _qkhotkey hotkey;
  DWORD tick;          // GetTickCount of the last first-key press
  DWORD timeout;       // chord time-out, 10000 ms
};

// Registers the class (once; TRUE when it exists afterwards) and removes it.
QK_API BOOL Hotkey2Class_Initialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL Hotkey2Class_Terminate(HINSTANCE instance, LPCWSTR className);
// Initialises a caller-allocated, zero-filled record living in the owner window. TRUE.
QK_API BOOL Hotkey2Inst_Init(tQKHOTKEY2INST* inst, DWORD style, const RECT* rect, HWND owner, UINT id,
                             LPVOID createParam);
// "Ctrl+Alt+Shift+<key>" for the key and modifiers, cut to the buffer. Returns the buffer.
QK_API LPWSTR Hotkey2_GetKeyDescription(LPWSTR buffer, int size, UINT key, UINT modifiers);
// The description of the key with the modifiers, then ", " and the second key's name when it is
// given and there is room. Returns the length of the text.
QK_API int Hotkey2_GetKeyName(LPWSTR buffer, int size, UINT key, UINT key2, UINT modifiers);
