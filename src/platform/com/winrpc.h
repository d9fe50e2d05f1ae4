// Local servers: objects of a child process of ours, reached from its parent (C names of the
// layer, beside the system's COM calls).
//
// Every child of CreateProcessW inherits one end of a socket pair (its COM channel); nothing else
// reaches it. A class object that the child registers with CoRegisterClassObject and
// CLSCTX_LOCAL_SERVER is announced to the parent over that channel, and the parent's
// CoCreateInstance with CLSCTX_LOCAL_SERVER, for a class that this process does not serve itself,
// creates the object in the first running child that announced the class (REGDB_E_CLASSNOTREG
// while none has; CoGetClassObject does not reach other processes: class objects do not cross). So the parent talks
// only to processes it started itself, and a child only to its parent.
//
// Objects travel from the server to the client only, as proxies made by the interface's
// marshaller; every other argument is data (a request may name an object of the server by the id
// the server gave it). Each client thread has its own connection to a server
// and each connection its own thread in the server, so that calls of different threads run in
// parallel and the calls of one thread stay in order. A call that gets no answer within the
// call time-out (QkPlat_RpcSetTimeout) fails with RPC_E_TIMEOUT; a server that has ended fails the
// call in progress with RPC_S_SERVER_UNAVAILABLE and every later one with RPC_E_DISCONNECTED.
// Proxies stay releasable after that. What comes back from a server is checked before it is used:
// frame sizes, the call it answers, the object ids and the server's process id.
#pragma once
#include "platform/com/wincom.h"

#define RPC_E_DISCONNECTED ((HRESULT)0x80010108u)
#define RPC_E_TIMEOUT ((HRESULT)0x8001011Fu)
#define RPC_E_INVALID_DATA ((HRESULT)0x8001010Eu)  // a malformed answer (RPC_E_INVALID_DATAPACKET)
#define RPC_S_SERVER_UNAVAILABLE ((HRESULT)0x800706BAu)
#define RPC_S_CALL_FAILED ((HRESULT)0x800706BEu)

// A counted reference to an object of a server process.
typedef struct QKRPCREF_* HQKRPCREF;
// The answer of a call being built in the server.
typedef struct QKRPCREPLY_* HQKRPCREPLY;

// Client side of an interface: makes a proxy (a pointer of the interface) for an object of a
// server. The proxy takes over `ref` also on failure (it releases it with QkPlat_RpcRelease).
typedef HRESULT (*QKRPC_MAKEPROXY)(HQKRPCREF ref, void** ppv);
// Server side: runs call `method` on `object` (a pointer of the interface) with the request's
// bytes, writes the answer's bytes through `reply`, and returns the call's result.
typedef HRESULT (*QKRPC_STUB)(IUnknown* object, DWORD method, const BYTE* request, DWORD size, HQKRPCREPLY reply);

// Registers the marshaller of an interface (both sides; a later registration replaces one; both
// null removes it).
QKPLAT_API HRESULT QkPlat_RpcRegisterInterface(REFIID iid, QKRPC_MAKEPROXY makeProxy, QKRPC_STUB stub);

// Client: one call. *reply (freed with QkPlat_RpcFree; null when empty) and *replySize receive the
// answer's bytes, also when the call's result is a failure of the object's own.
QKPLAT_API HRESULT QkPlat_RpcCall(HQKRPCREF ref, DWORD method, const void* request, DWORD size, BYTE** reply,
                                  DWORD* replySize);
QKPLAT_API void QkPlat_RpcFree(BYTE* reply);
// Client: the id under which the server knows the object behind a reference, for a request that
// names one of the server's own objects back to it (0 for none).
QKPLAT_API DWORD QkPlat_RpcObjectId(HQKRPCREF ref);
// Client: another interface of the object (a proxy of it), or E_NOINTERFACE.
QKPLAT_API HRESULT QkPlat_RpcQueryInterface(HQKRPCREF ref, REFIID iid, void** ppv);
// Client: the proxy of an object id that an answer on `from` carried (0 gives a null pointer and
// S_OK). The id is taken over: it is released in the server with the proxy.
QKPLAT_API HRESULT QkPlat_RpcUnmarshal(HQKRPCREF from, DWORD objectId, REFIID iid, void** ppv);
QKPLAT_API void QkPlat_RpcAddRef(HQKRPCREF ref);
// Drops the reference; the last one releases the object in the server (when it still runs).
QKPLAT_API void QkPlat_RpcRelease(HQKRPCREF ref);
// The server's process id (that of the child whose channel reached it).
QKPLAT_API DWORD QkPlat_RpcServerProcessId(HQKRPCREF ref);
// The longest wait for an answer, in milliseconds (default 30,000; 0 restores it).
QKPLAT_API void QkPlat_RpcSetTimeout(DWORD milliseconds);

// Server: appends bytes to the answer; FALSE when out of memory or past the answer's limit.
QKPLAT_API BOOL QkPlat_RpcWrite(HQKRPCREPLY reply, const void* bytes, DWORD size);
// Server: the object this process handed out under `objectId` (an id a request names), asked for
// `iid`; E_INVALIDARG when no such object is held, else the object's QueryInterface result.
QKPLAT_API HRESULT QkPlat_RpcFindObject(DWORD objectId, REFIID iid, void** ppv);
// Server: hands `object` (a pointer of the interface `iid`, or null) to the client: appends its id
// (u32; 0 for null). The server holds a reference until the client's proxy is released. FALSE
// when the interface has no marshaller.
QKPLAT_API BOOL QkPlat_RpcWriteObject(HQKRPCREPLY reply, IUnknown* object, REFIID iid);
