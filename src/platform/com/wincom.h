// COM core: the base interfaces, their identifiers, the COM runtime of one process (apartments,
// class table, in-process activation), task memory, BSTRs, VARIANTs, GUID texts, streams and the
// global interface table.
//
// Interfaces are abstract classes whose virtual functions stand in the documented slot order; they
// have no virtual destructor, so that the table layout is the documented one. Objects are freed by
// their own Release.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/wintypes.h"
#include "platform/core/winrecords.h"

#define STDMETHOD(name) virtual HRESULT STDMETHODCALLTYPE name
#define STDMETHOD_(type, name) virtual type STDMETHODCALLTYPE name
#define PURE = 0

typedef GUID UUID;
typedef LONG RPC_STATUS;
typedef LONG DISPID;
typedef WORD VARTYPE;
typedef double DATE;
typedef VARIANT_BOOL* LPVARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)
#define RPC_S_OK 0

// ---- identifiers ------------------------------------------------------------------------------
// A named GUID constant. Each module keeps its own copy (hidden): a shared copy would be a unique
// symbol, and the dynamic loader never unloads a library that has one, so a server library that
// compares identifiers could not be freed.
#define QK_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name __attribute__((visibility("hidden"))) = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

QK_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
QK_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
QK_GUID(IID_IStream, 0x0000000C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
QK_GUID(IID_ISequentialStream, 0x0C733A30, 0x2A1C, 0x11CE, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D);
QK_GUID(IID_IPersist, 0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
QK_GUID(IID_IPersistStream, 0x00000109, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
QK_GUID(IID_IPersistStreamInit, 0x7FD52380, 0x4E07, 0x101B, 0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13);
QK_GUID(IID_IInitializeSpy, 0x00000034, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
QK_GUID(IID_IGlobalInterfaceTable, 0x00000146, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
QK_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
QK_GUID(CLSID_StdGlobalInterfaceTable, 0x00000323, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
QK_GUID(IID_NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
QK_GUID(CLSID_NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

// The identifier of an interface by its type: qk_iid<IFoo>() is IID_IFoo, the published value.
// Each interface names its identifier once, after its body: QK_INTERFACE_ID(IFoo, <GUID parts>)
// declares IID_IFoo as well; QK_IID_OF(IFoo) binds an IID_IFoo declared before.
#ifdef __cplusplus
template <class T>
struct QkInterfaceId;
template <class T>
constexpr const IID& qk_iid() {
  return QkInterfaceId<T>::get();
}
#define QK_IID_OF(itf)                                      \
  template <>                                               \
  struct QkInterfaceId<itf> {                               \
    static constexpr const IID& get() { return IID_##itf; } \
  }
#define QK_INTERFACE_ID(itf, ...) \
  QK_GUID(IID_##itf, __VA_ARGS__); \
  QK_IID_OF(itf)
#endif

// ---- result codes -------------------------------------------------------------------------------
#define NOERROR 0
#define REGDB_E_READREGDB ((HRESULT)0x80040150u)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3u)
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8u)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9u)
#define CO_E_OBJNOTREG ((HRESULT)0x800401FBu)
#define CO_E_OBJISREG ((HRESULT)0x800401FCu)
#define RPC_S_CALLPENDING ((HRESULT)0x80010115u)
#define RPC_E_NO_SYNC ((HRESULT)0x80010120u)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005u)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008u)
#define STG_E_TOOMANYOPENFILES ((HRESULT)0x80030004u)
#define STG_E_NOMOREFILES ((HRESULT)0x80030012u)
#define STG_E_DISKISWRITEPROTECTED ((HRESULT)0x80030013u)
#define STG_E_SEEKERROR ((HRESULT)0x80030019u)
#define STG_E_SHAREVIOLATION ((HRESULT)0x80030020u)
#define STG_E_LOCKVIOLATION ((HRESULT)0x80030021u)
#define STG_E_FILEALREADYEXISTS ((HRESULT)0x80030050u)
#define STG_E_PROPSETMISMATCHED ((HRESULT)0x800300F0u)
#define STG_E_ABNORMALAPIEXIT ((HRESULT)0x800300FAu)
#define STG_E_INVALIDHEADER ((HRESULT)0x800300FBu)
#define STG_E_INVALIDNAME ((HRESULT)0x800300FCu)
#define STG_E_UNKNOWN ((HRESULT)0x800300FDu)
#define STG_E_UNIMPLEMENTEDFUNCTION ((HRESULT)0x800300FEu)
#define STG_E_INUSE ((HRESULT)0x80030100u)
#define STG_E_NOTCURRENT ((HRESULT)0x80030101u)
#define STG_E_OLDFORMAT ((HRESULT)0x80030104u)
#define STG_E_OLDDLL ((HRESULT)0x80030105u)
#define STG_E_SHAREREQUIRED ((HRESULT)0x80030106u)
#define STG_E_NOTFILEBASEDSTORAGE ((HRESULT)0x80030107u)
#define STG_E_EXTANTMARSHALLINGS ((HRESULT)0x80030108u)
#define STG_E_DOCFILECORRUPT ((HRESULT)0x80030109u)
#define STG_E_BADBASEADDRESS ((HRESULT)0x80030110u)
#define STG_E_INCOMPLETE ((HRESULT)0x80030201u)
#define STG_E_TERMINATED ((HRESULT)0x80030202u)
#define STG_S_BLOCK ((HRESULT)0x00030201u)
#define STG_S_RETRYNOW ((HRESULT)0x00030202u)
#define STG_S_MONITORING ((HRESULT)0x00030203u)

// ---- base interfaces ----------------------------------------------------------------------------
struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
  STDMETHOD(LockServer)(BOOL fLock) PURE;
};
typedef IClassFactory* LPCLASSFACTORY;
QK_IID_OF(IUnknown);
QK_IID_OF(IClassFactory);

// Asks an object for the interface T: QkQueryInterface(unknown, &foo).
template <class T>
inline HRESULT QkQueryInterface(IUnknown* object, T** out) {
  return object->QueryInterface(qk_iid<T>(), reinterpret_cast<void**>(out));
}

// ---- streams ------------------------------------------------------------------------------------
#define STGM_DIRECT 0x00000000u
#define STGM_TRANSACTED 0x00010000u
#define STGM_SIMPLE 0x08000000u
#define STGM_READ 0x00000000u
#define STGM_WRITE 0x00000001u
#define STGM_READWRITE 0x00000002u
#define STGM_SHARE_DENY_NONE 0x00000040u
#define STGM_SHARE_DENY_READ 0x00000030u
#define STGM_SHARE_DENY_WRITE 0x00000020u
#define STGM_SHARE_EXCLUSIVE 0x00000010u
#define STGM_PRIORITY 0x00040000u
#define STGM_DELETEONRELEASE 0x04000000u
#define STGM_NOSCRATCH 0x00100000u
#define STGM_CREATE 0x00001000u
#define STGM_CONVERT 0x00020000u
#define STGM_FAILIFTHERE 0x00000000u
#define STGM_NOSNAPSHOT 0x00200000u
#define STGM_DIRECT_SWMR 0x00400000u

#define STREAM_SEEK_SET 0u
#define STREAM_SEEK_CUR 1u
#define STREAM_SEEK_END 2u

#define STATFLAG_DEFAULT 0u
#define STATFLAG_NONAME 1u
#define STATFLAG_NOOPEN 2u

#define STGTY_STORAGE 1u
#define STGTY_STREAM 2u
#define STGTY_LOCKBYTES 3u
#define STGTY_PROPERTY 4u

#define STGC_DEFAULT 0u

struct ISequentialStream : IUnknown {
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) PURE;
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) PURE;
};

struct IStream : ISequentialStream {
  STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) PURE;
  STDMETHOD(SetSize)(ULARGE_INTEGER libNewSize) PURE;
  STDMETHOD(CopyTo)(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) PURE;
  STDMETHOD(Commit)(DWORD grfCommitFlags) PURE;
  STDMETHOD(Revert)() PURE;
  STDMETHOD(LockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) PURE;
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) PURE;
  STDMETHOD(Stat)(STATSTG* pstatstg, DWORD grfStatFlag) PURE;
  STDMETHOD(Clone)(IStream** ppstm) PURE;
};
typedef IStream* LPSTREAM;
QK_IID_OF(ISequentialStream);
QK_IID_OF(IStream);

struct IPersist : IUnknown {
  STDMETHOD(GetClassID)(CLSID* pClassID) PURE;
};

struct IPersistStream : IPersist {
  STDMETHOD(IsDirty)() PURE;
  STDMETHOD(Load)(IStream* pStm) PURE;
  STDMETHOD(Save)(IStream* pStm, BOOL fClearDirty) PURE;
  STDMETHOD(GetSizeMax)(ULARGE_INTEGER* pcbSize) PURE;
};

struct IPersistStreamInit : IPersist {
  STDMETHOD(IsDirty)() PURE;
  STDMETHOD(Load)(IStream* pStm) PURE;
  STDMETHOD(Save)(IStream* pStm, BOOL fClearDirty) PURE;
  STDMETHOD(GetSizeMax)(ULARGE_INTEGER* pCbSize) PURE;
  STDMETHOD(InitNew)() PURE;
};
QK_IID_OF(IPersist);
QK_IID_OF(IPersistStream);
QK_IID_OF(IPersistStreamInit);

// ---- apartments ---------------------------------------------------------------------------------
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define COINIT_SPEED_OVER_MEMORY 0x8u

// Told of every initialisation and uninitialisation of COM on the thread that registered it.
struct IInitializeSpy : IUnknown {
  STDMETHOD(PreInitialize)(DWORD dwCoInit, DWORD dwCurThreadAptRefs) PURE;
  STDMETHOD(PostInitialize)(HRESULT hrCoInit, DWORD dwCoInit, DWORD dwNewThreadAptRefs) PURE;
  STDMETHOD(PreUninitialize)(DWORD dwCurThreadAptRefs) PURE;
  STDMETHOD(PostUninitialize)(DWORD dwNewThreadAptRefs) PURE;
};
QK_IID_OF(IInitializeSpy);

// A thread's COM initialisations are counted. The first one chooses the thread's apartment
// (single-threaded with COINIT_APARTMENTTHREADED, else the process's multithreaded apartment) and
// answers S_OK; each further one with the same choice answers S_FALSE; one with the other choice
// answers RPC_E_CHANGED_MODE and is not counted. Every counted one needs a CoUninitialize.
// A thread that has not initialised COM may still use it while some thread of the process is in
// the multithreaded apartment; otherwise activation answers CO_E_NOTINITIALIZED.
// The spies of the thread are called around each call: Pre* in the order of registration, Post*
// likewise; what PostInitialize answers is what CoInitializeEx answers.
QKPLAT_API HRESULT CoInitialize(LPVOID pvReserved);
QKPLAT_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
QKPLAT_API void CoUninitialize(void);
// OLE: counted apart from COM; OleInitialize initialises COM single-threaded (its answer is that
// of CoInitializeEx), OleUninitialize undoes one OleInitialize and does nothing without one.
QKPLAT_API HRESULT OleInitialize(LPVOID pvReserved);
QKPLAT_API void OleUninitialize(void);
// The spy is asked for IInitializeSpy and held until revoked; the cookie is valid on the
// registering thread only (elsewhere E_INVALIDARG).
QKPLAT_API HRESULT CoRegisterInitializeSpy(IInitializeSpy* pSpy, ULARGE_INTEGER* puliCookie);
QKPLAT_API HRESULT CoRevokeInitializeSpy(ULARGE_INTEGER uliCookie);

// ---- activation -------------------------------------------------------------------------------
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

#define REGCLS_SINGLEUSE 0u
#define REGCLS_MULTIPLEUSE 1u
#define REGCLS_MULTI_SEPARATE 2u

struct COSERVERINFO;

// Entry points of an in-process server library, looked up by name: "DllGetClassObject" (the
// class-object getter), "DllCanUnloadNow" (S_OK when no object and no server lock is left),
// "DllRegisterServer" and "DllUnregisterServer" (write and remove the library's class keys).
typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
typedef HRESULT (*LPFNCANUNLOADNOW)(void);
typedef HRESULT (*LPFNDLLREGISTERSERVER)(void);
typedef HRESULT (*LPFNDLLUNREGISTERSERVER)(void);
// Optional entry points of a plug-in library that lists its objects itself instead of through
// class registration: "DllEnumObjectsW" (and "DllEnumObjects" with ANSI names) deliver the object
// at `index` (its category, class id and name, the name cut to cchName characters) and answer 0,
// or answer non-zero after the last one. "DllEnumObjects2W" ("DllEnumObjects2") also get a text
// buffer of 260 characters holding the caller's text and two values of the caller.
// "DllSetLCID" tells the library the language of the user interface.
typedef HRESULT (*LPFNDLLENUMOBJECTSW)(DWORD index, GUID* category, CLSID* clsid, LPWSTR name, DWORD cchName);
typedef HRESULT (*LPFNDLLENUMOBJECTS)(DWORD index, GUID* category, CLSID* clsid, LPSTR name, DWORD cchName);
typedef HRESULT (*LPFNDLLENUMOBJECTS2W)(DWORD index, GUID* category, CLSID* clsid, LPWSTR name, DWORD cchName,
                                        LPWSTR text, DWORD value1, DWORD value2);
typedef HRESULT (*LPFNDLLENUMOBJECTS2)(DWORD index, GUID* category, CLSID* clsid, LPSTR name, DWORD cchName,
                                       LPSTR text, DWORD value1, DWORD value2);
typedef HRESULT (*LPFNDLLSETLCID)(LCID lcid);

// Class objects are found, in this order: those registered in this process (CoRegisterClassObject,
// QkPlat_RegisterClassObject) for one of the context's in-process or local bits, then, when the
// context has CLSCTX_INPROC_SERVER, the layer's own classes (the global interface table, the XML
// DOM document, the filter mapper, the system device enumerator, the component categories manager
// and the imaging factory) and a library registered under "CLSID\{...}\InprocServer32" (see
// qkplat::FindInprocServer), loaded once and asked through its "DllGetClassObject". So contexts
// 1, 3, 5, 0x15 and 0x17 all create in process; CLSCTX_INPROC_HANDLER alone and
// CLSCTX_REMOTE_SERVER alone find only what is registered in this process; nothing is ever
// activated on another machine. Answers: REGDB_E_CLASSNOTREG (no class), CO_E_DLLNOTFOUND (the
// library does not load), CO_E_ERRORINDLL (no class-object getter), or the getter's own answer.
// CoCreateInstance with CLSCTX_LOCAL_SERVER goes on to the local servers of the children of this
// process when none of these has the class (platform/com/winrpc.h).
QKPLAT_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                                    LPVOID* ppv);
QKPLAT_API HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                    LPVOID* ppv);
// Registers a class object for this process (one reference held until revoked). The same class
// cannot be registered twice (CO_E_OBJISREG). A REGCLS_SINGLEUSE object serves one activation.
QKPLAT_API HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                         LPDWORD lpdwRegister);
QKPLAT_API HRESULT CoRevokeClassObject(DWORD dwRegister);
// The layer's own registration for classes of the library: needs no COM initialisation and stays
// until replaced; a null factory removes the class. One reference is held.
QKPLAT_API HRESULT QkPlat_RegisterClassObject(REFCLSID rclsid, IClassFactory* factory);

