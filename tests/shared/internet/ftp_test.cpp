// The FTP clients against a local pyftpdlib server in active mode: transfers, size, listing,
// directories, the partial download command, remote names that would split a command, and data
// connections that come from another address than the server's.
#include <cstring>

#include "inet_fixture.h"
#include "platform/qkwin.h"
#include "shared/internet/qkinetftp_internal.h"

using namespace inet_test;

namespace {

// Clients are reference counted, so a unique_ptr must call Release and not delete. Taking the base
// class lets one deleter serve both client types. The release can return before the object is
// gone, since the worker thread drops its own reference later.
struct FtpDeleter {
  void operator()(CQkInetBase* c) const { c->Release(); }
};

// One server, one directory tree and one log serve all tests of the suite. Changes a test makes on
// the server stay for the next one, so a test has to put back the shared files it removes.
class Ftp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The scratch directory comes first because the server's root and log lie in it, and the files
    // are in place before the server starts. Teardown goes the other way for the same reason.
    scratch_ = new Scratch();
    std::filesystem::create_directories(scratch_->Path("root/docs"));
    WriteFile(scratch_->Path("root/docs/a.txt"), "alpha");
    WriteFile(scratch_->Path("root/docs/b.bin"), Random(3000, 1));
    WriteFile(scratch_->Path("root/empty.dat"), "");
    WriteFile(scratch_->Path("root/part.bin"), Random(5000, 2));
    server_ = new Server({"ftp", scratch_->Path("root"), scratch_->Path("ftp.log")});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete scratch_;
  }
  // A fatal failure in SetUp keeps the test body from running, so a missing server gives one clear
  // message and not a series of failed requests.
  void SetUp() override { ASSERT_NE(server_->port(), 0) << "the local FTP server did not start"; }

  template <class T>
  static std::unique_ptr<T, FtpDeleter> Connect(LPCWSTR password = u"secret") {
    std::unique_ptr<T, FtpDeleter> c(T::CreateInstance());
    std::u16string host = W("127.0.0.1:" + std::to_string(server_->port()));
    // Init stores the account without logging in: a wrong password passes here as well and shows
    // up with the first request.
    EXPECT_EQ(c->Init(u"qk-test", host.c_str(), u"user", password), S_OK);
    return c;
  }
  // The whole log is read anew at each call and holds the commands of earlier tests too. A search
  // for a command that must be absent therefore covers the suite so far.
  static std::string Log() { return ReadFile(scratch_->Path("ftp.log")); }
  static std::string Root(const std::string& name) { return scratch_->Path("root/" + name); }
  // The names and sizes of a result list.
  static std::vector<std::pair<std::string, ULONGLONG>> Records(tQKLIST* list) {
    std::vector<std::pair<std::string, ULONGLONG>> out;
    // The items are one byte block of fixed-size records, so the index is scaled by the record
    // size by hand. A null list gives an empty result. Narrowing the names to char is enough for
    // the ASCII names used here.
    for (int i = 0; list && i < list->itemCount; ++i) {
      auto* rec = reinterpret_cast<QKFTPFILEINFO*>(list->items + i * sizeof(QKFTPFILEINFO));
      std::u16string n(rec->name);
      out.emplace_back(std::string(n.begin(), n.end()), rec->size);
    }
    // Sorting makes the comparison independent of the order in which the server lists its files.
    std::sort(out.begin(), out.end());
    return out;
  }

  static Scratch* scratch_;
  static Server* server_;
};
Scratch* Ftp::scratch_ = nullptr;
Server* Ftp::server_ = nullptr;

TEST(FtpRules, InitArguments) {
  std::unique_ptr<CQkInetFtp, FtpDeleter> c(CQkInetFtp::CreateInstance());
  // Before Init a request is refused at once with E_FAIL and no worker result to wait for. A
  // failed Init does not count as the one allowed: after the null password the same object can
  // still be set up, but not a second time.
  EXPECT_EQ(c->PutFile(u"a", u"b", 1), E_FAIL);
  EXPECT_EQ(c->Init(u"agent", u"127.0.0.1", u"user", nullptr), E_INVALIDARG);
  EXPECT_EQ(c->Init(u"agent", u"127.0.0.1", u"user", u"pw"), S_OK);
  EXPECT_EQ(c->Init(u"agent", u"127.0.0.1", u"user", u"pw"), E_FAIL);
  std::unique_ptr<CQkInetFtpQOLEX, FtpDeleter> q(CQkInetFtpQOLEX::CreateInstance());
  EXPECT_EQ(q->GetPartialFile(u"a", u"b", 0, 1, 1), E_FAIL);
  EXPECT_EQ(q->Init(u"agent", u"127.0.0.1", u"user", u"pw"), S_OK);
  EXPECT_EQ(q->Init(u"agent", u"127.0.0.1", u"user", u"pw"), E_FAIL);
}

