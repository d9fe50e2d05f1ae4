// The shell-link object (CLSID_ShellLink): IShellLinkW over the shell-link file format, read
// with every size and offset checked against its block, written whole to a temporary file that
// then replaces the link.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/wincom_internal.h"
#include "platform/core/winshowcmd.h"
#include "platform/shell/winshell.h"
#include "platform/shell/winshlobj.h"
#include "platform/sync/winsync.h"
#include "platform/text/wintext.h"

namespace {

// ---- the file format ----------------------------------------------------------------------------
constexpr DWORD kHeaderSize = 0x4C;
// ParseLink compares these bytes with the 16 that follow the header size, and WriteLink puts them
// in the same place.
constexpr BYTE kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// Link flags.
constexpr DWORD kHasIdList = 0x1, kHasLinkInfo = 0x2, kHasName = 0x4, kHasRelativePath = 0x8,
                kHasWorkingDir = 0x10, kHasArguments = 0x20, kHasIconLocation = 0x40, kIsUnicode = 0x80,
                kForceNoLinkInfo = 0x100;
// Link information flags.
constexpr DWORD kVolumeIdAndLocalBasePath = 0x1, kNetworkRelativeLink = 0x2;
// ReadWhole tests this before it allocates, so a huge file costs no memory.
constexpr size_t kMaxLinkFile = 1 << 20;  // links are small; anything larger is refused

// Copied with memcpy because fields can lie at odd offsets. There is no bounds check here: the
// caller has to test the range with Block::Has first.
DWORD U32(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}
WORD U16(const BYTE* p) {
  WORD v;
  std::memcpy(&v, p, 2);
  return v;
}

// A view of bytes owned by someone else; offsets count from data, so a nested block gets a Block
// of its own.
struct Block {
  const BYTE* data;
  size_t size;
  // Written as a subtraction because off + n could wrap around. With size 100 and off 96, n = 4
  // passes and n = 5 fails.
  bool Has(size_t off, size_t n) const { return off <= size && n <= size - off; }
  // A NUL-terminated ANSI text at off, wholly inside the block.
  bool Ansi(size_t off, std::u16string* out) const {
    // An offset equal to size is refused as well: even an empty text needs room for its NUL.
    if (off >= size) return false;
    const BYTE* e = static_cast<const BYTE*>(std::memchr(data + off, 0, size - off));
    if (!e) return false;
    const int n = int(e - (data + off));
    out->clear();
    // Handled apart because MultiByteToWideChar treats a length of 0 as an error.
    if (n == 0) return true;
    // The first call only counts the characters, the second fills the text.
    const int w = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(data + off), n, nullptr, 0);
    if (w <= 0) return false;
    out->resize(size_t(w));
    MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(data + off), n, out->data(), w);
    return true;
  }
  // A NUL-terminated UTF-16 text at off, wholly inside the block.
  bool Unicode(size_t off, std::u16string* out) const {
    out->clear();
    // Each unit is checked before it is read, so a text without a terminator ends in false at the
    // edge of the block. Odd offsets are fine.
    for (size_t p = off;; p += 2) {
      if (!Has(p, 2)) return false;
      const char16_t c = char16_t(U16(data + p));
      if (!c) return true;
      *out += c;
    }
  }
};

// The decoded content of a link, filled by ParseLink and written by WriteLink. The attributes,
// size and times describe the target, not the link file.
struct LinkData {
  DWORD flags = 0, attributes = 0, fileSize = 0;
  int iconIndex = 0, showCmd = SW_SHOWNORMAL;
  WORD hotkey = 0;
  FILETIME creation{}, access{}, write{};
  std::u16string target, name, relativePath, workingDir, arguments, iconLocation;
};

