// The iXML chunk: element and keyword tables, and the writer.
#include "formats/riff/qkixml.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string_view>
#include <utility>

#include "base/qklocale.h"
#include "base/qkmemory.h"
#include "base/qkresult.h"
#include "formats/riff/qkbext.h"
#include "formats/riff/qkriff.h"
#include "formats/riff/qkriff64.h"

using namespace qk::bwf;

// ---- tables -----------------------------------------------------------------------------------
namespace {

constexpr _tagIxml_Info kInfo[] = {
    {16, u"BWFXML", 1, 0, nullptr, -2},
    {17, u"IXML_VERSION", 1, 0, u"BWFXML", -1},
    {18, u"PROJECT", 1, 0, u"BWFXML", -1},
    {19, u"SCENE", 1, 0, u"BWFXML", -1},
    {20, u"TAKE", 1, 0, u"BWFXML", -1},
    {21, u"TAPE", 1, 0, u"BWFXML", -1},
    {22, u"CIRCLED", 1, 0, u"BWFXML", -1},
    {23, u"NO_GOOD", 1, 52, u"BWFXML", -1},
    {24, u"FALSE_START", 1, 52, u"BWFXML", -1},
    {25, u"WILD_TRACK", 1, 52, u"BWFXML", -1},
    {26, u"FILE_UID", 1, 0, u"BWFXML", -1},
    {27, u"UBITS", 1, 0, u"BWFXML", -1},
    {28, u"NOTE", 1, 0, u"BWFXML", -1},
    {29, u"USER", 1, 0, u"BWFXML", -1},
    {30, u"PRE_RECORD_SAMPLECOUNT", 1, 30, u"BWFXML", -1},
    {31, u"SPEED", 1, 0, u"BWFXML", -2},
    {32, u"NOTE", 1, 0, u"SPEED", 0},
    {33, u"MASTER_SPEED", 1, 0, u"SPEED", 0},
    {34, u"CURRENT_SPEED", 1, 0, u"SPEED", 0},
    {35, u"TIMECODE_FLAG", 1, 0, u"SPEED", 0},
    {36, u"TIMECODE_RATE", 1, 0, u"SPEED", 0},
    {37, u"FILE_SAMPLE_RATE", 1, 0, u"SPEED", 0},
    {38, u"AUDIO_BIT_DEPTH", 1, 0, u"SPEED", 0},
    {39, u"DIGITIZER_SAMPLE_RATE", 1, 0, u"SPEED", 0},
    {40, u"TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI", 1, 0, u"SPEED", 0},
    {41, u"TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO", 1, 0, u"SPEED", 0},
    {42, u"TIMESTAMP_SAMPLE_RATE", 1, 0, u"SPEED", 0},
    {43, u"HISTORY", 1, 0, u"BWFXML", -2},
    {44, u"ORIGINAL_FILENAME", 1, 0, u"HISTORY", 0},
    {45, u"PARENT_FILENAME", 1, 0, u"HISTORY", 0},
    {46, u"PARENT_UID", 1, 0, u"HISTORY", 0},
    {47, u"FILE_SET", 1, 0, u"BWFXML", -2},
    {48, u"TOTAL_FILES", 1, 0, u"FILE_SET", 0},
    {49, u"FAMILY_UID", 1, 0, u"FILE_SET", 0},
    {50, u"FAMILY_NAME", 1, 0, u"FILE_SET", 0},
    {51, u"FILE_SET_INDEX", 1, 0, u"FILE_SET", 0},
    {52, u"BEXT", 1, 0, u"BWFXML", -2},
    {53, u"BWF_DESCRIPTION", 1, 0, u"BEXT", 0},
    {54, u"BWF_ORIGINATOR", 1, 0, u"BEXT", 0},
    {55, u"BWF_ORIGINATOR_REFERENCE", 1, 0, u"BEXT", 0},
    {56, u"BWF_ORIGINATION_DATE", 1, 0, u"BEXT", 0},
    {57, u"BWF_ORIGINATION_TIME", 1, 0, u"BEXT", 0},
    {58, u"BWF_TIME_REFERENCE_LOW", 1, 0, u"BEXT", 0},
    {59, u"BWF_TIME_REFERENCE_HIGH", 1, 0, u"BEXT", 0},
    {60, u"BWF_VERSION", 1, 0, u"BEXT", 0},
    {61, u"BWF_UMID", 1, 0, u"BEXT", 0},
    {62, u"BWF_RESERVED", 1, 0, u"BEXT", 0},
    {63, u"BWF_CODING_HISTORY", 1, 0, u"BEXT", 0},
    {64, u"TRACK_LIST", 1, 0, u"BWFXML", -2},
    {65, u"TRACK_COUNT", 1, 0, u"TRACK_LIST", -1},
    {66, u"TRACK", 1, 0, u"TRACK_LIST", -2},
    {67, u"CHANNEL_INDEX", 1, 0, u"TRACK", 0},
    {68, u"INTERLEAVE_INDEX", 1, 0, u"TRACK", 0},
    {69, u"NAME", 1, 0, u"TRACK", 0},
    {70, u"FUNCTION", 1, 0, u"TRACK", 0},
    {71, u"SYNC_POINT_LIST", 1, 40, u"BWFXML", -2},
    {72, u"SYNC_POINT_COUNT", 1, 40, u"SYNC_POINT_LIST", -1},
    {73, u"SYNC_POINT", 1, 40, u"SYNC_POINT_LIST", -2},
    {74, u"SYNC_POINT_TYPE", 1, 40, u"SYNC_POINT", 0},
    {75, u"SYNC_POINT_FUNCTION", 1, 40, u"SYNC_POINT", 0},
    {76, u"SYNC_POINT_COMMENT", 1, 40, u"SYNC_POINT", 0},
    {77, u"SYNC_POINT_LOW", 1, 40, u"SYNC_POINT", 0},
    {78, u"SYNC_POINT_HIGH", 1, 40, u"SYNC_POINT", 0},
    {79, u"SYNC_POINT_EVENT_DURATION", 1, 40, u"SYNC_POINT", 0},
    {80, nullptr, 0, 0, nullptr, -1},
    {80, u"<Unknown iXML Element List>", 0, 0, u"BWFXML", -2},
};
static_assert(std::size(kInfo) == 66);

constexpr LPCWSTR kInvalid = u"Invalid IXML Value";

constexpr _tagIxmlBools kBools[] = {{0, u"FALSE"}, {1, u"TRUE"}, {-1, kInvalid}};
constexpr _tagSpeedTimeCode kSpeedTimeCode[] = {{0, u"NDF"}, {1, u"DF"}, {-1, kInvalid}};
constexpr _tagSyncPointTypes kSyncTypes[] = {{0, u"RELATIVE"}, {1, u"ABSOLUTE"}, {-1, kInvalid}};
constexpr _tagSyncPointFunctions kSyncFunctions[] = {
    {0, u"PRE_RECORD_SAMPLECOUNT"}, {1, u"SLATE_GENERIC"},       {2, u"MARKER_GENERIC"}, {3, u"MARKER_AUTOPLAY"},
    {4, u"MARKER_AUTOPLAYSTOP"},    {5, u"MARKER_AUTOPLAYLOOP"}, {6, u"GROUP_OFFSET"},   {-1, kInvalid},
};
constexpr _tagTrackFunctions kTrackFunctions[] = {
    {0, u"M-MID_SIDE"},   {1, u"S-MID_SIDE"},   {2, u"X-X_Y"},         {3, u"Y-X_Y"},         {4, u"L-MIX"},
    {5, u"R-MIX"},        {6, u"MIX"},          {7, u"LEFT"},          {8, u"RIGHT"},         {9, u"F-DMS"},
    {10, u"8-DMS"},       {11, u"R-DMS"},       {12, u"L-LCR"},        {13, u"C-LCR"},        {14, u"R-LCR"},
    {15, u"L-LCRS"},      {16, u"C-LCRS"},      {17, u"R-LCRS"},       {18, u"S-LCRS"},       {19, u"L-5.1"},
    {20, u"C-5.1"},       {21, u"R-5.1"},       {22, u"Ls-5.1"},       {23, u"Rs-5.1"},       {24, u"LFE-5.1"},
    {25, u"L-7.1"},       {26, u"Lc-7.1"},      {27, u"C-7.1"},        {28, u"Rc-7.1"},       {29, u"R-7.1"},
    {30, u"Ls-7.1"},      {31, u"Rs-7.1"},      {32, u"LFE-7.1"},      {33, u"L-GENERIC"},    {34, u"Lc-GENERIC"},
    {35, u"C-GENERIC"},   {36, u"Rc-GENERIC"},  {37, u"R-GENERIC"},    {38, u"Ls-GENERIC"},   {39, u"Cs-GENERIC"},
    {40, u"Rs-GENERIC"},  {41, u"LFE-GENERIC"}, {42, u"W-SOUNDFIELD"}, {43, u"X-SOUNDFIELD"}, {44, u"Y-SOUNDFIELD"},
    {45, u"Z-SOUNDFIELD"}, {46, u"VIDEO"},      {-1, kInvalid},
};
constexpr _tagSpeedFPSenums kSpeedFps[] = {
    {0, u"23.976 fps = 24000/1001", u"24000/1001"}, {1, u"24.000 fps = 24/1", u"24/1"},
    {2, u"25.000 fps = 25/1", u"25/1"},             {3, u"29.970 fps = 30000/1001", u"30000/1001"},
    {4, u"30.000 fps = 30/1", u"30/1"},             {5, u"50.000 fps = 50/1", u"50/1"},
    {6, u"59.940 fps = 60000/1001", u"60000/1001"}, {7, u"60.000 fps = 60/1", u"60/1"},
    {-1, kInvalid, kInvalid},
};
static_assert(std::size(kTrackFunctions) == 48 && std::size(kSyncFunctions) == 8 && std::size(kSpeedFps) == 9);

template <class Row, size_t N>
const Row* Table(const Row (&rows)[N], int* count) {
  if (count) *count = int(N);
  return rows;
}

}  // namespace

