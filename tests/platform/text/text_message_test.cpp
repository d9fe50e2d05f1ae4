// FormatMessageW: inserts from strings and argument arrays, escapes, system texts, buffers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"

namespace {

std::string MsgU8(const char16_t* s) { return qkplat::Utf16ToUtf8(s); }

// Formats with inserts from a va_list, which FormatMessageW takes by address. A failure comes back
// as text with its error code, so a test can expect "<error 87>" like any other result.
std::string FromString(const char16_t* msg, ...) {
  char16_t buf[256];
  va_list ap;
  va_start(ap, msg);
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING, msg, 0, 0, buf, 256, &ap);
  va_end(ap);
  if (!n) return "<error " + std::to_string(GetLastError()) + ">";
  // Unlike GetLocaleInfoW, the count leaves out the terminator.
  EXPECT_EQ(n, std::char_traits<char16_t>::length(buf));
  return MsgU8(buf);
}

// Takes inserts from an array of pointer-sized slots; FORMAT_MESSAGE_ARGUMENT_ARRAY makes the call
// read args that way despite the va_list cast. The low byte of flags is the line width.
std::string FromArray(DWORD flags, const char16_t* msg, const DWORD_PTR* args) {
  char16_t buf[256];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | flags, msg, 0, 0, buf, 256,
                           (va_list*)args);
  if (!n) return "<error " + std::to_string(GetLastError()) + ">";
  return MsgU8(buf);
}

// Looks up a system text without arguments, so a text that contains an insert fails unless flags
// holds FORMAT_MESSAGE_IGNORE_INSERTS.
std::string System(DWORD id, DWORD flags = 0, DWORD lang = 0) {
  char16_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | flags, nullptr, id, lang, buf, 512, nullptr);
  if (!n) return "<error " + std::to_string(GetLastError()) + ">";
  return MsgU8(buf);
}

}  // namespace

TEST(TextMessage, InsertsFromVaList) {
  EXPECT_EQ(FromString(u"%1 has %2!d! items%n", u"List", 3), "List has 3 items\r\n");
  // Arguments belong to insert numbers, not to their places in the text: "one" is insert 1
  // although it is written last.
  EXPECT_EQ(FromString(u"%2 before %1", u"one", u"two"), "two before one");
  // Insert 1 is used again after the later ones. A va_list only moves forward, so its value has to
  // be kept from the first read.
  EXPECT_EQ(FromString(u"%1!hs!/%2!I64d!/%3!08X!/%1!hs!", "ansi", -5LL, 0xBEEFu), "ansi/-5/0000BEEF/ansi");
}

TEST(TextMessage, InsertsFromArrayAndEscapes) {
  const char16_t* name = u"Mixer";
  // Slots are numbered from 1 in the messages: %1 is the name, %2 is 42, %3 is 5 and %4 is 7.
  DWORD_PTR args[] = {(DWORD_PTR)name, 42, 5, 7};
  struct Case {
    // A width of 5 breaks at spaces, and a longer word such as dddddddd stays whole on its own
    // line. FORMAT_MESSAGE_MAX_WIDTH_MASK turns line breaks of the source into spaces and keeps
    // those from %n. %0 ends the message, so " after" is dropped.
    DWORD flags;
    const char16_t* msg;
    const char* want;
  } cases[] = {
      {0, u"%1: %2!u!", "Mixer: 42"},
      {0, u"[%3!*d!]", "[    7]"},  // width from insert 3, value from insert 4
      {0, u"[%1!-8s!]", "[Mixer   ]"},
      {0, u"100%% %. %! %t%r%0 after", "100% . ! \t\r"},
      {0, u"a%nb% c", "a\r\nb c"},
      {0, u"line1\r\nline2", "line1\r\nline2"},
      {FORMAT_MESSAGE_MAX_WIDTH_MASK, u"line1\r\nline2%nline3", "line1 line2\r\nline3"},
      {5, u"aaa bbb ccc dddddddd e", "aaa\r\nbbb\r\nccc\r\ndddddddd\r\ne"},
      {FORMAT_MESSAGE_IGNORE_INSERTS, u"%1 and %2!d! stay%n", "%1 and %2!d! stay\r\n"},
      {0, u"%1%2!u!", "Mixer42"},
  };
  for (const Case& c : cases) EXPECT_EQ(FromArray(c.flags, c.msg, args), c.want) << MsgU8(c.msg);
  // Floating-point inserts and %n inside an insert are refused.
  EXPECT_EQ(FromArray(0, u"%1!f!", args), "<error 87>");
  // Error 87 is ERROR_INVALID_PARAMETER.
  EXPECT_EQ(FromArray(0, u"%1!n!", args), "<error 87>");
  EXPECT_EQ(FromArray(0, u"%1!s", args), "<error 87>");  // unclosed format
  // 40000 characters take 80000 bytes, above 65536; error 234 is ERROR_MORE_DATA.
  EXPECT_EQ(FromArray(0, u"%1!40000s!", args), "<error 234>");  // beyond 64K bytes
}

