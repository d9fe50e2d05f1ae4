// The service objects of the MIDI plug-in host: each passes a plug-in's calls on to the
// application's client interface by a fixed mapping of operations to client slots.
#include <cstring>

#include "engine/devices/qkompshost.h"

namespace mpservices {

// A task-allocator copy of a client's text, measured up to its terminator within `chars`.
LPWSTR CopyText(const WCHAR* text, DWORD chars) {
  DWORD n = 0;
  while (n < chars && text[n]) ++n;
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
  if (!out) return nullptr;
  memcpy(out, text, n * sizeof(WCHAR));
  out[n] = 0;
  return out;
}

// The parameter ids of the client-information family: the same GUID but for the last hex digit
// of the first group. The digit, or -1 outside the family.
int FamilyDigit(REFGUID id) {
  GUID base = QK_MPPARAM_D0;
  base.Data1 = id.Data1;
  if (base != id || (id.Data1 & ~0xFu) != (QK_MPPARAM_D0.Data1 & ~0xFu)) return -1;
  return static_cast<int>(id.Data1 & 0xF);
}

}  // namespace mpservices

using namespace mpservices;

CMPServiceBase::~CMPServiceBase() {
  if (m_client) m_client->Release();
}

void CMPServiceBase::SetClient(IOMPSClient* client) {
  if (client) client->AddRef();
  if (m_client) m_client->Release();
  m_client = client;
}

IOMPSClient* CMPServiceBase::HostClient() const { return m_host ? m_host->Client() : nullptr; }

HRESULT CMPServiceBase::HostQuery(REFIID riid, void** out) const {
  if (!m_host) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  return m_host->QueryInterface(riid, out);
}

#define QK_MP_SERVICE_QI(cls, itf)                         \
  HRESULT cls::QueryInterface(REFIID riid, void** out) {   \
    if (!out) return E_POINTER;                            \
    if (riid == IID_IUnknown || riid == IID_##itf) {       \
      *out = static_cast<itf*>(this);                      \
      AddRef();                                            \
      return S_OK;                                         \
    }                                                      \
    return HostQuery(riid, out);                           \
  }
QK_MP_SERVICE_QI(CMPEventList, IMPEventList)
QK_MP_SERVICE_QI(CMPClientInfo, IMPClientInfo)
QK_MP_SERVICE_QI(CMPTimeInfo, IMPTimeInfo)
QK_MP_SERVICE_QI(CMPClientServices, IMPClientServices)

