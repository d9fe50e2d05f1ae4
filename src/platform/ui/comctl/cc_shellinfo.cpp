// Shell file information: display and type names and the system image lists.
#include <cstring>
#include <mutex>
#include <string>

#include "platform/core/winsys.h"
#include "platform/files/winfile.h"
#include "platform/registry/winreg.h"
#include "platform/ui/comctl/commctrl.h"
#include "platform/ui/gdi/wingdi.h"
#include "platform/ui/uihandle.h"

namespace {

// Answers queries about a path's display name, type name and icon, with icons drawn in code
// instead of loaded. SHGetFileInfoW first sorts the path into drive root, folder or file, then
// builds the texts and picks an SHSYSICON index. That index is valid in both image lists, because
// each is filled in SHSYSICON order. The lists are made on first use and shared by all callers;
// this lock guards their creation.
std::mutex g_sysIconLock;
HIMAGELIST g_sysIcons[2] = {};  // small, large

// One icon drawn into 32-bit pixels (0xAARRGGBB, top row first) of a side x side cell.
void DrawSysIcon(uint32_t* px, int stride, int side, int icon) {
  // Coordinates are on a 16 x 16 grid scaled to the cell, with x1 and y1 exclusive: at side 32,
  // columns 3 to 13 become pixels 6 to 25. Later fills cover earlier ones.
  auto fill = [&](int x0, int y0, int x1, int y1, uint32_t c) {
    for (int y = y0 * side / 16; y < y1 * side / 16; ++y)
      for (int x = x0 * side / 16; x < x1 * side / 16; ++x) px[y * stride + x] = c;
  };
  switch (icon) {
    case SHSYSICON_DOCUMENT:
      fill(3, 1, 13, 15, 0xFF808080);
      fill(4, 2, 12, 14, 0xFFFFFFFF);
      break;
    case SHSYSICON_FOLDER:
    case SHSYSICON_FOLDEROPEN:
      fill(1, 3, 7, 5, 0xFFC89632);
      fill(1, 5, 15, 14, 0xFFE6B43C);
      if (icon == SHSYSICON_FOLDEROPEN) fill(3, 8, 15, 14, 0xFFF5D278);
      break;
    default: {
      static const uint32_t kLamp[] = {0xFF20C020, 0xFF2060E0, 0xFFE0A020, 0xFFE02020, 0xFF8020C0};
      fill(1, 5, 15, 12, 0xFF606060);
      fill(2, 6, 14, 11, 0xFFB0B0B0);
      // Drives differ only in the lamp's colour, counted from SHSYSICON_FIXEDDRIVE; the remainder
      // wraps round the five colours.
      fill(11, 8, 13, 10, kLamp[(icon - SHSYSICON_FIXEDDRIVE) % 5]);
      break;
    }
  }
}

// Draws all icons side by side into one strip, which ImageList_Add cuts into cells of the list's
// width. Returns null if the list or the bitmap cannot be made.
HIMAGELIST MakeSysIcons(int side) {
  HIMAGELIST list = ImageList_Create(side, side, ILC_COLOR32 | ILC_MASK, SHSYSICON_COUNT, 8);
  if (!list) return nullptr;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = side * SHSYSICON_COUNT;
  // A negative height makes the first row the top one, as DrawSysIcon expects.
  bi.bmiHeader.biHeight = -side;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP strip = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!strip || !bits) {
    if (strip) DeleteObject(strip);
    ImageList_Destroy(list);
    return nullptr;
  }
  auto* px = static_cast<uint32_t*>(bits);
  // Zero alpha leaves everything the icons do not paint transparent.
  std::memset(px, 0, size_t(side) * side * SHSYSICON_COUNT * 4);
  // The stride is the whole strip's width in pixels; 32-bit rows need no padding.
  for (int i = 0; i < SHSYSICON_COUNT; ++i) DrawSysIcon(px + i * side, side * SHSYSICON_COUNT, side, i);
  ImageList_Add(list, strip, nullptr);
  // The list holds its own copy of the pixels.
  DeleteObject(strip);
  // The system's image lists live as long as the process, as shared images do.
  if (qkui::ObjectPtr o = qkui::LookupHandle(list, qkui::Kind::ImageList)) o->stock = true;
  return list;
}

HIMAGELIST SysIcons(bool small) {
  std::lock_guard<std::mutex> lock(g_sysIconLock);
  HIMAGELIST& list = g_sysIcons[small ? 0 : 1];
  // Built under the lock, so two threads cannot make the same list twice. A failure leaves null,
  // and the next call tries again.
  if (!list) list = MakeSysIcons(small ? 16 : 32);
  return list;
}

// "X:\" or "X:" (either separator): the drive letter, else 0.
WCHAR DriveRootLetter(const WCHAR* path) {
  // Each test stops at a terminator before the next character is read. "c:/" gives 'C', while
  // "C:\dir" gives 0 because it goes on after the separator.
  WCHAR c = path[0];
  if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) || path[1] != u':') return 0;
  if (path[2] && !((path[2] == u'\\' || path[2] == u'/') && !path[3])) return 0;
  return WCHAR(c & ~0x20);
}

