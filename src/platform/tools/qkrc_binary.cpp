// qkrc: encoders of the resource formats, and the container.
#include "qkrc_binary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/core/qkplat_internal.h"
#include "platform/modules/winres_format.h"

namespace qkrc {

namespace {

// EncodeDialog tests this style bit, not Dialog::font, to decide whether the font block is
// written, so DialogStatement sets the bit when a script gives FONT.
constexpr uint32_t kDsSetFont = 0x40;

// The first word tells a reader which form follows: 0 for nothing, 0xFFFF before a number,
// anything else as the start of the text.
void PutSzOrOrd(Writer& w, const SzOrOrd& v) {
  switch (v.kind) {
    case SzOrOrd::kNone:
      w.U16(0);
      break;
    case SzOrOrd::kOrdinal:
      w.U16(0xFFFF);
      w.U16(v.ordinal);
      break;
    case SzOrOrd::kText:
      w.Str(v.text);
      break;
  }
}

void PutMenuItems(Writer& w, const std::vector<MenuItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    const MenuItem& m = items[i];
    // 0x10 marks a popup and 0x80 the last item of its own list; a grayed popup at the end gets
    // 0x01 | 0x10 | 0x80 = 0x91.
    uint32_t opt = m.options | (m.popup ? 0x10u : 0u) | (i + 1 == items.size() ? 0x80u : 0u);
    w.U16(opt);
    // A popup has no id word here; its children follow its text directly, so a reader needs the
    // 0x10 bit to know the layout.
    if (!m.popup) w.U16(m.id);
    w.Str(m.text);
    if (m.popup) PutMenuItems(w, m.children);
  }
}

void PutMenuExItems(Writer& w, const std::vector<MenuItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    const MenuItem& m = items[i];
    // The text before an item has any length, so the padding has to be renewed for each item.
    w.Align(4);
    w.U32(m.type);
    w.U32(m.state);
    w.U32(m.id);
    // The popup bit is 0x01 in this form, not 0x10 as in the classic menu; the end bit 0x80 is the
    // same.
    w.U16((m.popup ? 0x01u : 0u) | (i + 1 == items.size() ? 0x80u : 0u));
    w.Str(m.text);
    if (m.popup) {
      w.Align(4);
      w.U32(m.helpId);
      PutMenuExItems(w, m.children);
    }
  }
}

void PutVersionNode(Writer& w, const VersionNode& n) {
  w.Align(4);
  // Taken after the padding, so a node's length leaves out the gap before it but includes the gaps
  // between its children.
  size_t start = w.Size();
  // A placeholder for the length, which is known once the children are written; Put16 fills it in
  // below.
  w.U16(0);
  w.U16(n.valueLength);
  w.U16(n.type);
  w.Str(n.key);
  w.Align(4);
  w.Raw(n.value);
  for (const VersionNode& c : n.children) PutVersionNode(w, c);
  size_t len = w.Size() - start;
  if (len > 0xFFFF) throw std::length_error("the version block \"" + Narrow(n.key) + "\" exceeds 65535 bytes");
  w.Put16(start, (uint32_t)len);
}

}  // namespace

std::vector<uint8_t> EncodeDialog(const Dialog& d) {
  Writer w;
  // The extended header opens with 1 and 0xFFFF and has exStyle before style; the classic one
  // starts with style. The controls below swap the two in the same way.
  if (d.ex) {
    w.U16(1);
    w.U16(0xFFFF);
    w.U32(d.helpId);
    w.U32(d.exStyle);
    w.U32(d.style);
  } else {
    w.U32(d.style);
    w.U32(d.exStyle);
  }
  w.U16((uint32_t)d.controls.size());
  w.U16((uint16_t)d.x);
  w.U16((uint16_t)d.y);
  w.U16((uint16_t)d.cx);
  w.U16((uint16_t)d.cy);
  PutSzOrOrd(w, d.menu);
  PutSzOrOrd(w, d.cls);
  w.Str(d.caption);
  if (d.style & kDsSetFont) {
    w.U16(d.pointSize);
    if (d.ex) {
      w.U16(d.weight);
      w.U8(d.italic);
      w.U8(d.charset);
    }
    w.Str(d.face);
  }
  for (const DialogControl& c : d.controls) {
    w.Align(4);
    if (d.ex) {
      w.U32(c.helpId);
      w.U32(c.exStyle);
      w.U32(c.style);
    } else {
      w.U32(c.style);
      w.U32(c.exStyle);
    }
    w.U16((uint16_t)c.x);
    w.U16((uint16_t)c.y);
    w.U16((uint16_t)c.cx);
    w.U16((uint16_t)c.cy);
    if (d.ex)
      w.U32(c.id);
    else
      w.U16(c.id);
    PutSzOrOrd(w, c.cls);
    PutSzOrOrd(w, c.text);
    w.U16(0);  // no creation data
  }
  return w.bytes;
}

std::vector<uint8_t> EncodeMenu(const std::vector<MenuItem>& items) {
  Writer w;
  w.U16(0);  // version
  w.U16(0);  // header size
  PutMenuItems(w, items);
  return w.bytes;
}

std::vector<uint8_t> EncodeMenuEx(const std::vector<MenuItem>& items) {
  Writer w;
  w.U16(1);  // version
  w.U16(4);  // offset of the items after this field
  w.U32(0);  // help id
  PutMenuExItems(w, items);
  return w.bytes;
}

