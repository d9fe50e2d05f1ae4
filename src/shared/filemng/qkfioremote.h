// Proxies and stubs of the interfaces through which the manager reaches a surrogate process: the
// surrogate's own interface, the plug-in information object, the reader class, the read file and
// the stream it reads through (IQkReadStream, IQkReadAudioStream). They run on the platform's
// local servers (platform/com/winrpc.h).
//
// Everything crosses as data: scalars, GUIDs, texts, records of a stated size, and objects from
// the surrogate to the manager. A buffer of a memory token is filled in the surrogate's own memory
// and its bytes come back in the answer, so that no address of either process is ever used by the
// other. A handle given to OpenFile belongs to the calling process: the surrogate takes its own
// copy of it from its parent (and from no other process). Slots whose arguments the plug-in
// interfaces leave open (OpN), slots with interfaces or windows among their arguments, and the
// renderer and metadata interfaces answer E_NOTIMPL across processes. Every answer is checked
// against what was asked (sizes, counts, lengths) before anything is written for the caller; a
// malformed one gives RPC_E_INVALID_DATA.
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
};
void FioSetRemoteTransport(const FioRemoteTransport* transport);  // null: the platform's
HRESULT FioMakeRemoteProxy(REFIID iid, HQKRPCREF ref, void** ppv);

}  // namespace qk
