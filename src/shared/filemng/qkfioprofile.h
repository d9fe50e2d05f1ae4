// Settings of the file I/O manager in INI files: a profile names one file and one section and
// reads and writes values there, by key or by numeric id. A profile holds no open file and no
// lock: every call is one call of the INI functions with the stored path and section.
#pragma once
#include "base/qkapi.h"

// Kinds of values named by a numeric id, and the letter of their key.
enum QKPROFILE_KIND : DWORD {
  QKPROFILE_STRING = 1,      // "S<id>": a string
  QKPROFILE_STRINGLIST = 2,  // "Z<id>": a string list (also any kind not listed here)
  QKPROFILE_BINARY = 3,      // "B<id>": up to 128 32-bit numbers in decimal, separated by ','
  QKPROFILE_DWORD = 4,       // "D<id>": a 32-bit number in decimal
};

#define QKPROFILE_PATHCHARS 260u
#define QKPROFILE_SECTIONCHARS 130u
#define QKPROFILE_MAXBINARY 128u
#define QKPROFILE_GUIDLISTCHARS 672u   // the key names read for a GUID list
#define QKPROFILE_BINARYCHARS 1538u    // the text read for a binary value

class QK_API CQkProfileLike {
 public:
  virtual ~CQkProfileLike();
};

class QK_API CQkProfile : public CQkProfileLike {
 public:
  // The file folder\name.ini (a backslash put between when the folder has none; ".ini" added
  // unless the name ends with it), section "main". A path that does not fit in 260 characters
  // leaves the profile unusable: reads answer absent, writes fail.
  CQkProfile(LPCWSTR folder, LPCWSTR name);
  // The same file as the parent; section "<parent section>.<subsection>" (unusable when it does
  // not fit in 130 characters).
  CQkProfile(const CQkProfile& parent, LPCWSTR subsection);
  CQkProfile(const CQkProfile&) = default;
  CQkProfile& operator=(const CQkProfile&) = default;
  ~CQkProfile() override;

  // Found: the value, else the default. Without a default "_._" stands in for an absent key:
  // when it comes back the buffer is emptied and the answer is FALSE. With one, TRUE.
  virtual BOOL GetString(LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD size);
  virtual INT GetInt(LPCWSTR key, INT defaultValue);
  // GUIDs parsed from the names of all keys of the section (null key) or from one key's value;
  // texts that are no GUID are passed over; at most max stored. The number stored.
  virtual DWORD GetGuidList(LPCWSTR key, GUID* guids, DWORD max);
  // An empty value is written as "." first and then as "". A null value removes the key. S_OK or
  // the Win32 error as an HRESULT.
  virtual HRESULT WriteString(LPCWSTR key, LPCWSTR value);
  virtual HRESULT WriteInt(LPCWSTR key, INT value);
  // With a key: the GUID's text ("{...}") as its value; without: value under the GUID's text.
  virtual HRESULT WriteGuid(LPCWSTR key, const GUID* guid, LPCWSTR value);
  virtual HRESULT ClearSection();  // the section stays, empty
  // S_FALSE when the path is empty or the file does not exist; else the file is deleted.
  virtual HRESULT DeleteProfileFile();
  virtual BOOL ProfileFileExists();

  // Values by numeric id; a negative id names the same key as its absolute value.
  // 0 when present, 1 when absent (the value then 0).
  int GetDwordValue(INT id, DWORD* value);
  HRESULT SetDwordValue(INT id, INT value);
  int GetStringValue(INT id, LPWSTR buffer, DWORD size);
  HRESULT SetStringValue(INT id, LPCWSTR text);
  // Zero-fills count values and parses up to count numbers of the value; 0 when present, 1 when
  // absent.
  int GetBinaryValue(INT id, DWORD* values, DWORD count);
  // E_INVALIDARG for more than 128 values. Trailing zero values are dropped, the first is always
  // written; each is written as a signed decimal, so that a reader with _wtol gets it back.
  HRESULT SetBinaryValue(INT id, const DWORD* values, DWORD count);
  // Writes the empty string to the key of that kind and then removes the key.
  HRESULT DeleteValue(INT id, DWORD kind);

  LPCWSTR Path() const { return m_path; }
  LPCWSTR Section() const { return m_section; }
  // Replaces the section (FALSE, and nothing changed, when it does not fit).
  BOOL SetSection(LPCWSTR section);

  // The key of an id of a kind ("D12" ...), at most 16 characters.
  static void KeyOf(INT id, DWORD kind, LPWSTR key);

 private:
  bool Usable() const { return m_path[0] != 0 && m_section[0] != 0; }

  WCHAR m_path[QKPROFILE_PATHCHARS];
  WCHAR m_section[QKPROFILE_SECTIONCHARS];
};
