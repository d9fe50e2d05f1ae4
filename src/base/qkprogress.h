// IQkProgress: the progress interface that long operations of the library report to. Callers
// pass their own implementation; the plug-in scan's progress window is one.
#pragma once
#include "base/qkapi.h"

// {D6EBCEC1-766C-11D3-9627-00C04F68BE42}
QK_GUID(IID_IQkProgress, 0xD6EBCEC1, 0x766C, 0x11D3, 0x96, 0x27, 0x00, 0xC0, 0x4F, 0x68, 0xBE, 0x42);

struct IQkProgress : IUnknown {
  // Starts a task: its text (null keeps the current one) and its total in the task's units.
  STDMETHOD(Start)(LPCWSTR text, DWORD total) PURE;
  // Shows a text (the progress window shows itself for the first non-null text).
  STDMETHOD(SetText)(LPCWSTR text) PURE;
  // Changes the total of the running task.
  STDMETHOD(SetTotal)(DWORD total) PURE;
  // The position reached, in the units of the total.
  STDMETHOD(SetPosition)(DWORD position) PURE;
  // QK_E_CANCELLED (or another failure) when the user asked to cancel.
  STDMETHOD(QueryCancel)() PURE;
  // The task is over.
  STDMETHOD(Finish)() PURE;
};
