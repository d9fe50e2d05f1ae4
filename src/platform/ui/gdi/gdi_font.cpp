// Font instances over the bundled faces: the face map, metrics from the OS/2 table, unhinted
// advances rounded per glyph, and glyphs rendered by FreeType (grayscale, oblique for italic,
// rotated for escapement).
#include "platform/ui/gdi/gdi_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_GLYPH_H

#include <cmath>
#include <cstring>


// The bundled faces, embedded in the library (gdi_fontdata.cpp).
extern "C" const uint8_t qk_font_sans[], qk_font_sans_end[];
// Each _end symbol directly follows the last byte of its face, so the difference of the two
// addresses is the size InstanceOf passes to FreeType.
extern "C" const uint8_t qk_font_sans_bold[], qk_font_sans_bold_end[];
extern "C" const uint8_t qk_font_mono[], qk_font_mono_end[];
extern "C" const uint8_t qk_font_mono_bold[], qk_font_mono_bold_end[];

namespace qkui {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Started once, on first use. A failed start is remembered as null and not retried, and InstanceOf
// then returns null for each font not yet loaded.
FT_Library Library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l)) l = nullptr;
    return l;
  }();
  return lib;
}

bool SameFace(const WCHAR* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b) {
    char16_t x = *a >= u'A' && *a <= u'Z' ? char16_t(*a + 32) : *a;
    char16_t y = *b >= u'A' && *b <= u'Z' ? char16_t(*b + 32) : *b;
    if (x != y) return false;
  }
  // Both names must end together, so "Courier" does not match "Courier New". Only the letters A to
  // Z are folded.
  return *a == 0 && *b == 0;
}

// The fixed face map: monospaced names and the fixed-pitch or modern requests get the mono
// face, everything else the sans face.
bool WantsMono(const LOGFONTW& lf) {
  static const char16_t* const kMono[] = {u"DejaVu Sans Mono", u"Courier New", u"Courier", u"Consolas",
                                          u"Lucida Console",   u"Fixedsys",    u"Terminal", u"Monospace"};
  for (const char16_t* n : kMono)
    if (SameFace(lf.lfFaceName, n)) return true;
  // Pitch and family count only when no name is given: an unlisted name gets the sans face even if
  // it asks for fixed pitch.
  if (lf.lfFaceName[0]) return false;
  return (lf.lfPitchAndFamily & 3) == FIXED_PITCH || (lf.lfPitchAndFamily & 0xF0) == FF_MODERN;
}

}  // namespace

// The instance owns its face, so it must not be copied, or the face would be freed twice; it is
// passed around by pointer.
FontInstance::~FontInstance() {
  if (face) FT_Done_Face(static_cast<FT_Face>(face));
}

// Gives one entry per UTF-16 unit, so the result always has n entries and entry i belongs to s[i].
std::u32string CodePoints(const WCHAR* s, size_t n) {
  std::u32string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(s[i]);
  return out;
}

int FontInstance::Advance(char32_t c) {
  auto it = advances.find(c);
  if (it != advances.end()) return it->second;
  FT_Face f = static_cast<FT_Face>(face);
  int adv = 0;
  FT_UInt idx = FT_Get_Char_Index(f, c);
  // Surrogate values have no glyph of their own and use glyph 0, the face's missing-glyph shape.
  // Render does the same, so width and picture agree.
  if (c >= 0xD800 && c <= 0xDFFF) idx = 0;
  // The linear advance is in 16.16 pixels, so 7.6 pixels round to 8. Ignoring the transform keeps
  // the width independent of slant and rotation. A failed load is cached as 0.
  if (!FT_Load_Glyph(f, idx, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM))
    adv = int(std::lround(f->glyph->linearHoriAdvance / 65536.0));
  advances.emplace(c, adv);
  return adv;
}

const Glyph& FontInstance::Render(char32_t c) {
  FT_Face f = static_cast<FT_Face>(face);
  FT_UInt idx = FT_Get_Char_Index(f, c);
  if (c >= 0xD800 && c <= 0xDFFF) idx = 0;
  // Cached by glyph index, so characters that share a glyph share one picture. References handed
  // out stay valid when the map grows.
  auto it = glyphs.find(idx);
  if (it != glyphs.end()) return it->second;
  Glyph g;
  // Oblique for italic, then the escapement's rotation.
  FT_Matrix m = {0x10000, 0, 0, 0x10000};
  if (italic) m.xy = 0x0366A;
  if (angle != 0) {
    const double c0 = std::cos(angle), s0 = std::sin(angle);
    FT_Matrix rot = {FT_Fixed(std::lround(c0 * 65536)), FT_Fixed(std::lround(-s0 * 65536)),
                     FT_Fixed(std::lround(s0 * 65536)), FT_Fixed(std::lround(c0 * 65536))};
    // Multiplies rot by m and stores the product in m, so the slant is applied first and the
    // slanted glyph is then rotated.
    FT_Matrix_Multiply(&rot, &m);
  }
  FT_Set_Transform(f, &m, nullptr);
  if (!FT_Load_Glyph(f, idx, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) &&
      !FT_Render_Glyph(f->glyph, aliased ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL)) {
    const FT_Bitmap& b = f->glyph->bitmap;
    g.left = f->glyph->bitmap_left;
    g.top = f->glyph->bitmap_top;
    g.width = int(b.width);
    g.height = int(b.rows);
    g.coverage.resize(size_t(g.width) * g.height);
    for (int y = 0; y < g.height; ++y) {
      // The pitch is the byte distance between rows and can differ from the width, so rows are
      // addressed through it.
      const uint8_t* row = b.buffer + ptrdiff_t(y) * b.pitch;
      // Monochrome rows hold eight pixels a byte, highest bit first: x = 10 is bit 5 of byte 1.
      // Each bit becomes 0 or 255, so callers see coverage in one form.
      for (int x = 0; x < g.width; ++x)
        g.coverage[size_t(y) * g.width + x] =
            b.pixel_mode == FT_PIXEL_MODE_MONO ? ((row[x >> 3] >> (7 - (x & 7))) & 1) * 255 : row[x];
    }
  }
  // The transform stays set on the face, so it is reset for later loads. A glyph that failed is
  // cached empty and not tried again.
  FT_Set_Transform(f, nullptr, nullptr);
  return glyphs.emplace(idx, std::move(g)).first->second;
}

