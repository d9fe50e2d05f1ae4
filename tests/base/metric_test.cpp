// Settings store: key paths, value names, every value kind, clamping and defaults, deletion,
// and values that outlive the process that wrote them.
#include "base/qkmetric.h"

#include <cstring>
#include <string>
#include <vector>

#include "../common/child.h"
#include "base/qkresult.h"
#include "regutil_tempdir.h"

namespace {

const char16_t kApp[] = u"QkTestApp";
// The top byte is the major number and the next one the minor: 0x11 is 17 and 0x02 is 2.
const DWORD kVersion = 0x11020000;  // 17.2
// The full path that the store is expected to build from kApp and kVersion. It is spelled out so
// that the tests do not rely on the store's own path code.
const char16_t kKey[] = u"Software\\Quenlo Media\\QkTestApp\\17.2\\Metrics";

// Goes to the registry directly, past the store, so that the tests see the stored form itself. A
// value over 4096 bytes counts as a failure.
bool ReadRaw(LPCWSTR path, LPCWSTR name, DWORD* type, std::vector<BYTE>* data) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  BYTE buffer[4096];
  DWORD size = sizeof(buffer);
  LONG status = RegQueryValueExW(key, name, nullptr, type, buffer, &size);
  // Closed before the status is looked at, so both outcomes release the key.
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  data->assign(buffer, buffer + size);
  return true;
}

