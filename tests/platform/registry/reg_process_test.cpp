// The registry across processes: what one process wrote, the next one reads; two processes writing
// to the same key at the same time lose nothing. The writers are fresh processes of this program
// that run the test RegChild.Role with QK_REG_CHILD_ROLE naming their part.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"
#include "platform/registry/reg_tempdir.h"

// Runs registry calls in separate processes that share one QK_REGISTRY_DIR folder and checks in
// the parent test what the children left there. Spawn starts this same binary with a role in its
// environment, RegChild.Role maps the role to WriteAllValues or WriteRace, and the child's exit
// status carries failed assertions back to Succeeded. AllTypes is called by the writing child and
// by the reading parent, so both sides work from one table. The racing writers poll for a file
// named go, which the parent creates.
extern char** environ;

namespace {

struct TypedValue {
  std::u16string name;
  DWORD type;
  std::string data;
};

// Takes the length from the view, so embedded and trailing nulls are kept: u"one\0two words\0\0"s
// has 15 units and becomes 30 bytes.
std::string ValueBytes(std::u16string_view s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2); }

std::vector<TypedValue> AllTypes() {
  using namespace std::string_literals;
  const DWORD dword = 0xDEADBEEF;
  const uint64_t qword = 0x0123456789ABCDEFull;
  // The s suffix keeps each literal's full length; without it the binary value would end at its
  // leading zero byte. The "odd sz" entry is three bytes with no terminator, which is not a whole
  // number of UTF-16 units, and must come back unchanged. Entry order matters, because the parent
  // compares enumeration index i with entry i.
  return {
      {u"none", REG_NONE, ""},
      {u"", REG_SZ, ValueBytes(u"the default\0"s)},
      {u"sz", REG_SZ, ValueBytes(u"Gr\u00fc\u00dfe \u20ac \U0001F3B5\0"s)},
      {u"expand", REG_EXPAND_SZ, ValueBytes(u"%USERPROFILE%\\Music\0"s)},
      {u"binary", REG_BINARY, "\x00\xFF\x10 \n%"s},
      {u"dword", REG_DWORD, std::string(reinterpret_cast<const char*>(&dword), 4)},
      {u"qword", REG_QWORD, std::string(reinterpret_cast<const char*>(&qword), 8)},
      {u"multi", REG_MULTI_SZ, ValueBytes(u"one\0two words\0\0"s)},
      {u"odd sz", REG_SZ, "abc"s},
      {u"name with = and % and\ttab", REG_DWORD, std::string(reinterpret_cast<const char*>(&dword), 4)},
  };
}

HKEY CreateTestKey(HKEY parent, const char16_t* path) {
  HKEY k = nullptr;
  // EXPECT_EQ, since ASSERT_EQ cannot be used in a function that returns a value; after a failure
  // the caller still goes on. The caller closes the returned key.
  EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), (LONG)ERROR_SUCCESS);
  return k;
}

LONG SetTestDword(HKEY k, const std::u16string& name, DWORD v) {
  return RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
}

void WriteAllValues() {
  HKEY types = CreateTestKey(HKEY_CURRENT_USER, u"Software\\QkProc\\Types");
  for (const TypedValue& v : AllTypes())
    ASSERT_EQ(RegSetValueExW(types, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                             (DWORD)v.data.size()),
              (LONG)ERROR_SUCCESS);
  RegCloseKey(types);

  // A tree that is deleted again, all of it.
  HKEY deep = CreateTestKey(HKEY_CURRENT_USER, u"Software\\QkProc\\Gone\\A\\B\\C");
  ASSERT_EQ(SetTestDword(deep, u"v", 1), (LONG)ERROR_SUCCESS);
  // Z gives Gone a second child beside A, so the delete has to cover siblings as well as depth.
  RegCloseKey(CreateTestKey(HKEY_CURRENT_USER, u"Software\\QkProc\\Gone\\Z"));
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\QkProc\\Gone"), (LONG)ERROR_SUCCESS);
  // The handle stays open across the delete, so RegDeleteTreeW must succeed while a key inside the
  // tree is in use.
  RegCloseKey(deep);

  HKEY machine = CreateTestKey(HKEY_LOCAL_MACHINE, u"Software\\Quenlo Media\\Shared Information");
  ASSERT_EQ(SetTestDword(machine, u"Locale", 1031), (LONG)ERROR_SUCCESS);
  RegCloseKey(machine);
}

