// The archive class: the records of an empty archive as python3 reads them, archives written by
// python3 (with its zlib's CRC-32 values) read through every query, opening and closing in each
// mode through the temporary file, comments, name patterns, and the progress object's pause and
// cancel from another thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "data/qkarchive.h"
#include "data_test_util.h"

namespace fs = std::filesystem;
using qktest::Narrow;
using qktest::Wide;

namespace {

// Shell command prefix for the helper script. Callers append a subcommand (archive or endrecord),
// the path in single quotes, so it must contain none itself, and for archive an optional stub size
// in bytes.
const std::string kArchiveTools = std::string("/usr/bin/python3 ") + QK_TEST_DATA_DIR + "/data/ziptools.py";

// Parses the script's key=value lines. The split is at the first '=', so a value may contain more
// of them, and lines without one are skipped. Looking up an absent key with [] gives an empty
// string, so the comparison in a test fails instead of throwing.
std::map<std::string, std::string> EndRecord(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream lines(qktest::Run(kArchiveTools + " endrecord '" + path + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A python3 one-liner's output.
std::string Py(const std::string& code) { return qktest::Run("/usr/bin/python3 -c \"" + code + "\""); }

// Records what the archive reports.
struct ArchiveRecorder : CQkArchiveProgress {
  std::vector<std::pair<DWORD, std::u16string>> errors;
  std::vector<DWORD> notes;
  LONG OnError(DWORD code) override {
    // The pair takes its own copy of the item name, since the next operation may overwrite
    // m_itemName. For failures of the archive itself this text is the name of the operation, such
    // as "open read".
    errors.push_back({code, m_itemName});
    return 0;
  }
  LONG OnNotify(DWORD code) override {
    notes.push_back(code);
    return 0;
  }
};

TEST(Archive, EmptyArchiveIsOneEndRecord) {
  qktest::TempDir d;
  const std::string path = d.path + "/empty.qka";
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(path).c_str(), QKARCHIVE_MODE_CREATE, nullptr), S_OK);
  EXPECT_FALSE(fs::exists(path)) << "nothing under the final name before Close";
  EXPECT_EQ(a.Close(), S_OK);
  auto end = EndRecord(path);
  EXPECT_EQ(end["size"], "56");
  EXPECT_EQ(end["at"], "0");
  EXPECT_EQ(end["signature"], std::to_string(QKARCHIVE_END_SIGNATURE));
  EXPECT_EQ(end["volumes"], "1");
  EXPECT_EQ(end["entries"], "0");
  EXPECT_EQ(end["entries2"], "0");
  EXPECT_EQ(end["dirsize"], "0");
  EXPECT_EQ(end["diroffset"], "0");
  EXPECT_EQ(end["stubsize"], "0");
  EXPECT_EQ(end["commentlength"], "0");
  EXPECT_EQ(fs::directory_iterator(d.path)->path().filename(), "empty.qka");  // no temporary file left
  // With a comment: the record and the comment's UTF-16 characters.
  ASSERT_EQ(a.Open(Wide(path).c_str(), QKARCHIVE_MODE_CREATE, nullptr), S_OK);
  a.AddVolumeComment(u"Caf\u00e9 notes");
  EXPECT_EQ(a.Close(), S_OK);
  end = EndRecord(path);
  // The fixed record is 56 bytes and the comment has 10 UTF-16 characters of 2 bytes each, so the
  // file is 76 bytes, which GetArchiveSize reports below.
  EXPECT_EQ(end["size"], std::to_string(56 + 2 * 10));
  EXPECT_EQ(end["comment"], "Caf\u00e9 notes");
  ASSERT_EQ(a.Open(Wide(path).c_str(), QKARCHIVE_MODE_READ, nullptr), S_OK);
  EXPECT_EQ(a.GetArchiveCount(), 0);
  EXPECT_EQ(a.GetArchiveSize(), 76);
  WCHAR name[8] = u"x";
  EXPECT_EQ(a.GetEntryName(0, name, 8), 0);
  EXPECT_EQ(a.Close(), S_OK);
}

// Queries signal success differently by key: an index lookup that succeeds returns S_FALSE, a name
// lookup S_OK. A name that isn't found also returns S_FALSE, so callers must know which overload
// they used to interpret the result.
TEST(Archive, PythonWrittenArchiveThroughEveryQuery) {
  qktest::TempDir d;
  const std::string path = d.path + "/p.qka";
  qktest::Run(kArchiveTools + " archive '" + path + "'");
  ArchiveRecorder r;
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(path).c_str(), QKARCHIVE_MODE_READ, &r), S_OK);
  EXPECT_EQ(a.GetArchiveCount(), 3);
  EXPECT_EQ(a.GetArchiveSize(), LONGLONG(fs::file_size(path)));
  // Filled beforehand so that the check after the failing call proves the buffer is emptied when
  // the index is out of range.
  WCHAR name[64] = u"junk";
  EXPECT_EQ(a.GetEntryName(-1, name, 64), 0);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(a.GetEntryName(3, name, 64), 0);
  EXPECT_EQ(a.GetEntryName(1, name, 64), S_FALSE);
  EXPECT_EQ(std::u16string(name), u"data\\numbers.bin");
  // Room for 5 characters means 4 and the terminator: the name is cut to "data" and the call still
  // reports success. GetVolumeComment below refuses a short buffer instead.
  EXPECT_EQ(a.GetEntryName(1, name, 5), S_FALSE);
  EXPECT_EQ(std::u16string(name), u"data");
  // The CRC-32 values are python's zlib.crc32 of the data.
  const std::string crcs = Py("import zlib; print(zlib.crc32(b'read me\\r\\n' * 10), zlib.crc32(bytes(range(256)) * 40))");
  DWORD crc0 = 0, crc1 = 0, method = 9, attributes = 0;
  EXPECT_EQ(a.GetEntryCRC32(0, &crc0), S_FALSE);
  EXPECT_EQ(a.GetEntryCRC32(u"DATA\\NUMBERS.BIN", &crc1), S_OK);
  // print puts a space between its two values and a newline after them, so the expected text is
  // built the same way.
  EXPECT_EQ(std::to_string(crc0) + " " + std::to_string(crc1) + "\n", crcs);
  LONGLONG size = 0, packed = 0;
  EXPECT_EQ(a.GetEntryUncompressedSize(1, &size), S_FALSE);
  EXPECT_EQ(size, 10240);
  EXPECT_EQ(a.GetEntryCompressedSize(1, &packed), S_FALSE);
  EXPECT_LT(packed, size);
  EXPECT_EQ(a.GetEntryCompressionType(u"data\\numbers.bin", &method), S_OK);
  EXPECT_EQ(method, QKARCHIVE_METHOD_DEFLATE);
  EXPECT_EQ(a.GetEntryFileAttributes(2, &attributes), S_FALSE);
  EXPECT_EQ(attributes, FILE_ATTRIBUTE_DIRECTORY);
  FILETIME ft = {};
  EXPECT_EQ(a.GetEntryFileTime(2, &ft), S_FALSE);
  // The high half must be widened before the shift, because a DWORD has only 32 bits.
  EXPECT_EQ((ULONGLONG(ft.dwHighDateTime) << 32 | ft.dwLowDateTime), 132000000020000000ull);
  EXPECT_EQ(a.GetEntryCRC32(u"nothing", &crc0), S_FALSE);
  EXPECT_EQ(a.IsEntryInArchive(u"README.TXT"), 1);
  // The whole name has to match apart from case; a leading part such as "readme" isn't enough.
  EXPECT_EQ(a.IsEntryInArchive(u"readme"), 0);
  WCHAR comment[64];
  EXPECT_EQ(a.GetVolumeComment(comment, 64), S_OK);
  EXPECT_EQ(std::u16string(comment), u"Archive comment");
  EXPECT_EQ(a.GetVolumeComment(comment, 4), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(a.GetVolumeComment(nullptr, 64), QK_E_BUFFERTOOSMALL);
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors.back().first, QKARCHIVE_ERR_BUFFER);
  EXPECT_EQ(r.errors.back().second, u"GetVolumeComment");
  // The refused second Open leaves the first one in place, so the Close that follows still
  // succeeds.
  EXPECT_EQ(a.Open(Wide(path).c_str(), QKARCHIVE_MODE_READ, &r), E_FAIL);  // Close must come between
  EXPECT_EQ(a.Close(), S_OK);
  EXPECT_EQ(a.GetArchiveSize(), -1);
  EXPECT_EQ(a.GetVolumeComment(comment, 64), E_FAIL);
  EXPECT_EQ(a.GetEntryCRC32(u"readme.txt", &crc0), E_FAIL);
}

