// The archive class at work: adding trees, files and wildcards (read back by an independent
// python3 reader with its own zlib), appending and deleting, extracting (python-written archives,
// damaged entries, names that leave the folder, flat extraction and its question), the FAT file
// limit, symbolic links in trees, self-extracting files and multi-volume archives, and a merge
// killed between its steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "data/qkarchive.h"
#include "data_test_util.h"

namespace fs = std::filesystem;
using qktest::ReadFile;

using qktest::Wide;
using qktest::WriteFile;

namespace {

// Start of each command for the python3 reader. It ends without a blank, so callers append " list
// '", " named '" and the like with a leading one.
const std::string kTools = std::string("/usr/bin/python3 ") + QK_TEST_DATA_DIR + "/data/ziptools.py";

// The defaults match no real entry. PyMap's users look names up with operator[], which inserts a
// default for a missing name, and the method of -1, the empty sha1 and the false crcOk then fail
// the test's comparisons.
struct PyEntry {
  int method = -1;
  long long size = -1;
  unsigned attributes = 0;
  bool crcOk = false;
  std::string sha1;
};

// The entries of an archive as the python3 reader sees them, in directory order.
std::vector<std::pair<std::string, PyEntry>> PyList(const std::string& path) {
  // Each output line is name|method|size|attributes|crc|sha1. Attributes are read as decimal, and
  // a field that isn't a number makes std::stoi throw, which GoogleTest reports as a failure of
  // the test.
  std::vector<std::pair<std::string, PyEntry>> out;
  std::istringstream lines(qktest::Run(kTools + " list '" + path + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string part; std::getline(fields, part, '|');) f.push_back(part);
    // A line of another shape, such as an error message, is kept under its own text in angle
    // brackets, so that it upsets the entry counts and crcOk checks instead of vanishing. An empty
    // last field also lands here, since getline yields no part after a final '|'.
    if (f.size() != 6) {
      out.push_back({"<" + line + ">", {}});
      continue;
    }
    out.push_back({f[0], {std::stoi(f[1]), std::stoll(f[2]), unsigned(std::stoul(f[3])), f[4] == "1", f[5]}});
  }
  return out;
}

// Sorted by name, so the directory order is lost, and of two entries with one name the later
// stays. Tests that check order or duplicates use PyList.
std::map<std::string, PyEntry> PyMap(const std::string& path) {
  std::map<std::string, PyEntry> m;
  for (auto& [name, e] : PyList(path)) m[name] = e;
  return m;
}

// sha1sum prints the digest, blanks and the path; the part before the first blank is the digest.
std::string Sha1(const std::string& path) {
  const std::string out = qktest::Run("sha1sum '" + path + "'");
  return out.substr(0, out.find(' '));
}

std::string EndField(const std::string& path, const std::string& field) {
  const std::string out = qktest::Run(kTools + " endrecord '" + path + "'");
  const size_t at = out.find("\n" + field + "=");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + field.size() + 2;
  return out.substr(start, out.find('\n', start) - start);
}

// Bytes that don't compress, the same for the same seed.
std::string Noise(size_t n, unsigned seed) {
  // A xorshift generator whose low byte fills each place. A state of zero would stay zero for
  // good, and the + 1 keeps seed 0 from starting there. The unsigned arithmetic wraps, so the
  // bytes are the same in every run.
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

// Adds whole numbered lines until there are at least n bytes, then cuts to exactly n, so the last
// line may be partial. The size checks of the tests count on the exact length.
std::string Prose(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a text that compresses well\n";
  s.resize(n);
  return s;
}

// Makes the parent folders first, so a test can name a file deep in a tree that doesn't exist yet.
void Put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, bytes);
}

// cmp prints nothing for equal files and echo runs only when cmp succeeds. The output is thus
// "same\n" for equal files alone; a difference or a missing file gives something else.
bool SameFiles(const std::string& a, const std::string& b) { return qktest::Run("cmp '" + a + "' '" + b + "' && echo same") == "same\n"; }

// Records what the archive reports and answers its questions with a fixed status.
struct Recorder : CQkArchiveProgress {
  std::vector<std::pair<DWORD, std::u16string>> errors;
  std::vector<std::pair<DWORD, std::u16string>> notes;
  // Handed to the archive through m_status when it asks; 0 leaves the status at its neutral value.
  // Set it before the operation that may ask.
  LONG answer = 0;
  // The item name is copied together with the code, because m_itemName is shared state that later
  // items overwrite. For errors it can hold the name of the step, as in "ValidateEntryData|b.txt".
  LONG OnError(DWORD code) override {
    errors.push_back({code, m_itemName});
    return 0;
  }
  LONG OnNotify(DWORD code) override {
    notes.push_back({code, m_itemName});
    // The answer travels in m_status, not in the return value, which is 0 here for every code.
    // Other notifications leave the status alone, so that the fixed answer doesn't reach steps
    // that asked nothing.
    if (code == QKARCHIVE_NOTIFY_ASKREPLACE || code == QKARCHIVE_NOTIFY_ASKREADONLY) m_status = answer;
    return 0;
  }
  // The two kinds of question in the order they were asked, so a test can check both how many
  // there were and which came first.
  std::vector<std::pair<DWORD, std::u16string>> Questions() const {
    std::vector<std::pair<DWORD, std::u16string>> q;
    for (auto& n : notes)
      if (n.first == QKARCHIVE_NOTIFY_ASKREPLACE || n.first == QKARCHIVE_NOTIFY_ASKREADONLY) q.push_back(n);
    return q;
  }
  bool Noted(DWORD code) const {
    for (auto& n : notes)
      if (n.first == code) return true;
    return false;
  }
};

// Writes an archive of the listed files (each added by its own path, stored).
void MakeArchive(const std::string& archive, const std::vector<std::string>& files, int method = 0) {
  // An ASSERT that fails here ends this helper only: the calling test goes on and fails at its own
  // checks of the archive. ASSERT also needs a function that returns void, which is why the
  // archive's path comes in as an argument.
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_CREATE, nullptr), S_OK);
  for (auto& f : files) ASSERT_EQ(a.AddEntryToArchive(Wide(f).c_str(), method, 1, 0, nullptr), S_OK) << f;
  ASSERT_EQ(a.Close(), S_OK);
}