// Upload, size, listing, download, delete and directories over one connection; uploads go under
// a temporary name and are renamed, and never delete the target first.
TEST_F(Ftp, RoundTripOfFilesAndDirectories) {
  auto c = Connect<CQkInetFtp>();
  std::string content = Random(400000, 4);
  std::string local = scratch_->Path("up.bin");
  WriteFile(local, content);
  // The target already exists, so the final rename has to replace a file and not just create one.
  WriteFile(Root("up.bin"), "previous");
  std::u16string wlocal = W(local);
  // QK_S_PENDING says no more than that the request was accepted; the outcome comes from Finish.
  // The named wide string also keeps the path's buffer alive while the transfer runs.
  ASSERT_EQ(c->PutFile(wlocal.c_str(), u"up.bin", 1), QK_S_PENDING);
  ASSERT_EQ(Finish(c.get()), S_OK);
  EXPECT_EQ(ReadFile(Root("up.bin")), content);
  EXPECT_FALSE(Exists(Root("up.bin.qkpart")));
  std::string log = Log();
  EXPECT_EQ(log.find("DELE /up.bin"), std::string::npos);
  EXPECT_NE(log.find("RNTO /up.bin"), std::string::npos);
  EXPECT_TRUE(log.find("PORT ") != std::string::npos || log.find("EPRT ") != std::string::npos) << "active mode";
  EXPECT_EQ(log.find("PASV"), std::string::npos);
  LONGLONG done = 0, total = 0;
  c->GetTransferStatus(&done, &total);
  // After an upload both counters stand at the size of the file, 400000 bytes.
  EXPECT_EQ(done, (LONGLONG)content.size());
  EXPECT_EQ(total, (LONGLONG)content.size());

  HRESULT r;
  tQKLIST* list = nullptr;
  ASSERT_EQ(c->GetFileSizeInBytes(u"up.bin"), QK_S_PENDING);
  ASSERT_EQ(Finish(c.get()), S_OK);
  // The call's own return value tells whether a result could be fetched, r is the request's
  // outcome, and the list becomes the caller's to destroy.
  ASSERT_EQ(c->GetRequestResult(&r, &list), S_OK);
  EXPECT_EQ(Records(list), (std::vector<std::pair<std::string, ULONGLONG>>{{"up.bin", content.size()}}));
  QkList_Destroy(list);  // fetched: the caller's

  ASSERT_EQ(c->EnumDirectoryFiles(u"docs", u"*.*"), QK_S_PENDING);
  ASSERT_EQ(Finish(c.get()), S_OK);
  tQKLIST* again = nullptr;
  ASSERT_EQ(c->GetRequestResult(&r, &list), S_OK);
  // Fetching twice hands out the same list and no copy, so it is destroyed once, through one of
  // the two pointers.
  ASSERT_EQ(c->GetRequestResult(&r, &again), S_OK);
  EXPECT_EQ(list, again);
  EXPECT_EQ(Records(list), (std::vector<std::pair<std::string, ULONGLONG>>{{"a.txt", 5}, {"b.bin", 3000}}));
  QkList_Destroy(list);

  // The listing left the connection in "docs": names are relative to it now.
  std::string got = scratch_->Path("got.bin");
  std::u16string wgot = W(got);
  ASSERT_EQ(c->GetFile(wgot.c_str(), u"b.bin", 1), QK_S_PENDING);
  ASSERT_EQ(Finish(c.get()), S_OK);
  EXPECT_EQ(ReadFile(got), ReadFile(Root("docs/b.bin")));
  // An absolute path works from inside "docs" as well, and the pattern drops b.bin from the
  // answer.
  ASSERT_EQ(c->EnumDirectoryFiles(u"/docs", u"*.txt"), QK_S_PENDING);
  ASSERT_EQ(Finish(c.get()), S_OK);
  ASSERT_EQ(c->GetRequestResult(&r, &list), S_OK);
  EXPECT_EQ(Records(list), (std::vector<std::pair<std::string, ULONGLONG>>{{"a.txt", 5}}));
  QkList_Destroy(list);

  // Every operation appears twice: the first call succeeds, the second fails because the directory
  // or file is already there or already gone. The rows depend on their order, and a.txt is still
  // relative to "docs" from the listings above.
  struct Step {
    HRESULT (CQkInetFtp::*call)(LPCWSTR);
    LPCWSTR path;
    HRESULT result;
    std::string root;
    bool exists;
  } steps[] = {
      {&CQkInetFtp::CreateDirectoryW, u"/made", S_OK, "made", true},
      {&CQkInetFtp::CreateDirectoryW, u"/made", E_FAIL, "made", true},
      {&CQkInetFtp::RemoveDirectoryW, u"/made", S_OK, "made", false},
      {&CQkInetFtp::RemoveDirectoryW, u"/made", E_FAIL, "made", false},
      {&CQkInetFtp::DeleteFileW, u"a.txt", S_OK, "docs/a.txt", false},
      {&CQkInetFtp::DeleteFileW, u"a.txt", E_FAIL, "docs/a.txt", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.root);
    ASSERT_EQ((c.get()->*s.call)(s.path), QK_S_PENDING);
    EXPECT_EQ(Finish(c.get()), s.result);
    // The disk is checked as well as the reply, so a failed repeat must also leave things as they
    // were.
    EXPECT_EQ(Exists(Root(s.root)), s.exists);
  }
  // The shared tree gets its file back for the tests that list or read it later.
  WriteFile(Root("docs/a.txt"), "alpha");
}

