// The reader and renderer enumerators: the manager's sorted lists of reader classes and of
// renderer classes over the plug-in list of discovery. A class's position is its class index.
#pragma once
#include "base/qklist.h"
#include "shared/filemng/qkfiorecord.h"

struct IQkFileIOTypeEnum : IUnknown {
  STDMETHOD(Next)(ULONG count, IUnknown** classes, ULONG* fetched) PURE;  // 3
  STDMETHOD(Skip)(ULONG count) PURE;                                      // 4
  STDMETHOD(Reset)() PURE;                                                // 5
  STDMETHOD(Clone)() PURE;                                                // 6: E_NOTIMPL
  STDMETHOD(Reserved7)() PURE;                                            // 7: E_NOTIMPL
  STDMETHOD_(ULONG, GetCount)() PURE;                                     // 8: entries, not a result
};
QK_INTERFACE_ID(IQkFileIOTypeEnum, 0x39D2F264, 0x7655, 0x11D3, 0xA4, 0x83, 0x00, 0x10, 0x5A, 0x24, 0xAA, 0x37);

// The half of a plug-in record an enumerator works on.
struct QKFIO_CLASS_SLOT {
  GUID* clsid;
  DWORD* index;
  IUnknown** object;
  DWORD* state;
};

class QK_API CQkFileIOTypeEnum : public IQkFileIOTypeEnum {
 public:
  CQkFileIOTypeEnum();
  CQkFileIOTypeEnum(const CQkFileIOTypeEnum&) = delete;
  CQkFileIOTypeEnum& operator=(const CQkFileIOTypeEnum&) = delete;
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Next)(ULONG count, IUnknown** classes, ULONG* fetched) override;
  STDMETHOD(Skip)(ULONG count) override;
  STDMETHOD(Reset)() override;
  STDMETHOD(Clone)() override;
  STDMETHOD(Reserved7)() override;
  STDMETHOD_(ULONG, GetCount)() override;
  // 9: destroys the list (not the records); frees the object with bit 0.
  virtual void Destroy(DWORD flags);
  virtual QKFIO_CLASS_SLOT GetClassSlot(_QKFIO_PLUGIN_RECORD* record) = 0;  // 10
  virtual void GetClassInterfaceId(GUID* iid) = 0;                          // 11
  // 12: the list from the plug-in list: ignored records, records without the class half, records
  // the filter refuses (QkFio_FilterClassId with bit 0 of the flags) and repeats of a class id
  // already listed are left out; sorted by rank; indices set (also in loaded class objects).
  virtual HRESULT Initialize(IQkFileIOManager* manager, DWORD filterFlags, const GUID* ids, DWORD idCount,
                             tQKLIST* plugins) = 0;
  // The sorted records (a record's position is its class index); null before Initialize.
  tQKLIST* List() const { return m_list; }

 protected:
  virtual ~CQkFileIOTypeEnum();
  HRESULT Build(IQkFileIOManager* manager, DWORD filterFlags, const GUID* ids, DWORD idCount, tQKLIST* plugins,
                DWORD accessBit, QkListCompareFn compare);

  tQKLIST* m_list;
  IQkFileIOManager* m_manager;
  DWORD m_position;
  DWORD m_refs;
};

class QK_API CQkReaderEnum : public CQkFileIOTypeEnum {
 public:
  QKFIO_CLASS_SLOT GetClassSlot(_QKFIO_PLUGIN_RECORD* record) override;
  void GetClassInterfaceId(GUID* iid) override;
  HRESULT Initialize(IQkFileIOManager* manager, DWORD filterFlags, const GUID* ids, DWORD idCount,
                     tQKLIST* plugins) override;
};

class QK_API CQkRendererEnum : public CQkFileIOTypeEnum {
 public:
  QKFIO_CLASS_SLOT GetClassSlot(_QKFIO_PLUGIN_RECORD* record) override;
  void GetClassInterfaceId(GUID* iid) override;
  HRESULT Initialize(IQkFileIOManager* manager, DWORD filterFlags, const GUID* ids, DWORD idCount,
                     tQKLIST* plugins) override;
};