QK_API const _tagIxml_Info* GetTblIxmlInfo(int* count) { return Table(kInfo, count); }
QK_API const _tagSpeedFPSenums* GetTblIxmlSpeedFPS(int* count) { return Table(kSpeedFps, count); }
QK_API const _tagTrackFunctions* GetTblIxmlTrackFuncts(int* count) { return Table(kTrackFunctions, count); }
QK_API const _tagSyncPointFunctions* GetTblIxmlSyncPtFuncts(int* count) { return Table(kSyncFunctions, count); }
QK_API const _tagSyncPointTypes* GetTblIxmlSyncPtTypes(int* count) { return Table(kSyncTypes, count); }
QK_API const _tagSpeedTimeCode* GetTblIxmlSpeedTimeCode(int* count) { return Table(kSpeedTimeCode, count); }
QK_API const _tagIxmlBools* GetTblIxmlBools(int* count) { return Table(kBools, count); }

QK_API bool IsKnownIxmlNodeGlobal(LPCWSTR name) {
  if (!name) return false;
  for (const _tagIxml_Info& row : kInfo) {
    if (row.item == QKMETA_BWFINFO_UNKNOWN) break;
    if (_wcsicmp(row.name, name) == 0) return true;
  }
  return false;
}

QK_API const _tagIxml_Info* GetIxmlInfoIndexForMetaIdxGlobal(_tagQKBWF_Chunk* record, QKMETA_BWFINFO_TYPE item) {
  if (!record) return nullptr;
  for (const _tagIxml_Info& row : kInfo)
    if (row.item == item) return &row;
  return nullptr;
}