std::vector<uint8_t> EncodeAccelerators(const std::vector<AccelEntry>& entries) {
  Writer w;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The table stores no count; 0x80 on the last entry ends it.
    w.U16(entries[i].flags | (i + 1 == entries.size() ? 0x80u : 0u));
    w.U16(entries[i].key);
    w.U16(entries[i].id);
    w.U16(0);
  }
  return w.bytes;
}

std::vector<uint8_t> EncodeVersion(const FixedFileInfo& fixed, const std::vector<VersionNode>& children) {
  VersionNode root;
  root.key = u"VS_VERSION_INFO";
  root.type = 0;
  Writer v;
  for (uint32_t x : fixed) v.U32(x);
  root.value = v.bytes;
  // 13 values of 4 bytes give 52, counted in bytes because the root's type is 0 (binary).
  root.valueLength = (uint16_t)root.value.size();
  root.children = children;
  Writer w;
  PutVersionNode(w, root);
  return w.bytes;
}

std::vector<uint8_t> EncodeStringBlock(const std::map<int, std::u16string>& strings) {
  Writer w;
  // All 16 slots are written, as a string is found by its position: with just index 2 present, two
  // zero lengths come before it.
  for (int i = 0; i < 16; ++i) {
    auto it = strings.find(i);
    if (it == strings.end()) {
      w.U16(0);
      continue;
    }
    w.U16((uint32_t)it->second.size() + 1);
    w.Str(it->second);
  }
  return w.bytes;
}

std::vector<uint8_t> BuildContainer(std::vector<Resource> res) {
  // Sorting puts equal keys side by side for the check below; being stable, it keeps the earlier
  // definition first, so the error is placed at the later one.
  std::stable_sort(res.begin(), res.end(), [](const Resource& a, const Resource& b) {
    if (!(a.type == b.type)) return a.type < b.type;
    if (!(a.name == b.name)) return a.name < b.name;
    return a.language < b.language;
  });
  for (size_t i = 1; i < res.size(); ++i) {
    const Resource& a = res[i - 1];
    const Resource& b = res[i];
    if (a.type == b.type && a.name == b.name && a.language == b.language) {
      auto show = [](const ResName& n) { return n.text ? "\"" + Narrow(n.s) + "\"" : std::to_string(n.id); };
      char lang[16];
      std::snprintf(lang, sizeof lang, "0x%04X", b.language);
      throw Error(b.file, b.line,
                  "duplicate resource: type " + show(b.type) + ", name " + show(b.name) + ", language " + lang +
                      " (first defined at " + a.file + ":" + std::to_string(a.line) + ")");
    }
  }
  // Name pool.
  Writer names;
  std::map<std::u16string, uint32_t> nameOff;
  // Gives the 32-bit reference of a name: the number itself, or a pool offset marked with
  // kNameIsString. Equal texts share one pool entry.
  auto ref = [&](const ResName& n) -> uint32_t {
    if (!n.text) return n.id;
    auto it = nameOff.find(n.s);
    if (it != nameOff.end()) return it->second;
    uint32_t off = (uint32_t)names.Size();
    names.U16((uint32_t)n.s.size());
    names.Str(n.s);
    nameOff[n.s] = off | qkres::kNameIsString;
    return off | qkres::kNameIsString;
  };
  std::vector<std::pair<uint32_t, uint32_t>> refs;
  // This fills the pool, so it must come before names.Size() is used to place the data.
  for (const Resource& r : res) refs.emplace_back(ref(r.type), ref(r.name));

  const uint32_t dirOff = qkres::kHeaderSize;
  const uint64_t namesOff = dirOff + (uint64_t)res.size() * qkres::kEntrySize;
  // Rounds up to the next multiple; with an alignment of 16, 100 would become 112.
  uint64_t dataOff = (namesOff + names.Size() + qkres::kDataAlign - 1) / qkres::kDataAlign * qkres::kDataAlign;
  std::vector<uint32_t> offsets;
  for (const Resource& r : res) {
    offsets.push_back((uint32_t)dataOff);
    dataOff += r.data.size();
    dataOff = (dataOff + qkres::kDataAlign - 1) / qkres::kDataAlign * qkres::kDataAlign;
  }
  // The total is kept in 64 bits and checked before writing, which also covers the offsets cut to
  // 32 bits above.
  if (dataOff > 0x7FFFFFFF) throw Error("", 0, "the resources exceed 2 GB");
  Writer w;
  w.Raw(std::vector<uint8_t>(std::begin(qkres::kMagic), std::end(qkres::kMagic)));
  w.U16(qkres::kVersion);
  w.U16(qkres::kHeaderSize);
  w.U32((uint32_t)dataOff);
  w.U32((uint32_t)res.size());
  w.U32(dirOff);
  w.U32((uint32_t)namesOff);
  w.U32((uint32_t)names.Size());
  for (size_t i = 0; i < res.size(); ++i) {
    w.U32(refs[i].first);
    w.U32(refs[i].second);
    w.U16(res[i].language);
    w.U16(0);
    w.U32(offsets[i]);
    w.U32((uint32_t)res[i].data.size());
    w.U32(0);
  }
  w.Raw(names.bytes);
  for (size_t i = 0; i < res.size(); ++i) {
    // Pads by the same rule as the offset loop; the two must stay in step or the directory would
    // point beside the data.
    w.Align(qkres::kDataAlign);
    w.Raw(res[i].data);
  }
  w.Align(qkres::kDataAlign);
  return w.bytes;
}

std::u16string Widen(const std::string& s) { return qkplat::Utf8ToUtf16(s); }

std::string Narrow(const std::u16string& s) { return qkplat::Utf16ToUtf8(std::u16string_view(s)); }

}  // namespace qkrc
