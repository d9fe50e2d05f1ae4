// The audio plug-in scan: finds the DirectShow audio effects registered on the machine and writes
// one record per plug-in into a shared result area (a named section), in this process or in a child
// process started on the kernel's entry QuenloDxGrovel through the module runner. The child reports
// its texts over an anonymous pipe and wakes the parent with a named event; the parent shows them
// on a progress object and writes them to the scan log.
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "base/qkprogress.h"
#include "base/qkresult.h"
#include "shared/graph/qkpluginlist.h"

class CLog;

#ifndef QK_E_LOWRESOURCES
#define QK_E_LOWRESOURCES ((HRESULT)0x8004E003u)
#endif
#ifndef QK_E_EXCEPTION
#define QK_E_EXCEPTION ((HRESULT)0x8004E017u)
#endif

// Records of the result area: the byte image of tQKPLUGIN.
#define QKGROVEL_MAXRECORDS 1024u
#define QKGROVEL_AREASIZE 311300u  // 4 + 1024 * 304
static_assert(4 + QKGROVEL_MAXRECORDS * sizeof(tQKPLUGIN) <= QKGROVEL_AREASIZE);

// A record as it lies in the area: the byte image of a tQKPLUGIN at offset 4 + 304 * i, so only
// 4-byte aligned; `next` holds the address of the following record in the writer's view.
struct __attribute__((packed, aligned(4))) tQKGROVELRECORD {
  UINT64 next;
  DWORD pinClass;
  DWORD index;
  DWORD flags;
  CLSID clsid;
  WCHAR name[64];
  WCHAR vstText[64];
  BYTE reserved[12];
};
static_assert(sizeof(tQKGROVELRECORD) == sizeof(tQKPLUGIN) && offsetof(tQKGROVELRECORD, name) == 36);

// The process's descriptor of a result area.
struct tQKGROVELMAP {
  WCHAR name[64];
  HANDLE mapping;
  DWORD size;  // QKGROVEL_AREASIZE when this process created the section, else 0
  BYTE* view;  // null while unmapped
};

// One text of the child, as it crosses the pipe (528 bytes, little-endian).
struct tQKGROVELMSG {
  DWORD kind;  // bit 0: show on the progress object; bit 1: write to the scan log
  WCHAR text[260];
  DWORD unused;
};
static_assert(sizeof(tQKGROVELMSG) == 528 && offsetof(tQKGROVELMSG, text) == 4);

#define QKGROVELMSG_PROGRESS 0x1u
#define QKGROVELMSG_LOG 0x2u