bool KeyExists(HKEY root, LPCWSTR path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The zero in the middle shows up code that would treat the block as text and stop there.
const BYTE kBlob[5] = {1, 2, 3, 0, 5};
const char16_t kList[] = u"one\0two\0";  // two texts and the final terminator: 9 characters

// Writes one value of every kind through the store.
int WriteAllKinds() {
  HQKMETRIC m = nullptr;
  if (QkMetric_Open(&m, kApp, kVersion, u"Kernel") != S_OK) return 1;
  // Each failed write adds one, so the child's exit code is 0 only if every value was stored.
  int failures = 0;
  // The negative id is deliberate: the sign is dropped, and the test reads the value back as both
  // 12 and -12.
  failures += QkSetMetric(m, -12, 0xDEADBEEF) != S_OK;
  failures += QkSetMetricUsingName(m, u"Named", 77) != S_OK;
  failures += QkSetMetricString(m, 3, u"Hello settings") != S_OK;
  failures += QkSetMetricBinary(m, 4, kBlob, sizeof(kBlob)) != S_OK;
  failures += QkSetMetricMultiString(m, 5, kList, 9) != S_OK;
  IStream* stream = nullptr;
  if (CreateStreamOnHGlobal(nullptr, TRUE, &stream) != S_OK) return 2;
  ULONG written = 0;
  stream->Write("stream bytes", 12, &written);
  // The stream's position is at its end after the Write, with no seek back, and still all 12 bytes
  // must be stored.
  failures += QkSetMetricStream(m, 6, stream) != S_OK;
  stream->Release();
  QkMetric_Close(m);
  return failures;
}

QK_TEST_CHILD(metric_write_all) { return WriteAllKinds(); }

class Metric : public RegistryTempTest {};

TEST_F(Metric, EveryKindSurvivesAProcessRestart) {
  // The writing is done in a child process, so nothing read below can come from state held in this
  // one.
  ASSERT_EQ(QkRunChild("metric_write_all", {}), 0);

  // The stored names and types, as another program reading the registry sees them.
  const std::u16string section = std::u16string(kKey) + u"\\Kernel";
  DWORD type = 0;
  std::vector<BYTE> raw;
  // A number's value name is the bare id, while the other kinds put a letter first: S for text, B
  // for blocks and Z for text lists. One id can thus hold several kinds side by side.
  ASSERT_TRUE(ReadRaw(section.c_str(), u"12", &type, &raw));
  EXPECT_EQ(type, REG_DWORD);
  ASSERT_TRUE(ReadRaw(section.c_str(), u"S3", &type, &raw));
  EXPECT_EQ(type, REG_SZ);
  // 14 characters and the terminator, at 2 bytes each, make 30 bytes.
  EXPECT_EQ(raw.size(), 30u);
  ASSERT_TRUE(ReadRaw(section.c_str(), u"B4", &type, &raw));
  EXPECT_EQ(type, REG_BINARY);
  ASSERT_TRUE(ReadRaw(section.c_str(), u"Z5", &type, &raw));
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(raw.size(), 18u);
  // A stream is stored as a block, so it shares the B names with QkSetMetricBinary: the same id
  // used for both would name the same value.
  ASSERT_TRUE(ReadRaw(section.c_str(), u"B6", &type, &raw));
  EXPECT_EQ(std::string(raw.begin(), raw.end()), "stream bytes");
  ASSERT_TRUE(ReadRaw(section.c_str(), u"Named", &type, &raw));

  HQKMETRIC m = nullptr;
  ASSERT_EQ(QkMetric_Open(&m, kApp, kVersion, u"Kernel"), S_OK);
  EXPECT_EQ(QkGetMetric(m, 12), 0xDEADBEEFu);
  EXPECT_EQ(QkGetMetric(m, -12), 0xDEADBEEFu);
  EXPECT_EQ(QkGetMetricUsingName(m, u"Named", 5), 77u);
  EXPECT_EQ(QkGetMetricUsingName(m, u"Unnamed", 5), 5u);

  WCHAR text[64];
  EXPECT_EQ(QkGetMetricStringEx(m, 3, text, 64, u"default", FALSE), 14);
  EXPECT_EQ(std::u16string(text), u"Hello settings");

  BYTE blob[8];
  // The fill makes it visible that the three bytes after the 5 stored ones are zeroed, not left
  // alone.
  memset(blob, 0xCC, sizeof(blob));
  EXPECT_EQ(QkGetMetricBinary(m, 4, blob, sizeof(blob)), 5u);
  EXPECT_EQ(memcmp(blob, kBlob, 5), 0);
  EXPECT_EQ(blob[5] | blob[6] | blob[7], 0);
  DWORD size = 0;
  // With no buffer the call only asks for the size. A buffer that is too small reports the size as
  // well, but with an error.
  EXPECT_EQ(QkGetMetricBinaryEx(m, 4, nullptr, 0, &size), S_OK);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(QkGetMetricBinaryEx(m, 4, blob, 4, &size), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(QkGetMetricBinary(m, 4, blob, 4), 0u);  // too small: zero-filled, nothing read
  EXPECT_EQ(blob[0] | blob[1] | blob[2] | blob[3], 0);
  // A missing value is S_FALSE with size 0, which a caller that tests only SUCCEEDED would take
  // for a hit.
  EXPECT_EQ(QkGetMetricBinaryEx(m, 40, blob, 8, &size), S_FALSE);
  EXPECT_EQ(size, 0u);

  WCHAR list[32];
  // The count leaves out the final terminator: "one" and "two" with a terminator each give 8. The
  // comparison below covers all 9 characters.
  EXPECT_EQ(QkGetMetricMultiStringEx(m, 5, list, 32, nullptr, FALSE), 8);
  EXPECT_EQ(memcmp(list, kList, 9 * 2), 0);

  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  EXPECT_EQ(QkGetMetricStream(m, 6, stream), S_OK);
  HGLOBAL block = nullptr;
  GetHGlobalFromStream(stream, &block);
  // The global block may be larger than the stream's content, so only a lower bound is checked.
  ASSERT_GE(GlobalSize(block), 12u);
  EXPECT_EQ(memcmp(GlobalLock(block), "stream bytes", 12), 0);
  GlobalUnlock(block);
  EXPECT_EQ(QkGetMetricStream(m, 60, stream), E_UNEXPECTED);
  stream->Release();

  EXPECT_EQ(QkDoesMetricExist(m, 3, REG_SZ), S_OK);
  // The type is part of the question: id 3 exists as text but not as a number.
  EXPECT_EQ(QkDoesMetricExist(m, 3, REG_DWORD), S_FALSE);
  EXPECT_EQ(QkDeleteMetric(m, 3, REG_SZ), S_OK);
  // The second deletion finds nothing and fails, so callers can tell it from a real removal.
  EXPECT_EQ(QkDeleteMetric(m, 3, REG_SZ), E_FAIL);
  EXPECT_EQ(QkDoesMetricExist(m, 3, REG_SZ), S_FALSE);
  EXPECT_EQ(QkDeleteMetricUsingName(m, u"Named", REG_DWORD), S_OK);
  QkMetric_Close(m);
}

TEST_F(Metric, KeyPathsFollowTheVersion) {
  HQKMETRIC m = nullptr;
  // With no section name the handle stands for the Metrics key itself.
  ASSERT_EQ(QkMetric_Open(&m, kApp, 0x11000000, nullptr), S_OK);
  QkSetMetric(m, 1, 1);
  QkMetric_Close(m);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Quenlo Media\\QkTestApp\\17.0\\Metrics"));

  // The major number is 0 here, so the path has no version part at all, although the minor byte is
  // 0xFF.
  ASSERT_EQ(QkMetric_Open(&m, kApp, 0x00FF0000, nullptr), S_OK);
  QkMetric_Close(m);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Quenlo Media\\QkTestApp\\Metrics"));

  ASSERT_EQ(QkMetric_OpenRegHiveAndVersion(&m, u"Other", 0x02050000, u"Maker", u"Sec"), S_OK);
  QkMetric_Close(m);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Maker\\Other\\2.5\\Metrics\\Sec"));

  // A sub-key is a sibling section under the same Metrics key.
  HQKMETRIC kernel = nullptr, audio = nullptr;
  ASSERT_EQ(QkMetric_Open(&kernel, kApp, kVersion, u"Kernel"), S_OK);
  // The new section is placed beside the handle's own: opening Audio from Kernel gives
  // Metrics\\Audio and not Metrics\\Kernel\\Audio.
  ASSERT_EQ(QkMetric_OpenSubKey(&audio, kernel, u"Audio"), S_OK);
  QkSetMetric(audio, 9, 9);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, (std::u16string(kKey) + u"\\Audio").c_str()));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, (std::u16string(kKey) + u"\\Kernel\\Audio").c_str()));
  QkMetric_Close(audio);
  // audio still holds the closed handle at this point, so the null check below proves that a
  // failed open clears its output.
  EXPECT_EQ(QkMetric_OpenSubKey(&audio, nullptr, u"Audio"), E_FAIL);
  EXPECT_EQ(audio, nullptr);

  EXPECT_EQ(QkMetric_CloseAndDeleteKey(kernel), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, (std::u16string(kKey) + u"\\Kernel").c_str()));
  EXPECT_EQ(QkMetric_CloseAndDeleteKey(nullptr), E_FAIL);

  // The deletions widen step by step: first a single section, with the Metrics key left in place,
  // then everything under 17.2 while 17.0 stays, then 17.0 too.
  EXPECT_EQ(QkMetric_DeleteKey(kApp, kVersion, u"Audio"), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, (std::u16string(kKey) + u"\\Audio").c_str()));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kKey));
  EXPECT_EQ(QkMetric_DeleteUserMetrics(kApp, kVersion), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Quenlo Media\\QkTestApp\\17.2"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Quenlo Media\\QkTestApp\\17.0"));
  EXPECT_EQ(QkMetric_DeleteAll(kApp, 0x11000000), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Quenlo Media\\QkTestApp\\17.0"));
}

