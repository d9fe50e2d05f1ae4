// The MIDI plug-in host: the application's client, the plug-in instances in chain order, the
// events passed through them, their property pages, and connection points for notifications.
// No thread and no lock: everything runs on the caller's thread.
#include "engine/devices/qkompshost.h"

#include <cstring>
#include <new>
#include <vector>

#include "base/qklang.h"
#include "engine/devices/qkmpqueue.h"

namespace mphost {

// ---- connection points -------------------------------------------------------------------------------------
class COMPSNotifySinkCP;

// Walks the connection point's own list, not a copy of it. The counted owner keeps that list
// alive, so an enumerator stays usable after its caller has released the point.
class CEnumConnections final : public QkMPUnknown<IEnumConnections> {
 public:
  CEnumConnections(COMPSNotifySinkCP* owner, tQKLIST* list);
  ~CEnumConnections();
  STDMETHOD(Next)(ULONG n, CONNECTDATA* items, ULONG* fetched) override {
    ULONG got = 0;
    if (items) {
      // m_count holds back sinks advised after creation, while the fresh itemCount test stops the
      // read if Unadvise has shortened the list since then.
      while (got < n && m_pos < m_count && m_pos < static_cast<ULONG>(m_list->itemCount)) {
        items[got] = reinterpret_cast<CONNECTDATA*>(m_list->items)[m_pos++];
        items[got].pUnk->AddRef();
        ++got;
      }
    }
    if (fetched) *fetched = got;
    // A short batch still returns S_OK: asking for 4 with 2 left gives S_OK and fetched = 2.
    // S_FALSE means that nothing was delivered, so a caller asking for several must read fetched.
    return got ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG n) override {
    // m_pos never passes m_count, so the subtraction cannot wrap, whereas m_pos + n could. With
    // count 5, position 3 and n 0xFFFFFFFF, the test sees 2 left and stops at 5; the plain sum
    // would give 2.
    m_pos = n > m_count - m_pos ? m_count : m_pos + n;
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    m_pos = 0;
    return S_OK;
  }
  STDMETHOD(Clone)(IEnumConnections** out) override;

 private:
  COMPSNotifySinkCP* m_owner;  // counted
  // Borrowed from m_owner, whose destructor destroys it.
  tQKLIST* m_list;
  ULONG m_count, m_pos = 0;
};

// Holds the sinks for one interface id. Init must succeed before Advise, Unadvise or
// EnumConnections is called, since these use the list without a null test.
class COMPSNotifySinkCP final : public QkMPUnknown<IConnectionPoint> {
 public:
  COMPSNotifySinkCP(REFIID iid, COMPSHost* host) : m_iid(iid), m_host(host) {}
  ~COMPSNotifySinkCP() {
    // The list is null when Init failed; FindConnectionPoint then releases the half-made point.
    if (!m_connections) return;
    for (INT i = 0; i < m_connections->itemCount; ++i) At(i).pUnk->Release();
    QkList_Destroy(m_connections);
  }
  HRESULT Init() { return QkList_CreateExZ(&m_connections, sizeof(CONNECTDATA), 8, 8, QKLIST_ITEMS | QKLIST_ANYTHREAD); }
  const IID& Iid() const { return m_iid; }
  // Called by the host's destructor. Outside holders may keep the point longer than the host
  // lives, and GetConnectionPointContainer then answers E_UNEXPECTED instead of using a dead
  // pointer.
  void Orphan() { m_host = nullptr; }