// One object goes through all the failures: a failed Open leaves it closed and ready for the next
// attempt. A missing file gives a different code in read mode than in append mode.
TEST(Archive, OpeningFailures) {
  qktest::TempDir d;
  ArchiveRecorder r;
  CArchive2 a;
  EXPECT_EQ(a.Open(Wide(d.path + "/none.qka").c_str(), QKARCHIVE_MODE_READ, &r), QK_E_FILEEXISTS);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].first, QKARCHIVE_ERR_MISSING);
  EXPECT_EQ(r.errors[0].second, u"open read");
  EXPECT_EQ(a.Open(Wide(d.path + "/none.qka").c_str(), QKARCHIVE_MODE_APPEND, &r), QK_E_FILECREATE);
  EXPECT_EQ(r.errors.back().second, u"Open Append");
  EXPECT_EQ(a.Open(Wide(d.path + "/none.qka").c_str(), 6, &r), E_NOTIMPL);
  EXPECT_EQ(r.errors.back().second, u"Open Main");
  // An end record followed by 40,000 bytes lies outside the search.
  const std::string path = d.path + "/p.qka";
  qktest::Run(kArchiveTools + " archive '" + path + "'");
  const std::string good = qktest::ReadFile(path);
  qktest::WriteFile(path, good + std::string(40000, 'x'));
  EXPECT_EQ(a.Open(Wide(path).c_str(), QKARCHIVE_MODE_READ, &r), QK_E_NOTANARCHIVE);
  EXPECT_EQ(r.errors.back().first, QKARCHIVE_ERR_NOTANARCHIVE);
  // With 30,000 bytes behind it the end record is still found, so the limit of the backward search
  // lies between the two lengths.
  qktest::WriteFile(path, good + std::string(30000, 'x'));
  EXPECT_EQ(a.Open(Wide(path).c_str(), QKARCHIVE_MODE_READ, &r), S_OK);
  EXPECT_EQ(a.GetArchiveCount(), 3);
  EXPECT_EQ(a.Close(), S_OK);
  qktest::WriteFile(path, "tiny");
  // Four bytes can't hold the 56-byte end record. Delete mode works through a temporary file, so
  // the failure must also leave none behind.
  EXPECT_EQ(a.Open(Wide(path).c_str(), QKARCHIVE_MODE_DELETE, &r), QK_E_NOTANARCHIVE);
  EXPECT_EQ(fs::exists(d.path + "/~p.qka"), false);
  EXPECT_EQ(a.Close(), E_FAIL);
}