// The link information block: its target path. False for a malformed block.
bool ParseLinkInfo(const Block& b, std::u16string* target) {
  // 0x1C bytes hold the seven DWORDs that come first in the block; the reads below rely on this.
  if (b.size < 0x1C) return false;
  const DWORD headerSize = U32(b.data + 4);
  // A header of 0x1C has no Unicode offsets, one of 0x24 or more has two. Sizes between are
  // refused, and the upper limit keeps the reads at 28 and 32 inside the block.
  if (headerSize != 0x1C && (headerSize < 0x24 || headerSize > b.size)) return false;
  const DWORD flags = U32(b.data + 8);
  const DWORD volumeOff = U32(b.data + 12), localOff = U32(b.data + 16), netOff = U32(b.data + 20),
              suffixOff = U32(b.data + 24);
  const DWORD localUniOff = headerSize >= 0x24 ? U32(b.data + 28) : 0;
  const DWORD suffixUniOff = headerSize >= 0x24 ? U32(b.data + 32) : 0;
  std::u16string suffix;
  // The Unicode suffix wins when there is one, and the ANSI one is then not looked at.
  if (suffixUniOff) {
    if (!b.Unicode(suffixUniOff, &suffix)) return false;
  } else if (suffixOff) {
    if (!b.Ansi(suffixOff, &suffix)) return false;
  }
  target->clear();
  // When both flags are set, the local path is used and the network part is not read.
  if (flags & kVolumeIdAndLocalBasePath) {
    // The first 16 bytes must be there before the size in them can be read; the size is then
    // checked in turn. Nothing else of the volume data is used.
    if (!b.Has(volumeOff, 0x10)) return false;
    const DWORD volumeSize = U32(b.data + volumeOff);
    if (volumeSize < 0x10 || !b.Has(volumeOff, volumeSize)) return false;
    // The ANSI path is always there; the Unicode one, when given, is the one taken.
    std::u16string local;
    if (!b.Ansi(localOff, &local)) return false;
    if (localUniOff && !b.Unicode(localUniOff, &local)) return false;
    *target = local + suffix;
  } else if (flags & kNetworkRelativeLink) {
    if (!b.Has(netOff, 0x14)) return false;
    const DWORD netSize = U32(b.data + netOff);
    if (netSize < 0x14 || !b.Has(netOff, netSize)) return false;
    // The share name's offset counts from the start of the network part, so it is checked against
    // that part and not the whole block.
    const Block net{b.data + netOff, netSize};
    std::u16string share;
    if (!net.Ansi(U32(net.data + 8), &share)) return false;
    *target = share;
    // The share name and the rest are stored apart: "\\srv\docs" and "a.txt" need a backslash
    // between them.
    if (!suffix.empty()) {
      if (!target->empty() && target->back() != u'\\') *target += u'\\';
      *target += suffix;
    }
  }
  // With neither flag the block is still valid and the target stays empty; Load may then build one
  // from the relative path.
  return true;
}