  STDMETHOD(GetConnectionInterface)(IID* iid) override {
    if (!iid) return E_POINTER;
    *iid = m_iid;
    return S_OK;
  }
  STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!m_host) return E_UNEXPECTED;
    return m_host->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(out));
  }
  STDMETHOD(Advise)(IUnknown* sink, DWORD* cookie) override {
    // Cleared first, so a failed Advise leaves 0, which differs from the cookies handed out from
    // 4096 upwards.
    if (cookie) *cookie = 0;
    if (!sink || !cookie) return E_POINTER;
    IUnknown* s = nullptr;
    // Asking for m_iid proves that the sink supports this point's interface and also yields the
    // reference that the list keeps until Unadvise or destruction.
    HRESULT hr = sink->QueryInterface(m_iid, reinterpret_cast<void**>(&s));
    if (FAILED(hr)) return hr;
    CONNECTDATA c{s, m_nextCookie};
    hr = QkList_InsertList(m_connections, -1, &c, 1);
    if (FAILED(hr)) {
      // The list did not take the record, so its reference is given back here. m_nextCookie has
      // not moved, and the next Advise uses the same number.
      s->Release();
      return hr;
    }
    *cookie = m_nextCookie++;
    return S_OK;
  }
  STDMETHOD(Unadvise)(DWORD cookie) override {
    for (INT i = 0; i < m_connections->itemCount; ++i) {
      if (At(i).dwCookie != cookie) continue;
      // The pointer is saved because slot i no longer holds this record after the deletion.
      // Release comes last, as it can run the sink's own code, which should find the list already
      // updated.
      IUnknown* s = At(i).pUnk;
      QkList_DeleteList(m_connections, i, 1, FALSE);
      s->Release();
      return S_OK;
    }
    return CONNECT_E_NOCONNECTION;
  }
  STDMETHOD(EnumConnections)(IEnumConnections** out) override {
    if (!out) return E_POINTER;
    auto* e = new (std::nothrow) CEnumConnections(this, m_connections);
    if (!e) {
      *out = nullptr;
      return E_OUTOFMEMORY;
    }
    return e->QueryInterface(IID_IEnumConnections, reinterpret_cast<void**>(out));
  }

 private:
  CONNECTDATA& At(INT i) { return reinterpret_cast<CONNECTDATA*>(m_connections->items)[i]; }
  IID m_iid;
  // The host's point list holds the counted reference to this object; counting back would form a
  // cycle that keeps both alive.
  COMPSHost* m_host;  // not counted
  tQKLIST* m_connections = nullptr;
  DWORD m_nextCookie = 4096;
};

CEnumConnections::CEnumConnections(COMPSNotifySinkCP* owner, tQKLIST* list) : m_owner(owner), m_list(list) {
  m_owner->AddRef();
  m_count = static_cast<ULONG>(list->itemCount);
}
CEnumConnections::~CEnumConnections() { m_owner->Release(); }

HRESULT CEnumConnections::Clone(IEnumConnections** out) {
  if (!out) return E_POINTER;
  // The copy is made by the owner and so takes the present item count as its limit. Skip then
  // moves it to this position, or to its end if the list is now shorter.
  HRESULT hr = m_owner->EnumConnections(out);
  if (SUCCEEDED(hr)) {
    (*out)->Reset();
    (*out)->Skip(m_pos);
  }
  return hr;
}

// Works like CEnumConnections but over the host's list of points. It holds the host itself,
// because the host owns that list.
class COMPSEnumConnectionPoints final : public QkMPUnknown<IEnumConnectionPoints> {
 public:
  explicit COMPSEnumConnectionPoints(COMPSHost* host) : m_host(host) {
    m_host->AddRef();
    m_count = static_cast<ULONG>(host->Points()->itemCount);
  }
  ~COMPSEnumConnectionPoints() { m_host->Release(); }
  STDMETHOD(Next)(ULONG n, IConnectionPoint** items, ULONG* fetched) override {
    ULONG got = 0;
    tQKLIST* points = m_host->Points();
    if (items) {
      while (got < n && m_pos < m_count && m_pos < static_cast<ULONG>(points->itemCount)) {
        // The list stores COMPSNotifySinkCP pointers, read here as IConnectionPoint pointers
        // without conversion. This needs the interface to sit at the very start of the class.
        items[got] = reinterpret_cast<IConnectionPoint**>(points->items)[m_pos++];
        items[got]->AddRef();
        ++got;
      }
    }
    if (fetched) *fetched = got;
    return got ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG n) override {
    m_pos = n > m_count - m_pos ? m_count : m_pos + n;
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    m_pos = 0;
    return S_OK;
  }
  STDMETHOD(Clone)(IEnumConnectionPoints** out) override {
    if (!out) return E_POINTER;
    HRESULT hr = m_host->EnumConnectionPoints(out);
    if (SUCCEEDED(hr)) {
      (*out)->Reset();
      (*out)->Skip(m_pos);
    }
    return hr;
  }

 private:
  COMPSHost* m_host;  // counted
  ULONG m_count, m_pos = 0;
};

COMPSNotifySinkCP* PointAt(tQKLIST* points, INT i) { return reinterpret_cast<COMPSNotifySinkCP**>(points->items)[i]; }

// Gives the chain order used when AddPlugIn inserts: group 1, order 9 comes before group 2, order
// 1. Values are compared, not subtracted, so large or negative orders cannot overflow.
INT ByGroupThenOrder(ULONG_PTR, const void* a, const void* b) {
  const _ompsreginfo* ra = static_cast<const QkOMPSInstance*>(a)->reg;
  const _ompsreginfo* rb = static_cast<const QkOMPSInstance*>(b)->reg;
  const INT ga = static_cast<INT>(ra->group), gb = static_cast<INT>(rb->group);
  if (ga != gb) return ga < gb ? -1 : 1;
  return ra->order < rb->order ? -1 : ra->order > rb->order ? 1 : 0;
}

