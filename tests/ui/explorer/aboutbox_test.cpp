// The about box driven by a script: pages chosen by the mask, the start page and the page
// remembered from the last box, the buttons the pages rearrange, the system-information report
// checked against what Linux itself reports (nproc, /proc/meminfo, /proc/cpuinfo, getconf), the
// host's texts and provider, and the order of the credits.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/qkwin.h"
#include "platform/ui/modal_script.h"
#include "ui/controls/qkcontrols.h"
#include "ui/explorer/qkaboutbox.h"

namespace {

// Copies a window's text while the window still exists. The buffer holds one unit more than the
// reported length for the terminating zero, and the count GetWindowTextW returns then trims it
// off, so the result compares equal to a plain literal.
std::u16string AboutText(HWND h) {
  std::u16string t(size_t(GetWindowTextLengthW(h)) + 1, 0);
  t.resize(size_t(GetWindowTextW(h, t.data(), int(t.size()))));
  return t;
}

// Widens byte by byte without decoding, so it suits only the ASCII text that commands and /proc
// files give here.
std::u16string AboutWide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Runs a shell command and returns its output without trailing newlines and spaces, so that it can
// stand inside a report line. The result is empty if the command cannot be started.
std::string AboutShellOut(const char* cmd) {
  std::string out;
  if (FILE* p = popen(cmd, "r")) {
    // Lines longer than 255 characters arrive in several pieces, which the loop joins again.
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// "key : value" lines of a /proc file (first occurrence of each key).
std::map<std::string, std::string> AboutProcFields(const char* path) {
  std::map<std::string, std::string> m;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    // The split is at the first colon, so a value may contain colons itself. Lines without one,
    // such as the blank lines between processors, are skipped.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // /proc/cpuinfo pads its keys with tabs; untrimmed, "vendor_id" would be stored with a tab
    // behind it and a lookup by name would miss it.
    std::string k = line.substr(0, colon), v = line.substr(colon + 1);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    // emplace leaves an existing key alone, which is what keeps the first processor's values when
    // /proc/cpuinfo repeats the block for the others.
    m.emplace(k, v);
  }
  return m;
}

// Tenths of a megabyte as the report writes them in English: "12,345.6".
std::u16string AboutTenthsMB(unsigned long long bytes) {
  // The divisor is a tenth of 1,048,576 cut to a whole number, and that shows with large sizes: 32
  // GiB gives 327681 tenths, hence "32,768.1" and not "32,768.0". The texts are compared to the
  // digit, so an exact divisor here would break the match.
  const unsigned long long tenths = bytes / 104857;
  std::string whole = std::to_string(tenths / 10), grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A comma goes before a digit when the number of digits left, this one included, is a multiple
    // of three: in "12345" that is so at i = 2, giving "12,345". The test of i keeps "123" from
    // starting with a comma.
    if (i && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  return AboutWide(grouped + "." + std::to_string(tenths % 10));
}

// The page has to be asked for again after every PSM_SETCURSEL, because the handle belongs to the
// page that was current at the time of the call.
HWND AboutCurrentPage(HWND sheet) { return reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0)); }
LRESULT AboutTabCount(HWND sheet) {
  return SendMessageW(reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETTABCONTROL, 0, 0)), TCM_GETITEMCOUNT, 0, 0);
}

// What one scripted box saw.
struct AboutSeen {
  // Stays false when no box opens; QkAboutBox returns 0 in either case, so this is the way to tell
  // them apart.
  bool shown = false;
  LRESULT tabs = 0;
  std::u16string page;  // the current page's caption
  std::u16string report;
  // No real line has the number -1, so a box that never opened cannot pass for one scrolled to the
  // top.
  LRESULT reportTopLine = -1;  // the report's first visible line
  // okAtCancel and contextHelp start with the opposite of what the button test expects, so its
  // checks fail if the script's handler never ran.
  bool cancelVisible = false, okAtCancel = false, contextHelp = true;
};