TEST(TextMessage, SystemTexts) {
  EXPECT_EQ(System(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.\r\n");
  // An HRESULT that wraps a Win32 code finds that code's text: the low word 5 is
  // ERROR_ACCESS_DENIED.
  EXPECT_EQ(System(0x80070005u), "Access is denied.\r\n");
  EXPECT_EQ(System(ERROR_INVALID_PARAMETER, FORMAT_MESSAGE_MAX_WIDTH_MASK), "The parameter is incorrect. ");
  EXPECT_EQ(System(ERROR_BAD_EXE_FORMAT, FORMAT_MESSAGE_IGNORE_INSERTS), "%1 is not a valid Win32 application.\r\n");
  EXPECT_EQ(System(E_FAIL), "Unspecified error\r\n");
  // Another English sublanguage gets the same text, while German in the next check has none and
  // gives 1815, ERROR_RESOURCE_LANG_NOT_FOUND.
  EXPECT_EQ(System(ERROR_ACCESS_DENIED, 0, MAKELANGID(LANG_ENGLISH, 2)), "Access is denied.\r\n");
  EXPECT_EQ(System(ERROR_ACCESS_DENIED, 0, 1031), "<error 1815>");
  // Error 317, ERROR_MR_MID_NOT_FOUND, reports an unknown id.
  EXPECT_EQ(System(0x12345), "<error 317>");
  EXPECT_EQ(System(ERROR_BAD_EXE_FORMAT), "<error 87>");  // an insert without arguments
}

TEST(TextMessage, BuffersAndFailures) {
  LPWSTR block = nullptr;
  DWORD_PTR args[] = {(DWORD_PTR)u"abc"};
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a pointer, hence the
  // cast, and the size is only a minimum. The caller owns the block and frees it with LocalFree.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           u"<%1>", 0, 0, (LPWSTR)&block, 0, (va_list*)args);
  ASSERT_EQ(n, 5u);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(MsgU8(block), "<abc>");
  EXPECT_EQ(LocalFree(block), nullptr);

  char16_t small[5];
  SetLastError(0);
  // "<abc>" needs 6 characters with its terminator, one more than small has; "<ab>" below needs
  // exactly 5.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"<abc>", 0, 0, small, 5, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"<ab>", 0, 0, small, 5, nullptr), 4u);
  struct Case {
    DWORD flags;
    LPCVOID source;
    LPWSTR buffer;
    DWORD error;
  } cases[] = {
      {FORMAT_MESSAGE_FROM_STRING, nullptr, small, ERROR_INVALID_PARAMETER},
      {FORMAT_MESSAGE_FROM_STRING, u"x", nullptr, ERROR_INVALID_PARAMETER},
      {FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM, u"x", small, ERROR_INVALID_PARAMETER},
      {0, u"x", small, ERROR_INVALID_PARAMETER},
      {FORMAT_MESSAGE_FROM_HMODULE, nullptr, small, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_STRING, u"%1", small, ERROR_INVALID_PARAMETER},  // no arguments
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SetLastError(0);
    // No row passes arguments. That is the one reason the "%1" row fails.
    EXPECT_EQ(FormatMessageW(cases[i].flags, cases[i].source, 0, 0, cases[i].buffer, 5, nullptr), 0u) << i;
    EXPECT_EQ(GetLastError(), cases[i].error) << i;
  }
}