// Ignores the group. GetPropertyPages uses it with a stable sort, so instances of equal order keep
// their present sequence.
INT ByOrder(const void* a, const void* b) {
  const INT oa = static_cast<const QkOMPSInstance*>(a)->reg->order, ob = static_cast<const QkOMPSInstance*>(b)->reg->order;
  return oa < ob ? -1 : oa > ob ? 1 : 0;
}

}  // namespace mphost

using namespace mphost;

// ---- creation and destruction ---------------------------------------------------------------------------
COMPSHost::COMPSHost() = default;

// Second stage of construction, kept apart because it can fail. On failure the members made so far
// stay in place and the destructor, which tests each pointer, cleans them up.
HRESULT COMPSHost::Init() {
  HRESULT hr = QkList_CreateExZ(&m_points, sizeof(void*), 4, 4, QKLIST_ANYTHREAD);
  if (FAILED(hr)) return hr;
  m_async = new (std::nothrow) CMPAsyncOutput;
  m_events = new (std::nothrow) CMPEventList;
  m_info = new (std::nothrow) CMPClientInfo;
  m_time = new (std::nothrow) CMPTimeInfo;
  m_services = new (std::nothrow) CMPClientServices;
  if (!m_async || !m_events || !m_info || !m_time || !m_services) return E_OUTOFMEMORY;
  for (CMPServiceBase* s : std::initializer_list<CMPServiceBase*>{m_async, m_events, m_info, m_time, m_services})
    s->SetHost(this);
  return S_OK;
}

COMPSHost::~COMPSHost() {
  // The count is 0 on arrival. A plug-in or client that takes and drops a reference during its
  // Disconnect or Detach now goes 1, 2, 1; from 0 it would reach 0 again and delete the host a
  // second time.
  m_refs = 1;  // calls made while tearing down must not come back here
  // Must come before the instances are released: it disconnects the plug-ins through their
  // pointers and detaches the client.
  SetClient(nullptr, 0);
  for (INT i = 0; i < InstanceCount(); ++i) {
    QkOMPSInstance& in = Instance(i);
    if (in.filter) in.filter->Release();
    if (in.plugin) in.plugin->Release();
  }
  if (m_instances) QkList_Destroy(m_instances);
  if (m_points) {
    for (INT i = 0; i < m_points->itemCount; ++i) {
      // Orphan comes before Release because the point may survive this Release in someone else's
      // hands.
      PointAt(m_points, i)->Orphan();
      PointAt(m_points, i)->Release();
    }
    QkList_Destroy(m_points);
  }
  // Modules are unloaded after the instances are released, since a plug-in's Release may run code
  // that lives in one of them.
  if (m_libraries) {
    for (INT i = 0; i < m_libraries->itemCount; ++i)
      FreeLibrary(reinterpret_cast<QkOMPSLibrary*>(m_libraries->items)[i].module);
    QkList_Destroy(m_libraries);
  }
  // QueryInterface hands these helpers out, so outside references may outlast the host. Their back
  // pointers are cleared before the host's own reference is dropped.
  if (m_async) m_async->SetHost(nullptr), m_async->SetClient(nullptr), m_async->Release();
  if (m_events) m_events->SetHost(nullptr), m_events->Release();
  if (m_info) m_info->SetHost(nullptr), m_info->Release();
  if (m_time) m_time->SetHost(nullptr), m_time->Release();
  if (m_services) m_services->SetHost(nullptr), m_services->SetClient(nullptr), m_services->Release();
}

ULONG COMPSHost::Release() {
  // The count is copied because m_refs no longer exists once the object is deleted.
  ULONG n = --m_refs;
  if (!n) delete this;
  return n;
}

QK_API HRESULT QkOMPS_CreateOMPSHost(IOMPSHost** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* host = new (std::nothrow) COMPSHost;
  if (!host) return E_OUTOFMEMORY;
  // A temporary reference that covers Init and QueryInterface. The Release at the end drops it: on
  // success the caller's reference keeps the host alive, on failure the half-built host is
  // destroyed.
  host->AddRef();
  HRESULT hr = host->Init();
  if (SUCCEEDED(hr)) hr = host->QueryInterface(IID_IOMPSHost, reinterpret_cast<void**>(out));
  host->Release();
  return hr;
}

