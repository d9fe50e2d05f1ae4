// Inside the registry: the key tree of one root key and its file (format in winreg_store.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry/winreg.h"

namespace qkplat QKPLAT_EXPORT {
namespace reg {

// Limits of the system's registry, also applied to what a file may contain.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr size_t kMaxDepth = 512;

struct Value {
  std::u16string name;  // "" is the key's default value
  DWORD type = REG_NONE;
  std::string data;  // the bytes as stored
};

struct Key {
  std::u16string name;  // with the case of its creation
  uint64_t id = 0;      // unique within the file; tells a re-created key from a deleted one
  uint64_t lastWrite = 0;                             // FILETIME value
  std::map<std::u16string, std::unique_ptr<Key>> subkeys;  // by NameKey(name): the enumeration order
  std::vector<Value> values;                              // in the order of their creation

  Value* FindValue(std::u16string_view valueName);
  Key* FindSubkey(std::u16string_view keyName);
};

enum Root { kClassesRoot = 0, kCurrentUser = 1, kLocalMachine = 2, kRootCount = 3 };

// Now as a FILETIME value (100 ns units since 1601).
uint64_t FileTimeNow();

// The text form of a key tree and back. Parse returns false (and the line number) for anything
// that is not a well-formed store.
std::string Serialize(const Key& root, uint64_t nextId);
bool Parse(std::string_view text, Key& root, uint64_t& nextId, size_t& badLine);

// One root key's tree, kept in memory and refreshed from its file when another process replaced it.
class Store {
 public:
  Store(std::string folder, Root root);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `fn` on the current tree.
  LONG Read(const std::function<LONG(const Key& root)>& fn);
  // Runs `fn` under the file lock on the tree as the file holds it now; when `fn` succeeds and sets
  // `changed`, the file is rewritten before the lock is released. A failed write leaves the file as it
  // was and returns ERROR_ACCESS_DENIED or ERROR_CANTWRITE; a file that can't be read or was
  // damaged and can't be moved aside is never written (ERROR_ACCESS_DENIED, ERROR_BADDB).
  LONG Write(const std::function<LONG(Key& root, Store& store, bool& changed)>& fn);
  // A fresh key id (only inside Write).
  uint64_t NewId() { return nextId_++; }

  const std::string& FilePath() const { return file_; }

 private:
  void Refresh(bool locked);
  void SetEmpty();
  // Moves a damaged file aside; true when the file was replaced meanwhile and should be read again.
  bool SetAside(int fd, const struct stat& damaged, size_t badLine, bool locked);
  int LockFile();

  std::mutex mu_;
  std::string folder_;
  std::string file_;
  std::string lockFile_;
  Key root_;
  uint64_t nextId_ = 1;
  bool loaded_ = false;
  LONG readError_ = 0;  // the file exists but could not be read or parsed: changes fail with this
  // The file the tree came from, held open so that its inode can't be reused while it is cached.
  int heldFd_ = -1;
  bool fileExists_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  int64_t mtimeNs_ = 0;
  int64_t ctimeNs_ = 0;
};

// The store of a root key in the current registry folder (stores live for the process).
Store* StoreFor(Root root);

}  // namespace reg
}  // namespace qkplat
