// Enumerating the video plug-ins: the non-shared libraries of a folder, the classes of the
// image-transform category, classifying each transform by probing it, and the settings cache.
#include "shared/qktrans/qkvideoenum.h"

#include <cstring>
#include <new>

#include "base/qkfileops.h"
#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qklog.h"
#include "shared/qktrans/qkdxthost.h"
#include "shared/qktrans/qkvideofx.h"

namespace {

// Builds the list of usable video plug-ins from two sources, the objects of a folder's libraries
// and the registered classes of a category, and caches it in the host's settings.
// QkVideoPlugin_SetToNonSharedMode loads the libraries and leaves their objects in a shared map,
// so it has to run before QkVideoPlugin_SmartEnum for them to be listed. QkVideoPlugin_SmartEnum
// sums up the ids and file dates of both sources and compares them with the stored sums. On a
// match it reads the cached records back; otherwise ClassificationPass creates and examines each
// candidate, and the new list replaces the cache.
constexpr DWORD kListOptions = 0x40000004u;
constexpr DWORD kLogMask = 0x10007u;
constexpr int kLogLimit = 0x100000;
constexpr DWORD kCategoryContext = 0x17u;
constexpr DWORD kMiscNoInputs = 0x01000000u;

// Class ids that the registry pass never lists.
QK_GUID(kExcluded0, 0x6C368DE3, 0x54C5, 0x47C3, 0x88, 0xB6, 0xF3, 0x8A, 0xA7, 0x44, 0xF2, 0x70);
QK_GUID(kExcluded1, 0x5B92A8FF, 0x3B23, 0x4D0A, 0x8B, 0xF5, 0x34, 0xC3, 0xCE, 0xF9, 0xD4, 0x73);
QK_GUID(kExcluded2, 0x4DD65542, 0x86A4, 0x486A, 0x89, 0x80, 0xFD, 0x23, 0x2E, 0x1F, 0x61, 0x48);
QK_GUID(kExcluded3, 0x8879654D, 0x0C7D, 0x4698, 0x97, 0x9C, 0xAB, 0x44, 0x83, 0x61, 0x10, 0xEA);
QK_GUID(kExcluded4, 0xDF0CC94C, 0x9CCC, 0x47BE, 0x97, 0xC7, 0x65, 0x9B, 0xAC, 0x63, 0xBF, 0xC8);
// The host factory's transform-factory interface.
QK_GUID(kIID_VideoTransformFactory, 0x8A1693F9, 0x4830, 0x11D2, 0x95, 0xC6, 0x00, 0xC0, 0x4F, 0x8E, 0xDC, 0x2D);

bool IsExcluded(const CLSID& id) {
  for (const GUID* g : {&kExcluded0, &kExcluded1, &kExcluded2, &kExcluded3, &kExcluded4})
    if (IsEqualGUID(id, *g)) return true;
  return false;
}

// Steps by the list's own item size and checks no bounds, so T must be the type the list was
// created for and i must be below itemCount. The reference points straight into the list's
// storage.
template <class T>
T& PluginItemAt(tQKLIST* list, INT i) {
  return *reinterpret_cast<T*>(list->items + size_t(i) * list->itemSize);
}

// ---- log -----------------------------------------------------------------------------------------
// The log sits in the application's local data folder, beside the audio scan log.
void OpenScanLog(CLog& log, bool deleteFirst) {
  WCHAR app[MAX_PATH] = {};
  WCHAR folder[MAX_PATH] = {};
  // Without an application name or folder the log is never initialised. The callers aren't told
  // and go on with their work.
  if (FAILED(QkCchPrintF(app, MAX_PATH, nullptr, u"$(AppName)")) || app[0] == 0) return;
  if (FAILED(QkGetSpecialFolderNoVer(folder, MAX_PATH, 28, app))) return;
  WCHAR path[MAX_PATH] = {};
  if (FAILED(QkCchPrintF(path, MAX_PATH, nullptr, u"%s\\dx_video_grovel_x64.log", folder))) return;
  // The non-shared start deletes the old file, while the later classification passes false, so the
  // lines of phase 1 are not deleted before phase 2 is logged.
  if (deleteFirst) DeleteFileW(path);
  log.Init(path, kLogMask, kLogLimit, 0);
}

// ---- non-shared libraries -----------------------------------------------------------------------
typedef DWORD(*EnumW)(DWORD index, GUID* category, CLSID* id, LPWSTR name, DWORD cch);
typedef DWORD(*EnumA)(DWORD index, GUID* category, CLSID* id, LPSTR name, DWORD cch);
typedef DWORD(*Enum2W)(DWORD index, GUID* category, CLSID* id, LPWSTR name, DWORD cch, LPWSTR text,
                                      DWORD value1, DWORD value2);
typedef DWORD(*Enum2A)(DWORD index, GUID* category, CLSID* id, LPSTR name, DWORD cch, LPSTR text,
                                      DWORD value1, DWORD value2);
typedef HRESULT(*SetLcidFn)(DWORD lcid);

// Cuts the text to fit and terminates it: with cch 260 at most 259 characters are copied. A null
// source gives an empty string; cch must be at least 1, since the terminator is written in any
// case.
void CopyPluginText(WCHAR* dest, size_t cch, LPCWSTR src) {
  size_t n = 0;
  for (; src && src[n] && n + 1 < cch; ++n) dest[n] = src[n];
  dest[n] = 0;
}

// Appends the library's objects to the list. Only a failing insertion is a failure.
HRESULT EnumLibraryObjects(LPCWSTR path, tQKLIST* list, LPCWSTR text, DWORD value1, DWORD value2) {
  // A library that doesn't load is skipped with S_OK, because a failure here would end the scan of
  // the whole folder.
  HMODULE module = LoadLibraryW(path);
  if (module == nullptr) return S_OK;
  Enum2W enum2W = nullptr;
  Enum2A enum2A = nullptr;
  EnumW enumW = nullptr;
  EnumA enumA = nullptr;
  // At most one of the four pointers ends up set. The forms that take the text are looked for only
  // when there is a text, and the wide form goes before the ANSI one. If the library has neither,
  // the plain forms serve and the text and both values go unused.
  if (text) {
    enum2W = reinterpret_cast<Enum2W>(GetProcAddress(module, "DllEnumObjects2W"));
    if (!enum2W) enum2A = reinterpret_cast<Enum2A>(GetProcAddress(module, "DllEnumObjects2"));
  }
  if (!enum2W && !enum2A) {
    enumW = reinterpret_cast<EnumW>(GetProcAddress(module, "DllEnumObjectsW"));
    if (!enumW) enumA = reinterpret_cast<EnumA>(GetProcAddress(module, "DllEnumObjects"));
  }
  if (!enum2W && !enum2A && !enumW && !enumA) {
    FreeLibrary(module);
    return S_OK;
  }
  // The language is set before the first enumeration call, so that a library can heed it in the
  // names it returns.
  if (auto setLcid = reinterpret_cast<SetLcidFn>(GetProcAddress(module, "DllSetLCID")))
    setLcid(QkLang_GetUserUILanguage());

  char textA[260] = {};
  if (enum2A) WideCharToMultiByte(CP_ACP, 0, text, -1, textA, 260, nullptr, nullptr);
  for (DWORD index = 0;; ++index) {
    // Object and name buffers start zeroed in each round, so nothing of the previous object shows
    // through when a library leaves a field unset.
    tQKVIDEOOBJECT obj = {};
    WCHAR nameW[260] = {};
    char nameA[260] = {};
    DWORD rc;
    if (enum2W) {
      WCHAR textW[260];
      CopyPluginText(textW, 260, text);  // refilled for every call: the library may write into it
      rc = enum2W(index, &obj.catid, &obj.clsid, nameW, 260, textW, value1, value2);
    } else if (enum2A) {
      char textCopy[260];
      std::memcpy(textCopy, textA, sizeof textCopy);
      rc = enum2A(index, &obj.catid, &obj.clsid, nameA, 260, textCopy, value1, value2);
    } else if (enumW) {
      rc = enumW(index, &obj.catid, &obj.clsid, nameW, 260);
    } else {
      rc = enumA(index, &obj.catid, &obj.clsid, nameA, 260);
    }
    // The first non-zero return ends the enumeration. The end of the objects and an error of the
    // library look the same here, and both keep what was listed so far.
    if (rc != 0) break;
    if (enum2A || enumA) {
      // The terminator is forced because the library filled the buffer and the conversion, called
      // with length -1, reads up to a NUL.
      nameA[259] = 0;
      MultiByteToWideChar(CP_ACP, 0, nameA, -1, obj.szName, 260);
    } else {
      nameW[259] = 0;
      CopyPluginText(obj.szName, 260, nameW);
    }
    obj.szName[259] = 0;
    // The library has to stay loaded while the item holds its handle; ComputeChecksum later asks
    // this handle for the file's path.
    obj.hModule = module;
    const HRESULT hr = QkList_InsertList(list, list->itemCount, &obj, 1);
    // Objects already inserted stay in the list. The caller discards the whole list through
    // EndNonShared.
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

void EndNonShared() {
  // A reference to the shared pointer, so setting it to null below also keeps later callers from
  // finding the destroyed list. With no map only the state is reset, which lets a start call this
  // whether or not a mode was on.
  tQKLIST*& map = qk::VideoNonSharedObjectMap();
  if (map) QkList_Destroy(map);
  map = nullptr;
  qk::VideoNonSharedState& s = qk::VideoNonShared();
  s.folder[0] = 0;
  s.settings = nullptr;
  s.exclusive = FALSE;
}

// ---- checksum -------------------------------------------------------------------------------------
struct Checksum {
  DWORD sums[4] = {};
  DWORD dates = 0;
  void Add(const CLSID& id, DWORD date) {
    DWORD words[4];
    std::memcpy(words, &id, sizeof words);
    for (int i = 0; i < 4; ++i) sums[i] += words[i];
    dates += date;
  }
};

// The file of a registered class, from its "InprocServer32" value; false when there is none.
bool ServerFileOf(const CLSID& id, WCHAR* path, DWORD cch) {
  // The longest key fits: 6 characters for the prefix, 38 for the braced id, 15 for the suffix and
  // the NUL make 60.
  WCHAR key[64] = {};
  WCHAR braced[40] = {};
  StringFromGUID2(id, braced, 40);
  QkCchPrintF(key, 64, nullptr, u"CLSID\\%s\\InprocServer32", braced);
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  // One character is kept back for the terminator: with cch 260 the query may fill 518 bytes, and
  // index 259 stays free. A longer value makes the query fail, and the class then counts as having
  // no file.
  DWORD type = 0, cb = (cch - 1) * sizeof(WCHAR);
  const LSTATUS rc = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &cb);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // Registry strings needn't be stored with a NUL. For "a.dll" stored with one, cb is 12 and the
  // zero goes to index 6, behind the existing one; stored without, cb is 10 and index 5 ends the
  // text.
  path[std::min<DWORD>(cb / sizeof(WCHAR), cch - 1)] = 0;
  return path[0] != 0;
}

// The default value of the class's key (at most 520 bytes), empty when it can't be read.
void ClassName(const CLSID& id, WCHAR* name) {
  WCHAR key[48] = {};
  WCHAR braced[40] = {};
  StringFromGUID2(id, braced, 40);
  QkCchPrintF(key, 48, nullptr, u"CLSID\\%s", braced);
  name[0] = 0;
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return;
  // The caller's buffer must hold 260 characters. A value of the full 520 bytes loses its last
  // character to the terminator, and a longer one fails the query. On failure or another type cb
  // becomes 0, so that whatever was written is cut to an empty name.
  DWORD type = 0, cb = 520;
  if (RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(name), &cb) != ERROR_SUCCESS ||
      type != REG_SZ)
    cb = 0;
  RegCloseKey(h);
  name[std::min<DWORD>(cb / sizeof(WCHAR), 259)] = 0;
}

// The registered classes of the category, through the categories manager; null on failure.
IEnumGUID* CategoryClasses(const GUID& category) {
  // COM must already be initialised on the calling thread. The callers treat null like a category
  // without classes, so a failure here shortens the list but doesn't fail the enumeration.
  ICatInformation* info = nullptr;
  if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, kCategoryContext, IID_ICatInformation,
                              reinterpret_cast<void**>(&info))) ||
      info == nullptr)
    return nullptr;
  IEnumGUID* e = nullptr;
  CATID cat = category;
  // The count of -1 with a null array means that the categories a class requires are ignored; only
  // the implemented category selects. The caller releases the enumerator.
  if (FAILED(info->EnumClassesOfCategories(1, &cat, ULONG(-1), nullptr, &e))) e = nullptr;
  info->Release();
  return e;
}

