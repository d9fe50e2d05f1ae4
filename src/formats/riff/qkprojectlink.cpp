// Project links (see qkprojectlink.h).
#include "formats/riff/qkprojectlink.h"

#include <cstring>

#include "base/qkmemory.h"
#include "base/qkresult.h"
#include "base/qktextutil.h"
#include "base/qkwin32err.h"
#include "formats/riff/qkmetafile.h"
#include "formats/riff/qkmetawrite.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/riffio.h"

using namespace qk::riffio;

namespace {

using Bytes = std::vector<BYTE>;
using WString = std::basic_string<WCHAR>;

// Field indices of the record's blocks.
enum Field { kLinkPath, kLinkCommand, kLinkTemplateName, kLinkTemplateData, kLinkAppTemplateData, kLinkCreatorInfo, kLinkCreatorClass, kLinkData,
             // The count stays last, because it sizes kFieldFlags and ends the loops over the
             // fields.
             kLinkFieldCount };
// One flag for each block, in the order of Field; an entry out of place would tie a block to
// another field's flag. The renderer GUID has a flag but no block, so it is not listed here.
constexpr DWORD kFieldFlags[kLinkFieldCount] = {
    QKPROJECTLINK_PROJECTPATH,     QKPROJECTLINK_COMMANDLINE,    QKPROJECTLINK_TEMPLATENAME,
    QKPROJECTLINK_TEMPLATEDATA,    QKPROJECTLINK_APPTEMPLATEDATA, QKPROJECTLINK_CREATORAPPINFO,
    QKPROJECTLINK_CREATORAPPWINDOWCLASS, QKPROJECTLINK_PROJECTDATA};

// The chunk of each id: four-character code, Wave64 GUID.
struct ChunkId {
  DWORD fourcc;
  GUID guid;
};
constexpr ChunkId kSplv = {QkRiffId("splv"), {0xE4E76B7B, 0x339F, 0x4820, {0x8A, 0xA9, 0x69, 0x15, 0xA7, 0x22, 0x02, 0x4E}}};
constexpr ChunkId kSplp = {QkRiffId("splp"), {0x830AC81C, 0x4C96, 0x4F91, {0x99, 0x75, 0xC7, 0x07, 0xE1, 0x73, 0x6E, 0xC7}}};
constexpr ChunkId kSpcl = {QkRiffId("spcl"), {0xCBE52EDB, 0xC5D2, 0x44BC, {0xB5, 0xDC, 0xEF, 0x55, 0xE9, 0x46, 0xF0, 0x73}}};
constexpr ChunkId kSprg = {QkRiffId("sprg"), {0x9F4A912F, 0x9D66, 0x426E, {0xA7, 0x81, 0xF9, 0xE7, 0xE0, 0x15, 0x24, 0xFE}}};
constexpr ChunkId kSrtn = {QkRiffId("srtn"), {0xB5EDD3A2, 0x0673, 0x4466, {0x84, 0x46, 0xCA, 0x87, 0xDD, 0x80, 0xA4, 0x87}}};
constexpr ChunkId kSrtd = {QkRiffId("srtd"), {0x7834233F, 0x573A, 0x475E, {0x8F, 0x02, 0x56, 0x8D, 0x13, 0x1B, 0xE2, 0xDF}}};
constexpr ChunkId kSrat = {QkRiffId("srat"), {0x29C90B65, 0xD288, 0x4F92, {0x81, 0x4F, 0x1C, 0x67, 0x59, 0x3A, 0x68, 0x60}}};
constexpr ChunkId kSpca = {QkRiffId("spca"), {0xFCD163D0, 0xD709, 0x4568, {0x91, 0x10, 0x83, 0x1D, 0x2C, 0x94, 0x55, 0xF2}}};
constexpr ChunkId kSpcc = {QkRiffId("spcc"), {0x738F13D9, 0xB70F, 0x4309, {0x98, 0x8E, 0x48, 0x42, 0x53, 0x26, 0xF6, 0x69}}};
constexpr ChunkId kSpem = {QkRiffId("spem"), {0x6D0BE4ED, 0xC296, 0x4596, {0x93, 0x43, 0x25, 0xEC, 0x04, 0x37, 0x54, 0xED}}};
// Removal order.
const ChunkId* const kRemoval[] = {&kSplv, &kSpca, &kSpcc, &kSplp, &kSpcl, &kSpem, &kSprg, &kSrtn, &kSrtd, &kSrat};

constexpr DWORD kListId = QkRiffId("LIST");
constexpr DWORD kSpel = QkRiffId("spel");
// The list id, the size field and the type "spel", 4 bytes each.
constexpr DWORD kEmptyListBytes = 12;

// A project data block: its sub-chunks' span after the 12-byte list head, within the block.
struct SpelView {
  const BYTE* first;
  const BYTE* end;
};
bool ViewSpel(const BYTE* block, DWORD size, SpelView* view) {
  if (!block || size < kEmptyListBytes || Le32(block) != kListId || Le32(block + 8) != kSpel) return false;
  // The size field counts from behind itself, hence the 8: a value of 18 ends the list at byte 26.
  // The list ends there or at the end of the block, whichever comes first, and bytes behind it are
  // not part of the view.
  const ULONGLONG listEnd = 8ull + Le32(block + 4);
  view->first = block + kEmptyListBytes;
  view->end = block + (listEnd < size ? listEnd : size);
  // A size field below 4 would put the end ahead of the first sub-chunk; the view is then empty.
  if (view->end < view->first) view->end = view->first;
  return true;
}
// The sub-chunk with the key: its data and size (null when absent).
const BYTE* FindKey(const SpelView& v, DWORD key, DWORD* size) {
  // Fewer than 8 bytes cannot hold a sub-chunk header, so the walk ends there.
  for (const BYTE* p = v.first; v.end - p >= 8;) {
    const DWORD n = Le32(p + 4);
    const ULONGLONG room = ULONGLONG(v.end - p - 8);
    if (Le32(p) == key) {
      // A match that runs past the list counts as absent, so a returned pointer has all of its
      // size bytes behind it.
      if (n > room) return nullptr;
      *size = n;
      return p + 8;
    }
    // Header, data and pad byte: a size of 5 steps 14 bytes. A step past the end stops the walk,
    // which keeps p inside the view.
    const ULONGLONG step = 8ull + n + (n & 1);
    if (step > ULONGLONG(v.end - p)) break;
    p += step;
  }
  return nullptr;
}

// Gives back a COM reference at the end of its scope, whichever way the scope is left. It adds no
// reference of its own but takes over the one already held, and a null pointer is allowed.
struct Released {
  IUnknown* p;
  ~Released() {
    if (p) p->Release();
  }
};

}  // namespace

// ---- the record ---------------------------------------------------------------------------------