namespace qkgrovel {

// ---- the result area ----------------------------------------------------------------------------
// A zero-filled descriptor for the named area (the name cut to 63 characters); null without memory.
tQKGROVELMAP* AllocMap(LPCWSTR name);
void FreeMap(tQKGROVELMAP* map);
// Opens the section by name (or creates it with QKGROVEL_AREASIZE bytes) and maps it whole.
// With fresh, a section that already exists under the name is refused: the parent's names are its
// own, so one that is there already was put there by someone else. A failure closes what it opened.
bool OpenMap(tQKGROVELMAP* map, bool fresh = false);
// Flushes and unmaps the view and closes the section.
void CloseMap(tQKGROVELMAP* map);
// The number of records (0 without a view; a stored count above the capacity counts as the
// capacity), a record by index (null when out of range or unmapped), the first record with the
// class id (null when none).
DWORD Count(const tQKGROVELMAP* map);
tQKGROVELRECORD* Record(tQKGROVELMAP* map, DWORD index);
tQKGROVELRECORD* Find(tQKGROVELMAP* map, REFCLSID id);
// Appends one record (or a linked list of records, in order), opening the area first when this
// descriptor has no section; records beyond the capacity are dropped. FALSE when the area cannot
// be opened.
BOOL Append(tQKGROVELMAP* map, const tQKPLUGIN* records);

// ---- scan steps ---------------------------------------------------------------------------------
// Where a step reports to: the pipe and the event of a child (null in process), the caller's
// progress object and the scan log (null in the child).
struct Reporter {
  HANDLE pipe = nullptr;
  HANDLE event = nullptr;
  IQkProgress* progress = nullptr;
  CLog* log = nullptr;
  // Writes the text to the pipe (and wakes the parent), shows it (kind bit 0), logs it (bit 1).
  void Text(DWORD kind, LPCWSTR text) const;
  // The progress object's cancel answer; S_OK without one.
  HRESULT QueryCancel() const;
};

// TRUE when the class id stands in the exclusion table.
BOOL IsExcluded(REFCLSID id);
// TRUE when the name holds the maker's name, or the "CompanyName" of the version resource of the
// class's registered library does.
BOOL IsMaker(LPCWSTR name, REFCLSID id);
// The pin class of a filter from its class key: 4 audio in and out, 2 or 1 for one of them, or
// 1 to 3 with other pins. S_OK when any pin counted, else E_FAIL.
HRESULT PinClass(HKEY classKey, DWORD* pinClass);

// Takes a found plug-in into the area (see the scan description in qkpluginscan.cpp).
void TakePlugIn(tQKGROVELMAP* map, REFCLSID id, LPCWSTR name, const Reporter& to);
HRESULT FilterMapperStep(tQKGROVELMAP* map, const Reporter& to);
HRESULT RegistryStep(tQKGROVELMAP* map, const Reporter& to);
HRESULT SoftSynthStep(tQKGROVELMAP* map, DWORD requestFlags, const Reporter& to);
// The three steps on the caller's thread: the answer of a cancelling progress object, else S_OK.
HRESULT InProcessScan(tQKGROVELMAP* map, DWORD requestFlags, IQkProgress* progress, CLog* log);

// ---- the child process --------------------------------------------------------------------------
// The parent's settings. The defaults are the product's; tests shorten the waits and start a
// child module of their own.
struct ChildOptions {
  LPCWSTR module = nullptr;  // the module the runner loads; null: the kernel library
  LPCSTR entry = nullptr;    // its entry; null: "QuenloDxGrovel"
  DWORD startMs = 10000;     // the longest wait for the child's start
  DWORD silenceMs = 10000;   // the longest silence of a working child
  DWORD sliceMs = 2000;      // one message-pumping wait
  DWORD maxRestarts = 8;     // children that ended early, started again before giving up
};
// Replaces the settings (null restores the defaults); the texts must outlive their use.
void SetChildOptions(const ChildOptions* options);

// Splits the child's command-line tail "<flags>;<event>;<mapping>;0x<handle>". FALSE when it
// does not have that form (four tokens, decimal flags (negative for the top bit, as %d prints them), names of 1 to 63 characters, a hexadecimal
// handle). A handle of 0 is read as given.
BOOL ParseChildTail(LPCWSTR tail, DWORD* flags, WCHAR event[64], WCHAR mapping[64], UINT_PTR* handle);
// Checks a pipe record before it is used: the kind keeps its two bits and the text ends inside the
// record (a text without its end is cut at 259 characters).
void SanitizeMessage(tQKGROVELMSG* msg);
// Checks a record that another process wrote into the area before it becomes a list node: the
// address field and the reserved bytes are cleared, the name and the second text end inside the
// record.
void SanitizeRecord(tQKPLUGIN* record);

}  // namespace qkgrovel

// Runs the scan in a child process: S_OK or S_FALSE when the child finished, QK_E_CANCELLED when
// the progress object cancelled, E_UNEXPECTED when the child failed, E_FAIL without the kernel's
// path or the event, QK_E_LOWRESOURCES when the pipe or the process cannot be made.
QK_API HRESULT QkPlugIn_RunGrovelProcess(tQKGROVELMAP* map, DWORD requestFlags, IQkProgress* progress, CLog* log);

// The child's entry, called by the module runner with the tail "<flags>;<event>;<mapping>;0x<h>".
QK_CAPI void QuenloDxGrovel(HWND window, HINSTANCE instance, LPSTR tail, int show);

// The small progress window of the scan: a modeless dialog with a fixed line and one line of text,
// shown with the first text. Releasing the last reference destroys it.
class CMiniProgress final : public IQkProgress {
 public:
  // A new window with one reference; null when the window cannot be made.
  static CMiniProgress* Create();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Start(LPCWSTR text, DWORD total) override;
  HRESULT STDMETHODCALLTYPE SetText(LPCWSTR text) override;
  HRESULT STDMETHODCALLTYPE SetTotal(DWORD total) override;
  HRESULT STDMETHODCALLTYPE SetPosition(DWORD position) override;
  HRESULT STDMETHODCALLTYPE QueryCancel() override;
  HRESULT STDMETHODCALLTYPE Finish() override;

  HWND Window() const { return window_; }

 private:
  CMiniProgress() = default;
  ~CMiniProgress();
  static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

  LONG refs_ = 0;
  HWND window_ = nullptr;
};
