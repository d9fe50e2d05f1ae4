// FormatMessageW: message texts from a string or from the system's table of error texts,
// with "%1"-style inserts.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/memory/winmem.h"
#include "platform/core/winsys.h"
#include "platform/text/wintext.h"

namespace {

// Builds a message in two passes over one UTF-16 text, which comes either from the caller's string
// or from a built-in table searched by code. The first pass parses the inserts to check them and
// to find how many argument slots are needed; the second writes the output, expanding inserts and
// escapes. Both passes use the same insert parser, so the slots gathered between them cover what
// the second one reads. Wrapping to a width follows on the finished text, then the length check,
// and last the copy to the caller's buffer or to a new block. Failures set the last error and
// return 0.
struct SystemText {
  DWORD id;
  const char16_t* text;
};

// English texts of the Win32 error codes, as the system words them.
constexpr SystemText kSystemTexts[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {8, u"Not enough memory resources are available to process this command."},
    {13, u"The data is invalid."},
    {14, u"Not enough memory resources are available to complete this operation."},
    {15, u"The system cannot find the drive specified."},
    {18, u"There are no more files."},
    {19, u"The media is write protected."},
    {21, u"The device is not ready."},
    {23, u"Data error (cyclic redundancy check)."},
    {25, u"The drive cannot locate a specific area or track on the disk."},
    {29, u"The system cannot write to the specified device."},
    {30, u"The system cannot read from the specified device."},
    {31, u"A device attached to the system is not functioning."},
    {32, u"The process cannot access the file because it is being used by another process."},
    {33, u"The process cannot access the file because another process has locked a portion of the file."},
    {38, u"Reached the end of the file."},
    {39, u"The disk is full."},
    {50, u"The request is not supported."},
    {53, u"The network path was not found."},
    {65, u"Network access is denied."},
    {67, u"The network name cannot be found."},
    {80, u"The file exists."},
    {82, u"The directory or file cannot be created."},
    {87, u"The parameter is incorrect."},
    {109, u"The pipe has been ended."},
    {110, u"The system cannot open the device or file specified."},
    {111, u"The file name is too long."},
    {112, u"There is not enough space on the disk."},
    {120, u"This function is not supported on this system."},
    {121, u"The semaphore timeout period has expired."},
    {122, u"The data area passed to a system call is too small."},
    {123, u"The filename, directory name, or volume label syntax is incorrect."},
    {126, u"The specified module could not be found."},
    {127, u"The specified procedure could not be found."},
    {145, u"The directory is not empty."},
    {170, u"The requested resource is in use."},
    {183, u"Cannot create a file when that file already exists."},
    {193, u"%1 is not a valid Win32 application."},
    {203, u"The system could not find the environment option that was entered."},
    {206, u"The filename or extension is too long."},
    {234, u"More data is available."},
    {258, u"The wait operation timed out."},
    {259, u"No more data is available."},
    {267, u"The directory name is invalid."},
    {288, u"Attempt to release mutex not owned by caller."},
    {299, u"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for %2."},
    {487, u"Attempt to access invalid address."},
    {534, u"Arithmetic result exceeded 32 bits."},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, u"Overlapped I/O event is not in a signaled state."},
    {997, u"Overlapped I/O operation is in progress."},
    {998, u"Invalid access to memory location."},
    {1004, u"Invalid flags."},
    {1008, u"An attempt was made to reference a token that does not exist."},
    {1009, u"The configuration registry database is corrupt."},
    {1010, u"The configuration registry key is invalid."},
    {1011, u"The configuration registry key could not be opened."},
    {1012, u"The configuration registry key could not be read."},
    {1013, u"The configuration registry key could not be written."},
    {1018, u"Illegal operation attempted on a registry key that has been marked for deletion."},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page."},
    {1168, u"Element not found."},
    {1223, u"The operation was canceled by the user."},
    {1400, u"Invalid window handle."},
    {1410, u"Class already exists."},
    {1411, u"Class does not exist."},
    {1460, u"This operation returned because the timeout period expired."},
    {1812, u"The specified image file did not contain a resource section."},
    {1813, u"The specified resource type cannot be found in the image file."},
    {1814, u"The specified resource name cannot be found in the image file."},
    {1815, u"The specified resource language ID cannot be found in the image file."},
    // Result codes of the COM base.
    {0x80004001u, u"Not implemented"},
    {0x80004002u, u"No such interface supported"},
    {0x80004003u, u"Invalid pointer"},
    {0x80004004u, u"Operation aborted"},
    {0x80004005u, u"Unspecified error"},
    {0x8000FFFFu, u"Catastrophic failure"},
};