CQkLinkProjectInfo::CQkLinkProjectInfo() { Init(); }
// The record owns its blocks. A copy gets blocks of its own, so the two can be changed and
// destroyed independently.
CQkLinkProjectInfo::~CQkLinkProjectInfo() { FreeMemory(); }
CQkLinkProjectInfo::CQkLinkProjectInfo(const CQkLinkProjectInfo& other) {
  // Init has to come first: CopyFrom allocates through AllocSlot, which frees what the slot holds,
  // and without Init that would be an unset pointer.
  Init();
  CopyFrom(other);
}
CQkLinkProjectInfo& CQkLinkProjectInfo::operator=(const CQkLinkProjectInfo& other) {
  if (this != &other) {
    // CopyFrom passes over fields the source does not have, so the old blocks have to go here. On
    // self-assignment this would destroy the source, hence the test above.
    FreeMemory();
    CopyFrom(other);
  }
  return *this;
}

void CQkLinkProjectInfo::CopyFrom(const CQkLinkProjectInfo& other) {
  // The flags are taken over whole, but AllocSlot clears the bit of each field it allocates. The
  // loop therefore sets that bit again from the source once the copy exists.
  m_flags = other.m_flags;
  m_version = other.m_version;
  m_rendererGuid = other.m_rendererGuid;
  // SlotOf hands out writable addresses and so is not const; the source is only read.
  auto& source = const_cast<CQkLinkProjectInfo&>(other);
  for (int f = 0; f < kLinkFieldCount; ++f) {
    const Slot from = source.SlotOf(f);
    if (!*from.block) continue;
    void* copy = AllocSlot(f, *from.size);
    if (copy) std::memcpy(copy, *from.block, *from.size);
    // A copy without memory leaves the field unset instead of sharing the block.
    if (!copy) m_flags &= ~kFieldFlags[f];
    else m_flags |= other.m_flags & kFieldFlags[f];
  }
}

// Overwrites the pointers without freeing them, so on a record in use FreeMemory has to run first
// or the blocks leak.
void CQkLinkProjectInfo::Init() {
  m_flags = 0;
  m_version = 0;
  m_projectPath = nullptr;
  m_projectPathSize = 0;
  m_commandLine = nullptr;
  m_commandLineSize = 0;
  m_rendererGuid = GUID{};
  m_templateName = nullptr;
  m_templateNameSize = 0;
  m_templateData = nullptr;
  m_templateDataSize = 0;
  m_appTemplateData = nullptr;
  m_appTemplateDataSize = 0;
  m_creatorAppInfo = nullptr;
  m_creatorAppInfoSize = 0;
  m_creatorAppWindowClassName = nullptr;
  m_creatorAppWindowClassNameSize = 0;
  m_projectData = nullptr;
  m_projectDataSize = 0;
}

// Frees the blocks and clears their flags. The version, the renderer GUID and the GUID's flag
// stay, which is why the loaders call Init afterwards.
void CQkLinkProjectInfo::FreeMemory() {
  for (int f = 0; f < kLinkFieldCount; ++f) FreeSlot(f);
}

// Maps a field index to the addresses of its pointer and size and to its flag, so that allocating,
// freeing, copying and writing need one piece of code for all blocks. The flag says whether the
// field counts as set; a block can be there without it. An index that has no case of its own gives
// the project data.
CQkLinkProjectInfo::Slot CQkLinkProjectInfo::SlotOf(int field) {
  switch (field) {
    case kLinkPath: return {reinterpret_cast<void**>(&m_projectPath), &m_projectPathSize, kFieldFlags[field]};
    case kLinkCommand: return {reinterpret_cast<void**>(&m_commandLine), &m_commandLineSize, kFieldFlags[field]};
    case kLinkTemplateName: return {reinterpret_cast<void**>(&m_templateName), &m_templateNameSize, kFieldFlags[field]};
    case kLinkTemplateData: return {reinterpret_cast<void**>(&m_templateData), &m_templateDataSize, kFieldFlags[field]};
    case kLinkAppTemplateData:
      return {reinterpret_cast<void**>(&m_appTemplateData), &m_appTemplateDataSize, kFieldFlags[field]};
    case kLinkCreatorInfo: return {reinterpret_cast<void**>(&m_creatorAppInfo), &m_creatorAppInfoSize, kFieldFlags[field]};
    case kLinkCreatorClass:
      return {reinterpret_cast<void**>(&m_creatorAppWindowClassName), &m_creatorAppWindowClassNameSize,
              kFieldFlags[field]};
    default: return {reinterpret_cast<void**>(&m_projectData), &m_projectDataSize, kFieldFlags[kLinkData]};
  }
}

void CQkLinkProjectInfo::FreeSlot(int field) {
  const Slot s = SlotOf(field);
  FreeLocked(*s.block);
  *s.block = nullptr;
  *s.size = 0;
  m_flags &= ~s.flag;
}

// Two zero bytes more than asked: a text read from a file always ends inside its block.
void* CQkLinkProjectInfo::AllocSlot(int field, DWORD size) {
  // The old block goes first, and the flag with it. The flag is not set again here: the caller
  // does that after filling the block, so a half-filled field does not count as set. If memory
  // runs out the field stays empty. The size recorded below leaves out the 2 extra bytes.
  FreeSlot(field);
  void* block = AllocLocked(SIZE_T(size) + 2);
  if (!block) return nullptr;
  const Slot s = SlotOf(field);
  *s.block = block;
  *s.size = size;
  return block;
}

// Takes over a block, which the record later frees with FreeLocked, so it has to come from
// AllocLocked. It must not be the block the field already holds, because that one is freed first.
// The flag is left clear for the caller to set.
void CQkLinkProjectInfo::TakeSlot(int field, void* block, DWORD size) {
  FreeSlot(field);
  const Slot s = SlotOf(field);
  *s.block = block;
  *s.size = block ? size : 0;
}

HRESULT CQkLinkProjectInfo::_AllocSetStringW(int field, LPCWSTR text) {
  if (!text) return E_INVALIDARG;
  // The size includes the terminator: "abc" takes 2 * (3 + 1) = 8 bytes. The text must not lie in
  // the field's own block, which AllocSlot frees before the copy.
  const ULONGLONG bytes = 2ull * (TextLength(text) + 1);
  if (bytes > 0xFFFFFFF0ull) return E_OUTOFMEMORY;
  void* block = AllocSlot(field, DWORD(bytes));
  if (!block) return E_OUTOFMEMORY;
  std::memcpy(block, text, size_t(bytes));
  m_flags |= kFieldFlags[field];
  return S_OK;
}
HRESULT CQkLinkProjectInfo::_AllocSetString(int field, LPCWSTR text) { return _AllocSetStringW(field, text); }

HRESULT CQkLinkProjectInfo::SetProjectPath(LPCWSTR t) { return _AllocSetString(kLinkPath, t); }
HRESULT CQkLinkProjectInfo::SetCommandLine(LPCWSTR t) { return _AllocSetString(kLinkCommand, t); }
HRESULT CQkLinkProjectInfo::SetTemplateName(LPCWSTR t) { return _AllocSetString(kLinkTemplateName, t); }
HRESULT CQkLinkProjectInfo::SetCreatorAppInfo(LPCWSTR t) { return _AllocSetString(kLinkCreatorInfo, t); }
HRESULT CQkLinkProjectInfo::SetCreatorAppWindowClassName(LPCWSTR t) { return _AllocSetString(kLinkCreatorClass, t); }

