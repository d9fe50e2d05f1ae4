// The wave driver's property pages: the wave page edits a wave class (its buffers and class-thread
// priority at once, its devices' position settings when the page goes or applies), the surround
// page the surround device's output device and speaker mask (at once).
#include <iterator>
#include <new>
#include <type_traits>
#include <vector>

#include "base/qkdlgtemplate.h"
#include "base/qkhelp.h"
#include "base/qkresource.h"
#include "base/qkstrings.h"
#include "base/qktextset.h"
#include "engine/devices/qkwaveclass.h"
#include "engine/devices/qkwavemulti.h"
#include "engine/devices/qkwavesettings.h"
#include "qkkernel_strings.h"

namespace {

// Property-sheet notifications the pages answer.
constexpr UINT kPsnSetActive = 0u - 200u;
// These codes are unsigned and wrap below zero, as the property sheet sends them in NMHDR::code:
// 0u - 202u is 0xFFFFFF36. Comparing with a signed or narrower value would miss them.
constexpr UINT kPsnKillActive = 0u - 201u;
constexpr UINT kPsnApply = 0u - 202u;
// Reported by GetPageInfo until SetPageSite has measured a real dialog, and kept when that dialog
// cannot be created.
constexpr SIZE kFallbackPageSize{204, 204};

// ---- templates -------------------------------------------------------------------------------------------
constexpr WORD kButton = 0x80, kStatic = 0x82, kListBox = 0x83, kComboBox = 0x85;
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// WS_VISIBLE is left out, so a created page, including the one SetPageSite makes only to measure,
// stays hidden until the container calls Show. DS_SETFONT is what makes the dialog manager read
// the font fields of the template.
constexpr DWORD kPageStyle = WS_CHILD | DS_CONTROL | DS_SETFONT | DS_3DLOOK;
constexpr DWORD kCheck = kChild | WS_TABSTOP | BS_AUTOCHECKBOX;
constexpr DWORD kTrack = kChild | WS_TABSTOP | TBS_AUTOTICKS;
// There is no CBS_SORT, so entries keep the order in which they were added. The code that selects
// entry 0 when nothing matches relies on this.
constexpr DWORD kDropList = kChild | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;

// For a predefined window class the pointer field carries the class atom itself, for example 0x80
// for a button. It is a number in pointer form and must not be dereferenced.
_qkdlgctrlcreate Ctl(WORD cls, const void* text, int id, short x, short y, short cx, short cy, DWORD style) {
  return {reinterpret_cast<const void*>(uintptr_t(cls)), text, WORD(id), x, y, cx, cy, 0, style};
}
// For classes known by name, such as the trackbar, whose class string is passed through unchanged.
_qkdlgctrlcreate Ctl(LPCWSTR cls, const void* text, int id, short x, short y, short cx, short cy, DWORD style) {
  return {cls, text, WORD(id), x, y, cx, cy, 0, style};
}

// Dialog 1000: 233 x 204 units.
DLGTEMPLATE* WavePageTemplate() {
  const _qkdlgctrlcreate c[] = {
      Ctl(kStatic, &QKLS_WPAGE_DEVICES, kIdDevicesLabel, 7, 6, 219, 8, kChild),
      Ctl(kListBox, nullptr, kIdDeviceList, 7, 16, 219, 52,
          kChild | WS_TABSTOP | WS_BORDER | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT),
      Ctl(kStatic, &QKLS_WPAGE_SELECTED, -1, 7, 74, 219, 8, kChild),
      Ctl(kButton, &QKLS_WPAGE_INTERPOLATE, kIdInterpolate, 14, 85, 212, 10, kCheck),
      Ctl(kStatic, &QKLS_WPAGE_BIASLABEL, kIdBiasLabel, 14, 101, 92, 8, kChild),
      Ctl(TRACKBAR_CLASSW, &QKLS_WPAGE_BIAS, kIdBias, 106, 98, 96, 15, kTrack),
      Ctl(kStatic, u"0", kIdBiasValue, 204, 101, 22, 8, kChild | SS_RIGHT),
      Ctl(kButton, &QKLS_WPAGE_NOPREROLL, kIdKeepPreroll, 14, 117, 212, 10, kCheck),
      Ctl(kStatic, nullptr, kIdSeparator, 7, 133, 219, 1, kChild | SS_ETCHEDHORZ),
      Ctl(kStatic, &QKLS_WPAGE_BUFFERSLABEL, kIdBuffersLabel, 7, 143, 92, 8, kChild),
      Ctl(TRACKBAR_CLASSW, &QKLS_WPAGE_BUFFERS, kIdBuffers, 106, 140, 96, 15, kTrack),
      Ctl(kStatic, u"0", kIdBuffersValue, 204, 143, 22, 8, kChild | SS_RIGHT),
      Ctl(kStatic, &QKLS_WPAGE_BUFFERSIZE, kIdBufferSizeLabel, 7, 163, 92, 8, kChild),
      Ctl(kComboBox, nullptr, kIdBufferSize, 106, 161, 96, 120, kDropList),
      Ctl(kStatic, &QKLS_WPAGE_PRIORITY, kIdPriorityLabel, 7, 181, 92, 8, kChild),
      Ctl(kComboBox, nullptr, kIdPriority, 106, 179, 96, 100, kDropList),
      Ctl(kButton, &QKLS_WPAGE_MONITOR, kIdMultiPass, 7, 194, 150, 10, (kCheck & ~WS_VISIBLE) | WS_DISABLED),
  };
  // The control count is taken from the array, so a control can be added or removed without
  // touching the header. MakeDialog frees the returned template with GlobalFree.
  const _qkdlghdrcreate h = {kPageStyle, WS_EX_CONTROLPARENT, WORD(std::size(c)), 0, 0, 233, 204, 0, 0, nullptr,
                             8, u"MS Sans Serif"};
  return QkCreateDialogTemplate(qk::KernelLang(), &h, c);
}

// Dialog 9: 233 x 105 units.
DLGTEMPLATE* SurroundPageTemplate() {
  const _qkdlgctrlcreate c[] = {
      Ctl(kStatic, &QKLS_SPAGE_MAPTHROUGH, kIdMapThroughLabel, 7, 9, 60, 8, kChild),
      Ctl(kComboBox, nullptr, kIdMapThrough, 70, 7, 156, 100, kDropList),
      Ctl(kButton, &QKLS_SPAGE_SURROUNDMODE, kIdSurroundMode, 7, 28, 200, 10, kCheck),
      Ctl(kButton, &QKLS_SPAGE_ALLSPEAKERS, kIdAllSpeakers, 17, 42, 190, 10, kCheck),
  };
  const _qkdlghdrcreate h = {kPageStyle, WS_EX_CONTROLPARENT, WORD(std::size(c)), 0, 0, 233, 105, 0, 0, nullptr,
                             8, u"MS Sans Serif"};
  return QkCreateDialogTemplate(qk::KernelLang(), &h, c);
}

// ---- the trackbars -----------------------------------------------------------------------------------------
LONG TrackPos(HWND dlg, int id) { return LONG(SendDlgItemMessageW(dlg, id, TBM_GETPOS, 0, 0)); }
// `line` is the step of an arrow key, `page` the step of a click beside the thumb, and `ticks` the
// distance between tick marks. Call it before TrackSetPos, because a trackbar clamps a new
// position to the range it has at that moment.
void TrackSetup(HWND dlg, int id, LONG minimum, LONG maximum, LONG line, LONG page, LONG ticks) {
  SendDlgItemMessageW(dlg, id, TBM_SETTICFREQ, WPARAM(ticks), 0);
  SendDlgItemMessageW(dlg, id, TBM_SETRANGEMIN, FALSE, minimum);
  SendDlgItemMessageW(dlg, id, TBM_SETRANGEMAX, TRUE, maximum);
  SendDlgItemMessageW(dlg, id, TBM_SETLINESIZE, 0, line);
  SendDlgItemMessageW(dlg, id, TBM_SETPAGESIZE, 0, page);
}
// TBM_SETPOS sends no WM_HSCROLL, so whoever moves the thumb from code must also write the number
// shown beside it.
void TrackSetPos(HWND dlg, int id, LONG position) { SendDlgItemMessageW(dlg, id, TBM_SETPOS, TRUE, position); }

void SetNumber(HWND dlg, int id, LONG value) { QkSetDlgItemTextF(dlg, id, u"%d", int(value)); }
bool Checked(HWND dlg, int id) { return IsDlgButtonChecked(dlg, id) == BST_CHECKED; }
void Enable(HWND dlg, int id, bool on) { EnableWindow(GetDlgItem(dlg, id), on ? TRUE : FALSE); }
// The item data of the selected entry (which may be -1, "Below Normal"); false without a selection.
bool SelectedData(HWND dlg, int id, LRESULT* data) {
  const LRESULT sel = SendDlgItemMessageW(dlg, id, CB_GETCURSEL, 0, 0);
  // The selection index is the only failure test. CB_GETITEMDATA returns CB_ERR, which is -1, on
  // failure, and that cannot be told from an entry whose data really is -1.
  if (sel < 0) return false;
  *data = SendDlgItemMessageW(dlg, id, CB_GETITEMDATA, WPARAM(sel), 0);
  return true;
}
// Adds an entry with its item data; selects it when it equals `current`.
void AddChoice(HWND dlg, int id, LPCWSTR text, LPARAM data, LPARAM current) {
  const LRESULT at = SendDlgItemMessageW(dlg, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  // A negative result means that the combo box took no entry, so there is no index to attach data
  // to.
  if (at < 0) return;
  SendDlgItemMessageW(dlg, id, CB_SETITEMDATA, WPARAM(at), data);
  if (data == current) SendDlgItemMessageW(dlg, id, CB_SETCURSEL, WPARAM(at), 0);
}

// ---- the pages ---------------------------------------------------------------------------------------------
class CDriverPage : public IPropertyPage {
 public:
  // The flag is fixed for the page's life and picks the dialog template, the title and the
  // interface that SetObjects asks for, so it must match the derived class.
  explicit CDriverPage(bool surround) : m_surround(surround) {}
  virtual ~CDriverPage() {
    if (m_site) m_site->Release();
    ReleaseObject();
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPropertyPage) {
      *out = static_cast<IPropertyPage*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return m_ref.Add(); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = m_ref.Drop();
    if (!n) {
      // The dialog goes first: its WM_DESTROY still reaches the page's own handler.
      if (m_dialog) DestroyWindow(m_dialog);
      delete this;
    }
    // The count is returned from the local copy, because the page and its counter may already be
    // gone here.
    return n;
  }

  STDMETHODIMP SetPageSite(IPropertyPageSite* site) override {
    if (m_site) m_site->Release();
    m_site = site;
    if (site) site->AddRef();
    // The size in pixels depends on the font, so it is read from a hidden trial dialog on the
    // desktop. This is skipped while a dialog is live, since MakeDialog would overwrite m_dialog.
    // The trial dialog runs through the same WM_INITDIALOG and WM_DESTROY handling as a shown one.
    if (site && !m_dialog) {
      m_size = kFallbackPageSize;
      if (HWND d = MakeDialog(GetDesktopWindow())) {
        RECT r{};
        GetWindowRect(d, &r);
        m_size = SIZE{r.right - r.left, r.bottom - r.top};
        DestroyWindow(d);
        m_dialog = nullptr;
      }
    }
    return S_OK;
  }
  STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL) override {
    if (!rect) return E_POINTER;
    // Destroying the old dialog first lets the wave page write its pending device settings in
    // WM_DESTROY. The new dialog then reads them back from the devices while it initialises.
    if (m_dialog) DestroyWindow(m_dialog);
    m_dialog = nullptr;
    if (!MakeDialog(parent)) return E_UNEXPECTED;
    MoveWindow(m_dialog, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
    return S_OK;
  }
  STDMETHODIMP Deactivate() override {
    // For the wave page this is also a commit: the resulting WM_DESTROY runs ApplyRecords.
    if (m_dialog) DestroyWindow(m_dialog);
    m_dialog = nullptr;
    return S_OK;
  }
  STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override {
    if (!info) return E_POINTER;
    // The caller states its structure size in cb, and a larger value is cut down to the size this
    // code fills.
    if (info->cb > sizeof(PROPPAGEINFO)) info->cb = sizeof(PROPPAGEINFO);
    LPCWSTR title = qk::KernelString(m_surround ? QKLS_SPAGE_TITLE : QKLS_WPAGE_TITLE);
    // The length includes the terminating zero, so a title of four characters takes (4 + 1) * 2 =
    // 10 bytes. The copy comes from CoTaskMemAlloc because the caller frees it under the COM
    // rules.
    const size_t bytes = (size_t(lstrlenW(title)) + 1) * sizeof(WCHAR);
    info->pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (info->pszTitle) memcpy(info->pszTitle, title, bytes);
    info->size = m_size;
    info->pszHelpFile = nullptr;
    info->pszDocString = nullptr;
    info->dwHelpContext = 0;
    return S_OK;
  }
  STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override {
    if (count == 0) {
      ReleaseObject();
      return S_OK;
    }
    if (count != 1) return E_UNEXPECTED;
    // The old object is let go before the new pointer is checked, so a call that ends in E_POINTER
    // leaves the page with no object. The dialogs can still open in that state, as their handlers
    // test for null.
    ReleaseObject();
    if (!objects || !objects[0]) return E_POINTER;
    // Just one of the two members is filled: the surround page edits a device, the wave page a
    // class. QueryInterface adds the reference that ReleaseObject later drops.
    return m_surround ? objects[0]->QueryInterface(IID_IAudioDevice, reinterpret_cast<void**>(&m_device))
                      : objects[0]->QueryInterface(IID_IAudioClass, reinterpret_cast<void**>(&m_class));
  }
  STDMETHODIMP Show(UINT command) override {
    if (m_dialog) ShowWindow(m_dialog, int(command));
    return S_OK;
  }
  STDMETHODIMP Move(LPCRECT rect) override {
    if (!rect) return E_POINTER;
    if (m_dialog) MoveWindow(m_dialog, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
    return S_OK;
  }
  STDMETHODIMP IsPageDirty() override { return S_FALSE; }
  STDMETHODIMP Apply() override { return S_OK; }
  STDMETHODIMP Help(LPCOLESTR) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }

 protected:
  HWND MakeDialog(HWND parent) {
    // The trackbar class must be registered before the dialog is created, because creation fails
    // when a control's class is unknown.
    static const INITCOMMONCONTROLSEX kBars = {sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES};
    if (!InitCommonControlsEx(&kBars)) return nullptr;  // the trackbars' class
    DLGTEMPLATE* t = m_surround ? SurroundPageTemplate() : WavePageTemplate();
    if (!t) return nullptr;
    // The page travels as the WM_INITDIALOG parameter. DialogProc sets m_dialog during that
    // message, before this call returns, so the initialising handlers already find it set.
    m_dialog = QkCreateDialogIndirectParam(qk::KernelLang(), t, parent, DialogProc, reinterpret_cast<LPARAM>(this));
    // The dialog manager has finished reading the template once creation returns, so it can be
    // freed whether or not a window was made.
    GlobalFree(t);
    return m_dialog;
  }
  void Dirty() {
    if (m_site) m_site->OnStatusChange(PROPPAGESTATUS_DIRTY);
  }
  void ReleaseObject() {
    if (m_class) m_class->Release();
    if (m_device) m_device->Release();
    m_class = nullptr;
    m_device = nullptr;
  }
  // The concrete objects behind the edited interfaces (null for foreign ones).
  CWaveAudioClass* WaveClass() const {
    // The private interface id serves as a type check: only an object that answers it is cast. The
    // cast goes from void* straight to the concrete class, so QueryInterface must hand out exactly
    // that pointer. The result is borrowed: do not release it, and do not keep it after m_class is
    // released.
    void* p = nullptr;
    if (!m_class || FAILED(m_class->QueryInterface(IID_IQkWaveClassObject, &p)) || !p) return nullptr;
    auto* c = static_cast<CWaveAudioClass*>(p);
    c->Release();  // the page holds the class through m_class
    return c;
  }
  CWaveSurroundDevice* SurroundDevice() const {
    // Works like WaveClass: the returned pointer is borrowed and lives only as long as the page
    // holds m_device.
    void* p = nullptr;
    if (!m_device || FAILED(m_device->QueryInterface(IID_IQkWaveSurroundObject, &p)) || !p) return nullptr;
    auto* d = static_cast<CWaveSurroundDevice*>(p);
    d->Release();
    return d;
  }

  virtual INT_PTR OnMessage(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) = 0;

  static INT_PTR CALLBACK DialogProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    // The pointer has to be stored before it is read below. Messages that arrive before
    // WM_INITDIALOG, such as WM_SETFONT, find no page and get the default handling.
    if (msg == WM_INITDIALOG) SetWindowLongPtrW(dlg, DWLP_USER, lp);
    auto* page = reinterpret_cast<CDriverPage*>(GetWindowLongPtrW(dlg, DWLP_USER));
    if (!page) return FALSE;
    if (msg == WM_INITDIALOG) {
      page->m_dialog = dlg;
      QkDlgInitFont(dlg, nullptr);
    }
    if (msg == WM_NOTIFY) {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (!hdr) return FALSE;
      // Notifications are answered here and do not reach OnMessage, so a page that has something
      // to write on apply overrides OnApply.
      if (hdr->code == kPsnApply) page->OnApply();
      if (hdr->code == kPsnApply || hdr->code == kPsnKillActive || hdr->code == kPsnSetActive) {
        // A dialog procedure gives its real answer through DWLP_MSGRESULT and returns TRUE to say
        // that it is set. Zero accepts the apply and lets the page lose or gain activation.
        SetWindowLongPtrW(dlg, DWLP_MSGRESULT, 0);
        return TRUE;
      }
      return FALSE;
    }
    const INT_PTR r = page->OnMessage(dlg, msg, wp, lp);
    // The handle is cleared however the window goes, also when the parent destroys it, so Show,
    // Move and Release do not use a dead handle. The comparison keeps the end of one window from
    // clearing the handle of another.
    if (msg == WM_NCDESTROY && page->m_dialog == dlg) page->m_dialog = nullptr;
    return r;
  }
  // Empty for pages whose changes take effect at once.
  virtual void OnApply() {}

  QkRefCount m_ref;
  bool m_surround;
  HWND m_dialog = nullptr;
  SIZE m_size = kFallbackPageSize;
  IPropertyPageSite* m_site = nullptr;
  IAudioClass* m_class = nullptr;
  IAudioDevice* m_device = nullptr;
};

// One entry of the device list.
struct DeviceRecord {
  IAudioOut* out = nullptr;  // referenced; one of the two
  IAudioIn* in = nullptr;
  // This and the next two fields are working copies of device properties 23, 64 and 65. The
  // controls change only these copies until ApplyRecords writes them out.
  DWORD interpolate = 0;
  DWORD keepPreroll = 0;  // 0 for record devices
  LONG bias = 0;
};

// Edits two kinds of state in different ways. Position settings are read from each device into a
// record, edited there, and written back on apply or when the dialog is destroyed. Buffer count,
// buffer size, priority and the multi-pass flag go straight to the class as the control changes.
class CWaveDriverPPage final : public CDriverPage {
 public:
  CWaveDriverPPage() : CDriverPage(false) {}
  // WM_DESTROY has normally emptied the records already, and clearing an empty list does nothing.
  ~CWaveDriverPPage() { FreeRecords(); }