// Sizes and counts are asked before the archive is opened, then one archive takes a tree, a file
// under a target folder and a wildcard, along with adds that must fail. It is judged first by the
// python3 reader and then by extracting it and comparing with the source.
TEST(ArchiveAdd, TreeFileAndWildcardReadBackByPython) {
  qktest::TempDir d;
  const std::string src = d.path + "/src";
  Put(src + "/docs/readme.txt", Prose(5000));
  Put(src + "/docs/empty.txt", "");
  Put(src + "/bin/data.bin", Noise(600000, 1));  // three chunks
  Put(src + "/bin/deep/notes.txt", Prose(300000));
  const std::string archive = d.path + "/a.qka";
  Recorder r;
  CArchive2 a;
  LONGLONG size = 0;
  int count = 0;
  EXPECT_EQ(a.GetSizeAddEntry(Wide(src).c_str(), &size, 0), S_OK);
  EXPECT_EQ(size, 5000 + 600000 + 300000);
  EXPECT_EQ(a.GetCountAddEntry(Wide(src).c_str(), &count, 0), S_OK);
  EXPECT_EQ(count, 8);  // four folders, four files
  EXPECT_EQ(a.GetSizeAddEntry(Wide(src + "/docs/*.txt").c_str(), &size, 0), S_OK);
  // The pattern takes both files of docs: 5000 bytes and the empty one.
  EXPECT_EQ(size, 5000);
  EXPECT_EQ(a.GetSizeAddEntry(Wide(d.path + "/nothing").c_str(), &size, 0), S_FALSE);
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_CREATE, &r), S_OK);
  EXPECT_EQ(a.AddEntryToArchive(Wide(src).c_str(), QKARCHIVE_METHOD_DEFLATE, 6, 0, nullptr), S_OK);
  // The progress counts bytes of file data before compression: 5000 + 0 + 600000 + 300000. Folders
  // add nothing.
  EXPECT_EQ(r.m_total, 905000);
  EXPECT_EQ(r.m_done, 905000);
  EXPECT_EQ(a.AddEntryToArchive(Wide(src + "/bin/data.bin").c_str(), 0, 0, 0, u"copies"), S_OK);
  EXPECT_EQ(a.AddEntryToArchive(Wide(src + "/docs/*.txt").c_str(), 0, 0, 0, nullptr), S_OK);
  EXPECT_EQ(a.AddEntryToArchive(Wide(src + "/docs/missing.txt").c_str(), 0, 0, 0, nullptr), S_FALSE);
  // A missing path without any wildcard is reported under the wildcard step's name too, as nothing
  // to add rather than as a file that can't be opened.
  EXPECT_EQ(r.errors.back(), std::make_pair(QKARCHIVE_ERR_NOTHINGTOADD, std::u16string(u"AddWildcard")));
  EXPECT_EQ(a.AddEntryToArchive(Wide(src + "/docs/*.none").c_str(), 0, 0, 0, nullptr), S_FALSE);
  // Method 7 is refused with a code of its own. Like the two adds before it, it must leave no
  // entry, which the count of 11 below confirms.
  EXPECT_EQ(a.AddEntryToArchive(Wide(src + "/docs/readme.txt").c_str(), 7, 0, 0, nullptr), E_NOTIMPL);
  EXPECT_TRUE(r.Noted(QKARCHIVE_NOTIFY_COMPRESS));
  EXPECT_EQ(a.Close(), S_OK);
  // No file with the archive's name behind a tilde may remain once Close has succeeded.
  EXPECT_FALSE(fs::exists(d.path + "/~a.qka"));

  auto entries = PyMap(archive);
  // The tree gives 8 entries, the copy of data.bin 1 and the wildcard 2.
  ASSERT_EQ(entries.size(), 11u) << qktest::Run(kTools + " list '" + archive + "'");
  for (auto& [name, e] : entries) EXPECT_TRUE(e.crcOk) << name;
  // Entry names with backslashes against the source files they came from. The tree's entries keep
  // its top folder, the single file stands under the target folder "copies", and the wildcard's
  // files have no folder at all.
  const std::map<std::string, std::string> files = {
      {"src\\docs\\readme.txt", "/docs/readme.txt"}, {"src\\docs\\empty.txt", "/docs/empty.txt"},
      {"src\\bin\\data.bin", "/bin/data.bin"},       {"src\\bin\\deep\\notes.txt", "/bin/deep/notes.txt"},
      {"copies\\data.bin", "/bin/data.bin"},         {"readme.txt", "/docs/readme.txt"},
      {"empty.txt", "/docs/empty.txt"}};
  for (auto& [name, file] : files) {
    EXPECT_EQ(entries[name].sha1, Sha1(src + file)) << name;
    // rfind with position 0 is a test for a prefix. The tree was added with deflate, the rest
    // stored; the empty file in the tree is marked as deflated as well.
    EXPECT_EQ(entries[name].method, name.rfind("src", 0) == 0 ? 1 : 0) << name;
  }
  // A folder is an entry of its own whose name ends in a backslash. Without that, an empty folder
  // could not be restored.
  for (const char* folder : {"src\\", "src\\docs\\", "src\\bin\\", "src\\bin\\deep\\"})
    EXPECT_TRUE(entries[folder].attributes & FILE_ATTRIBUTE_DIRECTORY) << folder;

  // Extracted again, the tree is the one that went in.
  const std::string out = d.path + "/out";
  fs::create_directories(out);
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, &r), S_OK);
  EXPECT_EQ(a.GetArchiveCount(), 11);
  EXPECT_EQ(a.ValidateEntry(u"*.*"), S_OK);
  EXPECT_EQ(a.GetSizeExtractAll(&size), S_OK);
  // The tree's 905000 bytes, the second data.bin with 600000 and the second readme.txt with 5000:
  // 1510000 in all.
  EXPECT_EQ(size, 905000 + 600000 + 5000);
  EXPECT_EQ(a.IsSpaceForExtractAll(Wide(out).c_str(), 0), 0);
  EXPECT_EQ(a.IsSpaceForExtractAll(Wide(out + "/none").c_str(), 0), QK_E_BADFILENAME);
  EXPECT_EQ(a.ExtractAll(Wide(out).c_str(), 0), S_OK);
  EXPECT_EQ(a.Close(), S_OK);
  // diff -r compares names as well as contents in both directions, so a missing or an extra file
  // shows. Attributes and times aren't covered by it.
  EXPECT_EQ(qktest::Run("diff -r '" + src + "' '" + out + "/src' && echo same"), "same\n");
  EXPECT_TRUE(SameFiles(src + "/bin/data.bin", out + "/copies/data.bin"));
  EXPECT_EQ(fs::file_size(out + "/empty.txt"), 0u);
}

