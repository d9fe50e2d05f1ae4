// Settings of the file I/O manager in INI files.
#include "shared/filemng/qkfioprofile.h"

#include <string>

#include "base/qkfileops.h"
#include "base/qkwin32err.h"

namespace {

// The marker that stands for an absent key when no default is given.
constexpr WCHAR kAbsent[] = u"_._";

// Call it straight after the failing call, since another system call may replace the thread's last
// error. A last error of 0 becomes ERROR_GEN_FAILURE, so a failure never passes on the code that
// means success.
HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return QkErrorHandler_TranslateWin32Error(error ? error : ERROR_GEN_FAILURE);
}

// Copies a text that fits (terminator included) into a buffer of `size`; false, and the buffer
// emptied, when it does not.
bool CopyWhole(LPWSTR dest, size_t size, const std::u16string& text) {
  if (text.size() + 1 > size) {
    dest[0] = 0;
    return false;
  }
  // copy() adds no terminator, so the next line sets it; the size test above has kept a place for
  // it.
  text.copy(dest, text.size());
  dest[text.size()] = 0;
  return true;
}

// A number of a binary value: optional sign and decimal digits, as _wtol reads them, but a
// value between 2^31 and 2^32 - 1 written unsigned keeps its bits.
DWORD ParseNumber(LPCWSTR p) {
  while (*p == u' ' || *p == u'\t') ++p;
  const bool negative = *p == u'-';
  if (*p == u'-' || *p == u'+') ++p;
  unsigned long long v = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    v = v * 10 + unsigned(*p - u'0');
    // Stopping at the first value above 32 bits keeps v from wrapping on long digit strings; the
    // results below need only know that the limit was passed.
    if (v > 0xFFFFFFFFull) break;
  }
  // "-1" gives 0xFFFFFFFF, and anything below -2^31 is held at 0x80000000. Without a sign,
  // "4294967295" keeps its bits, while "4294967296" gives 0x7FFFFFFF.
  if (negative) return v > 0x80000000ull ? 0x80000000u : DWORD(0u - DWORD(v));
  return v > 0xFFFFFFFFull ? 0x7FFFFFFFu : DWORD(v);
}

}  // namespace

CQkProfileLike::~CQkProfileLike() = default;

CQkProfile::CQkProfile(LPCWSTR folder, LPCWSTR name) {
  m_path[0] = 0;
  m_section[0] = 0;
  std::u16string path = folder ? folder : u"";
  if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'\\';
  std::u16string file = name ? name : u"";
  path += file;
  // The length test keeps the pointer from starting before a short name. The comparison ignores
  // case, so "a.INI" gets no second ending.
  if (file.size() < 4 || lstrcmpiW(file.c_str() + file.size() - 4, u".ini") != 0) path += u".ini";
  // An empty or null name leaves m_path empty, which Usable() reports as unusable. A path too long
  // is dropped whole, because a shortened one would name another file.
  if (!file.empty()) CopyWhole(m_path, QKPROFILE_PATHCHARS, path);
  lstrcpynW(m_section, u"main", QKPROFILE_SECTIONCHARS);
}

CQkProfile::CQkProfile(const CQkProfile& parent, LPCWSTR subsection) : CQkProfile(parent) {
  std::u16string section = parent.m_section;
  section += u'.';
  section += subsection ? subsection : u"";
  CopyWhole(m_section, QKPROFILE_SECTIONCHARS, section);
}

CQkProfile::~CQkProfile() = default;

BOOL CQkProfile::SetSection(LPCWSTR section) {
  if (!section) return FALSE;
  // CopyWhole empties its target when the text is too long, so it works on a local copy and
  // m_section survives a refusal. An empty name is accepted and makes the profile unusable.
  WCHAR copy[QKPROFILE_SECTIONCHARS];
  if (!CopyWhole(copy, QKPROFILE_SECTIONCHARS, section)) return FALSE;
  lstrcpynW(m_section, copy, QKPROFILE_SECTIONCHARS);
  return TRUE;
}