// Runs the box; `more` acts on the sheet before OK closes it.
AboutSeen AboutRun(const tQKABOUTBOXINFO& info, const std::function<void(HWND)>& more = nullptr) {
  AboutSeen seen;
  ModalScript script;
  // The script must be in place before QkAboutBox is called, since that call returns only after
  // the box has closed. The window is found by the dialog class and a caption that contains the
  // application name, so an info with an appName other than "Tester" would not be matched.
  script.OnWindow(u"#32770", u"About Tester", [&](HWND sheet) {
    seen.shown = true;
    seen.tabs = AboutTabCount(sheet);
    HWND page = AboutCurrentPage(sheet);
    seen.page = AboutText(page);
    seen.report = AboutText(GetDlgItem(page, QKABOUT_ID_REPORT));
    // Pending messages are handled first, so that the scroll position read next is the one the
    // user would see and not one from the middle of the page's set-up.
    QkUi_PumpIdle();
    seen.reportTopLine = SendDlgItemMessageW(page, QKABOUT_ID_REPORT, EM_GETFIRSTVISIBLELINE, 0, 0);
    HWND cancel = GetDlgItem(sheet, IDCANCEL), ok = GetDlgItem(sheet, IDOK);
    RECT rc = {}, ro = {};
    // A hidden window keeps its rectangle, so Cancel's place can be compared with OK's even when
    // Cancel is not visible.
    GetWindowRect(cancel, &rc);
    GetWindowRect(ok, &ro);
    seen.cancelVisible = IsWindowVisible(cancel) != FALSE;
    seen.okAtCancel = rc.left == ro.left && rc.top == ro.top;
    seen.contextHelp = (GetWindowLongW(sheet, GWL_EXSTYLE) & WS_EX_CONTEXTHELP) != 0;
    // Runs after the measurements, so a page change made here does not show in the returned
    // values, and before OK, so the controls are still there to be read.
    if (more) more(sheet);
    return QkUi_ClickItem(sheet, IDOK) != FALSE;
  });
  // The result is 0 whether the box was shown and closed with OK or had no page to show.
  EXPECT_EQ(QkAboutBox(nullptr, &info, sizeof info), 0);
  return seen;
}

// All other fields stay zero or null: a page mask of 0 stands for the three default pages, and a
// start mode of 0 leaves the choice to the page remembered from an earlier box.
tQKABOUTBOXINFO AboutTesterInfo() {
  tQKABOUTBOXINFO info = {};
  info.appName = u"Tester";
  return info;
}

class AboutBox : public ::testing::Test {
 protected:
  // The tests compare English page captions, report lines and digit grouping, so the locale is
  // fixed to US English whatever the machine uses.
  void SetUp() override { QkPlat_SetUserLocale(1033); }
  void TearDown() override {
    // A Shift key left down would add the Debug section to later reports, which
    // SystemReportMatchesTheMachine expects to be without it.
    QkUi_Key(VK_SHIFT, FALSE);
    QkPlat_SetUserLocale(0);
  }
};

TEST_F(AboutBox, StartModeAndMaskPickThePages) {
  struct Case {
    // Start mode n asks for the page of mask bit n - 1. Mode 2 with mask 0x6 finds the computer
    // page (0x2) as the first of two tabs; mode 2 with mask 0x1 has no such page, and the box does
    // not open at all instead of falling back to another page.
    DWORD mode, mask;
    bool shown;
    LRESULT tabs;
    const char16_t* page;
  } const cases[] = {
      {2, 0, true, 3, u"Computer"},  // 0 means general, computer, performance
      {1, 0, true, 3, u"General"},
      {3, 0x7, true, 3, u"Performance"},
      {2, 0x6, true, 2, u"Computer"},  // the computer page, wherever it stands
      {1, 0x206, false, 0, nullptr},   // the banner page does not stand in for the general page
      {2, 0x1, false, 0, nullptr},
      {3, 0x3, false, 0, nullptr},
      {1, 0x4001, true, 1, u"General"},  // unknown bits are ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " mask 0x" << std::hex << c.mask);
    tQKABOUTBOXINFO info = AboutTesterInfo();
    info.startMode = c.mode;
    info.pageMask = c.mask;
    const AboutSeen seen = AboutRun(info);
    EXPECT_EQ(seen.shown, c.shown);
    // The rows without a box hold a null page name, which must not reach the string comparison
    // below.
    if (!c.shown) continue;
    EXPECT_EQ(seen.tabs, c.tabs);
    EXPECT_EQ(seen.page, c.page);
  }
  tQKABOUTBOXINFO info = AboutTesterInfo();
  // A mask with only unknown bits differs from a mask of 0: it does not bring the default pages
  // back.
  info.pageMask = 0x8000;  // no known page: nothing to show
  EXPECT_FALSE(AboutRun(info).shown);
  EXPECT_EQ(QkAboutBox(nullptr, nullptr, 0), 0);
}