// A key path that does not fit a handle is refused, never cut: a cut path names another key, and
// deleting it could remove the whole application's settings.
TEST_F(Metric, TooLongKeyPathsAreRefused) {
  const std::u16string longApp(300, u'A');
  // Starts as a non-null dummy to show that a refused open sets the handle to null.
  HQKMETRIC m = reinterpret_cast<HQKMETRIC>(1);
  EXPECT_EQ(QkMetric_Open(&m, longApp.c_str(), kVersion, u"Kernel"), HRESULT(0x800700CEu));
  EXPECT_EQ(m, nullptr);
  // Cut right after the application name, the path would name the application's own key.
  const std::u16string app(MAX_PATH - 1 - lstrlenW(u"Software\\Quenlo Media\\"), u'B');
  // Another application's settings under the same parent key. They must still be there after the
  // refused deletions below.
  ASSERT_EQ(QkMetric_OpenRegHiveAndVersion(&m, u"Keep", kVersion, u"Quenlo Media", u"Data"), S_OK);
  QkSetMetric(m, 1, 1);
  QkMetric_Close(m);
  // app has 260 - 1 - 22 = 237 characters, so the path up to its end takes 259 and, with a
  // terminator, exactly fills a MAX_PATH buffer. Cutting there would drop the version and the
  // section.
  EXPECT_EQ(QkMetric_DeleteKey(app.c_str(), kVersion, u"Kernel"), HRESULT(0x800700CEu));
  EXPECT_EQ(QkMetric_DeleteUserMetrics(app.c_str(), kVersion), HRESULT(0x800700CEu));
  EXPECT_EQ(QkMetric_DeleteAll(longApp.c_str(), kVersion), HRESULT(0x800700CEu));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Quenlo Media\\Keep\\17.2\\Metrics\\Data"));

  // A section that does not fit after the key path, at the limit and past it.
  const std::u16string base = u"Software\\Quenlo Media\\Limit";
  // base has 27 characters, so fits gets 232 and the joined path, with its backslash, comes to
  // exactly 260. One more character is refused.
  const std::u16string fits(MAX_PATH - base.size() - 1, u'S');
  ASSERT_EQ(QkMetric_OpenAppVersion(&m, base.c_str(), fits.c_str()), S_OK);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, (base + u"\\" + fits).c_str()));
  QkMetric_Close(m);
  EXPECT_EQ(QkMetric_OpenAppVersion(&m, base.c_str(), (fits + u"S").c_str()), HRESULT(0x800700CEu));
  EXPECT_EQ(m, nullptr);
}

