// The ZIP reader against archives made by zip and by python3's zipfile: listings as zipinfo
// gives them, extraction byte-equal to unzip -p, names that lead outside the folder, damaged and
// hostile archives, progress and cancelling, the edge cases of the format, and archives inside
// module resources looked up through a language handle.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/qklang.h"
#include "base/qkresource.h"
#include "data/qkarchivepath.h"
#include "data/qkzip.h"
#include "data_test_util.h"

namespace fs = std::filesystem;
using qktest::Narrow;
using qktest::Wide;

namespace {

const std::string kZipTools = std::string("/usr/bin/python3 ") + QK_TEST_DATA_DIR + "/data/ziptools.py";

struct Listed {
  ULONGLONG size = 0, packed = 0;
  WORD method = 0;
  std::string stamp;  // yyyymmdd.hhmmss
};

// zipinfo's long listing with decimal times: name -> size, packed size, method, time.
std::map<std::string, Listed> ZipInfo(const std::string& archive) {
  std::map<std::string, Listed> out;
  std::istringstream lines(qktest::Run("zipinfo -l -T '" + archive + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string perms, ver, os, type, method, stamp, name;
    Listed l;
    if (!(f >> perms >> ver >> os >> l.size >> type >> l.packed >> method >> stamp)) continue;
    if (stamp.size() != 15 || stamp[8] != '.') continue;
    std::getline(f, name);
    name.erase(0, name.find_first_not_of(' '));
    l.method = method == "stor" ? 0 : 8;
    l.stamp = stamp;
    out[name] = l;
  }
  return out;
}

std::string DosStamp(WORD date, WORD time) {
  char s[32];
  snprintf(s, sizeof s, "%04d%02d%02d.%02d%02d%02d", 1980 + (date >> 9), (date >> 5) & 15, date & 31, time >> 11,
           (time >> 5) & 63, (time & 31) * 2);
  return s;
}

std::string ZipName(const std::u16string& name) {
  std::string s = Narrow(name.c_str());
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

struct Entry {
  tQKZIPENTRY record;
  std::u16string name;
};

std::vector<Entry> List(HQKZIP z, HRESULT* last = nullptr) {
  std::vector<Entry> out;
  HQKZIPENUM en = nullptr;
  EXPECT_EQ(QkZipEnum_Create(z, &en), S_OK);
  tQKZIPENTRY* e = nullptr;
  HRESULT hr;
  while ((hr = QkZipEnum_Next(en, &e)) == S_OK) {
    out.push_back({*e, e->name});
    GlobalFree(e);
  }
  if (last) *last = hr;
  QkZipEnum_Destroy(en);
  return out;
}

// A folder with a text file, a compressible binary, an empty file, an empty folder and a nested
// file, for the zip tool.
struct Sources {
  qktest::TempDir dir;
  Sources() {
    fs::create_directories(dir.path + "/src/sub/deeper");
    fs::create_directories(dir.path + "/src/emptydir");
    qktest::WriteFile(dir.path + "/src/a.txt", "hello zip\n");
    std::string bin;
    for (int i = 0; i < 300000; ++i) bin += char((i * 31 + i / 1000) & 0xFF);
    qktest::WriteFile(dir.path + "/src/sub/data.bin", bin);
    qktest::WriteFile(dir.path + "/src/sub/empty.txt", "");
    qktest::WriteFile(dir.path + "/src/sub/deeper/n.txt", std::string(5000, 'n'));
  }
  std::string Zip(const std::string& name, const std::string& options) {
    std::string out = dir.path + "/" + name;
    qktest::Run("cd '" + dir.path + "/src' && echo 'a comment line' | zip -q -r -X " + options + " '" + out + "' .");
    return out;
  }
};

// Lists the archive as zipinfo does and extracts it, both ways, byte-equal to unzip -p.
void CheckAgainstTools(const std::string& archive, const std::string& work) {
  SCOPED_TRACE(archive);
  auto expected = ZipInfo(archive);
  ASSERT_FALSE(expected.empty());
  HQKZIP z = nullptr;
  ASSERT_EQ(QkZip_Open(Wide(archive).c_str(), 0, &z), S_OK);
  HRESULT last = S_OK;
  auto entries = List(z, &last);
  EXPECT_EQ(last, E_INVALIDARG);  // the end of the walk
  ASSERT_EQ(entries.size(), expected.size());
  EXPECT_EQ(QkZipEnum_GetFileCount(z), expected.size());
  DWORD total = 0;
  for (auto& e : entries) {
    const std::string name = ZipName(e.name);
    ASSERT_TRUE(expected.count(name)) << name;
    const Listed& l = expected[name];
    EXPECT_EQ(e.record.uncompressedSize, l.size) << name;
    EXPECT_EQ(e.record.compressedSize, l.packed) << name;
    EXPECT_EQ(e.record.method, l.method) << name;
    EXPECT_EQ(DosStamp(e.record.dosDate, e.record.dosTime), l.stamp) << name;
    total += l.size;
  }
  EXPECT_EQ(QkZipEnum_GetTotalUncompressedSize(z), total);
  std::map<std::string, std::string> unzipped;
  for (auto& [name, l] : expected)
    if (name.back() != '/') unzipped[name] = qktest::Run("unzip -p '" + archive + "' '" + name + "'");
  for (BOOL stream : {FALSE, TRUE}) {
    std::string dest = work + (stream ? "/streamed" : "/whole");
    ASSERT_EQ(QkZip_ExtractAll(z, Wide(dest).c_str(), stream, nullptr), S_OK);
    for (auto& [name, l] : expected) {
      std::string path = dest + "/" + name;
      if (name.back() == '/') {
        EXPECT_TRUE(fs::is_directory(path)) << path;
        continue;
      }
      EXPECT_EQ(qktest::ReadFile(path), unzipped[name]) << path;
    }
  }
  // To memory, by name, with the size.
  for (auto& [name, l] : expected) {
    if (name.back() == '/') continue;
    std::u16string wname = Wide(name);
    for (auto& c : wname)
      if (c == u'/') c = u'\\';
    void* data = nullptr;
    DWORD size = 12345;
    ASSERT_EQ(QkZip_ExtractToMemory(z, wname.c_str(), &data, &size), S_OK) << name;
    EXPECT_EQ(size, l.size);
    EXPECT_EQ(std::string(static_cast<char*>(data), size), unzipped[name]);
    GlobalFree(data);
  }
  EXPECT_EQ(QkZip_Close(z), S_OK);
}

TEST(ZipReader, ArchivesOfTheZipToolListAndExtractAsTheToolsDo) {
  Sources s;
  CheckAgainstTools(s.Zip("stored.zip", "-0"), s.dir.path + "/x0");
  CheckAgainstTools(s.Zip("best.zip", "-9"), s.dir.path + "/x9");
  const std::string zip64 = s.Zip("zip64.zip", "-fz");
  CheckAgainstTools(zip64, s.dir.path + "/x64");  // 64-bit records with values that fit 32 bits
  // More entries than the 16-bit count holds: refused.
  std::string bytes = qktest::ReadFile(zip64);
  const size_t end64 = bytes.rfind(std::string("PK\x06\x06", 4));
  ASSERT_NE(end64, std::string::npos);
  bytes[end64 + 32 + 2] = 1;
  qktest::WriteFile(zip64, bytes);
  HQKZIP big = nullptr;
  EXPECT_EQ(QkZip_Open(Wide(zip64).c_str(), 0, &big), E_INVALIDARG);
  const std::string commented = s.Zip("comment.zip", "-z");
  CheckAgainstTools(commented, s.dir.path + "/xz");
  HQKZIP z = nullptr;
  ASSERT_EQ(QkZip_Open(Wide(commented).c_str(), 0, &z), S_OK);
  WORD length = 0;
  EXPECT_STREQ(qk::ZipComment(z, &length), "a comment line");
  EXPECT_EQ(length, 14);
  QkZip_Close(z);
}

TEST(ZipReader, PythonArchiveWithTheLargestCommentAndUtf8Names) {
  qktest::TempDir d;
  const std::string archive = d.path + "/c.zip";
  qktest::Run(kZipTools + " comment '" + archive + "'");
  CheckAgainstTools(archive, d.path + "/x");
  HQKZIP z = nullptr;
  ASSERT_EQ(QkZip_Open(Wide(archive).c_str(), 0, &z), S_OK);
  WORD length = 0;
  qk::ZipComment(z, &length);
  EXPECT_EQ(length, 65535);
  WCHAR name[64];
  EXPECT_EQ(QkZipEnum_GetFileName(z, 0, name, 64), S_OK);
  EXPECT_EQ(std::u16string(name), u"caf\u00e9\\na\u00efve.txt");  // flag bit 11: UTF-8
  QkZip_Close(z);
}

TEST(ZipReader, NamesLeadingOutsideTheFolderAreRefusedAndTheRestExtracts) {
  qktest::TempDir d;
  const std::string archive = d.path + "/u.zip";
  qktest::Run(kZipTools + " unsafe '" + archive + "'");
  const std::string dest = d.path + "/deep/down/dest";
  fs::create_directories(dest);
  HQKZIP z = nullptr;
  ASSERT_EQ(QkZip_Open(Wide(archive).c_str(), 0, &z), S_OK);
  for (BOOL stream : {FALSE, TRUE}) {
    EXPECT_EQ(QkZip_ExtractAll(z, Wide(dest).c_str(), stream, nullptr), QK_E_BADFILENAME);
    EXPECT_EQ(qktest::ReadFile(dest + "/ok.txt"), "data of ok.txt");
    size_t files = 0;
    for (auto& p : fs::recursive_directory_iterator(d.path)) files += p.is_regular_file();
    EXPECT_EQ(files, 2u) << "only the archive and ok.txt";
  }
  QkZip_Close(z);
}

// Symbolic links that the destination already holds are not followed: an entry whose way leads
// through one is refused like a name leading outside, an entry named like a link replaces the
// link, and nothing lands outside the destination.
TEST(ZipReader, LinksInTheDestinationAreNotFollowed) {
  qktest::TempDir d;
  const std::string archive = d.path + "/l.zip", dest = d.path + "/dest", outside = d.path + "/outside";
  qktest::Run(kTools + " zipnamed '" + archive + "' link/evil.txt link/sub/ link/deeper/e.txt file.txt ok.txt");
  HQKZIP z = nullptr;
  ASSERT_EQ(QkZip_Open(Wide(archive).c_str(), 0, &z), S_OK);
  for (BOOL stream : {FALSE, TRUE}) {
    SCOPED_TRACE(stream);
    fs::remove_all(dest);
    fs::remove_all(outside);
    fs::create_directories(dest);
    fs::create_directories(outside);
    qktest::WriteFile(outside + "/target.txt", "outside");
    fs::create_directory_symlink(outside, dest + "/link");
    fs::create_symlink(outside + "/target.txt", dest + "/file.txt");
    EXPECT_EQ(QkZip_ExtractAll(z, Wide(dest).c_str(), stream, nullptr), QK_E_BADFILENAME);
    EXPECT_EQ(qktest::ReadFile(dest + "/ok.txt"), "data of ok.txt");
    EXPECT_FALSE(fs::is_symlink(dest + "/file.txt"));
    EXPECT_EQ(qktest::ReadFile(dest + "/file.txt"), "data of file.txt");
    EXPECT_TRUE(fs::is_symlink(dest + "/link"));
    EXPECT_EQ(qktest::ReadFile(outside + "/target.txt"), "outside");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << "only target.txt";
  }
  QkZip_Close(z);
}

TEST(ZipReader, EntryNameSafety) {
  const struct {
    const char16_t* name;
    bool safe;
  } rows[] = {{u"a.txt", true},       {u"a\\b\\c.txt", true}, {u"a/b.txt", true},    {u".\\a.txt", true},
              {u"a..b", true},        {u"..a", true},         {u"dir\\", true},      {u"", false},
              {u"..", false},         {u"..\\x", false},      {u"../x", false},      {u"a\\..\\..\\x", false},
              {u"\\root", false},     {u"/root", false},      {u"\\\\server\\s", false}, {u"C:x", false},
              {u"C:\\x", false},      {u"a:b", false},        {u"a\\.. \\b", false}, {u"a\\...\\b", false},
              {u"a\\. .", false}};
  for (auto& r : rows) EXPECT_EQ(qk::IsSafeEntryName(r.name), r.safe) << Narrow(r.name);
  WCHAR out[MAX_PATH];
  EXPECT_EQ(qk::JoinEntryPath(u"C:\\dest", u"a\\b.txt", out, MAX_PATH), S_OK);
  EXPECT_EQ(std::u16string(out), u"C:\\dest\\a\\b.txt");
  EXPECT_EQ(qk::JoinEntryPath(u"C:\\dest\\", u"..\\b.txt", out, MAX_PATH), QK_E_BADFILENAME);
  EXPECT_EQ(out[0], 0);
  std::u16string longName(300, u'n');
  EXPECT_EQ(qk::JoinEntryPath(u"C:\\dest", longName.c_str(), out, MAX_PATH), QK_E_BADFILENAME);
}

// Entries that share their data (the overlapping-entry bomb: a few KB that would extract to any
// size) are refused, whichever entry is asked for, and nothing is written; unzip refuses the first
// two kinds too.
TEST(ZipReader, EntriesThatOverlapAreRefused) {
  qktest::TempDir d;
  for (const char* kind : {"shared", "quoted", "intodir"}) {
    SCOPED_TRACE(kind);
    const std::string archive = d.path + "/" + kind + ".zip";
    qktest::Run(kTools + " overlap '" + archive + "' " + kind + " 8");
    ASSERT_LT(fs::file_size(archive), 4096u);
    HQKZIP z = nullptr;
    ASSERT_EQ(QkZip_Open(Wide(archive).c_str(), 0, &z), S_OK);
    const std::string dest = d.path + "/" + kind;
    for (BOOL stream : {FALSE, TRUE}) EXPECT_EQ(QkZip_ExtractAll(z, Wide(dest).c_str(), stream, nullptr), QK_E_BADFORMAT);
    for (auto& e : List(z)) {
      void* data = nullptr;
      EXPECT_EQ(QkZip_ExtractToMemory(z, e.name.c_str(), &data, nullptr), QK_E_BADFORMAT) << Narrow(e.name.c_str());
      EXPECT_EQ(QkZip_ExtractFile(z, e.name.c_str(), Wide(dest + "/one").c_str(), TRUE, nullptr), QK_E_BADFORMAT);
    }
    EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest));
    QkZip_Close(z);
  }
  EXPECT_NE(qktest::Run("unzip -t '" + d.path + "/shared.zip'").find("overlapped components"), std::string::npos);
}

void Put16(std::string& s, unsigned v) {
  for (int i = 0; i < 2; ++i) s += char(v >> (8 * i));
}
void Put32(std::string& s, DWORD v) {
  for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
}
void Put64(std::string& s, ULONGLONG v) {
  for (int i = 0; i < 8; ++i) s += char(v >> (8 * i));
}

// A ZIP64 archive written here: "a.txt" (stored), "big.bin" (4 GiB + 1 MiB of zeros, deflated to
// about 4 MB; its sizes in the ZIP64 extra field) and "z.txt" (stored; its local header offset in
// the ZIP64 extra field of its directory record).
constexpr ULONGLONG kBigSize = (4ull << 30) + (1 << 20);
std::string MakeZip64(const std::string& folder) {
  // One MiB of zeros, fully flushed, repeats as it is; an empty final block ends the stream.
  const std::string zeros(1 << 20, '\0');
  std::string block(8192, '\0'), last(64, '\0');
  z_stream zs = {};
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  zs.avail_in = uInt(zeros.size());
  zs.next_out = reinterpret_cast<Bytef*>(block.data());
  zs.avail_out = uInt(block.size());
  deflate(&zs, Z_FULL_FLUSH);
  block.resize(block.size() - zs.avail_out);
  zs.next_out = reinterpret_cast<Bytef*>(last.data());
  zs.avail_out = uInt(last.size());
  deflate(&zs, Z_FINISH);
  last.resize(last.size() - zs.avail_out);
  deflateEnd(&zs);
  const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), uInt(zeros.size()));
  uLong bigCrc = 0;
  for (ULONGLONG n = 0; n < kBigSize; n += zeros.size()) bigCrc = crc32_combine(bigCrc, blockCrc, z_off_t(zeros.size()));
  const ULONGLONG bigPacked = block.size() * (kBigSize / zeros.size()) + last.size();

  std::string body, directory;
  auto local = [&](const std::string& name, WORD method, DWORD crc, DWORD packed, DWORD size, const std::string& extra) {
    Put32(body, 0x04034B50);
    Put16(body, 45);
    Put16(body, 0);
    Put16(body, method);
    Put32(body, 0x00210000);  // time and date
    Put32(body, crc);
    Put32(body, packed);
    Put32(body, size);
    Put16(body, unsigned(name.size()));
    Put16(body, unsigned(extra.size()));
    body += name + extra;
  };
  auto central = [&](const std::string& name, WORD method, DWORD crc, DWORD packed, DWORD size, DWORD offset,
                     const std::string& extra) {
    Put32(directory, 0x02014B50);
    Put16(directory, 45);
    Put16(directory, 45);
    Put16(directory, 0);
    Put16(directory, method);
    Put32(directory, 0x00210000);
    Put32(directory, crc);
    Put32(directory, packed);
    Put32(directory, size);
    Put16(directory, unsigned(name.size()));
    Put16(directory, unsigned(extra.size()));
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, 0);
    Put32(directory, 0);
    Put32(directory, offset);
    directory += name + extra;
  };
  const std::string alpha = "alpha", zed = "zed";
  const DWORD alphaCrc = crc32(0, reinterpret_cast<const Bytef*>(alpha.data()), 5);
  const DWORD zedCrc = crc32(0, reinterpret_cast<const Bytef*>(zed.data()), 3);
  local("a.txt", 0, alphaCrc, 5, 5, "");
  body += alpha;
  central("a.txt", 0, alphaCrc, 5, 5, 0, "");
  const DWORD bigAt = DWORD(body.size());
  std::string sizes;
  Put16(sizes, 1);
  Put16(sizes, 16);
  Put64(sizes, kBigSize);
  Put64(sizes, bigPacked);
  local("big.bin", 8, DWORD(bigCrc), 0xFFFFFFFFu, 0xFFFFFFFFu, sizes);
  for (ULONGLONG n = 0; n < kBigSize; n += zeros.size()) body += block;
  body += last;
  central("big.bin", 8, DWORD(bigCrc), 0xFFFFFFFFu, 0xFFFFFFFFu, bigAt, sizes);
  std::string offset;
  Put16(offset, 1);
  Put16(offset, 8);
  Put64(offset, body.size());
  local("z.txt", 0, zedCrc, 3, 3, "");
  body += zed;
  central("z.txt", 0, zedCrc, 3, 3, 0xFFFFFFFFu, offset);
  std::string end;
  Put32(end, 0x06054B50);
  Put32(end, 0);
  Put16(end, 3);
  Put16(end, 3);
  Put32(end, DWORD(directory.size()));
  Put32(end, DWORD(body.size()));
  Put16(end, 0);
  const std::string path = folder + "/zip64.zip";
  qktest::WriteFile(path, body + directory + end);
  return path;
}