namespace qk::ixml {

const _tagIxml_Info* FindRow(LPCWSTR name, LPCWSTR parent) {
  if (!name) return nullptr;
  for (const _tagIxml_Info& row : kInfo) {
    if (row.item == QKMETA_BWFINFO_UNKNOWN) break;
    if (_wcsicmp(row.name, name) != 0) continue;
    const bool noParent = !parent || !*parent;
    if (row.parent ? (!noParent && _wcsicmp(row.parent, parent) == 0) : noParent) return &row;
  }
  return nullptr;
}

}  // namespace qk::ixml

// ---- the writer -----------------------------------------------------------------------------------
namespace {

// Where the pieces go: a buffer that shrinks, or a count that grows.
struct Out {
  BYTE** text;
  unsigned int* size;
  bool Measuring() const { return *text == nullptr; }
};

HRESULT Put(Out& out, const void* bytes, size_t n) {
  if (out.Measuring()) {
    if (n > 0xFFFFFFFFu - *out.size) return E_OUTOFMEMORY;
    *out.size += unsigned(n);
    return S_OK;
  }
  if (n > *out.size) return E_FAIL;
  std::memcpy(*out.text, bytes, n);
  *out.text += n;
  *out.size -= unsigned(n);
  return S_OK;
}

HRESULT Put(Out& out, const char* ascii) { return Put(out, ascii, std::strlen(ascii)); }

// XML 1.0 allows tab, line feed, carriage return and the characters from 0x20 on, except the
// surrogates and 0xFFFE/0xFFFF; anything else is written as U+FFFD.
bool AllowedChar(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// A text as UTF-8; with `escape`, '&', '<' and '>' as entities, and the blanks it starts with
// (space, tab, line feed, carriage return) as character references: a reader skips the blanks in
// front of an element's text, so a value that starts with blanks (from a CDATA section or a
// reference) would lose them at the next load.
HRESULT PutText(Out& out, LPCWSTR text, bool escape) {
  if (!text) return S_OK;
  char buf[256];
  size_t n = 0;
  bool leading = escape;
  for (LPCWSTR p = text; *p;) {
    char32_t c = *p++;
    if (c >= 0xD800 && c <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF) c = 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
    if (!AllowedChar(c)) c = 0xFFFD;
    if (n > sizeof buf - 8) {
      HRESULT hr = Put(out, buf, n);
      if (FAILED(hr)) return hr;
      n = 0;
    }
    leading = leading && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    if (leading) {
      n += size_t(std::snprintf(buf + n, 8, "&#%u;", unsigned(c)));
    } else if (escape && (c == '&' || c == '<' || c == '>')) {
      const char* e = c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
      const size_t len = std::strlen(e);
      std::memcpy(buf + n, e, len);
      n += len;
    } else if (c < 0x80) {
      buf[n++] = char(c);
    } else if (c < 0x800) {
      buf[n++] = char(0xC0 | c >> 6);
      buf[n++] = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      buf[n++] = char(0xE0 | c >> 12);
      buf[n++] = char(0x80 | (c >> 6 & 0x3F));
      buf[n++] = char(0x80 | (c & 0x3F));
    } else {
      buf[n++] = char(0xF0 | c >> 18);
      buf[n++] = char(0x80 | (c >> 12 & 0x3F));
      buf[n++] = char(0x80 | (c >> 6 & 0x3F));
      buf[n++] = char(0x80 | (c & 0x3F));
    }
  }
  return n ? Put(out, buf, n) : S_OK;
}

HRESULT Tabs(Out& out, LONG level) {
  static const char tabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
  for (LONG left = level; left > 0;) {
    const LONG n = left < 16 ? left : 16;
    HRESULT hr = Put(out, tabs, size_t(n));
    if (FAILED(hr)) return hr;
    left -= n;
  }
  return S_OK;
}

HRESULT Tag(Out& out, LONG level, LPCWSTR name, bool close) {
  QK_TRY(Tabs(out, level));
  QK_TRY(Put(out, close ? "</" : "<"));
  QK_TRY(PutText(out, name, false));
  return Put(out, ">\r\n");
}

HRESULT Leaf(Out& out, LONG level, LPCWSTR name, LPCWSTR text) {
  QK_TRY(Tabs(out, level));
  QK_TRY(Put(out, "<"));
  QK_TRY(PutText(out, name, false));
  QK_TRY(Put(out, ">"));
  QK_TRY(PutText(out, text, true));
  QK_TRY(Put(out, "</"));
  QK_TRY(PutText(out, name, false));
  return Put(out, ">\r\n");
}

// A name that XML accepts as written: a letter, '_', ':' or a non-ASCII character first, then
// also digits, '-' and '.'.
bool ValidName(LPCWSTR name) {
  if (!name || !*name) return false;
  for (LPCWSTR p = name; *p; ++p) {
    const WCHAR c = *p;
    const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    const bool more = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // a character beyond the first plane
    if (c == 0xFFFE || c == 0xFFFF || !(start || (p != name && more))) return false;
  }
  return true;
}

LPCWSTR RowName(DWORD item) {
  int n = 0;
  const _tagIxml_Info* rows = GetTblIxmlInfo(&n);
  for (int i = 0; i < n; ++i)
    if (rows[i].item == item) return rows[i].name;
  return nullptr;
}

using qk::bwf::ItemKind;

class Writer {
 public:
  Writer(_tagQKBWF_Chunk* r) : r_(r) {}

  HRESULT Range(Out& out, DWORD first, DWORD last, LONG index) {
    for (DWORD n = first; n <= last; ++n) {
      if (n < 16 || n > 79) continue;
      const ItemKind k = KindOf(n);
      if (k == ItemKind::Group) {
        IxmlGroup* g = ItemGroup(r_, n);
        QK_TRY(Group(out, n, g->lastItem, index, g->owner != nullptr));
        if (g->lastItem > n) n = g->lastItem;
      } else if (k == ItemKind::List) {
        QK_TRY(List(out, n));
        n = n == 66 ? 70 : 79;
      } else {
        WCHAR number[68];
        bool owned = true;
        LPCWSTR t = Output(n, index, number, &owned);
        if (t && owned) QK_TRY(Leaf(out, r_->nodeLevel, RowName(n), t));
      }
    }
    return S_OK;
  }

 private:
  // The output text of a leaf item; *owned tells whether its value object has an owner.
  LPCWSTR Output(DWORD n, LONG index, WCHAR* number, bool* owned) {
    const ItemKind k = KindOf(n);
    if (k == ItemKind::TrackField || k == ItemKind::SyncField) return ItemOutput(n, index, number, owned);
    IxmlValue* v = ItemValue(r_, n);
    if (!v) return nullptr;
    *owned = v->owner != nullptr;
    switch (k) {
      case ItemKind::String:
        return static_cast<IxmlString*>(v)->value;
      case ItemKind::Flag:
        return static_cast<IxmlFlag*>(v)->GetOutputText();
      case ItemKind::Long:
        return static_cast<IxmlLong*>(v)->GetOutputText();
      case ItemKind::LongLong:
        return static_cast<IxmlLongLong*>(v)->GetOutputText();
      case ItemKind::Version:
        return static_cast<IxmlVersion*>(v)->GetOutputText();
      case ItemKind::High:
      case ItemKind::Low:
        return Half(static_cast<IxmlLongLong*>(v), k == ItemKind::High, number);
      default:
        return nullptr;
    }
  }

  // A 32-bit half as a signed decimal number.
  static LPCWSTR Half(IxmlLongLong* v, bool high, WCHAR* number) {
    if (!v->HasText()) return nullptr;
    const ULONGLONG all = ULONGLONG(v->value);
    QkLongToTextN(LONG(DWORD(high ? all >> 32 : all)), number, 68, FALSE);
    return number;
  }

  LPCWSTR ItemOutput(DWORD n, LONG index, WCHAR* number, bool* owned) {
    if (index == -1) return nullptr;
    if (n <= 70) {
      *owned = r_->tracks.owner != nullptr;
      IxmlTrack* t = r_->tracks.Get(index);
      if (!t) return nullptr;
      switch (n) {
        case 67: return t->channelIndex.GetOutputText();
        case 68: return t->interleaveIndex.GetOutputText();
        case 69: return t->name.value;
        default: return t->function.GetOutputText();
      }
    }
    *owned = r_->syncPoints.owner != nullptr;
    IxmlSyncPoint* s = r_->syncPoints.Get(index);
    if (!s) return nullptr;
    switch (n) {
      case 74: return s->type.GetOutputText();
      case 75: return s->function.GetOutputText();
      case 76: return s->comment.value;
      case 77: return Half(&s->position, false, number);
      case 78: return Half(&s->position, true, number);
      default: return s->eventDuration.GetOutputText();
    }
  }

  // The occurrence index under which a group's unknown children are kept.
  LONG Occurrence(DWORD n, LONG index) const {
    if (index == QKBWF_LAST_ITEM) {
      if (n == 66) return r_->tracks.lastUsed;
      if (n == 73) return r_->syncPoints.lastUsed;
    }
    return index < 0 ? 0 : index;
  }

  // The content of a group (or list item) without its tags.
  HRESULT Content(Out& out, DWORD n, DWORD last, LONG index) {
    QK_TRY(Range(out, n + 1, last, index));
    return Unknown(out, RowName(n), Occurrence(n, index));
  }

  HRESULT Group(Out& out, DWORD n, DWORD last, LONG index, bool owned) {
    unsigned int measured = 0;
    BYTE* none = nullptr;
    Out probe{&none, &measured};
    const LONG level = r_->nodeLevel;
    const HRESULT hr = Content(probe, n, last, index);
    r_->nodeLevel = level;
    QK_TRY(hr);
    if (measured == 0 || !owned) return S_OK;
    if (n == 16) {
      r_->nodeLevel = 0;
      QK_TRY(Put(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));
      if (out.Measuring()) QK_TRY(Put(out, "", 1));  // the terminating zero
    }
    LPCWSTR name = RowName(n);
    QK_TRY(Tag(out, r_->nodeLevel, name, false));
    ++r_->nodeLevel;
    QK_TRY(Content(out, n, last, index));
    if (r_->nodeLevel > 0) --r_->nodeLevel;
    return Tag(out, r_->nodeLevel, name, true);
  }

  HRESULT List(Out& out, DWORD n) {
    const IxmlItemList& list = n == 66 ? static_cast<IxmlItemList&>(r_->tracks) : r_->syncPoints;
    for (LONG i = 0; i <= list.lastUsed && i < QKBWF_MAX_LIST_ITEMS; ++i) {
      if (!list.entries[i]) continue;
      QK_TRY(Group(out, n, n == 66 ? 70 : 79, i, list.owner != nullptr));
    }
    return S_OK;
  }

  // The unknown children of the first node (depth first) named `name` with that occurrence index,
  // among the nodes of elements that the table knows in their places (the roots, and below them
  // the known groups): a node of that name inside an unknown element is another element.
  HRESULT Unknown(Out& out, LPCWSTR name, LONG occurrence) {
    const IxmlUnknownNode* node = Lookup(name, occurrence);
    if (!node || !node->children) return S_OK;
    return Children(out, node, 0, true);
  }

  // Find's answer from an index of the first node of each name and occurrence in its order, made
  // at the first look-up of a write: every list item looks its own children up, and a walk per
  // look-up took time that grew with the square of the items. Without memory for the index, the
  // walk answers.
  const IxmlUnknownNode* Lookup(LPCWSTR name, LONG occurrence) {
    if (!indexTried_) {
      indexTried_ = true;
      try {
        Index(r_->unknown, nullptr);
        indexed_ = true;
      } catch (const std::bad_alloc&) {
        first_.clear();
      }
    }
    if (!indexed_) return Find(r_->unknown, nullptr, name, occurrence);
    const auto it = first_.find(std::make_pair(std::u16string_view(name), occurrence));
    return it == first_.end() ? nullptr : it->second;
  }

  // The nodes in Find's order (each before its children, and only where Find goes on).
  void Index(tQKLIST* list, LPCWSTR parent) {
    for (INT i = 0; list && i < list->itemCount; ++i) {
      auto* node = *reinterpret_cast<IxmlUnknownNode**>(list->items + size_t(i) * sizeof(void*));
      if (!node || !node->name) continue;
      if (parent && !qk::ixml::FindRow(node->name, parent)) continue;
      first_.emplace(std::make_pair(std::u16string_view(node->name), node->occurrence), node);
      Index(node->children, node->name);
    }
  }

  static const IxmlUnknownNode* Find(tQKLIST* list, LPCWSTR parent, LPCWSTR name, LONG occurrence) {
    for (INT i = 0; list && i < list->itemCount; ++i) {
      auto* node = *reinterpret_cast<IxmlUnknownNode**>(list->items + size_t(i) * sizeof(void*));
      if (!node || !node->name) continue;
      if (parent && !qk::ixml::FindRow(node->name, parent)) continue;  // an unknown element
      if (qkwcscmp(node->name, name) == 0 && node->occurrence == occurrence) return node;
      // Known elements nest three deep at most (BWFXML, TRACK_LIST, TRACK).
      if (const IxmlUnknownNode* found = Find(node->children, node->name, name, occurrence)) return found;
    }
    return nullptr;
  }

  // Whether an unknown element has a child that is written.
  static bool AnyWritten(const IxmlUnknownNode* node) {
    tQKLIST* list = node->children;
    for (INT i = 0; list && i < list->itemCount; ++i) {
      auto* child = *reinterpret_cast<IxmlUnknownNode**>(list->items + size_t(i) * sizeof(void*));
      if (child && ValidName(child->name)) return true;
    }
    return false;
  }

  // The children of a node: `known` when the node is an element of the table in its place, whose
  // children of the table are written by their own rules; inside an unknown element every child is
  // unknown.
  HRESULT Children(Out& out, const IxmlUnknownNode* parent, int depth, bool known) {
    tQKLIST* list = parent->children;
    for (INT i = 0; list && i < list->itemCount; ++i) {
      auto* child = *reinterpret_cast<IxmlUnknownNode**>(list->items + size_t(i) * sizeof(void*));
      if (!child || !ValidName(child->name)) continue;
      if (known && qk::ixml::FindRow(child->name, parent->name)) continue;
      // An element none of whose children is written is written as an empty element.
      if (depth + 1 >= QKIXML_MAX_TREE_DEPTH || !AnyWritten(child)) {
        QK_TRY(Leaf(out, r_->nodeLevel, child->name, child->children || !child->value ? u"" : child->value));
        continue;
      }
      QK_TRY(Tag(out, r_->nodeLevel, child->name, false));
      ++r_->nodeLevel;
      QK_TRY(Children(out, child, depth + 1, false));
      if (r_->nodeLevel > 0) --r_->nodeLevel;
      QK_TRY(Tag(out, r_->nodeLevel, child->name, true));
    }
    return S_OK;
  }

  _tagQKBWF_Chunk* r_;
  bool indexTried_ = false, indexed_ = false;
  std::map<std::pair<std::u16string_view, LONG>, const IxmlUnknownNode*> first_;
};

}  // namespace

QK_API HRESULT BuildRawBwfIxmlChunkGlobal(_tagQKBWF_Chunk* record, unsigned char** text, unsigned int* size,
                                          QKMETA_BWFINFO_TYPE first, QKMETA_BWFINFO_TYPE last, LONG itemIndex) {
  if (!record) return S_OK;
  if (!text || !size || (*text && *size == 0) || first > last) return E_INVALIDARG;
  Out out{text, size};
  return Writer(record).Range(out, first, last, itemIndex);
}

QK_API HRESULT BuildAndWriteRawIxmlChunk(HANDLE file, _tagQKBWF_Chunk* record, bool wave64) {
  if (!file || file == INVALID_HANDLE_VALUE || !record) return E_INVALIDARG;
  if (record->bwfCodingHistory.HasValue()) {
    LPWSTR history = qk::bwf::DupText(record->bwfCodingHistory.value);
    if (!history) return E_OUTOFMEMORY;
    HRESULT hr = QkBwfCodingHistory_AppendLine(file, wave64, &history);
    if (SUCCEEDED(hr)) hr = SetIxmlCodingHistoryValueGlobal(record, history);
    qk::GlobalFreeLocked(history);
    if (FAILED(hr)) return hr;
  }
  unsigned int size = 0;
  BYTE* none = nullptr;
  QK_TRY(BuildRawBwfIxmlChunkGlobal(record, &none, &size, QKMETA_BWFINFO_BWFXML,
                                    QKMETA_BWFINFO_SYNC_POINT_EVENT_DURATION, -1));
  if (size == 0) {
    HRESULT hr;
    if (wave64) {
      hr = riff64_DeleteChunk(file, &QK_W64_IXML, nullptr);
    } else {
      hr = riff_DeleteChunk(file, QkRiffId("iXML"), nullptr, 0);
    }
    return hr == QK_E_NOTFOUND ? S_OK : hr;
  }
  auto* block = static_cast<BYTE*>(qk::GlobalAllocLocked(size));
  if (!block) return E_OUTOFMEMORY;
  BYTE* at = block;
  unsigned int left = size;
  HRESULT hr = BuildRawBwfIxmlChunkGlobal(record, &at, &left, QKMETA_BWFINFO_BWFXML,
                                          QKMETA_BWFINFO_SYNC_POINT_EVENT_DURATION, -1);
  if (SUCCEEDED(hr)) {
    if (wave64) {
      LONGLONG added = 0;
      hr = bwfriff64_UpdateStreamChunk(BWF_CHUNK_IXML, file, block, size, &added);
    } else {
      DWORD added = 0;
      hr = bwfriff_UpdateStreamChunk(BWF_CHUNK_IXML, file, block, size, &added);
    }
  }
  qk::GlobalFreeLocked(block);
  return hr;
}
