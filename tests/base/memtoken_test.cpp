// Memory tokens: mapping in the owning process, publishing through a section, and a token read
// and written by another process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/qkmemtoken.h"
#include "child.h"

namespace {

// Writes the token's raw bytes in memory order, two lower-case digits a byte, so that a whole
// token can travel as a command-line argument or as text in a file. FromHex is the inverse, and
// both sides must agree on the struct's layout.
std::string ToHex(const _qkmemorytoken& t) {
  std::string s;
  const auto* b = reinterpret_cast<const unsigned char*>(&t);
  char two[3];
  for (size_t i = 0; i < sizeof t; ++i) {
    snprintf(two, sizeof two, "%02x", b[i]);
    s += two;
  }
  return s;
}

// Starts from a zeroed token and stops at whichever ends first, the struct or the text. Short
// input therefore leaves the remaining bytes zero, and an odd last digit is ignored.
_qkmemorytoken FromHex(const std::string& s) {
  _qkmemorytoken t{};
  auto* b = reinterpret_cast<unsigned char*>(&t);
  for (size_t i = 0; i < sizeof t && 2 * i + 1 < s.size(); ++i) b[i] = BYTE(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return t;
}

// Describes memory of the calling process with no section behind it. The offset is kept apart from
// pAddress, so the data starts at block + offset, and cbSection does not count the offset.
_qkmemorytoken PlainToken(void* block, DWORD size, DWORD offset = 0) {
  _qkmemorytoken t{};
  t.hSection = INVALID_HANDLE_VALUE;
  t.pAddress = block;
  t.cbData = size;
  t.cbSection = size;
  t.dwOffset = offset;
  t.dwKind = QKMEMORYTOKEN_MEMORY;
  t.dwProcessId = GetCurrentProcessId();
  return t;
}

TEST(MemoryToken, OwnProcessMapsToAddressPlusOffsetWhateverItsKind) {
  BYTE block[64] = {};
  for (DWORD kind : {0u, 1u, 7u}) {
    _qkmemorytoken t = PlainToken(block, 16, 8);
    t.dwKind = kind;
    CMappingOfQkMemoryToken m(&t, 0);
    EXPECT_EQ(m.Pointer(), block + 8) << kind;
    EXPECT_EQ(m.DataSize(), 16);
    m.Dispose();
    EXPECT_EQ(m.Pointer(), nullptr);
    m.Dispose();  // twice does no harm
  }
  // p starts out non-null, so the check below proves that a failing GetPointer clears its output.
  // A missing token has size -1, which keeps it apart from an empty one.
  CMappingOfQkMemoryToken none(nullptr, 0);
  LPVOID p = block;
  EXPECT_EQ(none.GetPointer(&p), E_FAIL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(none.DataSize(), -1);
}

TEST(MemoryToken, CopyDataChecksItsBuffers) {
  BYTE block[32];
  for (int i = 0; i < 32; ++i) block[i] = BYTE(i);
  // Each byte of the block holds its own index, so a copied value tells where it came from: with
  // offset 4, out[0] is 4 and out[9] is 4 + 9 = 13.
  _qkmemorytoken t = PlainToken(block, 10, 4);
  BYTE out[10];
  memset(out, 0xAA, sizeof out);
  // Reading out needs room for all 10 bytes of the token. One byte less is refused before anything
  // is written, so the 0xAA fill stays.
  EXPECT_EQ(CMappingOfQkMemoryToken::CopyData(out, &t, 9), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(out[0], 0xAA);
  // The cast picks the overload that reads from the token; a bare nullptr would fit the first
  // parameter of both overloads.
  EXPECT_EQ(CMappingOfQkMemoryToken::CopyData(static_cast<LPVOID>(nullptr), &t, 10), E_POINTER);
  EXPECT_EQ(CMappingOfQkMemoryToken::CopyData(out, &t, 10), S_OK);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[9], 13);
  BYTE in[11] = {};
  EXPECT_EQ(CMappingOfQkMemoryToken::CopyData(&t, in, 11), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(CMappingOfQkMemoryToken::CopyData(&t, static_cast<LPCVOID>(nullptr), 1), E_POINTER);
  // Writing in may be shorter than the token's data. Three zero bytes land on block[4] to
  // block[6], and the neighbours 3 and 7 keep their values.
  EXPECT_EQ(CMappingOfQkMemoryToken::CopyData(&t, in, 3), S_OK);
  EXPECT_EQ(block[3], 3);
  EXPECT_EQ(block[4], 0);
  EXPECT_EQ(block[7], 7);
}

TEST(MemoryToken, TokensOfStrangersAreRefused) {
  BYTE block[16] = {};
  _qkmemorytoken t = PlainToken(block, 16);
  t.dwProcessId = 1;  // not this process, its parent or a child of it
  // The refusal must hold for both kinds and in both directions, reading out of the token and
  // writing into it.
  for (DWORD kind : {0u, 1u}) {
    t.dwKind = kind;
    CMappingOfQkMemoryToken m(&t, 0);
    EXPECT_EQ(m.Pointer(), nullptr);
    BYTE out[16];
    EXPECT_EQ(CMappingOfQkMemoryToken::CopyData(out, &t, 16), E_ACCESSDENIED);
    EXPECT_EQ(CMappingOfQkMemoryToken::CopyData(&t, out, 16), E_ACCESSDENIED);
  }
}

TEST(MemoryToken, PublishingPlainMemoryMakesASectionAndCopiesBack) {
  std::vector<BYTE> block(4096);
  for (size_t i = 0; i < block.size(); ++i) block[i] = BYTE(i * 7);
  // The token covers block[100] to block[1099]. The bytes at 99 and 1100 serve as guards for the
  // copy back.
  _qkmemorytoken source = PlainToken(block.data(), 1000, 100);
  {
    COutOfProcessMemoryToken pub(&source, 0, FALSE);
    _qkmemorytoken t{};
    ASSERT_EQ(pub.GetMemoryToken(&t), S_OK);
    EXPECT_EQ(t.dwKind, QKMEMORYTOKEN_SECTION);
    EXPECT_NE(t.hSection, INVALID_HANDLE_VALUE);
    EXPECT_EQ(t.cbData, 1000u);
    // The section holds only the token's 1000 bytes, so the source's offset of 100 becomes 0 in
    // the published token.
    EXPECT_EQ(t.dwOffset, 0u);
    auto* view = static_cast<BYTE*>(t.pAddress);
    EXPECT_EQ(memcmp(view, block.data() + 100, 1000), 0);
    memset(view, 0x11, 1000);
    // The view is a separate copy: the block still has its old value (100 * 7 = 700, cut to a
    // byte) until pub is destroyed at the end of this scope.
    EXPECT_EQ(block[100], BYTE(700));  // not yet
  }
  EXPECT_EQ(block[99], BYTE(99 * 7));
  EXPECT_EQ(block[100], 0x11);
  EXPECT_EQ(block[1099], 0x11);
  EXPECT_EQ(block[1100], BYTE(1100 * 7));

  {  // read-only publishing copies nothing back; "as is" publishes the block itself
    COutOfProcessMemoryToken pub(&source, FILE_MAP_READ, FALSE);
    _qkmemorytoken t{};
    ASSERT_EQ(pub.GetMemoryToken(&t), S_OK);
    // The view can still be written to here, but the 0x22 bytes must be lost when pub goes out of
    // scope, which the check after the scope confirms by finding 0x11.
    memset(t.pAddress, 0x22, 1000);
    COutOfProcessMemoryToken asIs(&source, 0, TRUE);
    ASSERT_EQ(asIs.GetMemoryToken(&t), S_OK);
    EXPECT_EQ(memcmp(&t, &source, sizeof t), 0);
  }
  EXPECT_EQ(block[100], 0x11);

  // A constructor cannot return an error, so a publication that failed, here for want of data,
  // shows only when the token is asked for.
  _qkmemorytoken empty = PlainToken(block.data(), 0);
  COutOfProcessMemoryToken failed(&empty, 0, FALSE);
  _qkmemorytoken t{};
  EXPECT_EQ(failed.GetMemoryToken(&t), E_FAIL);
}

TEST(MemoryToken, DirectSections) {
  _qkmemorytoken t{};
  ASSERT_EQ(QkCreateMemoryToken(256, TRUE, &t), S_OK);
  EXPECT_EQ(t.dwKind, QKMEMORYTOKEN_SECTION);
  EXPECT_EQ(static_cast<BYTE*>(t.pAddress)[255], 0);
  EXPECT_EQ(QkFreeMemoryToken(&t), S_OK);
  EXPECT_EQ(t.pAddress, nullptr);
  // The address only fills the field. A token that is not a section is refused, yet its fields are
  // cleared all the same.
  _qkmemorytoken plain = PlainToken(&t, 8);
  EXPECT_EQ(QkFreeMemoryToken(&plain), E_INVALIDARG);
  EXPECT_EQ(plain.cbData, 0u);
}

// The child maps the parent's token, checks and rewrites the data; it also copies through the
// token, and checks that a token reaching past its section is refused.
QK_TEST_CHILD(memtoken_peer) {
  // Each check has its own exit code, so the parent's failed comparison with 0 names the step that
  // went wrong.
  if (argc < 1) return 10;
  _qkmemorytoken t = FromHex(argv[0]);
  {
    // The inner scope ends this mapping before CopyData below makes its own access to the same
    // section.
    CMappingOfQkMemoryToken m(&t, FILE_MAP_READ | FILE_MAP_WRITE);
    auto* p = static_cast<BYTE*>(m.Pointer());
    if (!p || m.DataSize() != 3000) return 11;
    for (int i = 0; i < 3000; ++i)
      if (p[i] != BYTE(i * 3 + 1)) return 12;
    // The new pattern counts down from 255, so byte 1 becomes 254, the value that the copy below
    // looks for.
    for (int i = 0; i < 3000; ++i) p[i] = BYTE(255 - i % 256);
  }
  BYTE copy[3000];
  if (CMappingOfQkMemoryToken::CopyData(copy, &t, sizeof copy) != S_OK || copy[1] != 254) return 13;
  BYTE mark[2] = {0xAB, 0xCD};
  if (CMappingOfQkMemoryToken::CopyData(&t, mark, 2) != S_OK) return 14;
  _qkmemorytoken beyond = t;
  // Both fields are enlarged together, so the token agrees with itself (1 MiB lies within 2 MiB)
  // and only the section's real size can give it away.
  beyond.dwOffset = 1u << 20;  // far past the section, whatever the token claims
  beyond.cbSection = 1u << 21;
  CMappingOfQkMemoryToken m(&beyond, FILE_MAP_READ);
  if (m.Pointer()) return 15;
  if (SUCCEEDED(CMappingOfQkMemoryToken::CopyData(copy, &beyond, sizeof copy))) return 16;
  // The data is still 3000 bytes long, so offset 1 makes it end at 3001.
  beyond.dwOffset = 1;  // one byte past the end
  if (SUCCEEDED(CMappingOfQkMemoryToken::CopyData(copy, &beyond, sizeof copy))) return 17;
  return 0;
}

TEST(MemoryToken, AnotherProcessReadsAndWritesAPublishedBlock) {
  std::vector<BYTE> block(3000);
  for (int i = 0; i < 3000; ++i) block[i] = BYTE(i * 3 + 1);
  _qkmemorytoken source = PlainToken(block.data(), 3000);
  {
    COutOfProcessMemoryToken pub(&source, 0, FALSE);
    _qkmemorytoken t{};
    ASSERT_EQ(pub.GetMemoryToken(&t), S_OK);
    // The child must have finished before pub leaves scope, because that is when the section's
    // bytes are copied back into block.
    ASSERT_EQ(QkRunChild("memtoken_peer", {ToHex(t)}), 0);
  }
  EXPECT_EQ(block[0], 0xAB);
  EXPECT_EQ(block[1], 0xCD);
  // Only the first two bytes carry the child's mark; from here on its countdown shows: 255 - 2 =
  // 253, and at the end 255 - 183 = 72.
  EXPECT_EQ(block[2], 253);
  EXPECT_EQ(block[2999], BYTE(255 - 2999 % 256));
}

// The child publishes plain memory of its own as it is and waits; the parent maps it for
// writing alone (a zero-filled private copy written back on Dispose) and reads it.
QK_TEST_CHILD(memtoken_owner) {
  if (argc < 1) return 10;
  std::string dir = argv[0];
  static BYTE block[64];
  for (int i = 0; i < 64; ++i) block[i] = BYTE(i + 1);
  // The token covers block[16] to block[47], which hold 17 to 48.
  _qkmemorytoken t = PlainToken(block, 32, 16);
  { std::ofstream(dir + "/token.tmp") << ToHex(t); }
  // The parent polls for the final name, so the file takes that name only once it is complete;
  // otherwise a half-written token could be read.
  std::filesystem::rename(dir + "/token.tmp", dir + "/token");
  // Waits at most 3000 * 10 ms = 30 seconds, so a parent that died does not leave the child
  // running for good.
  for (int i = 0; i < 3000 && !std::filesystem::exists(dir + "/done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The bytes on either side, 15 and 48, must be untouched while both ends of the token's range
  // hold the parent's fill.
  if (block[15] != 16 || block[16] != 0x77 || block[47] != 0x77 || block[48] != 49) return 20;
  return 0;
}

TEST(MemoryToken, PlainMemoryOfAChildIsCopiedAndWrittenBack) {
  // The process id in the name keeps runs that overlap from sharing a directory.
  std::string dir = "/tmp/qkmemtoken_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  int pid = QkSpawnChild("memtoken_owner", {dir});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 3000 && !std::filesystem::exists(dir + "/token"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string hex;
  std::ifstream(dir + "/token") >> hex;
  // If the child never wrote its file, hex is empty and the token stays zero, which the process id
  // check below catches.
  _qkmemorytoken t = FromHex(hex);
  EXPECT_EQ(DWORD(pid), t.dwProcessId);
  BYTE read[32] = {};
  // This read doubles as a probe: its result decides whether the rest of the exchange can be
  // tested at all.
  HRESULT hr = CMappingOfQkMemoryToken::CopyData(read, &t, 32);
  bool reachable = hr == S_OK;  // the system's tracing rules may forbid reading another process
  if (reachable) {
    EXPECT_EQ(read[0], 17);
    CMappingOfQkMemoryToken m(&t, FILE_MAP_WRITE);
    auto* p = static_cast<BYTE*>(m.Pointer());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0);  // a zero-filled copy
    memset(p, 0x77, 32);
    // The write back must be over before the "done" file appears, since the child checks its block
    // as soon as it sees that file.
    m.Dispose();
  }
  { std::ofstream(dir + "/done") << "1"; }
  int code = QkWaitChild(pid);
  std::filesystem::remove_all(dir);
  // Without access nothing was written into the child's block, so its own check fails with 20; the
  // code counts only when the memory was reachable.
  if (reachable) EXPECT_EQ(code, 0);
  else GTEST_SKIP() << "reading another process's memory is not allowed here: " << std::hex << hr;
}

}  // namespace