TEST_F(Metric, ClampedAndDefaultReads) {
  HQKMETRIC m = nullptr;
  ASSERT_EQ(QkMetric_Open(&m, kApp, kVersion, nullptr), S_OK);
  // The arguments after the id are minimum, maximum and default. Nothing is stored yet, and the
  // default is clamped as well: 20 becomes 10, and -3 becomes 1.
  EXPECT_EQ(QkGetMetricEx(m, 1, 1, 10, 20), 10);
  EXPECT_EQ(QkGetMetricEx(m, 1, 1, 10, -3), 1);
  // Equal bounds switch clamping off, so the default 20 comes back as it is, and so does the
  // stored 0 further down.
  EXPECT_EQ(QkGetMetricEx(m, 1, 5, 5, 20), 20);
  QkSetMetric(m, 1, 0);
  EXPECT_EQ(QkGetMetricEx(m, 1, 1, 10, 20), 1);
  EXPECT_EQ(QkGetMetricEx(m, 1, 5, 5, 20), 0);
  QkSetMetric(m, 1, (DWORD)-7);
  // The store keeps 32 bits without a sign; this read takes them as signed, so -7 survives the
  // round trip.
  EXPECT_EQ(QkGetMetricEx(m, 1, -10, 10, 0), -7);
  EXPECT_EQ(QkGetMetricBool(m, 1, FALSE), TRUE);
  // Id 2 is not stored, and even the default is reduced to a plain truth value: 5 comes back as
  // TRUE.
  EXPECT_EQ(QkGetMetricBool(m, 2, 5), TRUE);
  EXPECT_EQ(QkGetMetricBool(m, 2, FALSE), FALSE);

  // Texts: a stored empty text, a default, a type mismatch, a value too long for the buffer.
  QkSetMetricString(m, 3, u"");
  WCHAR text[8];
  // The last argument decides whether a stored empty text counts as a value: TRUE returns it,
  // FALSE falls back to the default.
  EXPECT_EQ(QkGetMetricStringEx(m, 3, text, 8, u"dflt", TRUE), 0);
  EXPECT_EQ(text[0], 0);
  EXPECT_EQ(QkGetMetricStringEx(m, 3, text, 8, u"dflt", FALSE), 4);
  EXPECT_EQ(std::u16string(text), u"dflt");
  // Id 1 is stored only as a number. A text read does not find it, and without a default the
  // result is empty.
  EXPECT_EQ(QkGetMetricStringEx(m, 1, text, 8, nullptr, FALSE), 0);
  QkSetMetricString(m, 4, u"much too long");
  // The stored text does not fit into 8 characters, so the default is used instead of a cut value.
  // The default itself is cut, to 7 characters and the terminator.
  EXPECT_EQ(QkGetMetricStringEx(m, 4, text, 8, u"a default text", FALSE), 7);
  EXPECT_EQ(std::u16string(text), u"a defau");

  // Typed reads by the bare number.
  DWORD value = 0, size = 0;
  EXPECT_EQ(QkGetMetricAny(m, 1, REG_DWORD, &value, 4, &size), S_OK);
  EXPECT_EQ(value, (DWORD)-7);
  EXPECT_EQ(QkGetMetricAny(m, 1, REG_SZ, &value, 4, &size), QK_E_NOTFOUND);
  HKEY key = nullptr;
  RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_WRITE, &key);
  // Written past the store: 8 bytes are four characters without a terminator, something that
  // another program could leave in the registry.
  RegSetValueExW(key, u"20", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"abcd"), 8);  // unterminated
  RegCloseKey(key);
  WCHAR any[8] = {};
  EXPECT_EQ(QkGetMetricAny(m, 20, REG_SZ, any, 16, &size), S_OK);
  EXPECT_EQ(std::u16string(any), u"abcd");
  // The 8 bytes of text would fit, but not the terminator that the read adds. The size asked for
  // is 8 + 2 = 10, and the text is cut to three characters to make room for it.
  EXPECT_EQ(QkGetMetricAny(m, 20, REG_SZ, any, 8, &size), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::u16string(any), u"abc");
  // Here the stored data itself is larger than the buffer, and the size reported is the stored 8
  // bytes, without the terminator.
  EXPECT_EQ(QkGetMetricAny(m, 20, REG_SZ, any, 6, &size), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(size, 8u);

  // Stream limits.
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  // An empty stream is refused, as is one of 2049 bytes below, and the refused write must leave no
  // value behind.
  EXPECT_EQ(QkSetMetricStream(m, 7, stream), E_UNEXPECTED);
  std::vector<BYTE> big(2049, 0x5A);
  ULONG written = 0;
  stream->Write(big.data(), (ULONG)big.size(), &written);
  EXPECT_EQ(QkSetMetricStream(m, 7, stream), E_INVALIDARG);
  EXPECT_EQ(QkDoesMetricExist(m, 7, REG_BINARY), S_FALSE);
  EXPECT_EQ(QkSetMetricStream(m, 7, nullptr), E_POINTER);
  stream->Release();
  QkMetric_Close(m);
}