 private:
  static constexpr LONG kBiasLimit = 64;
  // Pairs of control id and help topic, closed by a pair of zeros. Several controls share a topic,
  // so the label, the bar and the number of one setting open the same help.
  static constexpr DWORD kHelpIds[] = {kIdDeviceList, 100, kIdDevicesLabel, 100, kIdInterpolate, 101,
                                       kIdBiasValue,  102, kIdBias,         102, kIdBiasLabel,   102,
                                       kIdKeepPreroll, 104, 0,              0};

  void FreeRecords() {
    for (auto& r : m_records) {
      if (r.out) r.out->Release();
      if (r.in) r.in->Release();
    }
    // The entries must go together with their references, or a second call would release the
    // devices again.
    m_records.clear();
  }
  void ApplyRecords() {
    for (auto& r : m_records) {
      // The property value is unsigned, so a negative bias travels as its two's complement: -8
      // becomes 0xFFFFFFF8, and AddDevice turns it back into -8 with the LONG cast.
      const DWORD bias = DWORD(r.bias);
      if (r.out) {
        r.out->SetProperty(23, &r.interpolate);
        r.out->SetProperty(64, &r.keepPreroll);
        r.out->SetProperty(65, &bias);
      } else if (r.in) {
        // Record devices are not sent property 64, as AddDevice does not read it for them either.
        r.in->SetProperty(23, &r.interpolate);
        r.in->SetProperty(65, &bias);
      }
    }
  }
  // The records stay in place afterwards, so editing can go on, and WM_DESTROY writes them once
  // more.
  void OnApply() override { ApplyRecords(); }
  DeviceRecord* Selected(HWND dlg) {
    const LRESULT sel = SendDlgItemMessageW(dlg, kIdDeviceList, LB_GETCURSEL, 0, 0);
    if (sel < 0) return nullptr;
    const LRESULT at = SendDlgItemMessageW(dlg, kIdDeviceList, LB_GETITEMDATA, WPARAM(sel), 0);
    // The item data is an index and is checked against the list; LB_ERR is negative and gives
    // null. The returned pointer goes into the vector, so it is valid only until the records are
    // refilled or freed.
    return at >= 0 && size_t(at) < m_records.size() ? &m_records[size_t(at)] : nullptr;
  }

