// The broadcast-wave record: value objects, keyword rules, life cycle and the bext values.
#include "formats/riff/qkbwf.h"

#include <cstring>

#include "base/qkconvert.h"
#include "base/qklocale.h"
#include "base/qkmemory.h"
#include "formats/riff/qkixml.h"

using namespace qk::bwf;

namespace {

// A null text has length 0 here, which lets the copy helpers below take null and empty texts
// through the same path.
size_t BwfLength(LPCWSTR text) { return text ? qkwcslen(text) : 0; }
bool Empty(LPCWSTR text) { return !text || !*text; }

// A global-heap copy of `n` characters, terminated; the block's byte size in *bytes.
LPWSTR CopyChars(LPCWSTR text, size_t n, DWORD* bytes) {
  // The limit keeps the byte size, terminator included, within 31 bits, so the DWORD on the next
  // line cannot wrap. A text of 3 characters needs (3 + 1) * 2 = 8 bytes.
  if (n >= 0x7FFFFFFF / sizeof(WCHAR)) return nullptr;
  const DWORD size = DWORD((n + 1) * sizeof(WCHAR));
  auto* copy = static_cast<LPWSTR>(qk::GlobalAllocLocked(size));
  if (!copy) return nullptr;
  // With n at 0 the text may be null, so memcpy is skipped and just the terminator is written.
  if (n) std::memcpy(copy, text, n * sizeof(WCHAR));
  copy[n] = 0;
  if (bytes) *bytes = size;
  return copy;
}

// Replaces an owned text (block, byte size, character count) with a copy of a text; an empty or
// null text leaves none. The copy is made before the old text goes, so the text may be the old one.
HRESULT ReplaceOwned(LPWSTR* owned, DWORD* bytes, DWORD* chars, LPCWSTR text) {
  LPWSTR copy = nullptr;
  DWORD size = 0;
  const size_t n = BwfLength(text);
  HRESULT hr = S_OK;
  // Both size fields count the terminator: "abc" gives 8 bytes and 4 characters. An empty text
  // leaves a null block with both sizes 0, so a non-null block means there is text.
  if (n) {
    copy = CopyChars(text, n, &size);
    if (!copy) hr = E_OUTOFMEMORY;
  }
  // The old block goes even when the copy failed. The caller then gets E_OUTOFMEMORY and a null
  // text with zero sizes, not the former text.
  qk::GlobalFreeLocked(*owned);
  *owned = copy;
  *bytes = copy ? size : 0;
  *chars = copy ? DWORD(n + 1) : 0;
  return hr;
}

// Leaves the pointer null and the sizes 0, so a later replace or free of the same fields starts
// from the empty state.
void FreeOwned(LPWSTR* owned, DWORD* bytes, DWORD* chars) {
  qk::GlobalFreeLocked(*owned);
  *owned = nullptr;
  *bytes = 0;
  *chars = 0;
}

// Copies a text into a caller's buffer of `size` characters, cut and terminated.
void CopyOut(LPWSTR buffer, DWORD size, LPCWSTR text) {
  // A size of 0 has to leave here, because size - 1 below would wrap to the largest DWORD and lift
  // the limit on the copy.
  if (!buffer || size == 0) return;
  size_t n = BwfLength(text);
  // One place is kept for the terminator: a buffer of 4 given "abcdef" receives "abc". The cut is
  // silent, as nothing is returned.
  if (n > size - 1) n = size - 1;
  if (n) std::memcpy(buffer, text, n * sizeof(WCHAR));
  buffer[n] = 0;
}

// Copies a text into a fixed member of `size` characters.
void CopyIn(WCHAR* member, size_t size, LPCWSTR text) { CopyOut(member, DWORD(size), text); }

// Both arguments must be non-null. ParseFlagText turns away empty texts before a comparison, and
// TableCode tests each label first.
bool EqualNoCase(LPCWSTR a, LPCWSTR b) { return _wcsicmp(a, b) == 0; }

LONG MatchWords(LPCWSTR text, const LPCWSTR* words, size_t count, LONG code) {
  for (size_t i = 0; i < count; ++i)
    if (EqualNoCase(text, words[i])) return code;
  // The result must differ from -1, 0 and 1 so that callers can tell "not in this word list" from
  // a real code and go on to the next list.
  return -2;  // no match
}

// Looks up a code by label, ignoring case. The scan ends at the row count or at the end row with
// code -1, whichever comes first, and rows without a label are passed over.
template <class Row>
LONG TableCode(const Row* rows, int count, LPCWSTR text) {
  for (int i = 0; i < count && rows[i].code != -1; ++i)
    if (rows[i].label && EqualNoCase(text, rows[i].label)) return rows[i].code;
  return -1;
}

// The reverse of TableCode: the first row with the code supplies the label. Null means no row
// fits, and callers fall back to the stored text.
template <class Row>
LPCWSTR TableLabel(const Row* rows, int count, LONG code) {
  if (code == -1) return nullptr;  // the end row stands for "no value"
  for (int i = 0; i < count && rows[i].code != -1; ++i)
    if (rows[i].code == code) return rows[i].label;
  return nullptr;
}

// Gives 1 for a yes word, 0 for a no word and -1 for anything else, so "y" gives 1 and "maybe"
// gives -1.
LONG BooleanCode(LPCWSTR text) {
  static const LPCWSTR yes[] = {u"TRUE", u"T", u"YES", u"Y", u"1"};
  static const LPCWSTR no[] = {u"FALSE", u"F", u"NO", u"N", u"0"};
  LONG c = MatchWords(text, yes, std::size(yes), 1);
  if (c == -2) c = MatchWords(text, no, std::size(no), 0);
  return c == -2 ? -1 : c;
}

bool IsFunctionKind(DWORD kind) { return kind == IXMLFLAG_TRACKFUNCTION || kind == IXMLFLAG_SYNCFUNCTION; }

// A global-heap text from 8-bit bytes in a code page; null when memory runs out or the bytes do
// not convert (with `strict`).
LPWSTR Convert8Bit(const char* bytes, int n, UINT codePage, DWORD flags) {
  // The first call measures and the second converts. The byte count is passed explicitly, so the
  // result holds no terminator; that is why one more character is allocated and the zero is
  // written by hand.
  const int chars = MultiByteToWideChar(codePage, flags, bytes, n, nullptr, 0);
  if (chars <= 0) return nullptr;
  auto* text = static_cast<LPWSTR>(qk::GlobalAllocLocked((size_t(chars) + 1) * sizeof(WCHAR)));
  if (!text) return nullptr;
  MultiByteToWideChar(codePage, flags, bytes, n, text, chars);
  text[chars] = 0;
  return text;
}

// Formats an unsigned number with at least `digits` digits.
WCHAR* PutNumber(WCHAR* out, DWORD value, int digits) {
  WCHAR tmp[16];
  int n = 0;
  do {
    tmp[n++] = WCHAR(u'0' + value % 10);
    value /= 10;
  } while (value);
  while (n < digits) tmp[n++] = u'0';
  while (n) *out++ = tmp[--n];
  *out = 0;
  // Points at the terminator just written, so the caller can carry on from there, as FormatVersion
  // does with its dot.
  return out;
}

// The minor part has at least two digits, so 1 and 5 become "1.05". ParseVersion relies on this,
// since it would read "1.5" as minor 50.
void FormatVersion(WCHAR* out, DWORD major, DWORD minor) {
  WCHAR* p = PutNumber(out, major, 1);
  *p++ = u'.';
  PutNumber(p, minor, 2);
}

// The tokens of a version text: non-empty runs between dots.
void ParseVersion(LPCWSTR text, DWORD* major, DWORD* minor) {
  *major = 0;
  *minor = 0;
  if (Empty(text)) return;
  WCHAR token[2][64];
  size_t tokenLength[2] = {0, 0};
  int tokens = 0;
  // Stops after two tokens, so in "1.2.3" the last part is ignored. Dots in a row are skipped and
  // make no empty token.
  for (LPCWSTR p = text; *p && tokens < 2;) {
    if (*p == u'.') {
      ++p;
      continue;
    }
    size_t n = 0;
    while (p[n] && p[n] != u'.') ++n;
    // A token is cut to 63 characters to fit its array with the terminator, while tokenLength
    // keeps the uncut length.
    const size_t keep = n < 63 ? n : 63;
    std::memcpy(token[tokens], p, keep * sizeof(WCHAR));
    token[tokens][keep] = 0;
    tokenLength[tokens] = n;
    ++tokens;
    p += n;
  }
  // A leading dot means the major part is absent: ".52" has its minor number in the first token
  // and leaves major at 0.
  const bool leadingDot = text[0] == u'.';
  int minorToken = leadingDot ? 0 : 1;
  if (!leadingDot && tokens >= 1) *major = QkTextToDWordToken(token[0], nullptr);
  if (tokens > minorToken) {
    *minor = QkTextToDWordToken(token[minorToken], nullptr);
    // A single digit after the dot counts as tenths: "1.5" gives minor 50, the same as "1.50",
    // while "1.05" has two digits and gives 5.
    if (tokenLength[minorToken] == 1) *minor *= 10;
  }
}

template <class Item>
Item* NewItem() {
  return static_cast<Item*>(qk::GlobalAllocLocked(sizeof(Item)));
}

// A flag needs its kind before any text is parsed, since the kind selects the word list or table.
// Code -1 stands for "no value".
void InitFlag(IxmlFlag* flag, DWORD kind) {
  flag->kind = kind;
  flag->code = -1;
}

// The texts inside a track are blocks of their own, so they are released before the track's block
// that holds the pointers to them. FreeSyncPoint follows the same order.
void FreeTrack(IxmlTrack* t) {
  t->channelIndex.FreeText();
  t->interleaveIndex.FreeText();
  t->name.Free();
  t->function.FreeText();
  qk::GlobalFreeLocked(t);
}

void FreeSyncPoint(IxmlSyncPoint* s) {
  s->type.FreeText();
  s->function.FreeText();
  s->comment.Free();
  s->position.FreeText();
  s->eventDuration.FreeText();
  qk::GlobalFreeLocked(s);
}

// Any code but 0 counts as present, including the -1 that InitFlag leaves, so Init alone does not
// mark the bext data as absent.
bool BextPresent(const _tagQKBWF_Chunk* r) { return r->bextPresent.code != 0; }

HRESULT GetBextText(_tagQKBWF_Chunk* r, LPWSTR buffer, DWORD size, const WCHAR* member, bool needsDate) {
  if (!r || !buffer) return E_INVALIDARG;
  // The buffer is emptied before the presence test, so a caller that ignores E_FAIL still finds a
  // terminated, empty text.
  CopyOut(buffer, size, u"");
  // Date and time depend on the QKBWF_FLAG_DATETIME bit alone; the other texts depend on the bext
  // presence flag.
  if (needsDate ? !(r->flags & QKBWF_FLAG_DATETIME) : !BextPresent(r)) return E_FAIL;
  CopyOut(buffer, size, member);
  return S_OK;
}

HRESULT GetBlock(_tagQKBWF_Chunk* r, BYTE* buffer, DWORD size, const BYTE* member, DWORD memberSize) {
  if (!r || !buffer) return E_INVALIDARG;
  // A block is not handed out in part. A short buffer is zeroed over its whole size and the call
  // fails; a longer one is filled for memberSize bytes and left alone beyond that.
  if (size < memberSize) {
    std::memset(buffer, 0, size);
    return QK_E_BUFFERTOOSMALL;
  }
  std::memcpy(buffer, member, memberSize);
  return S_OK;
}

// Takes at most `count` bytes, so the source needs no terminator when it fills the field. The text
// passes through a temporary block, which is released once CopyIn has cut it to the member's size.
HRESULT SetFixedText(_tagQKBWF_Chunk* r, LPCSTR bytes, size_t count, WCHAR* member, size_t memberSize) {
  if (!r || !bytes) return E_INVALIDARG;
  LPWSTR text = TextFrom8Bit(bytes, count);
  if (!text) return E_OUTOFMEMORY;
  CopyIn(member, memberSize, text);
  qk::GlobalFreeLocked(text);
  return S_OK;
}

}  // namespace