// Covers the same sources as ClassificationPass, but without its filters: map objects of other
// categories and excluded classes count too, so a change to one of them also causes a new
// classification.
Checksum ComputeChecksum(const GUID& category) {
  Checksum c;
  const qk::VideoNonSharedState& s = qk::VideoNonShared();
  if (qk::VideoNonSharedModeActive()) {
    tQKLIST* map = qk::VideoNonSharedObjectMap();
    for (INT i = 0; i < map->itemCount; ++i) {
      const tQKVIDEOOBJECT& obj = PluginItemAt<tQKVIDEOOBJECT>(map, i);
      WCHAR path[MAX_PATH] = {};
      // An object whose file can't be named adds date 0, but its id still counts.
      const DWORD date = obj.hModule && GetModuleFileNameW(obj.hModule, path, MAX_PATH) ? QkDosGetDateTime(path) : 0;
      c.Add(obj.clsid, date);
    }
    // In exclusive mode registered classes are not listed, so changes to them must not invalidate
    // the cache.
    if (s.exclusive) return c;
  }
  if (IEnumGUID* e = CategoryClasses(category)) {
    CLSID id;
    ULONG got = 0;
    while (e->Next(1, &id, &got) == S_OK && got == 1) {
      WCHAR path[MAX_PATH] = {};
      c.Add(id, ServerFileOf(id, path, MAX_PATH) ? QkDosGetDateTime(path) : 0);
    }
    e->Release();
  }
  return c;
}