  template <class Device>
  void AddDevice(HWND dlg, Device* device, bool input) {
    WCHAR name[65] = {};
    device->GetDisplayName(name, 65);
    // The cut also bounds the formatted text below: at most 32 characters of the name go into the
    // 128-character buffer along with the language string.
    name[32] = 0;  // the list shows up to 32 characters of the name
    DeviceRecord r;
    DWORD v = 0;
    // A property that the device does not report keeps the record's default of 0.
    if (SUCCEEDED(device->GetProperty(23, &v))) r.interpolate = v;
    if (!input && SUCCEEDED(device->GetProperty(64, &v))) r.keepPreroll = v;
    if (SUCCEEDED(device->GetProperty(65, &v))) r.bias = LONG(v);
    // The choice is made at compile time, because each assignment compiles for only one of the two
    // interfaces. `input` must agree with the device type.
    if constexpr (std::is_same_v<Device, IAudioIn>)
      r.in = device;
    else
      r.out = device;
    try {
      // The record takes over the reference that came from the enumerator, and FreeRecords drops
      // it. If the vector cannot grow, the reference is released at once.
      m_records.push_back(r);
    } catch (const std::bad_alloc&) {
      device->Release();
      return;
    }
    WCHAR text[128];
    wsprintfW(text, qk::KernelString(input ? QKLS_WPAGE_INPUT : QKLS_WPAGE_OUTPUT), name);
    const LRESULT at = SendDlgItemMessageW(dlg, kIdDeviceList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    // The index of the record is stored rather than its address, since the vector may move its
    // elements as it grows. The first device gets 0, the second 1.
    if (at >= 0) SendDlgItemMessageW(dlg, kIdDeviceList, LB_SETITEMDATA, WPARAM(at), LPARAM(m_records.size() - 1));
  }

  void FillDevices(HWND dlg) {
    // The records and the list box must be emptied together, because the item data of each row is
    // an index into the records.
    FreeRecords();
    SendDlgItemMessageW(dlg, kIdDeviceList, LB_RESETCONTENT, 0, 0);
    if (!m_class) return;
    IEnumAudioOut* outs = nullptr;
    if (SUCCEEDED(m_class->EnumOutputs(&outs)) && outs) {
      IAudioOut* d = nullptr;
      while (outs->Next(1, &d, nullptr) == S_OK && d) AddDevice(dlg, d, false);
      outs->Release();
    }
    IEnumAudioIn* ins = nullptr;
    if (SUCCEEDED(m_class->EnumInputs(&ins)) && ins) {
      IAudioIn* d = nullptr;
      while (ins->Next(1, &d, nullptr) == S_OK && d) AddDevice(dlg, d, true);
      ins->Release();
    }
    // With no devices this selects nothing. Selected then returns null and ShowDevice disables the
    // controls.
    SendDlgItemMessageW(dlg, kIdDeviceList, LB_SETCURSEL, 0, 0);
  }

  void ShowDevice(HWND dlg) {
    DeviceRecord* r = Selected(dlg);
    Enable(dlg, kIdKeepPreroll, r != nullptr);
    Enable(dlg, kIdInterpolate, r != nullptr);
    CheckDlgButton(dlg, kIdKeepPreroll, BST_UNCHECKED);
    CheckDlgButton(dlg, kIdInterpolate, BST_UNCHECKED);
    // The range must be set before the position: a new trackbar runs from 0 to 100, so a bias of
    // -8 would be clamped to 0.
    TrackSetup(dlg, kIdBias, -kBiasLimit, kBiasLimit, 1, 8, 16);
    Enable(dlg, kIdBias, r != nullptr);
    Enable(dlg, kIdBiasValue, r != nullptr);
    if (r) {
      CheckDlgButton(dlg, kIdInterpolate, r->interpolate ? BST_CHECKED : BST_UNCHECKED);
      CheckDlgButton(dlg, kIdKeepPreroll, r->keepPreroll ? BST_CHECKED : BST_UNCHECKED);
      // The pre-roll setting belongs to playback devices only, so its box is disabled again for a
      // record device.
      if (r->in) Enable(dlg, kIdKeepPreroll, false);
      SetNumber(dlg, kIdBiasValue, r->bias);
      TrackSetPos(dlg, kIdBias, r->bias);
    } else {
      SetDlgItemTextW(dlg, kIdBiasValue, u"0");
      TrackSetPos(dlg, kIdBias, 0);
    }
  }

  void FillClass(HWND dlg) {
    CWaveAudioClass* c = WaveClass();
    const DWORD count = c ? c->BufferCount() : 4;
    TrackSetup(dlg, kIdBuffers, CWaveAudioClass::kMinBuffers, CWaveAudioClass::kMaxBuffers, 1, 2, 1);
    Enable(dlg, kIdBuffers, c != nullptr);
    Enable(dlg, kIdBuffersValue, c != nullptr);
    SetNumber(dlg, kIdBuffersValue, LONG(count));
    TrackSetPos(dlg, kIdBuffers, LONG(count));

    // Both sides use the unsigned 0xFFFFFFFF, so that AddChoice's comparison also matches in 64
    // bits, where a signed -1 would be a different LPARAM.
    const LPARAM frames = c ? LPARAM(c->BufferFrames()) : LPARAM(0xFFFFFFFFu);
    AddChoice(dlg, kIdBufferSize, qk::KernelString(QKLS_WPAGE_MME), LPARAM(0xFFFFFFFFu), frames);
    static const DWORD kFrames[] = {64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096, 8192, 16384};
    for (DWORD f : kFrames) {
      WCHAR text[16];
      wsprintfW(text, u"%d", int(f));
      AddChoice(dlg, kIdBufferSize, text, LPARAM(f), frames);
    }
    // A frame count that is not in the table, such as 1000, matches no entry, so the first one is
    // shown. CB_SETCURSEL sends no CBN_SELCHANGE, so the class keeps its 1000 until the user picks
    // an entry.
    if (SendDlgItemMessageW(dlg, kIdBufferSize, CB_GETCURSEL, 0, 0) < 0)
      SendDlgItemMessageW(dlg, kIdBufferSize, CB_SETCURSEL, 0, 0);

    const LPARAM priority = c ? LPARAM(c->Priority()) : 15;
    // The values are Win32 thread priorities, from 15 for time critical to -15 for idle, and are
    // stored as item data unchanged.
    const struct {
      QKLANGSTRINGID* text;
      int value;
    } kPriorities[] = {{&QKLS_WPAGE_PRIO_TIMECRITICAL, 15}, {&QKLS_WPAGE_PRIO_HIGHEST, 2},
                       {&QKLS_WPAGE_PRIO_ABOVENORMAL, 1},  {&QKLS_WPAGE_PRIO_NORMAL, 0},
                       {&QKLS_WPAGE_PRIO_BELOWNORMAL, -1}, {&QKLS_WPAGE_PRIO_LOWEST, -2},
                       {&QKLS_WPAGE_PRIO_IDLE, -15}};
    for (const auto& p : kPriorities) AddChoice(dlg, kIdPriority, qk::KernelString(*p.text), p.value, priority);
    if (SendDlgItemMessageW(dlg, kIdPriority, CB_GETCURSEL, 0, 0) < 0)
      SendDlgItemMessageW(dlg, kIdPriority, CB_SETCURSEL, 0, 0);

    CheckDlgButton(dlg, kIdMultiPass, c && c->MultiPass() ? BST_CHECKED : BST_UNCHECKED);
  }

  INT_PTR OnMessage(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) override {
    switch (msg) {
      case WM_INITDIALOG:
        // The order matters: ShowDevice reads the record of the selected row, and FillDevices
        // creates both the record and the selection.
        FillDevices(dlg);
        ShowDevice(dlg);
        FillClass(dlg);
        return TRUE;
      case WM_COMMAND: {
        const int id = LOWORD(wp), code = HIWORD(wp);
        CWaveAudioClass* c = WaveClass();
        if (id == kIdDeviceList && code == LBN_SELCHANGE) {
          ShowDevice(dlg);
        } else if (id == kIdInterpolate) {
          // The box is a BS_AUTOCHECKBOX and has already toggled itself when the click arrives, so
          // reading it gives the new state.
          if (DeviceRecord* r = Selected(dlg)) r->interpolate = Checked(dlg, kIdInterpolate) ? 1 : 0;
        } else if (id == kIdKeepPreroll) {
          DeviceRecord* r = Selected(dlg);
          if (r && r->out) r->keepPreroll = Checked(dlg, kIdKeepPreroll) ? 1 : 0;
        } else if ((id == kIdBufferSize || id == kIdPriority) && code == CBN_SELCHANGE) {
          LRESULT data = 0;
          // The class pointer is null for a foreign class, and then the pick has no effect.
          if (c && SelectedData(dlg, id, &data)) {
            if (id == kIdBufferSize)
              c->SetBufferFrames(DWORD(data));
            else
              c->SetPriority(int(data));
            Dirty();
          }
        } else if (id == kIdMultiPass) {
          if (c) c->SetMultiPass(Checked(dlg, kIdMultiPass) ? 1 : 0);
          Dirty();
        }
        return TRUE;
      }
      case WM_HSCROLL: {
        // Trackbars report through WM_HSCROLL with their window handle in lParam, so the two bars
        // are told apart by handle rather than by control id.
        const HWND from = reinterpret_cast<HWND>(lp);
        if (from == GetDlgItem(dlg, kIdBias)) {
          // The position is asked from the bar, because the message carries it only for thumb
          // movements and not for arrow or page steps.
          const LONG pos = TrackPos(dlg, kIdBias);
          QkSetDlgItemTextF(dlg, kIdBias, u"$.0z", int(pos));  // the trackbar's own text
          if (DeviceRecord* r = Selected(dlg)) {
            Enable(dlg, kIdBias, true);
            Enable(dlg, kIdBiasValue, true);
            // Only the record changes here; the device sees the new bias when ApplyRecords runs.
            r->bias = pos;
            SetNumber(dlg, kIdBiasValue, pos);
          }
        } else if (from == GetDlgItem(dlg, kIdBuffers)) {
          const LONG pos = TrackPos(dlg, kIdBuffers);
          SetNumber(dlg, kIdBuffersValue, pos);
          // Unlike the bias, the buffer count goes to the class with each movement of the thumb.
          if (CWaveAudioClass* c = WaveClass()) c->SetBufferCount(DWORD(pos));
          Dirty();
        }
        (void)wp;
        return TRUE;
      }
      case WM_HELP: {
        const auto* info = reinterpret_cast<const HELPINFO*>(lp);
        if (info) QkHelp_ContextPopupHelp(0, dlg, 0, info->iCtrlId, kHelpIds, nullptr);
        return TRUE;
      }
      case WM_DESTROY:
        // The settings must be written before FreeRecords drops the devices and their records.
        ApplyRecords();
        FreeRecords();
        return TRUE;
      default: return FALSE;
    }
  }

  // One entry for each device read, in enumeration order with outputs first. Each holds a
  // reference to its device for as long as the dialog is open.
  std::vector<DeviceRecord> m_records;
};

// Keeps no copies: each handler looks the surround device up again and changes it directly, so
// there is nothing left to write on apply or destroy.
class CSurroundDriverPPage final : public CDriverPage {
 public:
  CSurroundDriverPPage() : CDriverPage(true) {}