// The same checks run on a plain archive and on one with 70000 bytes in front of it, so that
// reading entries behind a stub is held to the same results. The stub argument carries its own
// leading blank, as it is appended to the command.
TEST(ArchiveExtract, PythonWrittenArchivesWithAndWithoutStub) {
  qktest::TempDir d;
  for (const char* stub : {"", " 70000"}) {
    const std::string archive = d.path + "/p.qka", out = d.path + "/out";
    qktest::Run(kTools + " archive '" + archive + "'" + stub);
    // Both rounds use one folder. Files left by the first would let the second pass without
    // extracting anything.
    fs::remove_all(out);
    fs::create_directories(out);
    CArchive2 a;
    ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, nullptr), S_OK);
    EXPECT_EQ(a.GetArchiveSEAStatus(), stub[0] ? 1 : 0);
    EXPECT_EQ(a.ExtractAll(Wide(out).c_str(), 0), S_OK);
    int two = 2;
    EXPECT_EQ(a.ExtractEntry(0, &two, Wide(out + "/again").c_str(), 0), E_INVALIDARG);  // no such folder
    fs::create_directories(out + "/again");
    // Extracts part of the archive: numbers.bin must land under "again" with its folder made for
    // it, while readme.txt must not, as checked further down.
    EXPECT_EQ(a.ExtractEntry(1, &two, Wide(out + "/again").c_str(), 0), S_OK);
    EXPECT_EQ(a.ExtractEntry(3, nullptr, Wide(out + "/again").c_str(), 0), S_FALSE);
    EXPECT_EQ(a.ExtractEntry(u"nothing", Wide(out).c_str(), 0), S_FALSE);
    // A pattern of one character is turned down with an error, unlike the name without a match
    // above, which gives S_FALSE.
    EXPECT_EQ(a.ExtractEntry(u"*", Wide(out).c_str(), 0), QK_E_BUFFERTOOSMALL);
    EXPECT_EQ(a.Close(), S_OK);
    std::string readme;
    // The expected contents are built here independently of the archive: 10 lines of 9 bytes make
    // 90, and 40 runs of all 256 byte values make 10240, which covers zero bytes and line ends.
    for (int i = 0; i < 10; ++i) readme += "read me\r\n";
    std::string numbers;
    for (int i = 0; i < 40; ++i)
      for (int b = 0; b < 256; ++b) numbers += char(b);
    EXPECT_EQ(ReadFile(out + "/readme.txt"), readme);
    EXPECT_EQ(ReadFile(out + "/data/numbers.bin"), numbers);
    EXPECT_EQ(ReadFile(out + "/again/data/numbers.bin"), numbers);
    EXPECT_TRUE(fs::is_directory(out + "/again/data"));
    EXPECT_FALSE(fs::exists(out + "/again/readme.txt"));
    // The entry's FILETIME 132000000000000000 becomes the file's time.
    struct stat st {};
    ASSERT_EQ(stat((out + "/readme.txt").c_str(), &st), 0);
    // FILETIME counts units of 100 ns from 1601 and st_mtime seconds from 1970. The difference of
    // 15555264000000000 units divided by 10000000 gives 1555526400 seconds.
    EXPECT_EQ(st.st_mtime, (132000000000000000ll - 116444736000000000ll) / 10000000);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    ASSERT_EQ(stat((out + "/data/numbers.bin").c_str(), &st), 0);
    EXPECT_FALSE(st.st_mode & S_IWUSR) << "the read-only attribute of the entry";
  }
}

// One bit of b.txt is changed in the archive's file. Checks and extraction must report that entry,
// yet still deliver a.txt and c.txt around it.
TEST(ArchiveExtract, DamagedEntryIsCaughtAndTheOthersAreUnaffected) {
  qktest::TempDir d;
  const std::string archive = d.path + "/n.qka", out = d.path + "/out";
  qktest::Run(kTools + " named '" + archive + "' a.txt b.txt c.txt");
  std::string bytes = ReadFile(archive);
  // The entries are stored, so their data can be found as plain text in the archive's bytes.
  const size_t at = bytes.find("data of b.txt");
  ASSERT_NE(at, std::string::npos);
  // Turns the second 'a' of "data" into another character. The length stays the same, so only the
  // checksum can give the damage away.
  bytes[at + 3] ^= 0x01;
  WriteFile(archive, bytes);
  fs::create_directories(out);
  // A file of the damaged entry's name is already there, to show that extraction checks the data
  // before it touches the old file.
  WriteFile(out + "/b.txt", "keep me");
  Recorder r;
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, &r), S_OK);
  EXPECT_EQ(a.ValidateEntry(u"a.txt"), S_OK);
  EXPECT_EQ(a.ValidateEntry(u"b.txt"), QK_E_BADFORMAT);
  // The item name joins the step and the entry with '|', so the caller can tell which of several
  // entries failed.
  EXPECT_EQ(r.errors.back(), std::make_pair(QKARCHIVE_ERR_CRC, std::u16string(u"ValidateEntryData|b.txt")));
  // One bad match decides the result for the whole pattern, even though a.txt and c.txt are good.
  EXPECT_EQ(a.ValidateEntry(u"*.txt"), QK_E_BADFORMAT);
  EXPECT_EQ(a.ValidateEntry(2), S_OK);
  EXPECT_EQ(a.ValidateEntry(1), QK_E_BADFORMAT);
  // Index 3 lies just past the three entries and gives 0, which is also the value of S_OK.
  EXPECT_EQ(a.ValidateEntry(3), 0);
  // The result tells of the bad entry, but the extraction doesn't stop at it: c.txt, which comes
  // after b.txt, is written too.
  EXPECT_EQ(a.ExtractAll(Wide(out).c_str(), QKARCHIVE_EXTRACT_NOASK), QK_E_BADFORMAT);
  EXPECT_EQ(a.ExtractEntry(u"b.txt", Wide(out).c_str(), QKARCHIVE_EXTRACT_NOASK), QK_E_BADFORMAT);
  EXPECT_EQ(a.Close(), S_OK);
  EXPECT_EQ(ReadFile(out + "/a.txt"), "data of a.txt");
  EXPECT_EQ(ReadFile(out + "/c.txt"), "data of c.txt");
  EXPECT_EQ(ReadFile(out + "/b.txt"), "keep me") << "a damaged entry replaces nothing";
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3) << "no temporary file left";

  // A deflated entry with a flipped byte fails too.
  const std::string text = d.path + "/text.txt", deflated = d.path + "/z.qka";
  Put(text, Prose(100000));
  MakeArchive(deflated, {text}, QKARCHIVE_METHOD_DEFLATE);
  bytes = ReadFile(deflated);
  // Byte 120 of the file: 64 for the local header, 16 for the name "text.txt" in two-byte
  // characters, and 40 into the deflated data. A change in the header or the name would test
  // something else.
  bytes[64 + 2 * 8 + 40] ^= 0x10;
  WriteFile(deflated, bytes);
  ASSERT_EQ(a.Open(Wide(deflated).c_str(), QKARCHIVE_MODE_READ, nullptr), S_OK);
  EXPECT_EQ(a.ValidateEntry(u"text.txt"), QK_E_BADFORMAT);
  EXPECT_EQ(a.ExtractAll(Wide(out).c_str(), 0), QK_E_BADFORMAT);
  EXPECT_EQ(a.Close(), S_OK);
  EXPECT_FALSE(fs::exists(out + "/text.txt"));
}

