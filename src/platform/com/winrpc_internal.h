// Inside the local servers of the layer: the frames on a connection and on a child's channel, and
// their checks, apart from the sockets so that they can be tested and fuzzed on bytes alone.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/com/winrpc.h"

namespace qkplat QKPLAT_EXPORT {

// Every frame starts with this header (little-endian), followed by `size` bytes.
constexpr uint32_t kRpcMagic = 0x50524B51u;  // "QKRP"
constexpr size_t kRpcHeaderSize = 24;
constexpr uint32_t kRpcMaxPayload = 64u << 20;
enum class RpcKind : uint32_t {
  Call = 1,      // word: method; payload: the request
  Reply = 2,     // word: the call's HRESULT; payload: the answer
  Release = 3,   // one-way: the object's id is released
  Activate = 4,  // payload: class id, interface id; answer: object id, server process id
  Query = 5,     // payload: interface id; answer: object id
  Announce = 6,  // on a child's channel: word: the child's process id; payload: a class id
  Connect = 7,   // on a child's channel: carries a new connection's socket
};
struct RpcHeader {
  uint32_t magic = kRpcMagic;
  uint32_t kind = 0;
  uint32_t seq = 0;
  uint32_t object = 0;
  uint32_t word = 0;
  uint32_t size = 0;
};
void EncodeRpcHeader(const RpcHeader& h, uint8_t out[kRpcHeaderSize]);
// False unless the bytes hold a header of a known kind whose size is within the limit.
bool DecodeRpcHeader(const uint8_t* bytes, size_t size, RpcHeader* h);
// A client's check of an answer's header: a reply to call `seq` on `object`.
bool IsReplyTo(const RpcHeader& h, uint32_t seq, uint32_t object);
// The answer of an activation: the object's id (not 0 on success) and the server's process id,
// which must be `pid`. False for anything else.
bool DecodeActivation(const uint8_t* payload, size_t size, HRESULT hr, DWORD pid, uint32_t* object);
// The answer of a query: the object's id, not 0 on success.
bool DecodeQuery(const uint8_t* payload, size_t size, HRESULT hr, uint32_t* object);
// A message of a child's channel: an announcement of a class by the child `pid`, exactly.
bool DecodeAnnouncement(const uint8_t* bytes, size_t size, DWORD pid, CLSID* clsid);

}  // namespace qkplat
