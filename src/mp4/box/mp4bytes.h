// Byte order, language code, text, GUID and hex helpers of the MP4 box library.
//
// Byte streams are std::istream/std::ostream; wide text streams carry UTF-16 code units
// (WideOStream, WideIStream) and end their lines with LineBreak. Byte vectors are
// std::vector<char>, wide strings std::u16string. No helper keeps state or reports errors: the
// integer readers take whatever get() gives at the end of a stream (0xFF once masked), the string
// readers come back short. Nothing here allocates more than the bytes it was given or read.
#pragma once
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/qkapi.h"

namespace fileutil {

using WideOStream = std::basic_ostream<char16_t>;
using WideIStream = std::basic_istream<char16_t>;

// The ISO-639-2/T code of three lower-case letters packed as 5 bits each (letter - 0x60), the
// first letter highest: "eng" is 0x15C7, "und" 0x55C4. No check of the letters; a missing
// letter counts as 0.
QK_API uint16_t packLanguageCode(const std::u16string& code);

// The code-page conversion of the whole string (flags 0, no terminator); an empty string leaves
// the vector unchanged; a conversion error gives an empty vector.
QK_API void WideCharToMultiByte(const std::u16string& text, std::vector<char>& bytes, uint32_t codePage);
// The conversion of count bytes (zero bytes included); null bytes, no bytes or an error give "".
QK_API void MultiByteToWideChar(std::u16string& text, const char* bytes, uint32_t count, uint32_t codePage);

}  // namespace fileutil

// Language codes.
QK_API void WritePackedLanguageCode(std::ostream& out, const std::u16string& code);
// Bit 15 is ignored.
QK_API std::u16string UnpackLanguageCode(uint16_t packed);
QK_API std::u16string ReadPackedLanguageCode(std::istream& in);
QK_API void WriteLanguageCodeText(fileutil::WideOStream& out, uint16_t packed);

// Integers over streams (one get or put per byte) and in memory.
QK_API uint16_t ReadUInt16BigEndian(std::istream& in);
QK_API uint32_t ReadUInt32BigEndian(std::istream& in);
QK_API uint32_t ReadUInt32LittleEndian(std::istream& in);
QK_API uint16_t GetUInt16BigEndian(const void* bytes);
QK_API void PutUInt16BigEndian(uint16_t value, void* bytes);
QK_API void PutUInt32BigEndian(uint32_t value, void* bytes);
QK_API void WriteUInt16BigEndian(std::ostream& out, uint16_t value);
QK_API void WriteUInt32BigEndian(std::ostream& out, uint32_t value);

// The writer's numeric fields, most significant byte first; each returns the bytes written.
QK_API uint32_t WriteBigEndian(std::ostream& out, uint16_t value);
QK_API uint32_t WriteBigEndian(std::ostream& out, uint32_t value);
QK_API uint32_t WriteBigEndian(std::ostream& out, uint64_t value);
QK_API uint32_t WriteBigEndian48(std::ostream& out, uint64_t value);  // the low 6 bytes
QK_API uint32_t WriteBigEndian(std::ostream& out, unsigned __int128 value);
QK_API uint64_t WriteBigEndian(std::ostream& out, const std::vector<uint32_t>& values);
QK_API uint64_t WriteBigEndian(std::ostream& out, const std::vector<uint64_t>& values);
// Bytes exactly as they lie in memory (4, 8 or 12); returns the count.
QK_API uint32_t WriteRawBytes(std::ostream& out, const void* bytes, uint32_t count);
QK_API uint64_t WriteRawBytes(std::ostream& out, const std::vector<uint32_t>& values);

// Code pages (Windows numbers: 65001 UTF-8, 28591 ISO-8859-1, 2 Macintosh).
// As fileutil::WideCharToMultiByte into a string; returns the bytes converted.
QK_API uint32_t WideCharToNarrowString(const std::u16string& text, std::string& out, uint32_t codePage);
QK_API void DecodeBytesCodePage(std::u16string& text, const std::vector<char>& bytes, uint32_t codePage);
// No bytes give ""; one byte the character of its value; FE FF and FF FE mark UTF-16 big- and
// little-endian (an odd last byte ignored); anything else is converted in the code page. Trailing
// NULs are removed.
QK_API void DecodeBytesWithBom(std::u16string& text, const std::vector<char>& bytes, uint32_t codePage);
QK_API void DecodeUtf8OrBom(std::u16string& text, const std::vector<char>& bytes);

// UTF-16 text without mark or terminator; the writers return the bytes written.
QK_API uint32_t WriteUtf16BigEndian(std::ostream& out, const std::u16string& text);
QK_API uint32_t WriteUtf16LittleEndian(std::ostream& out, const std::u16string& text);
QK_API void ReadUtf16BigEndian(std::u16string& text, const std::vector<char>& bytes);
QK_API void DecodeUtf16BigEndianAfterBom(std::u16string& text, const std::vector<char>& bytes);
QK_API void DecodeUtf16LittleEndianAfterBom(std::u16string& text, const std::vector<char>& bytes);
QK_API void TrimTrailingNuls(std::u16string& text);

