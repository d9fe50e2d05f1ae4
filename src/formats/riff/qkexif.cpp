// EXIF metadata (see qkexif.h).
#include "formats/riff/qkexif.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/qkresult.h"
#include "formats/riff/riffio.h"

using namespace qk::riffio;

namespace {

using Bytes = std::vector<BYTE>;

constexpr WORD kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7;
constexpr WORD kExifPointer = 0x8769, kInteropPointer = 0xA005, kCopyright = 0x8298, kFlash = 0x9209;
// The IFD number sits in bits 20 to 23 of an id; these are the values of that digit for the Exif
// and Interoperability IFDs, and 0 stands for the 0th.
constexpr DWORD kIfdExif = 0x100000, kIfdInterop = 0x200000;

// Packs IFD, tag and type into one id. IFD 1, tag 0x9003 and type 2 give 0x65100000 + 0x90030 + 2
// = 0x65190032. The type must fit in four bits, or it would run into the tag.
constexpr DWORD ExifId(DWORD ifd, DWORD tag, DWORD type) { return ((ifd + 0x650) << 20) + (tag << 4) + type; }

// The tags read, with the ids they are filed under.
struct ReadTag {
  WORD tag;
  DWORD id;
};
constexpr ReadTag kTextTags[] = {
    {0x010F, 0x650010F2}, {0x0110, 0x65001102}, {0x0132, 0x65001322}, {0x013B, 0x650013B2},
    {0x8298, 0x65182982}, {0x9003, 0x65190032}, {0x9004, 0x65190042},
};
constexpr DWORD kFlashId = 0x65192093;

// Valid just for a list whose items are pointers to separately allocated records.
QKMETA_SUM_TAG* ItemAt(tQKLIST* list, int i) { return reinterpret_cast<QKMETA_SUM_TAG**>(list->items)[i]; }
// An item's payload follows its header directly in the same allocation.
const BYTE* DataOf(const QKMETA_SUM_TAG* item) { return reinterpret_cast<const BYTE*>(item) + sizeof *item; }

// Lets the readers keep the first value found for an id and ignore later duplicates.
bool HasId(tQKLIST* list, DWORD id) {
  for (int i = 0; i < list->itemCount; ++i)
    if (ItemAt(list, i)->dwMetaId == id) return true;
  return false;
}

// Builds header and payload in one zeroed buffer, then appends it to the list. Null data with a
// nonzero size therefore gives a payload of zeros.
HRESULT AppendExifItem(tQKLIST* list, DWORD id, const void* data, DWORD size) {
  if (!list) return E_INVALIDARG;
  if (size > 0x7FFFFFF0u) return E_OUTOFMEMORY;
  Bytes item(sizeof(QKMETA_SUM_TAG) + size, 0);
  const QKMETA_SUM_TAG head{12, id, size};
  std::memcpy(item.data(), &head, sizeof head);
  if (size && data) std::memcpy(item.data() + sizeof head, data, size);
  INT index = -1;
  return QkList_AllocAndInsertItem(list, item.data(), item.size(), -1, &index);
}

INT CompareIds(ULONG_PTR, const void* a, const void* b) {
  const DWORD x = static_cast<const QKMETA_SUM_TAG*>(a)->dwMetaId;
  const DWORD y = static_cast<const QKMETA_SUM_TAG*>(b)->dwMetaId;
  // Compared rather than subtracted, because the difference of two unsigned ids can have the wrong
  // sign as an INT.
  return x < y ? -1 : x > y ? 1 : 0;
}

// A read-only view of a whole file.
struct MappedFile {
  // The members start at values that mean "not open", so the destructor can release exactly what a
  // partly failed Open obtained. An object must not be copied, since both copies would close the
  // same handles.
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  const BYTE* data = nullptr;
  SIZE_T size = 0;
  bool Open(LPCWSTR path) {
    if (!path) return false;
    file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const LONGLONG length = Length(file);
    // Windows cannot map an empty file, so length 0 counts as a failure.
    if (length <= 0) return false;
    mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) return false;
    data = static_cast<const BYTE*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    size = SIZE_T(length);
    return data != nullptr;
  }
  ~MappedFile() {
    // The view goes first, then the mapping, then the file, the reverse of how Open made them.
    if (data) UnmapViewOfFile(data);
    if (mapping) CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
};

void PutLe16(BYTE* p, WORD v) {
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
}

}  // namespace