HRESULT COMPSHost::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_IOMPSHost || riid == IID_IConnectionPointContainer) {
    *out = static_cast<IOMPSHost*>(this);
    AddRef();
    return S_OK;
  }
  // The helper pointers are used untested, so these ids need a host whose Init has succeeded.
  if (riid == IID_IMPEventList) return m_events->QueryInterface(riid, out);
  if (riid == IID_IMPClientInfo) return m_info->QueryInterface(riid, out);
  if (riid == IID_IMPTimeInfo) return m_time->QueryInterface(riid, out);
  if (riid == IID_IMPClientServices) return m_services->QueryInterface(riid, out);
  // Other interfaces are passed on to the current client, so the answer for the same id can change
  // after SetClient.
  if (m_client) return m_client->QueryInterface(riid, out);
  return E_NOINTERFACE;
}

// ---- connection points ------------------------------------------------------------------------------------
HRESULT COMPSHost::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  auto* e = new (std::nothrow) COMPSEnumConnectionPoints(this);
  if (!e) {
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
  return e->QueryInterface(IID_IEnumConnectionPoints, reinterpret_cast<void**>(out));
}

HRESULT COMPSHost::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A point is made the first time its id is asked for and then reused, so the list holds one per
  // id. An id seen for the first time is not an error.
  for (INT i = 0; i < m_points->itemCount; ++i) {
    if (PointAt(m_points, i)->Iid() == riid) return PointAt(m_points, i)->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(out));
  }
  auto* cp = new (std::nothrow) COMPSNotifySinkCP(riid, this);
  if (!cp) return E_OUTOFMEMORY;
  // This reference belongs to m_points; the caller gets a separate one from the QueryInterface at
  // the end. If Init or the insertion fails, releasing it destroys the point.
  cp->AddRef();
  HRESULT hr = cp->Init();
  if (SUCCEEDED(hr)) hr = QkList_InsertList(m_points, -1, &cp, 1);
  if (FAILED(hr)) {
    cp->Release();
    return hr;
  }
  return cp->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(out));
}

// Calls the sinks in list order and returns S_OK if at least one answered S_OK. A failing sink
// ends the walk without changing that result: with answers S_OK, E_FAIL, the third sink is not
// called and Fire still returns S_OK.
HRESULT COMPSHost::Fire(REFIID sinkIid, ULONG_PTR value) {
  IConnectionPoint* cp = nullptr;
  HRESULT hr = FindConnectionPoint(sinkIid, &cp);
  if (hr == CONNECT_E_NOCONNECTION) return S_FALSE;
  if (FAILED(hr)) return hr;
  IEnumConnections* e = nullptr;
  hr = cp->EnumConnections(&e);
  // The enumerator holds its own reference to the point, so this one can go before the walk
  // starts.
  cp->Release();
  if (FAILED(hr)) return S_FALSE;
  bool any = false;
  CONNECTDATA c{};
  while (e->Next(1, &c, nullptr) == S_OK) {
    // Both sink interfaces have Notify in the same slot.
    IMPNotifySink* sink = nullptr;
    HRESULT n = S_OK;
    if (SUCCEEDED(c.pUnk->QueryInterface(sinkIid, reinterpret_cast<void**>(&sink))) && sink) {
      n = sink->Notify(value);
      if (n == S_OK) any = true;
      sink->Release();
    }
    // Balances the AddRef made by Next. It comes before the failure test so that leaving the loop
    // early leaks nothing.
    c.pUnk->Release();
    if (FAILED(n)) break;
  }
  e->Release();
  return any ? S_OK : S_FALSE;
}

HRESULT COMPSHost::FireNotifySink2(ULONG_PTR value) { return Fire(IID_IMPNotifySink2, value); }
HRESULT COMPSHost::FireNotifySink(ULONG_PTR value) { return Fire(IID_IMPNotifySink, value); }

// ---- the client -------------------------------------------------------------------------------------------
void COMPSHost::DisconnectAll() {
  for (INT i = 0; i < InstanceCount(); ++i) {
    QkOMPSInstance& in = Instance(i);
    if (!in.connected) continue;
    // Cleared before the call, so a plug-in that comes back into the host from Disconnect is not
    // disconnected twice.
    in.connected = 0;
    in.plugin->Disconnect();
  }
}

