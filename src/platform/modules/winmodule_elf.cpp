// Reading a module's resource container from its file, without loading the module: a language
// module is the container itself; in an ELF x86-64 shared object or executable the container is
// the exported data symbol qk_resource_container, found through .dynsym.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/modules/winres.h"
#include "platform/modules/winres_format.h"

namespace {

// Every read goes through one owned descriptor, and the size reported by fstat is the yardstick
// against which offsets and lengths taken from the file are measured before use.
// ReadModuleContainer looks at the first eight bytes and either takes the whole file as a
// container or hands it to ReadElfContainer, which goes from section table to symbol to file
// bytes. Both paths end in ValidateResourceContainer and trim the buffer to the container's own
// size. CheckElfImage is a separate check of the program headers and touches no resources.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  // Reads exactly n bytes at off; false when they are not all there.
  bool Read(uint64_t off, void* buf, uint64_t n) const {
    // pread may deliver fewer bytes than asked, so the loop advances until n is used up. An
    // interrupted call is retried, while 0 (end of file) or another error fails. Asking for 0
    // bytes succeeds without a read.
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (n) {
      ssize_t r = ::pread(fd_, p, n, (off_t)off);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      off += (uint64_t)r;
      n -= (uint64_t)r;
    }
    return true;
  }

 private:
  int fd_;
};

// Subtracting instead of adding keeps huge values from wrapping: with off 90, len 20 and fileSize
// 100, only 10 bytes remain, so the answer is false.
bool InFile(uint64_t off, uint64_t len, uint64_t fileSize) { return off <= fileSize && len <= fileSize - off; }

// Expects the caller to have matched the ELF magic and emptied out: a file without the symbol
// returns success and leaves out untouched.
DWORD ReadElfContainer(const File& f, uint64_t fileSize, std::vector<uint8_t>& out) {
  Elf64_Ehdr eh;
  if (!f.Read(0, &eh, sizeof eh)) return ERROR_BAD_EXE_FORMAT;
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_X86_64 ||
      (eh.e_type != ET_DYN && eh.e_type != ET_EXEC))
    return ERROR_BAD_EXE_FORMAT;
  if (eh.e_shoff == 0 || eh.e_shnum == 0 || eh.e_shentsize != sizeof(Elf64_Shdr)) return ERROR_BAD_EXE_FORMAT;
  const uint64_t shBytes = (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr);
  // The range is checked before the vector is sized, so a damaged header cannot ask for more
  // memory than the file's size justifies.
  if (!InFile(eh.e_shoff, shBytes, fileSize)) return ERROR_BAD_EXE_FORMAT;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  if (!f.Read(eh.e_shoff, sh.data(), shBytes)) return ERROR_BAD_EXE_FORMAT;

  const Elf64_Shdr* dynsym = nullptr;
  for (const Elf64_Shdr& s : sh)
    if (s.sh_type == SHT_DYNSYM) dynsym = &s;
  if (!dynsym) return ERROR_SUCCESS;  // nothing exported, so no resources
  // sh_link of the symbol table is the section index of its string table, so it must be in range
  // before it is used as an index.
  if (dynsym->sh_entsize != sizeof(Elf64_Sym) || dynsym->sh_link >= sh.size() ||
      sh[dynsym->sh_link].sh_type != SHT_STRTAB || !InFile(dynsym->sh_offset, dynsym->sh_size, fileSize))
    return ERROR_BAD_EXE_FORMAT;
  const Elf64_Shdr& strSec = sh[dynsym->sh_link];
  if (!InFile(strSec.sh_offset, strSec.sh_size, fileSize)) return ERROR_BAD_EXE_FORMAT;
  std::vector<char> strtab(strSec.sh_size);
  if (!f.Read(strSec.sh_offset, strtab.data(), strtab.size())) return ERROR_BAD_EXE_FORMAT;
  std::vector<Elf64_Sym> syms(dynsym->sh_size / sizeof(Elf64_Sym));
  if (!f.Read(dynsym->sh_offset, syms.data(), syms.size() * sizeof(Elf64_Sym))) return ERROR_BAD_EXE_FORMAT;

  const size_t wantLen = std::strlen(qkres::kSymbol);
  for (const Elf64_Sym& s : syms) {
    // An undefined symbol is an import and has no bytes here.
    if (s.st_shndx == SHN_UNDEF || s.st_name >= strtab.size()) continue;
    const char* name = strtab.data() + s.st_name;
    size_t room = strtab.size() - s.st_name;
    // The comparison includes the terminating zero, 22 bytes for this 21-character name, so a
    // longer name with the same beginning, such as kSizeSymbol, does not match.
    if (room <= wantLen || std::memcmp(name, qkres::kSymbol, wantLen + 1) != 0) continue;
    // Found: its bytes must lie in a section with file contents.
    if (s.st_shndx >= sh.size() || s.st_size == 0) return ERROR_BAD_EXE_FORMAT;
    const Elf64_Shdr& sec = sh[s.st_shndx];
    // st_value is known to be at least sh_addr before the subtraction, and the size is compared
    // with what is left of the section, so neither step can wrap.
    if (sec.sh_type != SHT_PROGBITS || s.st_value < sec.sh_addr || s.st_value - sec.sh_addr > sec.sh_size ||
        s.st_size > sec.sh_size - (s.st_value - sec.sh_addr))
      return ERROR_BAD_EXE_FORMAT;
    // Turns the symbol's address into a file offset: address 0x4010 in a section at 0x4000 stored
    // at offset 0x3000 gives 0x3010.
    uint64_t off = sec.sh_offset + (s.st_value - sec.sh_addr);
    // A sum smaller than sh_offset means the addition wrapped. The 32-bit limit matches
    // ResContainer::size.
    if (off < sec.sh_offset || !InFile(off, s.st_size, fileSize) || s.st_size > 0xFFFFFFFFu)
      return ERROR_BAD_EXE_FORMAT;
    out.resize(s.st_size);
    if (!f.Read(off, out.data(), out.size())) return ERROR_BAD_EXE_FORMAT;
    qkplat::ResContainer c;
    if (!qkplat::ValidateResourceContainer(out.data(), out.size(), &c)) {
      out.clear();
      return ERROR_BAD_EXE_FORMAT;
    }
    out.resize(c.size);  // the symbol may be padded beyond the container
    return ERROR_SUCCESS;
  }
  return ERROR_SUCCESS;
}

}  // namespace

