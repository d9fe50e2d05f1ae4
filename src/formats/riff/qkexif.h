// EXIF metadata: the descriptive tags of a JPEG file's APP1 "Exif" segment or of a TIFF file read
// into a list of QKMETA_SUM_TAG items, and a complete Exif segment written into a JPEG file from
// such a list.
//
// Item id: ((IFD + 0x650) << 20) + (tag << 4) + TIFF type (IFD 0 the 0th, 1 Exif, 2
// Interoperability; type 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED). Item data: ASCII as
// UTF-16 with terminator (ANSI code page in the file), SHORT 2 bytes, LONG 4, RATIONAL 8 (numerator,
// denominator), UNDEFINED raw; little-endian.
//
// Reading takes Make, Model, DateTime, Artist, Copyright (filed under the Exif IFD's id number),
// DateTimeOriginal, DateTimeDigitized and Flash (the text "1" or "0"); the first occurrence of an id
// wins. Every offset and count is checked against the Exif segment (or the TIFF file) before use;
// files are mapped read-only and never written through the mapping.
//
// Writing builds the whole segment first ("II" TIFF, 0th IFD at 8, then the Exif and the
// Interoperability IFD, each followed by its values), and the new file is SOI, the new Exif segment,
// the old file's other APP1 segments (XMP) and its APP2 segments (ICC profile), then the old file
// from its first segment after APP0-APP2, as one staged change: a failure leaves the image as it
// was. Copyright is written into the 0th IFD, where readers look for it.
#pragma once
#include <vector>

#include "base/qklist.h"
#include "formats/riff/qksummary.h"

class QK_API CQkExifMetaDataHelper {
 public:
  struct TIFF_IFD_ENTRY {
    WORD tag;
    WORD type;
    DWORD count;
    DWORD valueOrOffset;
  };
  struct TIFF_IFD {
    WORD count;  // the entries and the next IFD's offset follow
  };

  CQkExifMetaDataHelper();
  CQkExifMetaDataHelper(const CQkExifMetaDataHelper& other);
  CQkExifMetaDataHelper& operator=(const CQkExifMetaDataHelper& other);
  virtual ~CQkExifMetaDataHelper();

  // 0 also for a file without SOI or without an Exif segment; E_FAIL when the file cannot be
  // opened or mapped; QK_E_UNSUPPORTEDFORMAT for a bad TIFF header; E_FAIL for an empty or cut IFD.
  HRESULT AddExifTagsToSummaryListFromJpeg(LPCWSTR path, tQKLIST* list);
  HRESULT AddExifTagsToSummaryListFromTiff(LPCWSTR path, tQKLIST* list);
  // Sorts the list by id and rewrites the JPEG with a new Exif segment: QK_E_FILEOPEN, E_FAIL (no
  // SOI, an APP segment length below 2, an item that cannot be written, a segment past 65535 bytes),
  // QK_E_FILEREAD, QK_E_FILEWRITE, E_OUTOFMEMORY; the file is unchanged on any failure.
  HRESULT UpdateExifTagsFromSummaryList(LPCWSTR path, tQKLIST* list);

  HRESULT AddExifTagToSummaryList(tQKLIST* list, WORD tag, WORD ifd, WORD type, DWORD size, const void* data);
  HRESULT AddStringExifTagToSummaryList(tQKLIST* list, WORD tag, WORD ifd, LPCWSTR text);
  HRESULT AddRationalExifTagToSummaryList(tQKLIST* list, WORD tag, WORD ifd, DWORD numerator, DWORD denominator);
  HRESULT AddShortExifTagToSummaryList(tQKLIST* list, WORD tag, WORD ifd, WORD value);
  HRESULT AddLongExifTagToSummaryList(tQKLIST* list, WORD tag, WORD ifd, DWORD value);
  // Resolutions 72 dpi, YCbCr positioning, Exif and Flashpix versions, components, colour space,
  // 160 x 120 pixels, Interoperability "THM" 0100.
  HRESULT AddDefaultThumbnailExifTagsToSummaryList(tQKLIST* list);

  // "YYYY:MM:DD HH:MM:SS" (local time) to a UTC OLE automation date; the text is edited in place
  // (position 10 becomes ':', cut after 19 characters). E_FAIL for a text that is null, short,
  // starts with a space or does not convert.
  HRESULT ParseExifLocalDateTimeStringToUtc(LPWSTR text, double* date);
  // "%04d:%02d:%02d %02d:%02d:%02d" of the time (no zone conversion): E_INVALIDARG for a null
  // buffer or time; E_FAIL (empty buffer) when the text does not fit.
  HRESULT SystemTimeToLocalDateTimeString(const SYSTEMTIME* time, LPWSTR buffer, DWORD chars);

 private:
  friend struct CQkExifFuzzAccess;
  HRESULT ReadJpegBytes(tQKLIST* list, const BYTE* data, SIZE_T size);
  HRESULT AddExifTagsToSummaryList(tQKLIST* list, const BYTE* tiff, const BYTE* end);
  HRESULT ParseIFD(tQKLIST* list, const BYTE* tiff, SIZE_T offset, const BYTE* end, bool zeroth);
  HRESULT AddString(tQKLIST* list, DWORD id, const BYTE* tiff, const BYTE* entry, const BYTE* end);
  HRESULT AddBoolean(tQKLIST* list, DWORD id, const BYTE* entry);
  HRESULT FindStartOfNonExifData(const std::vector<BYTE>& file, std::vector<BYTE>* keptApp, SIZE_T* rest);
  HRESULT WriteExifTagsFromSummaryList(tQKLIST* list, std::vector<BYTE>* segment);
  HRESULT Write0thIFD(tQKLIST* list, DWORD start, std::vector<BYTE>* out);
  HRESULT WriteExifIFD(tQKLIST* list, DWORD start, std::vector<BYTE>* out);
  HRESULT WriteInteroperabilityIFD(tQKLIST* list, DWORD start, std::vector<BYTE>* out);
  HRESULT WriteIFD(tQKLIST* list, int ifd, DWORD start, WORD pointerTag, int pointerIfd, std::vector<BYTE>* out);
  HRESULT WriteIFDEntry(const QKMETA_SUM_TAG* item, DWORD* running, BYTE* entry, std::vector<BYTE>* values);
  HRESULT CreateIFDEntryData(const QKMETA_SUM_TAG* item, std::vector<BYTE>* value, WORD* tag, WORD* type,
                             DWORD* count);
  static int IfdOfItem(const QKMETA_SUM_TAG* item);
  static bool IsOthIFDEntry(DWORD id);
  static bool IsExifIFDEntry(DWORD id);
  static bool IsInteroperabilityIFDEntry(DWORD id);
  WORD ConvertWord(WORD value) const;
  WORD ConvertWord(const BYTE* p) const;
  DWORD ConvertDWord(DWORD value) const;
  DWORD ConvertDWord(const BYTE* p) const;
  static WORD SwapWord(WORD value);
  static DWORD SwapDWord(DWORD value);

  DWORD m_bigEndian;
};

namespace qk {
// The EXIF segment of a THM thumbnail written at `path`: the default thumbnail tags with the
// image's pixel dimensions, then Make, Model, Software (0th IFD), DateTimeOriginal and
// DateTimeDigitized (Exif IFD) from texts[0..4]. The image core's THM writer calls it.
HRESULT WriteThumbnailExif(LPCWSTR path, const LPCWSTR texts[5], LONG width, LONG height);
}  // namespace qk