// A single OK where Cancel stood and no help button; the skin page keeps the sheet's buttons.
TEST_F(AboutBox, PagesButTheSkinPageLeaveOnlyOk) {
  tQKABOUTBOXINFO info = AboutTesterInfo();
  // A fixed start mode makes the run independent of the page an earlier test in the same process
  // left remembered.
  info.startMode = 1;
  AboutSeen seen = AboutRun(info);
  EXPECT_FALSE(seen.cancelVisible);
  EXPECT_TRUE(seen.okAtCancel);
  EXPECT_FALSE(seen.contextHelp);

  info.startMode = 0;
  // With a single page in the mask, that page opens whatever was remembered.
  info.pageMask = QKABOUT_PAGE_SKIN;
  info.skinTitle = u"Night";
  info.skinAbout = u"Dark colours";
  std::u16string texts[4];
  seen = AboutRun(info, [&](HWND sheet) {
    // The four text controls have consecutive ids, title first and the about text last. They are
    // read here because they are gone once the box has closed.
    for (int i = 0; i < 4; ++i) texts[i] = AboutText(GetDlgItem(AboutCurrentPage(sheet), QKABOUT_ID_SKINTITLE + i));
  });
  EXPECT_TRUE(seen.cancelVisible);
  EXPECT_EQ(texts[0], u"Night");
  EXPECT_EQ(texts[1], u"");  // null texts show empty
  EXPECT_EQ(texts[3], u"Dark colours");
}

// The runs build on one another: each box that closes leaves its active page to the next one, so
// their order matters.
TEST_F(AboutBox, ReopensOnThePageActivatedLast) {
  tQKABOUTBOXINFO info = AboutTesterInfo();
  info.pageMask = 0x7 | QKABOUT_PAGE_SKIN | QKABOUT_PAGE_CREDITS;
  info.startMode = 1;
  // Page 4 is the credits page (general, computer, performance, skin, credits).
  AboutRun(info, [](HWND sheet) { SendMessageW(sheet, PSM_SETCURSEL, 4, 0); });
  // From here no start mode is set, so the remembered page decides.
  info.startMode = 0;
  EXPECT_EQ(AboutRun(info).page, u"Copyrights");
  // This box opens on the credits page and is moved to the skin page before OK, which replaces the
  // remembered page.
  AboutRun(info, [](HWND sheet) { SendMessageW(sheet, PSM_SETCURSEL, 3, 0); });
  EXPECT_EQ(AboutRun(info).page, u"Skin");
  info.pageMask = 0x7;  // the remembered page is not selected: the first page
  EXPECT_EQ(AboutRun(info).page, u"General");
  info.startMode = 3;  // a start mode wins over the remembered page
  info.pageMask = 0x7 | QKABOUT_PAGE_SKIN;
  EXPECT_EQ(AboutRun(info).page, u"Performance");
}