// The byte order is the helper's one piece of state. AddExifTagsToSummaryList sets it from the
// TIFF header, and the Convert methods use it for what is read afterwards.
CQkExifMetaDataHelper::CQkExifMetaDataHelper() : m_bigEndian(0) {}
CQkExifMetaDataHelper::CQkExifMetaDataHelper(const CQkExifMetaDataHelper& other) : m_bigEndian(other.m_bigEndian) {}
CQkExifMetaDataHelper& CQkExifMetaDataHelper::operator=(const CQkExifMetaDataHelper& other) {
  m_bigEndian = other.m_bigEndian;
  return *this;
}
CQkExifMetaDataHelper::~CQkExifMetaDataHelper() = default;

// ---- byte order -----------------------------------------------------------------------------------

WORD CQkExifMetaDataHelper::SwapWord(WORD v) { return WORD(v >> 8 | v << 8); }
DWORD CQkExifMetaDataHelper::SwapDWord(DWORD v) {
  return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24;
}
WORD CQkExifMetaDataHelper::ConvertWord(WORD v) const { return m_bigEndian ? SwapWord(v) : v; }
// Puts the value together from single bytes, so the pointer need not be aligned; TIFF data inside
// a JPEG may start at an odd address.
WORD CQkExifMetaDataHelper::ConvertWord(const BYTE* p) const {
  return m_bigEndian ? WORD(p[0] << 8 | p[1]) : WORD(p[1] << 8 | p[0]);
}
DWORD CQkExifMetaDataHelper::ConvertDWord(DWORD v) const { return m_bigEndian ? SwapDWord(v) : v; }
DWORD CQkExifMetaDataHelper::ConvertDWord(const BYTE* p) const { return m_bigEndian ? Be32(p) : Le32(p); }

// These three tests look at bits 20 to 23 alone: 0x650010F2 has 0 there and 0x65192093 has 1.
bool CQkExifMetaDataHelper::IsOthIFDEntry(DWORD id) { return (id & 0xF00000) == 0; }
bool CQkExifMetaDataHelper::IsExifIFDEntry(DWORD id) { return (id & 0xF00000) == kIfdExif; }
bool CQkExifMetaDataHelper::IsInteroperabilityIFDEntry(DWORD id) { return (id & 0xF00000) == kIfdInterop; }

// ---- reading --------------------------------------------------------------------------------------

HRESULT CQkExifMetaDataHelper::AddExifTagsToSummaryListFromJpeg(LPCWSTR path, tQKLIST* list) {
  if (!list) return E_INVALIDARG;
  MappedFile f;
  if (!f.Open(path)) return E_FAIL;
  return ReadJpegBytes(list, f.data, f.size);
}

HRESULT CQkExifMetaDataHelper::AddExifTagsToSummaryListFromTiff(LPCWSTR path, tQKLIST* list) {
  if (!list) return E_INVALIDARG;
  MappedFile f;
  if (!f.Open(path)) return E_FAIL;
  return AddExifTagsToSummaryList(list, f.data, f.data + f.size);
}

HRESULT CQkExifMetaDataHelper::ReadJpegBytes(tQKLIST* list, const BYTE* data, SIZE_T size) {
  // Data without the JPEG start marker adds nothing and is not an error.
  if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return S_OK;
  SIZE_T at = 2;
  // The subtraction cannot wrap, because `at` moves on just after the segment is known to fit in
  // the file.
  while (size - at > 4) {
    if (data[at] != 0xFF) break;  // not a marker: no segment structure to follow
    const BYTE marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;  // end of image, start of the coded data
    // A segment's length counts its own two bytes but not the marker, so the next marker lies at
    // `at` + 2 + length.
    const SIZE_T length = Be16(data + at + 2);
    if (length < 2) break;  // a length that would not move the walk on
    // An Exif segment cut off by the end of the file is still parsed, up to the last byte present.
    // Other segments that run over end the walk below.
    const SIZE_T segmentEnd = std::min(size, at + 2 + length);
    const BYTE* body = data + at + 4;
    if (marker == 0xE1 && segmentEnd - (at + 4) >= 6 && std::memcmp(body, "Exif\0\0", 6) == 0)
      return AddExifTagsToSummaryList(list, body + 6, data + segmentEnd);
    if (length > size - at - 2) break;  // a segment that runs past the file ends the walk
    at += 2 + length;
  }
  return S_OK;
}

