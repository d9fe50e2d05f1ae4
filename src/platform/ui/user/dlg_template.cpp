// The reader of dialog templates. Offsets are relative to the template's start (which the system
// keeps DWORD-aligned); every read is checked against the template's size.
#include "platform/ui/user/dlg_template.h"

#include "platform/core/winsys.h"
#include "platform/qkext.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace qkui {
namespace {

// Items a template may hold: the count is a WORD, but a dialog with more windows than this is no
// dialog (and the creation of each costs).
constexpr size_t kMaxItems = 4096;

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }

  WORD U16() {
    WORD v = 0;
    Take(&v, 2);
    return v;
  }
  DWORD U32() {
    DWORD v = 0;
    Take(&v, 4);
    return v;
  }
  BYTE U8() {
    BYTE v = 0;
    Take(&v, 1);
    return v;
  }
  short S16() { return short(U16()); }
  std::u16string Str() {
    std::u16string s;
    while (ok_) {
      WORD c = U16();
      if (!ok_ || c == 0) break;
      s.push_back(char16_t(c));
    }
    return s;
  }
  NameOrOrdinal NameOrOrd() {
    NameOrOrdinal r;
    WORD first = U16();
    if (!ok_ || first == 0) return r;
    if (first == 0xFFFF) {
      r.ordinal = true;
      r.id = U16();
      return r;
    }
    r.name.push_back(char16_t(first));
    r.name += Str();
    return r;
  }
  void Bytes(size_t count, std::vector<uint8_t>* out) {
    if (!ok_ || count > n_ - pos_) {
      ok_ = false;
      return;
    }
    out->assign(p_ + pos_, p_ + pos_ + count);
    pos_ += count;
  }
  void Align4() {
    const size_t next = (pos_ + 3) & ~size_t(3);
    if (next > n_) {
      ok_ = false;
      return;
    }
    pos_ = next;
  }

 private:
  void Take(void* v, size_t k) {
    if (!ok_ || k > n_ - pos_) {
      ok_ = false;
      return;
    }
    std::memcpy(v, p_ + pos_, k);
    pos_ += k;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The standard classes by their ordinals.
bool ClassOfOrdinal(WORD id, std::u16string* name) {
  static const char16_t* const kNames[] = {u"Button", u"Edit", u"Static", u"ListBox", u"ScrollBar", u"ComboBox"};
  if (id < 0x80 || id > 0x85) return false;
  *name = kNames[id - 0x80];
  return true;
}

}  // namespace

bool ParseDialogTemplate(const void* data, size_t size, DlgTemplate* out) {
  if (!data || !out) return false;
  Reader r(static_cast<const uint8_t*>(data), size);
  DlgTemplate t;
  // The extended form starts with version 1 and the signature 0xFFFF.
  if (size >= 4) {
    WORD v, sig;
    std::memcpy(&v, data, 2);
    std::memcpy(&sig, static_cast<const uint8_t*>(data) + 2, 2);
    t.ex = sig == 0xFFFF;
    if (t.ex && v != 1) return false;
  }
  if (t.ex) {
    r.U32();
    t.helpId = r.U32();
    t.exStyle = r.U32();
    t.style = r.U32();
  } else {
    t.style = r.U32();
    t.exStyle = r.U32();
  }
  const WORD count = r.U16();
  t.x = r.S16();
  t.y = r.S16();
  t.cx = r.S16();
  t.cy = r.S16();
  t.menu = r.NameOrOrd();
  t.cls = r.NameOrOrd();
  t.title = r.Str();
  if (t.style & DS_SETFONT) {
    t.font = true;
    t.pointSize = r.U16();
    if (t.ex) {
      t.weight = r.U16();
      t.italic = r.U8();
      t.charset = r.U8();
    }
    t.face = r.Str();
  }
  if (!r.ok() || count > kMaxItems) return false;
  // Each item takes at least 18 bytes (24 in the extended form): a count past the end fails here.
  const size_t least = t.ex ? 24 : 18;
  if (size_t(count) * least > size - r.pos()) return false;
  t.items.reserve(count);
  for (WORD i = 0; i < count; ++i) {
    r.Align4();
    DlgItem it;
    if (t.ex) {
      it.helpId = r.U32();
      it.exStyle = r.U32();
      it.style = r.U32();
    } else {
      it.style = r.U32();
      it.exStyle = r.U32();
    }
    it.x = r.S16();
    it.y = r.S16();
    it.cx = r.S16();
    it.cy = r.S16();
    it.id = t.ex ? r.U32() : r.U16();
    NameOrOrdinal cls = r.NameOrOrd();
    if (cls.ordinal) {
      if (!ClassOfOrdinal(cls.id, &it.cls)) return false;
    } else {
      it.cls = cls.name;
    }
    if (it.cls.empty()) return false;
    it.title = r.NameOrOrd();
    // Creation data: the plain form counts its size word in, the extended form counts the bytes
    // after it. Both are kept as the size word followed by the bytes.
    const WORD extra = r.U16();
    if (!r.ok()) return false;
    size_t bytes = extra;
    if (!t.ex && extra) {
      if (extra < 2) return false;
      bytes = extra - 2u;
    }
    if (extra) {
      std::vector<uint8_t> body;
      r.Bytes(bytes, &body);
      if (!r.ok()) return false;
      const WORD total = WORD(bytes + 2);
      it.data.resize(2);
      std::memcpy(it.data.data(), &total, 2);
      it.data.insert(it.data.end(), body.begin(), body.end());
    }
    t.items.push_back(std::move(it));
  }
  if (!r.ok()) return false;
  *out = std::move(t);
  return true;
}

}  // namespace qkui