// ---- classification ---------------------------------------------------------------------------------
DXBNDS TestBounds() {
  // The minimums stay 0, which makes this a surface of 16 by 16 with a depth and time extent of 1.
  DXBNDS b = {};
  b.eType = DXBT_DISCRETE;
  b.u.D[DXB_X].Max = 16;
  b.u.D[DXB_Y].Max = 16;
  b.u.D[DXB_Z].Max = 1;
  b.u.D[DXB_T].Max = 1;
  return b;
}

// Probes an effect without the information interface with test surfaces: two inputs, one input,
// none. Leaves the record's kind 0 when it takes none of them.
void ProbeEffect(IDXTransformFactory* factory, IDXTransform* transform, tQKVIDEOPLUGIN& rec) {
  IDXSurfaceFactory* surfaces = nullptr;
  if (FAILED(factory->QueryInterface(IID_IDXSurfaceFactory, reinterpret_cast<void**>(&surfaces))) || !surfaces)
    return;
  IDXEffect* effect = nullptr;
  // Without IDXEffect no Setup is tried. The transform is kept only if it is itself a surface;
  // otherwise the kind stays 0 and the plug-in is dropped.
  if (FAILED(transform->QueryInterface(IID_IDXEffect, reinterpret_cast<void**>(&effect))) || !effect) {
    IUnknown* surface = nullptr;
    if (SUCCEEDED(transform->QueryInterface(IID_IDXSurface, reinterpret_cast<void**>(&surface))) && surface) {
      surface->Release();
      rec.kind = QKVP_KIND_SURFACE;
      rec.inputs1 = rec.inputs2 = 0;
    }
    surfaces->Release();
    return;
  }
  LONG caps = 0;
  IUnknown* test[3] = {};
  bool made = SUCCEEDED(effect->get_Capabilities(&caps));
  const DXBNDS bounds = TestBounds();
  // The first two surfaces serve as inputs, the third as the output. One failed creation skips all
  // the probes, and the release loop at the end frees those already made.
  for (int i = 0; made && i < 3; ++i) {
    const HRESULT hr = surfaces->CreateSurface(nullptr, nullptr, &MEDIASUBTYPE_ARGB32, &bounds, 1, nullptr,
                                               IID_IDXSurface, reinterpret_cast<void**>(&test[i]));
    made = SUCCEEDED(hr) && test[i] != nullptr;
  }
  if (made) {
    // The probes go from most inputs to fewest, and the first success decides: an effect that
    // accepts both two inputs and one is listed as a transition.
    if (SUCCEEDED(transform->Setup(test, 2, &test[2], 1, 0))) {
      rec.kind = QKVP_KIND_TRANSITION;
      rec.inputs1 = rec.inputs2 = 2;
    } else {
      // An empty Setup detaches whatever the failed attempt left connected before the next
      // combination is tried.
      transform->Setup(nullptr, 0, nullptr, 0, 0);
      if (SUCCEEDED(transform->Setup(test, 1, &test[2], 1, 0))) {
        rec.kind = QKVP_KIND_FILTER;
        rec.inputs1 = rec.inputs2 = 1;
      } else {
        transform->Setup(nullptr, 0, nullptr, 0, 0);
        if (SUCCEEDED(transform->Setup(nullptr, 0, &test[2], 1, 0))) {
          rec.kind = QKVP_KIND_NOINPUT;
          rec.inputs1 = rec.inputs2 = 0;
        }
      }
    }
  }
  // The transform lets go of the test surfaces before they are released, whichever probe
  // succeeded.
  transform->Setup(nullptr, 0, nullptr, 0, 0);
  for (IUnknown* s : test)
    if (s) s->Release();
  effect->Release();
  surfaces->Release();
}