void CQkProfile::KeyOf(INT id, DWORD kind, LPWSTR key) {
  const WCHAR letter = kind == QKPROFILE_DWORD ? u'D' : kind == QKPROFILE_BINARY ? u'B' : kind == QKPROFILE_STRING ? u'S' : u'Z';
  // Negating as unsigned avoids overflow for the lowest INT: -2147483648 gives 2147483648. Letter,
  // ten digits and terminator take 12 characters at most.
  const DWORD magnitude = id < 0 ? 0u - DWORD(id) : DWORD(id);
  wsprintfW(key, u"%c%u", letter, magnitude);
}

BOOL CQkProfile::GetString(LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD size) {
  if (!buffer || size == 0) return FALSE;
  buffer[0] = 0;
  if (!Usable()) {
    if (defaultValue) lstrcpynW(buffer, defaultValue, int(size));
    return defaultValue != nullptr;
  }
  // A stored value that is itself "_._" can't be told from an absent key when there is no default.
  GetPrivateProfileStringW(m_section, key, defaultValue ? defaultValue : kAbsent, buffer, size, m_path);
  if (defaultValue) return TRUE;
  if (lstrcmpW(buffer, kAbsent) == 0) {
    buffer[0] = 0;
    return FALSE;
  }
  return TRUE;
}

INT CQkProfile::GetInt(LPCWSTR key, INT defaultValue) {
  if (!Usable()) return defaultValue;
  return INT(GetPrivateProfileIntW(m_section, key, defaultValue, m_path));
}

DWORD CQkProfile::GetGuidList(LPCWSTR key, GUID* guids, DWORD max) {
  if (!guids || max == 0 || !Usable()) return 0;
  WCHAR text[QKPROFILE_GUIDLISTCHARS];
  text[0] = 0;
  text[1] = 0;
  if (key) {
    // One character is held back so that the second terminator, which ends the list for the loop
    // below, still fits after the longest value.
    if (!GetString(key, nullptr, text, QKPROFILE_GUIDLISTCHARS - 1)) return 0;
    text[lstrlenW(text) + 1] = 0;  // a list of one
  } else {
    // With a null key the INI function returns the key names one after another, each terminated,
    // with a further null at the end.
    GetPrivateProfileStringW(m_section, nullptr, u"", text, QKPROFILE_GUIDLISTCHARS, m_path);
  }
  DWORD stored = 0;
  for (LPCWSTR p = text; *p && stored < max; p += lstrlenW(p) + 1) {
    GUID guid{};
    if (SUCCEEDED(CLSIDFromString(p, &guid))) guids[stored++] = guid;
  }
  return stored;
}

HRESULT CQkProfile::WriteString(LPCWSTR key, LPCWSTR value) {
  if (!Usable()) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  if (value && value[0] == 0 && !WritePrivateProfileStringW(m_section, key, u".", m_path)) return LastErrorResult();
  // A null key makes the INI function remove the whole section with its keys.
  if (!WritePrivateProfileStringW(m_section, key, value, m_path)) return LastErrorResult();
  return S_OK;
}

HRESULT CQkProfile::WriteInt(LPCWSTR key, INT value) {
  WCHAR text[16];
  wsprintfW(text, u"%d", value);
  return WriteString(key, text);
}

HRESULT CQkProfile::WriteGuid(LPCWSTR key, const GUID* guid, LPCWSTR value) {
  if (!guid) return E_POINTER;
  WCHAR text[40];
  StringFromGUID2(*guid, text, 40);
  // Entries written without a key have the GUID as their name, the form that GetGuidList reads
  // back when its key is null.
  return key ? WriteString(key, text) : WriteString(text, value);
}

HRESULT CQkProfile::ClearSection() {
  if (!Usable()) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  static constexpr WCHAR kEmpty[2] = {0, 0};
  if (!WritePrivateProfileSectionW(m_section, kEmpty, m_path)) return LastErrorResult();
  return S_OK;
}