// ---- shared helpers -------------------------------------------------------------------------------
namespace qk::bwf {

// Null stays null, while an empty text gives a real block with just a terminator. The caller owns
// the result.
LPWSTR DupText(LPCWSTR text) { return text ? CopyChars(text, BwfLength(text), nullptr) : nullptr; }

LPWSTR TextFrom8Bit(const char* bytes, size_t count) {
  size_t n = 0;
  bool high = false;
  if (bytes)
    for (; n < count && bytes[n]; ++n) high |= (BYTE(bytes[n]) & 0x80) != 0;
  if (n == 0) return CopyChars(u"", 0, nullptr);
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  // Bytes above 0x7F are tried as strict UTF-8 first. The byte E9 followed by a plain letter is
  // not valid UTF-8, so such a text falls through to the system's ANSI code page. Pure ASCII goes
  // there directly.
  if (high) {
    LPWSTR utf8 = Convert8Bit(bytes, int(n), CP_UTF8, MB_ERR_INVALID_CHARS);
    if (utf8) return utf8;
  }
  return Convert8Bit(bytes, int(n), CP_ACP, MB_PRECOMPOSED);
}

LPWSTR HistoryCopy(LPCWSTR text) {
  const size_t n = BwfLength(text);
  // One line break anywhere is enough for the text to be copied as it is. Without one, CR LF is
  // appended: "PCM" becomes 5 characters plus the terminator.
  const bool hasBreak = n && qkwcsstr(text, u"\r\n") != nullptr;
  const size_t total = n + (hasBreak ? 0 : 2);
  if (total >= 0x7FFFFFFF / sizeof(WCHAR)) return nullptr;
  auto* copy = static_cast<LPWSTR>(qk::GlobalAllocLocked((total + 1) * sizeof(WCHAR)));
  if (!copy) return nullptr;
  if (n) std::memcpy(copy, text, n * sizeof(WCHAR));
  if (!hasBreak) {
    copy[n] = u'\r';
    copy[n + 1] = u'\n';
  }
  copy[total] = 0;
  return copy;
}

// Changes the text in place and looks at positions 4 and 7 alone: "2024x05x06" becomes
// "2024-05-06", while "2024/05/06" stays, as the slash is an accepted separator. A shorter text is
// left alone past its end.
void RepairDate(LPWSTR date) {
  if (!date) return;
  const size_t n = BwfLength(date);
  for (size_t at : {size_t(4), size_t(7)})
    if (at < n && !qkwcschr(u" -./:_", date[at])) date[at] = u'-';
}

// The same idea at positions 2 and 5, with a colon as the replacement. The slash is not accepted
// here, so "12/30/00" becomes "12:30:00".
void RepairTime(LPWSTR time) {
  if (!time) return;
  const size_t n = BwfLength(time);
  for (size_t at : {size_t(2), size_t(5)})
    if (at < n && !qkwcschr(u" -.:_", time[at])) time[at] = u':';
}

// Callers cast the result of ItemValue according to this kind, so the two switches must agree: an
// item called String here must yield an IxmlString there. Change them together.
ItemKind KindOf(DWORD item) {
  switch (item) {
    case 16: case 31: case 43: case 47: case 52: case 64: case 71:
      return ItemKind::Group;
    case 17:
      return ItemKind::Version;
    case 22: case 23: case 24: case 25: case 35:
      return ItemKind::Flag;
    case 30:
      return ItemKind::LongLong;
    // The halves are not numbered alike: in the pair 40 and 41 the high half comes first, in 58
    // and 59 the low half does.
    case 40: case 59:
      return ItemKind::High;
    case 41: case 58:
      return ItemKind::Low;
    case 42: case 60: case 65: case 72:
      return ItemKind::Long;
    case 66: case 73:
      return ItemKind::List;
    case 67: case 68: case 69: case 70:
      return ItemKind::TrackField;
    case 74: case 75: case 76: case 77: case 78: case 79:
      return ItemKind::SyncField;
    default:
      // Whatever is left between 18 and 63 is a string, so a new non-string item in that range
      // needs a case of its own above.
      return item >= 18 && item <= 63 ? ItemKind::String : ItemKind::None;
  }
}

// Maps an item number to its value in the record. Groups, lists and the fields of tracks and sync
// points give null; those fields live in list entries and are reached through the list's index.
IxmlValue* ItemValue(_tagQKBWF_Chunk* r, DWORD item) {
  if (!r) return nullptr;
  switch (item) {
    case 17: return &r->ixmlVersion;
    case 18: return &r->project;
    case 19: return &r->scene;
    case 20: return &r->take;
    case 21: return &r->tape;
    case 22: return &r->circled;
    case 23: return &r->noGood;
    case 24: return &r->falseStart;
    case 25: return &r->wildTrack;
    case 26: return &r->fileUid;
    case 27: return &r->ubits;
    case 28: return &r->note;
    case 29: return &r->user;
    case 30: return &r->preRecordSampleCount;
    case 32: return &r->speedNote;
    case 33: return &r->masterSpeed;
    case 34: return &r->currentSpeed;
    case 35: return &r->timecodeFlag;
    case 36: return &r->timecodeRate;
    case 37: return &r->fileSampleRate;
    case 38: return &r->audioBitDepth;
    case 39: return &r->digitizerSampleRate;
    // Both halves of a 64-bit number lead to the same object, so a loop over the items meets it
    // twice.
    case 40: case 41: return &r->timestamp;
    case 42: return &r->timestampSampleRate;
    case 44: return &r->originalFilename;
    case 45: return &r->parentFilename;
    case 46: return &r->parentUid;
    case 48: return &r->totalFiles;
    case 49: return &r->familyUid;
    case 50: return &r->familyName;
    case 51: return &r->fileSetIndex;
    case 53: return &r->bwfDescription;
    case 54: return &r->bwfOriginator;
    case 55: return &r->bwfOriginatorReference;
    case 56: return &r->bwfOriginationDate;
    case 57: return &r->bwfOriginationTime;
    case 58: case 59: return &r->bwfTimeReference;
    case 60: return &r->bwfVersion;
    case 61: return &r->bwfUmid;
    case 62: return &r->bwfReserved;
    case 63: return &r->bwfCodingHistory;
    case 65: return &r->trackCount;
    case 72: return &r->syncPointCount;
    default: return nullptr;
  }
}

// Covers exactly the items that KindOf calls Group, and gives null for the rest.
IxmlGroup* ItemGroup(_tagQKBWF_Chunk* r, DWORD item) {
  if (!r) return nullptr;
  switch (item) {
    case 16: return &r->bwfxml;
    case 31: return &r->speed;
    case 43: return &r->history;
    case 47: return &r->fileSet;
    case 52: return &r->bext;
    case 64: return &r->trackList;
    case 71: return &r->syncPointList;
    default: return nullptr;
  }
}

// The kind picks the table and the table's own row count bounds the search. An unknown kind gives
// null, as a missing code does.
LPCWSTR FlagTableLabel(DWORD kind, LONG code) {
  int n = 0;
  switch (kind) {
    case IXMLFLAG_BOOL: {
      const auto* t = GetTblIxmlBools(&n);
      return TableLabel(t, n, code);
    }
    case IXMLFLAG_TIMECODE: {
      const auto* t = GetTblIxmlSpeedTimeCode(&n);
      return TableLabel(t, n, code);
    }
    case IXMLFLAG_SYNCTYPE: {
      const auto* t = GetTblIxmlSyncPtTypes(&n);
      return TableLabel(t, n, code);
    }
    case IXMLFLAG_TRACKFUNCTION: {
      const auto* t = GetTblIxmlTrackFuncts(&n);
      return TableLabel(t, n, code);
    }
    case IXMLFLAG_SYNCFUNCTION: {
      const auto* t = GetTblIxmlSyncPtFuncts(&n);
      return TableLabel(t, n, code);
    }
    default:
      return nullptr;
  }
}

// Turns a text into a code by the rules of its kind, ignoring case. Empty or unmatched text gives
// -1.
LONG ParseFlagText(DWORD kind, LPCWSTR text) {
  if (Empty(text)) return -1;
  int n = 0;
  switch (kind) {
    case IXMLFLAG_TIMECODE: {
      static const LPCWSTR drop[] = {u"DF", u"DropFrame", u"Drop Frame"};
      static const LPCWSTR nonDrop[] = {u"NDF", u"NonDropFrame", u"Non-DropFrame", u"Non Drop Frame",
                                        u"Non-Drop Frame"};
      // Drop-frame words give 1 and non-drop words 0, so "ndf" gives 0. The second list is tried
      // just when the first had no match.
      LONG c = MatchWords(text, drop, std::size(drop), 1);
      if (c == -2) c = MatchWords(text, nonDrop, std::size(nonDrop), 0);
      return c == -2 ? -1 : c;
    }
    case IXMLFLAG_SYNCTYPE: {
      static const LPCWSTR relative[] = {u"RELATIVE", u"REL", u"R"};
      static const LPCWSTR absolute[] = {u"ABSOLUTE", u"ABS", u"A"};
      // Relative is 0 and absolute is 1, so "abs" gives 1.
      LONG c = MatchWords(text, relative, std::size(relative), 0);
      if (c == -2) c = MatchWords(text, absolute, std::size(absolute), 1);
      return c == -2 ? -1 : c;
    }
    case IXMLFLAG_TRACKFUNCTION: {
      const auto* t = GetTblIxmlTrackFuncts(&n);
      return TableCode(t, n, text);
    }
    case IXMLFLAG_SYNCFUNCTION: {
      const auto* t = GetTblIxmlSyncPtFuncts(&n);
      return TableCode(t, n, text);
    }
    default:
      return BooleanCode(text);
  }
}

}  // namespace qk::bwf