namespace {
// Shared body of the byte setters: the given member allocates the field, the bytes are copied,
// then the flag is set. Empty input is refused and leaves the old contents alone, while a failed
// allocation leaves the field unset. The data must not lie in the old block, which is gone by the
// time of the copy.
template <class Record>
HRESULT SetBytes(Record* r, void* (Record::*alloc)(DWORD), DWORD* flags, DWORD flag, const void* data, DWORD size) {
  if (!data || size == 0) return E_INVALIDARG;
  void* block = (r->*alloc)(size);
  if (!block) return E_OUTOFMEMORY;
  std::memcpy(block, data, size);
  *flags |= flag;
  return S_OK;
}
}  // namespace

HRESULT CQkLinkProjectInfo::SetTemplateData(const void* data, DWORD size) {
  return SetBytes(this, &CQkLinkProjectInfo::AllocTemplateData, &m_flags, QKPROJECTLINK_TEMPLATEDATA, data, size);
}
HRESULT CQkLinkProjectInfo::SetAppTemplateData(const void* data, DWORD size) {
  return SetBytes(this, &CQkLinkProjectInfo::AllocAppTemplateData, &m_flags, QKPROJECTLINK_APPTEMPLATEDATA, data,
                  size);
}
HRESULT CQkLinkProjectInfo::SetRendererGuid(GUID guid) {
  m_rendererGuid = guid;
  // The GUID has no block, so this flag alone tells that it was set.
  m_flags |= QKPROJECTLINK_RENDERERGUID;
  return S_OK;
}
HRESULT CQkLinkProjectInfo::SetVersion(DWORD version) {
  m_version = version;
  return S_OK;
}

// Appends one sub-chunk under a key to the "spel" list and creates the list on first use. The list
// is rebuilt in a larger block: the old list, then key, size and data, and at last the corrected
// list size. A key that is already there is refused, so an entry is not replaced by setting it
// again.
HRESULT CQkLinkProjectInfo::SetProjectData(DWORD key, const void* data, DWORD size) {
  if (!data || size == 0) return E_INVALIDARG;
  const ULONGLONG padded = ULONGLONG(size) + (size & 1);
  if (padded >= 0xFFFFFFEBull) return E_UNEXPECTED;
  if (!m_projectData) {
    BYTE* empty = static_cast<BYTE*>(AllocProjectData(kEmptyListBytes));
    if (!empty) return E_OUTOFMEMORY;
    // An empty list has a size field of 4, which covers its type alone. The project data flag is
    // still clear at this point and is set with the finished entry.
    MakeHeader12(empty, kListId, 4, kSpel);
  }
  SpelView view{};
  if (!ViewSpel(m_projectData, m_projectDataSize, &view)) return E_UNEXPECTED;
  DWORD found = 0;
  if (FindKey(view, key, &found)) return QK_E_DUPLICATE;
  // The new sub-chunk goes at the end of the list (the list's end by its size field, within the block).
  const ULONGLONG used = ULONGLONG(view.end - m_projectData);
  // For a first entry of 5 bytes, used is 12 and padded is 6, so the total is 12 + 8 + 6 = 26 and
  // the list's size field becomes 18.
  const ULONGLONG total = used + 8 + padded;
  if (total > 0xFFFFFFF0ull) return E_UNEXPECTED;
  BYTE* grown = static_cast<BYTE*>(AllocLocked(SIZE_T(total) + 2));
  if (!grown) {
    // When memory runs out the whole list is dropped and its flag cleared, earlier entries
    // included.
    _FreeProjectData();
    return E_OUTOFMEMORY;
  }
  // Only the list is carried over; bytes behind its end in the old block are left out.
  std::memcpy(grown, m_projectData, size_t(used));
  PutLe32(grown + used, key);
  PutLe32(grown + used + 4, size);
  std::memcpy(grown + used + 8, data, size);
  PutLe32(grown + 4, DWORD(total - 8));
  // This frees the old block, so it has to follow the copies made from it.
  TakeSlot(kLinkData, grown, DWORD(total));
  m_flags |= QKPROJECTLINK_PROJECTDATA;
  return S_OK;
}

// With a null buffer this gives the entry's size. With a buffer, size is only read as the capacity
// and keeps the caller's value, so the exact length has to be asked for first. A buffer that is
// too small gives E_OUTOFMEMORY and receives nothing.
HRESULT CQkLinkProjectInfo::GetProjectData(DWORD key, void* buffer, DWORD* size) {
  if (!size) return E_INVALIDARG;
  if (!m_projectData || m_projectDataSize == 0) {
    *size = 0;
    return QK_E_NOTFOUND;
  }
  SpelView view{};
  if (!ViewSpel(m_projectData, m_projectDataSize, &view)) return E_UNEXPECTED;
  DWORD n = 0;
  const BYTE* p = FindKey(view, key, &n);
  if (!p) return QK_E_NOTFOUND;
  if (!buffer) {
    *size = n;
    return S_OK;
  }
  if (*size < n) return E_OUTOFMEMORY;
  std::memcpy(buffer, p, n);
  return S_OK;
}

// The text is read no further than its block's size.
int CQkLinkProjectInfo::GetTextOf(int field, LPWSTR buffer, int chars) {
  const Slot s = SlotOf(field);
  // The count of chars includes the terminator, the result does not: "abcdef" read into 4
  // characters gives "abc" and 3. A cut text is not reported in any other way.
  if (!buffer || chars < 1) return 0;
  buffer[0] = 0;
  if (!(m_flags & s.flag) || !*s.block) return 0;
  const LPCWSTR text = static_cast<LPCWSTR>(*s.block);
  // Sizes are in bytes, so half of it is the number of whole characters.
  const DWORD most = *s.size / 2;
  int n = 0;
  while (n < chars - 1 && DWORD(n) < most && text[n]) {
    buffer[n] = text[n];
    ++n;
  }
  buffer[n] = 0;
  return n;
}

int CQkLinkProjectInfo::GetProjectPath(LPWSTR b, int n) { return GetTextOf(kLinkPath, b, n); }
int CQkLinkProjectInfo::GetCommandLineW(LPWSTR b, int n) { return GetTextOf(kLinkCommand, b, n); }
int CQkLinkProjectInfo::GetTemplateName(LPWSTR b, int n) { return GetTextOf(kLinkTemplateName, b, n); }
int CQkLinkProjectInfo::GetCreatorAppInfo(LPWSTR b, int n) { return GetTextOf(kLinkCreatorInfo, b, n); }
int CQkLinkProjectInfo::GetCreatorAppWindowClassName(LPWSTR b, int n) { return GetTextOf(kLinkCreatorClass, b, n); }

// These getters return the record's own memory without looking at the flag, so a block that is not
// flagged is returned too. The pointers are good until the field is next set, allocated or freed.
LPWSTR CQkLinkProjectInfo::GetProjectPath() { return m_projectPath; }
LPWSTR CQkLinkProjectInfo::GetCommandLineW() { return m_commandLine; }
LPWSTR CQkLinkProjectInfo::GetTemplateName() { return m_templateName; }
BYTE* CQkLinkProjectInfo::GetTemplateData() { return m_templateData; }
BYTE* CQkLinkProjectInfo::GetAppTemplateData() { return m_appTemplateData; }
LPWSTR CQkLinkProjectInfo::GetCreatorAppInfo() { return m_creatorAppInfo; }
LPWSTR CQkLinkProjectInfo::GetCreatorAppWindowClassName() { return m_creatorAppWindowClassName; }
BYTE* CQkLinkProjectInfo::GetProjectData() { return m_projectData; }