HRESULT CQkExifMetaDataHelper::AddExifTagsToSummaryList(tQKLIST* list, const BYTE* tiff, const BYTE* end) {
  // Eight bytes are the TIFF header: byte order, the number 42 and the offset of the first IFD.
  if (!list || !tiff || end < tiff || end - tiff < 8) return QK_E_UNSUPPORTEDFORMAT;
  if (tiff[0] == 'I' && tiff[1] == 'I') m_bigEndian = 0;
  else if (tiff[0] == 'M' && tiff[1] == 'M') m_bigEndian = 1;
  else return QK_E_UNSUPPORTEDFORMAT;
  // The byte order must be set before this line, since 42 itself is stored in that order.
  if (ConvertWord(tiff + 2) != 42) return QK_E_UNSUPPORTEDFORMAT;
  return ParseIFD(list, tiff, ConvertDWord(tiff + 4), end, true);
}

HRESULT CQkExifMetaDataHelper::ParseIFD(tQKLIST* list, const BYTE* tiff, SIZE_T offset, const BYTE* end, bool zeroth) {
  const SIZE_T room = SIZE_T(end - tiff);
  // Room for the two-byte count and one 12-byte entry is required. Testing the offset first keeps
  // the subtraction from wrapping.
  if (offset > room || room - offset < 14) return E_FAIL;
  const BYTE* ifd = tiff + offset;
  const WORD count = ConvertWord(ifd);
  if (count == 0) return E_FAIL;
  // Holds the outcome of the latest entry handled below; E_FAIL remains when no entry is of a kind
  // that is read.
  HRESULT result = E_FAIL;
  for (WORD i = 0; i < count; ++i) {
    const BYTE* entry = ifd + 2 + SIZE_T(i) * 12;
    // A count larger than the data holds ends the loop and keeps what was read. As the loop stops
    // at the first entry that does not fit, `entry` never passes `end`.
    if (SIZE_T(end - entry) < 12) break;
    const WORD tag = ConvertWord(entry);
    const WORD type = ConvertWord(entry + 2);
    const DWORD n = ConvertDWord(entry + 4);
    if (tag == kExifPointer) {
      // The nested call passes false, so an Exif IFD cannot open another one and a pointer back to
      // an earlier IFD cannot cause endless recursion.
      if (zeroth && type == kLong && n == 1) result = ParseIFD(list, tiff, ConvertDWord(entry + 8), end, false);
      continue;
    }
    if (tag == kFlash) {
      // A single SHORT lies inside the entry itself, so AddBoolean needs no offset or end.
      if (type == kShort && n == 1) result = AddBoolean(list, kFlashId, entry);
      continue;
    }
    for (const ReadTag& t : kTextTags)
      if (t.tag == tag) {
        // A known tag of the wrong type sets an error but does not stop the entries after it from
        // being read.
        result = type == kAscii ? AddString(list, t.id, tiff, entry, end) : QK_E_UNSUPPORTEDFORMAT;
        break;
      }
  }
  return result;
}

HRESULT CQkExifMetaDataHelper::AddString(tQKLIST* list, DWORD id, const BYTE* tiff, const BYTE* entry, const BYTE* end) {
  if (ConvertWord(entry + 2) != kAscii) return QK_E_UNSUPPORTEDFORMAT;
  const DWORD n = ConvertDWord(entry + 4);
  // TIFF keeps values of up to four bytes in the entry's last field. Longer ones, such as a
  // 20-byte date, lie at the offset stored there, counted from the TIFF header.
  const BYTE* text = entry + 8;
  if (n > 4) {
    const DWORD offset = ConvertDWord(entry + 8);
    // Text that lies outside the data is left out with S_OK, so one bad entry does not count as a
    // failure.
    if (offset > SIZE_T(end - tiff)) return S_OK;
    text = tiff + offset;
  }
  if (n > SIZE_T(end - text)) return S_OK;  // the text would pass the segment's end
  if (HasId(list, id)) return S_OK;
  // The extra zeroed character ends the text even when the file's bytes have no NUL. A 20-byte
  // date gives 21 characters, a payload of 42 bytes, and characters the conversion does not fill
  // stay 0.
  std::vector<WCHAR> wide(SIZE_T(n) + 1, 0);
  if (n) MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, reinterpret_cast<LPCSTR>(text), int(n), wide.data(), int(n));
  return AppendExifItem(list, id, wide.data(), DWORD(wide.size() * sizeof(WCHAR)));
}