// ---- value objects ------------------------------------------------------------------------------
HRESULT IxmlValue::SetText(LPCWSTR newText, BOOL replace) {
  // With `replace` false the stored text stays as it was and the call succeeds. The typed setters
  // built on this still update their parsed value.
  if (!replace) return S_OK;
  return ReplaceOwned(&text, &cbText, &cchText, newText);
}

void IxmlValue::FreeText() { FreeOwned(&text, &cbText, &cchText); }

HRESULT IxmlString::Set(LPCWSTR newText, BOOL replace) {
  // The text may be one of this object's own, which the first replacement releases.
  LPWSTR own = nullptr;
  // Either pointer would dangle after its block is replaced, and the new text is needed twice, so
  // it is copied first. If that copy fails, nothing has changed yet.
  if (newText && (newText == text || newText == value)) {
    own = qk::bwf::DupText(newText);
    if (!own) return E_OUTOFMEMORY;
    newText = own;
  }
  const HRESULT hr = SetText(newText, replace);
  // The value is replaced whatever `replace` says, and also when storing the text failed; the
  // first failure is the one reported.
  const HRESULT valueResult = ReplaceOwned(&value, &cbValue, &cchValue, newText);
  qk::GlobalFreeLocked(own);
  return FAILED(hr) ? hr : valueResult;
}