// Only the path matters here, so this works even when the section is empty and reads and writes
// are refused.
HRESULT CQkProfile::DeleteProfileFile() {
  if (!m_path[0] || GetFileAttributesW(m_path) == INVALID_FILE_ATTRIBUTES) return S_FALSE;
  if (!DeleteFileW(m_path)) return LastErrorResult();
  return S_OK;
}

BOOL CQkProfile::ProfileFileExists() { return m_path[0] != 0 && QkDoesFileExist(m_path, FALSE); }

int CQkProfile::GetDwordValue(INT id, DWORD* value) {
  WCHAR key[16];
  KeyOf(id, QKPROFILE_DWORD, key);
  // 61453 (0xF00D) coming back means an absent key or that very number, so a second read with
  // default 0 decides: 61453 again is present, 0 is absent. A stored 0 differs from 0xF00D on the
  // first read and counts as present.
  DWORD v = DWORD(GetInt(key, 0xF00D));
  bool present = true;
  if (v == 0xF00Du) {
    v = DWORD(GetInt(key, 0));
    present = v != 0;
  }
  if (value) *value = present ? v : 0;
  return present ? 0 : 1;
}

HRESULT CQkProfile::SetDwordValue(INT id, INT value) {
  WCHAR key[16];
  KeyOf(id, QKPROFILE_DWORD, key);
  return WriteInt(key, value);
}

int CQkProfile::GetStringValue(INT id, LPWSTR buffer, DWORD size) {
  WCHAR key[16];
  KeyOf(id, QKPROFILE_STRING, key);
  return GetString(key, nullptr, buffer, size) ? 0 : 1;
}

HRESULT CQkProfile::SetStringValue(INT id, LPCWSTR text) {
  WCHAR key[16];
  KeyOf(id, QKPROFILE_STRING, key);
  // Null text is stored as an empty value; passing null on would remove the key instead.
  return WriteString(key, text ? text : u"");
}

int CQkProfile::GetBinaryValue(INT id, DWORD* values, DWORD count) {
  // Clearing first gives zeros for an absent key and for the trailing zeros that SetBinaryValue
  // drops.
  if (values)
    for (DWORD i = 0; i < count; ++i) values[i] = 0;
  WCHAR key[16];
  KeyOf(id, QKPROFILE_BINARY, key);
  // The longest text SetBinaryValue writes, 128 numbers of 11 characters with 127 commas, is 1535
  // characters and fits.
  WCHAR text[QKPROFILE_BINARYCHARS];
  if (!GetString(key, nullptr, text, QKPROFILE_BINARYCHARS)) return 1;
  if (!values) return 0;
  LPCWSTR p = text;
  for (DWORD i = 0; i < count && *p; ++i) {
    // An empty field reads as 0 and keeps its place: "5,,7" gives 5, 0, 7.
    values[i] = ParseNumber(p);
    while (*p && *p != u',') ++p;
    if (*p == u',') ++p;
  }
  return 0;
}

HRESULT CQkProfile::SetBinaryValue(INT id, const DWORD* values, DWORD count) {
  if (count > QKPROFILE_MAXBINARY) return E_INVALIDARG;
  if (count && !values) return E_POINTER;
  // {5, 0, 0} is written as "5" and {0, 0} as "0". A count of 0 writes an empty value, which
  // GetBinaryValue still reports as present.
  DWORD n = count;
  while (n > 1 && values[n - 1] == 0) --n;
  std::u16string text;
  for (DWORD i = 0; i < n; ++i) {
    WCHAR number[16];
    wsprintfW(number, i ? u",%d" : u"%d", INT(values[i]));
    text += number;
  }
  WCHAR key[16];
  KeyOf(id, QKPROFILE_BINARY, key);
  return WriteString(key, text.c_str());
}

HRESULT CQkProfile::DeleteValue(INT id, DWORD kind) {
  WCHAR key[16];
  KeyOf(id, kind, key);
  HRESULT hr = WriteString(key, u"");
  if (FAILED(hr)) return hr;
  return WriteString(key, nullptr);
}