HRESULT CQkExifMetaDataHelper::AddBoolean(tQKLIST* list, DWORD id, const BYTE* entry) {
  if (HasId(list, id)) return S_OK;
  // The lowest bit of the Flash value says whether it fired, so 0x19 becomes the text "1". The
  // other bits are dropped; CreateIFDEntryData turns the text back into a number.
  const WCHAR text[2] = {WCHAR((ConvertWord(entry + 8) & 1) ? u'1' : u'0'), 0};
  return AppendExifItem(list, id, text, sizeof text);
}

// ---- list building ----------------------------------------------------------------------------------

HRESULT CQkExifMetaDataHelper::AddExifTagToSummaryList(tQKLIST* list, WORD tag, WORD ifd, WORD type, DWORD size,
                                                       const void* data) {
  if (size && !data) return E_INVALIDARG;
  return AppendExifItem(list, ExifId(ifd, tag, type), data, size);
}

HRESULT CQkExifMetaDataHelper::AddStringExifTagToSummaryList(tQKLIST* list, WORD tag, WORD ifd, LPCWSTR text) {
  const WCHAR empty = 0;
  // A null text is stored as an empty one, so the tag is still written, with a lone NUL as its
  // value.
  if (!text) text = &empty;
  // The size is in bytes and includes the terminator: "THM" takes 8.
  return AddExifTagToSummaryList(list, tag, ifd, kAscii, DWORD((TextLength(text) + 1) * sizeof(WCHAR)), text);
}

HRESULT CQkExifMetaDataHelper::AddRationalExifTagToSummaryList(tQKLIST* list, WORD tag, WORD ifd, DWORD numerator,
                                                               DWORD denominator) {
  // The payload is built in little-endian order because the writer emits "II" data and copies
  // numeric payloads unchanged. The SHORT and LONG versions below do the same.
  BYTE v[8];
  PutLe32(v, numerator);
  PutLe32(v + 4, denominator);
  return AddExifTagToSummaryList(list, tag, ifd, kRational, 8, v);
}

HRESULT CQkExifMetaDataHelper::AddShortExifTagToSummaryList(tQKLIST* list, WORD tag, WORD ifd, WORD value) {
  BYTE v[2];
  PutLe16(v, value);
  return AddExifTagToSummaryList(list, tag, ifd, kShort, 2, v);
}

HRESULT CQkExifMetaDataHelper::AddLongExifTagToSummaryList(tQKLIST* list, WORD tag, WORD ifd, DWORD value) {
  BYTE v[4];
  PutLe32(v, value);
  return AddExifTagToSummaryList(list, tag, ifd, kLong, 4, v);
}

HRESULT CQkExifMetaDataHelper::AddDefaultThumbnailExifTagsToSummaryList(tQKLIST* list) {
  // 7200000 / 100000 is 72, and the value 2 for tag 0x0128 below makes the unit inches.
  QK_TRY(AddRationalExifTagToSummaryList(list, 0x011A, 0, 7200000, 100000));
  QK_TRY(AddRationalExifTagToSummaryList(list, 0x011B, 0, 7200000, 100000));
  QK_TRY(AddShortExifTagToSummaryList(list, 0x0128, 0, 2));
  QK_TRY(AddShortExifTagToSummaryList(list, 0x0213, 0, 2));
  // Version values are four characters without a terminator, so they go in as undefined bytes with
  // an explicit size rather than through the text method.
  QK_TRY(AddExifTagToSummaryList(list, 0x9000, 1, kUndefined, 4, "0221"));
  static const BYTE kComponents[4] = {1, 2, 3, 0};
  QK_TRY(AddExifTagToSummaryList(list, 0x9101, 1, kUndefined, 4, kComponents));
  QK_TRY(AddExifTagToSummaryList(list, 0xA000, 1, kUndefined, 4, "0100"));
  QK_TRY(AddShortExifTagToSummaryList(list, 0xA001, 1, 1));
  // Width and height here are defaults that WriteThumbnailExif overwrites by looking for these two
  // tags.
  QK_TRY(AddLongExifTagToSummaryList(list, 0xA002, 1, 160));
  QK_TRY(AddLongExifTagToSummaryList(list, 0xA003, 1, 120));
  QK_TRY(AddStringExifTagToSummaryList(list, 0x0001, 2, u"THM"));
  return AddExifTagToSummaryList(list, 0x0002, 2, kUndefined, 4, "0100");
}

// ---- writing ----------------------------------------------------------------------------------------