// Expects a zeroed record with only the class id set. A transform that can't be created leaves the
// kind at 0, which the callers take as not usable.
void Classify(IDXTransformFactory* factory, int flags, tQKVIDEOPLUGIN& rec) {
  IDXTransform* transform = nullptr;
  if (FAILED(factory->CreateTransform(nullptr, 0, nullptr, 0, nullptr, nullptr, rec.clsid, IID_IDXTransform,
                                      reinterpret_cast<void**>(&transform))) ||
      transform == nullptr)
    return;
  IQkVideoEffectInfo* info = nullptr;
  // The plug-in's own information wins. Probing is left for effects without the interface, so one
  // whose GetCaps fails is not probed instead.
  if (SUCCEEDED(transform->QueryInterface(IID_IQkVideoEffectInfo, reinterpret_cast<void**>(&info))) && info) {
    BYTE caps[QKVFXCAPS_RECORD_SIZE] = {};
    if (SUCCEEDED(info->GetCaps(caps, sizeof caps))) {
      DWORD code, in1, in2, value;
      DOUBLE fvalue;
      // The fields are copied from fixed byte offsets, which needs no matching struct or
      // alignment. The second input count (offset 16) comes before the first (offset 20).
      std::memcpy(&code, caps, 4);
      std::memcpy(&fvalue, caps + 8, 8);
      std::memcpy(&in2, caps + 16, 4);
      std::memcpy(&in1, caps + 20, 4);
      std::memcpy(&value, caps + 24, 4);
      // The plug-in's codes are not all the listed kinds: code 10 becomes kind 12, while 11 stays
      // 11. A code without a case gives kind 0 and drops the plug-in.
      switch (code) {
        case 2: rec.kind = QKVP_KIND_FILTER; break;
        case 3: rec.kind = QKVP_KIND_3; break;
        case 5: rec.kind = QKVP_KIND_TRANSITION; break;
        case 10: rec.kind = QKVP_KIND_12; break;
        case 11: rec.kind = QKVP_KIND_SURFACE; break;
        default: rec.kind = QKVP_KIND_NONE; break;
      }
      rec.inputs1 = in1;
      rec.inputs2 = in2;
      rec.value = value;
      rec.fvalue = fvalue;
    }
    DWORD misc = 0;
    // Runs after the switch on purpose of order: the flag overrides the reported kind, and it even
    // brings a plug-in with an unknown code or a failed GetCaps back into the list as kind 1.
    if (SUCCEEDED(transform->GetMiscFlags(&misc)) && (misc & kMiscNoInputs)) rec.kind = QKVP_KIND_NOINPUT;
    info->Release();
  } else if (flags == 0) {
    ProbeEffect(factory, transform, rec);
  }
  transform->Release();
}

