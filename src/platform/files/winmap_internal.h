// Shared between the file-mapping files of the platform layer: the section object, named
// sections.
#pragma once

#include <string>

#include "platform/files/winfile_internal.h"

namespace qkplat QKPLAT_EXPORT {

class SectionObject : public KObject {
 public:
  SectionObject() : KObject(ObjectKind::FileMapping) {}

  int fd = -1;               // the data: memfd, shared-memory object, or a file
  bool ownsFd = false;       // fd is closed with the section (else it belongs to `file` or nameFd)
  Ref<FileObject> file;      // the file handle's object of a section made here over a file
  uint64_t size = 0;         // bytes of data
  uint64_t dataOffset = 0;   // where the data starts in fd
  DWORD protect = 0;         // PAGE_READONLY, PAGE_READWRITE or PAGE_WRITECOPY
  bool overFile = false;
  dev_t dev = 0;             // the file, for NoteSection
  ino_t ino = 0;
  // Named sections.
  std::string key;           // namespace and name
  std::string shmPath;       // the shared-memory object that carries the name
  int nameFd = -1;           // its descriptor, holding this opening's read lock

 protected:
  ~SectionObject() override;
};

// The base protection of flProtect (PAGE_READONLY, PAGE_READWRITE, PAGE_WRITECOPY), or 0.
DWORD SectionProtection(DWORD flProtect);
// Opens (openOnly) or creates the named section `key`. For creation, `file` (may be null: memory)
// `size` and `protect` describe it; an existing one is opened as it is (*existed true).
Ref<SectionObject> OpenNamedSection(const std::string& key, bool openOnly, Ref<FileObject> file, uint64_t size,
                                    DWORD protect, DWORD flags, bool* existed, DWORD* error);

// The process id of a process object (0 for what is no process object of the layer).
DWORD ProcessIdOf(KObject* process);

}  // namespace qkplat