TEST(Archive, AppendingOrDeletingNothingLeavesTheArchiveAlone) {
  qktest::TempDir d;
  const std::string path = d.path + "/p.qka";
  qktest::Run(kArchiveTools + " archive '" + path + "' 700000");  // with a stub in front
  const std::string before = qktest::ReadFile(path);
  for (int mode : {QKARCHIVE_MODE_APPEND, QKARCHIVE_MODE_DELETE}) {
    ArchiveRecorder r;
    CArchive2 a;
    ASSERT_EQ(a.Open(Wide(path).c_str(), mode, &r), S_OK);
    EXPECT_TRUE(fs::exists(d.path + "/~p.qka"));
    // While opening, both modes copy the bytes in front of the first entry to the temporary file
    // and count them in m_done.
    EXPECT_EQ(r.m_done, 700000);  // the stub went to the output
    EXPECT_EQ(a.GetArchiveCount(), 3);
    // S_FALSE tells that nothing was changed: the temporary file is dropped and the original stays
    // byte for byte as it was.
    EXPECT_EQ(a.Close(), S_FALSE);
    EXPECT_EQ(qktest::ReadFile(path), before);
    EXPECT_FALSE(fs::exists(d.path + "/~p.qka"));
  }
}

TEST(Archive, AnnotateReplacesTheCommentThroughATemporaryFile) {
  qktest::TempDir d;
  const std::string path = d.path + "/p.qka";
  qktest::Run(kArchiveTools + " archive '" + path + "'");
  const size_t size = fs::file_size(path);
  CArchive2 a;
  ASSERT_EQ(a.Annotate(Wide(path).c_str(), u"New"), S_OK);
  auto end = EndRecord(path);
  EXPECT_EQ(end["comment"], "New");
  EXPECT_EQ(end["entries"], "3");
  // The old comment "Archive comment" has 15 characters and "New" has 3, so the file shrinks by 2
  // * 12 = 24 bytes.
  EXPECT_EQ(std::stoul(end["size"]), size - 2 * (15 - 3)) << "no bytes of the old comment stay behind";
  ASSERT_EQ(a.Open(Wide(path).c_str(), QKARCHIVE_MODE_READ, nullptr), S_OK);
  LONGLONG n = 0;
  EXPECT_EQ(a.GetEntryUncompressedSize(u"readme.txt", &n), S_OK);
  EXPECT_EQ(n, 90);
  EXPECT_EQ(a.Annotate(Wide(path).c_str(), u"Again"), E_FAIL);  // not while open
  EXPECT_EQ(a.Close(), S_OK);
  EXPECT_EQ(a.Annotate(Wide(d.path + "/none").c_str(), u"x"), QK_E_FILECREATE);
  // Only p.qka is left: neither the successful nor the failed calls leave a temporary file, and
  // annotating a missing archive doesn't create it.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}

TEST(Archive, NamePatterns) {
  // Case is ignored throughout. A star counts as a wildcard only at the start or end, so "a*b"
  // matches just that literal name. A pattern without a path is also tried on the last path
  // component: "rea*" finds "docs\readme", while "b.txt" doesn't find "a\bb.txt", because the
  // component must match in full. "*.*" takes names without a dot too.
  const struct {
    const char16_t* pattern;
    const char16_t* name;
    bool match;
  } rows[] = {
      {u"*.*", u"any\\thing", true},       {u"*.txt", u"a\\b.TXT", true},     {u"*.txt", u"a\\b.txt.bak", false},
      {u"rea*", u"README.md", true},       {u"rea*", u"docs\\readme", true},   {u"rea*", u"docs\\x", false},
      {u"a*b", u"a*b", true},              {u"a*b", u"axb", false},            {u"B.TXT", u"a\\b.txt", true},
      {u"a\\b.txt", u"A\\B.TXT", true},    {u"b.txt", u"a\\bb.txt", false},    {u"*x", u"c:x", true},
  };
  for (auto& r : rows)
    EXPECT_EQ(qk::ArchivePatternMatches(r.pattern, r.name), r.match) << Narrow(r.pattern) << " " << Narrow(r.name);
  EXPECT_TRUE(qk::IsExactArchivePattern(u"a.txt"));
  EXPECT_FALSE(qk::IsExactArchivePattern(u"*.txt"));
  EXPECT_FALSE(qk::IsExactArchivePattern(u"a*"));
}

TEST(ArchiveProgress, BaseOperations) {
  CQkArchiveProgress p(42);
  EXPECT_EQ(p.m_userValue, 42u);
  EXPECT_NE(p.m_hSemaphore, nullptr);
  p.AddBytes(100);
  // BeginItem sets the count to its second argument and drops the 100 bytes added before; adding
  // would have given 160.
  EXPECT_EQ(p.BeginItem(u"item", 60), 0);
  EXPECT_EQ(p.m_done, 60);
  EXPECT_EQ(std::u16string(p.m_itemName), u"item");
  std::u16string longName(400, u'n');
  p.SetItemName(longName.c_str());
  // Long names are cut to 259 characters plus the terminator.
  EXPECT_EQ(qkwcslen(p.m_itemName), 259u);
  p.m_status = 7;
  // Reading a status also clears it, so a value is delivered once and the second call returns 0.
  EXPECT_EQ(p.CheckStatus(), 7);
  EXPECT_EQ(p.CheckStatus(), 0);
  // Each object pauses on a semaphore of its own: releasing one resumes no other.
  CQkArchiveProgress other;
  EXPECT_NE(other.m_hSemaphore, p.m_hSemaphore);
  ReleaseSemaphore(p.m_hSemaphore, 1, nullptr);
  EXPECT_EQ(WaitForSingleObject(other.m_hSemaphore, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(p.m_hSemaphore, 0), WAIT_OBJECT_0);
  // Reset sets the member to null, so the old handle is kept here and closed by the test at the
  // end.
  HANDLE h = p.m_hSemaphore;
  p.Reset();
  EXPECT_EQ(p.m_hSemaphore, nullptr);
  p.OpenSemaphore();
  EXPECT_NE(p.m_hSemaphore, nullptr);
  CloseHandle(h);
}

// Pauses at the first block of a copy: announces the block, then the archive waits in
// CheckStatus until the test thread decides.
struct Pausing : CQkArchiveProgress {
  // A manual-reset event, initially unset: once the first block sets it, it stays set, and later
  // blocks setting it again change nothing.
  HANDLE firstBlock = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Pausing() override { CloseHandle(firstBlock); }
  LONG AddBytes(LONGLONG n) override {
    // The count is raised before the event is set, so the waiting thread sees m_done with the
    // block included.
    CQkArchiveProgress::AddBytes(n);
    SetEvent(firstBlock);
    return 0;
  }
};

TEST(ArchiveProgress, PauseResumeAndCancelFromAnotherThread) {
  qktest::TempDir d;
  const std::string path = d.path + "/p.qka";
  qktest::Run(kArchiveTools + " archive '" + path + "' 1000000");  // the stub is copied in four blocks
  // Both rounds use the same file, which works because the resumed round appends nothing and
  // leaves the archive unchanged.
  for (LONG decision : {LONG(0), LONG(QK_E_CANCELLED)}) {
    Pausing p;
    // Set before the worker starts, so that the copy stops at its first status check.
    p.m_status = QKARCHIVE_STATUS_PAUSE;
    CArchive2 a;
    LONG result = 1;
    std::thread worker([&] { result = a.Open(Wide(path).c_str(), QKARCHIVE_MODE_APPEND, &p); });
    ASSERT_EQ(WaitForSingleObject(p.firstBlock, 10000), WAIT_OBJECT_0);
    // The blocks are 262,144 bytes: three full ones make 786,432 and the fourth carries the
    // remaining 213,568.
    EXPECT_EQ(p.m_done, 262144);
    // The decision has to be stored before the semaphore is released, because the worker acts on
    // the status once it wakes. A release that comes before the wait isn't lost, since the
    // semaphore keeps its count.
    p.m_status = decision;
    ReleaseSemaphore(p.m_hSemaphore, 1, nullptr);
    // result and the final m_done may be read only after the join, when the worker has finished
    // writing them.
    worker.join();
    if (decision == 0) {
      EXPECT_EQ(result, S_OK);
      EXPECT_EQ(p.m_done, 1000000);
      EXPECT_EQ(a.Close(), S_FALSE);
    } else {
      // The cancel code stored in the status comes back as the result of Open. No further block is
      // copied, and the partial temporary file is removed without a Close.
      EXPECT_EQ(result, QK_E_CANCELLED);
      EXPECT_EQ(p.m_done, 262144);
      EXPECT_FALSE(fs::exists(d.path + "/~p.qka"));
    }
  }
}

}  // namespace