TEST_F(AboutBox, GeneralPageShowsTheHostsTexts) {
  tQKABOUTBOXINFO info = AboutTesterInfo();
  info.startMode = 1;
  info.version = u"Version 2.5 (build 77)";
  info.copyright2 = u"Second line";
  info.linkText = u"www.example.com";
  info.linkTarget = u"https://www.example.com/";
  // With "QkKrn_Static_Class" in place of %s this gives "About_QkKrn_Static_Class", the name
  // registered just below.
  info.linkClassFormat = u"About_%s";  // the host's own registration of the link class
  HINSTANCE inst = GetModuleHandleW(nullptr);
  // The class must exist before the box opens, because a dialog cannot create a control of an
  // unregistered class.
  ASSERT_TRUE(StaticInitialize(inst, u"About_QkKrn_Static_Class"));
  std::map<int, std::u16string> texts;
  WCHAR linkClass[64] = {};
  AboutRun(info, [&](HWND sheet) {
    HWND page = AboutCurrentPage(sheet);
    for (int id : {QKABOUT_ID_APPNAME, QKABOUT_ID_VERSION, QKABOUT_ID_COPYRIGHT, QKABOUT_ID_COPYRIGHT2,
                   QKABOUT_ID_LEGAL, QKABOUT_ID_LINK})
      texts[id] = AboutText(GetDlgItem(page, id));
    // Reading the class name back shows that the link control was really created from the host's
    // class.
    GetClassNameW(GetDlgItem(page, QKABOUT_ID_LINK), linkClass, 64);
  });
  EXPECT_EQ(texts[QKABOUT_ID_APPNAME], u"Tester");
  EXPECT_EQ(texts[QKABOUT_ID_VERSION], u"Version 2.5 (build 77)");
  EXPECT_EQ(texts[QKABOUT_ID_COPYRIGHT], u"");
  EXPECT_EQ(texts[QKABOUT_ID_COPYRIGHT2], u"Second line");
  EXPECT_EQ(texts[QKABOUT_ID_LINK], u"www.example.com");
  EXPECT_EQ(std::u16string(linkClass), u"About_QkKrn_Static_Class");
  // The class can go only now that the box has closed and no window of it is left.
  StaticTerminate(inst, u"About_QkKrn_Static_Class");
  // Two sentences joined by one space.
  const std::u16string& legal = texts[QKABOUT_ID_LEGAL];
  // Only the joint is compared: the end of one sentence, a single space and the start of the next.
  EXPECT_NE(legal.find(u"treaties. Unauthorized"), std::u16string::npos);
}

