// What a parent takes from a local server in its child: the header of each answer frame, the
// answers of activations and queries, and the announcements on the child's channel. Decoding never
// reads past its input, a header that decodes encodes back to the same bytes, and an accepted
// answer or announcement has exactly the form and the process id asked for.
#include <cstdlib>
#include <cstring>

#include "platform/com/winrpc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkplat::RpcHeader h;
  if (qkplat::DecodeRpcHeader(data, size, &h)) {
    uint8_t again[qkplat::kRpcHeaderSize];
    qkplat::EncodeRpcHeader(h, again);
    if (std::memcmp(again, data, sizeof again) != 0 || h.size > qkplat::kRpcMaxPayload) abort();
    if (qkplat::IsReplyTo(h, h.seq, h.object) != (h.kind == uint32_t(qkplat::RpcKind::Reply))) abort();
    // The payload after the header, as the answer of an activation or a query of that result.
    const uint8_t* payload = data + qkplat::kRpcHeaderSize;
    const size_t left = size - qkplat::kRpcHeaderSize;
    uint32_t object = 0;
    if (qkplat::DecodeActivation(payload, left, HRESULT(h.word), h.seq, &object) &&
        (SUCCEEDED(HRESULT(h.word)) ? (left != 8 || object == 0) : (left != 0 || object != 0)))
      abort();
    if (qkplat::DecodeQuery(payload, left, HRESULT(h.word), &object) &&
        (SUCCEEDED(HRESULT(h.word)) ? (left != 4 || object == 0) : (left != 0 || object != 0)))
      abort();
  }
  CLSID clsid;
  const DWORD pid = size >= 20 ? DWORD(data[16] | data[17] << 8 | data[18] << 16 | uint32_t(data[19]) << 24) : 0;
  if (qkplat::DecodeAnnouncement(data, size, pid, &clsid) &&
      (size != qkplat::kRpcHeaderSize + sizeof(CLSID) || std::memcmp(&clsid, data + qkplat::kRpcHeaderSize, 16) != 0))
    abort();
  if (qkplat::DecodeAnnouncement(data, size, pid + 1, &clsid)) abort();  // another child's id: refused
  return 0;
}