// These give the address of the member itself. A block stored through it becomes the record's to
// free, but the old block, the size and the flag are not dealt with as TakeSlot does.
LPWSTR* CQkLinkProjectInfo::GetProjectPathPtr() { return &m_projectPath; }
LPWSTR* CQkLinkProjectInfo::GetCommandLinePtr() { return &m_commandLine; }
LPWSTR* CQkLinkProjectInfo::GetTemplateNamePtr() { return &m_templateName; }
BYTE** CQkLinkProjectInfo::GetTemplateDataPtr() { return &m_templateData; }
BYTE** CQkLinkProjectInfo::GetAppTemplateDataPtr() { return &m_appTemplateData; }
LPWSTR* CQkLinkProjectInfo::GetCreatorAppInfoPtr() { return &m_creatorAppInfo; }
LPWSTR* CQkLinkProjectInfo::GetCreatorAppWindowClassNamePtr() { return &m_creatorAppWindowClassName; }
BYTE** CQkLinkProjectInfo::GetProjectDataPtr() { return &m_projectData; }

DWORD CQkLinkProjectInfo::GetProjectPathSize() { return m_projectPathSize; }
DWORD CQkLinkProjectInfo::GetCommandLineSize() { return m_commandLineSize; }
DWORD CQkLinkProjectInfo::GetTemplateNameSize() { return m_templateNameSize; }
DWORD CQkLinkProjectInfo::GetTemplateDataSize() { return m_templateDataSize; }
DWORD CQkLinkProjectInfo::GetAppTemplateDataSize() { return m_appTemplateDataSize; }
DWORD CQkLinkProjectInfo::GetCreatorAppInfoSize() { return m_creatorAppInfoSize; }
DWORD CQkLinkProjectInfo::GetCreatorAppWindowClassNameSize() { return m_creatorAppWindowClassNameSize; }
DWORD CQkLinkProjectInfo::GetProjectDataSize() { return m_projectDataSize; }

DWORD* CQkLinkProjectInfo::GetProjectPathSizePtr() { return &m_projectPathSize; }
DWORD* CQkLinkProjectInfo::GetCommandLineSizePtr() { return &m_commandLineSize; }
DWORD* CQkLinkProjectInfo::GetTemplateNameSizePtr() { return &m_templateNameSize; }
DWORD* CQkLinkProjectInfo::GetTemplateDataSizePtr() { return &m_templateDataSize; }
DWORD* CQkLinkProjectInfo::GetAppTemplateDataSizePtr() { return &m_appTemplateDataSize; }
DWORD* CQkLinkProjectInfo::GetCreatorAppInfoSizePtr() { return &m_creatorAppInfoSize; }
DWORD* CQkLinkProjectInfo::GetCreatorAppWindowClassNameSizePtr() { return &m_creatorAppWindowClassNameSize; }
DWORD* CQkLinkProjectInfo::GetProjectDataSizePtr() { return &m_projectDataSize; }

GUID* CQkLinkProjectInfo::GetRendererGuid() { return &m_rendererGuid; }
DWORD CQkLinkProjectInfo::GetVersion() { return m_version; }

// Each of these replaces the field's block by one of n bytes for the caller to fill. The field
// counts as set only after its flag is added through SetFlags, as LoadFrom does once the bytes are
// read.
void* CQkLinkProjectInfo::AllocProjectPath(DWORD n) { return AllocSlot(kLinkPath, n); }
void* CQkLinkProjectInfo::AllocCommandLine(DWORD n) { return AllocSlot(kLinkCommand, n); }
void* CQkLinkProjectInfo::AllocTemplateName(DWORD n) { return AllocSlot(kLinkTemplateName, n); }
void* CQkLinkProjectInfo::AllocTemplateData(DWORD n) { return AllocSlot(kLinkTemplateData, n); }
void* CQkLinkProjectInfo::AllocAppTemplateData(DWORD n) { return AllocSlot(kLinkAppTemplateData, n); }
void* CQkLinkProjectInfo::AllocCreatorAppInfo(DWORD n) { return AllocSlot(kLinkCreatorInfo, n); }
void* CQkLinkProjectInfo::AllocCreatorAppWindowClassName(DWORD n) { return AllocSlot(kLinkCreatorClass, n); }
void* CQkLinkProjectInfo::AllocProjectData(DWORD n) { return AllocSlot(kLinkData, n); }

// These hand a finished block over to the record, with the ownership rules of TakeSlot.
// FillFromReader adds the flag right after the call.
void CQkLinkProjectInfo::SetProjectPathToBuffer(void* b, DWORD n) { TakeSlot(kLinkPath, b, n); }
void CQkLinkProjectInfo::SetCommandLineToBuffer(void* b, DWORD n) { TakeSlot(kLinkCommand, b, n); }
void CQkLinkProjectInfo::SetTemplateNameToBuffer(void* b, DWORD n) { TakeSlot(kLinkTemplateName, b, n); }
void CQkLinkProjectInfo::SetTemplateDataToBuffer(void* b, DWORD n) { TakeSlot(kLinkTemplateData, b, n); }
void CQkLinkProjectInfo::SetAppTemplateDataToBuffer(void* b, DWORD n) { TakeSlot(kLinkAppTemplateData, b, n); }
void CQkLinkProjectInfo::SetCreatorAppInfoToBuffer(void* b, DWORD n) { TakeSlot(kLinkCreatorInfo, b, n); }
void CQkLinkProjectInfo::SetCreatorAppWindowClassNameToBuffer(void* b, DWORD n) { TakeSlot(kLinkCreatorClass, b, n); }
void CQkLinkProjectInfo::SetProjectDataToBuffer(void* b, DWORD n) { TakeSlot(kLinkData, b, n); }

// Freeing also clears the field's flag, so the field then counts as absent.
void CQkLinkProjectInfo::_FreeProjectPath() { FreeSlot(kLinkPath); }
void CQkLinkProjectInfo::_FreeCommandLine() { FreeSlot(kLinkCommand); }
void CQkLinkProjectInfo::_FreeTemplateName() { FreeSlot(kLinkTemplateName); }
void CQkLinkProjectInfo::_FreeTemplateData() { FreeSlot(kLinkTemplateData); }
void CQkLinkProjectInfo::_FreeAppTemplateData() { FreeSlot(kLinkAppTemplateData); }
void CQkLinkProjectInfo::_FreeCreatorAppInfo() { FreeSlot(kLinkCreatorInfo); }
void CQkLinkProjectInfo::_FreeCreatorAppWindowClassName() { FreeSlot(kLinkCreatorClass); }
void CQkLinkProjectInfo::_FreeProjectData() { FreeSlot(kLinkData); }