void IxmlString::ClearValue() { FreeOwned(&value, &cbValue, &cchValue); }

void IxmlString::Free() {
  FreeText();
  ClearValue();
}

HRESULT IxmlFlag::SetFromText(LPCWSTR newText, BOOL replace) {
  // Parsing comes before SetText because the new text may be the stored one, which SetText
  // releases.
  const LONG parsed = ParseFlagText(kind, newText);
  const HRESULT hr = SetText(newText, replace);
  code = parsed;
  return hr;
}

HRESULT IxmlFlag::SetFromCode(LONG newCode, BOOL replace) {
  const DWORD table = IsFunctionKind(kind) ? kind : DWORD(IXMLFLAG_BOOL);
  LPCWSTR label = FlagTableLabel(table, newCode);
  if (!label) label = text;  // a code without a row keeps the current text
  // The stored code is the label read back through the same table. When the code had no row, the
  // current text decides instead, and with no text the result is -1.
  const LONG parsed = ParseFlagText(table, label);
  const HRESULT hr = SetText(label, replace);
  code = parsed;
  return hr;
}

LPCWSTR IxmlFlag::GetLabel() const {
  LPCWSTR label = FlagTableLabel(kind, code);
  return label ? label : text;
}

// Without a stored text there is no output, even if a code is set. With one, the table's spelling
// wins over the stored one when the code has a row.
LPCWSTR IxmlFlag::GetOutputText() const { return text ? GetLabel() : nullptr; }

HRESULT IxmlLong::SetFromText(LPCWSTR newText, BOOL replace) {
  // Read before SetText for the same reason as in the flag: the text may be the object's own.
  // Empty text gives 0.
  const LONG parsed = Empty(newText) ? 0 : QkTextToLongToken(newText, nullptr);
  const HRESULT hr = SetText(newText, replace);
  value = parsed;
  formatted[0] = 0;
  return hr;
}

HRESULT IxmlLong::SetFromValue(LONG newValue, BOOL replace) {
  WCHAR grouped[66];
  QkLongToTextN(newValue, grouped, int(std::size(grouped)), TRUE);
  const HRESULT hr = SetFromText(grouped, replace);
  value = newValue;  // whatever the locale's grouping makes of the text
  return hr;
}

// The returned text sits in this object and is rewritten by the next call; setters and Clear empty
// it. It is built from the value, not from the stored text, so the grouping of SetFromValue does
// not reach the output.
LPCWSTR IxmlLong::GetOutputText() {
  if (!text) return nullptr;
  QkLongToTextN(value, formatted, int(std::size(formatted)), FALSE);
  return formatted;
}

void IxmlLong::Clear() {
  value = 0;
  formatted[0] = 0;
}

HRESULT IxmlLongLong::SetFromText(LPCWSTR newText, BOOL replace) {
  const LONGLONG parsed = Empty(newText) ? 0 : QkTextToLongLongToken(newText, nullptr);
  const HRESULT hr = SetText(newText, replace);
  value = parsed;
  formatted[0] = 0;
  return hr;
}