FontInstance* InstanceOf(FontObj& fo) {
  // The instance is built once from lf and belongs to the font object; later changes to lf would
  // have no effect.
  if (fo.inst) return fo.inst.get();
  FT_Library lib = Library();
  if (!lib) return nullptr;
  const LOGFONTW& lf = fo.lf;
  const bool mono = WantsMono(lf);
  const bool bold = lf.lfWeight >= FW_SEMIBOLD;
  const uint8_t *data, *end;
  if (mono)
    data = bold ? qk_font_mono_bold : qk_font_mono, end = bold ? qk_font_mono_bold_end : qk_font_mono_end;
  else
    data = bold ? qk_font_sans_bold : qk_font_sans, end = bold ? qk_font_sans_bold_end : qk_font_sans_end;
  FT_Face face = nullptr;
  // FreeType reads from this memory without copying it, so the data must outlive the face; the
  // embedded arrays do.
  if (FT_New_Memory_Face(lib, data, FT_Long(end - data), 0, &face)) return nullptr;
  auto inst = std::make_shared<FontInstance>();
  inst->face = face;
  inst->lf = lf;
  inst->mono = mono;
  inst->faceName = mono ? u"DejaVu Sans Mono" : u"DejaVu Sans";
  const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  const double upem = face->units_per_EM;
  const double winAscent = os2 ? os2->usWinAscent : face->ascender, winDescent = os2 ? os2->usWinDescent : -face->descender;
  // A negative height is the em size; a positive one the cell height; 0 a 16-pixel cell.
  LONG h = lf.lfHeight == 0 ? 16 : lf.lfHeight;
  h = std::clamp<LONG>(h, -0x4000, 0x4000);
  if (h < 0) {
    inst->em = -h;
    // Rounds up so that no row is cut off. The tiny subtraction stops floating-point noise from
    // turning an exact 12 into 13.
    inst->ascent = int(std::ceil(winAscent * inst->em / upem - 1e-9));
    inst->descent = int(std::ceil(winDescent * inst->em / upem - 1e-9));
  } else {
    // Solves for the em that fills the cell: with 1000 units per em, ascent 900 and descent 300, a
    // height of 24 gives em 20, ascent 18 and descent 6. Taking the descent as the remainder makes
    // the sum exactly h.
    inst->em = h * upem / (winAscent + winDescent);
    inst->ascent = int(std::lround(winAscent * inst->em / upem));
    inst->descent = h - inst->ascent;
  }
  inst->height = inst->ascent + inst->descent;
  inst->internalLeading = inst->height - int(std::lround(inst->em));
  // The size is in 26.6 fixed point, and at 72 dpi a point is one pixel, so em 20 is passed as
  // 1280.
  FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(inst->em * 64)), 72, 72);
  inst->aveCharWidth = os2 ? int(std::lround(os2->xAvgCharWidth * inst->em / upem)) : int(inst->em / 2);
  inst->maxCharWidth = int(std::lround(face->max_advance_width * inst->em / upem));
  inst->weight = lf.lfWeight ? int(lf.lfWeight) : FW_NORMAL;
  inst->italic = lf.lfItalic;
  inst->underline = lf.lfUnderline;
  inst->strikeOut = lf.lfStrikeOut;
  inst->aliased = lf.lfQuality == NONANTIALIASED_QUALITY;
  inst->underlinePos = std::max(1, int(std::lround(-face->underline_position * inst->em / upem)));
  inst->underlineThickness = std::max(1, int(std::lround(face->underline_thickness * inst->em / upem)));
  inst->strikePos = os2 ? int(std::lround(os2->yStrikeoutPosition * inst->em / upem)) : inst->ascent / 3;
  // Escapement comes in tenths of a degree: 900 becomes pi / 2.
  inst->angle = (lf.lfEscapement % 3600) * kPi / 1800.0;
  fo.inst = inst;
  return inst.get();
}

FontInstance* DcFont(DcObj& dc) {
  if (!dc.st.font) return nullptr;
  return InstanceOf(*dc.st.font);
}

}  // namespace qkui
