// Scripted stand-ins for the plug-in checks: reader and renderer classes with a status, a message,
// information texts 5, 8 and 9 and an optional template-check interface, and a manager that
// answers the identification and class look-ups from a script and records what it was asked.
#pragma once
#include <string>
#include <vector>

#include "ui/explorer/qktemplatemru.h"

namespace probefake {

// Lets a test decide beforehand what a plug-in class and its manager answer, and check afterwards
// which questions were put and with which arguments. A test fills in the script of a Reader or
// Renderer, lists its address in a Manager and hands the Manager to the code under test. That code
// gets a class by index or by file, with a reference added, and its status, text and
// template-check calls are then answered from the script and noted in the log. Nothing here owns
// or deletes an object, so the test has to keep them all alive while they are in use.
struct ClassScript {
  HRESULT status = S_OK;
  HRESULT statusCall = S_OK;  // the status operation's own result
  bool hasMessage = false;
  std::u16string message, title, link, details;
  HRESULT infoResult = S_OK;
  bool checks = false;  // offers the template-check interface
  BOOL supports = TRUE;
  HRESULT checkResult = S_OK;
  INT word1 = 7, word2 = 8;
};

// What a class was asked, in order.
struct ClassLog {
  // Holds "info", "status", "status+message", "supports" and "validate" in the order they came.
  // Reference counting and QueryInterface leave no entry.
  std::vector<std::string> calls;
  // Written by both IsKindSupported and Validate, so after a full check it holds the kind given to
  // the later of the two.
  QKFIO_TEMPLATEVALIDATE kind{};
  INT value1 = 0, value2 = 0;
  HWND window = nullptr;
  // The caller's pointer itself, not a copy. Compare it by address; reading through it is valid
  // only while the caller's template still exists.
  const tagQKTEMPLATExV2* tmpl = nullptr;
};

// Holds what reader and renderer classes have in common. One set of IUnknown methods overrides
// those of both bases, so a reference taken through either interface lands in the same count.
template <class Itf>
class ClassBase : public Itf, public IQkTemplateValidate {
 public:
  ClassScript script;
  ClassLog log;
  // Starts at 1 for the test's own reference. If the code under test releases all it took, the
  // count is back at 1, which a test can check directly.
  LONG refs = 1;
  // The two bases sit at different addresses, so each answer needs its own cast. IUnknown is
  // answered through Itf whichever interface was asked, which keeps the object's COM identity the
  // same.
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == qk_iid<Itf>()) {
      *out = static_cast<Itf*>(this);
    } else if (iid == IID_IQkTemplateValidate && script.checks) {
      *out = static_cast<IQkTemplateValidate*>(this);
    } else {
      *out = nullptr;
      // Also the answer for the template-check interface while script.checks is false. The count
      // is left alone, since the caller got nothing to release.
      return E_NOINTERFACE;
    }
    ++refs;
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ULONG(++refs); }
  // Reaching 0 deletes nothing, so the object may live on the stack and its refs and log can still
  // be read afterwards.
  STDMETHOD_(ULONG, Release)() override { return ULONG(--refs); }
  // Fills values in step with ids. With ids {9, 5}, an empty details and the title "T", values[0]
  // becomes null and values[1] a new string "T", which the caller must free with SysFreeString.
  STDMETHOD(GetInfoStrings)(const DWORD* ids, DWORD count, BSTR* values) override {
    log.calls.push_back("info");
    // A scripted failure leaves the values array unwritten, though the call is already in the log.
    if (FAILED(script.infoResult)) return script.infoResult;
    for (DWORD i = 0; i < count; ++i) {
      const std::u16string* t = ids[i] == 5 ? &script.title : ids[i] == 8 ? &script.link : ids[i] == 9 ? &script.details
                                                                                                    : nullptr;
      // An empty text is given as null, not as an empty string; an id other than 5, 8 or 9 gives
      // null too.
      values[i] = t && !t->empty() ? SysAllocString(t->c_str()) : nullptr;
    }
    return S_OK;
  }
  // Gives two separate results: the plug-in's status through the pointer and the success of the
  // question itself as return value. The status is written even when statusCall is a failure.
  // status must not be null, whereas message may be, and the log shows which form was used.
  STDMETHOD(GetPluginStatus)(HRESULT* status, BSTR* message) override {
    log.calls.push_back(message ? "status+message" : "status");
    *status = script.status;
    // hasMessage, not the text, decides: when it is true and the message is empty, the caller gets
    // an empty string it must free, not null.
    if (message) *message = script.hasMessage ? SysAllocString(script.message.c_str()) : nullptr;
    return script.statusCall;
  }
  STDMETHOD_(BOOL, IsKindSupported)(QKFIO_TEMPLATEVALIDATE kind) override {
    log.calls.push_back("supports");
    log.kind = kind;
    return script.supports;
  }
  // Notes its arguments and then answers from the script. Both output pointers must be valid, and
  // they receive word1 and word2 even if checkResult is a failure, so a test can see whether the
  // caller ignores them in that case.
  STDMETHOD(Validate)(HWND window, const tagQKTEMPLATExV2* tmpl, QKFIO_TEMPLATEVALIDATE kind, INT value1, INT value2,
                      INT* out1, INT* out2) override {
    log.calls.push_back("validate");
    log.window = window, log.tmpl = tmpl, log.kind = kind, log.value1 = value1, log.value2 = value2;
    *out1 = script.word1;
    *out2 = script.word2;
    return script.checkResult;
  }
};