void WriteRace(char16_t letter) {
  const std::string go = std::string(getenv("QK_REGISTRY_DIR")) + "/go";
  struct stat st;
  // Waits at most 3000 times 5 ms, about 15 seconds, and then writes even if go has not appeared.
  for (int i = 0; i < 3000 && stat(go.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  HKEY k = CreateTestKey(HKEY_CURRENT_USER, u"Software\\QkProc\\Race");
  for (DWORD i = 0; i < 200; ++i) {
    std::u16string name(1, letter);
    for (char c : std::to_string(i)) name += char16_t(c);
    // Names and values differ between the writers: for i = 17, A17 gets 34 and B17 gets 35.
    ASSERT_EQ(SetTestDword(k, name, i * 2 + (letter == u'B')), (LONG)ERROR_SUCCESS);
  }
  RegCloseKey(k);
}

TEST(RegChild, Role) {
  const char* role = getenv("QK_REG_CHILD_ROLE");
  // In an ordinary run of the whole program the variable is unset and this test skips itself.
  if (!role) GTEST_SKIP() << "runs only as a child process of the registry process tests";
  if (!strcmp(role, "write-all")) WriteAllValues();
  if (!strcmp(role, "race-A")) WriteRace(u'A');
  if (!strcmp(role, "race-B")) WriteRace(u'B');
}

class RegProcess : public RegistryFolderTest {
 protected:
  pid_t Spawn(const std::string& role) {
    std::vector<std::string> env;
    // Drops an inherited role, so the child sees only the one added below; 18 is the length of the
    // prefix with its equals sign. The rest, QK_REGISTRY_DIR included, is passed on.
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "QK_REG_CHILD_ROLE=", 18) != 0) env.emplace_back(*e);
    env.push_back("QK_REG_CHILD_ROLE=" + role);
    std::vector<char*> envp;
    // Pointers are taken only once env is complete, because a later push_back could move the
    // strings.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=RegChild.Role";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    return pid;
  }
  static bool Succeeded(pid_t pid) {
    int status = 0;
    // The pid check keeps -1 away from waitpid, where it would mean any child. A child killed by a
    // signal counts as failed. This also reaps the child, so call it once for each pid.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

TEST_F(RegProcess, WhatOneProcessWroteTheNextReads) {
  ASSERT_TRUE(Succeeded(Spawn("write-all")));

  HKEY types = nullptr;
  // The path is in lower case while the child created it in mixed case, so key lookup must ignore
  // case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\qkproc\\types", 0, KEY_READ, &types), (LONG)ERROR_SUCCESS);
  std::vector<TypedValue> expected = AllTypes();
  for (const TypedValue& v : expected) {
    DWORD type = 0, size = 0;
    // With no data buffer the call reports only type and size; the second call passes that size
    // back as the capacity.
    ASSERT_EQ(RegQueryValueExW(types, v.name.c_str(), nullptr, &type, nullptr, &size), (LONG)ERROR_SUCCESS);
    std::string data(size, '\0');
    ASSERT_EQ(RegQueryValueExW(types, v.name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size),
              (LONG)ERROR_SUCCESS);
    EXPECT_EQ(type, v.type);
    EXPECT_EQ(data, v.data);
  }
  // The values come back in the order they were created.
  for (DWORD i = 0; i < expected.size(); ++i) {
    WCHAR name[64];
    // On input cch is the buffer's capacity, on output the name's length without its terminator.
    DWORD cch = 64;
    ASSERT_EQ(RegEnumValueW(types, i, name, &cch, nullptr, nullptr, nullptr, nullptr), (LONG)ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), expected[i].name);
  }
  RegCloseKey(types);

  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\QkProc\\Gone", 0, KEY_READ, &gone),
            (LONG)ERROR_FILE_NOT_FOUND);
  HKEY machine = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quenlo Media\\Shared Information", 0, KEY_READ, &machine),
            (LONG)ERROR_SUCCESS);
  DWORD locale = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(machine, u"Locale", nullptr, nullptr, reinterpret_cast<BYTE*>(&locale), &size),
            (LONG)ERROR_SUCCESS);
  EXPECT_EQ(locale, 1031u);
  RegCloseKey(machine);

  // This process keeps reading the files as they change: a write by another process shows at once.
  WriteFile("go", "");
  // go already exists, so this single writer does not wait.
  ASSERT_TRUE(Succeeded(Spawn("race-A")));
  HKEY race = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\QkProc\\Race", 0, KEY_READ, &race), (LONG)ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(race, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            (LONG)ERROR_SUCCESS);
  EXPECT_EQ(values, 200u);
  RegCloseKey(race);
}

TEST_F(RegProcess, TwoWritersLoseNothing) {
  pid_t a = Spawn("race-A");
  pid_t b = Spawn("race-B");
  // Created only after both children are spawned, so that neither starts writing long before the
  // other and their writes overlap.
  WriteFile("go", "");
  ASSERT_TRUE(Succeeded(a));
  ASSERT_TRUE(Succeeded(b));

  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\QkProc\\Race", 0, KEY_READ, &k), (LONG)ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            (LONG)ERROR_SUCCESS);
  // Two writers with 200 distinct names each; a lower count means one overwrote the other's
  // changes.
  EXPECT_EQ(values, 400u);
  for (char16_t letter : {u'A', u'B'})
    for (DWORD i = 0; i < 200; ++i) {
      std::u16string name(1, letter);
      for (char c : std::to_string(i)) name += char16_t(c);
      DWORD v = 0, size = 4;
      ASSERT_EQ(RegQueryValueExW(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                (LONG)ERROR_SUCCESS)
          << "lost " << qkplat::Utf16ToUtf8(name);
      EXPECT_EQ(v, i * 2 + (letter == u'B'));
    }
  RegCloseKey(k);
}

}  // namespace