// The IFD an item is written to: its IFD bits, except that Copyright always goes to the 0th IFD
// (items read from files carry it under the Exif IFD's number); -1 for other IFD bits.
int CQkExifMetaDataHelper::IfdOfItem(const QKMETA_SUM_TAG* item) {
  const DWORD id = item->dwMetaId;
  // Tested before the general cases, so that 0x65182982, which has the Exif digit, still gives 0.
  if (WORD(id >> 4) == kCopyright && (IsOthIFDEntry(id) || IsExifIFDEntry(id))) return 0;
  if (IsOthIFDEntry(id)) return 0;
  if (IsExifIFDEntry(id)) return 1;
  if (IsInteroperabilityIFDEntry(id)) return 2;
  return -1;
}

HRESULT CQkExifMetaDataHelper::CreateIFDEntryData(const QKMETA_SUM_TAG* item, Bytes* value, WORD* tag, WORD* type,
                                                  DWORD* count) {
  // The WORD cast drops the IFD digit: 0x65190032 shifted right by 4 is 0x6519003, which leaves
  // tag 0x9003, and the low digit gives type 2.
  const DWORD id = item->dwMetaId;
  *tag = WORD(id >> 4);
  *type = WORD(id & 0xF);
  const BYTE* data = DataOf(item);
  const DWORD size = item->cbData;
  value->clear();
  switch (*type) {
    case kAscii: {
      // The text up to its terminator (or the item's end), in the ANSI code page, with its NUL.
      const DWORD chars = size / 2;
      // The copy gives aligned characters and a terminator that the item itself may lack.
      std::vector<WCHAR> wide(chars + 1, 0);
      std::memcpy(wide.data(), data, SIZE_T(chars) * 2);
      DWORD n = 0;
      while (n < chars && wide[n]) ++n;
      // Leaves two bytes for each character of the item. A conversion that needs more returns 0,
      // which the check below turns into E_FAIL.
      value->assign(SIZE_T(size) + 1, 0);
      const int bytes = n ? WideCharToMultiByte(CP_ACP, 0, wide.data(), int(n), reinterpret_cast<LPSTR>(value->data()),
                                                int(size), nullptr, nullptr)
                          : 0;
      if (bytes < 0 || (n && bytes == 0)) return E_FAIL;
      // The NUL is counted: "THM" becomes four bytes with a count of 4, which fits inside the
      // entry.
      value->resize(SIZE_T(bytes) + 1);
      (*value)[SIZE_T(bytes)] = 0;
      *count = DWORD(value->size());
      return S_OK;
    }
    case kShort:
      if (size == 2) {
        value->assign(data, data + 2);
      } else if (id == kFlashId && size == 4 && (data[0] == '0' || data[0] == '1') && data[1] == 0 &&
                 data[2] == 0 && data[3] == 0) {
        // Flash as read from a file (the text "0" or "1") goes back as the value.
        value->assign({BYTE(data[0] - '0'), 0});
      } else {
        return E_FAIL;
      }
      *count = 1;
      return S_OK;
    case kLong:
    case kRational:
      // A RATIONAL is one value made of two 32-bit halves, so the count is 1 although it takes 8
      // bytes.
      if (size != (*type == kLong ? 4u : 8u)) return E_FAIL;
      value->assign(data, data + size);
      *count = 1;
      return S_OK;
    case kUndefined:
      // For undefined data the count is the number of bytes, and any size is accepted here.
      value->assign(data, data + size);
      *count = size;
      return S_OK;
    default:
      // One item of another type makes the whole write fail rather than being left out.
      return E_FAIL;
  }
}

HRESULT CQkExifMetaDataHelper::WriteIFDEntry(const QKMETA_SUM_TAG* item, DWORD* running, BYTE* entry, Bytes* values) {
  Bytes value;
  WORD tag = 0, type = 0;
  DWORD count = 0;
  QK_TRY(CreateIFDEntryData(item, &value, &tag, &type, &count));
  PutLe16(entry, tag);
  PutLe16(entry + 2, type);
  PutLe32(entry + 4, count);
  std::memset(entry + 8, 0, 4);
  // Short values go into the entry itself, left-aligned over the zeros set above, and take no room
  // in `values`.
  if (value.size() <= 4) {
    if (!value.empty()) std::memcpy(entry + 8, value.data(), value.size());
    return S_OK;
  }
  if (value.size() > 0xFFFF) return E_FAIL;  // no segment holds it
  // `running` is the TIFF offset at which the next value will land, so it must grow by exactly
  // what is added to `values`. A 21-byte text gets a pad byte and moves it on by 22, which keeps
  // offsets even.
  PutLe32(entry + 8, *running);
  values->insert(values->end(), value.begin(), value.end());
  if (value.size() & 1) values->push_back(0);
  *running += DWORD(RoundUp(value.size(), 2));
  return S_OK;
}