// Loads a library (as LoadLibraryExW with LOAD_WITH_ALTERED_SEARCH_PATH); null when it fails.
QKPLAT_API HINSTANCE CoLoadLibrary(LPOLESTR lpszLibName, BOOL bAutoFree);
QKPLAT_API void CoFreeLibrary(HINSTANCE hInst);
// Frees the libraries that activation loaded and whose "DllCanUnloadNow" answers S_OK (at once;
// a library without that entry point stays). A library whose class-object getter is running on
// some thread at that moment stays too.
QKPLAT_API void CoFreeUnusedLibraries(void);

// ---- waiting --------------------------------------------------------------------------------------
#define COWAIT_DEFAULT 0u
#define COWAIT_WAITALL 1u
#define COWAIT_ALERTABLE 2u
#define COWAIT_INPUTAVAILABLE 4u

// Waits for the handles. In a single-threaded apartment messages sent to the thread are handled
// while it waits (posted messages stay queued for the thread's own message loop); with
// COWAIT_INPUTAVAILABLE the wait also ends, with index cHandles, when the queue holds input.
// S_OK with the index of the handle (WAIT_IO_COMPLETION after an APC with COWAIT_ALERTABLE),
// RPC_S_CALLPENDING when the time ran out, RPC_E_NO_SYNC for no handles, E_INVALIDARG.
QKPLAT_API HRESULT CoWaitForMultipleHandles(DWORD dwFlags, DWORD dwTimeout, ULONG cHandles, LPHANDLE pHandles,
                                            LPDWORD lpdwindex);