// Without folders, both entries become b.txt, so the second one meets the file the first has just
// written. Each row pairs an answer with the content that must remain.
TEST(ArchiveExtract, FlatExtractionAsksBeforeReplacing) {
  qktest::TempDir d;
  const std::string archive = d.path + "/n.qka";
  qktest::Run(kTools + " named '" + archive + "' 'a\\b.txt' 'c\\b.txt'");
  const struct {
    bool progress;
    LONG answer;
    const char* content;
    bool notified;
  } rows[] = {
      {false, 0, "data of c\\b.txt", false},
      {true, QKARCHIVE_ANSWER_REPLACE, "data of c\\b.txt", true},
      {true, QKARCHIVE_ANSWER_KEEP, "data of a\\b.txt", true},
      {true, 0, "data of c\\b.txt", false},  // a status of 0 replaces without a notification
  };
  int i = 0;
  for (auto& row : rows) {
    // A new folder for each row, so that the file in the way can only be the one the same
    // extraction wrote. With a shared folder the first entry would already raise a question.
    const std::string out = d.path + "/out" + std::to_string(i++);
    fs::create_directories(out);
    Recorder r;
    r.answer = row.answer;
    CArchive2 a;
    ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, row.progress ? &r : nullptr), S_OK);
    EXPECT_EQ(a.ExtractAll(Wide(out).c_str(), QKARCHIVE_EXTRACT_NOFOLDERS), S_OK);
    EXPECT_EQ(a.Close(), S_OK);
    EXPECT_EQ(ReadFile(out + "/b.txt"), row.content);
    // A single b.txt: neither the folders a and c nor a temporary file may be left.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    if (row.progress) {
      auto q = r.Questions();
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].first, QKARCHIVE_NOTIFY_ASKREPLACE);
      // The question names the destination path rather than the entry; its last six characters are
      // the backslash and "b.txt".
      EXPECT_EQ(q[0].second.substr(q[0].second.size() - 6), u"\\b.txt");
      // With the answers replace and keep, a notification must follow the question. With 0 neither
      // may come, though the file is replaced.
      EXPECT_EQ(r.Noted(QKARCHIVE_NOTIFY_REPLACE) || r.Noted(QKARCHIVE_NOTIFY_KEEP), row.notified);
    }
  }
  // A read-only file is asked about with the other question; answer 4 keeps it and every later one.
  const std::string out = d.path + "/ro";
  fs::create_directories(out);
  WriteFile(out + "/b.txt", "mine");
  // Made read-only after writing, as it could not be written in this way otherwise. The mode
  // decides which of the two questions is asked.
  chmod((out + "/b.txt").c_str(), 0444);
  Recorder r;
  r.answer = QKARCHIVE_ANSWER_KEEPALL;
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, &r), S_OK);
  EXPECT_EQ(a.ExtractAll(Wide(out).c_str(), QKARCHIVE_EXTRACT_NOFOLDERS), S_OK);
  EXPECT_EQ(a.Close(), S_OK);
  EXPECT_EQ(ReadFile(out + "/b.txt"), "mine");
  // Both entries of the archive aim at b.txt, yet one question is enough: the answer for all holds
  // for the second entry.
  ASSERT_EQ(r.Questions().size(), 1u);
  EXPECT_EQ(r.Questions()[0].first, QKARCHIVE_NOTIFY_ASKREADONLY);
}

// The destination is a folder inside "box", so that a name climbing one level would land in box
// and one climbing two in the temporary folder, where the test can see it. The good ok.txt stands
// last and must still be extracted after all the refusals.
TEST(ArchiveExtract, NamesLeavingTheFolderAreRefused) {
  qktest::TempDir d;
  const std::string archive = d.path + "/n.qka", out = d.path + "/box/out";
  qktest::Run(kTools + " named '" + archive + "' '..\\x.txt' '\\abs.txt' 'C:drive.txt' 'a\\..\\..\\y.txt' " +
      "'sub\\..\\..\\w.txt' 'ok\\.. \\v.txt' '..' ok.txt");
  fs::create_directories(out);
  Recorder r;
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, &r), S_OK);
  EXPECT_EQ(a.ExtractAll(Wide(out).c_str(), QKARCHIVE_EXTRACT_NOASK), QK_E_BADFILENAME);
  EXPECT_EQ(a.ExtractEntry(u"..\\x.txt", Wide(out).c_str(), 0), QK_E_BADFILENAME);
  // A single entry asked for by its name is held to the same rule as the whole archive, and the
  // refusal is reported to the progress object too.
  EXPECT_EQ(r.errors.back().first, QKARCHIVE_ERR_INVALIDARG);
  EXPECT_EQ(a.Close(), S_OK);
  EXPECT_EQ(ReadFile(out + "/ok.txt"), "data of ok.txt");
  // Under box there are just the folder out and out/ok.txt. The count also rules out folders such
  // as "a", "sub" or "ok" left behind by names that were refused further along, including the one
  // with a blank after its two dots.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(d.path + "/box"), fs::recursive_directory_iterator()), 2);
  // Places that the refused names could reach if they were followed: 'a\..\..\y.txt' from box/out,
  // for example, ends as box/y.txt.
  for (const char* outside : {"/x.txt", "/y.txt", "/w.txt", "/box/x.txt", "/box/y.txt", "/box/w.txt", "/drive.txt"})
    EXPECT_FALSE(fs::exists(d.path + outside)) << outside;
  EXPECT_FALSE(fs::exists("/abs.txt"));
}