bool ListHolds(tQKLIST* list, const CLSID& id) {
  // Only listed plug-ins are compared. A non-shared object that was found unusable therefore
  // doesn't hide a registered class with the same id.
  for (INT i = 0; i < list->itemCount; ++i)
    if (IsEqualCLSID(PluginItemAt<tQKVIDEOPLUGIN>(list, i).clsid, id)) return true;
  return false;
}

HRESULT ClassificationPass(tQKLIST** list, const GUID& category, int flags, CLog& log) {
  *list = nullptr;
  const bool nonShared = qk::VideoNonSharedModeActive();
  CDXTransformFactory* made = new (std::nothrow) CDXTransformFactory(nonShared ? qk::VideoNonSharedObjectMap() : nullptr);
  if (made == nullptr) return E_OUTOFMEMORY;
  // Holds the object through QueryInterface. After the Release below, factory carries the
  // reference that keeps it alive for the pass.
  made->AddRef();
  IDXTransformFactory* factory = nullptr;
  HRESULT hr = made->QueryInterface(kIID_VideoTransformFactory, reinterpret_cast<void**>(&factory));
  made->Release();
  if (FAILED(hr) || factory == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  tQKLIST* result = nullptr;
  hr = QkList_CreateExZ(&result, sizeof(tQKVIDEOPLUGIN), 0, 0, kListOptions);
  if (FAILED(hr)) {
    factory->Release();
    return hr;
  }
  if (nonShared) {
    tQKLIST* map = qk::VideoNonSharedObjectMap();
    for (INT i = 0; i < map->itemCount && SUCCEEDED(hr); ++i) {
      const tQKVIDEOOBJECT& obj = PluginItemAt<tQKVIDEOOBJECT>(map, i);
      // The map holds the objects of every category the libraries reported, so the category is
      // checked here.
      if (!IsEqualGUID(obj.catid, category)) continue;
      WCHAR braced[40] = {};
      StringFromGUID2(obj.clsid, braced, 40);
      WCHAR text[512] = {};
      QkCchPrintF(text, 512, nullptr, u"%s - %s", braced, obj.szName);
      log.Write(CLog::LOG_INFO, nullptr, 0, u"Classifying plugin %s", text);
      tQKVIDEOPLUGIN rec = {};
      rec.clsid = obj.clsid;
      Classify(factory, flags, rec);
      if (rec.kind == QKVP_KIND_NONE) continue;
      CopyPluginText(rec.name, 260, obj.szName);
      hr = QkList_InsertList(result, result->itemCount, &rec, 1);
    }
  }
  // Non-shared objects go first, so that the registry loop can skip ids already listed and the
  // library's version of a class wins.
  if (SUCCEEDED(hr) && !(nonShared && qk::VideoNonShared().exclusive)) {
    if (IEnumGUID* e = CategoryClasses(category)) {
      CLSID id;
      ULONG got = 0;
      while (SUCCEEDED(hr) && e->Next(1, &id, &got) == S_OK && got == 1) {
        if (IsExcluded(id) || (nonShared && ListHolds(result, id))) continue;
        WCHAR braced[40] = {};
        StringFromGUID2(id, braced, 40);
        log.Write(CLog::LOG_INFO, nullptr, 0, u"Classifying plugin %s", braced);
        tQKVIDEOPLUGIN rec = {};
        rec.clsid = id;
        Classify(factory, flags, rec);
        if (rec.kind == QKVP_KIND_NONE) continue;
        // The name is looked up only after the class has proved usable, which saves a registry
        // read for the dropped ones.
        ClassName(id, rec.name);
        hr = QkList_InsertList(result, result->itemCount, &rec, 1);
      }
      e->Release();
    }
  }
  factory->Release();
  // A partial list is never handed out: it is destroyed, and *list is still null from the start of
  // the pass.
  if (FAILED(hr)) {
    QkList_Destroy(result);
    return hr;
  }
  *list = result;
  return S_OK;
}

// The cached list in *list. False when a record doesn't read whole (the list is then gone); a list
// that can't be made leaves *list null and counts as read.
bool ReadCache(HQKMETRIC settings, DWORD count, tQKLIST** list) {
  *list = nullptr;
  tQKLIST* made = nullptr;
  if (FAILED(QkList_CreateExZ(&made, sizeof(tQKVIDEOPLUGIN), 0, 0, kListOptions))) return true;
  for (DWORD i = 0; i < count; ++i) {
    tQKVIDEOPLUGIN rec = {};
    DWORD got = 0;
    // Ids 0 to 2 of the settings hold the id sums, the dates and the count, so record i lies at 3
    // + i: the first at 3, the third at 5. Any size other than the 568 bytes of the record counts
    // as damage.
    const bool whole = SUCCEEDED(QkGetMetricBinaryEx(settings, int(3 + i), &rec, sizeof rec, &got)) &&
                       got == sizeof rec;
    rec.name[259] = 0;  // stored settings can be damaged: the listed name is always terminated
    if (!whole || FAILED(QkList_InsertList(made, INT(i), &rec, 1))) {
      QkList_Destroy(made);
      return false;
    }
  }
  *list = made;
  return true;
}

}  // namespace