// The value is assigned again after the text was parsed, as in IxmlLong, so it does not depend on
// how the grouped digits read back.
HRESULT IxmlLongLong::SetFromValue(LONGLONG newValue, BOOL replace) {
  WCHAR grouped[68];
  QkLongLongToTextN(newValue, grouped, int(std::size(grouped)), TRUE);
  const HRESULT hr = SetFromText(grouped, replace);
  value = newValue;
  return hr;
}

// Replaces the upper 32 bits and keeps the lower ones, so the halves may arrive in either order:
// high 1 over low 2 gives 4294967298. An empty text changes nothing.
HRESULT IxmlLongLong::SetHighFromText(LPCWSTR newText, BOOL replace) {
  if (Empty(newText)) return S_OK;
  // Parsed as 64 bits and then narrowed, so an unsigned half such as 4294967295 keeps its bits.
  const DWORD high = DWORD(QkTextToLongLongToken(newText, nullptr));
  value = LONGLONG(ULONGLONG(high) << 32 | (ULONGLONG(value) & 0xFFFFFFFFu));
  // The stored text is rewritten for the joined number, not for the half just received. With
  // `replace` false just the value changes.
  return replace ? SetFromValue(value, TRUE) : S_OK;
}

HRESULT IxmlLongLong::SetLowFromText(LPCWSTR newText, BOOL replace) {
  if (Empty(newText)) return S_OK;
  const DWORD low = DWORD(QkTextToLongLongToken(newText, nullptr));
  value = LONGLONG((ULONGLONG(value) & 0xFFFFFFFF00000000ull) | low);
  return replace ? SetFromValue(value, TRUE) : S_OK;
}

LPCWSTR IxmlLongLong::GetOutputText() {
  if (!text) return nullptr;
  QkLongLongToTextN(value, formatted, int(std::size(formatted)), FALSE);
  return formatted;
}

void IxmlLongLong::Clear() {
  value = 0;
  formatted[0] = 0;
}

HRESULT IxmlVersion::SetFromText(LPCWSTR newText, BOOL replace) {
  DWORD ma = 0, mi = 0;
  // Fills both numbers before SetText may release the text. An empty text gives 0 and 0, and the
  // formatted form is then "0.00".
  ParseVersion(newText, &ma, &mi);
  const HRESULT hr = SetText(newText, replace);
  major = ma;
  minor = mi;
  FormatVersion(formatted, major, minor);
  return hr;
}

// Goes through the text form and back: 1 and 5 become "1.05", which parses to the same pair thanks
// to the two-digit minor part.
HRESULT IxmlVersion::SetFromNumbers(DWORD newMajor, DWORD newMinor, BOOL replace) {
  WCHAR t[32];
  FormatVersion(t, newMajor, newMinor);
  return SetFromText(t, replace);
}

void IxmlVersion::Clear() {
  major = 0;
  minor = 0;
  formatted[0] = 0;
}

// ---- lists ----------------------------------------------------------------------------------------
LONG IxmlItemList::Resolve(LONG index) const {
  if (index == QKBWF_LAST_ITEM) index = lastUsed;
  if (index < 0 || index >= QKBWF_MAX_LIST_ITEMS || index > lastUsed || !entries[index]) return -1;
  return index;
}

HRESULT IxmlTrackList::Add() {
  // lastUsed is -1 for an empty list, so the first entry gets index 0. It moves on after the
  // allocation succeeded, so a failed Add leaves the list unchanged.
  const LONG next = lastUsed + 1;
  if (next >= QKBWF_MAX_LIST_ITEMS) return E_FAIL;
  auto* t = NewItem<IxmlTrack>();
  if (!t) return E_OUTOFMEMORY;
  // The kind must be set here, since Init does not reach the flags inside list entries and
  // SetFunction parses by kind.
  InitFlag(&t->function, IXMLFLAG_TRACKFUNCTION);
  entries[next] = t;
  lastUsed = next;
  return S_OK;
}

// The list owns its entries, so pointers obtained from Get end here. The list is ready for Add
// again afterwards.
void IxmlTrackList::Clear() {
  for (LONG i = 0; i <= lastUsed && i < QKBWF_MAX_LIST_ITEMS; ++i) {
    if (entries[i]) FreeTrack(static_cast<IxmlTrack*>(entries[i]));
    entries[i] = nullptr;
  }
  lastUsed = -1;
}

IxmlTrack* IxmlTrackList::Get(LONG index) const {
  const LONG i = Resolve(index);
  return i < 0 ? nullptr : static_cast<IxmlTrack*>(entries[i]);
}

// The setters of a track work on an existing entry: Add has to come first, and an index that does
// not resolve gives E_FAIL.
HRESULT IxmlTrackList::SetChannelIndex(LONG index, LPCWSTR t) {
  IxmlTrack* item = Get(index);
  return item ? item->channelIndex.SetFromText(t, TRUE) : E_FAIL;
}
HRESULT IxmlTrackList::SetInterleaveIndex(LONG index, LPCWSTR t) {
  IxmlTrack* item = Get(index);
  return item ? item->interleaveIndex.SetFromText(t, TRUE) : E_FAIL;
}
HRESULT IxmlTrackList::SetName(LONG index, LPCWSTR t) {
  IxmlTrack* item = Get(index);
  return item ? item->name.Set(t, TRUE) : E_FAIL;
}
HRESULT IxmlTrackList::SetFunction(LONG index, LPCWSTR t) {
  IxmlTrack* item = Get(index);
  return item ? item->function.SetFromText(t, TRUE) : E_FAIL;
}

HRESULT IxmlSyncPointList::Add() {
  const LONG next = lastUsed + 1;
  if (next >= QKBWF_MAX_LIST_ITEMS) return E_FAIL;
  auto* s = NewItem<IxmlSyncPoint>();
  if (!s) return E_OUTOFMEMORY;
  InitFlag(&s->type, IXMLFLAG_SYNCTYPE);
  // A sync point has two flags of different kinds, so the same word can be valid for one and
  // unknown to the other.
  InitFlag(&s->function, IXMLFLAG_SYNCFUNCTION);
  entries[next] = s;
  lastUsed = next;
  return S_OK;
}

void IxmlSyncPointList::Clear() {
  for (LONG i = 0; i <= lastUsed && i < QKBWF_MAX_LIST_ITEMS; ++i) {
    if (entries[i]) FreeSyncPoint(static_cast<IxmlSyncPoint*>(entries[i]));
    entries[i] = nullptr;
  }
  lastUsed = -1;
}