HRESULT CQkLinkProjectInfo::WriteSlotToStream(int field, IStream* stream) {
  const Slot s = SlotOf(field);
  if (!stream) return E_INVALIDARG;
  // A field that is not set writes nothing and gives S_FALSE, which still passes a SUCCEEDED test.
  if (!(m_flags & s.flag) || !*s.block) return S_FALSE;
  ULONG written = 0;
  // The recorded size is written: a text set through _AllocSetStringW goes out with its
  // terminator, but the 2 spare bytes of the block do not.
  return stream->Write(*s.block, *s.size, &written);
}
HRESULT CQkLinkProjectInfo::WriteProjectPathToStream(IStream* s) { return WriteSlotToStream(kLinkPath, s); }
HRESULT CQkLinkProjectInfo::WriteCommandLineToStream(IStream* s) { return WriteSlotToStream(kLinkCommand, s); }
HRESULT CQkLinkProjectInfo::WriteTemplateNameToStream(IStream* s) { return WriteSlotToStream(kLinkTemplateName, s); }
HRESULT CQkLinkProjectInfo::WriteTemplateDataToStream(IStream* s) { return WriteSlotToStream(kLinkTemplateData, s); }
HRESULT CQkLinkProjectInfo::WriteAppTemplateDataToStream(IStream* s) {
  return WriteSlotToStream(kLinkAppTemplateData, s);
}
HRESULT CQkLinkProjectInfo::WriteCreatorAppInfoToStream(IStream* s) { return WriteSlotToStream(kLinkCreatorInfo, s); }
HRESULT CQkLinkProjectInfo::WriteCreatorAppWindowClassNameToStream(IStream* s) {
  return WriteSlotToStream(kLinkCreatorClass, s);
}
HRESULT CQkLinkProjectInfo::WriteProjectDataToStream(IStream* s) { return WriteSlotToStream(kLinkData, s); }
HRESULT CQkLinkProjectInfo::WriteRendererGuidToStream(IStream* s) {
  if (!s) return E_INVALIDARG;
  if (!(m_flags & QKPROJECTLINK_RENDERERGUID)) return S_FALSE;
  ULONG written = 0;
  return s->Write(&m_rendererGuid, sizeof m_rendererGuid, &written);
}
HRESULT CQkLinkProjectInfo::WriteVersionToStream(IStream* s) {
  if (!s) return E_INVALIDARG;
  ULONG written = 0;
  // The version has no flag, so it is written whether or not it was ever set.
  return s->Write(&m_version, sizeof m_version, &written);
}

// Path and command line have to be there. The other fields may be missing, but a flag whose field
// is empty fails the record. A template name or project data present without its flag gives
// S_FALSE, which callers testing with SUCCEEDED take as valid.
HRESULT CQkLinkProjectInfo::ValidateProjectLink() {
  auto filled = [&](int f) {
    const Slot s = SlotOf(f);
    return (m_flags & s.flag) && *s.block && *s.size;
  };
  if (!filled(kLinkPath) || !filled(kLinkCommand)) return QK_E_BADPROJECTLINK;
  for (int f = 0; f < kLinkFieldCount; ++f)
    if ((m_flags & kFieldFlags[f]) && !filled(f)) return QK_E_BADPROJECTLINK;
  if ((m_templateName || m_templateNameSize) && !(m_flags & QKPROJECTLINK_TEMPLATENAME)) return S_FALSE;
  if ((m_projectData || m_projectDataSize) && !(m_flags & QKPROJECTLINK_PROJECTDATA)) return S_FALSE;
  return S_OK;
}

HRESULT CQkLinkProjectInfo::ValidateProjectData() {
  return (m_flags & QKPROJECTLINK_PROJECTDATA) && m_projectData && m_projectDataSize ? S_OK : QK_E_BADPROJECTLINK;
}

// Either check is enough: a record without path or command line still passes when it holds project
// data. The S_FALSE of the first check is handed on, not turned into S_OK.
HRESULT CQkLinkProjectInfo::Validate() {
  const HRESULT hr = ValidateProjectLink();
  if (SUCCEEDED(hr)) return hr;
  return ValidateProjectData();
}

// ---- files --------------------------------------------------------------------------------------