// ---- task memory --------------------------------------------------------------------------------
QKPLAT_API LPVOID CoTaskMemAlloc(SIZE_T cb);
QKPLAT_API void CoTaskMemFree(LPVOID pv);

// ---- BSTR -------------------------------------------------------------------------------------------
// A BSTR points at UTF-16 text that is preceded by its length in bytes (32 bits) and followed by a
// zero character; it may hold zero characters of its own. A null BSTR counts as empty.
QKPLAT_API BSTR SysAllocString(const OLECHAR* psz);
// With a null source the text is zero-filled.
QKPLAT_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
QKPLAT_API void SysFreeString(BSTR bstrString);
QKPLAT_API UINT SysStringLen(BSTR pbstr);
QKPLAT_API UINT SysStringByteLen(BSTR bstr);

// ---- VARIANT ----------------------------------------------------------------------------------------
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_PTR = 26,
  VT_SAFEARRAY = 27,
  VT_CARRAY = 28,
  VT_USERDEFINED = 29,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_RECORD = 36,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_RESERVED = 0x8000,
  VT_TYPEMASK = 0x0FFF,
};

struct IDispatch;
struct IRecordInfo;
union CY {
  struct {
    ULONG Lo;
    LONG Hi;
  };
  LONGLONG int64;
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    BSTR* pbstrVal;
    VARIANT* pvarVal;
    PVOID byref;
    struct {
      PVOID pvRecord;
      IRecordInfo* pRecInfo;
    };
  };
};
typedef VARIANT VARIANTARG;
typedef VARIANT* LPVARIANT;
static_assert(sizeof(VARIANT) == 24 && offsetof(VARIANT, llVal) == 8);