// Linear search by id; nullptr means the table has no text for the code. For example, 0x80070005
// is reduced to 5 and gives "Access is denied.", while 0x80004005 has another facility and is
// looked up unchanged.
const char16_t* FindSystemText(DWORD id) {
  // A Win32-facility result code has the text of its Win32 code.
  if ((id & 0xFFFF0000u) == 0x80070000u) id &= 0xFFFF;
  for (const SystemText& t : kSystemTexts)
    if (t.id == id) return t.text;
  return nullptr;
}

bool PrintfMsgIsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// One parsed insert "%N" or "%N!fmt!" starting at p (after the '%').
struct Insert {
  int index = 0;               // 1..99
  // A plain "%1" keeps this default and is later formatted as "%s".
  std::u16string format = u"s";
  // Number of '*' in the format. Each takes one more argument slot, ahead of the value itself.
  int stars = 0;
  size_t length = 0;           // characters consumed after the '%'
};

// The caller must have checked that p[0] is a digit from 1 to 9. For "1!08x!" the index is 1, the
// format "08x" and the length 6. On failure length stays 0, which the second pass relies on when
// inserts are ignored.
bool ParseInsert(const char16_t* p, Insert& ins) {
  size_t i = 0;
  ins.index = p[i++] - u'0';
  // At most two digits belong to the index, so "%123" is insert 12 followed by a literal '3'.
  if (PrintfMsgIsDigit(p[i])) ins.index = ins.index * 10 + (p[i++] - u'0');
  if (p[i] == u'!') {
    size_t j = i + 1;
    while (p[j] && p[j] != u'!') ++j;
    // A format without its closing '!' or with nothing between the marks is an error. This also
    // guarantees a non-empty format, so taking its last character later is valid.
    if (!p[j] || j == i + 1) return false;
    ins.format.assign(p + i + 1, j - i - 1);
    i = j + 1;
  }
  for (char16_t c : ins.format) ins.stars += c == u'*';
  ins.length = i;
  return true;
}

// Replaces line breaks of the source with spaces and breaks lines longer than width at
// white space (never inside a word). Hard breaks (CR LF written by %n) stay.
std::u16string Wrap(const std::u16string& text, unsigned width) {
  // With width 5, "aaa bbb ccc" becomes "aaa", "bbb" and "ccc" on separate lines: at index 5 the
  // last space is at 3, so the break goes there and the next line starts at index 5.
  std::u16string out;
  size_t start = 0;
  // The test is <= so that a text ending in CR LF gets one more round with an empty line and
  // leaves through the break below.
  while (start <= text.size()) {
    size_t end = text.find(u"\r\n", start);
    std::u16string line = text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    size_t lineStart = 0, lastSpace = std::u16string::npos;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == u' ') lastSpace = i;
      // A line of exactly width characters stays whole, because the test needs a character beyond
      // it. A word longer than width is not split; the next space after it becomes the break.
      if (i - lineStart >= width && lastSpace != std::u16string::npos && lastSpace >= lineStart) {
        line.replace(lastSpace, 1, u"\r\n");
        // The one space was replaced by two characters, so the new line starts two past it.
        // Setting i one less lets the loop's increment land on that start.
        lineStart = lastSpace + 2;
        i = lastSpace + 1;
        lastSpace = std::u16string::npos;
      }
    }
    out += line;
    if (end == std::u16string::npos) break;
    out += u"\r\n";
    start = end + 2;
  }
  return out;
}

