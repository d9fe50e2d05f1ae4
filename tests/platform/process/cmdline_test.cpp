// Command lines: the child's arguments follow the system's splitting rules, and its
// GetCommandLineW is the parent's string exactly.
#include <fstream>

#include "child.h"
#include "platform/files/file_fixture.h"

namespace {

// Writes the arguments after the output file ("<length>:<bytes>\n" each), then the command line
// as UTF-16 code units (hexadecimal), into the output file.
int ReportCommandLine(int argc, char** argv) {
  if (argc < 1) return 10;
  std::string out;
  for (int i = 1; i < argc; ++i) out += std::to_string(strlen(argv[i])) + ":" + argv[i] + "\n";
  char hex[8];
  for (const char16_t* p = GetCommandLineW(); *p; ++p) {
    snprintf(hex, sizeof hex, "%04x", unsigned(*p));
    out += hex;
  }
  std::ofstream(qktest::ToNativePath(U16(argv[0])), std::ios::binary) << out;
  return 0;
}

std::string Hex(const std::u16string& s) {
  std::string out;
  char hex[8];
  for (char16_t c : s) {
    snprintf(hex, sizeof hex, "%04x", unsigned(c));
    out += hex;
  }
  return out;
}

}  // namespace

QK_TEST_CHILD(report_cmdline) { return ReportCommandLine(argc, argv); }

TEST_F(FileTest, ChildArgumentsAndCommandLine) {
  struct Case {
    std::u16string raw;                 // the arguments as written on the command line
    std::vector<std::string> expected;  // as the child's main receives them
  } cases[] = {
      {u"plain words", {"plain", "words"}},
      {u"\"with space\" next", {"with space", "next"}},
      {u"  spread \t  out  ", {"spread", "out"}},
      {u"back\\slash \\\\two", {"back\\slash", "\\\\two"}},
      {u"esc\\\"aped", {"esc\"aped"}},                    // \" is a quote
      {u"three\\\\\\\"x", {"three\\\"x"}},               // \\\" is a backslash and a quote
      {u"\"ends\\\\\" after", {"ends\\", "after"}},       // \\ before a closing quote is one
      {u"\"four\\\\\\\\\" z", {"four\\\\", "z"}},
      {u"\"\" empty", {"", "empty"}},
      {u"half\" quoted \"word", {"half quoted word"}},
      {u"\u00fcml\u00e4ut \u20ac", {"\xc3\xbcml\xc3\xa4ut", "\xe2\x82\xac"}},
      {u"\"unclosed quote ", {"unclosed quote  "}},  // the rest of the line, with the final blank
  };
  // All cases on one command line (an unclosed quote only at the end): one child.
  std::u16string prefix = QuoteArg(SelfPath()) + u" --qk-child report_cmdline " + QuoteArg(Path("out.txt")) + u" ";
  std::u16string line = prefix;
  std::string expected;
  for (const Case& c : cases) {
    line += c.raw + u" ";
    for (const auto& a : c.expected) expected += std::to_string(a.size()) + ":" + a + "\n";
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ASSERT_EQ(FinishChild(pi), 0);
  EXPECT_EQ(Read("out.txt"), expected + Hex(line));

  // An unpaired surrogate reaches the child's command line unchanged.
  line = prefix + u"lone\xD800x";
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ASSERT_EQ(FinishChild(pi), 0);
  std::string report = Read("out.txt");
  EXPECT_EQ(report.substr(report.size() - Hex(line).size()), Hex(line));
}