TEST_F(AboutBox, SystemReportMatchesTheMachine) {
  tQKABOUTBOXINFO info = AboutTesterInfo();
  info.startMode = 2;
  const AboutSeen seen = AboutRun(info);
  const std::u16string& report = seen.report;
  EXPECT_EQ(seen.reportTopLine, 0) << "the page opens on the report's first line";
  // Looks for a whole line with a line break on both sides, so a count of 8 does not match a line
  // that says 80. An argument that itself starts with a line break asks for a blank line before
  // it, as the section headings have. The report's very first line cannot be found this way and is
  // checked by its position instead.
  auto has = [&](const std::u16string& line) {
    EXPECT_NE(report.find(u"\r\n" + line + u"\r\n"), std::u16string::npos) << std::string(line.begin(), line.end());
  };
  EXPECT_EQ(report.find(u"Operating System\r\n  Platform: "), 0u);
  has(u"  Language: English");
  has(u"\r\nProcessor");
  // nproc counts the processors this process may run on, which can be fewer than the machine has.
  has(u"  Number of processors: " + AboutWide(AboutShellOut("nproc")));

  // The class is the processor's brand string as CPUID gives it (a virtual machine may name
  // itself otherwise in /proc/cpuinfo), without the blanks around it.
  unsigned int a = 0, b = 0, c = 0, d = 0;
  // Leaf 0x80000000 returns the highest extended leaf. The brand string needs leaves up to
  // 0x80000004, so the check is left out on a processor without them.
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) && a >= 0x80000004u) {
    std::string brand;
    for (unsigned leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
      __get_cpuid(leaf, &a, &b, &c, &d);
      // Each register carries four characters, lowest byte first, so three leaves of four
      // registers give 48 characters.
      for (unsigned reg : {a, b, c, d})
        for (int i = 0; i < 4; ++i) brand += char(reg >> (8 * i));
    }
    // The string ends at its first zero byte; without one, find returns npos and substr keeps all
    // 48 characters.
    brand = brand.substr(0, brand.find('\0'));
    const size_t first = brand.find_first_not_of(' '), last = brand.find_last_not_of(' ');
    // An all-blank string becomes empty, and the line is then not checked.
    brand = first == std::string::npos ? std::string() : brand.substr(first, last - first + 1);
    if (!brand.empty()) has(u"  Class: " + AboutWide(brand));
  }
  auto cpu = AboutProcFields("/proc/cpuinfo");
  if (cpu.count("vendor_id")) has(u"  Identifier: " + AboutWide(cpu["vendor_id"]));
  // The added blanks let every flag be searched as a whole word: " sse " matches neither "sse2"
  // nor "ssse3", and the first and last flags are found too. If the file has no flags line, all
  // sets are expected as "No".
  const std::string flags = " " + cpu["flags"] + " ";
  const struct {
    // The kernel's name for the set, which differs from the report's label for SSE3: there it is
    // "pni".
    const char* flag;
    const char16_t* label;
  } sets[] = {{"mmx", u"MMX"},     {"sse", u"SSE"},       {"sse2", u"SSE2"},     {"pni", u"SSE3"},
              {"ssse3", u"SSSE3"}, {"sse4_1", u"SSE4.1"}, {"sse4_2", u"SSE4.2"}};
  for (const auto& s : sets) {
    const bool yes = flags.find(std::string(" ") + s.flag + " ") != std::string::npos;
    has(std::u16string(u"  ") + s.label + u" available: " + (yes ? u"Yes" : u"No"));
  }

  auto mem = AboutProcFields("/proc/meminfo");
  // The values read like "16384256 kB": stoull stops at the blank, and the factor turns kilobytes
  // into bytes. A missing field makes stoull throw, which fails the test.
  const unsigned long long total = std::stoull(mem["MemTotal"]) * 1024, swap = std::stoull(mem["SwapTotal"]) * 1024;
  has(u"\r\nMemory");
  has(u"  Physical memory: " + AboutTenthsMB(total) + u" MB");
  // The two amounts are added in bytes before rounding; adding two figures already cut to tenths
  // could come out a tenth lower.
  has(u"  Paging memory available: " + AboutTenthsMB(total + swap) + u" MB");
  // The adapter's name depends on the machine, so only the section's start is compared.
  EXPECT_NE(report.find(u"\r\n\r\nDisplay\r\n  Primary: "), std::u16string::npos);
  EXPECT_EQ(report.find(u"Debug"), std::u16string::npos);
}

TEST_F(AboutBox, ShiftAddsDebugAndTheHostsTextEndsTheReport) {
  tQKABOUTBOXINFO info = AboutTesterInfo();
  info.startMode = 2;
  info.systemExtra = u"Plug-ins: 100% $d %s";  // appended as it is, never as a format
  // Shift has to be down while the box opens and writes its report, and is released as soon as the
  // box is closed.
  QkUi_Key(VK_SHIFT, TRUE);
  const std::u16string report = AboutRun(info).report;
  QkUi_Key(VK_SHIFT, FALSE);
  // The later searches start at this position, so the lines they find stand in the Debug section.
  const size_t debug = report.find(u"\r\n\r\nDebug\r\n  Active processor mask: ");
  ASSERT_NE(debug, std::u16string::npos);
  // getconf answers in bytes, so 4096 becomes the 4 of "4 KB".
  const unsigned long pageKb = std::stoul(AboutShellOut("getconf PAGESIZE")) / 1024;
  EXPECT_NE(report.find(u"\r\n  Page size: " + AboutWide(std::to_string(pageKb)) + u" KB\r\n", debug), std::u16string::npos);
  EXPECT_NE(report.find(u"\r\n  Memory load (current): ", debug), std::u16string::npos);
  // 64-bit addresses are written whole.
  const size_t max = report.find(u"  Max. app address: ", debug);
  ASSERT_NE(max, std::u16string::npos);
  // The label is 20 characters long, so the difference counts the digits between it and the
  // closing "h". Twelve hexadecimal digits make 48 bits; an address cut to 32 bits would have at
  // most eight.
  EXPECT_EQ(report.find(u"h\r\n", max) - (max + 20), 12u);
  EXPECT_NE(report.find(u"  RDTSC available: Yes\r\n", debug), std::u16string::npos);
  const std::u16string tail = u"\r\n\r\nPlug-ins: 100% $d %s";
  // Without this check a shorter report would make the subtraction below wrap round and substr
  // throw.
  ASSERT_GE(report.size(), tail.size());
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
}

