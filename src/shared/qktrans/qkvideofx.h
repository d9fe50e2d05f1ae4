// Video effect instances: the interfaces an effect may offer the host for keyframing, capabilities
// and a link to the host; the property-page view and the filter cache record that hold one effect
// instance of the host's time line; creating effects; the record's stream form.
//
// Interfaces list their operations in slot order, after IUnknown's three.
#pragma once

#include "base/qkapi.h"
#include "base/qklist.h"
#include "shared/qktrans/qkdxtrans.h"

// Keyframing on the effect's side: the effect saves and loads its complete parameter state, and
// interpolates between two states itself.
struct IQkVideoKeyframeTarget : IUnknown {
  STDMETHOD(SetKeyframesActive)(BOOL active) PURE;
  // The effect writes its current state.
  STDMETHOD(SaveState)(IStream* pStream) PURE;
  // The effect takes this state as its parameters.
  STDMETHOD(LoadState)(IStream* pStream) PURE;
  // The effect writes the state between A and B at the amount (0.0 is A, 1.0 is B).
  STDMETHOD(Interpolate)(IStream* pOut, IStream* pStateA, IStream* pStateB, DOUBLE amount) PURE;
  // The two states and the amount between them that the next frames render with.
  STDMETHOD(SetKeyframeStates)(IStream* pStateA, IStream* pStateB) PURE;
  STDMETHOD(SetAmount)(DOUBLE amount) PURE;
};
QK_INTERFACE_ID(IQkVideoKeyframeTarget, 0x8D506FC4, 0x9541, 0x11D2, 0x96, 0x01, 0x00, 0xC0, 0x4F, 0x8E, 0xDC, 0x2D);

// What an effect can do. GetCaps fills a capability record of cbSize (32) bytes; its u32 at byte
// offset 24 is the capability word (QKVFXCAPS_*).
struct IQkVideoEffectInfo : IUnknown {
  STDMETHOD(GetCaps)(void* pCaps, DWORD cbSize) PURE;
  STDMETHOD(SetQuality)(DOUBLE quality) PURE;
};
QK_INTERFACE_ID(IQkVideoEffectInfo, 0x709BA0D3, 0xF965, 0x11D1, 0x9A, 0xA9, 0x00, 0xA0, 0xC9, 0x9B, 0x12, 0xC5);
#define QKVFXCAPS_RECORD_SIZE 32u
#define QKVFXCAPS_WORD_OFFSET 24u

// An effect (or its property page) that wants the host object.
struct IQkVideoHostLink : IUnknown {
  STDMETHOD(SetHost)(IUnknown* pHost) PURE;
};
QK_INTERFACE_ID(IQkVideoHostLink, 0x55D0E657, 0xBD3E, 0x4D18, 0xB8, 0x43, 0xEB, 0xDF, 0xA8, 0x8A, 0x5F, 0x4F);

// Offered by a property page that knows the sizes it wants to be shown in.
struct IQkPropertyPageSize : IUnknown {
  // 0 when the page offers its sizes.
  STDMETHOD(SupportsSizes)() PURE;
  STDMETHOD(GetFirstSize)(LONG* width, LONG* height) PURE;
  STDMETHOD(GetPageSize)(LONG* width, LONG* height) PURE;
};
QK_INTERFACE_ID(IQkPropertyPageSize, 0x94046DF4, 0x9D84, 0x4480, 0x89, 0x53, 0x41, 0xBC, 0x4E, 0xAD, 0x2C, 0x94);

// The property-page view of an effect instance, embedded in its filter cache record. Empty (all
// zero) until the view is made and after it is released.
struct tQKVFXVIEW {
  CAUUID pages;            // page class ids, allocated by the effect (CoTaskMemFree)
  IUnknown* effect;        // the record's effect, no reference of its own
  HWND parent;
  void* unused1[2];
  IPropertyPageSite* site;  // one reference
  IPropertyPage* page;      // one reference
  DWORD shown;
  DWORD hasSizes;
  PROPPAGEINFO pageInfo;  // its strings come from the task allocator
  SIZE firstSize;
  SIZE pageSize;
  void* unused2[2];
};
static_assert(sizeof(tQKVFXVIEW) == 152 && offsetof(tQKVFXVIEW, site) == 48 && offsetof(tQKVFXVIEW, shown) == 64 &&
              offsetof(tQKVFXVIEW, pageInfo) == 72 && offsetof(tQKVFXVIEW, pageSize) == 128);

// Flags of a filter cache record. Those set from the effect's capability word:
#define QKVFC_NOCAP40 0x00000002u    // capability 0x40 absent
#define QKVFC_CAP1 0x00000004u       // capability 0x1, or any record type but 11
#define QKVFC_NOCAP80 0x00000008u    // capability 0x80 absent
#define QKVFC_CAP100 0x00000010u     // capability 0x100
#define QKVFC_HOLDSTATE 0x00000020u  // capability 0x200: states held, parameters taken at time 0
#define QKVFC_CAP400 0x00000100u     // capability 0x400
#define QKVFC_FLOATOK 0x00000200u    // capability 0x800: float surfaces allowed in transitions
// The record type whose flag 0x4 follows the capability word alone.
#define QKVFC_TYPE_CAPS_ONLY 11u

struct tQKGUIDTRANSLATIONTABLE;