// A concrete reader class. The operations below refuse with E_NOTIMPL, leave their output
// parameters unwritten and add nothing to the log, so a stray call to one shows only through its
// result.
class Reader final : public ClassBase<IQkReadFileClass> {
 public:
  STDMETHOD(SetClassIndex)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetClassIndex)(DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(SetManager)(IQkFileIOManager*) override { return E_NOTIMPL; }
  STDMETHOD(GetManager)(IQkFileIOManager**) override { return E_NOTIMPL; }
  STDMETHOD(GetClassID)(GUID*) override { return E_NOTIMPL; }
  STDMETHOD(Op8)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetClassFlags)(DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(GetRenderFileClass)(IQkRenderFileClass**) override { return E_NOTIMPL; }
  STDMETHOD(IdentifyFileHeader)(HANDLE, const BYTE*, DWORD, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHOD(IdentifyFile)(LPCWSTR) override { return E_NOTIMPL; }
  STDMETHOD(Op14)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(OpenFile)(IQkReadFile**, HANDLE, DWORD, LPCWSTR, BOOL) override { return E_NOTIMPL; }
  STDMETHOD(Op16)() override { return E_NOTIMPL; }
  STDMETHOD(Op17)(ULONG_PTR) override { return E_NOTIMPL; }
};

// The renderer counterpart, refusing its remaining operations in the same way. It shares no state
// with a Reader, and GetReadFileClass does not lead to one.
class Renderer final : public ClassBase<IQkRenderFileClass> {
 public:
  STDMETHOD(SetClassIndex)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetClassIndex)(DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(SetManager)(IQkFileIOManager*) override { return E_NOTIMPL; }
  STDMETHOD(GetManager)(IQkFileIOManager**) override { return E_NOTIMPL; }
  STDMETHOD(GetClassID)(GUID*) override { return E_NOTIMPL; }
  STDMETHOD(GetStreamKinds)(DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(Op9)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetReadFileClass)(IQkReadFileClass**) override { return E_NOTIMPL; }
  STDMETHOD(Op12)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(CreateRenderFile)(IQkRenderFile**, LPCWSTR, DWORD, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetPresetTemplateCount)(DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(GetPresetTemplate)(tagQKTEMPLATExV2**, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Op16)(ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op17)(ULONG_PTR, DWORD, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(MakeTemplate)(tagQKTEMPLATExV2**, const tagQKTEMPLATExV2*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(UpdateTemplate)(tagQKTEMPLATExV2**, const tagQKTEMPLATExV2*, const tagQKTEMPLATExV2*, DWORD)
      override { return E_NOTIMPL; }
  STDMETHOD(GetTemplateInfo)(const tagQKTEMPLATExV2*, void*, DWORD, QKFIO_TEMPLATE_INFO)
      override { return E_NOTIMPL; }
  STDMETHOD(GetPageCounts)(DWORD*, INT*, ULONGLONG*) override { return E_NOTIMPL; }
  STDMETHOD(CreatePropertyPage)(DWORD, IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(PreparePages)(HWND) override { return E_NOTIMPL; }
  STDMETHOD(Op24)() override { return E_NOTIMPL; }
  STDMETHOD(Op25)(ULONG_PTR) override { return E_NOTIMPL; }
};

// Answers look-ups from the lists and results a test sets. Identification and class look-up are
// not tied together: the reported index is whatever the test chose, and it need not match an entry
// in readers.
class Manager final : public IQkFileIOMgrForApp {
 public:
  // The position in the list is the class index. The pointers are borrowed, so the objects must
  // outlive their use through the manager.
  std::vector<Reader*> readers;
  std::vector<Renderer*> renderers;
  HRESULT identify = E_FAIL;  // answer of the identification, with the index it reports
  INT identifyIndex = -1;
  HRESULT slow = E_FAIL;      // answer of the slow identification
  INT slowIndex = -1;
  // Only S_OK hands out a class. S_FALSE passes SUCCEEDED although the class pointer is then null.
  HRESULT holding = S_FALSE;  // answer of the look-up of the class that holds a file
  // Index look-ups include the number, as in "reader 0", so a test can check both the order and
  // the index asked for.
  std::vector<std::string> calls;
  std::u16string path;        // the last path asked about
  bool handleValid = false;   // the identification got an open file

  // Refuses even IUnknown, so the manager can be used only through the pointer the test passes.
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed numbers instead of a count: references to the manager are not tracked, and Release never
  // destroys it.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  // The index is written whatever the result, so the defaults give E_FAIL together with -1.
  STDMETHOD(IdentifyFileType)(HANDLE file, LPCWSTR name, INT* index, DWORD) override {
    calls.push_back("identify");
    // Both forms of "no file" count as invalid: a null handle and INVALID_HANDLE_VALUE.
    handleValid = file && file != INVALID_HANDLE_VALUE;
    // A string cannot be built from a null pointer, so a null name is stored as empty and the two
    // look alike to a test.
    path = name ? name : u"";
    *index = identifyIndex;
    return identify;
  }
  // Overwrites the same path as the quick identification, so after both have run only this moniker
  // remains.
  STDMETHOD(IdentifyFileTypeSlow)(LPCWSTR moniker, INT* index) override {
    calls.push_back("slow");
    path = moniker ? moniker : u"";
    *index = slowIndex;
    return slow;
  }
  STDMETHOD(GetReaderClassByIndex)(IQkReadFileClass** cls, DWORD index) override {
    calls.push_back("reader " + std::to_string(index));
    *cls = nullptr;
    // The request is logged before this check. An index of -1 passed as DWORD becomes 4294967295
    // and is turned down here, with the output already null.
    if (index >= readers.size()) return E_INVALIDARG;
    *cls = readers[index];
    // This reference belongs to the caller: a fresh reader goes from 1 to 2 and returns to 1 once
    // the caller releases it.
    readers[index]->AddRef();
    return S_OK;
  }
  STDMETHOD(GetRendererClassByIndex)(IQkRenderFileClass** cls, DWORD index) override {
    calls.push_back("renderer " + std::to_string(index));
    *cls = nullptr;
    if (index >= renderers.size()) return E_INVALIDARG;
    *cls = renderers[index];
    renderers[index]->AddRef();
    return S_OK;
  }
  // The path is noted but does not influence the choice: the first reader is the one handed out.
  // With S_OK scripted and no readers, the result is S_OK with a null class.
  STDMETHOD(FindReaderClassHoldingFile)(LPCWSTR p, IQkReadFileClass** cls) override {
    calls.push_back("holding");
    path = p ? p : u"";
    *cls = readers.empty() || holding != S_OK ? nullptr : readers[0];
    if (*cls) (*cls)->AddRef();
    return holding;
  }
  // From here on operations are neither logged nor scripted; those returning E_NOTIMPL leave their
  // outputs as the caller set them.
  STDMETHOD(GetLanguageId)(DWORD*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Reserved4)() override { return E_NOTIMPL; }
  STDMETHOD(GetMetric)(INT, DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(SetMetric)(INT, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetMetricString)(DWORD, LPWSTR, INT, DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(SetMetricString)(DWORD, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHOD(DeleteMetric)(DWORD, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetMetricBinary)(INT, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(SetMetricBinary)(DWORD, const DWORD*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(MediaInfoInitialize)(float) override { return E_NOTIMPL; }
  STDMETHOD(MediaInfoOpen)(LPCWSTR, void**) override { return E_NOTIMPL; }
  STDMETHOD(MediaInfoGetVideoProperty)(void*, LPCWSTR, char*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(MediaInfoGetAudioProperty)(void*, LPCWSTR, char*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(MediaInfoClose)(void*) override { return E_NOTIMPL; }
  STDMETHOD(MediaInfoUninitialize)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved18)() override { return E_NOTIMPL; }
  STDMETHOD(GetReaderClassForKind)(IQkReadFileClass**, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetReaderClassByCLSID)(IQkReadFileClass**, const GUID*) override { return E_NOTIMPL; }
  STDMETHOD(GetRendererClassByCLSID)(IQkRenderFileClass**, const GUID*) override { return E_NOTIMPL; }
  STDMETHOD(SetLogger)(IQkLogger*) override { return E_NOTIMPL; }
  STDMETHOD(GetLogger)(IQkLogger**) override { return E_NOTIMPL; }
  STDMETHOD(FindReaderClassByExtension)(IQkReadFileClass**, LPCWSTR, INT*) override { return E_NOTIMPL; }
  STDMETHOD(FindRendererClassByExtension)(IQkRenderFileClass**, LPCWSTR, INT*) override { return E_NOTIMPL; }
  STDMETHOD(OpenFile)(LPCWSTR, IQkReadFile**, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(OpenFileWithClass)(LPCWSTR, IQkReadFile**, const GUID*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(EditTemplate)(HWND, IQkRenderFileClass*, const tagQKTEMPLATExV2*, const void*, DWORD*, IStream*, const tagQKTEMPLATExV2*, tagQKTEMPLATExV2**)
      override { return E_NOTIMPL; }
  STDMETHOD(Initialize)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Shutdown)() override { return E_NOTIMPL; }
  STDMETHOD(GetReaderEnum)(IQkFileIOTypeEnum**) override { return E_NOTIMPL; }
  STDMETHOD(GetRendererEnum)(IQkFileIOTypeEnum**) override { return E_NOTIMPL; }
  // Stays 0 even when readers has entries, so code that loops up to this count visits no class,
  // while a look-up by index still works.
  STDMETHOD_(ULONG, GetReaderCount)() override { return 0; }
  STDMETHOD_(ULONG, GetRendererCount)() override { return 0; }
  STDMETHOD(FindRendererClassByName)(IQkRenderFileClass**, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHOD(Reserved40)() override { return E_NOTIMPL; }
  STDMETHOD(InvokeReaderExtension)(LPCWSTR, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetPluginCount)(DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(IsPluginPresent)(const GUID*) override { return E_NOTIMPL; }
  STDMETHOD(GetPluginEnum)(IQkFIOPluginEnum**) override { return E_NOTIMPL; }
  STDMETHOD(GetPluginInfo)(const GUID*, _QKFIO_PLUGIN_INFO*) override { return E_NOTIMPL; }
  STDMETHOD(CreateFilterBuilderEx)(IQkFioFilterBuilder2**, DWORD, DWORD, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(CreateFilterBuilder)(IQkFioFilterBuilder2**, DWORD, DWORD, DWORD, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Reserved49)(const GUID*) override { return E_NOTIMPL; }
  STDMETHOD(Destroy)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(InitializeMutex)(DWORD, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHOD(ResolvePluginList)(tQKLIST*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(DiscoverFromLibraries)(tQKLIST**, LPCWSTR*, DWORD, DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(DiscoverFromConfig)(tQKLIST**, DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(Reserved55)() override { return E_NOTIMPL; }
  STDMETHOD(ApplyInitializationMetrics)(const _QKFIO_INITIALIZATION_METRICS*) override { return E_NOTIMPL; }
  STDMETHOD(BuildEnumerators)(tQKLIST*, DWORD, const GUID*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(SavePluginCache)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetReaderIndexForKind)(DWORD, INT*) override { return E_NOTIMPL; }
  // Nothing is remembered between calls: this and the three operations after it refuse, so no
  // earlier class can come back from here.
  STDMETHOD(GetLastReaderClass)(IQkReadFileClass**) override { return E_NOTIMPL; }
  STDMETHOD(RememberReaderClass)(IQkReadFileClass*) override { return E_NOTIMPL; }
  STDMETHOD(GetLastRendererClass)(IQkRenderFileClass**) override { return E_NOTIMPL; }
  STDMETHOD(RememberRendererClass)(IQkRenderFileClass*) override { return E_NOTIMPL; }
};

}  // namespace probefake