// A provider that counts its calls and answers one text.
struct AboutFakeDevices : IQkAboutDeviceInfo {
  // The counters tell set-up, which happens once per box, from the work repeated whenever the page
  // is shown.
  int attached = 0, refreshed = 0, asked = 0;
  HWND page = nullptr;
  const char16_t* text = u"Device 1: speakers";
  HRESULT Attach(HWND p) override {
    ++attached;
    page = p;
    return S_OK;
  }
  HRESULT Refresh(DWORD) override {
    ++refreshed;
    return S_OK;
  }
  // Hands out a pointer to the provider's own text, with the length in characters and without the
  // terminating zero.
  HRESULT GetText(LPCWSTR* t, DWORD* size) override {
    ++asked;
    *t = text;
    *size = DWORD(std::char_traits<char16_t>::length(text));
    return S_OK;
  }
};

TEST_F(AboutBox, HostPagesShowTheirTextsUnformatted) {
  AboutFakeDevices dev;
  tQKABOUTBOXINFO info = AboutTesterInfo();
  // These four pages stand in this order as tabs 0 to 3, the indexes used with PSM_SETCURSEL
  // below.
  info.pageMask = QKABOUT_PAGE_GENERAL | QKABOUT_PAGE_COMPONENTS | QKABOUT_PAGE_DEVICES | QKABOUT_PAGE_PATENTS;
  info.startMode = 1;
  info.componentText = u"codec.dll 1.0 %s $u 50%";
  info.deviceInfo = &dev;
  std::u16string components, devices;
  bool notices[3] = {};
  AboutRun(info, [&](HWND sheet) {
    SendMessageW(sheet, PSM_SETCURSEL, 1, 0);
    components = AboutText(GetDlgItem(AboutCurrentPage(sheet), QKABOUT_ID_COMPONENTS));
    SendMessageW(sheet, PSM_SETCURSEL, 2, 0);
    // Going back to the general page and then to the devices again makes a second activation,
    // which the counts of 2 below depend on.
    SendMessageW(sheet, PSM_SETCURSEL, 0, 0);
    SendMessageW(sheet, PSM_SETCURSEL, 2, 0);
    devices = AboutText(GetDlgItem(AboutCurrentPage(sheet), QKABOUT_ID_DEVICES));
    SendMessageW(sheet, PSM_SETCURSEL, 3, 0);
    // The notice controls have consecutive ids. Their visibility has to be asked while the patents
    // page is the current one.
    for (int i = 0; i < 3; ++i) notices[i] = IsWindowVisible(GetDlgItem(AboutCurrentPage(sheet), QKABOUT_ID_NOTICE1 + i));
  });
  EXPECT_EQ(components, u"codec.dll 1.0 %s $u 50%");
  EXPECT_EQ(devices, u"Device 1: speakers");
  // The provider is attached once although its page was activated twice.
  EXPECT_EQ(dev.attached, 1);
  EXPECT_EQ(dev.refreshed, 2);  // each activation
  EXPECT_EQ(dev.asked, 2);
  // creditFlags 0 with the patents page counts as 3.
  EXPECT_TRUE(notices[0]);
  EXPECT_TRUE(notices[1]);
  EXPECT_FALSE(notices[2]);
}