// An entry of 4 GiB or more is listed with the others and hides none of them; the sizes agree
// with zipinfo's and the size queries answer for every entry.
TEST(ZipReader, Zip64EntryOverFourGigabytes) {
  qktest::TempDir d;
  const std::string archive = MakeZip64(d.path);
  auto listed = ZipInfo(archive);
  ASSERT_EQ(listed.size(), 3u) << qktest::Run("zipinfo -l '" + archive + "'");
  EXPECT_EQ(listed["big.bin"].size, kBigSize);
  HQKZIP z = nullptr;
  ASSERT_EQ(QkZip_Open(Wide(archive).c_str(), 0, &z), S_OK);
  HRESULT last = S_OK;
  auto entries = List(z, &last);
  EXPECT_EQ(last, E_INVALIDARG);  // the end of the walk
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, u"big.bin");
  EXPECT_EQ(entries[1].record.uncompressedSize, 0xFFFFFFFFu);
  EXPECT_EQ(entries[2].name, u"z.txt");
  EXPECT_EQ(entries[2].record.uncompressedSize, 3u);
  EXPECT_EQ(entries[2].record.localHeaderOffset, qktest::ReadFile(archive).rfind(std::string("PK\3\4", 4)));
  EXPECT_EQ(QkZipEnum_GetUncompressedSizeFromName(z, u"z.txt"), 3u);
  EXPECT_EQ(QkZipEnum_GetUncompressedSizeFromIndex(z, 2), 3u);
  EXPECT_EQ(QkZipEnum_GetUncompressedSizeFromName(z, u"big.bin"), 0xFFFFFFFFu);
  EXPECT_EQ(QkZipEnum_GetTotalUncompressedSize(z), DWORD(5 + 3 + kBigSize));
  void* data = nullptr;
  DWORD size = 0;
  ASSERT_EQ(QkZip_ExtractToMemory(z, u"z.txt", &data, &size), S_OK);
  EXPECT_EQ(std::string(static_cast<char*>(data), size), "zed");
  GlobalFree(data);
  // The big entry passes the default limit of 4 GiB, and no block of memory holds it.
  EXPECT_EQ(QkZip_ExtractFile(z, u"big.bin", Wide(d.path + "/big").c_str(), TRUE, nullptr),
            HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
  EXPECT_FALSE(fs::exists(d.path + "/big"));
  QkZip_SetExtractLimit(z, ~0ull);
  EXPECT_EQ(QkZip_ExtractToMemory(z, u"big.bin", &data, &size), HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
  QkZip_Close(z);
}

// A small archive written here: stored entries "a/b.txt" (with an entry comment byte 0xE9), the
// folder "a/", the empty file "empty.txt" and a deflated "z.txt".
std::string MakeSmall(const std::string& folder) {
  const std::string path = folder + "/small.zip";
  qktest::Run("/usr/bin/python3 -c \"\nimport zipfile\nz = zipfile.ZipFile('" + path +
              "', 'w')\ni = zipfile.ZipInfo('a/b.txt', (2020, 5, 6, 7, 8, 10))\ni.comment = b'\\xe9!'\n"
              "z.writestr(i, b'bee')\nz.writestr('a/', b'')\nz.writestr('empty.txt', b'')\n"
              "z.writestr('z.txt', b'zed' * 1000, zipfile.ZIP_DEFLATED)\nz.close()\"");
  return path;
}

TEST(ZipReader, EdgeCasesOfTheFormat) {
  qktest::TempDir d;
  const std::string archive = MakeSmall(d.path);
  HQKZIP z = nullptr;
  ASSERT_EQ(QkZip_Open(Wide(archive).c_str(), 0, &z), S_OK);
  auto entries = List(z);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, u"a\\b.txt");
  EXPECT_EQ(entries[0].record.nameLength, 7);
  EXPECT_EQ(DosStamp(entries[0].record.dosDate, entries[0].record.dosTime), "20200506.070810");
  // The buffer must be longer than the stored name.
  WCHAR name[16] = u"junk";
  EXPECT_EQ(QkZipEnum_GetFileName(z, 0, name, 7), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(QkZipEnum_GetFileName(z, 0, name, 8), S_OK);
  EXPECT_EQ(QkZipEnum_GetFileName(z, 9, name, 16), E_INVALIDARG);
  EXPECT_EQ(QkZipEnum_GetUncompressedSizeFromIndex(z, 3), 3000u);
  EXPECT_EQ(QkZipEnum_GetUncompressedSizeFromName(z, u"Z.TXT"), 3000u);
  EXPECT_EQ(QkZipEnum_GetUncompressedSizeFromName(z, u"nothing"), 0u);
  // A zero-length entry is an empty file, to memory and to disk; a folder entry is a folder.
  void* data = nullptr;
  DWORD size = 99;
  EXPECT_EQ(QkZip_ExtractToMemory(z, u"empty.txt", &data, &size), S_OK);
  EXPECT_EQ(size, 0u);
  GlobalFree(data);
  const std::string dest = d.path + "/out";
  EXPECT_EQ(QkZip_ExtractAll(z, Wide(dest).c_str(), TRUE, nullptr), S_OK);
  EXPECT_TRUE(fs::is_regular_file(dest + "/empty.txt"));
  EXPECT_EQ(fs::file_size(dest + "/empty.txt"), 0u);
  EXPECT_EQ(qktest::ReadFile(dest + "/a/b.txt"), "bee");
  EXPECT_EQ(QkZip_ExtractFile(z, u"missing", Wide(dest + "/m").c_str(), TRUE, nullptr), E_INVALIDARG);
  // Closing while an enumerator lives: the enumerator still works and frees the archive.
  HQKZIPENUM en = nullptr;
  ASSERT_EQ(QkZipEnum_Create(z, &en), S_OK);
  EXPECT_EQ(QkZip_Close(z), S_FALSE);
  WCHAR first[32];
  EXPECT_EQ(QkZipEnum_NextSafe(nullptr, en, first, 32), S_OK);
  EXPECT_EQ(std::u16string(first), u"a\\b.txt");
  tQKZIPENTRY* e = nullptr;
  EXPECT_EQ(QkZipEnum_Next(en, &e), S_OK);
  GlobalFree(e);
  EXPECT_EQ(QkZipEnum_Destroy(en), S_OK);
  // Without folder parts; the entry comment's bytes from 0x80 up become 0xFF00 + byte.
  ASSERT_EQ(QkZip_Open(Wide(archive).c_str(), QKZIP_OPEN_NOFOLDERS, &z), S_OK);
  entries = List(z);
  EXPECT_EQ(entries[0].name, u"b.txt");
  EXPECT_EQ(entries[1].name, u"");
  ASSERT_EQ(QkZipEnum_Create(z, &en), S_OK);
  ASSERT_EQ(QkZipEnum_Next(en, &e), S_OK);
  EXPECT_EQ(e->comment[0], 0xFFE9);
  EXPECT_EQ(e->comment[1], u'!');
  GlobalFree(e);
  QkZipEnum_Destroy(en);
  const std::string flat = d.path + "/flat";
  EXPECT_EQ(QkZip_ExtractAll(z, Wide(flat).c_str(), FALSE, nullptr), S_OK);
  EXPECT_EQ(qktest::ReadFile(flat + "/b.txt"), "bee");
  EXPECT_EQ(QkZip_Close(z), S_OK);
  EXPECT_EQ(QkZip_Close(nullptr), E_INVALIDARG);
}

TEST(ZipReader, OpeningRefusesWhatIsNoSingleDiskArchive) {
  qktest::TempDir d;
  const std::string good = qktest::ReadFile(MakeSmall(d.path));
  auto open = [&](const std::string& bytes) {
    qktest::WriteFile(d.path + "/t.zip", bytes);
    HQKZIP z = reinterpret_cast<HQKZIP>(1);
    HRESULT hr = QkZip_Open(Wide(d.path + "/t.zip").c_str(), 0, &z);
    if (hr == S_OK) QkZip_Close(z);
    else EXPECT_EQ(z, nullptr);
    return hr;
  };
  EXPECT_EQ(open(good), S_OK);
  std::string spanned = good;
  spanned.replace(0, 4, "PK00");
  EXPECT_EQ(open(spanned), S_OK);
  EXPECT_EQ(open(good.substr(0, 22)), E_INVALIDARG);
  EXPECT_EQ(open(std::string("PK\x05\x06", 4) + std::string(18, '\0')), E_INVALIDARG);  // 22 bytes
  EXPECT_EQ(open("MZ" + good.substr(2)), E_INVALIDARG);
  EXPECT_EQ(open(good.substr(0, good.size() - 10)), E_INVALIDARG);  // end record cut
  std::string otherDisk = good;
  otherDisk[good.size() - 22 + 6] = 1;
  EXPECT_EQ(open(otherDisk), E_INVALIDARG);
  std::string longComment = good;
  longComment[good.size() - 2] = 5;  // comment length past the end
  EXPECT_EQ(open(longComment), E_INVALIDARG);
  HQKZIP z = nullptr;
  EXPECT_EQ(QkZip_Open(Wide(d.path + "/none.zip").c_str(), 0, &z), QK_E_FILEOPEN);
}

// Damaged archives: every failure is an error code, never a crash, and no file appears under the
// final name.
TEST(ZipReader, DamagedEntriesFailCleanly) {
  qktest::TempDir d;
  const std::string good = qktest::ReadFile(MakeSmall(d.path));
  const size_t bee = good.find("bee");
  const size_t end = good.size() - 22;
  const size_t dirOffset = size_t(BYTE(good[end + 16])) | size_t(BYTE(good[end + 17])) << 8;
  auto put32 = [](std::string& s, size_t at, DWORD v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
  };
  std::string crc = good, bigger = good, pastEnd = good, bomb = good, longer = good, truncated = good.substr(0, bee + 1) + good.substr(end);
  crc[bee] = 'B';                          // data no longer matches its CRC-32
  put32(bigger, dirOffset + 24, 4);         // stored size claims 4 bytes of 3
  put32(pastEnd, end + 16, 0x7FFFFF00);     // directory past the end
  // z.txt (the fourth record) claims 3 GB from a few bytes.
  size_t rec = dirOffset;
  for (int i = 0; i < 3; ++i)
    rec += 46 + BYTE(bomb[rec + 28]) + (BYTE(bomb[rec + 30])) + BYTE(bomb[rec + 32]);
  put32(bomb, rec + 24, 3000000000u);
  put32(longer, rec + 24, 3001);  // one byte more than the deflate stream gives
  const struct {
    const char* what;
    const std::string* bytes;
    const char16_t* entry;
    HRESULT memory, file;
  } rows[] = {
      {"crc", &crc, u"a\\b.txt", QK_E_BADFORMAT, QK_E_BADFORMAT},
      {"size", &bigger, u"a\\b.txt", QK_E_BADFORMAT, QK_E_BADFORMAT},
      {"directory past the end", &pastEnd, u"a\\b.txt", QK_E_FILEREAD, QK_E_FILEREAD},
      {"bomb", &bomb, u"z.txt", QK_E_BADFORMAT, QK_E_BADFORMAT},
      {"deflated size", &longer, u"z.txt", QK_E_BADFORMAT, QK_E_BADFORMAT},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    qktest::WriteFile(d.path + "/t.zip", *r.bytes);
    HQKZIP z = nullptr;
    ASSERT_EQ(QkZip_Open(Wide(d.path + "/t.zip").c_str(), 0, &z), S_OK);
    void* data = reinterpret_cast<void*>(1);
    EXPECT_EQ(QkZip_ExtractToMemory(z, r.entry, &data, nullptr), r.memory);
    EXPECT_EQ(data, nullptr);
    const std::string dest = d.path + "/out";
    fs::remove_all(dest);
    fs::create_directories(dest);
    for (BOOL stream : {FALSE, TRUE})
      EXPECT_EQ(QkZip_ExtractFile(z, r.entry, Wide(dest + "/x").c_str(), stream, nullptr), r.file);
    EXPECT_TRUE(fs::is_empty(dest)) << "no partial or temporary file";
    EXPECT_NE(QkZip_ExtractAll(z, Wide(dest).c_str(), TRUE, nullptr), S_OK);
    QkZip_Close(z);
  }
  // A cut archive: the walk or the data fails, whatever is asked.
  qktest::WriteFile(d.path + "/t.zip", truncated);
  HQKZIP z = nullptr;
  if (QkZip_Open(Wide(d.path + "/t.zip").c_str(), 0, &z) == S_OK) {
    EXPECT_NE(QkZip_ExtractAll(z, Wide(d.path + "/cut").c_str(), TRUE, nullptr), S_OK);
    QkZip_Close(z);
  }
  // The caller's limit refuses an entry before anything is made.
  ASSERT_EQ(QkZip_Open(Wide(MakeSmall(d.path)).c_str(), 0, &z), S_OK);
  EXPECT_EQ(QkZip_SetExtractLimit(z, 2999), S_OK);
  void* data = nullptr;
  EXPECT_EQ(QkZip_ExtractToMemory(z, u"z.txt", &data, nullptr), HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(QkZip_ExtractFile(z, u"z.txt", Wide(d.path + "/lim").c_str(), TRUE, nullptr),
            HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
  EXPECT_FALSE(fs::exists(d.path + "/lim"));
  QkZip_Close(z);
}

// A progress object that counts its calls and cancels when asked to.
struct Progress final : IQkProgress {
  int starts = 0, positions = 0, queries = 0, cancelAt = -1;
  DWORD lastPosition = 0, lastTotal = 0;
  STDMETHOD(QueryInterface)(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 1; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(Start)(LPCWSTR text, DWORD total) override {
    EXPECT_EQ(text, nullptr);
    ++starts;
    lastTotal = total;
    return S_OK;
  }
  STDMETHOD(SetText)(LPCWSTR) override { return S_OK; }
  STDMETHOD(SetTotal)(DWORD) override { return S_OK; }
  STDMETHOD(SetPosition)(DWORD position) override {
    ++positions;
    lastPosition = position;
    return S_OK;
  }
  STDMETHOD(QueryCancel)() override { return ++queries == cancelAt ? QK_E_CANCELLED : S_FALSE; }
  STDMETHOD(Finish)() override { return S_OK; }
};

TEST(ZipReader, ProgressAndCancelling) {
  Sources s;
  const std::string archive = s.Zip("p.zip", "-6");
  HQKZIP z = nullptr;
  ASSERT_EQ(QkZip_Open(Wide(archive).c_str(), 0, &z), S_OK);
  const std::string out = s.dir.path + "/data.bin";
  Progress p;
  ASSERT_EQ(QkZip_ExtractFile(z, u"sub\\data.bin", Wide(out).c_str(), TRUE, &p), S_OK);
  EXPECT_EQ(p.starts, 1);
  EXPECT_EQ(p.lastPosition, p.lastTotal);  // the packed size at the end
  EXPECT_GE(p.queries, 1);
  Progress cancel;
  cancel.cancelAt = 1;
  fs::remove(out);
  EXPECT_EQ(QkZip_ExtractFile(z, u"sub\\data.bin", Wide(out).c_str(), TRUE, &cancel), QK_E_CANCELLED);
  EXPECT_FALSE(fs::exists(out));
  Progress all;
  EXPECT_EQ(QkZip_ExtractAll(z, Wide(s.dir.path + "/all").c_str(), TRUE, &all), S_OK);
  EXPECT_EQ(all.lastTotal, QkZipEnum_GetFileCount(z));
  EXPECT_EQ(all.lastPosition, all.lastTotal);
  Progress allCancel;
  allCancel.cancelAt = 2;
  EXPECT_EQ(QkZip_ExtractAll(z, Wide(s.dir.path + "/cancelled").c_str(), TRUE, &allCancel), QK_E_CANCELLED);
  EXPECT_EQ(allCancel.queries, 2);
  QkZip_Close(z);
}

// The module of the resource tests: "BRAND" in English in the module and in German in its
// language module, "OWNERONLY" in the module alone.
class ZipResources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(Wide(QK_ZIPRES_PATH).c_str());
    ASSERT_NE(module_, nullptr);
    ASSERT_EQ(QkLang_Open(&lang_, module_, 0, 0), S_OK);
  }
  void TearDown() override {
    QkLang_Close(lang_);
    QkLang_UpdateKernelLCID(qk::KernelLang(), 1033);
    if (module_) FreeLibrary(module_);
  }
  std::string Hello(LPCWSTR resource) {
    HQKZIP z = nullptr;
    HRESULT hr = QkZip_OpenResource(resource, 0, &z, lang_);
    if (hr != S_OK) return "error";
    void* data = nullptr;
    DWORD size = 0;
    std::string text = QkZip_ExtractToMemory(z, u"hello.txt", &data, &size) == S_OK
                           ? std::string(static_cast<char*>(data), size)
                           : "no entry";
    GlobalFree(data);
    QkZip_Close(z);
    return text;
  }
  HMODULE module_ = nullptr;
  HQKLANG lang_ = nullptr;
};

TEST_F(ZipResources, LanguageModuleFirstOwnerSecond) {
  EXPECT_EQ(Hello(u"BRAND"), "Hello");
  ASSERT_TRUE(QkLang_UpdateKernelLCID(lang_, 1031));
  EXPECT_EQ(Hello(u"BRAND"), "Hallo");
  EXPECT_EQ(Hello(u"OWNERONLY"), "Owner");
  DWORD size = 77;
  EXPECT_EQ(QkLoadResourceCustom(lang_, u"MISSING", u"ZIP", &size), nullptr);
  EXPECT_EQ(size, 77u);  // written only when found
  EXPECT_NE(QkLoadResourceCustom(lang_, u"BRAND", u"ZIP", &size), nullptr);
  EXPECT_GT(size, 22u);
  EXPECT_EQ(QkLoadResourceCustom(nullptr, u"BRAND", u"ZIP", &size), nullptr);
}

TEST_F(ZipResources, MissingResourceIsAFailureWithoutHandle) {
  HQKZIP z = reinterpret_cast<HQKZIP>(1);
  HRESULT hr = QkZip_OpenResource(u"MISSING", 0, &z, lang_);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(z, nullptr);
  EXPECT_EQ(QkZip_OpenResource(u"BRAND", 0, &z, nullptr), E_INVALIDARG);
}

}  // namespace