#define V_VT(v) ((v)->vt)
#define V_BSTR(v) ((v)->bstrVal)
#define V_I4(v) ((v)->lVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)

QKPLAT_API void VariantInit(VARIANTARG* pvarg);
// Frees what the VARIANT owns (a BSTR; a reference of VT_UNKNOWN or VT_DISPATCH; nothing by
// reference) and makes it VT_EMPTY. Arrays and records are not supported: DISP_E_BADVARTYPE, as
// for any type a VARIANT cannot hold; the VARIANT is then left as it was.
QKPLAT_API HRESULT VariantClear(VARIANTARG* pvarg);

#define VARCMP_LT 0
#define VARCMP_EQ 1
#define VARCMP_GT 2
#define VARCMP_NULL 3
// Compares two BSTRs (their whole lengths) with the locale's collation and the CompareStringW
// flags; a null BSTR equals an empty one. VARCMP_LT, VARCMP_EQ or VARCMP_GT; E_INVALIDARG for
// flags the collation refuses.
QKPLAT_API HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags);

// ---- GUIDs ----------------------------------------------------------------------------------------
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case: 39 (characters written, with the
// terminator), or 0 when the buffer holds fewer than 39.
QKPLAT_API int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The braced form (hexadecimal digits of either case), or a ProgID whose "CLSID" key holds one
// (looked up like class registrations). CO_E_CLASSSTRING otherwise. A null text gives CLSID_NULL.
QKPLAT_API HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
// The braced form only; E_INVALIDARG otherwise. A null text gives IID_NULL.
QKPLAT_API HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
// A random (version 4) GUID.
QKPLAT_API HRESULT CoCreateGuid(GUID* pguid);
QKPLAT_API RPC_STATUS UuidCreate(UUID* Uuid);

// ---- stream objects -------------------------------------------------------------------------------
// A stream over a global memory block (a new moveable one when hGlobal is null) whose size is the
// block's size. Writes past the end grow the block (it may then be larger than the stream: the
// stream's size is what Stat reports). Clones share the block and its size; with
// fDeleteOnRelease the block is freed when the last stream over it is released.
QKPLAT_API HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm);
// The block of a stream made by CreateStreamOnHGlobal; E_INVALIDARG for any other stream.
QKPLAT_API HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal);
// A class id as 16 bytes in GUID order. STG_E_READFAULT when fewer bytes could be read.
QKPLAT_API HRESULT ReadClassStm(LPSTREAM pStm, CLSID* pclsid);
QKPLAT_API HRESULT WriteClassStm(LPSTREAM pStm, REFCLSID rclsid);
// A stream over a file. grfMode: STGM_READ, STGM_WRITE or STGM_READWRITE, with STGM_CREATE to
// create or truncate (share flags are accepted and ignored). Only regular files open; errors are
// Win32 errors as HRESULTs (0x80070002 for a missing file).
QKPLAT_API HRESULT SHCreateStreamOnFileW(LPCWSTR pszFile, DWORD grfMode, IStream** ppstm);