// One IFD starting at TIFF offset `start`: its entries, then (with `pointerTag`) the pointer to the
// IFD that follows this one's values, the next-IFD offset 0 and the values.
HRESULT CQkExifMetaDataHelper::WriteIFD(tQKLIST* list, int ifd, DWORD start, WORD pointerTag, int pointerIfd,
                                        Bytes* out) {
  // These point into the list's own records, so the list must not change while the IFD is being
  // written.
  std::vector<const QKMETA_SUM_TAG*> items;
  bool pointer = false;
  for (int i = 0; i < list->itemCount; ++i) {
    const QKMETA_SUM_TAG* item = ItemAt(list, i);
    // An item for this IFD or a deeper one counts here. Interoperability items alone thus still
    // give the 0th IFD its Exif pointer, and items with IFD -1 are not written.
    const int at = IfdOfItem(item);
    if (at == ifd) items.push_back(item);
    else if (pointerTag && at >= pointerIfd) pointer = true;
  }
  std::stable_sort(items.begin(), items.end(), [](const QKMETA_SUM_TAG* a, const QKMETA_SUM_TAG* b) {
    return WORD(a->dwMetaId >> 4) < WORD(b->dwMetaId >> 4);
  });
  const DWORD count = DWORD(items.size()) + (pointer ? 1 : 0);
  if (count > 0xFFFF) return E_FAIL;
  // Three entries take 2 + 36 + 4 = 42 bytes, so in an IFD that starts at 8 the values begin at
  // offset 50. The last four bytes stay 0 as the next-IFD offset.
  Bytes head(2 + 12 * SIZE_T(count) + 4, 0);
  PutLe16(head.data(), WORD(count));
  DWORD running = start + DWORD(head.size());
  Bytes values;
  for (SIZE_T i = 0; i < items.size(); ++i) QK_TRY(WriteIFDEntry(items[i], &running, head.data() + 2 + 12 * i, &values));
  if (pointer) {
    BYTE* entry = head.data() + 2 + 12 * items.size();
    PutLe16(entry, pointerTag);
    PutLe16(entry + 2, kLong);
    PutLe32(entry + 4, 1);
    PutLe32(entry + 8, running);  // the next IFD follows this one's values
  }
  out->insert(out->end(), head.begin(), head.end());
  out->insert(out->end(), values.begin(), values.end());
  return S_OK;
}

HRESULT CQkExifMetaDataHelper::Write0thIFD(tQKLIST* list, DWORD start, Bytes* out) {
  // Items of IFD 1 or deeper bring in the Exif pointer.
  return WriteIFD(list, 0, start, kExifPointer, 1, out);
}
HRESULT CQkExifMetaDataHelper::WriteExifIFD(tQKLIST* list, DWORD start, Bytes* out) {
  return WriteIFD(list, 1, start, kInteropPointer, 2, out);
}
HRESULT CQkExifMetaDataHelper::WriteInteroperabilityIFD(tQKLIST* list, DWORD start, Bytes* out) {
  // Pointer tag 0 turns the pointer off, as this is the last level.
  return WriteIFD(list, 2, start, 0, 3, out);
}

HRESULT CQkExifMetaDataHelper::WriteExifTagsFromSummaryList(tQKLIST* list, Bytes* segment) {
  if (!list) return E_INVALIDARG;
  // This reorders the caller's list.
  QK_TRY(QkList_Sort(list, 0, CompareIds));
  bool exif = false, interop = false;
  for (int i = 0; i < list->itemCount; ++i) {
    const int at = IfdOfItem(ItemAt(list, i));
    // Also set for Interoperability items, because the pointer to their IFD lives in the Exif IFD,
    // which is then written even with no items of its own.
    exif |= at >= 1;
    interop |= at == 2;
  }
  // A little-endian TIFF header whose first IFD starts at offset 8, right behind it.
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  QK_TRY(Write0thIFD(list, 8, &tiff));
  // Each IFD has to follow the one before it directly: the pointer already written gives the end
  // of that IFD's values as the start of this one.
  if (exif) QK_TRY(WriteExifIFD(list, DWORD(tiff.size()), &tiff));
  if (interop) QK_TRY(WriteInteroperabilityIFD(list, DWORD(tiff.size()), &tiff));
  const SIZE_T length = 2 + 6 + tiff.size();
  if (length > 0xFFFF) return E_FAIL;  // the segment's length field cannot say it
  // JPEG lengths are big-endian, unlike the TIFF data inside. For 100 bytes of TIFF the length is
  // 108, stored as 0x00 0x6C.
  segment->assign({0xFF, 0xE1, BYTE(length >> 8), BYTE(length), 'E', 'x', 'i', 'f', 0, 0});
  segment->insert(segment->end(), tiff.begin(), tiff.end());
  return S_OK;
}