namespace qkplat QKPLAT_EXPORT {

DWORD CheckElfImage(const std::string& nativePath) {
  File f(nativePath);
  struct stat st;
  if (f.fd() < 0 || ::fstat(f.fd(), &st) != 0) return ERROR_BAD_EXE_FORMAT;
  const uint64_t size = (uint64_t)st.st_size;
  Elf64_Ehdr eh;
  if (!f.Read(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != EM_X86_64 || eh.e_phentsize != sizeof(Elf64_Phdr) ||
      eh.e_phnum == 0)
    return ERROR_BAD_EXE_FORMAT;
  const uint64_t phBytes = (uint64_t)eh.e_phnum * sizeof(Elf64_Phdr);
  if (!InFile(eh.e_phoff, phBytes, size)) return ERROR_BAD_EXE_FORMAT;
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  if (!f.Read(eh.e_phoff, ph.data(), phBytes)) return ERROR_BAD_EXE_FORMAT;
  for (const Elf64_Phdr& p : ph) {
    // The other fields of a PT_NULL entry carry no meaning, so they are not checked.
    if (p.p_type == PT_NULL) continue;
    if (!InFile(p.p_offset, p.p_filesz, size)) return ERROR_BAD_EXE_FORMAT;
    // A segment may be larger in memory than in the file, the rest being zero-filled, but not the
    // other way round.
    if (p.p_type == PT_LOAD && p.p_filesz > p.p_memsz) return ERROR_BAD_EXE_FORMAT;
  }
  // The section table comes last in the file: a file cut short, even after all it maps, is damaged.
  if (eh.e_shoff != 0 && !InFile(eh.e_shoff, (uint64_t)eh.e_shnum * eh.e_shentsize, size)) return ERROR_BAD_EXE_FORMAT;
  return ERROR_SUCCESS;
}

DWORD ReadModuleContainer(const std::string& nativePath, std::vector<uint8_t>& out) {
  out.clear();
  File f(nativePath);
  // errno still holds the result of the open in File's constructor; a call placed in between could
  // overwrite it.
  if (f.fd() < 0) return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  struct stat st;
  // A directory can also be opened read-only, so the file type is checked explicitly.
  if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  const uint64_t size = (uint64_t)st.st_size;
  unsigned char magic[8] = {};
  if (size < sizeof magic || !f.Read(0, magic, sizeof magic)) return ERROR_BAD_EXE_FORMAT;
  if (std::memcmp(magic, qkres::kMagic, sizeof magic) == 0) {
    if (size > 0xFFFFFFFFu) return ERROR_BAD_EXE_FORMAT;
    out.resize(size);
    ResContainer c;
    if (!f.Read(0, out.data(), size) || !ValidateResourceContainer(out.data(), out.size(), &c)) {
      out.clear();
      return ERROR_BAD_EXE_FORMAT;
    }
    out.resize(c.size);
    return ERROR_SUCCESS;
  }
  if (std::memcmp(magic, ELFMAG, SELFMAG) == 0) {
    DWORD err = ReadElfContainer(f, size, out);
    if (err != ERROR_SUCCESS) out.clear();
    return err;
  }
  return ERROR_BAD_EXE_FORMAT;
}

}  // namespace qkplat