IxmlSyncPoint* IxmlSyncPointList::Get(LONG index) const {
  const LONG i = Resolve(index);
  return i < 0 ? nullptr : static_cast<IxmlSyncPoint*>(entries[i]);
}

HRESULT IxmlSyncPointList::SetType(LONG index, LPCWSTR t) {
  IxmlSyncPoint* item = Get(index);
  return item ? item->type.SetFromText(t, TRUE) : E_FAIL;
}
HRESULT IxmlSyncPointList::SetFunction(LONG index, LPCWSTR t) {
  IxmlSyncPoint* item = Get(index);
  return item ? item->function.SetFromText(t, TRUE) : E_FAIL;
}
HRESULT IxmlSyncPointList::SetComment(LONG index, LPCWSTR t) {
  IxmlSyncPoint* item = Get(index);
  return item ? item->comment.Set(t, TRUE) : E_FAIL;
}
// The position is set in two halves, each merged into the same 64-bit value, so the order of the
// low and high calls does not matter.
HRESULT IxmlSyncPointList::SetPositionLow(LONG index, LPCWSTR t) {
  IxmlSyncPoint* item = Get(index);
  return item ? item->position.SetLowFromText(t, TRUE) : E_FAIL;
}
HRESULT IxmlSyncPointList::SetPositionHigh(LONG index, LPCWSTR t) {
  IxmlSyncPoint* item = Get(index);
  return item ? item->position.SetHighFromText(t, TRUE) : E_FAIL;
}
HRESULT IxmlSyncPointList::SetEventDuration(LONG index, LPCWSTR t) {
  IxmlSyncPoint* item = Get(index);
  return item ? item->eventDuration.SetFromText(t, TRUE) : E_FAIL;
}

// ---- life cycle -----------------------------------------------------------------------------------
namespace {

// Every string value of the record, for freeing.
template <class F>
void ForEachString(_tagQKBWF_Chunk* r, F f) {
  // The bounds are the first and last string items. The cast holds because ItemValue has an entry
  // for each item that KindOf calls String.
  for (DWORD item = 18; item <= 63; ++item)
    if (KindOf(item) == ItemKind::String) f(static_cast<IxmlString*>(ItemValue(r, item)));
}

}  // namespace

// Zeroes the record without releasing anything, so it must run on a new or freed record. It comes
// before Reset, which frees the old coding history and clears the lists and so needs their fields
// in a defined state.
QK_API HRESULT QkBwfChunk_Init(_tagQKBWF_Chunk* r) {
  if (!r) return E_INVALIDARG;
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  for (IxmlFlag* f : {&r->bextPresent, &r->ixmlPresent, &r->circled, &r->noGood, &r->falseStart, &r->wildTrack})
    InitFlag(f, IXMLFLAG_BOOL);
  InitFlag(&r->timecodeFlag, IXMLFLAG_TIMECODE);
  // Zero would mean one entry at index 0, so the zeroed lists need -1 to count as empty.
  r->tracks.lastUsed = -1;
  r->syncPoints.lastUsed = -1;
  return QkList_CreateExZ(&r->unknown, 8, -1, -1, QKLIST_LOCKED | QKLIST_HEAPITEMS, 0, 0, 0);
}

// Returns the bext values to their defaults, empties both lists and sets up the owner links and
// item ranges. The iXML strings and the unknown-tag list stay; Free releases those.
QK_API HRESULT QkBwfChunk_Reset(_tagQKBWF_Chunk* r) {
  if (!r) return E_INVALIDARG;
  r->flags = 0;
  r->nodeLevel = 0;
  r->description[0] = r->originator[0] = r->originatorReference[0] = 0;
  r->originationDate[0] = r->originationTime[0] = 0;
  r->timeReference = 0;
  r->sampleRate = 0;
  r->version = 0;
  std::memset(r->umid, 0, sizeof r->umid);
  std::memset(r->reserved, 0, sizeof r->reserved);
  FreeOwned(&r->codingHistory, &r->cbCodingHistory, &r->cchCodingHistory);
  HRESULT hr = r->bextPresent.SetFromCode(0, TRUE);
  // Loudness has its own unset marker, since 0 is a possible measurement.
  r->loudnessValue = r->loudnessRange = r->maxTruePeakLevel = QKBWF_LOUDNESS_UNSET;
  r->maxMomentaryLoudness = r->maxShortTermLoudness = QKBWF_LOUDNESS_UNSET;
  r->tracks.Clear();
  r->syncPoints.Clear();

  r->channelCount.owner = r;
  // Each value and group gets a pointer back to this record, so the record must not be moved to
  // another address afterwards. Shared values such as 40 and 41 are simply set twice.
  for (DWORD item = 16; item <= 79; ++item) {
    if (IxmlValue* v = ItemValue(r, item)) v->owner = r;
    if (IxmlGroup* g = ItemGroup(r, item)) g->owner = r;
  }
  r->tracks.owner = r->syncPoints.owner = r;
  // Each group ends at its last item number, and the ranges nest: 16 reaches to 79 and encloses
  // the rest, while speed covers 31 to 42. New items mean these numbers move with KindOf and
  // ItemValue.
  r->bwfxml.lastItem = 79;
  r->speed.lastItem = 42;
  r->history.lastItem = 46;
  r->fileSet.lastItem = 51;
  r->bext.lastItem = 63;
  r->trackList.lastItem = 70;
  r->syncPointList.lastItem = 79;
  r->tracks.lastItem = 70;
  r->syncPoints.lastItem = 79;
  const HRESULT ixml = r->ixmlPresent.SetFromCode(0, TRUE);
  // The first failure is reported, but the rest of the reset has run by then.
  return FAILED(hr) ? hr : ixml;
}

// Releases what the record owns, but not the record itself. Numbers and codes keep their values,
// and the unknown-tag list is gone until Init makes a new one.
QK_API HRESULT QkBwfChunk_Free(_tagQKBWF_Chunk* r) {
  if (!r) return E_INVALIDARG;
  qk::ixml::FreeNodeList(r->unknown);
  r->unknown = nullptr;
  r->tracks.Clear();
  r->syncPoints.Clear();
  ForEachString(r, [](IxmlString* s) { s->Free(); });
  for (DWORD item = 17; item <= 72; ++item) {
    const ItemKind k = KindOf(item);
    // Strings were handled above with their second text. Items 40 and 41, like 58 and 59, share a
    // value; the second visit finds the null left by the first.
    if (k != ItemKind::String && k != ItemKind::Group)
      if (IxmlValue* v = ItemValue(r, item)) v->FreeText();
  }
  r->bextPresent.FreeText();
  r->ixmlPresent.FreeText();
  r->channelCount.FreeText();
  FreeOwned(&r->codingHistory, &r->cbCodingHistory, &r->cchCodingHistory);
  r->flags &= ~QKBWF_FLAG_CODINGHISTORY;
  return S_OK;
}