// Changes the client in a fixed order: disconnect the plug-ins, detach the old client, attach the
// new one, then connect each instance again with a fresh copy of the mask. A null client stops
// after the detaching.
HRESULT COMPSHost::SetClient(IOMPSClient* client, DWORD mask) {
  m_mask = mask;
  DisconnectAll();
  if (m_client) {
    m_services->SetClient(nullptr);
    m_async->SetClient(nullptr);
    IOMPSClient* old = m_client;
    // Emptied before Detach, so calls the old client makes back into the host already find no
    // client.
    m_client = nullptr;
    old->Detach(this);
    old->Release();
  }
  if (!client) return S_OK;
  // Attach comes before the pointer is stored and counted, so a client that refuses leaves the
  // host with none and nothing to undo.
  HRESULT hr = client->Attach(this);
  if (FAILED(hr)) return hr;
  client->AddRef();
  m_client = client;
  m_services->SetClient(client);
  m_async->SetClient(client);
  for (INT i = 0; i < InstanceCount(); ++i) {
    QkOMPSInstance& in = Instance(i);
    in.mask = m_mask;
    // Connect runs plug-in code that may add or remove instances and so move the list's storage.
    // It therefore gets a local mask, not an address inside the list, and results are written back
    // only if slot i still holds the same plug-in.
    IMPPlugIn* plugin = in.plugin;
    DWORD m = in.mask;
    hr = plugin->Connect(this, m_async, 1, 0, &m);
    if (i < InstanceCount() && Instance(i).plugin == plugin) Instance(i).mask = m;
    if (FAILED(hr)) {
      DisconnectAll();
      m_services->SetClient(nullptr);
      return hr;
    }
    if (i < InstanceCount() && Instance(i).plugin == plugin) Instance(i).connected = 1;
  }
  return hr;
}

HRESULT COMPSHost::GetClient(IOMPSClient** client, DWORD* mask) {
  HRESULT hr = E_NOINTERFACE;
  if (client) {
    *client = nullptr;
    if (m_client) hr = m_client->QueryInterface(IID_IOMPSClient, reinterpret_cast<void**>(client));
  }
  // The mask is delivered even when client is null and the call returns E_POINTER.
  if (mask) *mask = m_mask;
  return client ? hr : E_POINTER;
}

// ---- plug-in instances -------------------------------------------------------------------------------------
HRESULT COMPSHost::AddPlugIn(_ompsreginfo* reg) {
  if (!reg) return E_POINTER;
  // The list is made with the first plug-in, so it stays null in a host that never had one.
  if (!m_instances) {
    HRESULT hr = QkList_CreateExZ(&m_instances, sizeof(QkOMPSInstance), 8, 8, QKLIST_ITEMS | QKLIST_ANYTHREAD);
    if (FAILED(hr)) return hr;
  }
  IMPPlugIn* plugin = nullptr;
  HRESULT hr;
  // A factory function in the registration takes precedence over its class id; with neither, the
  // call fails with E_UNEXPECTED.
  if (reg->createObject) {
    IUnknown* object = nullptr;
    hr = reg->createObject(&object);
    if (SUCCEEDED(hr) && !object) hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) {
      hr = object->QueryInterface(IID_IMPPlugIn, reinterpret_cast<void**>(&plugin));
      object->Release();
    }
  } else if (reg->clsid != GUID_NULL) {
    // In-process only, and only from a server in the plug-in folder.
    hr = QkOMPS_ServerTrusted(reg->clsid)
             ? CoCreateInstance(reg->clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMPPlugIn, reinterpret_cast<void**>(&plugin))
             : E_ACCESSDENIED;
  } else {
    hr = E_UNEXPECTED;
  }
  if (FAILED(hr)) return hr;
  if (!plugin) return E_UNEXPECTED;
  IQkPlugInLanguage* language = nullptr;
  // Optional interface. The language is set before Connect, so the plug-in already knows it when
  // it starts work.
  if (SUCCEEDED(plugin->QueryInterface(IID_IQkPlugInLanguage, reinterpret_cast<void**>(&language))) && language) {
    language->SetLCID(QkLang_GetLCID(qk::KernelLang()));
    language->Release();
  }
  // The record takes over the creation reference in plugin. From here on, each failure path has to
  // release it.
  QkOMPSInstance in{reg->clsid, plugin, nullptr, 0, 0, reg};
  if (m_client) {
    in.mask = m_mask;
    // The plug-in may change the mask through this pointer; ProcessEvents later tests the value it
    // leaves.
    hr = plugin->Connect(this, m_async, 1, 0, &in.mask);
    if (FAILED(hr)) {
      plugin->Release();
      return hr;
    }
    // S_OK alone counts as connected. After another success code the instance joins the list
    // unmarked, so DisconnectAll passes over it and GetPropertyPages leaves out its pages.
    in.connected = hr == S_OK;
  }
  // A plug-in without an event filter is valid; the null pointer makes ProcessEvents and
  // NotifyPlugIns pass over it.
  if (FAILED(plugin->QueryInterface(IID_IMPEventFilter, reinterpret_cast<void**>(&in.filter)))) in.filter = nullptr;
  // Looked up after Connect, because plug-in code run there may have changed the list and made an
  // earlier index stale.
  INT at = QkList_FindSortedInsertIndexRange(m_instances, &in, 0, -1, ByGroupThenOrder);
  hr = at < 0 ? E_FAIL : QkList_InsertList(m_instances, at, &in, 1);
  if (FAILED(hr)) {
    if (in.connected) plugin->Disconnect();
    if (in.filter) in.filter->Release();
    plugin->Release();
    return hr;
  }
  // Keeps GetPropertyPages from making a second instance for the same registration.
  reg->instantiated = 1;
  return S_OK;
}