// Walks the sections in their fixed order: header, id list, link information, strings, extra
// blocks. pos is the start of the next one. The result is gathered in L and moved to *out at the
// end, so a refused file leaves *out unchanged.
bool ParseLink(const BYTE* d, size_t n, LinkData* out) {
  const Block all{d, n};
  // Has comes first: the two tests after it read bytes that a shorter file would not have.
  if (!all.Has(0, kHeaderSize) || U32(d) != kHeaderSize || std::memcmp(d + 4, kLinkClsid, 16) != 0) return false;
  LinkData L;
  L.flags = U32(d + 20);
  L.attributes = U32(d + 24);
  std::memcpy(&L.creation, d + 28, 8);
  std::memcpy(&L.access, d + 36, 8);
  std::memcpy(&L.write, d + 44, 8);
  L.fileSize = U32(d + 52);
  L.iconIndex = int(U32(d + 56));
  L.showCmd = int(U32(d + 60));
  L.hotkey = U16(d + 64);
  size_t pos = kHeaderSize;
  if (L.flags & kHasIdList) {
    if (!all.Has(pos, 2)) return false;
    const size_t idSize = U16(d + pos);
    if (!all.Has(pos + 2, idSize)) return false;
    // The id list is skipped, not decoded. Its size field does not count its own 2 bytes, hence
    // the added 2.
    pos += 2 + idSize;
  }
  if ((L.flags & kHasLinkInfo) && !(L.flags & kForceNoLinkInfo)) {
    if (!all.Has(pos, 4)) return false;
    const size_t size = U32(d + pos);
    // Unlike the id list's, this size includes its own field, so pos later moves by size alone.
    if (size < 0x1C || !all.Has(pos, size)) return false;
    if (!ParseLinkInfo(Block{d + pos, size}, &L.target)) return false;
    pos += size;
  } else if (L.flags & kHasLinkInfo) {
    // Forced off: the block, when there, is skipped whole.
    if (!all.Has(pos, 4)) return false;
    const size_t size = U32(d + pos);
    // A size below 4 could not even cover the size field.
    if (size < 4 || !all.Has(pos, size)) return false;
    pos += size;
  }
  const bool unicode = (L.flags & kIsUnicode) != 0;
  // The strings have no tags in the file; their order alone tells them apart. This table must keep
  // the same order as the list in WriteLink.
  const std::pair<DWORD, std::u16string*> strings[] = {{kHasName, &L.name},
                                                       {kHasRelativePath, &L.relativePath},
                                                       {kHasWorkingDir, &L.workingDir},
                                                       {kHasArguments, &L.arguments},
                                                       {kHasIconLocation, &L.iconLocation}};
  for (const auto& [flag, text] : strings) {
    if (!(L.flags & flag)) continue;
    if (!all.Has(pos, 2)) return false;
    const size_t count = U16(d + pos);
    pos += 2;
    // The count is in characters: 10 of them take 20 bytes in a Unicode link and 10 in an ANSI
    // one.
    const size_t bytes = count * (unicode ? 2 : 1);
    if (!all.Has(pos, bytes)) return false;
    text->clear();
    if (unicode) {
      for (size_t i = 0; i < count; ++i) *text += char16_t(U16(d + pos + 2 * i));
    } else if (count) {
      const int w = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(d + pos), int(count), nullptr, 0);
      if (w <= 0) return false;
      text->resize(size_t(w));
      MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(d + pos), int(count), text->data(), w);
    }
    // A NUL inside a counted string ends it.
    const size_t z = text->find(u'\0');
    if (z != std::u16string::npos) text->resize(z);
    // Moves by the length in the file, not by that of the text, which may have been cut at a NUL
    // or converted to another length.
    pos += bytes;
  }
  // Extra data blocks: each at least 8 bytes and inside the file, up to a terminal block (a size
  // below 4) or the end of the file.
  while (all.Has(pos, 4)) {
    const size_t size = U32(d + pos);
    if (size < 4) break;
    if (size < 8 || !all.Has(pos, size)) return false;
    // size is at least 8 here, so the loop moves forward on each pass and must end.
    pos += size;
  }
  *out = std::move(L);
  return true;
}

// ---- writing ------------------------------------------------------------------------------------
void Put32(std::vector<BYTE>& v, DWORD x) { v.insert(v.end(), reinterpret_cast<BYTE*>(&x), reinterpret_cast<BYTE*>(&x) + 4); }
void Put16(std::vector<BYTE>& v, WORD x) { v.insert(v.end(), reinterpret_cast<BYTE*>(&x), reinterpret_cast<BYTE*>(&x) + 2); }
// Fills in a field reserved earlier. It takes an index because a pointer into the vector would not
// survive its growth.
void PutAt32(std::vector<BYTE>& v, size_t at, DWORD x) { std::memcpy(v.data() + at, &x, 4); }