// Clears one item's parsed value while the stored text stays. Numbers outside 16 to 80 are
// rejected before the record is checked, and kinds without a case below succeed unchanged.
QK_API HRESULT QkBwfChunk_ClearItem(_tagQKBWF_Chunk* r, DWORD item) {
  if (item < 16 || item > 80) return QK_E_NOTFOUND;
  if (!r) return E_INVALIDARG;
  if (item == 16) return r->ixmlPresent.SetFromCode(0, TRUE);
  // The version goes back to 1.52 rather than to zero, and FALSE leaves its stored text alone.
  if (item == 17) return r->ixmlVersion.SetFromNumbers(1, 52, FALSE);
  switch (KindOf(item)) {
    case ItemKind::String:
      static_cast<IxmlString*>(ItemValue(r, item))->ClearValue();
      break;
    case ItemKind::Flag:
      static_cast<IxmlFlag*>(ItemValue(r, item))->code = -1;
      break;
    case ItemKind::Long:
      static_cast<IxmlLong*>(ItemValue(r, item))->Clear();
      break;
    case ItemKind::LongLong:
      static_cast<IxmlLongLong*>(ItemValue(r, item))->Clear();
      break;
    default:
      break;
  }
  return S_OK;
}

// ---- bext values --------------------------------------------------------------------------------
QK_API HRESULT QkBwfChunk_GetDescription(_tagQKBWF_Chunk* r, LPWSTR buffer, DWORD size) {
  // The member is taken behind a null check because it is evaluated before GetBextText can reject
  // a null record.
  return GetBextText(r, buffer, size, r ? r->description : nullptr, false);
}
QK_API HRESULT QkBwfChunk_GetOriginator(_tagQKBWF_Chunk* r, LPWSTR buffer, DWORD size) {
  return GetBextText(r, buffer, size, r ? r->originator : nullptr, false);
}
QK_API HRESULT QkBwfChunk_GetOriginatorReference(_tagQKBWF_Chunk* r, LPWSTR buffer, DWORD size) {
  return GetBextText(r, buffer, size, r ? r->originatorReference : nullptr, false);
}
QK_API HRESULT QkBwfChunk_GetOriginationDate(_tagQKBWF_Chunk* r, LPWSTR buffer, DWORD size) {
  return GetBextText(r, buffer, size, r ? r->originationDate : nullptr, true);
}
QK_API HRESULT QkBwfChunk_GetOriginationTime(_tagQKBWF_Chunk* r, LPWSTR buffer, DWORD size) {
  return GetBextText(r, buffer, size, r ? r->originationTime : nullptr, true);
}

QK_API HRESULT QkBwfChunk_GetTimeReference(_tagQKBWF_Chunk* r, ULONGLONG* timeReference) {
  if (!r || !timeReference) return E_INVALIDARG;
  // The time reference needs both the date-time bit and the bext presence; on failure the caller's
  // variable is left untouched.
  if (!(r->flags & QKBWF_FLAG_DATETIME) || !BextPresent(r)) return E_FAIL;
  *timeReference = r->timeReference;
  return S_OK;
}

QK_API HRESULT QkBwfChunk_GetCodingHistory(_tagQKBWF_Chunk* r, LPWSTR buffer, DWORD size) {
  if (!r || !buffer) return E_INVALIDARG;
  CopyOut(buffer, size, u"");
  if (!BextPresent(r)) return E_FAIL;
  // No history is not an error: S_FALSE comes with an emptied buffer, so SUCCEEDED alone does not
  // tell whether there was text.
  if (!r->codingHistory) return S_FALSE;
  CopyOut(buffer, size, r->codingHistory);
  return S_OK;
}

// The count includes the terminator, so it is the buffer size that GetCodingHistory needs for the
// full text. It is 0 when there is no history.
QK_API DWORD QkBwfChunk_GetCodingHistoryLength(_tagQKBWF_Chunk* r) { return r ? r->cchCodingHistory : 0; }
QK_API WORD QkBwfChunk_GetVersion(_tagQKBWF_Chunk* r) { return r ? r->version : 0; }
QK_API SHORT QkBwfChunk_GetLoudnessValue(_tagQKBWF_Chunk* r) { return r ? r->loudnessValue : 0; }
QK_API SHORT QkBwfChunk_GetLoudnessRange(_tagQKBWF_Chunk* r) { return r ? r->loudnessRange : 0; }
QK_API SHORT QkBwfChunk_GetMaxTruePeakLevel(_tagQKBWF_Chunk* r) { return r ? r->maxTruePeakLevel : 0; }
QK_API SHORT QkBwfChunk_GetMaxMomentaryLoudness(_tagQKBWF_Chunk* r) { return r ? r->maxMomentaryLoudness : 0; }
QK_API SHORT QkBwfChunk_GetMaxShortTermLoudness(_tagQKBWF_Chunk* r) { return r ? r->maxShortTermLoudness : 0; }

QK_API HRESULT QkBwfChunk_GetUMID(_tagQKBWF_Chunk* r, BYTE* buffer, DWORD size) {
  return GetBlock(r, buffer, size, r ? r->umid : nullptr, sizeof r->umid);
}
QK_API HRESULT QkBwfChunk_GetReserved(_tagQKBWF_Chunk* r, BYTE* buffer, DWORD size) {
  return GetBlock(r, buffer, size, r ? r->reserved : nullptr, sizeof r->reserved);
}

// These setters store the number and touch no flag. After SetTimeReference the value is readable
// through its getter once SetDateTimeValid has set the bit and bext is present.
#define QK_BWF_SETTER(Name, member, Type)                          \
  QK_API HRESULT QkBwfChunk_Set##Name(_tagQKBWF_Chunk* r, Type v) { \
    if (!r) return E_INVALIDARG;                                    \
    r->member = v;                                                  \
    return S_OK;                                                    \
  }
QK_BWF_SETTER(Version, version, WORD)
QK_BWF_SETTER(LoudnessValue, loudnessValue, SHORT)
QK_BWF_SETTER(LoudnessRange, loudnessRange, SHORT)
QK_BWF_SETTER(MaxTruePeakLevel, maxTruePeakLevel, SHORT)
QK_BWF_SETTER(MaxMomentaryLoudness, maxMomentaryLoudness, SHORT)
QK_BWF_SETTER(MaxShortTermLoudness, maxShortTermLoudness, SHORT)
QK_BWF_SETTER(TimeReference, timeReference, ULONGLONG)
#undef QK_BWF_SETTER