HRESULT CQkExifMetaDataHelper::FindStartOfNonExifData(const Bytes& file, Bytes* keptApp, SIZE_T* rest) {
  if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xD8) return E_FAIL;
  SIZE_T at = 2;
  for (;;) {
    if (file.size() - at < 2) return QK_E_FILEREAD;
    const BYTE marker = file[at + 1];
    // The walk covers just the leading run of APP0 to APP2. From the first other marker on, the
    // file counts as the rest and is kept byte for byte.
    if (file[at] != 0xFF || marker < 0xE0 || marker > 0xE2) break;
    if (file.size() - at < 4) return QK_E_FILEREAD;
    const SIZE_T length = Be16(file.data() + at + 2);
    if (length < 2) return E_FAIL;
    if (file.size() - at - 2 < length) return QK_E_FILEREAD;
    // The length counts its own two bytes, so at least 8 are needed before the six-byte signature
    // may be compared.
    const bool exif = marker == 0xE1 && length >= 8 && std::memcmp(file.data() + at + 4, "Exif\0\0", 6) == 0;
    // JFIF (APP0) and the old Exif segment give way; XMP and other APP1 data and ICC profiles stay.
    if (marker != 0xE0 && !exif) keptApp->insert(keptApp->end(), file.begin() + at, file.begin() + at + 2 + length);
    at += 2 + length;
  }
  *rest = at;
  return S_OK;
}

HRESULT CQkExifMetaDataHelper::UpdateExifTagsFromSummaryList(LPCWSTR path, tQKLIST* list) {
  if (!path || !list) return E_INVALIDARG;
  Bytes segment;
  // Built before the file is opened, so a list that cannot be written leaves the file untouched.
  QK_TRY(WriteExifTagsFromSummaryList(list, &segment));
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  HRESULT hr = S_OK;
  const LONGLONG length = Length(file);
  Bytes old;
  if (length < 0) hr = E_FAIL;
  else if (ULONGLONG(length) > 0x7FFFFFFFull) hr = E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) {
    // The whole file is held in memory, because a new segment of another size moves everything
    // behind it.
    old.resize(SIZE_T(length));
    if (!SeekTo(file, 0) || !ReadExact64(file, old.data(), old.size())) hr = QK_E_FILEREAD;
  }
  Bytes keptApp;
  SIZE_T rest = 0;
  if (SUCCEEDED(hr)) hr = FindStartOfNonExifData(old, &keptApp, &rest);
  if (SUCCEEDED(hr)) {
    // The new Exif segment goes right after the start marker, ahead of the segments kept from the
    // old file.
    Bytes image = {0xFF, 0xD8};
    image.insert(image.end(), segment.begin(), segment.end());
    image.insert(image.end(), keptApp.begin(), keptApp.end());
    image.insert(image.end(), old.begin() + rest, old.end());
    hr = Staged(file, [&](HANDLE h) {
      // The end of the file is set after writing, since the new image may be shorter than the old
      // one.
      if (!SeekTo(h, 0) || !WriteExact64(h, image.data(), image.size()) || !SetEndOfFile(h)) return QK_E_FILEWRITE;
      return S_OK;
    });
  }
  CloseHandle(file);
  return hr;
}

// ---- dates ------------------------------------------------------------------------------------------