TEST_F(Metric, NamesAndMissingHandles) {
  WCHAR name[16];
  const struct {
    int id;
    DWORD type;
    const char16_t* expected;
  } cases[] = {{7, REG_DWORD, u"D7"}, {-7, REG_SZ, u"S7"}, {3, REG_BINARY, u"B3"}, {3, REG_MULTI_SZ, u"Z3"}, {3, 0, u"Z3"}};
  // The sign is dropped from the name, and type 0 gets the letter Z. The function gives a number
  // the letter D, whereas QkSetMetric stores it under the bare id.
  for (const auto& c : cases) {
    EXPECT_EQ(QkMetricGetName(c.id, c.type, name), (int)std::char_traits<char16_t>::length(c.expected));
    EXPECT_EQ(std::u16string(name), c.expected);
  }

  // The kernel's own handle is not open in this test program: reads give defaults, writes fail.
  EXPECT_EQ(QkGetMetric(QK_METRIC_KERNEL, 1), 0u);
  EXPECT_EQ(QkGetMetricEx(QK_METRIC_KERNEL, 1, 0, 10, 42), 42);
  EXPECT_EQ(QkSetMetric(QK_METRIC_KERNEL, 1, 1), E_FAIL);
  EXPECT_EQ(QkSetMetricString(QK_METRIC_KERNEL, 1, u"x"), E_FAIL);
  EXPECT_EQ(QkDoesMetricExist(nullptr, 1, REG_DWORD), S_FALSE);
  EXPECT_EQ(QkDeleteMetric(nullptr, 1, REG_DWORD), S_FALSE);
  DWORD size = 1;
  EXPECT_EQ(QkGetMetricBinaryEx(nullptr, 1, nullptr, 0, &size), QK_E_NOTFOUND);
  EXPECT_EQ(QkGetMetricBinaryEx(nullptr, 1, nullptr, 0, nullptr), E_INVALIDARG);
  // One variable serves as both value buffer and size output, since the call is expected to fail
  // for want of a handle.
  EXPECT_EQ(QkGetMetricAny(nullptr, 1, REG_DWORD, &size, 4, &size), E_UNEXPECTED);

  // While the kernel handle is open, -1 reads and writes through it, except the block writers.
  HQKMETRIC own = nullptr;
  ASSERT_EQ(QkMetric_Open(&own, u"Kernel", 0, nullptr), S_OK);
  qkmetric::SetKernelHandle(own);
  EXPECT_EQ(QkSetMetric(QK_METRIC_KERNEL, 1, 5), S_OK);
  // Reading through own shows that the write by way of the kernel constant reached the same key.
  EXPECT_EQ(QkGetMetric(own, 1), 5u);
  EXPECT_EQ(QkSetMetricBinary(QK_METRIC_KERNEL, 2, "x", 1), E_FAIL);
  // Closing the handle must also clear the registered kernel handle, or later calls with the
  // constant would use a closed one.
  QkMetric_Close(own);
  EXPECT_EQ(qkmetric::KernelHandle(), nullptr);
}

}  // namespace