// Gives an empty text when the conversion fails. Characters that the code page lacks are not lost
// to the link, since WriteLink also stores the target as UTF-16.
std::string ToAnsi(const std::u16string& s) {
  if (s.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_ACP, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Builds the whole file in memory. An id list, extra blocks or an ANSI form that a loaded link had
// are not carried over.
std::vector<BYTE> WriteLink(const LinkData& L) {
  std::vector<BYTE> v;
  // The flags come from the fields that have text, not from L.flags, so they agree with the
  // sections written below.
  DWORD flags = kIsUnicode;
  if (!L.target.empty()) flags |= kHasLinkInfo;
  if (!L.name.empty()) flags |= kHasName;
  if (!L.relativePath.empty()) flags |= kHasRelativePath;
  if (!L.workingDir.empty()) flags |= kHasWorkingDir;
  if (!L.arguments.empty()) flags |= kHasArguments;
  if (!L.iconLocation.empty()) flags |= kHasIconLocation;
  Put32(v, kHeaderSize);
  v.insert(v.end(), kLinkClsid, kLinkClsid + 16);
  Put32(v, flags);
  Put32(v, L.attributes);
  for (const FILETIME* t : {&L.creation, &L.access, &L.write}) {
    Put32(v, t->dwLowDateTime);
    Put32(v, t->dwHighDateTime);
  }
  Put32(v, L.fileSize);
  // The cast keeps the bits of a negative index, and ParseLink casts them back to int.
  Put32(v, DWORD(L.iconIndex));
  Put32(v, DWORD(L.showCmd));
  Put16(v, L.hotkey);
  // Ten reserved bytes bring the header from 66 to 76, which is kHeaderSize.
  Put16(v, 0);
  Put32(v, 0);
  Put32(v, 0);
  if (flags & kHasLinkInfo) {
    // The offsets in this block count from here. With the target "C:\a" the volume is at 36, the
    // ANSI path at 53, its suffix at 58, the Unicode path at 59 and its suffix at 69, for a size
    // of 71.
    const size_t start = v.size();
    for (int i = 0; i < 9; ++i) Put32(v, 0);  // size, header size 0x24, flags, 6 offsets
    PutAt32(v, start + 4, 0x24);
    PutAt32(v, start + 8, kVolumeIdAndLocalBasePath);
    // Volume: a fixed drive without serial number or label.
    PutAt32(v, start + 12, DWORD(v.size() - start));
    // 17 bytes: four DWORDs and the NUL of an empty label, which starts at offset 0x10.
    Put32(v, 0x11);
    Put32(v, 3);  // DRIVE_FIXED
    Put32(v, 0);
    Put32(v, 0x10);
    v.push_back(0);
    PutAt32(v, start + 16, DWORD(v.size() - start));
    // Written even though the Unicode path follows, since readers, ParseLinkInfo among them,
    // expect the ANSI path to be present.
    const std::string ansi = ToAnsi(L.target);
    v.insert(v.end(), ansi.begin(), ansi.end());
    v.push_back(0);
    // The target is stored whole as the base path, so both suffixes are just a terminator.
    PutAt32(v, start + 24, DWORD(v.size() - start));
    v.push_back(0);
    PutAt32(v, start + 28, DWORD(v.size() - start));
    for (char16_t c : L.target) Put16(v, c);
    Put16(v, 0);
    PutAt32(v, start + 32, DWORD(v.size() - start));
    Put16(v, 0);
    // The size is known only now that everything is in place.
    PutAt32(v, start, DWORD(v.size() - start));
  }
  for (const std::u16string* s : {&L.name, &L.relativePath, &L.workingDir, &L.arguments, &L.iconLocation}) {
    if (s->empty()) continue;
    // The count field has 16 bits, so a longer text is cut to 65535 units.
    const size_t n = s->size() > 0xFFFF ? 0xFFFF : s->size();
    Put16(v, WORD(n));
    for (size_t i = 0; i < n; ++i) Put16(v, (*s)[i]);
  }
  Put32(v, 0);  // terminal block
  return v;
}

HRESULT LastHr() {
  const DWORD e = GetLastError();
  // HRESULT_FROM_WIN32(0) is S_OK, so a failure that set no error code would look like success
  // without E_FAIL.
  return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

HRESULT ReadWhole(LPCWSTR path, std::vector<BYTE>* out) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastHr();
  LARGE_INTEGER size{};
  HRESULT hr = S_OK;
  if (!GetFileSizeEx(h, &size)) {
    hr = LastHr();
  } else if (size.QuadPart < 0 || size_t(size.QuadPart) > kMaxLinkFile) {
    // A file over the limit is reported like one with a malformed header.
    hr = STG_E_INVALIDHEADER;
  } else {
    out->resize(size_t(size.QuadPart));
    DWORD got = 0;
    // An empty file is no read error; ParseLink refuses it later for its missing header. A short
    // read does count as a failure.
    if (!out->empty() && (!ReadFile(h, out->data(), DWORD(out->size()), &got, nullptr) || got != out->size()))
      hr = LastHr();
  }
  CloseHandle(h);
  return hr;
}

// Writes the bytes beside the file and moves them over it.
HRESULT WriteReplacing(LPCWSTR path, const std::vector<BYTE>& bytes) {
  static std::atomic<unsigned> serial{0};
  std::u16string tmp(path);
  char16_t tail[40];
  // The process id and the serial keep writers in different processes and threads apart. Two
  // numbers of up to 10 digits, the dots and "tmp" take 26 characters, which fit in tail.
  wsprintfW(tail, u".%u.%u.tmp", unsigned(GetCurrentProcessId()), serial.fetch_add(1));
  tmp += tail;
  // CREATE_NEW fails when the name exists, so another file is never overwritten here.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastHr();
  DWORD put = 0;
  HRESULT hr = S_OK;
  // The data is flushed before the move, so that the link's name does not come to point at content
  // still waiting to be written.
  if (!WriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr) || put != bytes.size() || !FlushFileBuffers(h))
    hr = LastHr();
  // The error was taken before this call, which could change it. The file must also be closed
  // before it is moved.
  CloseHandle(h);
  if (SUCCEEDED(hr) && !MoveFileExW(tmp.c_str(), path, MOVEFILE_REPLACE_EXISTING)) hr = LastHr();
  // After a failure only the temporary file is removed; the old link stays as it was.
  if (FAILED(hr)) DeleteFileW(tmp.c_str());
  return hr;
}

// A text longer than the buffer is cut and still terminated, and the result is S_OK all the same.
HRESULT CopyOut(const std::u16string& s, LPWSTR buf, int cch) {
  if (!buf || cch <= 0) return E_INVALIDARG;
  lstrcpynW(buf, s.c_str(), cch);
  return S_OK;
}

// ---- the object ---------------------------------------------------------------------------------
class ShellLink final : public IShellLinkW, public IPersistFile {
 public:
  // IUnknown (both interfaces share the count).
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // Both bases contain an IUnknown. COM compares objects by that pointer, so IUnknown has to
    // give the same one each time, here the IShellLinkW side.
    if (riid == IID_IUnknown || riid == IID_IShellLinkW)
      *ppv = static_cast<IShellLinkW*>(this);
    else if (riid == IID_IPersistFile || riid == IID_IPersist)
      *ppv = static_cast<IPersistFile*>(this);
    else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ is gone after the delete.
    const ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }

  // IShellLinkW
  HRESULT STDMETHODCALLTYPE GetPath(LPWSTR pszFile, int cch, WIN32_FIND_DATAW* pfd, DWORD) override {
    if (!pszFile || cch <= 0) return E_INVALIDARG;
    lstrcpynW(pszFile, link_.target.c_str(), cch);
    if (pfd) {
      // Cleared even without a target, so the caller gets zeros and not old content.
      std::memset(pfd, 0, sizeof *pfd);
      if (!link_.target.empty()) {
        pfd->dwFileAttributes = link_.attributes;
        pfd->ftCreationTime = link_.creation;
        pfd->ftLastAccessTime = link_.access;
        pfd->ftLastWriteTime = link_.write;
        pfd->nFileSizeLow = link_.fileSize;
        // The name starts after the last separator or colon: "C:\a\b.txt" gives "b.txt", and a
        // target with neither is taken whole.
        const size_t k = link_.target.find_last_of(u"\\/:");
        lstrcpynW(pfd->cFileName, link_.target.c_str() + (k == std::u16string::npos ? 0 : k + 1), MAX_PATH);
      }
    }
    // S_FALSE with an empty text tells the caller that no target is set.
    return link_.target.empty() ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIDList(PIDLIST_ABSOLUTE* ppidl) override {
    if (!ppidl) return E_INVALIDARG;
    *ppidl = link_.target.empty() ? nullptr : ILCreateFromPathW(link_.target.c_str());
    // S_FALSE covers both a link without a target and a target for which no list could be made.
    return *ppidl ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE SetIDList(PCIDLIST_ABSOLUTE pidl) override {
    WCHAR path[MAX_PATH];
    if (!pidl || !SHGetPathFromIDListW(pidl, path)) return E_INVALIDARG;
    // Goes through SetPath so that the attributes, size and times are taken from the new target
    // too.
    return SetPath(path);
  }
  HRESULT STDMETHODCALLTYPE GetDescription(LPWSTR s, int cch) override { return CopyOut(link_.name, s, cch); }
  HRESULT STDMETHODCALLTYPE SetDescription(LPCWSTR s) override { return Set(&link_.name, s); }
  HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR s, int cch) override { return CopyOut(link_.workingDir, s, cch); }
  HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR s) override { return Set(&link_.workingDir, s); }
  HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR s, int cch) override { return CopyOut(link_.arguments, s, cch); }
  HRESULT STDMETHODCALLTYPE SetArguments(LPCWSTR s) override { return Set(&link_.arguments, s); }
  HRESULT STDMETHODCALLTYPE GetHotkey(WORD* k) override {
    if (!k) return E_INVALIDARG;
    *k = link_.hotkey;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetHotkey(WORD k) override {
    link_.hotkey = k;
    dirty_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetShowCmd(int* c) override {
    if (!c) return E_INVALIDARG;
    *c = link_.showCmd;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetShowCmd(int c) override {
    link_.showCmd = c;
    dirty_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIconLocation(LPWSTR s, int cch, int* index) override {
    // Checked before anything is written. The index is stored even when CopyOut then refuses the
    // buffer.
    if (!index) return E_INVALIDARG;
    *index = link_.iconIndex;
    return CopyOut(link_.iconLocation, s, cch);
  }
  HRESULT STDMETHODCALLTYPE SetIconLocation(LPCWSTR s, int index) override {
    link_.iconIndex = index;
    return Set(&link_.iconLocation, s);
  }
  // Kept as given and not joined with anything; Load uses it when a link has no other target.
  HRESULT STDMETHODCALLTYPE SetRelativePath(LPCWSTR s, DWORD) override { return Set(&link_.relativePath, s); }
  // Only tests whether the target exists. It neither searches for a moved one nor changes the
  // link, and it shows no window.
  HRESULT STDMETHODCALLTYPE Resolve(HWND, DWORD) override {
    if (link_.target.empty()) return S_FALSE;
    return GetFileAttributesW(link_.target.c_str()) != INVALID_FILE_ATTRIBUTES ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE SetPath(LPCWSTR s) override {
    HRESULT hr = Set(&link_.target, s);
    // Reset first, so a target that does not exist yet keeps zeros and not the values of the one
    // before. A missing target is not an error.
    link_.attributes = 0;
    link_.fileSize = 0;
    link_.creation = link_.access = link_.write = FILETIME{};
    WIN32_FILE_ATTRIBUTE_DATA fa;
    if (!link_.target.empty() && GetFileAttributesExW(link_.target.c_str(), GetFileExInfoStandard, &fa)) {
      link_.attributes = fa.dwFileAttributes;
      link_.fileSize = fa.nFileSizeLow;
      link_.creation = fa.ftCreationTime;
      link_.access = fa.ftLastAccessTime;
      link_.write = fa.ftLastWriteTime;
    }
    return hr;
  }

  // IPersistFile
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    if (!id) return E_POINTER;
    *id = CLSID_ShellLink;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  // Reads and parses into locals first; on failure the object keeps its former content, file name
  // and dirty state.
  HRESULT STDMETHODCALLTYPE Load(LPCOLESTR path, DWORD) override {
    if (!path || !*path) return E_INVALIDARG;
    std::vector<BYTE> bytes;
    HRESULT hr = ReadWhole(path, &bytes);
    if (FAILED(hr)) return hr;
    LinkData parsed;
    if (!ParseLink(bytes.data(), bytes.size(), &parsed)) return STG_E_INVALIDHEADER;
    // A link with a relative path alone points beside itself.
    if (parsed.target.empty() && !parsed.relativePath.empty()) {
      std::u16string folder(path);
      const size_t k = folder.find_last_of(u"\\/");
      // Keeps the separator after the folder. For "C:\links\a.lnk" and "..\b.txt" the join gives
      // "C:\b.txt". If the result does not fit MAX_PATH, the target stays empty.
      folder.resize(k == std::u16string::npos ? 0 : k + 1);
      WCHAR joined[MAX_PATH];
      if (PathCombineW(joined, folder.empty() ? nullptr : folder.c_str(), parsed.relativePath.c_str()))
        parsed.target = joined;
    }
    link_ = std::move(parsed);
    file_ = path;
    dirty_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Save(LPCOLESTR path, BOOL remember) override {
    // A null path means the current file; without one there is nothing to write to.
    const std::u16string to = path ? std::u16string(path) : file_;
    if (to.empty()) return E_INVALIDARG;
    const HRESULT hr = WriteReplacing(to.c_str(), WriteLink(link_));
    // Saving to a given path without remember only makes a copy: the object keeps its file name
    // and its unsaved changes stay marked.
    if (SUCCEEDED(hr) && (remember || !path)) {
      file_ = to;
      dirty_ = false;
    }
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* out) override {
    if (!out) return E_POINTER;
    *out = qkplat::TaskMemText(file_);
    if (!*out) return E_OUTOFMEMORY;
    // S_FALSE means that the object has not been loaded or saved yet, so the text returned is
    // empty.
    return file_.empty() ? S_FALSE : S_OK;
  }

 private:
  // The text setters end here. Null clears the field, which makes WriteLink leave it out.
  HRESULT Set(std::u16string* field, LPCWSTR s) {
    *field = s ? s : u"";
    dirty_ = true;
    return S_OK;
  }
  // Starts at 1, the reference of the creator. Only this count is atomic; the fields below have no
  // lock, so calls on one object must not overlap.
  std::atomic<ULONG> refs_{1};
  LinkData link_;
  std::u16string file_;
  bool dirty_ = false;
};

class ShellLinkFactory final : public IClassFactory {
 public:
  // No AddRef is needed, since the factory is static and its count is fixed.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives as long as the process
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* link = new (std::nothrow) ShellLink;
    if (!link) return E_OUTOFMEMORY;
    const HRESULT hr = link->QueryInterface(riid, ppv);
    // Drops the creator's reference. After a successful QueryInterface the caller's one remains;
    // after a failed one this deletes the object.
    link->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// The constructor of the global below registers the class while static objects are initialized,
// before main in a normal program.
struct RegisterShellLinkClass {
  RegisterShellLinkClass() {
    // A static inside the function is constructed before its address is handed out, whatever the
    // order of the other globals.
    static ShellLinkFactory factory;
    QkPlat_RegisterClassObject(CLSID_ShellLink, &factory);
  }
} g_registerShellLinkClass;

}  // namespace

// The same parser on bytes in memory. There is no link path here, so a relative path is returned
// as it is and not joined to a target. *out is written only after the parse succeeds.
QKPLAT_API BOOL QkPlat_ParseShellLink(const void* data, SIZE_T size, QKPLAT_SHELLLINKINFO* out) {
  if (!data || !out) return FALSE;
  LinkData L;
  if (!ParseLink(static_cast<const BYTE*>(data), size, &L)) return FALSE;
  std::memset(out, 0, sizeof *out);
  // The flags as the file has them, including bits that this code does not use.
  out->flags = L.flags;
  out->attributes = L.attributes;
  out->fileSize = L.fileSize;
  out->iconIndex = L.iconIndex;
  out->showCmd = L.showCmd;
  out->hotkey = L.hotkey;
  out->creation = L.creation;
  out->access = L.access;
  out->write = L.write;
  // cap counts characters including the terminator, and longer texts are cut. The sizes passed
  // below must not exceed the arrays in QKPLAT_SHELLLINKINFO.
  auto put = [](WCHAR* to, size_t cap, const std::u16string& s) { lstrcpynW(to, s.c_str(), int(cap)); };
  put(out->target, 520, L.target);
  put(out->name, 1024, L.name);
  put(out->relativePath, 520, L.relativePath);
  put(out->workingDir, 520, L.workingDir);
  put(out->arguments, 1024, L.arguments);
  put(out->iconLocation, 520, L.iconLocation);
  return TRUE;
}
