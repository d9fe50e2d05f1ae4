// Proxies and stubs of the interfaces through which the manager reaches a surrogate process: the
// surrogate's own interface (its template editor included), the plug-in information object, the
// reader and renderer classes, the read and render files, the streams a file reads through
// (IQkReadStream, IQkReadAudioStream), and the metadata interfaces of a read file (IQkReadMeta,
// IQkReadProjectLinkMeta, IQkReadBwfMeta, IQkReadProjectLinkVersion, IQkEnumMetaStreams). They run
// on the platform's local servers (platform/com/winrpc.h).
//
// Everything crosses as data: scalars, GUIDs, texts, records of a stated size, render templates
// (checked as template files are), and objects from the surrogate to the manager. A buffer of a
// memory token is filled in the surrogate's own memory and its bytes come back in the answer, so
// that no address of either process is ever used by the other. A handle given to OpenFile belongs
// to the calling process: the surrogate takes its own copy of it from its parent (and from no
// other process). A stream that a metadata interface hands out crosses as a copy of its bytes (a
// memory stream at the plug-in's position; what is written to it stays here). The operations whose
// arguments the plug-in interfaces leave open (OpN) cross with their values as they are; a pointer
// among them means nothing in the other process, as the interfaces say. The template editor of a
// renderer in a surrogate runs there: its request names the renderer by the surrogate's own id for
// it, its private templates travel as records, and its owner window stays here (the surrogate's
// editor has none). Slots whose arguments are windows or objects of this process (a renderer's
// property pages and their preparation, SetManager) answer E_NOTIMPL across processes. Every
// answer is checked against what was asked (sizes, counts, lengths, template layouts) before
// anything is written for the caller; a malformed one gives RPC_E_INVALID_DATA.
#pragma once
#include "platform/qkwin.h"

namespace qk {

// Registers (or, with false, removes) the proxies and stubs with the platform. The kernel's
// process attach registers them; the surrogate start does it too.
void FioRegisterRemoting(bool on);
// The process id of the server behind one of these proxies, or 0 for any other object.
DWORD FioRemoteServerProcessId(IUnknown* object);

// For the fuzz target of the answers: the transport the proxies use, and a proxy of one of the
// interfaces above over a reference that only that transport knows.
struct FioRemoteTransport {
  HRESULT (*call)(HQKRPCREF ref, DWORD method, const void* request, DWORD size, BYTE** reply, DWORD* replySize);
  HRESULT (*unmarshal)(HQKRPCREF from, DWORD objectId, REFIID iid, void** ppv);
  HRESULT (*query)(HQKRPCREF ref, REFIID iid, void** ppv);
  void (*release)(HQKRPCREF ref);
  DWORD (*serverProcessId)(HQKRPCREF ref);
  DWORD (*objectId)(HQKRPCREF ref);
};
void FioSetRemoteTransport(const FioRemoteTransport* transport);  // null: the platform's
HRESULT FioMakeRemoteProxy(REFIID iid, HQKRPCREF ref, void** ppv);

}  // namespace qk
