// The resource container: the binary form in which qkrc hands compiled resources to a module.
// Shared by the compiler (src/platform/tools) and the loader (winres.cpp); no other dependency.
//
// Layout, all numbers little-endian:
//   header (32 bytes)      magic "QKRSRC\r\n", u16 version (1), u16 header size (32),
//                          u32 total size, u32 entry count, u32 directory offset,
//                          u32 name pool offset, u32 name pool size
//   directory              entry count entries of 24 bytes, 4-aligned:
//                          u32 type, u32 name, u16 language, u16 0, u32 data offset, u32 data size, u32 0
//                          type and name: an id 1..0xFFFF, or kResNameIsString | byte offset of
//                          the text in the name pool
//   name pool              per text: u16 length in characters, the UTF-16 characters, a zero;
//                          2-aligned. qkrc stores texts in upper case.
//   data                   each resource's bytes, 8-aligned (offsets count from the container start)
// The directory is sorted by type, name and language (ids before texts); qkrc never writes two
// entries with the same type, name and language. All offsets and sizes lie within total size.
#pragma once

#include <cstdint>

namespace qkres {

constexpr unsigned char kMagic[8] = {'Q', 'K', 'R', 'S', 'R', 'C', '\r', '\n'};
constexpr uint16_t kVersion = 1;
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kEntrySize = 24;
constexpr uint32_t kNameIsString = 0x80000000u;
constexpr uint32_t kDataAlign = 8;

// Byte offsets of the header fields.
constexpr uint32_t kOffVersion = 8;
constexpr uint32_t kOffHeaderSize = 10;
constexpr uint32_t kOffTotalSize = 12;
constexpr uint32_t kOffEntryCount = 16;
constexpr uint32_t kOffDirectory = 20;
constexpr uint32_t kOffNames = 24;
constexpr uint32_t kOffNamesSize = 28;

// Byte offsets of the fields of a directory entry.
constexpr uint32_t kEntType = 0;
constexpr uint32_t kEntName = 4;
constexpr uint32_t kEntLanguage = 8;
constexpr uint32_t kEntDataOffset = 12;
constexpr uint32_t kEntDataSize = 16;

// Name of the exported symbol that holds the container in a module, and of its size (u32).
constexpr const char* kSymbol = "qk_resource_container";
constexpr const char* kSizeSymbol = "qk_resource_container_size";

}  // namespace qkres