// Links that the destination already holds are not followed: entries whose way leads through one
// are refused, one named like a link replaces the link, nothing lands outside.
TEST(ArchiveExtract, LinksInTheDestinationAreNotFollowed) {
  qktest::TempDir d;
  const std::string archive = d.path + "/n.qka", out = d.path + "/out", outside = d.path + "/outside";
  qktest::Run(kTools + " named '" + archive + "' 'link\\evil.txt' 'link\\deeper\\e.txt' file.txt ok.txt");
  fs::create_directories(out);
  fs::create_directories(outside);
  WriteFile(outside + "/target.txt", "outside");
  // One link to a folder and one to a file, both leading outside: the first stands in the way of
  // two entries, the second has the name of an entry.
  fs::create_directory_symlink(outside, out + "/link");
  fs::create_symlink(outside + "/target.txt", out + "/file.txt");
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, nullptr), S_OK);
  EXPECT_EQ(a.ExtractAll(Wide(out).c_str(), QKARCHIVE_EXTRACT_NOASK), QK_E_BADFILENAME);
  EXPECT_EQ(a.ExtractEntry(u"link\\evil.txt", Wide(out).c_str(), QKARCHIVE_EXTRACT_NOASK), QK_E_BADFILENAME);
  EXPECT_EQ(a.Close(), S_OK);
  EXPECT_EQ(ReadFile(out + "/ok.txt"), "data of ok.txt");
  // The name must now belong to a regular file. The checks on target.txt below then show that the
  // data was not written through the link instead.
  EXPECT_FALSE(fs::is_symlink(out + "/file.txt"));
  EXPECT_EQ(ReadFile(out + "/file.txt"), "data of file.txt");
  EXPECT_EQ(ReadFile(outside + "/target.txt"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << "only target.txt";
}

// Adds README.TXT to an archive that holds readme.txt: the names differ in case only and count as
// the same entry. The archive has 5000 bytes of stub in front, which both outcomes must preserve.
TEST(ArchiveAppend, ReplacingAnEntryPutsTheNewOneFirstAndKeepsTheStub) {
  qktest::TempDir d;
  const std::string archive = d.path + "/p.qka", file = d.path + "/in/README.TXT";
  qktest::Run(kTools + " archive '" + archive + "' 5000");
  const std::string before = ReadFile(archive);
  Put(file, "new text");
  // The answer keep adds nothing: the archive stays as it was.
  Recorder keep;
  keep.answer = QKARCHIVE_ANSWER_KEEP;
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_APPEND, &keep), S_OK);
  EXPECT_EQ(a.AddEntryToArchive(Wide(file).c_str(), 1, 6, 0, nullptr), S_FALSE);
  // With nothing added, Close returns S_FALSE and the archive must stay the same to the last byte,
  // not merely hold the same entries.
  EXPECT_EQ(a.Close(), S_FALSE);
  EXPECT_EQ(ReadFile(archive), before);
  ASSERT_EQ(keep.Questions().size(), 1u);
  EXPECT_EQ(keep.Questions()[0].second, u"README.TXT");
  // The answer replace: the new entry first, no old one of that name, the rest copied behind.
  Recorder r;
  r.answer = QKARCHIVE_ANSWER_REPLACE;
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_APPEND, &r), S_OK);
  EXPECT_EQ(a.IsSpaceForAddEntry(Wide(file).c_str(), 0), 0);
  EXPECT_EQ(a.AddEntryToArchive(Wide(file).c_str(), 1, 6, 0, nullptr), S_OK);
  EXPECT_EQ(a.Close(), S_OK);
  const std::string after = ReadFile(archive);
  // The stub is compared as bytes and its length is read from the end record as well, because a
  // reader needs both to agree to find the entries behind it.
  EXPECT_EQ(after.substr(0, 5000), before.substr(0, 5000));
  EXPECT_EQ(EndField(archive, "stubsize"), "5000");
  auto list = PyList(archive);
  // The new README.TXT, numbers.bin and the folder "data\". A fourth entry would mean that the old
  // readme.txt was kept.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].first, "README.TXT");
  EXPECT_EQ(list[0].second.sha1, Sha1(file));
  EXPECT_EQ(list[1].first, "data\\numbers.bin");
  EXPECT_EQ(list[2].first, "data\\");
  for (auto& [name, e] : list) EXPECT_TRUE(e.crcOk) << name;
  // Adding is refused in the other modes.
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, &r), S_OK);
  // An archive opened for reading refuses both the add and the question about space for it.
  EXPECT_EQ(a.AddEntryToArchive(Wide(file).c_str(), 0, 0, 0, nullptr), E_FAIL);
  EXPECT_EQ(a.IsSpaceForAddEntry(Wide(file).c_str(), 0), E_FAIL);
  EXPECT_EQ(a.Close(), S_OK);
}

// Follows the marks from a pattern through an abort, then through rewrites that drop the marked
// entries. The archive is built anew where a later part needs all four entries back.
TEST(ArchiveDelete, MarksByPatternAndRewritesWithoutThem) {
  qktest::TempDir d;
  const std::string archive = d.path + "/n.qka";
  auto make = [&] { qktest::Run(kTools + " named '" + archive + "' a.txt B.TXT c.bin 'sub\\a.txt'"); };
  // One digit for each index from 0 to 4. The archive has four entries, so the last digit shows
  // what an index past the end gives, a 0.
  auto marks = [](CArchive2& a) {
    std::string s;
    for (int i = 0; i < 5; ++i) s += char('0' + a.GetEntryDeleteStatus(i));
    return s;
  };
  make();
  const std::string before = ReadFile(archive);
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_DELETE, nullptr), S_OK);
  EXPECT_EQ(a.DeleteEntryFromArchive(u"*.txt", 0), S_OK);
  EXPECT_EQ(marks(a), "11010");
  EXPECT_EQ(a.IsDeleteRequested(), 1);
  a.AbortDeletionProcess();
  EXPECT_EQ(marks(a), "00000");
  EXPECT_EQ(a.IsDeleteRequested(), 0);
  // The abort took back all marks, so Close has nothing to do, says so with S_FALSE and leaves the
  // file untouched.
  EXPECT_EQ(a.Close(), S_FALSE);
  EXPECT_EQ(ReadFile(archive), before);
  // A first call with an exact name marks every entry of that name; a later one the first only.
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_DELETE, nullptr), S_OK);
  EXPECT_EQ(a.DeleteEntryFromArchive(u"A.TXT", 0), S_OK);
  // A.TXT finds a.txt and also sub\a.txt: a name without a folder is compared with the last part
  // of the entry's name.
  EXPECT_EQ(marks(a), "10010");
  EXPECT_EQ(a.DeleteEntryFromArchive(u"x", 0), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(a.Close(), S_OK);
  // a.txt and sub\a.txt: local headers, names, data and directory records.
  EXPECT_EQ(ReadFile(archive).size(), before.size() - (64 + 10 + 13 + 84 + 10) - (64 + 18 + 17 + 84 + 18));
  auto list = PyList(archive);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, "B.TXT");
  EXPECT_EQ(list[1].first, "c.bin");
  EXPECT_TRUE(list[0].second.crcOk && list[1].second.crcOk);
  make();
  Recorder r;
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_DELETE, &r), S_OK);
  EXPECT_EQ(a.DeleteEntryFromArchive(u"none.txt", 0), S_FALSE);
  EXPECT_EQ(a.DeleteEntryFromArchive(u"a.txt", 0), S_OK);
  // The call for none.txt found nothing but still counted as the first one, so a.txt marks a
  // single entry now and sub\a.txt stays.
  EXPECT_EQ(marks(a), "10000");
  EXPECT_EQ(a.Close(), S_OK);
  EXPECT_EQ(r.notes.back().first, DWORD(S_OK));  // the close's result
  bool removed = false;
  // Searches the whole list, since other notifications may stand before and after the removal.
  for (auto& n : r.notes) removed |= n == std::make_pair(QKARCHIVE_NOTIFY_REMOVE, std::u16string(u"a.txt"));
  EXPECT_TRUE(removed);
  list = PyList(archive);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].first, "sub\\a.txt");
  // Deleting is for mode 3 only.
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, nullptr), S_OK);
  EXPECT_EQ(a.DeleteEntryFromArchive(u"*.txt", 0), E_FAIL);
  EXPECT_EQ(a.Close(), S_OK);
}

// The file-system name every volume reports, for one test.
struct FileSystemName {
  // The destructor takes the name back however the test ends, including the early return of a
  // failed ASSERT. Otherwise later tests in the same process would see a FAT volume too.
  explicit FileSystemName(const char16_t* name) { QkPlat_SetFileSystemName(name); }
  ~FileSystemName() { QkPlat_SetFileSystemName(nullptr); }
};