HRESULT QkVideoPlugin_SetToNonSharedMode(LPCWSTR folder, HQKMETRIC settings, BOOL exclusive, LPCWSTR text,
                                         DWORD value1, DWORD value2) {
  if (folder == nullptr) {
    EndNonShared();
    return S_OK;
  }
  CLog log;
  OpenScanLog(log, true);
  log.Write(CLog::LOG_INFO, nullptr, 0, u"**** Grovelling DirectX video plug-ins in-proc ****");
  log.Write(CLog::LOG_INFO, nullptr, 0, u"Phase 1 - Enumerating non-shared dlls");

  // An earlier mode is ended before the shared state is filled again, so its map is destroyed
  // rather than overwritten.
  EndNonShared();
  qk::VideoNonSharedState& s = qk::VideoNonShared();
  tQKLIST* list = nullptr;
  HRESULT hr = QkList_CreateExZ(&list, sizeof(tQKVIDEOOBJECT), 0, 0, kListOptions);
  if (SUCCEEDED(hr)) {
    // From here the shared map owns the list, so EndNonShared can clean up after any later
    // failure.
    qk::VideoNonSharedObjectMap() = list;
    size_t n = 0;
    // Leaves room for a backslash and the NUL. A folder of 258 characters still fits, with the
    // backslash at index 258 and the NUL at 259; one more character gives the error below.
    for (; folder[n] && n + 2 < 260; ++n) s.folder[n] = folder[n];
    if (folder[n] != 0) hr = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    // An empty folder gets no backslash, so the pattern becomes a bare "*.DLL" and the search runs
    // in the current directory.
    if (n > 0 && s.folder[n - 1] != u'\\' && s.folder[n - 1] != u'/') s.folder[n++] = u'\\';
    s.folder[n] = 0;
    s.settings = settings;
    s.exclusive = exclusive;
  }
  if (SUCCEEDED(hr)) {
    WCHAR pattern[MAX_PATH + 8] = {};
    QkCchPrintF(pattern, MAX_PATH + 8, nullptr, u"%s*.DLL", s.folder);
    WIN32_FIND_DATAW found = {};
    HANDLE find = FindFirstFileW(pattern, &found);
    // A folder without matching files is no failure: the mode is then on with an empty map.
    if (find != INVALID_HANDLE_VALUE) {
      do {
        // In a do-while loop, continue jumps to the condition, so the next file is still fetched.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        WCHAR path[MAX_PATH * 2] = {};
        QkCchPrintF(path, MAX_PATH * 2, nullptr, u"%s%s", s.folder, found.cFileName);
        log.Write(CLog::LOG_INFO, nullptr, 0, u"Loading %s", path);
        hr = EnumLibraryObjects(path, list, text, value1, value2);
      } while (SUCCEEDED(hr) && FindNextFileW(find, &found));
      FindClose(find);
    }
  }
  log.Write(CLog::LOG_INFO, nullptr, 0, u"Phase 1 - Complete");
  log.Shutdown();
  // Takes back the map and state set above, so that a failed start doesn't leave half a mode
  // behind.
  if (FAILED(hr)) EndNonShared();
  return hr;
}