HRESULT COMPSHost::RemovePlugIn(_ompsreginfo* reg) {
  if (!reg || !m_instances) return S_FALSE;
  for (INT i = 0; i < InstanceCount(); ++i) {
    // A copy, not a reference: the calls below run plug-in code that may move or shorten the list.
    QkOMPSInstance in = Instance(i);
    // Registrations are compared by value, so reg may be a different object from the one in the
    // record. That is why the instantiated flag is cleared on both.
    if (!(*in.reg == *reg)) continue;
    if (in.connected) in.plugin->Disconnect();
    in.reg->instantiated = 0;
    if (in.filter) in.filter->Release();
    in.plugin->Release();
    HRESULT hr = E_FAIL;
    // A plug-in's calls above may have changed the list: remove the record that is still ours.
    for (INT j = 0; j < InstanceCount(); ++j)
      if (Instance(j).plugin == in.plugin && Instance(j).reg == in.reg) {
        hr = QkList_DeleteList(m_instances, j, 1, FALSE);
        break;
      }
    if (SUCCEEDED(hr)) reg->instantiated = 0;
    return hr;
  }
  return S_FALSE;
}

DWORD COMPSHost::GetPlugInCount() { return static_cast<DWORD>(InstanceCount()); }

HRESULT COMPSHost::GetPlugIn(INT index, IUnknown** plugin, CLSID* clsid) {
  if (plugin) *plugin = nullptr;
  if (clsid) *clsid = GUID_NULL;
  if (index < 0 || index >= InstanceCount()) return S_FALSE;
  if (clsid) *clsid = Instance(index).clsid;
  // A caller may ask for the class id alone: clsid is then filled in although the result is
  // S_FALSE, the same code as for a bad index.
  if (!plugin) return S_FALSE;
  return Instance(index).plugin->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(plugin));
}

HRESULT COMPSHost::GetPlugInObject(_ompsreginfo* reg, IUnknown** object) {
  if (!m_instances) return E_UNEXPECTED;
  if (!reg || !object) return E_POINTER;
  *object = nullptr;
  // Matches by address, unlike RemovePlugIn: an equal copy of the registration is not found here.
  for (INT i = 0; i < InstanceCount(); ++i)
    if (Instance(i).reg == reg) return Instance(i).plugin->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
  return S_FALSE;
}

HRESULT COMPSHost::CreateEventQueue(IQkOMPSEventQueue** queue, DWORD options) {
  return OPT_CreateEventQueue(queue, options);
}

// ---- events ---------------------------------------------------------------------------------------------------
HRESULT COMPSHost::ProcessEvents(IMPEventQueue* queue, const QKMPRANGE* range) {
  // Runs the filters in list order on one queue. If the queue also offers IQkOMPSEventQueue, each
  // later filter gets the range as the queue reports it after the previous one; otherwise they
  // share the one copied range.
  if (!queue || !range) return E_POINTER;
  IQkOMPSEventQueue* own = nullptr;
  if (FAILED(queue->QueryInterface(IID_IQkOMPSEventQueue, reinterpret_cast<void**>(&own)))) own = nullptr;
  if (own && !(range->kindMask & 0x50)) own->SortEvents();
  // Filters and GetRange work on this copy, so the caller's range stays as it was.
  QKMPRANGE copy = *range;
  HRESULT hr = S_OK;
  for (INT i = 0; i < InstanceCount(); ++i) {
    IMPEventFilter* filter = Instance(i).filter;
    // A filter runs if its mask shares at least one bit with the range: mask 3 with kindMask 4
    // gives 0 and is passed over, with kindMask 6 it gives 2 and runs.
    if (!filter || !(Instance(i).mask & copy.kindMask)) continue;
    // Keeps the filter alive if its plug-in is removed from the list during Process.
    filter->AddRef();
    hr = filter->Process(queue, &copy);
    filter->Release();
    if (FAILED(hr)) break;
    if (own) {
      own->ClearFlags(2 | 4);
      own->GetRange(&copy);
      // GetRange refills the whole structure, so the caller's kindMask is put back; it decides
      // which of the remaining filters run.
      copy.kindMask = range->kindMask;
    }
  }
  if (own) {
    // hr comes from the last filter that ran, or is S_OK if none did. Any other code, S_FALSE
    // included, leaves the queue unsorted here.
    if (hr == S_OK) own->SortEvents();
    own->Release();
  }
  return hr;
}