TEST_F(AboutBox, CreditsFollowTheFlagsInOrder) {
  // Each of these strings marks one section of the text, so its position stands for the section's
  // position.
  const char16_t* const cine = u"CineForm:";
  const char16_t* const rewire = u"ReWire:";
  const char16_t* const cddb = u"CDDB:";
  const char16_t* const ms = u"Microsoft:";
  const char16_t* const real = u"RealNetworks:";
  const char16_t* const block = u"Acknowledgements";
  const char16_t* const patent = u"This product may be covered";
  struct Case {
    // As the cases show, 0x04 brings the CineForm section, 0x20 the patent text, and 0x40 leaves
    // out the acknowledgements that otherwise follow the company sections. So 0x44 gives CineForm
    // alone, 0x60 the patent text alone, and 0 the acknowledgements alone.
    DWORD flags;
    std::vector<const char16_t*> order;
  } const cases[] = {
      {0x44, {cine}},
      {0x3F, {cine, rewire, cddb, ms, real, block, patent}},
      {0x03, {ms, real, block}},
      {0x60, {patent}},
      {0x00, {block}},
  };
  const char16_t* const all[] = {cine, rewire, cddb, ms, real, block, patent};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
    const std::u16string text = qk::about::CreditsText(c.flags, 1033);
    size_t at = 0;
    for (const char16_t* part : c.order) {
      const size_t found = text.find(part);
      ASSERT_NE(found, std::u16string::npos);
      // Each section must start no earlier than the one before it; equality is allowed because the
      // first may start at 0.
      EXPECT_GE(found, at);
      at = found;
    }
    for (const char16_t* part : all)
      if (std::find(c.order.begin(), c.order.end(), part) == c.order.end()) {
        // Sections the case does not list must be missing altogether, not just out of order.
        EXPECT_EQ(text.find(part), std::u16string::npos);
      }
    EXPECT_EQ(text.find(u'\uFEFF'), std::u16string::npos);  // the block's byte-order mark is skipped
    // The first line feed must come right after a carriage return. A text without any line break
    // fails as well, since npos does not equal npos + 1.
    EXPECT_EQ(text.find(u"\n"), text.find(u"\r\n") + 1);     // edit-control line breaks
  }
  // With flags 0 the acknowledgements are the whole text, so their translated heading stands at
  // position 0.
  EXPECT_EQ(qk::about::CreditsText(0, 1031).find(u"Danksagungen"), 0u);
  EXPECT_EQ(qk::about::CreditsText(0, 1041).find(u"\u8b1d\u8f9e"), 0u);
}

// The credits page: logos by flag and the list stretched over the room hidden logos leave.
TEST_F(AboutBox, CreditsPageHidesLogosAndStretchesTheList) {
  struct Case {
    DWORD flags;
    bool rewire, cddb;
  } const cases[] = {{0x44, false, false}, {0x18, true, true}, {0x10, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
    tQKABOUTBOXINFO info = AboutTesterInfo();
    info.pageMask = QKABOUT_PAGE_CREDITS;
    info.creditFlags = c.flags;
    std::u16string text;
    bool logo1 = false, logo2 = false, cddbLogo = false, link = false;
    LONG editBottom = 0, logoTop = 0;
    DWORD linkStyle = 0;
    AboutRun(info, [&](HWND sheet) {
      HWND page = AboutCurrentPage(sheet);
      HWND edit = GetDlgItem(page, QKABOUT_ID_CREDITS);
      text = AboutText(edit);
      logo1 = IsWindowVisible(GetDlgItem(page, QKABOUT_ID_REWIRELOGO1));
      logo2 = IsWindowVisible(GetDlgItem(page, QKABOUT_ID_REWIRELOGO2));
      cddbLogo = IsWindowVisible(GetDlgItem(page, QKABOUT_ID_CDDBLOGO));
      link = IsWindowVisible(GetDlgItem(page, QKABOUT_ID_CDDBLINK));
      linkStyle = DWORD(GetWindowLongW(GetDlgItem(page, QKABOUT_ID_CDDBLINK), GWL_STYLE));
      RECT re, rl;
      GetWindowRect(edit, &re);
      // The logo's rectangle is read even when it is hidden, as it marks the room the list may
      // take over.
      GetWindowRect(GetDlgItem(page, QKABOUT_ID_REWIRELOGO1), &rl);
      editBottom = re.bottom;
      logoTop = rl.top;
    });
    // The control must hold the complete credits, so a text cut short by an edit limit would show
    // here.
    EXPECT_EQ(text, qk::about::CreditsText(c.flags, 1033));
    EXPECT_EQ(logo1, c.rewire);
    EXPECT_EQ(logo2, c.rewire);
    EXPECT_EQ(cddbLogo, c.cddb);
    EXPECT_EQ(link, c.cddb);
    if (c.cddb) { EXPECT_TRUE(linkStyle & 0x20); }
    // One hidden group is enough for the list to reach down to the logo's top edge: flags 0x10
    // show the CDDB logo without the ReWire ones and still stretch it. With both groups visible
    // the list ends above the logos.
    if (!c.rewire || !c.cddb) EXPECT_EQ(editBottom, logoTop);
    else EXPECT_LT(editBottom, logoTop);
  }
}

}  // namespace