// ---- global interface table -----------------------------------------------------------------------
// Created with CoCreateInstance(CLSID_StdGlobalInterfaceTable); one table per process. A
// registration holds one reference of the interface until revoked; each Get hands out a new
// reference. Unknown cookies answer E_INVALIDARG.
struct IGlobalInterfaceTable : IUnknown {
  STDMETHOD(RegisterInterfaceInGlobal)(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) PURE;
  STDMETHOD(RevokeInterfaceFromGlobal)(DWORD dwCookie) PURE;
  STDMETHOD(GetInterfaceFromGlobal)(DWORD dwCookie, REFIID riid, void** ppv) PURE;
};
QK_IID_OF(IGlobalInterfaceTable);

// ---- automation -----------------------------------------------------------------------------------
struct ITypeInfo;
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};
static_assert(sizeof(DISPPARAMS) == 24 && sizeof(EXCEPINFO) == 64);

struct IDispatch : IUnknown {
  STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) PURE;
  STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) PURE;
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) PURE;
  STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                    VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) PURE;
};
QK_IID_OF(IDispatch);

// ---- helpers ----------------------------------------------------------------------------------------
#ifdef __cplusplus
// Holds one reference of a COM interface.
template <class T>
class QkComPtr {
 public:
  QkComPtr() = default;
  QkComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  QkComPtr(const QkComPtr& o) : QkComPtr(o.p_) {}
  QkComPtr(QkComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~QkComPtr() {
    if (p_) p_->Release();
  }
  QkComPtr& operator=(QkComPtr o) noexcept {
    T* t = p_;
    p_ = o.p_;
    o.p_ = t;
    return *this;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out arguments: releases what is held and gives the slot.
  T** put() {
    if (p_) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* detach() {
    T* t = p_;
    p_ = nullptr;
    return t;
  }

 private:
  T* p_ = nullptr;
};

namespace qkplat QKPLAT_EXPORT {

// Reads a string value (REG_SZ, or REG_EXPAND_SZ with the environment expanded) of the classes
// key `subKey` (for example "CLSID\{...}\InprocServer32") in the merged view of class
// registrations: HKEY_CURRENT_USER\Software\Classes, then HKEY_LOCAL_MACHINE\Software\Classes, then
// HKEY_CLASSES_ROOT; the first root that has a non-empty value answers. A null or empty value name
// means the key's default value.
bool QueryClassesValue(std::u16string_view subKey, const char16_t* valueName, std::u16string& value);
// The library registered for an in-process class: the default value of
// "CLSID\{...}\InprocServer32" in that merged view.
bool FindInprocServer(REFCLSID clsid, std::u16string& path);

// ---- registration helpers (for the DllRegisterServer of libraries of ours and for tests) ----
// Class registrations are written under HKEY_CLASSES_ROOT, where the system objects and the
// plug-in scans look for them.
// Writes "CLSID\{clsid}" (default value: the description, when given) and its "InprocServer32"
// (default value: the library path; "ThreadingModel": the model, when given). S_OK, or the
// registry's error as an HRESULT (nothing of the class is left behind then).
HRESULT RegisterInprocServer(REFCLSID clsid, std::u16string_view libraryPath, std::u16string_view description,
                             std::u16string_view threadingModel = u"Both");
// Removes "CLSID\{clsid}" with everything below it and the filter entry "Filter\{clsid}".
// S_OK, also when nothing was registered.
HRESULT UnregisterServer(REFCLSID clsid);
// The file of the module (shared object or executable) that holds `address`, in system syntax;
// empty when none does. A library finds its own path with the address of one of its functions.
std::u16string ModulePathOf(const void* address);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::u16string GuidToString(REFGUID guid);
// Parses exactly that form (either case); false for anything else.
bool ParseGuid(std::u16string_view text, GUID& guid);

}  // namespace qkplat
#endif
