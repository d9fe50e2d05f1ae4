// The command line and the environment variables of this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/qkwin.h"
#include "test_text.h"

namespace {

std::u16string EnvU16(const std::string& s) { return qktest::Utf8ToUtf16(s); }

// Copies the arguments out, since the array and its strings are released before returning. A
// failed parse gives an empty vector, which callers see as a mismatch. Every successful call also
// checks that a null pointer follows the last argument and that LocalFree accepts the block.
std::vector<std::u16string> Split(const char16_t* line) {
  int n = -1;
  LPWSTR* argv = CommandLineToArgvW(line, &n);
  std::vector<std::u16string> out;
  if (!argv) return out;
  for (int i = 0; i < n; ++i) out.push_back(argv[i]);
  EXPECT_EQ(argv[n], nullptr);
  EXPECT_EQ(LocalFree(argv), nullptr);
  return out;
}

TEST(CommandLine, SplitByTheSystemRules) {
  using V = std::vector<std::u16string>;
  // Each line is paired with the arguments it must give. In p "ab""c d" the doubled quote yields
  // one literal quote and also ends the quoting, so the space after c separates: ab"c, then d.
  struct Case {
    const char16_t* line;
    V args;
  } cases[] = {
      {u"prog a b", V{u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\x.exe\" \"a b\"\tc", V{u"C:\\Program Files\\x.exe", u"a b", u"c"}},
      {u"\"C:\\dir\\\"odd x", V{u"C:\\dir\\", u"odd", u"x"}},  // the program name has no escapes
      {u"p a\\\\\\\"b", V{u"p", u"a\\\"b"}},                       // 2n+1 backslashes: a quote
      {u"p \"a\\\\\" c", V{u"p", u"a\\", u"c"}},                   // 2n backslashes: n, then quote
      {u"p a\\\\b", V{u"p", u"a\\\\b"}},                           // backslashes alone stay
      {u"p \"\" x", V{u"p", u"", u"x"}},
      {u"p \"ab\"\"c d\"", V{u"p", u"ab\"c", u"d"}},
      {u"p   ", V{u"p"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.args) << qktest::Utf16ToUtf8(c.line);
  // An empty line yields the path of the running program instead of no arguments, hence the search
  // for part of this test binary's name.
  V self = Split(u"");
  ASSERT_EQ(self.size(), 1u);
  EXPECT_NE(self[0].find(u"test_platform"), std::u16string::npos);
  int n = 0;
  EXPECT_EQ(CommandLineToArgvW(u"x", nullptr), nullptr);
  EXPECT_EQ(CommandLineToArgvW(nullptr, &n), nullptr);
}

TEST(CommandLine, OwnArgumentsRoundTrip) {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::u16string> expected;
  // Each argument, the last included, ends in a NUL, so "a\0\0" gives "a" and an empty argument,
  // and pos then equals the size and stops the loop.
  for (size_t pos = 0; pos < raw.size();) {
    size_t end = raw.find('\0', pos);
    expected.push_back(EnvU16(raw.substr(pos, end - pos)));
    pos = end + 1;
  }
  LPWSTR line = GetCommandLineW();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(GetCommandLineW(), line);
  EXPECT_EQ(Split(line), expected);
}

TEST(Environment, GetSetExpand) {
  // The process id keeps the name from matching a variable inherited from outside, which the first
  // lookup relies on.
  std::u16string name = EnvU16("QK_SYS_TEST_" + std::to_string(getpid()));
  EXPECT_EQ(GetEnvironmentVariableW(name.c_str(), nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), u"v\u00e9lue"));
  WCHAR buf[16];
  // The count is in UTF-16 units without the terminator: 5 here, though the value takes 6 bytes in
  // UTF-8.
  EXPECT_EQ(GetEnvironmentVariableW(name.c_str(), buf, 16), 5u);
  EXPECT_EQ(std::u16string(buf), u"v\u00e9lue");
  EXPECT_EQ(GetEnvironmentVariableW(name.c_str(), buf, 5), 6u);  // too small: size with terminator
  std::u16string lower = name;
  for (auto& c : lower)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  EXPECT_EQ(GetEnvironmentVariableW(lower.c_str(), buf, 16), 5u);  // names ignore case
  ASSERT_TRUE(SetEnvironmentVariableW(lower.c_str(), u"x"));      // and name the same variable
  EXPECT_EQ(GetEnvironmentVariableW(name.c_str(), buf, 16), 1u);
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));

  // The variable holds "x" by now. Undefined names and unpaired percent signs must come through
  // unchanged.
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"<%" + name + u"%>", u"<x>"},
      {u"%" + name + u"%%" + name + u"%", u"xx"},
      {u"%QK_UNDEFINED_VARIABLE%\\dir", u"%QK_UNDEFINED_VARIABLE%\\dir"},
      {u"100% sure", u"100% sure"},
      {u"a%%b", u"a%%b"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    WCHAR out[128];
    // Unlike a successful GetEnvironmentVariableW, this count includes the terminator: "<x>" gives
    // 4.
    EXPECT_EQ(ExpandEnvironmentStringsW(c.in.c_str(), out, 128), c.out.size() + 1);
    EXPECT_EQ(std::u16string(out), c.out);
  }
  // "abc" needs 4 units, so 2 are too few; the question mark shows that nothing was written at the
  // start.
  WCHAR small[2] = {u'?', u'?'};
  EXPECT_EQ(ExpandEnvironmentStringsW(u"abc", small, 2), 4u);
  EXPECT_EQ(small[0], u'?');

  // A null value removes the variable.
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(name.c_str(), buf, 16), 0u);
}

}  // namespace
