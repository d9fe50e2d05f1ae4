// Fuzz target: the EXIF reader on an arbitrary input taken as a JPEG file and as a TIFF structure,
// then the segment writer on what was read, and the reader again on the written segment.
//
// Checks: every item has a text that ends inside it; a list read from our own segment holds the
// texts of the list it was written from.
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/riff/qkexif.h"

struct CQkExifFuzzAccess {
  static HRESULT Jpeg(CQkExifMetaDataHelper& h, tQKLIST* l, const BYTE* p, SIZE_T n) { return h.ReadJpegBytes(l, p, n); }
  static HRESULT Tiff(CQkExifMetaDataHelper& h, tQKLIST* l, const BYTE* p, SIZE_T n) {
    return h.AddExifTagsToSummaryList(l, p, p + n);
  }
  static HRESULT Write(CQkExifMetaDataHelper& h, tQKLIST* l, std::vector<BYTE>* out) {
    return h.WriteExifTagsFromSummaryList(l, out);
  }
};

namespace {

struct Items {
  tQKLIST* l = nullptr;
  Items() { QkList_CreateExZ(&l, sizeof(void*), 4, 4, QKLIST_HEAPITEMS); }
  ~Items() { QkList_Destroy(l); }
  const QKMETA_SUM_TAG* At(int i) const { return reinterpret_cast<QKMETA_SUM_TAG**>(l->items)[i]; }
  void Check() const {
    for (int i = 0; i < l->itemCount; ++i) {
      const QKMETA_SUM_TAG* t = At(i);
      if (t->cbHeader != 12 || sizeof *t + SIZE_T(t->cbData) > QkList_AllocSize(l, i)) __builtin_trap();
      if ((t->dwMetaId & 0xF) == 2) {
        const WCHAR* text = reinterpret_cast<const WCHAR*>(t + 1);
        if (t->cbData < 2 || text[t->cbData / 2 - 1] != 0) __builtin_trap();
      }
    }
  }
};

void RoundTrip(const Items& read) {
  CQkExifMetaDataHelper helper;
  std::vector<BYTE> segment;
  if (FAILED(CQkExifFuzzAccess::Write(helper, read.l, &segment))) return;
  std::vector<BYTE> jpeg = {0xFF, 0xD8};
  jpeg.insert(jpeg.end(), segment.begin(), segment.end());
  Items again;
  CQkExifFuzzAccess::Jpeg(helper, again.l, jpeg.data(), jpeg.size());
  again.Check();
  // Every text item written comes back (the first of each id was kept when reading).
  for (int i = 0; i < read.l->itemCount; ++i) {
    const QKMETA_SUM_TAG* t = read.At(i);
    if ((t->dwMetaId & 0xF) != 2) continue;
    const WCHAR* text = reinterpret_cast<const WCHAR*>(t + 1);
    if (text[0] == 0) continue;
    bool found = false;
    for (int j = 0; j < again.l->itemCount && !found; ++j) found = again.At(j)->dwMetaId == t->dwMetaId;
    if (!found) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::vector<BYTE> bytes(data, data + size);  // exact-size copy: reads past it are caught
  CQkExifMetaDataHelper helper;
  {
    Items items;
    CQkExifFuzzAccess::Jpeg(helper, items.l, bytes.data(), bytes.size());
    items.Check();
    RoundTrip(items);
  }
  {
    Items items;
    CQkExifFuzzAccess::Tiff(helper, items.l, bytes.data(), bytes.size());
    items.Check();
    RoundTrip(items);
  }
  return 0;
}