TEST_F(Ftp, FailuresAndEmptyFiles) {
  auto c = Connect<CQkInetFtp>();
  std::string local = scratch_->Path("local.dat");
  std::u16string wlocal = W(local);
  std::u16string missing = W(scratch_->Path("missing.dat"));
  HRESULT r;
  tQKLIST* list = nullptr;

  // An empty remote file gives an empty local file.
  ASSERT_EQ(c->GetFile(wlocal.c_str(), u"/empty.dat", 1), QK_S_PENDING);
  EXPECT_EQ(Finish(c.get()), S_OK);
  EXPECT_TRUE(Exists(local));
  EXPECT_EQ(ReadFile(local), "");

  // A missing remote file leaves the local file as it was.
  WriteFile(local, "keep");
  ASSERT_EQ(c->GetFile(wlocal.c_str(), u"/nothing.dat", 1), QK_S_PENDING);
  EXPECT_EQ(Finish(c.get()), QK_E_FILEOPEN);
  EXPECT_EQ(ReadFile(local), "keep");
  EXPECT_FALSE(Exists(local + ".qkpart"));

  // The source is missing on the local side this time. The error code is the same as for a missing
  // remote file, and nothing may be created on the server.
  ASSERT_EQ(c->PutFile(missing.c_str(), u"/never.dat", 1), QK_S_PENDING);
  EXPECT_EQ(Finish(c.get()), QK_E_FILEOPEN);
  EXPECT_FALSE(Exists(Root("never.dat")));

  ASSERT_EQ(c->GetFileSizeInBytes(u"/nothing.dat"), QK_S_PENDING);
  EXPECT_EQ(Finish(c.get()), QK_E_FILEOPEN);
  // Fetching the result succeeds even though the request failed; the failure shows in r and in the
  // null list.
  ASSERT_EQ(c->GetRequestResult(&r, &list), S_OK);
  EXPECT_EQ(list, nullptr);

  ASSERT_EQ(c->EnumDirectoryFiles(u"/nowhere", u"*"), QK_S_PENDING);
  EXPECT_EQ(Finish(c.get()), QK_E_FILEOPEN);
  // An existing directory without a match is a success with an empty list, which still has to be
  // destroyed. A directory that does not exist is an error.
  ASSERT_EQ(c->EnumDirectoryFiles(u"/docs", u"*.none"), QK_S_PENDING);
  EXPECT_EQ(Finish(c.get()), S_OK);
  ASSERT_EQ(c->GetRequestResult(&r, &list), S_OK);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->itemCount, 0);
  QkList_Destroy(list);

  // A wrong password: no connection.
  auto bad = Connect<CQkInetFtp>(u"wrong");
  // The login happens with the first request, so this is where the wrong password comes out.
  ASSERT_EQ(bad->GetFileSizeInBytes(u"/empty.dat"), QK_S_PENDING);
  EXPECT_EQ(Finish(bad.get()), QK_E_NOCONNECTION);
}