// The default value of a key under HKEY_CLASSES_ROOT. A missing key, another type than REG_SZ or a
// text too long for the buffer gives an empty string.
std::u16string ClassText(const std::u16string& key) {
  WCHAR buf[MAX_PATH];
  DWORD size = sizeof buf, type = 0;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
  LSTATUS st = RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (st != ERROR_SUCCESS || type != REG_SZ || size < 2) return {};
  // Registry strings need not end in a zero. The size is in bytes, so it is halved, and a
  // completely full buffer loses its last character.
  buf[std::min<DWORD>(size / 2, MAX_PATH - 1)] = 0;
  return buf;
}

// Truncates to cap - 1 characters and always terminates; cap must be at least 1.
void ShellInfoCopy(WCHAR* dst, size_t cap, const std::u16string& s) {
  size_t n = std::min(s.size(), cap - 1);
  s.copy(dst, n);
  dst[n] = 0;
}

}  // namespace

QKPLAT_API DWORD_PTR SHGetFileInfoW(LPCWSTR pszPath, DWORD dwFileAttributes, SHFILEINFOW* psfi, UINT cbFileInfo,
                                    UINT uFlags) {
  if (!pszPath || (uFlags & SHGFI_PIDL)) return 0;
  WCHAR drive = DriveRootLetter(pszPath);
  DWORD attributes = dwFileAttributes;
  UINT driveType = DRIVE_UNKNOWN;
  if (drive) {
    // GetDriveTypeW wants the trailing backslash, which the caller's path may lack.
    WCHAR root[4] = {drive, u':', u'\\', 0};
    driveType = GetDriveTypeW(root);
    if (driveType == DRIVE_NO_ROOT_DIR && !(uFlags & SHGFI_USEFILEATTRIBUTES)) return 0;
    // A root counts as a folder whatever attributes were passed in.
    attributes = FILE_ATTRIBUTE_DIRECTORY;
  } else if (!(uFlags & SHGFI_USEFILEATTRIBUTES)) {
    // Only without SHGFI_USEFILEATTRIBUTES must the file exist; with it the caller's attributes
    // are believed and the name may be made up.
    attributes = GetFileAttributesW(pszPath);
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  }
  bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  SHFILEINFOW info{};
  int icon = SHSYSICON_DOCUMENT;
  if (drive) {
    static const struct {
      UINT type;
      const char16_t* text;
      int icon;
    } kDrives[] = {{DRIVE_REMOVABLE, u"Removable Disk", SHSYSICON_REMOVABLE},
                   {DRIVE_REMOTE, u"Network Drive", SHSYSICON_NETDRIVE},
                   {DRIVE_CDROM, u"CD Drive", SHSYSICON_CDDRIVE},
                   {DRIVE_RAMDISK, u"RAM Disk", SHSYSICON_RAMDRIVE}};
    // Stays for drive types not in the table, giving for example "Local Disk (C:)".
    std::u16string kind = u"Local Disk";
    icon = SHSYSICON_FIXEDDRIVE;
    for (const auto& d : kDrives)
      if (d.type == driveType) kind = d.text, icon = d.icon;
    std::u16string name = kind + u" (" + drive + u":)";
    ShellInfoCopy(info.szDisplayName, MAX_PATH, name);
  } else {
    // Trailing separators go first, so that "C:\Temp\" is shown as "Temp" and not as an empty
    // name.
    std::u16string path(pszPath);
    while (path.size() > 1 && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
    size_t cut = path.find_last_of(u"\\/");
    std::u16string name = cut == std::u16string::npos ? path : path.substr(cut + 1);
    ShellInfoCopy(info.szDisplayName, MAX_PATH, name);
    if (folder) {
      icon = (uFlags & SHGFI_OPENICON) ? SHSYSICON_FOLDEROPEN : SHSYSICON_FOLDER;
      ShellInfoCopy(info.szTypeName, 80, u"File folder");
    } else if (uFlags & SHGFI_TYPENAME) {
      size_t dot = name.find_last_of(u'.');
      if (dot != std::u16string::npos && dot + 1 < name.size()) {
        // Two lookups: the extension names a class, and the class key holds the description. If
        // ".txt" leads to "txtfile", the text comes from the key "txtfile". A name ending in a dot
        // has no extension.
        std::u16string cls = ClassText(name.substr(dot));
        if (!cls.empty()) ShellInfoCopy(info.szTypeName, 80, ClassText(cls));
      }
    }
  }
  // Only the fields asked for are written, and none if the caller's structure is too small.
  if (psfi && cbFileInfo >= sizeof(SHFILEINFOW)) {
    if (uFlags & SHGFI_DISPLAYNAME) std::memcpy(psfi->szDisplayName, info.szDisplayName, sizeof info.szDisplayName);
    if (uFlags & SHGFI_TYPENAME) std::memcpy(psfi->szTypeName, info.szTypeName, sizeof info.szTypeName);
    if (uFlags & (SHGFI_SYSICONINDEX | SHGFI_ICON)) psfi->iIcon = icon;
    if (uFlags & SHGFI_ICON) psfi->hIcon = nullptr;
    if (uFlags & SHGFI_ATTRIBUTES) psfi->dwAttributes = 0;
  }
  // Here the result is the image list itself, or 0 if it could not be made; iIcon is the index
  // into it.
  if (uFlags & SHGFI_SYSICONINDEX) return reinterpret_cast<DWORD_PTR>(SysIcons(uFlags & SHGFI_SMALLICON));
  return 1;
}