// Appends bytes until a zero byte was appended (kept), the vector holds `limit` bytes or the
// stream ends; returns the vector's size.
QK_API uint32_t ReadNulTerminatedBytes(std::vector<char>& bytes, uint32_t limit, std::istream& in);
QK_API uint32_t ReadZeroTerminatedBytes(std::vector<char>& bytes, uint32_t limit, std::istream& in);
// The same over 2-byte units (limit in units): stops after the unit 00 00, at 2 x limit bytes or
// when fewer than 2 bytes arrive; returns the vector's size in bytes.
QK_API uint32_t ReadNulTerminatedUtf16(std::vector<char>& bytes, uint32_t limit, std::istream& in);
QK_API uint32_t ReadZeroTerminatedUnits(std::vector<char>& bytes, uint32_t limit, std::istream& in);

// GUIDs: the big-endian form (Data1 to Data3 most significant byte first, Data4 as stored) and
// the text form {ba91547a-d233-4774-ac94-9b6c0f04595c} (lower case, 38 characters).
QK_API uint32_t WriteGuidBigEndian(std::ostream& out, const GUID& guid);
// Reads the big-endian form; returns the bytes that arrived (16 when whole, else the GUID is null).
QK_API uint32_t ReadGuidBigEndian(std::istream& in, GUID& guid);
QK_API fileutil::WideOStream& WriteGuidText(fileutil::WideOStream& out, const GUID& guid);
// Malformed text gives the null GUID.
QK_API fileutil::WideIStream& ReadGuidText(fileutil::WideIStream& in, GUID& guid);
QK_API void ParseGuidText(GUID& guid, const std::u16string& text);

// 0 to 9 for '0'-'9', 10 to 15 for 'a'-'f' and 'A'-'F', -1 for every other code.
QK_API extern const int32_t HexDigitValues[256];
inline constexpr std::u16string_view LineBreak = u"\r\n";
// 16 x value(first) + value(second), or 0xFFFFFFFF for a character that is no hex digit.
QK_API uint32_t ParseHexByte(char16_t first, char16_t second);
// The initialiser text of HexDigitValues, 16 rows of 16.
QK_API void PrintHexDigitTable(std::ostream& out);

// Hex dump with a header of the column numbers: every line starts with indent + 1 spaces. The
// dump ends early when the stream ends.
QK_API void WriteHexDump(fileutil::WideOStream& out, std::istream& in, uint64_t count, uint32_t indent);
QK_API void HexDumpBytes(fileutil::WideOStream& out, const std::vector<char>& bytes, uint32_t indent);
QK_API void WriteTextLines(fileutil::WideOStream& out, const std::vector<std::u16string>& lines);

// The text after the last '.' of the name (a pointer into it), or "" when there is none.
QK_API const char16_t* FindFileExtension(const char16_t* name);

// Copies count bytes in blocks of at most 4096; stops at a short read or a failed write and
// returns the bytes copied, so a caller that gets less than count knows the copy failed.
QK_API uint64_t CopyStreamBytes(std::ostream& out, std::istream& in, uint64_t count);
// Fills the vector from the stream; returns the bytes that arrived.
QK_API uint32_t ReadIntoByteVector(std::vector<char>& bytes, std::istream& in);
QK_API uint32_t ReadOneByte(char& byte, std::istream& in);
// Makes `copy` hold its own copy of the source's bytes.
QK_API void CopyByteVector(std::vector<char>& copy, const std::vector<char>& source);

// Lexicographic order of the 16-bit units, a proper prefix first; NoCase folds a-z to A-Z
// first. Comparators of the library's wide-string maps.
struct QK_API WStringLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const;
};
struct QK_API WStringLessNoCase {
  bool operator()(const std::u16string& a, const std::u16string& b) const;
};

// The expandable length of MPEG-4 descriptors: 7 bits per byte, most significant first, a set
// top bit announcing another byte. The reader takes any number of bytes (until a clear top bit
// or the end of the stream) and returns how many it took; the writers always give four bytes
// (the low 28 bits of the value). The two names of each are one routine.
QK_API uint32_t ReadDescriptorSize(uint64_t& value, std::istream& in);
QK_API uint32_t ReadExpandableLength(uint32_t& value, std::istream& in);
QK_API uint32_t EncodeDescriptorSize(std::vector<char>& bytes, uint32_t value);
QK_API uint32_t ExpandableLengthSize(std::vector<char>& bytes, uint32_t value);
QK_API uint32_t WriteDescriptorSize(std::ostream& out, uint32_t value);
QK_API uint32_t WriteExpandableLength(std::ostream& out, uint32_t value);