// The camera client's command carries the name and both numbers in order; the server's bytes
// land in the local file.
TEST_F(Ftp, PartialFileSendsSiteRepf) {
  auto c = Connect<CQkInetFtpQOLEX>();
  std::string local = scratch_->Path("partial.bin");
  std::u16string wlocal = W(local);
  ASSERT_EQ(c->GetPartialFile(wlocal.c_str(), u"part.bin", 1000, 2000, 1), QK_S_PENDING);
  ASSERT_EQ(Finish(c.get()), S_OK);
  // The line break in the search text pins the end of the command; without it 2000 would also
  // match 20001.
  EXPECT_NE(Log().find("SITE REPF part.bin 1000 2000\n"), std::string::npos);
  // The two numbers are a start and an end, the end not included: 1000 to 2000 gives 1000 bytes
  // starting at offset 1000.
  EXPECT_EQ(ReadFile(local), ReadFile(Root("part.bin")).substr(1000, 1000));
}

// In active mode the data connection must come from the server: a stranger that reaches the
// client's data port first (here from 127.0.0.2) never has its bytes taken as the file.
TEST(FtpDataPeer, ConnectionsFromAnotherAddressAreNotTheData) {
  // This test has its own server, which runs in another mode than the suite's. The scratch
  // directory is declared first, so it is destroyed after the server that uses it.
  Scratch scratch;
  Server server({"ftp-thief", scratch.dir(), scratch.Path("ftp.log")});
  ASSERT_NE(server.port(), 0) << "the local FTP server did not start";
  std::u16string host = W("127.0.0.1:" + std::to_string(server.port()));
  std::string local = scratch.Path("got.bin");
  std::u16string wlocal = W(local);

  std::unique_ptr<CQkInetFtpQOLEX, FtpDeleter> partial(CQkInetFtpQOLEX::CreateInstance());
  ASSERT_EQ(partial->Init(u"qk-test", host.c_str(), u"user", u"secret"), S_OK);
  ASSERT_EQ(partial->GetPartialFile(wlocal.c_str(), u"part.bin", 0, 7, 1), QK_S_PENDING);
  // The partial download gets past the stranger and still finishes with the server's seven bytes.
  // The whole-file client below reacts differently and gives up.
  EXPECT_EQ(Finish(partial.get()), S_OK);
  EXPECT_EQ(ReadFile(local), "genuine");

  // The whole-file download ends when a stranger connects, and the local file stays.
  WriteFile(local, "keep");
  std::unique_ptr<CQkInetFtp, FtpDeleter> whole(CQkInetFtp::CreateInstance());
  ASSERT_EQ(whole->Init(u"qk-test", host.c_str(), u"user", u"secret"), S_OK);
  ASSERT_EQ(whole->GetFile(wlocal.c_str(), u"/part.bin", 1), QK_S_PENDING);
  EXPECT_EQ(Finish(whole.get()), QK_E_NOCONNECTION);
  EXPECT_EQ(ReadFile(local), "keep");
}