HRESULT CQkExifMetaDataHelper::ParseExifLocalDateTimeStringToUtc(LPWSTR text, double* date) {
  if (!text || !date || TextLength(text) < 19 || text[0] == u' ') return E_FAIL;
  // The caller's buffer is changed: a colon replaces the blank between date and time, so one loop
  // can read six fields with the same separator, and anything after character 19 is cut off. The
  // length check above makes index 19 valid.
  text[10] = u':';
  text[19] = 0;
  int parts[6] = {};
  LPCWSTR p = text;
  for (int i = 0; i < 6; ++i) {
    while (*p == u' ') ++p;
    if (*p < u'0' || *p > u'9') return E_FAIL;
    int v = 0;
    while (*p >= u'0' && *p <= u'9') {
      v = v * 10 + (*p - u'0');
      // Stops long before the next digit could overflow an int.
      if (v > 100000) return E_FAIL;
      ++p;
    }
    parts[i] = v;
    if (i < 5) {
      if (*p != u':') return E_FAIL;
      ++p;
    }
  }
  SYSTEMTIME local{};
  local.wYear = WORD(parts[0]);
  local.wMonth = WORD(parts[1]);
  local.wDay = WORD(parts[2]);
  local.wHour = WORD(parts[3]);
  local.wMinute = WORD(parts[4]);
  local.wSecond = WORD(parts[5]);
  // The local time is converted once just to reject impossible dates; the result itself is not
  // used. The null zone below means the system's current time zone.
  FILETIME check{};
  SYSTEMTIME utc{};
  FILETIME ft{};
  if (!SystemTimeToFileTime(&local, &check) || !TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
      !SystemTimeToFileTime(&utc, &ft))
    return E_FAIL;
  // OLE automation dates count days from 1899-12-30, 109205 days after 1601-01-01.
  const ULONGLONG ticks = ULONGLONG(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  // FILETIME counts 100-nanosecond ticks, and this is one day of them. Whole days and the
  // remainder are converted separately to keep the time of day precise: 109206 days and a half
  // give 1.5.
  const ULONGLONG perDay = 864000000000ull;
  *date = double(ticks / perDay) - 109205.0 + double(ticks % perDay) / double(perDay);
  return S_OK;
}

HRESULT CQkExifMetaDataHelper::SystemTimeToLocalDateTimeString(const SYSTEMTIME* time, LPWSTR buffer, DWORD chars) {
  if (!buffer || !time) return E_INVALIDARG;
  if (chars) buffer[0] = 0;
  // The usual form has 19 characters and a terminator. The fields are written as given, with no
  // time zone conversion.
  if (chars < 20) return E_FAIL;
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", time->wYear, time->wMonth,
                              time->wDay, time->wHour, time->wMinute, time->wSecond);
  // Larger fields can exceed the usual length: a five-digit year makes 20 characters and needs
  // room for 21.
  if (n < 0 || DWORD(n) + 1 > chars) return E_FAIL;
  // Runs up to and including n, which copies the terminator too.
  for (int i = 0; i <= n; ++i) buffer[i] = WCHAR(BYTE(text[i]));
  return S_OK;
}

// ---- THM thumbnails ---------------------------------------------------------------------------------

HRESULT qk::WriteThumbnailExif(LPCWSTR path, const LPCWSTR texts[5], LONG width, LONG height) {
  tQKLIST* list = nullptr;
  HRESULT hr = QkList_CreateExZ(&list, 8, 0, 0, 0x40000002);
  if (FAILED(hr)) return hr;
  CQkExifMetaDataHelper helper;
  hr = helper.AddDefaultThumbnailExifTagsToSummaryList(list);
  // The pixel dimensions are the image's, not the default's 160 x 120.
  for (int i = 0; SUCCEEDED(hr) && i < list->itemCount; ++i) {
    // The payload is changed in place inside the list, which works because the new value has the
    // same four bytes.
    QKMETA_SUM_TAG* item = ItemAt(list, i);
    const WORD tag = WORD(item->dwMetaId >> 4);
    if ((tag == 0xA002 || tag == 0xA003) && item->cbData == 4)
      PutLe32(reinterpret_cast<BYTE*>(item) + sizeof *item, DWORD(tag == 0xA002 ? width : height));
  }
  // Tag and IFD for the five texts, in the caller's order: make, model, software, then original
  // and digitized date. A null text is written as an empty one.
  static const WORD kTags[5][2] = {{271, 0}, {272, 0}, {305, 0}, {36867, 1}, {36868, 1}};
  for (int i = 0; i < 5 && SUCCEEDED(hr); ++i)
    hr = helper.AddStringExifTagToSummaryList(list, kTags[i][0], kTags[i][1], texts[i]);
  if (SUCCEEDED(hr)) hr = helper.UpdateExifTagsFromSummaryList(path, list);
  // Reached after success and failure alike, so the list is released once on either path.
  QkList_Destroy(list);
  return FAILED(hr) ? hr : S_OK;
}