namespace {

// The C form of a parsed template (first, so that the record's address is the holder's) and
// what its pointers point into.
struct CStorage {
  qkui::DlgTemplate parsed;
  std::vector<QKDLGITEM> items;
};
struct CTemplate {
  QKDLGTEMPLATE pub;
  CStorage* storage;
};
static_assert(std::is_standard_layout_v<CTemplate>);

QKDLGNAME CName(const qkui::NameOrOrdinal& n) { return QKDLGNAME{n.ordinal ? TRUE : FALSE, n.id, n.name.c_str()}; }

}  // namespace

QKPLAT_API QKDLGTEMPLATE* QkPlat_ParseDialogTemplate(const void* data, SIZE_T size) {
  auto* c = new (std::nothrow) CTemplate{};
  CStorage* st = c ? new (std::nothrow) CStorage : nullptr;
  if (!st) {
    delete c;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  c->storage = st;
  if (!data || !qkui::ParseDialogTemplate(data, size, &st->parsed)) {
    delete st;
    delete c;
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  const qkui::DlgTemplate& t = st->parsed;
  QKDLGTEMPLATE& p = c->pub;
  p.ex = t.ex ? TRUE : FALSE;
  p.helpId = t.helpId, p.exStyle = t.exStyle, p.style = t.style;
  p.x = t.x, p.y = t.y, p.cx = t.cx, p.cy = t.cy;
  p.menu = CName(t.menu);
  p.cls = CName(t.cls);
  p.title = t.title.c_str();
  p.font = t.font ? TRUE : FALSE;
  p.pointSize = t.pointSize, p.weight = t.weight, p.italic = t.italic, p.charset = t.charset;
  p.face = t.face.c_str();
  st->items.reserve(t.items.size());
  for (const qkui::DlgItem& item : t.items) {
    QKDLGITEM i{};
    i.helpId = item.helpId, i.exStyle = item.exStyle, i.style = item.style;
    i.x = item.x, i.y = item.y, i.cx = item.cx, i.cy = item.cy;
    i.id = item.id;
    i.cls = item.cls.c_str();
    i.title = CName(item.title);
    i.data = item.data.empty() ? nullptr : item.data.data();
    i.dataSize = DWORD(item.data.size());
    st->items.push_back(i);
  }
  p.itemCount = DWORD(st->items.size());
  p.items = st->items.empty() ? nullptr : st->items.data();
  return &c->pub;
}

QKPLAT_API void QkPlat_FreeDialogTemplate(QKDLGTEMPLATE* parsed) {
  if (!parsed) return;
  CTemplate* c = reinterpret_cast<CTemplate*>(parsed);  // the record is the holder's first member
  delete c->storage;
  delete c;
}