// A remote name with a line break never reaches the server.
TEST_F(Ftp, NamesWithLineBreaksAreRefused) {
  // The camera client is used because it offers the partial download next to the common requests,
  // so one object covers them all.
  auto c = Connect<CQkInetFtpQOLEX>();
  std::u16string wlocal = W(scratch_->Path("x.bin"));
  // The local file exists, so an upload cannot be refused for want of a source.
  WriteFile(scratch_->Path("x.bin"), "x");
  // A carriage return and a line feed are tried together and each alone, because either one by
  // itself could end a command line for some servers.
  const std::u16string names[] = {u"a\r\nDELE part.bin", u"a\nDELE part.bin", u"a\rDELE part.bin"};
  for (const std::u16string& n : names) {
    // The refusal is the direct return value in place of QK_S_PENDING: nothing is queued, so there
    // is nothing to wait for.
    EXPECT_EQ(c->PutFile(wlocal.c_str(), n.c_str(), 1), E_INVALIDARG);
    EXPECT_EQ(c->GetFile(wlocal.c_str(), n.c_str(), 1), E_INVALIDARG);
    EXPECT_EQ(c->GetFileSizeInBytes(n.c_str()), E_INVALIDARG);
    EXPECT_EQ(c->EnumDirectoryFiles(n.c_str(), u"*"), E_INVALIDARG);
    // The directory is fine in this call; the search pattern has to pass the same check.
    EXPECT_EQ(c->EnumDirectoryFiles(u"/", n.c_str()), E_INVALIDARG);
    EXPECT_EQ(c->CreateDirectoryW(n.c_str()), E_INVALIDARG);
    EXPECT_EQ(c->RemoveDirectoryW(n.c_str()), E_INVALIDARG);
    EXPECT_EQ(c->DeleteFileW(n.c_str()), E_INVALIDARG);
    EXPECT_EQ(c->GetPartialFile(wlocal.c_str(), n.c_str(), 0, 1, 1), E_INVALIDARG);
  }
  // The log is shared, so this also relies on no other test of the suite deleting part.bin.
  EXPECT_EQ(Log().find("DELE part.bin"), std::string::npos);
  EXPECT_TRUE(Exists(Root("part.bin")));
}

TEST(FtpHelpers, PathsPatternsAndListings) {
  struct {
    const char* cwd;
    const char* path;
    const char* full;
  } paths[] = {{"/", "a.txt", "/a.txt"}, {"/docs", "a.txt", "/docs/a.txt"}, {"/docs", "/x//y/", "/x/y"},
               {"/docs", "", "/docs"}};
  // An absolute path replaces the current directory and a relative one is appended to it. Doubled
  // and trailing slashes go away, so "/x//y/" becomes "/x/y", and an empty path means the current
  // directory.
  for (const auto& p : paths) EXPECT_EQ(qk::inet::FtpResolve(p.cwd, p.path), p.full) << p.path;
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } patterns[] = {{"*.*", "noext", true}, {"", "a", true},      {"*.TXT", "a.txt", true}, {"a?c", "abc", true},
                  {"a?c", "ac", false},   {"*.txt", "a.bin", false}, {"*b*", "abc", true},
                  {"***a*b", "xaxb", true}, {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}};
  // Matching ignores case, an empty pattern accepts any name, and "*.*" also accepts names without
  // a dot. A question mark stands for exactly one character, so "a?c" refuses "ac". The last
  // pattern has many stars and no possible match, the case where trying every split would take
  // extremely long.
  for (const auto& p : patterns) EXPECT_EQ(qk::inet::FtpMatch(p.pattern, p.name), p.match) << p.pattern << " " << p.name;
  // With true the text is read as machine-readable facts. The name is everything after the first
  // space, so "a b.txt" keeps its own, and the entry for the directory itself is left out while
  // the subdirectory stays.
  auto machine = qk::inet::FtpParseListing(
      "type=cdir;modify=1; .\r\ntype=file;size=12;modify=1; a b.txt\r\ntype=dir;modify=1; sub\r\n", true);
  ASSERT_EQ(machine.size(), 2u);
  EXPECT_EQ(machine[0].name, "a b.txt");
  EXPECT_EQ(machine[0].size, 12u);
  EXPECT_EQ(machine[1].name, "sub");
  // With false the text is read as Unix-style lines: eight columns come before the name, which may
  // contain spaces, and the ".." entry is dropped.
  auto unix = qk::inet::FtpParseListing(
      "-rw-r--r--   1 owner group  5000000000 Jan 01 00:00 big file.bin\r\ndrwxr-xr-x 2 o g 0 Jan 1 2020 ..\r\n", false);
  ASSERT_EQ(unix.size(), 1u);
  EXPECT_EQ(unix[0].name, "big file.bin");
  EXPECT_EQ(unix[0].size, 5000000000ull);  // sizes beyond 4 GiB stay whole
}

}  // namespace
