// What the manager takes from a surrogate process: the answer of every call of the proxies of the
// surrogate's interfaces (records, texts, render templates, metadata streams, the editor's
// answer). The first input byte picks the call's result (success, S_FALSE or a failure); the rest
// is the answer, given to every method of every proxy. Nothing is written past the caller's
// buffers, texts come back terminated, templates hold their layout, streams read to their end,
// and a malformed answer is refused.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/filemng/qkfiodiscovery.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfioremote.h"
#include "shared/filemng/qkfiotempedit.h"
#include "shared/filemng/qkfiotemplate.h"
#include "shared/filemng/qkfiotemplfile.h"

namespace {

std::vector<BYTE> g_replyBytes;
HRESULT g_replyResult = S_OK;

HRESULT ReplyCall(HQKRPCREF, DWORD, const void*, DWORD, BYTE** reply, DWORD* replySize) {
  *reply = nullptr;
  *replySize = DWORD(g_replyBytes.size());
  if (!g_replyBytes.empty()) {
    *reply = static_cast<BYTE*>(malloc(g_replyBytes.size()));
    std::memcpy(*reply, g_replyBytes.data(), g_replyBytes.size());
  }
  return g_replyResult;
}
HRESULT ReplyUnmarshal(HQKRPCREF, DWORD, REFIID, void** ppv) { return *ppv = nullptr, E_NOINTERFACE; }
HRESULT ReplyQuery(HQKRPCREF, REFIID, void** ppv) { return *ppv = nullptr, E_NOINTERFACE; }
void ReplyRelease(HQKRPCREF) {}
DWORD ReplyServer(HQKRPCREF) { return 77; }     // every proxy here is of one server
DWORD ReplyObjectId(HQKRPCREF) { return 5; }
const qk::FioRemoteTransport kReplyTransport{ReplyCall, ReplyUnmarshal, ReplyQuery,
                                             ReplyRelease, ReplyServer, ReplyObjectId};

template <class I>
I* ProxyOf(HQKRPCREF ref) {
  void* p = nullptr;
  qk::FioMakeRemoteProxy(qk_iid<I>(), ref, &p);
  if (!p) abort();
  return static_cast<I*>(p);
}

void CheckText(const WCHAR* text, DWORD size) {
  bool ended = false;
  for (DWORD i = 0; i < size; ++i) ended = ended || text[i] == 0;
  if (!ended || text[size] != 0x5A5A) abort();  // terminated, and nothing written past the buffer
}

// A template handed out: its layout holds within its size (it is read whole), then freed.
void CheckTemplate(tagQKTEMPLATExV2* t) {
  if (!t) return;
  if (!qk::FioTemplateLayoutOK(t, t->Size)) abort();
  LPCWSTR name = nullptr, notes = nullptr;
  size_t nl = 0, tl = 0;
  qk::FioTemplateTexts(t, &name, &nl, &notes, &tl);
  volatile BYTE sum = 0;
  for (DWORD i = 0; i < t->Size; ++i) sum = BYTE(sum + reinterpret_cast<const BYTE*>(t)[i]);
  free(t);
}

// A stream handed out: read to its end from the start, then released.
void CheckStream(IStream* s) {
  if (!s) return;
  LARGE_INTEGER zero{};
  ULARGE_INTEGER end{};
  if (FAILED(s->Seek(zero, STREAM_SEEK_END, &end)) || FAILED(s->Seek(zero, STREAM_SEEK_SET, nullptr))) abort();
  BYTE chunk[256];
  ULONG got = 0;
  ULONGLONG total = 0;
  while (SUCCEEDED(s->Read(chunk, sizeof chunk, &got)) && got) total += got;
  if (total != end.QuadPart) abort();
  s->Release();
}

// A small template of this side, for the requests.
tagQKTEMPLATExV2* SmallTemplate() {
  tagQKTEMPLATExV2* t = nullptr;
  if (FAILED(QkFio_MakeTemplate(&t, QKTEMPLATE_VERSION2, nullptr, 0, 4, u"mine", u"notes")) || !t) abort();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const HRESULT results[] = {S_OK, S_FALSE, E_FAIL, RPC_E_DISCONNECTED};
  g_replyResult = results[data[0] & 3];
  g_replyBytes.assign(data + 1, data + size);
  qk::FioSetRemoteTransport(&kReplyTransport);
  auto ref = reinterpret_cast<HQKRPCREF>(uintptr_t(0x1000));

  auto* s = ProxyOf<IQkDudoDEDarazavid>(ref);
  void* object = nullptr;
  s->CreateObject(u"a.dll", GUID{}, qk_iid<IQkReadFileClass>(), &object);
  const DWORD values[85] = {};
  s->Initialize(0, 0, values, 85, u"host", u"app");
  s->AddPlugin(u"a.dll");
  s->EndInitialize();
  s->CloseDuplicatedHandle(5);
  s->Release();

  auto* info = ProxyOf<IQkFIOPluginInfo>(ref);
  INT count = 0;
  info->GetClassCount(&count);
  GUID id{};
  WCHAR name[33];
  std::fill(name, name + 33, WCHAR(0x5A5A));
  DWORD v[8] = {};
  if (SUCCEEDED(info->GetClassInfo(0, &id, name, 32, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7])))
    CheckText(name, 32);
  info->GetClassInfo(0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  info->Release();

  auto* cls = ProxyOf<IQkReadFileClass>(ref);
  DWORD dw = 0;
  cls->GetClassIndex(&dw);
  cls->GetClassID(&id);
  cls->GetClassFlags(&dw);
  const DWORD ids[3] = {1, 4, 5};
  BSTR strings[3] = {};
  if (SUCCEEDED(cls->GetInfoStrings(ids, 3, strings)))
    for (BSTR b : strings) SysFreeString(b);
  const BYTE header[16] = {'R', 'I', 'F', 'F'};
  cls->IdentifyFileHeader(INVALID_HANDLE_VALUE, header, 16, u"wav");
  cls->IdentifyFile(u"a.wav");
  IQkReadFile* file = nullptr;
  if (SUCCEEDED(cls->OpenFile(&file, INVALID_HANDLE_VALUE, 1, u"a.wav", TRUE)) && file) abort();  // no object crossed
  HRESULT status = S_OK;
  BSTR message = nullptr;
  cls->GetPluginStatus(&status, &message);
  SysFreeString(message);  // a failed call may still have handed over a string
  cls->Release();

  auto* f = ProxyOf<IQkReadFile>(ref);
  WCHAR text[17];
  std::fill(text, text + 17, WCHAR(0x5A5A));
  if (SUCCEEDED(f->GetStreamString(text, 16, 0, 1))) CheckText(text, 16);
  std::fill(text, text + 17, WCHAR(0x5A5A));
  if (SUCCEEDED(f->GetFileName(text, 16))) CheckText(text, 16);
  BYTE value[9];
  value[8] = 0xA5;
  f->GetStreamData(value, 8, 0, 2);
  if (value[8] != 0xA5) abort();
  LONGLONG ll = 0;
  f->GetDuration(&ll);
  f->GetStreamCount(&dw);
  struct {
    _QKFILESTREAMFORMATINFOv2 info;
    BYTE guard;
  } rec{};
  rec.info.dwSize = QKFILESTREAMFORMATINFO_SIZE;
  rec.guard = 0xA5;
  f->GetStreamFormatInfo(&rec.info, 0, 1);
  if (rec.guard != 0xA5) abort();
  DWORD type = 0;
  f->GetStreamInfo(0, &type, nullptr);
  IQkReadStream* stream = nullptr;
  f->GetStream(&stream, 0, 0, 0, 0);
  f->Release();

  auto* a = ProxyOf<IQkReadAudioStream>(ref);
  a->GetLength(&ll);
  a->GetBlockAlign(&dw);
  DWORD x = 0, y = 0, z = 0;
  a->Op6(&x, &y, nullptr);
  a->GetFormatInfo(&rec.info);
  if (rec.guard != 0xA5) abort();
  std::vector<BYTE> buffer(65, 0xA5);
  _qkmemorytoken t{};
  t.hSection = INVALID_HANDLE_VALUE;
  t.pAddress = buffer.data();
  t.cbData = t.cbSection = 64;
  t.dwKind = QKMEMORYTOKEN_MEMORY;
  t.dwProcessId = GetCurrentProcessId();
  DWORD done = 0;
  a->Read(0, &t, 16, &done);
  if (buffer[64] != 0xA5) abort();
  (void)z;
  a->Release();

  tagQKTEMPLATExV2* mine = SmallTemplate();
  auto* r = ProxyOf<IQkRenderFileClass>(ref);
  r->GetStreamKinds(&dw);
  r->GetPresetTemplateCount(&dw);
  if (SUCCEEDED(r->GetInfoStrings(ids, 3, strings)))
    for (BSTR b : strings) SysFreeString(b);
  tagQKTEMPLATExV2* tp = nullptr;
  if (SUCCEEDED(r->GetPresetTemplate(&tp, 0))) CheckTemplate(tp);
  tp = nullptr;
  if (SUCCEEDED(r->MakeTemplate(&tp, mine, 1))) CheckTemplate(tp);
  tp = nullptr;
  if (SUCCEEDED(r->UpdateTemplate(&tp, mine, nullptr, 2))) CheckTemplate(tp);
  BYTE tinfo[9];
  tinfo[8] = 0xA5;
  r->GetTemplateInfo(mine, tinfo, 8, QKFIO_TI_SAMPLERATE);
  if (tinfo[8] != 0xA5) abort();
  DWORD pages = 0;
  INT extra = 0;
  ULONGLONG pageFlags = 0;
  r->GetPageCounts(&pages, &extra, &pageFlags);
  IQkRenderFile* rendered = nullptr;
  if (SUCCEEDED(r->CreateRenderFile(&rendered, u"a.qktf", 1, 2, 3)) && rendered) abort();  // no object crossed
  r->Op12(1, 2, 3, 4, 5);
  status = S_OK;
  message = nullptr;
  r->GetPluginStatus(&status, &message);
  SysFreeString(message);

  // The template editor: the flags and the chosen template come back.
  s = ProxyOf<IQkDudoDEDarazavid>(ref);
  _FIOEDITTEMPLATE page{};
  page.pageOptions = FIOEDIT_PO_COLORSPACE;
  const DWORD spaceValues[2] = {1, 2};
  page.colorSpaceNames = u"Rec. 709\0Rec. 2020\0";
  page.colorSpaceValues = spaceValues;
  DWORD flags = 1;
  tp = nullptr;
  if (SUCCEEDED(s->EditTemplate(nullptr, r, mine, reinterpret_cast<const BYTE*>(&page) + offsetof(_FIOEDITTEMPLATE, unused0),
                                &flags, nullptr, mine, &tp)))
    CheckTemplate(tp);
  s->Release();
  r->Release();
  QkFio_ReleaseTemplate(mine);

  // The metadata interfaces: streams come back as copies of their bytes.
  auto* meta = ProxyOf<IQkReadMeta>(ref);
  IStream* stream2 = nullptr;
  if (SUCCEEDED(meta->GetCuesStream(&stream2))) CheckStream(stream2);
  stream2 = nullptr;
  if (SUCCEEDED(meta->GetSummaryStream(&stream2))) CheckStream(stream2);
  meta->Op6(1, -2, 3);
  meta->Release();
  auto* link = ProxyOf<IQkReadProjectLinkMeta>(ref);
  stream2 = nullptr;
  if (SUCCEEDED(link->GetSprgStream(&stream2))) CheckStream(stream2);
  link->Release();
  auto* bwf = ProxyOf<IQkReadBwfMeta>(ref);
  stream2 = nullptr;
  if (SUCCEEDED(bwf->GetItemStream(&stream2, 2))) CheckStream(stream2);
  bwf->Release();

  qk::FioSetRemoteTransport(nullptr);
  return 0;
}