namespace {

// A host's logo: a bottom-up 32-bit DIB of 6 x 4 pixels, the top row blue, the rest red, painted
// at 3 x 3 from its 3 x 3 lower-left part (all red) at (8, 13) on the general page.
TEST_F(AboutBox, GeneralPagePaintsTheHostsLogo) {
  // Header and pixels lie directly behind one another because logoDib takes a single pointer. A
  // 32-bit BI_RGB bitmap has no colour table, and its rows of 24 bytes need no padding.
  struct {
    BITMAPINFOHEADER h;
    DWORD bits[4][6];
  } dib = {};
  dib.h.biSize = sizeof(BITMAPINFOHEADER);
  dib.h.biWidth = 6;
  dib.h.biHeight = 4;
  dib.h.biPlanes = 1;
  dib.h.biBitCount = 32;
  dib.h.biCompression = BI_RGB;
  // A pixel is written as 0x00RRGGBB, so this value is red and 0x000000FF below is blue.
  for (auto& row : dib.bits)
    for (DWORD& px : row) px = 0x00FF0000u;
  for (DWORD& px : dib.bits[3]) px = 0x000000FFu;  // the top row (bottom-up)
  tQKABOUTBOXINFO info = AboutTesterInfo();
  info.startMode = 1;
  info.logoDib = &dib;
  // Target and source have the same size, so nothing is scaled and the pixels can be compared
  // exactly.
  info.logoWidth = info.logoHeight = 3;
  info.logoSrcWidth = info.logoSrcHeight = 3;
  DWORD inside[9] = {}, outside[2] = {};
  bool logoControl = true;
  AboutRun(info, [&](HWND sheet) {
    HWND page = AboutCurrentPage(sheet);
    // The page paints the host's logo itself, and the dialog's own logo control must be out of the
    // way.
    logoControl = IsWindowVisible(GetDlgItem(page, QKABOUT_ID_LOGO)) != FALSE;
    // The page is repainted and its paint messages handled before the snapshot, so that the
    // picture is complete.
    InvalidateRect(page, nullptr, TRUE);
    QkUi_PumpIdle();
    HBITMAP shot = QkUi_Snapshot(page);
    // A failure leaves only this lambda; AboutRun then still clicks OK, and the box does not stay
    // open.
    ASSERT_NE(shot, nullptr);
    QkUi_ReadPixels(shot, 8, 13, 3, 3, inside);
    // The logo covers x 8 to 10 and y 13 to 15, so these two pixels lie just right of it and just
    // below it.
    QkUi_ReadPixels(shot, 11, 13, 1, 1, &outside[0]);
    QkUi_ReadPixels(shot, 8, 16, 1, 1, &outside[1]);
    DeleteObject(shot);
  });
  EXPECT_FALSE(logoControl);
  // The mask drops the top byte, which carries no colour. Had the upper part of the bitmap been
  // taken, the first row would be blue.
  for (DWORD px : inside) EXPECT_EQ(px & 0xFFFFFFu, 0xFF0000u);
  for (DWORD px : outside) EXPECT_NE(px & 0xFFFFFFu, 0xFF0000u);
}

}  // namespace