HRESULT COMPSHost::NotifyPlugIns(DWORD value) {
  HRESULT hr = S_OK;
  for (INT i = 0; i < InstanceCount(); ++i) {
    IMPEventFilter* filter = Instance(i).filter;
    if (!filter) continue;
    // The first failure ends the round, and filters further down the list are not told. The masks
    // play no part.
    hr = filter->Notify(value);
    if (FAILED(hr)) return hr;
  }
  return hr;
}

// ---- property pages -------------------------------------------------------------------------------------------
void COMPSHost::ReleasePages(QKOMPSPAGE* pages, DWORD count) {
  // Also accepts partly filled entries: unset fields are zero, CoTaskMemFree ignores null, and the
  // object pointers are tested.
  for (DWORD i = 0; i < count; ++i) {
    QKOMPSPAGE& p = pages[i];
    CoTaskMemFree(p.info.pszTitle);
    CoTaskMemFree(p.info.pszDocString);
    CoTaskMemFree(p.info.pszHelpFile);
    if (p.pageObject) {
      // The page lets go of its plug-in and site before Release, since it may stay alive if
      // someone else still holds it.
      p.pageObject->SetObjects(0, nullptr);
      p.pageObject->SetPageSite(nullptr);
      p.pageObject->Release();
    }
    if (p.object) p.object->Release();
  }
  CoTaskMemFree(pages);
}