namespace {

// What a loader reads: a chunk id, the field (or -1 for the GUID), the least size it takes.
struct LoadRow {
  const ChunkId* id;
  int field;
  ULONGLONG least;
};

// Loads the record from an open file in three steps: index the chunks, check the version chunk,
// then take the fields in the order of the table. A failure after the old contents are dropped
// leaves the record empty, not half loaded. Wave64 looks chunks up by GUID and insists on path and
// command line; RIFF uses the four-character codes and takes whichever fields are there.
HRESULT LoadFrom(HANDLE file, CQkLinkProjectInfo* link, int* found, bool wave64) {
  if (!link || !found) return E_INVALIDARG;
  *found = 0;
  ChunkIndex index;
  QK_TRY(index.Build(file, wave64));
  // FreeMemory has to come before Init, which drops the pointers without freeing.
  link->FreeMemory();
  link->Init();
  auto find = [&](const ChunkId& id, const ChunkIndex::Entry** e) {
    return wave64 ? index.Find(&id.guid, e) : index.Find(id.fourcc, e);
  };
  auto fail = [&](HRESULT hr) {
    link->FreeMemory();
    link->Init();
    return hr;
  };
  const ChunkIndex::Entry* e = nullptr;
  HRESULT hr = find(kSplv, &e);
  if (hr == QK_E_FILEREAD) return fail(hr);
  // The version chunk is required in both forms and has to be exactly 4 bytes long.
  if (hr != S_OK || e->size != 4) return fail(QK_E_BADFORMAT);
  BYTE v[4];
  if (!index.Read(file, *e, v, 4)) return fail(QK_E_FILEREAD);
  const DWORD version = Le32(v);
  // Only the top byte decides: 0x01FFFFFF is still read, 0x02000000 is refused.
  if ((version >> 24) > 1) return fail(QK_E_UNSUPPORTEDVERSION);
  link->SetVersion(version);

  // The "srtd" row has to stand ahead of "srat", because the application's template data is taken
  // only after template data has been loaded.
  const LoadRow rows[] = {
      {&kSplp, kLinkPath, 3},  {&kSpcl, kLinkCommand, 2},  {&kSprg, -1, 16},
      {&kSrtn, kLinkTemplateName, 1},         {&kSrtd, kLinkTemplateData, 1},   {&kSrat, kLinkAppTemplateData, 1},
      {&kSpca, kLinkCreatorInfo, 1},          {&kSpcc, kLinkCreatorClass, 1},   {&kSpem, kLinkData, 1},
  };
  bool templateData = false;
  for (const LoadRow& row : rows) {
    if (row.id == &kSrat && !templateData) continue;
    hr = find(*row.id, &e);
    if (hr == QK_E_FILEREAD) return fail(hr);
    // A chunk below its least size is treated like a missing one. The GUID has to be exactly 16
    // bytes, neither less nor more.
    const bool usable = hr == S_OK && e->size >= row.least && (row.field >= 0 || e->size == 16);
    if (!usable) {
      if (wave64 && (row.id == &kSplp || row.id == &kSpcl)) return fail(QK_E_BADFORMAT);
      continue;
    }
    // A chunk that claims more than the file holds is a failed read, found before allocating.
    if (e->size > index.Available(*e) || e->size > 0xFFFFFFF0ull) return fail(QK_E_FILEREAD);
    // The GUID is stored by value and SetRendererGuid sets its flag, so this row needs no block.
    if (row.field < 0) {
      GUID g{};
      if (!index.Read(file, *e, &g, 16)) return fail(QK_E_FILEREAD);
      link->SetRendererGuid(g);
      continue;
    }
    void* block = nullptr;
    switch (row.field) {
      case kLinkPath: block = link->AllocProjectPath(DWORD(e->size)); break;
      case kLinkCommand: block = link->AllocCommandLine(DWORD(e->size)); break;
      case kLinkTemplateName: block = link->AllocTemplateName(DWORD(e->size)); break;
      case kLinkTemplateData: block = link->AllocTemplateData(DWORD(e->size)); break;
      case kLinkAppTemplateData: block = link->AllocAppTemplateData(DWORD(e->size)); break;
      case kLinkCreatorInfo: block = link->AllocCreatorAppInfo(DWORD(e->size)); break;
      case kLinkCreatorClass: block = link->AllocCreatorAppWindowClassName(DWORD(e->size)); break;
      default: block = link->AllocProjectData(DWORD(e->size)); break;
    }
    if (!block) return fail(E_OUTOFMEMORY);
    if (!index.Read(file, *e, block, e->size)) return fail(QK_E_FILEREAD);
    // The allocation cleared the flag, so it is set here, when all bytes have arrived.
    link->SetFlags(link->GetFlags() | kFieldFlags[row.field]);
    if (row.field == kLinkTemplateData) templateData = true;
  }
  *found = wave64 || link->GetFlags() ? 1 : 0;
  // A RIFF file with a version chunk but no usable field succeeds with found at 0.
  return S_OK;
}

// A whole stream in a new block: QK_E_STREAMREAD for a stream past 32 bits or a short read.
HRESULT ReadWholeStream(IStream* s, void** block, DWORD* size) {
  *block = nullptr;
  *size = 0;
  LARGE_INTEGER zero{};
  ULARGE_INTEGER end{};
  QK_TRY(s->Seek(zero, STREAM_SEEK_END, &end));
  // Finding the length left the stream at its end, so it has to go back before the read.
  QK_TRY(s->Seek(zero, STREAM_SEEK_SET, nullptr));
  if (end.QuadPart > 0xFFFFFFF0ull) return QK_E_STREAMREAD;
  const DWORD n = DWORD(end.QuadPart);
  // An empty stream is a success with a null block and a size of 0.
  if (n == 0) return S_OK;
  void* b = AllocLocked(SIZE_T(n) + 2);
  if (!b) return E_OUTOFMEMORY;
  ULONG got = 0;
  if (FAILED(s->Read(b, n, &got)) || got != n) {
    // The caller receives the block only on success, so a short read has to free it here.
    FreeLocked(b);
    return QK_E_STREAMREAD;
  }
  *block = b;
  *size = n;
  return S_OK;
}

// Fills the record from the reader's streams: S_FALSE when nothing was set, a failure, or the
// record's validation.
HRESULT FillFromReader(IQkReadProjectLinkMeta* meta, IQkReadProjectLinkVersion* version, CQkLinkProjectInfo* link) {
  using Getter = HRESULT (STDMETHODCALLTYPE IQkReadProjectLinkMeta::*)(IStream**);
  struct Row {
    Getter get;
    int field;  // -1: the renderer GUID
  };
  const Row rows[] = {
      {&IQkReadProjectLinkMeta::GetSplpStream, kLinkPath},           {&IQkReadProjectLinkMeta::GetSpclStream, kLinkCommand},
      {&IQkReadProjectLinkMeta::GetSprgStream, -1},              {&IQkReadProjectLinkMeta::GetSrtnStream, kLinkTemplateName},
      {&IQkReadProjectLinkMeta::GetSrtdStream, kLinkTemplateData},   {&IQkReadProjectLinkMeta::GetSratStream, kLinkAppTemplateData},
      {&IQkReadProjectLinkMeta::GetSpcaStream, kLinkCreatorInfo},    {&IQkReadProjectLinkMeta::GetSpccStream, kLinkCreatorClass},
      {&IQkReadProjectLinkMeta::GetSpemStream, kLinkData},
  };
  HRESULT hr = S_OK;
  for (const Row& row : rows) {
    IStream* s = nullptr;
    hr = (meta->*row.get)(&s);
    // Takes over the reference from the getter, so the continue and break paths below release the
    // stream as well.
    Released own{s};
    // An item the reader does not have is no error; its field just stays unset.
    if (hr == QK_E_NOTFOUND) {
      hr = S_OK;
      continue;
    }
    if (FAILED(hr)) break;
    if (!s) continue;
    void* block = nullptr;
    DWORD size = 0;
    hr = ReadWholeStream(s, &block, &size);
    if (FAILED(hr)) break;
    if (row.field < 0) {
      // An item of any other length is passed over without an error. The GUID is copied out, so
      // the block is freed in both cases.
      if (size == 16) link->SetRendererGuid(*static_cast<GUID*>(block));
      FreeLocked(block);
      continue;
    }
    switch (row.field) {
      case kLinkPath: link->SetProjectPathToBuffer(block, size); break;
      case kLinkCommand: link->SetCommandLineToBuffer(block, size); break;
      case kLinkTemplateName: link->SetTemplateNameToBuffer(block, size); break;
      case kLinkTemplateData: link->SetTemplateDataToBuffer(block, size); break;
      case kLinkAppTemplateData: link->SetAppTemplateDataToBuffer(block, size); break;
      case kLinkCreatorInfo: link->SetCreatorAppInfoToBuffer(block, size); break;
      case kLinkCreatorClass: link->SetCreatorAppWindowClassNameToBuffer(block, size); break;
      default: link->SetProjectDataToBuffer(block, size); break;
    }
    // The call above cleared the flag. An empty stream is flagged as well, and ValidateProjectLink
    // then rejects the record, because a flag stands without data.
    link->SetFlags(link->GetFlags() | kFieldFlags[row.field]);
  }
  // This version stands when the reader offers no version interface or no version stream.
  DWORD v = QKPROJECTLINK_VERSION;
  if (SUCCEEDED(hr) && version) {
    IStream* s = nullptr;
    if (SUCCEEDED(version->GetVersionStream(&s, 0)) && s) {
      Released own{s};
      LARGE_INTEGER zero{};
      ULARGE_INTEGER end{};
      if (SUCCEEDED(s->Seek(zero, STREAM_SEEK_END, &end)) && SUCCEEDED(s->Seek(zero, STREAM_SEEK_SET, nullptr))) {
        const ULONG want = end.QuadPart < 4 ? ULONG(end.QuadPart) : 4;
        ULONG got = 0;
        if (end.QuadPart > 0xFFFFFFFFull || FAILED(s->Read(&v, want, &got)) || got != want) hr = QK_E_STREAMREAD;
      }
    }
  }
  link->SetVersion(v);
  // This is tested ahead of hr, so a failure that came before any flag was set is also reported as
  // S_FALSE.
  if (!link->GetFlags()) return S_FALSE;
  if (FAILED(hr)) return hr;
  return link->Validate();
}

// Holds the two interfaces of a reader and releases them at the end of its scope. The project link
// interface is required and its absence makes Ask fail. The version interface is optional, and
// FillFromReader accepts a null pointer for it.
struct ReaderLink {
  IQkReadProjectLinkMeta* meta = nullptr;
  IQkReadProjectLinkVersion* version = nullptr;
  ~ReaderLink() {
    if (meta) meta->Release();
    if (version) version->Release();
  }
  HRESULT Ask(IQkReadMeta* reader) {
    QK_TRY(reader->QueryInterface(IID_IQkReadProjectLinkMeta, reinterpret_cast<void**>(&meta)));
    if (!meta) return E_NOINTERFACE;
    if (FAILED(reader->QueryInterface(IID_IQkReadProjectLinkVersion, reinterpret_cast<void**>(&version))))
      version = nullptr;
    return S_OK;
  }
};

// The set fields as chunks, in writing order, then "splv".
Bytes LinkChunks(CQkLinkProjectInfo& link, bool wave64) {
  Bytes out;
  auto add = [&](const ChunkId& id, const void* data, DWORD n) {
    // An offset is kept and not a pointer, because resize may move the buffer.
    const size_t at = out.size();
    if (wave64) {
      // A Wave64 size counts the 24 header bytes but not the padding to a multiple of 8: 5 data
      // bytes give a size of 29 in a chunk of 32 bytes. The resize fills with zeros, which makes
      // up the padding.
      const ULONGLONG total = 24ull + n;
      out.resize(at + size_t(RoundUp(total, 8)), 0);
      std::memcpy(out.data() + at, &id.guid, 16);
      PutLe64(out.data() + at + 16, total);
      std::memcpy(out.data() + at + 24, data, n);
    } else {
      // A RIFF size counts neither header nor pad byte: 5 data bytes give a size of 5 in a chunk
      // of 14 bytes.
      out.resize(at + 8 + n + (n & 1), 0);
      PutLe32(out.data() + at, id.fourcc);
      PutLe32(out.data() + at + 4, n);
      std::memcpy(out.data() + at + 8, data, n);
    }
  };
  const DWORD flags = link.GetFlags();
  auto field = [&](const ChunkId& id, DWORD flag, const void* block, DWORD size) {
    // Flag, block and size all have to be there, so no chunk without data is written.
    if ((flags & flag) && block && size) add(id, block, size);
  };
  field(kSplp, QKPROJECTLINK_PROJECTPATH, link.GetProjectPath(), link.GetProjectPathSize());
  field(kSpcl, QKPROJECTLINK_COMMANDLINE, link.GetCommandLineW(), link.GetCommandLineSize());
  if (flags & QKPROJECTLINK_RENDERERGUID) add(kSprg, link.GetRendererGuid(), 16);
  field(kSrtn, QKPROJECTLINK_TEMPLATENAME, link.GetTemplateName(), link.GetTemplateNameSize());
  const bool templateData = (flags & QKPROJECTLINK_TEMPLATEDATA) && link.GetTemplateData() && link.GetTemplateDataSize();
  field(kSrtd, QKPROJECTLINK_TEMPLATEDATA, link.GetTemplateData(), link.GetTemplateDataSize());
  // The loader ignores "srat" when there is no "srtd", so it is not written alone either.
  if (templateData)
    field(kSrat, QKPROJECTLINK_APPTEMPLATEDATA, link.GetAppTemplateData(), link.GetAppTemplateDataSize());
  field(kSpca, QKPROJECTLINK_CREATORAPPINFO, link.GetCreatorAppInfo(), link.GetCreatorAppInfoSize());
  field(kSpcc, QKPROJECTLINK_CREATORAPPWINDOWCLASS, link.GetCreatorAppWindowClassName(),
        link.GetCreatorAppWindowClassNameSize());
  field(kSpem, QKPROJECTLINK_PROJECTDATA, link.GetProjectData(), link.GetProjectDataSize());
  // The version chunk goes along only when some field was written, so an empty result means there
  // is nothing to store. It carries QKPROJECTLINK_VERSION and not the version held in the record.
  if (!out.empty()) {
    BYTE v[4];
    PutLe32(v, QKPROJECTLINK_VERSION);
    add(kSplv, v, 4);
  }
  return out;
}

// Removes every project-link chunk (all of each id) from the open file.
HRESULT RemoveLinkChunks(HANDLE file, bool wave64) {
  // Each id is deleted until QK_E_NOTFOUND, because a file may hold it more than once. kRemoval
  // has to name every id that LinkChunks writes: one left out would keep its old chunk beside the
  // new one.
  for (const ChunkId* id : kRemoval) {
    for (;;) {
      HRESULT hr;
      if (wave64) {
        ULONGLONG removed = 0;
        hr = riff64_DeleteChunk(file, &id->guid, &removed);
      } else {
        DWORD removed = 0;
        hr = riff_DeleteChunk(file, id->fourcc, &removed, 0);
      }
      if (hr == QK_E_NOTFOUND) break;
      QK_TRY(hr);
    }
  }
  return S_OK;
}

HRESULT LinkOpenError() {
  // The last error has to be fetched right after the failed open, since another system call may
  // replace it. An error of 0 gives E_FAIL and is not translated.
  const DWORD error = GetLastError();
  return error ? QkErrorHandler_TranslateWin32Error(error) : E_FAIL;
}

// Owns a handle opened for reading and writing and closes it at the end of the scope. It has to
// stay uncopied, because a copy would close the same handle a second time.
struct LinkFile {
  HANDLE h;
  explicit LinkFile(LPCWSTR path, DWORD disposition)
      : h(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                      FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~LinkFile() {
    if (ok()) CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

// The new or changed content of the target: the link's chunks replace the old ones.
HRESULT ChangeTarget(HANDLE file, const Bytes& chunks, bool wave64, LPCWSTR sidecarOf) {
  // Removal comes before appending because it works by id and would take the new chunks as well.
  QK_TRY(RemoveLinkChunks(file, wave64));
  constexpr DWORD kQkpi = QkRiffId("QKPI");
  // This is the media path when the target is a sidecar, and null when the link goes into the
  // media file itself.
  if (sidecarOf) {
    // The sidecar's name chunk stays its last chunk.
    for (;;) {
      DWORD removed = 0;
      const HRESULT hr = riff_DeleteChunk(file, kQkpi, &removed, 0);
      if (hr == QK_E_NOTFOUND) break;
      QK_TRY(hr);
    }
  }
  QK_TRY(qk::meta::AppendChunksInPlace(file, wave64 ? qk::meta::Form::Wave64 : qk::meta::Form::Riff, chunks));
  if (sidecarOf) QK_TRY(QkFMMeta_AttachFileToExternList(file, sidecarOf));
  return S_OK;
}

bool IsQkplFile(LPCWSTR path) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BYTE head[12];
  // A file that cannot be opened or holds fewer than 12 bytes counts as no sidecar, and WriteLink
  // then leaves it alone and reports ERROR_FILE_EXISTS.
  const bool ok = ReadExact(h, head, sizeof head) && Le32(head) == QkRiffId("RIFF") && Le32(head + 8) == QkRiffId("QKPL");
  CloseHandle(h);
  return ok;
}

// A new sidecar, made whole before it takes its name.
HRESULT CreateLinkSidecar(const WString& sidecar, LPCWSTR mediaPath, const Bytes& chunks) {
  return CreateWhole(sidecar.c_str(), [&](HANDLE h) {
    BYTE head[12];
    // The size of 4 covers the form type alone, since no chunk has been written yet.
    MakeHeader12(head, QkRiffId("RIFF"), 4, QkRiffId("QKPL"));
    if (!WriteExact(h, head, sizeof head)) return QK_E_FILEWRITE;
    QK_TRY(qk::meta::AppendChunksInPlace(h, qk::meta::Form::Riff, chunks));
    // The media file is attached after the link chunks, the same order that ChangeTarget follows.
    return QkFMMeta_AttachFileToExternList(h, mediaPath);
  });
}

// Gathers the link from the reader, checks it, turns it into chunks and stores them in the media
// file or in a sidecar beside it. The target is touched only after these checks, so a bad link
// leaves it as it was. A missing reader, or one without the project link interface, is a success
// with nothing done.
HRESULT WriteLink(LPCWSTR path, IQkReadMeta* reader, bool sidecar, bool wave64) {
  if (!reader) return S_OK;
  if (!path) return E_INVALIDARG;
  WString target(path);
  // The suffix is added to the full name: "a.wav" gets "a.wav.qkl".
  if (sidecar) target += u".qkl";
  ReaderLink r;
  if (FAILED(r.Ask(reader))) return S_OK;
  CQkLinkProjectInfo link;
  const HRESULT filled = FillFromReader(r.meta, r.version, &link);
  // S_FALSE, for a link with nothing set, goes on from here. QK_E_BADPROJECTLINK does too and is
  // settled by the two checks below.
  if (FAILED(filled) && filled != QK_E_BADPROJECTLINK) return filled;
  const bool any = filled != S_FALSE;
  if (any && FAILED(link.ValidateProjectLink()) && FAILED(link.ValidateProjectData())) return QK_E_BADPROJECTLINK;
  const Bytes chunks = any ? LinkChunks(link, wave64) : Bytes();
  if (sidecar) {
    const DWORD attributes = GetFileAttributesW(target.c_str());
    // When there is no file at the name, a sidecar is made even for an empty link; it then holds
    // no link chunks.
    if (attributes == INVALID_FILE_ATTRIBUTES) return CreateLinkSidecar(target, path, chunks);
    // A file at the sidecar name that is no sidecar is never overwritten; a sidecar of another media
    // file there gives way to a new one.
    if (!QkFMMeta_IsMetaFile(path, target.c_str())) {
      if (!IsQkplFile(target.c_str())) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
      return CreateLinkSidecar(target, path, chunks);
    }
  }
  // With nothing to write the file is not opened: its old link chunks stay and the caller gets
  // S_FALSE.
  if (!any) return filled;
  LinkFile f(target.c_str(), OPEN_EXISTING);
  if (!f.ok()) return LinkOpenError();
  // The change is made on the handle that Staged passes in, so the lambda must not use f.h
  // directly.
  return Staged(f.h, [&](HANDLE h) { return ChangeTarget(h, chunks, wave64, sidecar ? path : nullptr); });
}

bool IsAbsolutePath(const WString& p) {
  // One leading slash of either kind is enough, which takes in network paths as well.
  if (!p.empty() && (p[0] == u'/' || p[0] == u'\\')) return true;
  // A drive needs a slash behind its colon: "C:\a" passes, while "C:a" does not, because it
  // depends on the drive's current directory. The OR with 0x20 folds capitals to small letters
  // before the range test.
  return p.size() >= 3 && ((p[0] | 0x20) >= u'a' && (p[0] | 0x20) <= u'z') && p[1] == u':' &&
         (p[2] == u'\\' || p[2] == u'/');
}

bool IsExistingFile(const WString& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  // A directory does not count as a file, nor does a path whose attributes cannot be read.
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

QK_API HRESULT ProjectLinkRiff_LoadInfo(HANDLE file, CQkLinkProjectInfo* link, int* found) {
  return LoadFrom(file, link, found, false);
}

QK_API HRESULT ProjectLinkRiff64_LoadInfo(HANDLE file, CQkLinkProjectInfo* link, int* found) {
  return LoadFrom(file, link, found, true);
}

QK_API HRESULT ProjectLinkReadMeta_LoadInfo(IQkReadMeta* reader, CQkLinkProjectInfo* link, int* valid) {
  if (!reader || !link || !valid) return E_INVALIDARG;
  *valid = 0;
  ReaderLink r;
  QK_TRY(r.Ask(reader));
  // The result of the filling is not looked at. The record's own validation decides both the
  // return value and whether valid becomes 1.
  FillFromReader(r.meta, r.version, link);
  const HRESULT hr = link->Validate();
  if (SUCCEEDED(hr)) *valid = 1;
  return hr;
}

QK_API HRESULT ProjectLinkRiff_openAndWriteInfo(LPCWSTR path, IQkReadMeta* reader, int sidecar) {
  return WriteLink(path, reader, sidecar != 0, false);
}

QK_API HRESULT ProjectLinkRiff64_openAndWriteInfo(LPCWSTR path, IQkReadMeta* reader) {
  // In the Wave64 form the link goes into the file itself; there is no sidecar choice here.
  return WriteLink(path, reader, false, true);
}

namespace qk::projectlink {

// Builds an argument list of two separate entries, the registered application and the project
// path. The command line stored in the record is not used. The list is emptied before the checks
// on the link and filled only after the last one, so a refused link leaves it empty.
HRESULT LaunchArguments(CQkLinkProjectInfo& link, LPCWSTR registeredApplication, std::vector<std::u16string>* argv) {
  if (!registeredApplication || !argv) return E_INVALIDARG;
  argv->clear();
  const WString app(registeredApplication);
  // The application comes from the caller, so a bad one is E_INVALIDARG and not a fault of the
  // link.
  if (!IsAbsolutePath(app) || !IsExistingFile(app)) return E_INVALIDARG;
  const LPCWSTR text = link.GetProjectPath();
  const DWORD chars = link.GetProjectPathSize() / 2;
  // Two characters are the least a path can have here, one of text and the terminator.
  if (!(link.GetFlags() & QKPROJECTLINK_PROJECTPATH) || !text || chars < 2) return QK_E_BADPROJECTLINK;
  DWORD n = 0;
  while (n < chars && text[n]) ++n;
  if (n == chars || n > 259) return QK_E_BADPROJECTLINK;  // no terminator inside the block, or too long
  const WString path(text, n);
  // Control characters anywhere in the path refuse the link. An empty path gets through this loop
  // and fails the absolute path test that follows.
  for (WCHAR c : path)
    if (c < 0x20 || c == 0x7F) return QK_E_BADPROJECTLINK;
  if (!IsAbsolutePath(path)) return QK_E_BADPROJECTLINK;
  // A well-formed path with no file behind it gets a result of its own, so the caller can tell a
  // missing project from a bad link.
  if (!IsExistingFile(path)) return QK_E_NOTFOUND;
  argv->push_back(app);
  argv->push_back(path);
  return S_OK;
}

}  // namespace qk::projectlink
