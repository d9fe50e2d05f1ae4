// qkrc: the binary forms of resources, as the system's resource formats define them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qkrc.h"

namespace qkrc {

// A type, name, class or menu reference of a dialog template: none, an ordinal or a text.
struct SzOrOrd {
  enum Kind { kNone, kOrdinal, kText } kind = kNone;
  uint16_t ordinal = 0;
  std::u16string text;
};

struct DialogControl {
  uint32_t style = 0, exStyle = 0, helpId = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  uint32_t id = 0;
  SzOrOrd cls, text;
};

struct Dialog {
  bool ex = false;
  uint32_t style = 0, exStyle = 0, helpId = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  SzOrOrd menu, cls;
  std::u16string caption;
  bool font = false;  // the font block is written when the style has DS_SETFONT
  uint16_t pointSize = 0, weight = 0;
  uint8_t italic = 0, charset = 0;
  std::u16string face;
  std::vector<DialogControl> controls;
};

struct MenuItem {
  std::u16string text;
  bool popup = false;
  uint32_t options = 0;  // classic menus: MF_ flags
  uint32_t id = 0, type = 0, state = 0, helpId = 0;  // extended menus
  std::vector<MenuItem> children;
};

struct AccelEntry {
  uint16_t flags = 0, key = 0, id = 0;
};

struct VersionNode {
  std::u16string key;
  uint16_t type = 1;              // 1 text, 0 binary
  std::vector<uint8_t> value;     // bytes
  uint16_t valueLength = 0;       // characters with the terminator (text) or bytes (binary)
  std::vector<VersionNode> children;
};

// The 13 DWORDs of VS_FIXEDFILEINFO.
using FixedFileInfo = std::array<uint32_t, 13>;

std::vector<uint8_t> EncodeDialog(const Dialog& d);
std::vector<uint8_t> EncodeMenu(const std::vector<MenuItem>& items);
std::vector<uint8_t> EncodeMenuEx(const std::vector<MenuItem>& items);
std::vector<uint8_t> EncodeAccelerators(const std::vector<AccelEntry>& entries);
// Throws std::length_error when a node exceeds 65535 bytes.
std::vector<uint8_t> EncodeVersion(const FixedFileInfo& fixed, const std::vector<VersionNode>& children);
// One RT_STRING block: the 16 strings (index 0..15) present in `strings`, each stored with its
// terminating zero counted in its length; absent strings have length 0.
std::vector<uint8_t> EncodeStringBlock(const std::map<int, std::u16string>& strings);

}  // namespace qkrc