// One video effect instance of the host's time line (760 bytes). Records of a cache list are
// calloc'd by Create and freed with free; a record in the host's own memory is initialised with
// QkVideoFilterCache_Init and ended with QkVideoFilterCache_UnInit.
struct tQKVIDEOFILTERCACHE {
  CLSID clsid;
  IUnknown* effect;                  // the effect's IDXTransform, one reference
  IQkVideoKeyframeTarget* keyTarget;  // or null; one reference
  IUnknown* reserved;                // null; released when set
  tQKVFXVIEW view;
  tQKLIST* keyframes;     // item list of tQKVIDEOKEYFRAME sorted by time, or null
  DWORD hostField;        // saved, not restored
  LONGLONG paramTime;     // time last given to QkVideoKeyframe_SetTransformParam; saved, not restored
  DWORD cookie;           // the record's number within its list
  DWORD type;
  DWORD flags;            // QKVFC_*; other bits kept as given
  DWORD count;            // at least 1
  DWORD instance;         // from a process-wide counter
  WCHAR name[260];

  // Writes the record's stream form: the 56-byte header, the name, the effect's saved state and
  // the keyframes. Stops at the first write that fails and returns it.
  QK_API HRESULT Persist(IStream* stream, INT unused);
  // Reads one record from the stream into a new record appended to *list (a pointer list, made
  // when null), its class id translated through the table; the effect is created and given its
  // state and keyframes. A record that can't be read or whose effect can't be made is not added;
  // the stream is then left after its data as far as it could be read. QK_E_FILEREAD for a short
  // or damaged record.
  QK_API static HRESULT Create(IStream* stream, INT unused, tQKLIST** list, const tQKGUIDTRANSLATIONTABLE* table,
                               INT tableCount, CLSID* outClsid, IUnknown* host);
};
static_assert(sizeof(tQKVIDEOFILTERCACHE) == 760 && offsetof(tQKVIDEOFILTERCACHE, view) == 40 &&
              offsetof(tQKVIDEOFILTERCACHE, keyframes) == 192 && offsetof(tQKVIDEOFILTERCACHE, paramTime) == 208 &&
              offsetof(tQKVIDEOFILTERCACHE, cookie) == 216 && offsetof(tQKVIDEOFILTERCACHE, name) == 236);
#define QKVIDEOFILTERCACHE_HEADER_SIZE 56u

// One entry of a class id translation table: an old class id and the one that replaces it.
struct tQKGUIDTRANSLATIONTABLE {
  CLSID from;
  CLSID to;
};
static_assert(sizeof(tQKGUIDTRANSLATIONTABLE) == 32);

// A transform factory of the host (IDXTransformFactory, handed out under IID_IQkDXHostFactory),
// given the non-shared object map when that mode is on.
QK_API HRESULT QkVideoPlugin_CreateInstance(IDXTransformFactory** factory);
// Creates the effect of the class id as IDXTransform through the factory, or through a new one
// when null. E_POINTER for a null id or out pointer.
QK_API HRESULT QkVideoPlugin_CreateTransform(IUnknown** effect, IDXTransformFactory* factory, const CLSID* clsid);

// Clears the record, creates its effect and sets the record's flags from the effect's
// capabilities (see QKVFC_*). With a host object, an effect with IQkVideoHostLink gets it.
QK_API HRESULT QkVideoFilterCache_Init(tQKVIDEOFILTERCACHE* record, const CLSID* clsid, DWORD type,
                                       IDXTransformFactory* factory, DWORD flags, DWORD count, IUnknown* host);
// Releases the view, the effect and its interfaces, the keyframes with their states, and clears
// the record. A null record is ignored.
QK_API void QkVideoFilterCache_UnInit(tQKVIDEOFILTERCACHE* record);
// Releases the property page, its site, the page ids and strings, and clears the view.
QK_API void QkVideoFilterCache_UnInitView(tQKVIDEOFILTERCACHE* record);
// Makes the view of the record's effect: its first property page, sited, given the effect,
// sized and activated in the parent window. S_OK with an empty view for an effect without pages;
// E_POINTER without an effect. On any failure the view is released again.
QK_API HRESULT QkVideoFilterCache_InitView(tQKVIDEOFILTERCACHE* record, void* unused1, HWND parent, void* unused2,
                                           IUnknown* host);
// The class ids of the effect's property pages (ISpecifyPropertyPages::GetPages); the caller frees
// them with CoTaskMemFree. E_POINTER for a null effect.
QK_API HRESULT QkVideoPlugin_GetPropPagesIDs(CAUUID* pages, IUnknown* effect);
// Moves the view's page into sight at its page size and shows it; hiding moves it to an empty
// rectangle and leaves it active. A null view or a view without page is left alone.
QK_API void QkVfxView_ShowPropPage(tQKVFXVIEW* view);
QK_API void QkVfxView_HidePropPage(tQKVFXVIEW* view);

// The page site of a view: it answers for the locale and handles no keys or status changes.
class QK_API CVfxSite final : public IPropertyPageSite {
 public:
  explicit CVfxSite(tQKVFXVIEW* view) : m_refs(1), m_view(view) {}
  CVfxSite(const CVfxSite&) = delete;
  CVfxSite& operator=(const CVfxSite&) = delete;
  virtual ~CVfxSite() = default;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(OnStatusChange)(DWORD dwFlags) override;
  STDMETHOD(GetLocaleID)(LCID* pLocaleID) override;
  STDMETHOD(GetPageContainer)(IUnknown** ppUnk) override;
  STDMETHOD(TranslateAccelerator)(MSG* pMsg) override;
  tQKVFXVIEW* View() const { return m_view; }

 private:
  ULONG m_refs;
  tQKVFXVIEW* m_view;  // not used by the site's operations
};
// The next cookie of a list of records: the largest cookie, counting from 16, plus 1.
QK_API DWORD QkVideoFilterCache_CreateNewCookie(tQKLIST* list);
