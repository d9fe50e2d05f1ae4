// Message boxes: the standard box centred over its owner and the kernel's own box (button sets
// of its own, a check box, a hyperlink line, a collapsible details pane), with the host's hook
// and the no-UI handler that answers without a window.
#pragma once
#include <cstdarg>

#include "base/qkapi.h"
#include "base/qklang.h"

// The host's hook: hook(data, owner, text, caption, flags) -> the box's answer, or -1 to show it.
typedef int (*QKMSGBOXHOOK)(DWORD data, HWND owner, LPCWSTR text, LPCWSTR caption, UINT flags);
// The no-UI handler's callback: receives each message text.
typedef void (*QKMSGBOXNOUICALLBACK)(LPCWSTR text);

#define QKMB_CHECKBOX 0x1000u
#define QKMB_NOCHECKBOX 0x2000u
#define QKMB_DETAILS1 0x4000u
#define QKMB_DETAILS2 0x8000u
#define QKMB_DETAILS (QKMB_DETAILS1 | QKMB_DETAILS2)

QK_API BOOL QkMsgBoxSetAppData(HINSTANCE instance, HWND mainWindow, LPCWSTR defaultCaption);
QK_API BOOL QkMsgBoxSetHook(QKMSGBOXHOOK hook, DWORD data);
QK_API BOOL QkMsgBoxSetNoUIHook(QKMSGBOXNOUICALLBACK callback);

QK_API int QkMsgBox_CustomF(HWND owner, UINT flags, LPCWSTR details, LPCWSTR format, ...);
QK_API int QkMsgBox_CustomNoF(HWND owner, UINT flags, LPCWSTR details, LPCWSTR text);
QK_API int QkMsgBox_TitledF(HWND owner, UINT flags, LPCWSTR caption, LPCWSTR details, LPCWSTR format, ...);
QK_API int QkMsgBox_TitledNoF(HWND owner, UINT flags, LPCWSTR caption, LPCWSTR details, LPCWSTR text);
QK_API int QkMsgBox_CustomExF(HWND owner, UINT flags, LPCWSTR details, LPCWSTR checkText, int* checkState,
                              LPCWSTR format, ...);
QK_API int QkMsgBox_CustomExNoF(HWND owner, UINT flags, LPCWSTR details, LPCWSTR checkText, int* checkState,
                                LPCWSTR text);
QK_API int QkMsgBox_CustomExLinkF(HWND owner, UINT flags, LPCWSTR details, LPCWSTR checkText, int* checkState,
                                  LPCWSTR linkAddress, LPCWSTR linkText, LPCWSTR format, ...);

// The standard box, centred over its owner (hook first; caption: the given one, else the default).
QK_API int QkMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT flags);
QK_API int QkMsgBoxF(HWND owner, UINT flags, LPCWSTR format, ...);
QK_API int QkMsgBoxNoF(HWND owner, UINT flags, LPCWSTR text);
// The text of a string id (formatted with the arguments) in the standard box.
QK_API int QkMsgBoxId(HQKLANG hLang, HWND owner, UINT flags, UINT stringId, ...);

namespace qk {
// The default caption of message boxes (the application's name); empty before set-up.
void MsgBoxDefaultCaption(LPWSTR buffer, int cchBuffer);
// The main window the host registered with QkMsgBoxSetAppData; null before.
HWND MsgBoxMainWindow();
}  // namespace qk