// A message holds at most 64K bytes with its terminator.
constexpr size_t kMaxMessage = 32767;

DWORD PrintfMsgFail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

QKPLAT_API DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  const DWORD known = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_STRING |
                      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                      FORMAT_MESSAGE_MAX_WIDTH_MASK;
  // lpBuffer is needed in allocate mode too, since it then receives the address of the new block.
  if ((dwFlags & ~known) || !lpBuffer) return PrintfMsgFail(ERROR_INVALID_PARAMETER);
  // A caller's string excludes the other two sources, while module and system may be combined.
  if ((dwFlags & FORMAT_MESSAGE_FROM_STRING) && (dwFlags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM)))
    return PrintfMsgFail(ERROR_INVALID_PARAMETER);

  // The message text.
  const char16_t* msg = nullptr;
  // The order of these branches matters: with both the system and module flags set, the system
  // table is used and the module branch is not reached.
  if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
    msg = static_cast<const char16_t*>(lpSource);
    if (!msg) return PrintfMsgFail(ERROR_INVALID_PARAMETER);
  } else if (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) {
    // No module here holds a message table; the system's texts are English.
    WORD primary = PRIMARYLANGID(dwLanguageId);
    // Only the primary language counts, so 0x0409 (US English) passes as LANG_ENGLISH.
    if (primary != LANG_NEUTRAL && primary != LANG_ENGLISH) return PrintfMsgFail(ERROR_RESOURCE_LANG_NOT_FOUND);
    msg = FindSystemText(dwMessageId);
    if (!msg) return PrintfMsgFail(ERROR_MR_MID_NOT_FOUND);
  } else if (dwFlags & FORMAT_MESSAGE_FROM_HMODULE) {
    return PrintfMsgFail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  } else {
    return PrintfMsgFail(ERROR_INVALID_PARAMETER);
  }
  std::u16string text(msg);
  // The table stores its texts without a line end. Adding it here, before the passes, means that
  // it is treated like any other line break: with a nonzero width it turns into a single space.
  if (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) text += u"\r\n";

  const bool ignoreInserts = dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS;
  const unsigned width = dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK;

  // Arguments as 64-bit slots: from the array, or read once from the va_list.
  size_t needed = 0;
  // Nothing is written in this pass, so a bad insert or missing arguments are reported before any
  // argument is read.
  if (!ignoreInserts) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] != u'%') continue;
      if (PrintfMsgIsDigit(text[i + 1]) && text[i + 1] != u'0') {
        Insert ins;
        if (!ParseInsert(text.c_str() + i + 1, ins)) return PrintfMsgFail(ERROR_INVALID_PARAMETER);
        // Insert N with k stars uses slots N to N+k, counted from 1. For "%2 %1!*.*s!" the maximum
        // of 2 and 1+2 gives 3 slots.
        needed = std::max(needed, (size_t)(ins.index + ins.stars));
        i += ins.length;
      } else {
        // Skips the character after '%', so that in "%%1" the second '%' does not start an insert.
        ++i;
      }
    }
    if (needed && !Arguments) return PrintfMsgFail(ERROR_INVALID_PARAMETER);
  }
  std::vector<uint64_t> slots;
  const uint64_t* args = nullptr;
  // Without inserts args stays null and Arguments is not touched.
  if (needed) {
    if (dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
      // The caller's array is read in place, one 64-bit element per slot.
      args = reinterpret_cast<const uint64_t*>(Arguments);
    } else {
      va_list ap;
      // Works on a copy, which leaves the caller's va_list where it was. Reading the slots up
      // front lets inserts appear in any order and repeat, which a va_list alone does not allow.
      va_copy(ap, *Arguments);
      slots.resize(needed);
      for (size_t i = 0; i < needed; ++i) slots[i] = va_arg(ap, uint64_t);
      va_end(ap);
      // args points into slots, so the vector must not be resized from here on.
      args = slots.data();
    }
  }

  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'\r' || c == u'\n') {
      if (width == 0) {
        out += c;
      } else {
        // CR LF counts as one break and gives one space, not two.
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        out += u' ';
      }
      continue;
    }
    if (c != u'%') {
      out += c;
      continue;
    }
    // A lone '%' at the very end is dropped.
    if (i + 1 >= text.size()) break;
    char16_t n = text[i + 1];
    if (PrintfMsgIsDigit(n) && n != u'0') {
      Insert ins;
      // The result can be ignored: when inserts are expanded, the first pass has already rejected
      // malformed ones. When they are ignored, a malformed one has length 0, so just the '%' is
      // copied and the rest follows as ordinary text.
      ParseInsert(text.c_str() + i + 1, ins);
      if (ignoreInserts) {
        out.append(text, i, ins.length + 1);
      } else {
        char16_t type = ins.format.back();
        // Slots are read as 64-bit integers, so a format ending in a floating-point letter is
        // refused, and so is one ending in 'n'.
        if (std::u16string_view(u"eEfFgGaAn").find(type) != std::u16string_view::npos)
          return PrintfMsgFail(ERROR_INVALID_PARAMETER);
        std::u16string conversion = u"%" + ins.format;
        // Room is one character more than the limit leaves: with 32767 characters already written
        // it is 1, and beyond that 0. The min keeps the unsigned subtraction from wrapping.
        size_t room = kMaxMessage + 1 - std::min(out.size(), kMaxMessage + 1);
        // The slots start at the insert's own number, and the count covers the stars plus the
        // value. "%2!*d!" therefore passes slots 2 and 3, the width first.
        if (qkplat::FormatWArray(out, conversion.c_str(), args + ins.index - 1, (size_t)ins.stars + 1, room) < 0)
          return PrintfMsgFail(ERROR_INVALID_PARAMETER);
        if (out.size() > kMaxMessage) return PrintfMsgFail(ERROR_MORE_DATA);
      }
      i += ins.length;
      continue;
    }
    ++i;
    switch (n) {
      // The break leaves just the switch, so the loop is ended by moving i to the end. This also
      // drops the line end added to system texts.
      case u'0': i = text.size(); break;  // end of the message, no line break
      case u'n': out += u"\r\n"; break;
      case u'r': out += u'\r'; break;
      case u't': out += u'\t'; break;
      default: out += n; break;  // %% %. %! "% " and any other character stand for themselves
    }
  }
  // The full mask value means that line breaks became spaces above but no new ones are put in.
  if (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) out = Wrap(out, width);

  const size_t len = out.size();
  // Checked again here because literal text is not checked in the loop and each break made by Wrap
  // adds a character. The limit gives (32767 + 1) * 2 = 65536 bytes.
  if (len > kMaxMessage) return PrintfMsgFail(ERROR_MORE_DATA);
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // In this mode nSize is a minimum size in characters, not a limit.
    size_t chars = std::max((size_t)nSize, len + 1);
    // The block passes to the caller, who releases it with LocalFree.
    auto* block = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, chars * sizeof(WCHAR)));
    if (!block) return PrintfMsgFail(ERROR_NOT_ENOUGH_MEMORY);
    out.copy(block, len);
    block[len] = 0;
    *reinterpret_cast<LPWSTR*>(lpBuffer) = block;
  } else {
    // nSize counts characters including the terminator: a text of 5 needs 6. On failure the buffer
    // is left untouched.
    if (len + 1 > nSize) return PrintfMsgFail(ERROR_INSUFFICIENT_BUFFER);
    out.copy(lpBuffer, len);
    lpBuffer[len] = 0;
  }
  // An empty message also returns 0, like a failure; clearing the last error lets the caller tell
  // the two apart.
  if (!len) SetLastError(ERROR_SUCCESS);
  return (DWORD)len;
}