 private:
  void FillDevices(HWND dlg, CWaveSurroundDevice* d) {
    const LPARAM current = LPARAM(d->GetDeviceId());
    WAVEOUTCAPSW caps{};
    if (waveOutGetDevCapsW(WAVE_MAPPER, &caps, sizeof caps) == MMSYSERR_NOERROR)
      AddChoice(dlg, kIdMapThrough, caps.szPname, LPARAM(WAVE_MAPPER), current);
    // The count does not include the wave mapper, which is why it is queried separately above.
    // Devices whose caps cannot be read are left out, so the device id is kept as item data: with
    // the mapper at row 0, device 0 sits at row 1.
    const UINT n = waveOutGetNumDevs();
    for (UINT i = 0; i < n; ++i)
      if (waveOutGetDevCapsW(i, &caps, sizeof caps) == MMSYSERR_NOERROR)
        AddChoice(dlg, kIdMapThrough, caps.szPname, LPARAM(i), current);
    if (SendDlgItemMessageW(dlg, kIdMapThrough, CB_GETCURSEL, 0, 0) < 0)
      SendDlgItemMessageW(dlg, kIdMapThrough, CB_SETCURSEL, 0, 0);
  }

  INT_PTR OnMessage(HWND dlg, UINT msg, WPARAM wp, LPARAM) override {
    CWaveSurroundDevice* d = SurroundDevice();
    switch (msg) {
      case WM_INITDIALOG:
        if (d) {
          FillDevices(dlg, d);
          Enable(dlg, kIdSurroundMode, true);
          // Surround mode has no flag of its own. It counts as on when the format mask equals the
          // device's speaker mask.
          const bool surround = d->GetChannelMask() == d->FormatChannelMask();
          CheckDlgButton(dlg, kIdSurroundMode, surround ? BST_CHECKED : BST_UNCHECKED);
          // The all-speakers box applies only outside surround mode, since both settings are
          // stored in the same format mask.
          Enable(dlg, kIdAllSpeakers, !surround);
          CheckDlgButton(dlg, kIdAllSpeakers,
                         !surround && d->FormatChannelMask() == 0x80000000u ? BST_CHECKED : BST_UNCHECKED);
        }
        return TRUE;
      case WM_COMMAND: {
        if (!d) return TRUE;
        const int id = LOWORD(wp), code = HIWORD(wp);
        if (id == kIdMapThrough && code == CBN_SELCHANGE) {
          LRESULT data = 0;
          // The ports are rebuilt only while the device is closed: an open device keeps its output.
          if (SelectedData(dlg, id, &data) && !(d->State() & (CWaveAudioDevice::kOpen | CWaveAudioDevice::kDeviceOpen)))
            d->BuildPorts(UINT(data));
        } else if (id == kIdSurroundMode) {
          const bool on = Checked(dlg, kIdSurroundMode);
          Enable(dlg, kIdAllSpeakers, !on);
          // The two boxes exclude each other. With a device mask of 0x3F, checking surround mode
          // writes 0x3F; clearing it checks all speakers and writes 0x80000000; clearing that box
          // as well writes 0.
          CheckDlgButton(dlg, kIdAllSpeakers, on ? BST_UNCHECKED : BST_CHECKED);
          d->SetFormatChannelMask(on ? d->GetChannelMask() : 0x80000000u);
        } else if (id == kIdAllSpeakers) {
          d->SetFormatChannelMask(Checked(dlg, kIdAllSpeakers) ? 0x80000000u : 0);
        }
        return TRUE;
      }
      // Answering TRUE ends the message here, as the default handling would pass it on to the
      // parent window.
      case WM_HELP: return TRUE;
      default: return FALSE;
    }
  }
};

}  // namespace

HRESULT CreateWaveDriverPage(bool surround, REFIID riid, void** page) {
  if (!page) return E_POINTER;
  *page = nullptr;
  // The interface is checked before anything is created, so a wrong id costs no allocation.
  if (riid != IID_IUnknown && riid != IID_IPropertyPage) return E_NOINTERFACE;
  // Both branches are cast to the base class because the conditional operator needs one common
  // type.
  CDriverPage* p = surround ? static_cast<CDriverPage*>(new (std::nothrow) CSurroundDriverPPage())
                            : static_cast<CDriverPage*>(new (std::nothrow) CWaveDriverPPage());
  if (!p) return E_OUTOFMEMORY;
  // This reference keeps the page alive through QueryInterface. The Release below drops it, which
  // leaves the caller holding the reference that QueryInterface added.
  p->AddRef();
  const HRESULT hr = p->QueryInterface(riid, page);
  p->Release();
  return hr;
}
