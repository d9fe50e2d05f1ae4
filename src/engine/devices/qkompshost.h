// The MIDI plug-in host and its service objects (inside the library).
#pragma once

#include <atomic>

#include "engine/devices/qkomps.h"

class COMPSHost;

// What the five service objects share: a reference count and the host they serve. The host
// holds one reference to each and cuts the link when it goes, so that a plug-in that keeps a
// service object past the host gets E_UNEXPECTED instead of reaching freed memory.
class CMPServiceBase {
 public:
  void SetHost(COMPSHost* host) { m_host = host; }
  // The services that keep their own client reference: null releases it.
  void SetClient(IOMPSClient* client);
  virtual ~CMPServiceBase();

 protected:
  IOMPSClient* HostClient() const;
  HRESULT HostQuery(REFIID riid, void** out) const;
  std::atomic<ULONG> m_refs{1};
  COMPSHost* m_host = nullptr;
  IOMPSClient* m_client = nullptr;  // counted; CMPClientServices and CMPAsyncOutput only
};

#define QK_MP_SERVICE_UNKNOWN                                     \
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;    \
  STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }       \
  STDMETHOD_(ULONG, Release)() override {                         \
    ULONG n = --m_refs;                                           \
    if (!n) delete this;                                          \
    return n;                                                     \
  }
#define QK_MP_PASS_IMPL(name) \
  STDMETHOD(name)(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) override

class CMPEventList final : public IMPEventList, public CMPServiceBase {
 public:
  QK_MP_SERVICE_UNKNOWN
  QK_MP_PASS_IMPL(Op0);
  QK_MP_PASS_IMPL(Op1);
  QK_MP_PASS_IMPL(Op2);
  QK_MP_PASS_IMPL(Op3);
  QK_MP_PASS_IMPL(Op4);
  QK_MP_PASS_IMPL(Op5);
  QK_MP_PASS_IMPL(Op6);
  QK_MP_PASS_IMPL(Op7);
  QK_MP_PASS_IMPL(Op8);
  QK_MP_PASS_IMPL(Op9);
  QK_MP_PASS_IMPL(Op10);
  QK_MP_PASS_IMPL(Op11);
  QK_MP_PASS_IMPL(Op12);
  QK_MP_PASS_IMPL(Op13);
};

class CMPClientInfo final : public IMPClientInfo, public CMPServiceBase {
 public:
  QK_MP_SERVICE_UNKNOWN
  STDMETHOD(GetInfoString)(LPWSTR* text, void* argument) override;
  STDMETHOD(GetStrings)(LPWSTR* first, LPWSTR* second) override;
  STDMETHOD(GetParam)(REFGUID id, ULONG_PTR a, ULONG_PTR b, DWORD size, void* buffer) override;
  STDMETHOD(SetParam)(REFGUID id, ULONG_PTR a, DWORD size, void* buffer) override;
};

class CMPTimeInfo final : public IMPTimeInfo, public CMPServiceBase {
 public:
  QK_MP_SERVICE_UNKNOWN
  QK_MP_PASS_IMPL(Op0);
  QK_MP_PASS_IMPL(Op1);
  QK_MP_PASS_IMPL(Op2);
  QK_MP_PASS_IMPL(Op3);
};

class CMPClientServices final : public IMPClientServices, public CMPServiceBase {
 public:
  QK_MP_SERVICE_UNKNOWN
  QK_MP_PASS_IMPL(Op0);
  STDMETHOD(GetString)(ULONG_PTR a, ULONG_PTR b, LPWSTR* text) override;
  QK_MP_PASS_IMPL(Op2);
  STDMETHOD(Reserved6)() override { return E_NOTIMPL; }
};

class CMPAsyncOutput final : public IMPAsyncOutput, public CMPServiceBase {
 public:
  QK_MP_SERVICE_UNKNOWN
  QK_MP_PASS_IMPL(Output);
};

// One added plug-in.
struct QkOMPSInstance {
  CLSID clsid;
  IMPPlugIn* plugin;       // counted
  IMPEventFilter* filter;  // counted or null
  DWORD mask;
  DWORD connected;
  _ompsreginfo* reg;  // the caller's record
};

// A loaded plug-in library: its registration and module.
struct QkOMPSLibrary {
  _ompsreginfo reg;
  HMODULE module;
};

class COMPSHost final : public IOMPSHost {
 public:
  COMPSHost();
  ~COMPSHost();
  HRESULT Init();

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** out) override;
  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** out) override;
  STDMETHOD(SetUserValue)(DWORD value) override {
    m_user = value;
    return S_OK;
  }
  STDMETHOD_(DWORD, GetUserValue)() override { return m_user; }
  STDMETHOD(ScanPlugInFolder)(LPCWSTR folder) override;
  STDMETHOD(GetPlugInInfo)(_ompsreginfo* reg) override;
  STDMETHOD(BuildPlugInLists)(QKOMPSLISTS* lists, DWORD type, DWORD mask) override;
  STDMETHOD(SetClient)(IOMPSClient* client, DWORD mask) override;
  STDMETHOD(GetClient)(IOMPSClient** client, DWORD* mask) override;
  STDMETHOD(AddPlugIn)(_ompsreginfo* reg) override;
  STDMETHOD(RemovePlugIn)(_ompsreginfo* reg) override;
  STDMETHOD_(DWORD, GetPlugInCount)() override;
  STDMETHOD(GetPlugIn)(INT index, IUnknown** plugin, CLSID* clsid) override;
  STDMETHOD(GetPlugInObject)(_ompsreginfo* reg, IUnknown** object) override;
  STDMETHOD(GetPropertyPages)(QKOMPSPAGE** pages, DWORD* count, IPropertyPageSite* site, DWORD group) override;
  STDMETHOD(FreePropertyPages)(DWORD group, QKOMPSPAGE* pages, DWORD count) override;
  STDMETHOD(CreateEventQueue)(IQkOMPSEventQueue** queue, DWORD options) override;
  STDMETHOD(ProcessEvents)(IMPEventQueue* queue, const QKMPRANGE* range) override;
  STDMETHOD(NotifyPlugIns)(DWORD value) override;
  STDMETHOD(FireNotifySink2)(ULONG_PTR value) override;
  STDMETHOD(FireNotifySink)(ULONG_PTR value) override;

  IOMPSClient* Client() const { return m_client; }
  tQKLIST* Points() const { return m_points; }

 private:
  INT InstanceCount() const { return m_instances ? m_instances->itemCount : 0; }
  QkOMPSInstance& Instance(INT i) { return reinterpret_cast<QkOMPSInstance*>(m_instances->items)[i]; }
  void DisconnectAll();
  HRESULT Fire(REFIID sink, ULONG_PTR value);
  static void ReleasePages(QKOMPSPAGE* pages, DWORD count);

  std::atomic<ULONG> m_refs{0};
  DWORD m_user = 0;
  DWORD m_mask = 0;
  IOMPSClient* m_client = nullptr;
  CMPAsyncOutput* m_async = nullptr;
  CMPEventList* m_events = nullptr;
  CMPClientInfo* m_info = nullptr;
  CMPTimeInfo* m_time = nullptr;
  CMPClientServices* m_services = nullptr;
  tQKLIST* m_points = nullptr;     // COMPSNotifySinkCP*, counted
  tQKLIST* m_instances = nullptr;  // QkOMPSInstance
  tQKLIST* m_libraries = nullptr;  // QkOMPSLibrary
  DWORD m_folderMode = 0;
};