// Works in stages: make missing plug-ins, collect page ids from plug-ins and client, fill a table,
// then create and set up the page objects. On success the caller owns the table and hands it back
// through FreePropertyPages with the same group, which also removes the temporary plug-ins.
HRESULT COMPSHost::GetPropertyPages(QKOMPSPAGE** out, DWORD* outCount, IPropertyPageSite* site, DWORD group) {
  if (!out || !outCount) return E_POINTER;
  *out = nullptr;
  *outCount = 0;
  if (!m_client) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  _ompsreginfo* r = nullptr;
  // The client's plug-ins of the group that are not instantiated yet are made for their pages.
  for (DWORD i = 0; i < 0x10000 && (hr = m_client->GetRegistration(i, &r)) == S_OK; ++i, r = nullptr) {
    if (!r || r->instantiated || r->hidden || r->group != group) continue;
    // The result is not tested: a plug-in that cannot be made simply contributes no pages.
    AddPlugIn(r);
    r->temporary = (r->type & kOMPSKeepPageInstance) ? 0 : 1;
  }
  if (FAILED(hr)) return hr;
  // Tested again because AddPlugIn runs plug-in code, which may have changed the client meanwhile.
  if (!m_client) return E_UNEXPECTED;
  if (!m_instances) return hr;
  // Must come before the collection below, which remembers instances by index; sorting later would
  // make those indices point to other plug-ins.
  QkMP_StableSort(m_instances->items, static_cast<SIZE_T>(InstanceCount()), sizeof(QkOMPSInstance), ByOrder);

  struct Pages {
    INT instance;
    CAUUID ids;
  };
  std::vector<Pages> found;
  auto freeFound = [&found]() {
    for (auto& f : found) CoTaskMemFree(f.ids.pElems);
  };
  // 64 bits wide, so the sum cannot wrap before the limit is tested: two counts of 0x80000000
  // would add up to 0 in 32 bits.
  ULONGLONG count = 0;
  for (INT i = 0; i < InstanceCount(); ++i) {
    QkOMPSInstance& in = Instance(i);
    if (!in.connected || in.reg->hidden || in.reg->group != group) continue;
    ISpecifyPropertyPages* pages = nullptr;
    if (FAILED(in.plugin->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages))) || !pages) continue;
    CAUUID ids{};
    if (SUCCEEDED(pages->GetPages(&ids))) {
      if (ids.cElems && ids.pElems) {
        // The id array now belongs to found, and freeFound releases it on every way out below.
        found.push_back({i, ids});
        count += ids.cElems;
      } else {
        CoTaskMemFree(ids.pElems);
      }
    }
    pages->Release();
  }
  CAUUID clientIds{};
  HRESULT clientHr = m_client->GetPages(&clientIds);
  if (FAILED(clientHr)) {
    freeFound();
    return clientHr;
  }
  if (clientHr == S_OK && clientIds.pElems)
    count += clientIds.cElems;
  else
    clientIds.cElems = 0;
  if (!count || count > 0xFFFFu) {
    freeFound();
    CoTaskMemFree(clientIds.pElems);
    return count ? E_OUTOFMEMORY : clientHr;
  }
  auto* pages = static_cast<QKOMPSPAGE*>(CoTaskMemAlloc(sizeof(QKOMPSPAGE) * count));
  if (!pages) {
    freeFound();
    CoTaskMemFree(clientIds.pElems);
    return E_OUTOFMEMORY;
  }
  // ReleasePages relies on the zeros if a later step fails, and client entries rely on them for a
  // null createPage.
  memset(pages, 0, sizeof(QKOMPSPAGE) * count);
  DWORD n = 0;
  hr = S_OK;
  for (auto& f : found) {
    QkOMPSInstance& in = Instance(f.instance);
    for (ULONG k = 0; k < f.ids.cElems && SUCCEEDED(hr); ++k) {
      QKOMPSPAGE& p = pages[n];
      p.info.cb = sizeof(PROPPAGEINFO);
      hr = in.plugin->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&p.object));
      if (FAILED(hr)) break;
      // Counted as soon as the entry holds a reference, so after a failure n covers exactly the
      // entries that ReleasePages must clean.
      ++n;
      p.reg = in.reg;
      p.instance = static_cast<DWORD>(f.instance);
      p.page = k;
      p.pageClsid = f.ids.pElems[k];
      p.createPage = in.reg->createPage;
      IQkOPTPageProvider* provider = nullptr;
      // A null class id marks a page that the plug-in may supply itself. If the provider gives
      // none, pageObject stays null and the creation pass below tries instead.
      if (p.pageClsid == GUID_NULL &&
          SUCCEEDED(in.plugin->QueryInterface(IID_IQkOPTPageProvider, reinterpret_cast<void**>(&provider))) && provider) {
        provider->GetPage(k, &p.pageObject);
        provider->Release();
      }
    }
  }
  for (ULONG k = 0; k < clientIds.cElems && SUCCEEDED(hr); ++k) {
    QKOMPSPAGE& p = pages[n];
    p.info.cb = sizeof(PROPPAGEINFO);
    hr = m_client->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&p.object));
    if (FAILED(hr)) break;
    // Here page is the position in the whole table, while for plug-ins it counts within their own
    // list. Two pages from one plug-in and one from the client get 0, 1 and 2.
    p.page = n;
    p.pageClsid = clientIds.pElems[k];
    ++n;
  }
  freeFound();
  CoTaskMemFree(clientIds.pElems);
  if (FAILED(hr)) {
    ReleasePages(pages, n);
    return hr;
  }
  for (DWORD i = 0; i < n && SUCCEEDED(hr); ++i) {
    QKOMPSPAGE& p = pages[i];
    // Pages already supplied by a provider skip creation but still get their site and object
    // below.
    if (!p.pageObject) {
      if (p.createPage) {
        hr = p.createPage(p.pageClsid, &p.pageObject);
      } else {
        hr = QkOMPS_ServerTrusted(p.pageClsid)
                 ? CoCreateInstance(p.pageClsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                    IID_IPropertyPage, reinterpret_cast<void**>(&p.pageObject))
                 : E_ACCESSDENIED;
      }
      if (SUCCEEDED(hr) && !p.pageObject) hr = E_UNEXPECTED;
      if (FAILED(hr)) break;
    }
    // The page gets its site and then its object before GetPageInfo, so it can take both into
    // account when it describes itself.
    hr = p.pageObject->SetPageSite(site);
    if (SUCCEEDED(hr)) hr = p.pageObject->SetObjects(1, &p.object);
    if (SUCCEEDED(hr)) {
      p.info.cb = sizeof(PROPPAGEINFO);
      hr = p.pageObject->GetPageInfo(&p.info);
    }
  }
  if (FAILED(hr)) {
    // Entries the loop did not reach have no page object yet, which ReleasePages allows for. This
    // call also removes the temporary plug-ins, and the caller's outputs stay null and 0.
    FreePropertyPages(group, pages, n);
    return hr;
  }
  *out = pages;
  *outCount = n;
  return hr;
}

HRESULT COMPSHost::FreePropertyPages(DWORD group, QKOMPSPAGE* pages, DWORD count) {
  if (!pages || !count) return S_OK;
  ReleasePages(pages, count);
  // The plug-ins made only for their pages go again.
  std::vector<_ompsreginfo*> made;
  for (INT i = 0; i < InstanceCount(); ++i) {
    const QkOMPSInstance& in = Instance(i);
    // Registrations are gathered first and removed afterwards, because RemovePlugIn shortens the
    // list that this loop is walking.
    if (in.connected && in.reg->group == group && in.reg->temporary) made.push_back(in.reg);
  }
  for (_ompsreginfo* r : made) RemovePlugIn(r);
  return S_OK;
}
