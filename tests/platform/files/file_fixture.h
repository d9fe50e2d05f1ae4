// A folder of its own for each file test, removed afterwards, and paths into it in system syntax.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/qkwin.h"
#include "test_text.h"

inline std::u16string U16(const std::string& s) { return qktest::Utf8ToUtf16(s); }
inline std::string U8(const std::u16string& s) { return qktest::Utf16ToUtf8(s); }

// The test program itself in system syntax.
inline std::u16string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return qktest::FromNativePath(std::string(buf, n > 0 ? size_t(n) : 0));
}

// One argument quoted so that the system's command-line rules give it back unchanged.
inline std::u16string QuoteArg(const std::u16string& arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string::npos) return arg;
  std::u16string out = u"\"";
  size_t slashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    out.append(c == u'"' ? slashes * 2 + 1 : slashes, u'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, u'\\');
  return out + u"\"";
}

// Starts a child function of the test program (child.h) with CreateProcessW; its process
// information (hProcess null on failure).
inline PROCESS_INFORMATION StartChild(const std::string& name, const std::vector<std::u16string>& args) {
  std::u16string line = QuoteArg(SelfPath()) + u" --qk-child " + U16(name);
  for (const auto& a : args) line += u" " + QuoteArg(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    pi.hProcess = nullptr;
  return pi;
}

// Waits for a child of StartChild and closes its handles: its exit code, or -1.
inline int FinishChild(PROCESS_INFORMATION& pi, DWORD ms = 60000) {
  if (!pi.hProcess) return -1;
  DWORD code = DWORD(-1);
  if (WaitForSingleObject(pi.hProcess, ms) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  else TerminateProcess(pi.hProcess, 99);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  pi.hProcess = nullptr;
  return int(code);
}

inline int RunChildProcess(const std::string& name, const std::vector<std::u16string>& args) {
  PROCESS_INFORMATION pi = StartChild(name, args);
  return FinishChild(pi);
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeFolder("/tmp"); }
  void TearDown() override {
    std::error_code ec;
    // Read-only files and folders of a test must not keep it from being removed.
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_, ec))
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
    for (const auto& d : extra_) std::filesystem::remove_all(d, ec);
  }
  // A new folder below `base` (removed after the test).
  std::string MakeFolder(const std::string& base) {
    std::string pattern = base + "/qkfile_" + std::to_string(getpid()) + "_XXXXXX";
    if (!mkdtemp(pattern.data())) return std::string();
    if (!dir_.empty()) extra_.push_back(pattern);
    return pattern;
  }
  // Host path and system path of a name in the folder.
  std::string Host(const std::string& name) const { return dir_ + "/" + name; }
  std::u16string Path(const std::string& name) const { return qktest::FromNativePath(Host(name)); }
  std::u16string Folder() const { return qktest::FromNativePath(dir_); }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(Host(name), std::ios::binary);
    out << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& name) const {
    struct stat st {};
    return lstat(Host(name).c_str(), &st) == 0;
  }

  std::string dir_;
  std::vector<std::string> extra_;
};