int QkVideoPlugin_SmartEnum(tQKLIST** list, HQKMETRIC settings, int force, int flags) {
  if (list == nullptr) return 0;
  *list = nullptr;
  BYTE stored[16] = {};
  DWORD storedSize = 0;
  // An unreadable checksum gets size 0, which rules out the cache in the test below.
  if (FAILED(QkGetMetricBinaryEx(settings, 0, stored, sizeof stored, &storedSize))) storedSize = 0;
  const DWORD storedDates = QkGetMetric(settings, 1);
  const DWORD storedCount = QkGetMetric(settings, 2);
  const Checksum sum = ComputeChecksum(CATID_QkDXImageTransform);
  // The flags are part of the stored value because they change what is classified. With a date sum
  // of 1000, flags 0 store 1000 and flags 1 store 1001, so neither call takes the other's list.
  const DWORD dates = sum.dates + DWORD(flags);

  // A stored count of 0 never counts as a hit, so a machine without usable plug-ins is classified
  // again on each call.
  if (force == 0 && storedSize == 16 && std::memcmp(stored, sum.sums, 16) == 0 && storedCount != 0 &&
      storedDates == dates) {
    // A damaged cache is rebuilt by one nested call. With force set to 1 it can't get back to this
    // branch, so the recursion ends there.
    if (!ReadCache(settings, storedCount, list)) return QkVideoPlugin_SmartEnum(list, settings, 1, flags);
    // The list can still be null here, when ReadCache couldn't create one; callers must check it
    // despite the 1.
    return 1;
  }

  CLog log;
  OpenScanLog(log, false);
  log.Write(CLog::LOG_INFO, nullptr, 0, u"Phase 2 - Grovelling DirectX video plug-ins in-proc");
  tQKLIST* result = nullptr;
  // On failure the settings are left untouched, so the earlier cache stays as it was.
  if (FAILED(ClassificationPass(&result, CATID_QkDXImageTransform, flags, log))) {
    log.Shutdown();
    return 0;
  }
  // These sums were taken before the classification, so a plug-in that changes while it runs no
  // longer matches at the next call.
  QkSetMetricBinary(settings, 0, sum.sums, 16);
  QkSetMetric(settings, 1, dates);
  const DWORD count = DWORD(result->itemCount);
  QkSetMetric(settings, 2, count);
  for (DWORD i = 0; i < count; ++i)
    QkSetMetricBinary(settings, int(3 + i), &PluginItemAt<tQKVIDEOPLUGIN>(result, INT(i)), sizeof(tQKVIDEOPLUGIN));
  // Removes records left from a longer list: with 5 stored before and 3 now, ids 6 and 7 are
  // deleted.
  for (DWORD i = count; i < storedCount; ++i) QkDeleteMetric(settings, int(3 + i), REG_BINARY);
  *list = result;
  log.Write(CLog::LOG_INFO, nullptr, 0, u"Phase 2 - Complete");
  log.Shutdown();
  return 1;
}