TEST(ArchiveAdd, FatVolumeRefusesMoreThan4GiBWhateverItsFreeSpace) {
  qktest::TempDir d;
  const std::string big = d.path + "/big.bin", small = d.path + "/small.bin";
  WriteFile(big, "");
  // The size is 4294968320 bytes, 1024 more than 4 GiB, while the file takes next to no space on
  // disk. The refusal must thus come from the file system's name, not from a lack of room.
  fs::resize_file(big, (4ull << 30) + 1024);  // sparse: nothing is read before the refusal
  WriteFile(small, "small");
  FileSystemName fat(u"FAT32");
  Recorder r;
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(d.path + "/a.qka").c_str(), QKARCHIVE_MODE_CREATE, &r), S_OK);
  // The answer 1 means that there isn't enough space and 0 that there is; errors have codes of
  // their own.
  EXPECT_EQ(a.IsSpaceForAddEntry(Wide(big).c_str(), 0), 1);
  EXPECT_EQ(a.IsSpaceForAddEntry(Wide(small).c_str(), 0), 0);
  EXPECT_EQ(a.AddEntryToArchive(Wide(big).c_str(), 0, 0, 0, nullptr), QK_E_DISKFULL);
  EXPECT_EQ(r.errors.back(), std::make_pair(QKARCHIVE_ERR_SPACE, std::u16string(u"AddEntryToArchive")));
  // A refused file doesn't spoil the open archive: the next add works, and the finished archive
  // holds that one entry.
  EXPECT_EQ(a.AddEntryToArchive(Wide(small).c_str(), 0, 0, 0, nullptr), S_OK);
  EXPECT_EQ(a.Close(), S_OK);
  EXPECT_EQ(PyList(d.path + "/a.qka").size(), 1u);
}

// The tree has a link to a file inside it, links to a file and a folder outside, and one to the
// tree itself, which would never end if it were followed.
TEST(ArchiveAdd, SymbolicLinksNeverLeadOutOfTheTree) {
  qktest::TempDir d;
  const std::string tree = d.path + "/tree";
  Put(tree + "/a.txt", "inside");
  Put(d.path + "/outside.txt", "secret");
  Put(d.path + "/outdir/secret.txt", "secret");
  fs::create_symlink("a.txt", tree + "/in_link");
  fs::create_symlink("../outside.txt", tree + "/out_file");
  fs::create_symlink("../outdir", tree + "/out_dir");
  fs::create_symlink(".", tree + "/loop");
  CArchive2 a;
  int count = 0;
  EXPECT_EQ(a.GetCountAddEntry(Wide(tree).c_str(), &count, 0), S_OK);
  // The folder tree, a.txt and in_link. The two links leading outside and the loop are not
  // counted, and the names checked at the end show that the add agrees with this count.
  EXPECT_EQ(count, 3);
  ASSERT_EQ(a.Open(Wide(d.path + "/a.qka").c_str(), QKARCHIVE_MODE_CREATE, nullptr), S_OK);
  EXPECT_EQ(a.AddEntryToArchive(Wide(tree).c_str(), 0, 0, 0, nullptr), S_OK);
  // The same recursive pattern adds nothing when a target folder is given, but adds a.txt when
  // none is. The list of names below therefore holds no entry under "x".
  EXPECT_EQ(a.AddEntryToArchive(Wide(tree + "/*.txt").c_str(), 0, 0, QKARCHIVE_ADD_RECURSE, u"x"), S_FALSE);
  EXPECT_EQ(a.AddEntryToArchive(Wide(tree + "/*.txt").c_str(), 0, 0, QKARCHIVE_ADD_RECURSE, nullptr), S_OK);
  EXPECT_EQ(a.Close(), S_OK);
  auto entries = PyMap(d.path + "/a.qka");
  std::string names;
  for (auto& [name, e] : entries) names += name + ";";
  // In the map's sorted order. The first a.txt comes from the pattern, the others from the tree.
  // The name in_link doesn't fit *.txt, so it appears once.
  EXPECT_EQ(names, "a.txt;tree\\;tree\\a.txt;tree\\in_link;");
  // The link became an ordinary entry with the contents of the file it points to.
  EXPECT_EQ(entries["tree\\in_link"].sha1, Sha1(tree + "/a.txt"));
}

// Cancels a copy at its first block.
struct Cancelling : CQkArchiveProgress {
  // The base class counts the bytes first, so the totals stay right. The status then remains
  // cancelled until someone sets it back.
  LONG AddBytes(LONGLONG n) override {
    CQkArchiveProgress::AddBytes(n);
    m_status = QK_E_CANCELLED;
    return 0;
  }
};

TEST(ArchiveAdd, CancelledAddLeavesNoBytesBehindTheEndRecord) {
  qktest::TempDir d;
  const std::string small = d.path + "/small.txt", big = d.path + "/big.bin", archive = d.path + "/a.qka";
  Put(small, "small");
  // Data full of end-record signatures: left behind the end record, they would be found first.
  std::string bait;
  while (bait.size() < 700000) bait += std::string("\x55\x4D\x05\x0C", 4) + std::string(60, 'z');
  // Each piece is 4 bytes of signature and 60 of filler, so the file has 10938 pieces or 700032
  // bytes. The signature's length is given to the string explicitly.
  Put(big, bait);
  Cancelling c;
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_CREATE, &c), S_OK);
  EXPECT_EQ(a.AddEntryToArchive(Wide(small).c_str(), 0, 0, 0, nullptr), S_OK);
  // Set back to 0 so that the cancel tested next comes from big.bin's own copying and not from
  // what the small file left.
  c.m_status = 0;
  EXPECT_EQ(a.AddEntryToArchive(Wide(big).c_str(), 0, 0, 0, nullptr), QK_E_CANCELLED);
  // Close must not see the cancelled status either, since it has to finish the archive with
  // small.txt in it.
  c.m_status = 0;
  EXPECT_EQ(a.Close(), S_OK);
  // One entry with 5 bytes of data, its directory record and the end record need some 245 bytes.
  // Any block of big.bin left in the file would go well beyond 1000.
  EXPECT_LT(fs::file_size(archive), 1000u);
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, nullptr), S_OK);
  EXPECT_EQ(a.GetArchiveCount(), 1);
  EXPECT_EQ(a.ValidateEntry(u"small.txt"), S_OK);
  EXPECT_EQ(a.Close(), S_OK);
}