HRESULT CMPAsyncOutput::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMPAsyncOutput) {
    *out = static_cast<IMPAsyncOutput*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// Operations passed on whole to a client slot.
#define QK_MP_FORWARD(cls, op, client, slot)                                                   \
  HRESULT cls::op(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) {           \
    IOMPSClient* cl = client;                                                                  \
    return cl ? cl->slot(a, b, c, d, e) : E_UNEXPECTED;                                        \
  }
QK_MP_FORWARD(CMPEventList, Op0, HostClient(), EventList0)
QK_MP_FORWARD(CMPEventList, Op1, HostClient(), EventList1)
QK_MP_FORWARD(CMPEventList, Op2, HostClient(), EventList2)
QK_MP_FORWARD(CMPEventList, Op3, HostClient(), EventList3)
QK_MP_FORWARD(CMPEventList, Op4, HostClient(), EventList4)
QK_MP_FORWARD(CMPEventList, Op5, HostClient(), EventList5)
QK_MP_FORWARD(CMPEventList, Op6, HostClient(), EventList6)
QK_MP_FORWARD(CMPEventList, Op7, HostClient(), EventList7)
QK_MP_FORWARD(CMPEventList, Op8, HostClient(), EventList8)
QK_MP_FORWARD(CMPEventList, Op9, HostClient(), EventList9)
QK_MP_FORWARD(CMPEventList, Op10, HostClient(), EventList10)
QK_MP_FORWARD(CMPEventList, Op11, HostClient(), EventList11)
QK_MP_FORWARD(CMPEventList, Op12, HostClient(), EventList12)
QK_MP_FORWARD(CMPEventList, Op13, HostClient(), EventList13)
QK_MP_FORWARD(CMPTimeInfo, Op0, HostClient(), Time0)
QK_MP_FORWARD(CMPTimeInfo, Op1, HostClient(), Time1)
QK_MP_FORWARD(CMPTimeInfo, Op2, HostClient(), Time2)
QK_MP_FORWARD(CMPTimeInfo, Op3, HostClient(), Time3)
QK_MP_FORWARD(CMPClientServices, Op0, m_client, Service0)
QK_MP_FORWARD(CMPClientServices, Op2, m_client, Service2)
QK_MP_FORWARD(CMPAsyncOutput, Output, m_client, AsyncOutput)

HRESULT CMPClientInfo::GetInfoString(LPWSTR* text, void* argument) {
  if (!text || !argument) return E_POINTER;
  *text = nullptr;
  IOMPSClient* client = HostClient();
  if (!client) return E_UNEXPECTED;
  WCHAR buffer[261] = {};
  HRESULT hr = client->GetInfoString(buffer, 260, argument);
  if (FAILED(hr)) return hr;
  *text = CopyText(buffer, 260);
  return *text ? hr : E_OUTOFMEMORY;
}

HRESULT CMPClientInfo::GetStrings(LPWSTR* first, LPWSTR* second) {
  if (!first || !second) return E_POINTER;
  *first = *second = nullptr;
  IOMPSClient* client = HostClient();
  WCHAR a[261] = {}, b[261] = {};
  bool ok = client && SUCCEEDED(client->GetFirstString(a, 260)) && (*first = CopyText(a, 260)) != nullptr &&
            SUCCEEDED(client->GetSecondString(b, 260)) && (*second = CopyText(b, 260)) != nullptr;
  if (!ok) {
    CoTaskMemFree(*first);
    CoTaskMemFree(*second);
    *first = *second = nullptr;
  }
  return S_OK;
}

HRESULT CMPClientInfo::GetParam(REFGUID id, ULONG_PTR a, ULONG_PTR b, DWORD size, void* buffer) {
  IOMPSClient* client = HostClient();
  if (!client) return E_UNEXPECTED;
  switch (FamilyDigit(id)) {
    case 0x0: return size == 16 ? client->GetParamD0(a, b, buffer) : E_INVALIDARG;
    case 0x1: return size == 12 ? client->GetParamD1(a, buffer) : E_INVALIDARG;
    case 0x2: return size == 12 ? client->GetParamD2(a, buffer) : E_INVALIDARG;
    case 0x5: return size == 24 ? client->GetParamD5(buffer) : E_INVALIDARG;
    case 0x6: return size == 16 ? client->GetParamD6(buffer) : E_INVALIDARG;
    case 0x7: return size == 4 ? client->GetParamD7(buffer) : E_INVALIDARG;
    case 0x9: return size == 48 ? client->GetParamD9(buffer) : E_INVALIDARG;
    default: return client->GetParam(id, a, b, size, buffer);
  }
}

HRESULT CMPClientInfo::SetParam(REFGUID id, ULONG_PTR a, DWORD size, void* buffer) {
  IOMPSClient* client = HostClient();
  if (!client) return E_UNEXPECTED;
  switch (FamilyDigit(id)) {
    case 0x0: return size == 16 ? client->SetParamD0(a, buffer) : E_INVALIDARG;
    case 0x1: return size == 12 ? client->SetParamD1(a, buffer) : E_INVALIDARG;
    case 0x2: return size == 12 ? client->SetParamD2(a, buffer) : E_INVALIDARG;
    case 0x5: return size == 24 ? client->SetParamD5(buffer) : E_INVALIDARG;
    case 0x6: return size == 16 ? client->SetParamD6(buffer) : E_INVALIDARG;
    case 0x7: return size == 4 ? client->SetParamD7(buffer) : E_INVALIDARG;
    default: return client->SetParam(id, a, size, buffer);
  }
}

HRESULT CMPClientServices::GetString(ULONG_PTR a, ULONG_PTR b, LPWSTR* text) {
  if (!m_client) return E_UNEXPECTED;
  WCHAR buffer[257] = {};
  HRESULT hr = m_client->GetServiceString(a, b, buffer, 256);
  if (text) {
    CoTaskMemFree(*text);
    *text = nullptr;
    if (SUCCEEDED(hr)) *text = CopyText(buffer, 256);
  }
  return hr;
}