QK_API HRESULT QkBwfChunk_SetTimeReference(_tagQKBWF_Chunk* r, DWORD high, DWORD low) {
  // The cast widens the high half before the shift, which would otherwise lose its bits: high 1
  // and low 0 give 4294967296.
  return QkBwfChunk_SetTimeReference(r, ULONGLONG(high) << 32 | low);
}

QK_API HRESULT QkBwfChunk_SetUMID(_tagQKBWF_Chunk* r, const BYTE* umid) {
  if (!r || !umid) return E_INVALIDARG;
  std::memcpy(r->umid, umid, sizeof r->umid);
  return S_OK;
}

QK_API HRESULT QkBwfChunk_SetReserved(_tagQKBWF_Chunk* r, const BYTE* reserved, DWORD size) {
  if (!r || !reserved) return E_INVALIDARG;
  // A block of another size is ignored with S_FALSE, which SUCCEEDED accepts, so compare with S_OK
  // to learn whether it was stored.
  if (size != sizeof r->reserved) return S_FALSE;
  std::memcpy(r->reserved, reserved, sizeof r->reserved);
  return S_OK;
}

QK_API HRESULT QkBwfChunk_SetSampleRate(_tagQKBWF_Chunk* r, DWORD sampleRate) {
  if (!r) return E_INVALIDARG;
  r->sampleRate = sampleRate;
  // The bit tells a rate that was set from the zero left by Reset.
  r->flags |= QKBWF_FLAG_SAMPLERATE;
  return S_OK;
}

QK_API HRESULT QkBwfChunk_SetDateTimeValid(_tagQKBWF_Chunk* r, BOOL valid) {
  if (!r) return E_INVALIDARG;
  if (valid) r->flags |= QKBWF_FLAG_DATETIME;
  else r->flags &= ~QKBWF_FLAG_DATETIME;
  return S_OK;
}

QK_API HRESULT QkBwfChunk_SetDescriptionA(_tagQKBWF_Chunk* r, LPCSTR text) {
  // The 256 limits the bytes read from the source; the member's size then limits the characters
  // stored.
  return SetFixedText(r, text, 256, r ? r->description : nullptr, std::size(r->description));
}
QK_API HRESULT QkBwfChunk_SetOriginatorA(_tagQKBWF_Chunk* r, LPCSTR text) {
  return SetFixedText(r, text, 32, r ? r->originator : nullptr, std::size(r->originator));
}
QK_API HRESULT QkBwfChunk_SetOriginatorReferenceA(_tagQKBWF_Chunk* r, LPCSTR text) {
  return SetFixedText(r, text, 32, r ? r->originatorReference : nullptr, std::size(r->originatorReference));
}
QK_API HRESULT QkBwfChunk_SetOriginationDateA(_tagQKBWF_Chunk* r, LPCSTR text) {
  const HRESULT hr = SetFixedText(r, text, 10, r ? r->originationDate : nullptr, std::size(r->originationDate));
  // The repair works on the stored copy, and just after a success, so a failed call leaves the old
  // date as it was.
  if (SUCCEEDED(hr)) RepairDate(r->originationDate);
  return hr;
}
QK_API HRESULT QkBwfChunk_SetOriginationTimeA(_tagQKBWF_Chunk* r, LPCSTR text) {
  const HRESULT hr = SetFixedText(r, text, 8, r ? r->originationTime : nullptr, std::size(r->originationTime));
  if (SUCCEEDED(hr)) RepairTime(r->originationTime);
  return hr;
}

QK_API HRESULT QkBwfChunk_SetCodingHistory(_tagQKBWF_Chunk* r, LPCWSTR history) {
  if (!r) return E_INVALIDARG;
  // The old history goes first, so `history` must not point to the record's own block. If the copy
  // then fails, the record has no history and the flag is off, which keeps the flag and the
  // pointer in step.
  FreeOwned(&r->codingHistory, &r->cbCodingHistory, &r->cchCodingHistory);
  r->flags &= ~QKBWF_FLAG_CODINGHISTORY;
  if (Empty(history)) return S_OK;
  LPWSTR copy = HistoryCopy(history);
  if (!copy) return E_OUTOFMEMORY;
  // Measured on the copy, since HistoryCopy may have added two characters.
  const size_t n = BwfLength(copy);
  r->codingHistory = copy;
  r->cbCodingHistory = DWORD((n + 1) * sizeof(WCHAR));
  r->cchCodingHistory = DWORD(n + 1);
  r->flags |= QKBWF_FLAG_CODINGHISTORY;
  return S_OK;
}

QK_API HRESULT QkBwfChunk_SetCodingHistoryA(_tagQKBWF_Chunk* r, LPCSTR history) {
  if (!r) return E_INVALIDARG;
  if (!history || !*history) return QkBwfChunk_SetCodingHistory(r, nullptr);
  LPWSTR text = TextFrom8Bit(history, std::strlen(history));
  if (!text) {
    // A failed conversion also drops the former history, as a failed copy does in the wide
    // version.
    QkBwfChunk_SetCodingHistory(r, nullptr);
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = QkBwfChunk_SetCodingHistory(r, text);
  qk::GlobalFreeLocked(text);
  return hr;
}

// ---- accessors ------------------------------------------------------------------------------------
QK_API int GetNodeLevelGlobal(_tagQKBWF_Chunk* r) { return r ? r->nodeLevel : 0; }
QK_API void SetNodeLevelGlobal(_tagQKBWF_Chunk* r, int level) {
  if (r) r->nodeLevel = level;
}
// Returns the record's own block, not a copy, so it ends with the next Set or Free. This is the
// iXML value, kept apart from the bext coding history.
QK_API LPWSTR GetIxmlCodingHistoryValueGlobal(_tagQKBWF_Chunk* r) { return r ? r->bwfCodingHistory.value : nullptr; }
QK_API HRESULT SetIxmlCodingHistoryValueGlobal(_tagQKBWF_Chunk* r, LPCWSTR history) {
  if (!r) return E_INVALIDARG;
  // Stores the text unchanged as both text and value; no line break is added, unlike in
  // QkBwfChunk_SetCodingHistory.
  return r->bwfCodingHistory.Set(history, TRUE);
}
// Gives the address of the root pointer, so a caller can replace the list itself. Whatever is
// there when Free runs is released with the record.
QK_API tQKLIST** GetIxmlUnknownTagRoot(_tagQKBWF_Chunk* r) { return r ? &r->unknown : nullptr; }