// Joins a stub and an archive into one file, reads that as an archive, and takes it apart again.
// Both halves are compared with what went in, so any field changed for the joined form must be put
// back on the split.
TEST(ArchiveSEA, CreateAndSplitGiveBackTheStubByteForByte) {
  qktest::TempDir d;
  const std::string stub = d.path + "/stub.exe", archive = d.path + "/plain.qka", sea = d.path + "/setup.exe";
  // The two letters "MZ" and 70000 bytes of noise make the 70002 that the checks below use.
  Put(stub, "MZ" + Noise(70000, 7));
  Put(d.path + "/in/one.txt", Prose(20000));
  Put(d.path + "/in/two.bin", Noise(300000, 3));
  MakeArchive(archive, {d.path + "/in/one.txt", d.path + "/in/two.bin"}, 1);
  const std::string original = ReadFile(archive);
  Recorder r;
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_SEA, &r), S_OK);
  LONGLONG size = 0;
  EXPECT_EQ(a.GetSizeCreateSEA(Wide(stub).c_str(), &size), S_OK);
  // The joined file is exactly as long as the two together: the records are adapted to the stub in
  // place and nothing is added.
  EXPECT_EQ(size, LONGLONG(70002 + original.size()));
  EXPECT_EQ(a.IsSpaceForCreateSEA(Wide(sea).c_str(), Wide(stub).c_str()), 0);
  EXPECT_EQ(a.IsSpaceForCreateSEA(Wide(d.path + "/none/x.exe").c_str(), Wide(stub).c_str()), QK_E_BADFILENAME);
  EXPECT_EQ(a.GetSizeCreateSEA(Wide(d.path + "/none.exe").c_str(), &size), QK_E_FILECREATE);
  EXPECT_EQ(a.SplitSEA(Wide(d.path).c_str(), 0), QK_E_FILEOPEN);  // no stub in a plain archive
  EXPECT_EQ(a.CreateSEA(Wide(sea).c_str(), Wide(stub).c_str(), 0), S_OK);
  EXPECT_EQ(a.Close(), S_OK);
  EXPECT_FALSE(fs::exists(d.path + "/~setup.exe"));
  EXPECT_EQ(ReadFile(sea).substr(0, 70002), ReadFile(stub));
  // The end record tells a reader where the stub stops, so it must hold the new length after
  // joining and 0 again after splitting.
  EXPECT_EQ(EndField(sea, "stubsize"), "70002");
  auto entries = PyList(sea);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].second.crcOk && entries[1].second.crcOk);
  ASSERT_EQ(a.Open(Wide(sea).c_str(), QKARCHIVE_MODE_READ, nullptr), S_OK);
  EXPECT_EQ(a.GetArchiveSEAStatus(), 1);
  EXPECT_EQ(a.GetArchiveCount(), 2);
  EXPECT_EQ(a.ValidateEntry(u"*.*"), S_OK);
  EXPECT_EQ(a.Close(), S_OK);

  // Taken apart into an empty folder: the stub as it went in, and the archive as it was.
  const std::string apart = d.path + "/apart";
  fs::create_directories(apart);
  ASSERT_EQ(a.Open(Wide(sea).c_str(), QKARCHIVE_MODE_SEA, &r), S_OK);
  EXPECT_EQ(a.SplitSEA(Wide(apart).c_str(), 0), S_OK);
  EXPECT_EQ(a.Close(), S_OK);
  EXPECT_TRUE(SameFiles(stub, apart + "/Seastub.exe"));
  // The archive comes back under the name plain.qka although it was taken out of setup.exe, and
  // its bytes equal the original, offsets and end record included.
  EXPECT_EQ(ReadFile(apart + "/plain.qka"), original);
  EXPECT_EQ(EndField(apart + "/plain.qka", "stubsize"), "0");
  // Again, keeping what is there: nothing is written, no end record anywhere.
  WriteFile(apart + "/plain.qka", "mine");
  Recorder keep;
  keep.answer = QKARCHIVE_ANSWER_KEEP;
  ASSERT_EQ(a.Open(Wide(sea).c_str(), QKARCHIVE_MODE_SEA, &keep), S_OK);
  EXPECT_EQ(a.SplitSEA(Wide(apart).c_str(), 0), S_FALSE);
  EXPECT_EQ(a.Close(), S_OK);
  // One question for the stub and one for the archive: each of the two files is decided
  // separately.
  EXPECT_EQ(keep.Questions().size(), 2u);
  EXPECT_EQ(ReadFile(apart + "/plain.qka"), "mine");
  EXPECT_TRUE(SameFiles(stub, apart + "/Seastub.exe"));
  // The folder still holds the two files from before, so the refused split left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(apart), fs::directory_iterator()), 2);
}

// An archive of 100 x scale bytes of entry data in three stored files.
std::vector<std::string> MakeBigArchive(const std::string& dir, const std::string& archive, size_t scale) {
  // With a scale of 100000 the files have 4500000, 3000000 and 2500000 bytes. The noise is stored
  // without compression, so volume sizes can be worked out exactly. The paths are returned for
  // comparing the extracted files later.
  std::vector<std::string> files = {dir + "/in/a.bin", dir + "/in/b.bin", dir + "/in/c.bin"};
  Put(files[0], Noise(45 * scale, 1));
  Put(files[1], Noise(30 * scale, 2));
  Put(files[2], Noise(25 * scale, 3));
  MakeArchive(archive, files);
  return files;
}

// For volumes from 2 on. The first volume keeps the plain name of the archive.
std::string VolumeName(const std::string& dir, int k) { return dir + "/big" + std::to_string(k) + ".qka"; }

TEST(ArchiveVolumes, SplitAtFourMillionBytesAndMergedBack) {
  qktest::TempDir d;
  const std::string archive = d.path + "/big.qka";
  auto files = MakeBigArchive(d.path, archive, 100000);
  const std::string original = ReadFile(archive);
  // What gets divided among the volumes: the files' bytes, and for each entry 64 for the local
  // header and 10 for a five-letter name in two-byte characters, 10000222 in all. The directory
  // and the end record stay in the first volume.
  const LONGLONG data = 10000000 + 3 * (64 + 2 * 5);
  Recorder r;
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_MULTIVOLUME, &r), S_OK);
  // A volume larger than the data by a single byte is refused, as is a size of 0. Merging an
  // archive that has one volume fails as well, and none of these calls hinders the real split
  // after them.
  EXPECT_EQ(a.SplitArchive(data + 1, 0), E_INVALIDARG);
  EXPECT_EQ(a.SplitArchive(0, 0), E_INVALIDARG);
  EXPECT_EQ(a.MergeArchive(0), E_FAIL);
  EXPECT_EQ(a.SplitArchive(4000000, 0), S_OK);
  EXPECT_EQ(a.Close(), S_OK);
  // Volume 1 (the stub, the first part, the directory, the end record with the volume name
  // "big.qka") is exactly the volume size, volume 2 too; volume 3 holds the rest.
  EXPECT_EQ(fs::file_size(archive), 4000000u);
  EXPECT_EQ(fs::file_size(VolumeName(d.path, 2)), 4000000u);
  // The directory takes 3 x 94 bytes, the end record 56 and the volume name 14, which leaves
  // 3999648 for data in the first volume. The third then holds 10000222 - 3999648 - 4000000 =
  // 2000574 bytes.
  const LONGLONG first = 4000000 - (3 * (84 + 2 * 5)) - 56 - 2 * 7;
  EXPECT_EQ(LONGLONG(fs::file_size(VolumeName(d.path, 3))), data - first - 4000000);
  EXPECT_FALSE(fs::exists(VolumeName(d.path, 4)));
  EXPECT_EQ(EndField(archive, "volumes"), "3");
  for (auto& [name, e] : PyList(archive)) EXPECT_TRUE(e.crcOk) << name;

  const std::string out = d.path + "/out";
  fs::create_directories(out);
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, &r), S_OK);
  EXPECT_EQ(a.GetMultiVolumeStatus(), 3);
  // The size covers all volumes together. It exceeds the original by the seven characters of
  // "big.qka" in the end record, at two bytes each.
  EXPECT_EQ(a.GetArchiveSize(), LONGLONG(original.size()) + 2 * 7);
  EXPECT_EQ(a.ValidateEntry(u"*.*"), S_OK);
  EXPECT_EQ(a.ExtractAll(Wide(out).c_str(), 0), S_OK);
  // The data of c.bin begins in the second volume and runs on into the third, so extracting it now
  // meets the gap halfway. The volume is taken away while the archive is open, which shows that
  // the failure is found at the time of use.
  fs::rename(VolumeName(d.path, 3), d.path + "/away");
  EXPECT_EQ(a.ExtractEntry(u"c.bin", Wide(out).c_str(), QKARCHIVE_EXTRACT_NOASK), QK_E_BADFORMAT);
  EXPECT_EQ(r.errors.back().first, QKARCHIVE_ERR_VOLUMEMISSING);
  EXPECT_EQ(r.errors.back().second.substr(0, 13), u"ExtractEntry|");
  // Put back before Close, as the merge that follows needs all three volumes.
  fs::rename(d.path + "/away", VolumeName(d.path, 3));
  EXPECT_EQ(a.Close(), S_OK);
  for (auto& f : files) EXPECT_TRUE(SameFiles(f, out + "/" + fs::path(f).filename().string())) << f;

  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_MULTIVOLUME, &r), S_OK);
  EXPECT_EQ(a.IsSpaceForMerge(), 0);
  EXPECT_EQ(a.MergeArchive(0), S_OK);
  EXPECT_TRUE(fs::exists(VolumeName(d.path, 2))) << "the volumes stay until the joined archive is in place";
  EXPECT_EQ(a.Close(), S_OK);
  for (int k = 2; k <= 3; ++k) EXPECT_FALSE(fs::exists(VolumeName(d.path, k)));
  // Byte for byte the archive from before the split: the volume name and count are gone from the
  // end record too.
  EXPECT_EQ(ReadFile(archive), original);
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, nullptr), S_OK);
  EXPECT_EQ(a.GetMultiVolumeStatus(), 1);
  EXPECT_EQ(a.ValidateEntry(u"*.*"), S_OK);
  EXPECT_EQ(a.Close(), S_OK);
}

