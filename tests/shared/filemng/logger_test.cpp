// The file I/O logger over its CLog, and the two line formatters.
#include <stdlib.h>

#include <string>

#include "fio_tempdir.h"
#include "shared/filemng/qkfiolog.h"

namespace {

// Every thread that writes debug output reads this variable, and the program's worker threads can
// be running: adding or removing a variable may move the whole environment under such a reader,
// changing the value of one that exists does not. So it exists (empty: no output) from before the
// first thread starts and the test only changes its value.
const bool kDebugOutputExists = setenv("QK_DEBUG_OUTPUT", "", 0) == 0;

class Logger : public FioTempDirTest {};

TEST_F(Logger, WritesMessagesAsTheyAreThroughItsInterface) {
  CQkLogger* object = new CQkLogger();
  IQkLogger* log = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IQkLogger, reinterpret_cast<void**>(&log)), S_OK);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(log->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(unknown->Release(), 1u);
  void* other = &other;
  EXPECT_EQ(log->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(log->QueryInterface(IID_IQkLogger, nullptr), E_POINTER);

  // Nothing is written before Init, and the caller still hears S_OK.
  EXPECT_EQ(log->Write(CLog::LOG_INFO, u"early.cpp", 1, u"lost"), S_OK);
  const std::u16string path = Path("fio.log");
  ASSERT_EQ(log->Init(path.c_str(), CLog::LOG_ERROR | CLog::LOG_INFO | CLog::LOG_SOURCE, -1, 0x20), S_OK);
  EXPECT_EQ(log->Write(CLog::LOG_INFO, u"src\\qkfio.cpp", 42, u"100% %s %d kept"), S_OK);
  EXPECT_EQ(log->Write(CLog::LOG_WARNING, u"qkfio.cpp", 43, u"not in the mask"), S_OK);
  EXPECT_EQ(log->Write(CLog::LOG_ERROR, nullptr, 44, nullptr), S_OK);

  WCHAR name[8] = {u'x', u'y', 0};
  EXPECT_EQ(log->GetLogFileName(name, 0), S_OK);
  EXPECT_EQ(std::u16string(name), u"xy");
  EXPECT_EQ(log->GetLogFileName(name, 4), S_OK);
  EXPECT_EQ(std::u16string(name), path.substr(0, 3));
  WCHAR full[300];
  EXPECT_EQ(log->GetLogFileName(full, 300), S_OK);
  EXPECT_EQ(std::u16string(full), path);

  EXPECT_EQ(log->Shutdown(), S_OK);
  EXPECT_EQ(log->Write(CLog::LOG_INFO, u"late.cpp", 2, u"after shutdown"), S_OK);
  EXPECT_EQ(Read("fio.log"), "INFO      qkfio.cpp(  42): 100% %s %d kept\r\nERR                (  44): \r\n");
  EXPECT_EQ(log->Release(), 0u);
}

TEST_F(Logger, ReleaseClosesAnOpenLog) {
  IQkLogger* log = new CQkLogger();
  log->AddRef();
  const std::u16string path = Path("open.log");
  ASSERT_EQ(log->Init(path.c_str(), CLog::LOG_INFO, -1, 0), S_OK);
  EXPECT_EQ(log->Write(CLog::LOG_INFO, u"a.cpp", 1, u"one"), S_OK);
  EXPECT_EQ(log->Release(), 0u);
  EXPECT_EQ(Read("open.log"), "INFOone\r\n");
  EXPECT_EQ(log == nullptr, false);
  IQkLogger* second = new CQkLogger();
  second->AddRef();
  EXPECT_EQ(second->Init(nullptr, CLog::LOG_INFO, -1, 0), E_INVALIDARG);
  EXPECT_EQ(second->Release(), 0u);
}

TEST(FioFormat, LogLinesAreCutAndAlwaysEnded) {
  struct Case {
    DWORD size;
    std::u16string want;
    int length;
  } cases[] = {{64, u"open 7 of take.wav", 18}, {8, u"open 7 ", 7}, {1, u"", 0}};
  for (const Case& c : cases) {
    WCHAR buf[64];
    for (WCHAR& ch : buf) ch = u'#';
    EXPECT_EQ(QkFio_FormatLogLine(buf, c.size, u"open %d of %s", 7, u"take.wav"), c.length) << c.size;
    EXPECT_EQ(std::u16string(buf), c.want) << c.size;
    if (c.size < 64) {
      EXPECT_EQ(buf[c.size], u'#') << "wrote past the size";
    }
  }
  EXPECT_EQ(QkFio_FormatLogLine(nullptr, 10, u"x"), 0);
}

TEST(FioFormat, DebugTraceCarriesThePrefixAndStaysWithinItsLine) {
  setenv("QK_DEBUG_OUTPUT", "1", 1);
  testing::internal::CaptureStderr();
  QkFio_DebugTrace(u"loading %s (%d)", u"plug.dll", 3);
  QkFio_DebugTrace(u"%s", std::u16string(3000, u'z').c_str());
  const std::string out = testing::internal::GetCapturedStderr();
  setenv("QK_DEBUG_OUTPUT", "", 1);
  const std::string first = "[TARVO][FILEMNG] loading plug.dll (3)";
  ASSERT_EQ(out.substr(0, first.size()), first);
  const std::string second = out.substr(first.size());
  EXPECT_EQ(second, "[TARVO][FILEMNG] " + std::string(1023 - 17, 'z'));
}

}  // namespace