// Merges the archive of argv[0] and is killed at the step argv[1] names: "copy" in the middle of
// the volumes' data, "close" after the merge and before Close; "none" runs to the end.
struct KillAt : CQkArchiveProgress {
  bool during = false;
  LONG AddBytes(LONGLONG n) override {
    CQkArchiveProgress::AddBytes(n);
    // SIGKILL can't be caught, so no destructor or clean-up of the archive class runs. The limit
    // lies about halfway through the 2900000 bytes that the test merges.
    if (during && m_done > 1500000) kill(getpid(), SIGKILL);
    return 0;
  }
};

// Here argv[0] is the first argument, not a program name. The exit codes tell the failures apart:
// 2 for missing arguments, 3 for Open or the merge, 4 for Close. A kill shows as 128 + SIGKILL, so
// a child that failed earlier isn't mistaken for a killed one.
QK_TEST_CHILD(archive_merge) {
  if (argc < 2) return 2;
  const std::string step = argv[1];
  KillAt p;
  p.during = step == "copy";
  CArchive2 a;
  if (a.Open(Wide(argv[0]).c_str(), QKARCHIVE_MODE_MULTIVOLUME, &p) != S_OK || a.MergeArchive(0) != S_OK) return 3;
  if (step == "close") kill(getpid(), SIGKILL);
  return a.Close() == S_OK ? 0 : 4;
}

// Kills a child process at two points of a merge, then blocks the final step in this process.
// After each, the volumes must be as they were, and at the end an undisturbed merge must still
// succeed from there.
TEST(ArchiveVolumes, AMergeKilledBetweenItsStepsLosesNothing) {
  qktest::TempDir d;
  const std::string archive = d.path + "/big.qka";
  MakeBigArchive(d.path, archive, 29000);
  CArchive2 a;
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_MULTIVOLUME, nullptr), S_OK);
  ASSERT_EQ(a.SplitArchive(1000000, 0), S_OK);
  ASSERT_EQ(a.Close(), S_OK);
  // The volumes as they were after the split: split[0] is the archive's own file and split[k - 1]
  // is volume k.
  std::vector<std::string> split = {ReadFile(archive)};
  for (int k = 2; k <= 3; ++k) split.push_back(ReadFile(VolumeName(d.path, k)));
  // The data has 2900222 bytes and volumes hold 1000000, so there are three. The loops below count
  // on that number.
  ASSERT_FALSE(fs::exists(VolumeName(d.path, 4)));
  // Compares the bytes of all three volumes and then reads the archive as a whole. It reuses the
  // outer object, so that must be closed at each call.
  auto intact = [&](const char* step) {
    EXPECT_EQ(ReadFile(archive), split[0]) << step;
    for (int k = 2; k <= 3; ++k) EXPECT_EQ(ReadFile(VolumeName(d.path, k)), split[k - 1]) << step;
    ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, nullptr), S_OK);
    EXPECT_EQ(a.ValidateEntry(u"*.*"), S_OK) << step;
    EXPECT_EQ(a.Close(), S_OK);
  };
  EXPECT_EQ(QkRunChild("archive_merge", {archive, "copy"}), 128 + SIGKILL);
  intact("killed while copying");
  // At this point the merge has returned S_OK, yet the old volumes still have to be whole: the
  // change takes effect in Close.
  EXPECT_EQ(QkRunChild("archive_merge", {archive, "close"}), 128 + SIGKILL);
  intact("killed before Close");
  // Close can't put the joined archive in place: the volumes stay.
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_MULTIVOLUME, nullptr), S_OK);
  ASSERT_EQ(a.MergeArchive(0), S_OK);
  // The first volume is moved away and a folder that isn't empty takes its name. A file can't be
  // renamed over such a folder, so Close fails in its last step.
  fs::rename(archive, d.path + "/moved.qka");
  fs::create_directories(archive + "/blocker");
  EXPECT_EQ(a.Close(), QK_E_FILEWRITE);
  for (int k = 2; k <= 3; ++k) EXPECT_EQ(ReadFile(VolumeName(d.path, k)), split[k - 1]);
  // Clears the obstacle and returns the first volume, so the last child starts from the complete
  // set again.
  fs::remove_all(archive);
  fs::rename(d.path + "/moved.qka", archive);
  // The full merge must work in spite of whatever the two killed runs left in the folder, and only
  // after it are volumes 2 and 3 gone.
  EXPECT_EQ(QkRunChild("archive_merge", {archive, "none"}), 0);
  EXPECT_FALSE(fs::exists(VolumeName(d.path, 2)));
  EXPECT_FALSE(fs::exists(VolumeName(d.path, 3)));
  ASSERT_EQ(a.Open(Wide(archive).c_str(), QKARCHIVE_MODE_READ, nullptr), S_OK);
  EXPECT_EQ(a.GetMultiVolumeStatus(), 1);
  EXPECT_EQ(a.ValidateEntry(u"*.*"), S_OK);
  EXPECT_EQ(a.Close(), S_OK);
}

}  // namespace
