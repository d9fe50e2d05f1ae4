// Painting: update regions, WM_PAINT made at retrieval, BeginPaint and window DCs on the surfaces
// of top-level windows, scrolling, layered windows, and the screen composed on demand.
#include <pixman.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/core/winsys.h"
#include "platform/text/wintext.h"
#include "platform/ui/gdi/gdi_dib.h"
#include "platform/ui/backend/backend.h"
#include "platform/ui/uitest.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {
namespace {

// Surfaces are at most this wide and high; a larger window keeps its top left part.
constexpr int kMaxSurface = 16384;

// Client rectangles are kept in the parent's coordinates, while update regions are kept in the
// window's own. A cr of {10,30,110,80} gives {0,0,100,50}.
RECT ClientBox(const Wnd* w) { return RECT{0, 0, w->cr.right - w->cr.left, w->cr.bottom - w->cr.top}; }

// Starts at 1 so that a Screen whose generation is 0 cannot match it, which forces the first
// composition.
std::atomic<uint64_t> g_generation{1};

// Every drawing call on a window DC may change what the screen shows.
void WindowDcUsed(DcObj&, bool pixels) {
  // Relaxed order is enough because the counter is just compared for equality; the window state
  // itself is read under UiGuard.
  if (pixels) g_generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// A pending erase alone does not count: it is carried out along with an update region, by
// BeginPaint or UpdateNow.
bool NeedsPaint(const Wnd* w) {
  if (w->dead || IsRoot(w) || !VisibleWnd(w)) return false;
  return !w->update.Empty() || w->frame || w->internalPaint;
}

// Works the bit out afresh from the thread's windows instead of counting, so it has to run after
// each change to update, frame or internalPaint. A stale bit would leave the thread waking for
// nothing or missing its WM_PAINT.
void RefreshPaintBit(DWORD tid) {
  if (!tid) return;
  bool any = false;
  for (auto& w : WindowsOfThread(tid))
    if (NeedsPaint(w.get())) {
      any = true;
      break;
    }
  qkplat::SetSynthesizedBits(tid, QS_PAINT, any ? QS_PAINT : 0);
}

namespace {

// Marks w and then, as the flags say, its children. The area is in w's client coordinates, and
// null means the whole client. Threads are gathered without duplicates so that RedrawLocked can
// refresh each bit once, after the whole walk.
void RedrawOne(Wnd* w, const Rgn* area, UINT flags, std::vector<DWORD>* tids) {
  if (w->dead || IsRoot(w)) return;
  Rgn a(ClientBox(w));
  if (area) a.Intersect(*area);
  // Invalidation wins when both flags are given.
  if (flags & RDW_INVALIDATE) {
    // Returning here also skips the children, which cannot be seen while their parent is hidden.
    if (!VisibleWnd(w)) return;  // shown windows are redrawn whole anyway
    w->update.Union(a);
    if (flags & RDW_ERASE) w->erase = true;
    if (flags & RDW_FRAME) w->frame = true;
    if (flags & RDW_INTERNALPAINT) w->internalPaint = true;
  } else if (flags & RDW_VALIDATE) {
    w->update.Subtract(a);
    // After a partial validation the background is still owed for the rest, so the erase mark
    // stays until the region is empty, unless RDW_NOERASE drops it.
    if (w->update.Empty() || (flags & RDW_NOERASE)) w->erase = false;
    if (flags & RDW_NOFRAME) w->frame = false;
    if (flags & RDW_NOINTERNALPAINT) w->internalPaint = false;
  }
  if (std::find(tids->begin(), tids->end(), w->tid) == tids->end()) tids->push_back(w->tid);
  // RDW_ALLCHILDREN beats RDW_NOCHILDREN. With neither, the children follow only when the parent
  // does not clip them, since its painting would then run over their pixels.
  const bool children = (flags & RDW_ALLCHILDREN) || (!(flags & RDW_NOCHILDREN) && !(w->style & WS_CLIPCHILDREN));
  if (!children) return;
  std::vector<WndPtr> kids = w->children;
  for (auto& c : kids) {
    // The part of the area over the child, in the child's client coordinates; touching its
    // frame marks the frame too.
    Rgn over(c->wr);
    if (area) over.Intersect(*area);
    if (over.Empty()) continue;
    Rgn client = over;
    // Example: a child with wr {10,10,110,60} and cr {12,30,108,58}, and an area of {0,0,50,20}.
    // The overlap is {10,10,50,20}, its client part is empty, so RDW_FRAME is added. The child's
    // update region gains nothing, but the frame mark alone makes it due for WM_PAINT.
    client.IntersectRect(c->cr);
    UINT f = flags;
    if ((flags & RDW_INVALIDATE) && !Rgn(over).Empty()) {
      Rgn frame = over;
      frame.Subtract(client);
      if (!frame.Empty()) f |= RDW_FRAME;
    }
    over.Translate(-c->cr.left, -c->cr.top);
    RedrawOne(c.get(), &over, f & ~RDW_NOCHILDREN, tids);
  }
}

}  // namespace

// The caller holds UiGuard. Nothing is sent from here; the windows are only marked, and painting
// comes later through SynthesizePaint or UpdateNow.
void RedrawLocked(Wnd* w, const Rgn* area, UINT flags) {
  std::vector<DWORD> tids;
  RedrawOne(w, area, flags, &tids);
  for (DWORD t : tids) RefreshPaintBit(t);
}

// Builds WM_PAINT from window state instead of taking it from a queue. Nothing is cleared here, so
// the same window is reported again until BeginPaint or a validation removes its reason to paint.
bool SynthesizePaint(HWND filter, UINT minMsg, UINT maxMsg, MSG* out) {
  // A range of 0 to 0 means no filter.
  if ((minMsg || maxMsg) && (WM_PAINT < minMsg || WM_PAINT > maxMsg)) return false;
  // A filter of -1 asks for thread messages only, and WM_PAINT belongs to a window.
  if (filter == reinterpret_cast<HWND>(intptr_t(-1))) return false;
  const DWORD me = GetCurrentThreadId();
  UiGuard g;
  Wnd* root = Desktop();
  // Holds a reference so that the filter window stays alive during the search.
  WndPtr keep;
  if (filter) {
    keep = WndOf(filter);
    if (!keep) return false;
    root = keep.get();
  }
  Wnd* found = nullptr;
  // Depth first, a parent before its children and upper siblings before lower ones. With a filter
  // the walk begins at that window, so its descendants count as well.
  std::function<void(Wnd*)> look = [&](Wnd* w) {
    if (found) return;
    // A window of another thread is passed over, but its children are still searched because they
    // may belong to this thread.
    if (w->tid == me && NeedsPaint(w)) {
      found = w;
      return;
    }
    for (auto& c : w->children) look(c.get());
  };
  look(root);
  if (!found) return false;
  *out = MSG{};
  out->hwnd = found->hwnd;
  out->message = WM_PAINT;
  out->time = GetTickCount();
  out->pt = CursorPos();
  return true;
}

// ---- surfaces and DCs --------------------------------------------------------------------------------
SurfacePtr SurfaceOf(Wnd* top) {
  // The subtraction is done in 64 bits because the difference of two extreme int coordinates would
  // overflow.
  const int w = int(std::min<int64_t>(int64_t(top->wr.right) - top->wr.left, kMaxSurface));
  const int h = int(std::min<int64_t>(int64_t(top->wr.bottom) - top->wr.top, kMaxSurface));
  // A window without area has no surface, so callers must cope with null.
  if (w <= 0 || h <= 0) return nullptr;
  // The size alone decides: moving a window keeps its surface and its pixels.
  if (top->surface && top->surface->width == w && top->surface->height == h) return top->surface;
  SurfacePtr s = NewSurface(w, h, 32, true, false);
  // The returned surface may then have a size other than the window's, so code that touches pixels
  // checks bounds against the surface, not the window.
  if (!s) return top->surface;  // keep the old one (out of memory)
  if (top->surface) {  // keep what was drawn where both overlap
    const int cw = std::min(w, top->surface->width), ch = std::min(h, top->surface->height);
    // Copied row by row because the two surfaces differ in width and so may differ in stride; a
    // pixel takes 4 bytes.
    for (int y = 0; y < ch; ++y) std::memcpy(s->Row(y), top->surface->Row(y), size_t(cw) * 4);
  }
  top->surface = s;
  return s;
}

namespace {

// The screen area a window covers: its rectangle, or its shape.
Rgn Covered(const Wnd* w) {
  const RECT r = ScreenWindowRect(w);
  if (!w->shape) return Rgn(r);
  // The shape is kept relative to the window's top left corner. It is moved to the screen and cut
  // to the rectangle, so a shape larger than the window covers no more than the window.
  Rgn s = *w->shape;
  s.Translate(r.left, r.top);
  s.IntersectRect(r);
  return s;
}

// The region of a window that its DC may draw on, in the window's own (client, or window with
// `window`) coordinates: inside its ancestors' client areas, without the siblings above it that
// clip (WS_CLIPSIBLINGS), without its children when they clip (WS_CLIPCHILDREN).
Rgn VisibleRegion(Wnd* w, bool window, bool clipChildren, bool clipSiblings) {
  // The whole calculation runs in screen coordinates, where windows of different parents can be
  // compared; the result is shifted to the base at the end.
  const RECT base = window ? ScreenWindowRect(w) : ScreenClientRect(w);
  Rgn vis(base);
  vis.Intersect(Covered(w));
  // The DC's own flag counts for w alone. For each ancestor on the way up, that ancestor's style
  // decides.
  bool siblings = clipSiblings || (w->style & WS_CLIPSIBLINGS);
  for (Wnd* c = w; IsChildWnd(c); c = c->parent) {
    Wnd* p = c->parent;
    if (siblings)
      for (auto& s : p->children) {
        // Children are listed from the top down, so stopping at c leaves only the siblings above
        // it to be subtracted.
        if (s.get() == c) break;
        if (s->style & WS_VISIBLE) vis.Subtract(Covered(s.get()));
      }
    vis.IntersectRect(ScreenClientRect(p));
    vis.Intersect(Covered(p));
    siblings = (p->style & WS_CLIPSIBLINGS) != 0;
  }
  if (clipChildren || (w->style & WS_CLIPCHILDREN))
    for (auto& k : w->children)
      if (k->style & WS_VISIBLE) vis.Subtract(Covered(k.get()));
  // With a client corner at screen (100,200), the screen point (130,210) becomes (30,10).
  vis.Translate(-base.left, -base.top);
  return vis;
}

}  // namespace

// The DC draws on the surface of the top-level window, shifted to w and limited to w's visible
// region. The clip must be in the DC's own coordinates: client, or window with DCX_WINDOW. The
// caller gives the DC back with ReleaseDC.
HDC MakeWindowDc(Wnd* w, DWORD dcx, const Rgn* clip) {
  if (IsRoot(w)) {
    // The desktop's DC is the screen DC.
    return GetDC(nullptr);
  }
  Wnd* top = TopOf(w);
  SurfacePtr s = SurfaceOf(top);
  const bool window = (dcx & DCX_WINDOW) != 0;
  RECT tr = ScreenWindowRect(top);
  RECT r = window ? ScreenWindowRect(w) : ScreenClientRect(w);
  // If the top-level window begins at x 100 and the client area at x 130, DC column 0 is surface
  // column 30.
  POINT org = {r.left - tr.left, r.top - tr.top};
  auto vis = std::make_shared<Rgn>(VisibleRegion(w, window, (dcx & DCX_CLIPCHILDREN) != 0, (dcx & DCX_CLIPSIBLINGS) != 0));
  if (clip) {
    if (dcx & DCX_EXCLUDERGN)
      vis->Subtract(*clip);
    else
      vis->Intersect(*clip);
  }
  if (!VisibleWnd(w) && !(top->style & WS_VISIBLE)) {
    // A hidden window still draws into its own surface (it is shown later).
  }
  // Handing out a DC already counts as a change, so the next use of the screen composes again even
  // if nothing gets drawn.
  NoteScreenChange();
  return NewDeviceDc(s, org, vis, w->hwnd, WindowDcUsed);
}

// ---- the screen ---------------------------------------------------------------------------------------------
namespace {

// The state of the composed screen, used under UiGuard. Screen DCs draw straight into pixels; at
// the next composition the difference from composed is moved to overlay and mask, from where it is
// drawn again on top of the windows.
struct Screen {
  uint64_t generation = 0;  // of the last composition
  bool touched = false;     // a screen DC was used since then (it may have drawn)
  SurfacePtr pixels;    // what screen DCs draw on and read
  SurfacePtr composed;  // the last composition, to find what screen DCs drew since
  SurfacePtr overlay;   // pixels drawn on the screen DC
  std::vector<uint8_t> mask;  // which overlay pixels are set
  bool anyOverlay = false;
  // The virtual screen rectangle that pixels stands for; its corner can be negative.
  RECT area = {0, 0, 0, 0};
  // Packed rows of dragW pixels. A nonzero top byte means the pixel is shown.
  std::vector<uint32_t> drag;  // the drag image (SetDragLayer)
  int dragW = 0, dragH = 0;
  POINT dragAt = {0, 0};
  uint64_t compositions = 0;  // for tests: how often the whole screen was composed
};

Screen& TheScreen() {
  // Made on first use and left allocated, so code that runs during static destruction can still
  // reach it.
  static auto* s = new Screen;
  return *s;
}

// Wraps the surface's memory without copying, so the surface must outlive the image. Without alpha
// the top byte is ignored and pixels count as opaque.
pixman_image_t* Image(Surface& s, bool alpha) {
  return pixman_image_create_bits(alpha ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8, s.width, s.height,
                                  reinterpret_cast<uint32_t*>(s.bits), s.stride);
}

// Composes one top-level window into the screen picture (origin at the virtual screen's corner).
void ComposeWindow(Surface& screen, const RECT& area, Wnd* w) {
  if (!w->surface) return;
  Surface& src = *w->surface;
  const RECT wr = ScreenWindowRect(w);
  // With a virtual screen starting at x -1920, a window at x -1900 lands in column 20.
  const int dx = wr.left - area.left, dy = wr.top - area.top;
  Rgn clip(RECT{dx, dy, dx + src.width, dy + src.height});
  // The colour key loop below writes rows directly, so this cut is what keeps it inside the screen
  // buffer.
  clip.IntersectRect(RECT{0, 0, screen.width, screen.height});
  if (w->shape) {
    Rgn shape = *w->shape;
    shape.Translate(dx, dy);
    clip.Intersect(shape);
  }
  int n = 0;
  // The rectangles belong to clip, which must stay unchanged while they are in use.
  const pixman_box32_t* b = clip.Rects(&n);
  const bool layered = (w->exStyle & WS_EX_LAYERED) && w->layerSet && !(w->layerFlags & ULW_OPAQUE);
  if (layered && (w->layerFlags & ULW_COLORKEY)) {
    // COLORREF holds red in its low byte, while the surface holds blue there, so the key is
    // rearranged: RGB(255,0,128) becomes 0xFF0080.
    const uint32_t key = uint32_t(GetRValue(w->layerKey)) << 16 | uint32_t(GetGValue(w->layerKey)) << 8 |
                         GetBValue(w->layerKey);
    for (int i = 0; i < n; ++i)
      for (int y = b[i].y1; y < b[i].y2; ++y) {
        const uint32_t* s = reinterpret_cast<const uint32_t*>(src.Row(y - dy));
        uint32_t* d = reinterpret_cast<uint32_t*>(screen.Row(y));
        for (int x = b[i].x1; x < b[i].x2; ++x)
          if ((s[x - dx] & 0xFFFFFF) != key) d[x] = s[x - dx] & 0xFFFFFF;
      }
    return;
  }
  pixman_image_t* si = Image(src, layered && (w->blend.AlphaFormat & AC_SRC_ALPHA));
  pixman_image_t* di = Image(screen, false);
  pixman_image_t* mask = nullptr;
  if (layered && w->blend.SourceConstantAlpha != 255) {
    // Multiplying by 257 spreads 8 bits over 16 exactly: 255 becomes 65535 and 128 becomes 32896.
    pixman_color_t c = {0, 0, 0, uint16_t(w->blend.SourceConstantAlpha * 257)};
    mask = pixman_image_create_solid_fill(&c);
  }
  // OVER is needed once source alpha or a constant alpha is in play; with neither, a plain copy
  // gives the result.
  const pixman_op_t op = layered && ((w->blend.AlphaFormat & AC_SRC_ALPHA) || mask) ? PIXMAN_OP_OVER : PIXMAN_OP_SRC;
  for (int i = 0; i < n; ++i)
    pixman_image_composite32(op, si, mask, di, b[i].x1 - dx, b[i].y1 - dy, 0, 0, b[i].x1, b[i].y1,
                             b[i].x2 - b[i].x1, b[i].y2 - b[i].y1);
  if (mask) pixman_image_unref(mask);
  pixman_image_unref(si);
  pixman_image_unref(di);
}

// Brings the screen picture up to date: keeps what screen DCs drew since the last time, then
// composes desktop, windows, layered windows and that overlay.
void RefreshScreen() {
  Screen& sc = TheScreen();
  const RECT area = VirtualScreen();
  const int w = area.right - area.left, h = area.bottom - area.top;
  // Read before composing: anything drawn meanwhile raises the counter past the stored value, and
  // the next call composes again.
  const uint64_t generation = g_generation.load();
  // Drawing on a screen DC needs no composition by itself, since it is already in pixels; touched
  // is therefore not tested here.
  if (sc.pixels && sc.generation == generation && EqualRect(&sc.area, &area)) return;  // nothing moved
  sc.generation = generation;
  ++sc.compositions;
  if (!sc.pixels || sc.pixels->width != w || sc.pixels->height != h) {
    sc.pixels = NewSurface(w, h, 32, true, false);
    // A picture of another size cannot be compared with the old one, so the overlay and the
    // pending screen drawing are dropped.
    sc.composed.reset();
    sc.overlay.reset();
    sc.mask.clear();
    sc.anyOverlay = sc.touched = false;
    // The next call tries again, because a missing picture fails the early return above.
    if (!sc.pixels) return;
  } else if (sc.touched && sc.composed) {
    // Keep what screen DCs drew since the last composition.
    for (int y = 0; y < h; ++y) {
      // This comparison has to come before the fill below, which wipes the pixels that screen DCs
      // drew.
      const uint32_t* now = reinterpret_cast<const uint32_t*>(sc.pixels->Row(y));
      const uint32_t* was = reinterpret_cast<const uint32_t*>(sc.composed->Row(y));
      // Screen drawing tends to touch few rows, so equal rows are dismissed as a whole.
      if (std::memcmp(now, was, size_t(w) * 4) == 0) continue;
      if (!sc.overlay) {
        sc.overlay = NewSurface(w, h, 32, true, false);
        if (!sc.overlay) break;
        sc.mask.assign(size_t(w) * h, 0);
      }
      uint32_t* ov = reinterpret_cast<uint32_t*>(sc.overlay->Row(y));
      for (int x = 0; x < w; ++x)
        if (now[x] != was[x]) {
          ov[x] = now[x];
          // Marks add up over compositions; they go when ClearScreenOverlay runs or the picture is
          // replaced.
          sc.mask[size_t(y) * w + x] = 1;
          sc.anyOverlay = true;
        }
    }
  }
  sc.area = area;
  Surface& s = *sc.pixels;
  const COLORREF desk = GetSysColor(COLOR_DESKTOP);
  const uint32_t dp = uint32_t(GetRValue(desk)) << 16 | uint32_t(GetGValue(desk)) << 8 | GetBValue(desk);
  // pixman_fill wants the stride in 32-bit units, not bytes.
  pixman_fill(reinterpret_cast<uint32_t*>(s.bits), s.stride / 4, 32, 0, 0, w, h, dp);
  std::vector<Wnd*> order;  // bottom first
  // The child list runs from the top down, so walking it backwards lets upper windows be painted
  // over lower ones. Minimized windows are left out.
  for (auto it = Desktop()->children.rbegin(); it != Desktop()->children.rend(); ++it)
    if (((*it)->style & WS_VISIBLE) && !((*it)->style & WS_MINIMIZE)) order.push_back(it->get());
  // Two passes, so layered windows come out above the ordinary ones whatever their place in the
  // list; within a pass the z-order holds.
  for (Wnd* t : order)
    if (!(t->exStyle & WS_EX_LAYERED)) ComposeWindow(s, area, t);
  // A layered window shows nothing until it has been given its first picture.
  for (Wnd* t : order)
    if ((t->exStyle & WS_EX_LAYERED) && t->layerSet) ComposeWindow(s, area, t);
  if (sc.anyOverlay && sc.overlay)
    for (int y = 0; y < h; ++y) {
      uint32_t* d = reinterpret_cast<uint32_t*>(s.Row(y));
      const uint32_t* ov = reinterpret_cast<const uint32_t*>(sc.overlay->Row(y));
      const uint8_t* m = sc.mask.data() + size_t(y) * w;
      for (int x = 0; x < w; ++x)
        if (m[x]) d[x] = ov[x];
    }
  for (int y = 0; y < sc.dragH; ++y) {
    // With area.top at -100 and the drag image at y 50, its first row goes to picture row 150.
    // Rows and columns outside the picture are skipped.
    const int sy = sc.dragAt.y - area.top + y;
    if (sy < 0 || sy >= h) continue;
    uint32_t* d = reinterpret_cast<uint32_t*>(s.Row(sy));
    for (int x = 0; x < sc.dragW; ++x) {
      const int sx = sc.dragAt.x - area.left + x;
      const uint32_t p = sc.drag[size_t(y) * sc.dragW + x];
      // The top byte works as a switch: a pixel is either copied whole or left out, without
      // blending.
      if (sx >= 0 && sx < w && (p >> 24)) d[sx] = p & 0xFFFFFF;
    }
  }
  sc.touched = false;
  // Taken after the overlay and the drag image are drawn, so that neither is mistaken for new
  // screen drawing at the next comparison.
  if (sc.composed) std::memcpy(sc.composed->bits, s.bits, size_t(s.stride) * h);
}

// Before every use of a screen DC: the screen is up to date, and what the use draws is found at
// the next composition (by comparing with the composition it drew on).
void RefreshScreenDc(DcObj& dc, bool pixels) {
  UiGuard g;
  Screen& sc = TheScreen();
  if (!pixels) {
    // Its size and place only: a surface of the virtual screen's size (fresh memory costs nothing
    // until it is written).
    const RECT area = VirtualScreen();
    if (!sc.pixels || !EqualRect(&sc.area, &area)) {
      sc.pixels = NewSurface(area.right - area.left, area.bottom - area.top, 32, true, false);
      sc.composed.reset();
      sc.overlay.reset();
      sc.mask.clear();
      sc.anyOverlay = sc.touched = false;
      sc.area = area;
      // The shared counter starts at 1 and only rises, so 0 marks the picture as out of date.
      sc.generation = 0;  // composed when its pixels are wanted
    }
    dc.target = sc.pixels;
    // The origin turns screen coordinates into picture coordinates: with area.left at -1920,
    // screen x -1920 falls on column 0.
    dc.org = POINT{-sc.area.left, -sc.area.top};
    return;
  }
  RefreshScreen();
  // The reference copy is made at the first real use, before the caller draws, so that it holds
  // the state to compare with. If it cannot be allocated, RefreshScreen skips the comparison.
  if (sc.pixels && !sc.composed) {
    sc.composed = NewSurface(sc.pixels->width, sc.pixels->height, 32, true, false);
    if (sc.composed) std::memcpy(sc.composed->bits, sc.pixels->bits, size_t(sc.pixels->stride) * sc.pixels->height);
  }
  // Set even when the caller merely reads; the comparison then finds no difference.
  sc.touched = true;
  dc.target = sc.pixels;
  dc.org = POINT{-sc.area.left, -sc.area.top};
}

// The DC is created without surface, region or window; RefreshScreenDc supplies the surface and
// origin, so it follows changes of the virtual screen.
HDC ScreenDc() {
  UiGuard g;
  HDC dc = NewDeviceDc(nullptr, POINT{0, 0}, nullptr, nullptr, RefreshScreenDc);
  if (dc) GetDc(dc, nullptr);  // its size and place
  return dc;
}

}  // namespace

// Returns the live picture, not a copy: later compositions and screen DCs write into it. Callers
// that keep the pixels copy them, as QkUi_SnapshotScreen does.
SurfacePtr ComposeScreen() {
  UiGuard g;
  RefreshScreen();
  return TheScreen().pixels;
}

// Clearing touched matters as much as the mask: otherwise the next composition would find the same
// drawing by comparison and bring it back. The overlay pixels may stay, since they are read only
// where the mask is set.
void ClearScreenOverlay() {
  UiGuard g;
  Screen& sc = TheScreen();
  std::fill(sc.mask.begin(), sc.mask.end(), 0);
  sc.anyOverlay = false;
  sc.touched = false;
  NoteScreenChange();
}

// Copies the pixels, so the caller's buffer is free afterwards. Null pixels or a size that is not
// positive remove the image. The position is in screen coordinates.
void SetDragLayer(const uint32_t* px, int w, int h, POINT at) {
  UiGuard g;
  Screen& sc = TheScreen();
  if (px && w > 0 && h > 0) {
    sc.drag.assign(px, px + size_t(w) * h);
    sc.dragW = w;
    sc.dragH = h;
  } else {
    sc.drag.clear();
    sc.dragW = sc.dragH = 0;
  }
  sc.dragAt = at;
  NoteScreenChange();
}

// Needs no lock because the counter is atomic.
void NoteScreenChange() { g_generation.fetch_add(1, std::memory_order_relaxed); }

void InvalidateAll() {
  UiGuard g;
  for (auto& t : std::vector<WndPtr>(Desktop()->children))
    RedrawLocked(t.get(), nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
}

}  // namespace qkui

using namespace qkui;

// ---- invalidation -------------------------------------------------------------------------------------------
namespace {

// Paints what is due now: the frame and background (erase), and with `update` the client
// (WM_PAINT), of the window and, as the flags say, its children.
void UpdateNow(const WndPtr& w, bool update, bool children) {
  // Called without UiGuard, since it sends messages. State is read in short locked blocks, and
  // dead is tested again after a message because its handler may destroy the window.
  if (w->dead) return;
  bool frame, erase, paint;
  {
    UiGuard g;
    frame = VisibleWnd(w.get()) && w->frame;
    erase = VisibleWnd(w.get()) && w->erase;
    paint = NeedsPaint(w.get());
  }
  if (update && paint) {
    SendToWnd(w, WM_PAINT, 0, 0);
    bool still;
    {
      UiGuard g;
      still = NeedsPaint(w.get());
    }
    // A handler that did not validate the window would leave it due for painting forever; an empty
    // BeginPaint and EndPaint pair settles it.
    if (still && !w->dead) {
      PAINTSTRUCT ps;
      if (BeginPaint(w->hwnd, &ps)) EndPaint(w->hwnd, &ps);
    }
  } else if (frame || erase) {
    if (frame) {
      {
        UiGuard g;
        // Cleared before sending, so that a frame marked anew by the handler is not lost.
        w->frame = false;
      }
      SendToWnd(w, WM_NCPAINT, 1, 0);
    }
    if (erase && !w->dead) {
      HDC dc;
      {
        UiGuard g;
        w->erase = false;
        // The DC is limited to the update region, but the region itself stays: the background is
        // erased now and WM_PAINT is still owed.
        Rgn upd = w->update;
        dc = MakeWindowDc(w.get(), 0, &upd);
      }
      if (dc) {
        SendToWnd(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        ReleaseDC(w->hwnd, dc);
      }
    }
    UiGuard g;
    // The frame may have been the last reason to paint, so the thread's bit is worked out again.
    if (!w->dead) RefreshPaintBit(w->tid);
  }
  if (!children) return;
  std::vector<WndPtr> kids;
  {
    UiGuard g;
    // Handlers may create or destroy children, so the walk uses a copy that also keeps them alive.
    kids = w->children;
  }
  for (auto& k : kids) UpdateNow(k, update, true);
}

// The common path of the invalidating, validating and updating calls. A region beats a rectangle,
// and neither means the whole client. Marking happens under the lock; painting now happens after
// it is released.
BOOL PaintRedraw(HWND hWnd, const RECT* rc, HRGN hrgn, UINT flags) {
  CheckUnlocked("RedrawWindow");
  if (!hWnd) {
    // Every top-level window, each redrawn as a call of its own (without the lock: painting now
    // sends messages).
    std::vector<WndPtr> tops;
    {
      UiGuard g;
      tops = Desktop()->children;
    }
    for (auto& t : tops) PaintRedraw(t->hwnd, nullptr, nullptr, flags | RDW_ALLCHILDREN);
    return TRUE;
  }
  WndPtr w;
  {
    UiGuard g;
    w = GetWnd(hWnd);
    if (!w) return FALSE;
    if (flags & (RDW_INVALIDATE | RDW_VALIDATE)) {
      std::unique_ptr<Rgn> area;
      if (hrgn) {
        auto r = RegionOf(hrgn);
        if (!r) {
          SetLastError(ERROR_INVALID_HANDLE);
          return FALSE;
        }
        // A copy, so the caller keeps its region and may change it later.
        area = std::make_unique<Rgn>(r->rgn);
      } else if (rc) {
        area = std::make_unique<Rgn>(*rc);
      }
      RedrawLocked(w.get(), area.get(), flags);
    }
  }
  if (flags & (RDW_UPDATENOW | RDW_ERASENOW)) {
    // Unlike marking, updating does not look at WS_CLIPCHILDREN: children are included unless
    // RDW_NOCHILDREN stands without RDW_ALLCHILDREN.
    const bool children = (flags & RDW_ALLCHILDREN) || !(flags & RDW_NOCHILDREN);
    UpdateNow(w, (flags & RDW_UPDATENOW) != 0, children);
  }
  return TRUE;
}

}  // namespace

QKPLAT_API BOOL RedrawWindow(HWND hWnd, const RECT* lprcUpdate, HRGN hrgnUpdate, UINT flags) {
  return PaintRedraw(hWnd, lprcUpdate, hrgnUpdate, flags);
}

QKPLAT_API BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase) {
  return PaintRedraw(hWnd, lpRect, nullptr, RDW_INVALIDATE | (bErase ? RDW_ERASE : 0));
}

QKPLAT_API BOOL InvalidateRgn(HWND hWnd, HRGN hRgn, BOOL bErase) {
  return PaintRedraw(hWnd, nullptr, hRgn, RDW_INVALIDATE | (bErase ? RDW_ERASE : 0));
}

// Validation leaves a pending frame alone, so the window can still be due for WM_PAINT after its
// whole client is validated.
QKPLAT_API BOOL ValidateRect(HWND hWnd, const RECT* lpRect) {
  return PaintRedraw(hWnd, lpRect, nullptr, RDW_VALIDATE);
}

QKPLAT_API BOOL ValidateRgn(HWND hWnd, HRGN hRgn) { return PaintRedraw(hWnd, nullptr, hRgn, RDW_VALIDATE); }

// Marks nothing, so windows that are not due get no WM_PAINT.
QKPLAT_API BOOL UpdateWindow(HWND hWnd) { return PaintRedraw(hWnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN); }

QKPLAT_API BOOL GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL bErase) {
  WndPtr w;
  bool any;
  {
    UiGuard g;
    w = GetWnd(hWnd);
    if (!w) return FALSE;
    any = !w->update.Empty();
    if (lpRect) *lpRect = any ? w->update.Box() : RECT{0, 0, 0, 0};
  }
  // Sends only the frame and background messages; the update region is not validated, so WM_PAINT
  // still follows.
  if (any && bErase) UpdateNow(w, false, false);
  return any;
}

QKPLAT_API int GetUpdateRgn(HWND hWnd, HRGN hRgn, BOOL bErase) {
  WndPtr w;
  int type;
  {
    UiGuard g;
    w = GetWnd(hWnd);
    auto r = RegionOf(hRgn);
    if (!w || !r) {
      if (w) SetLastError(ERROR_INVALID_HANDLE);
      return ERROR;
    }
    // Overwrites the contents of the caller's region, which must already exist.
    r->rgn = w->update;
    type = w->update.Type();
  }
  if (type != NULLREGION && bErase) UpdateNow(w, false, false);
  return type;
}

// Validates the window here and not in EndPaint, so whatever is invalidated while painting leads
// to another WM_PAINT. The order is: hide the caret, paint the frame, take and clear the update
// region, make the DC, erase.
QKPLAT_API HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
  CheckUnlocked("BeginPaint");
  if (!lpPaint) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WndPtr w;
  bool frame;
  {
    UiGuard g;
    w = GetWnd(hWnd);
    if (!w) return nullptr;
    // The caret is hidden before drawing starts and comes back in EndPaint, so the two calls must
    // be paired.
    CaretHideFor(w.get());
    frame = w->frame;
    w->frame = false;
  }
  if (frame) SendToWnd(w, WM_NCPAINT, 1, 0);
  if (w->dead) return nullptr;
  HDC dc;
  bool erase;
  RECT box;
  {
    UiGuard g;
    // Copied before the clearing below, because the DC's clip and rcPaint are built from it. It is
    // read after WM_NCPAINT, so it includes what that handler invalidated.
    Rgn upd = w->update;
    upd.IntersectRect(RECT{0, 0, w->cr.right - w->cr.left, w->cr.bottom - w->cr.top});
    erase = w->erase;
    w->update.Clear();
    w->erase = false;
    w->internalPaint = false;
    w->painted = true;
    RefreshPaintBit(w->tid);
    box = upd.Empty() ? RECT{0, 0, 0, 0} : upd.Box();
    dc = MakeWindowDc(w.get(), 0, &upd);
  }
  std::memset(lpPaint, 0, sizeof(*lpPaint));
  if (!dc) return nullptr;
  lpPaint->hdc = dc;
  lpPaint->rcPaint = box;
  // A handler that returns 0 did not erase, so fErase tells the caller to draw the background
  // itself.
  lpPaint->fErase = erase ? (SendToWnd(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) == 0) : FALSE;
  return dc;
}

QKPLAT_API BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) {
  // Released before UiGuard is taken.
  if (lpPaint && lpPaint->hdc) ReleaseDC(hWnd, lpPaint->hdc);
  UiGuard g;
  CaretRestore();
  if (WndPtr w = WndOf(hWnd)) {
    Wnd* top = TopOf(w.get());
    if (top->surface && VisibleWnd(top)) {
      const RECT tr = ScreenWindowRect(top), cr = ScreenClientRect(w.get());
      RECT dirty = lpPaint ? lpPaint->rcPaint : RECT{0, 0, 0, 0};
      // From client to surface coordinates: with the client 8 right and 30 down from the window
      // corner, {0,0,100,50} becomes {8,30,108,80}.
      OffsetRect(&dirty, cr.left - tr.left, cr.top - tr.top);
      TheBackend().Present(top->hwnd, *top->surface, dirty);
    }
  }
  return TRUE;
}

// ---- DCs -----------------------------------------------------------------------------------------------------
QKPLAT_API HDC GetDCEx(HWND hWnd, HRGN hrgnClip, DWORD flags) {
  if (!hWnd) return ScreenDc();
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  if (!w) return nullptr;
  std::unique_ptr<Rgn> clip;
  if (flags & (DCX_INTERSECTRGN | DCX_EXCLUDERGN)) {
    // A region handle of 1 (WM_NCPAINT's "everything") clips nothing.
    if (hrgnClip && reinterpret_cast<uintptr_t>(hrgnClip) != 1) {
      auto r = RegionOf(hrgnClip);
      if (r) {
        clip = std::make_unique<Rgn>(r->rgn);
        // The region is in screen coordinates.
        RECT o = (flags & DCX_WINDOW) ? ScreenWindowRect(w.get()) : ScreenClientRect(w.get());
        // Moved to the DC's own coordinates, as MakeWindowDc expects: with the base at (100,200),
        // the screen point (110,220) becomes (10,20).
        clip->Translate(-o.left, -o.top);
      }
    } else if (flags & DCX_INTERSECTRGN && hrgnClip == nullptr) {
      clip = std::make_unique<Rgn>();  // intersecting with nothing
    }
  }
  if (flags & DCX_INTERSECTUPDATE) {
    // Copied before DCX_VALIDATE empties the region, so both flags together give a DC for the area
    // that is being validated.
    Rgn upd = w->update;
    if (clip)
      clip->Intersect(upd);
    else
      clip = std::make_unique<Rgn>(upd);
  }
  if (flags & DCX_VALIDATE) {
    w->update.Clear();
    w->erase = false;
    RefreshPaintBit(w->tid);
  }
  return MakeWindowDc(w.get(), flags, clip.get());
}

QKPLAT_API HDC GetDC(HWND hWnd) { return GetDCEx(hWnd, nullptr, 0); }

QKPLAT_API HDC GetWindowDC(HWND hWnd) { return GetDCEx(hWnd, nullptr, DCX_WINDOW); }

QKPLAT_API int ReleaseDC(HWND hWnd, HDC hDC) {
  (void)hWnd;
  {
    // The lock covers just the check and is released before DeleteDC. Memory DCs are refused with
    // 0; they belong to DeleteDC.
    GdiGuard g(GdiLock());
    auto dc = Lookup<DcObj>(hDC, Kind::Dc);
    if (!dc || dc->memory) return 0;
  }
  return DeleteDC(hDC) ? 1 : 0;
}

QKPLAT_API HWND WindowFromDC(HDC hDC) {
  GdiGuard g(GdiLock());
  auto dc = Lookup<DcObj>(hDC, Kind::Dc);
  // A screen DC has no window, and a DC can outlast its window; both give null.
  return dc && IsWindow(dc->hwnd) ? dc->hwnd : nullptr;
}

QKPLAT_API HDC CreateDCW(LPCWSTR pwszDriver, LPCWSTR pwszDevice, LPCWSTR pszPort, const void* pdm) {
  (void)pszPort;
  (void)pdm;
  // The device name is looked at only when no driver is given.
  const bool display = (pwszDriver && _wcsicmp(pwszDriver, u"DISPLAY") == 0) ||
                       (!pwszDriver && pwszDevice && _wcsicmp(pwszDevice, u"DISPLAY") == 0);
  if (!display) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return ScreenDc();
}

// ---- scrolling ---------------------------------------------------------------------------------------------------
QKPLAT_API int ScrollWindowEx(HWND hWnd, int dx, int dy, const RECT* prcScroll, const RECT* prcClip, HRGN hrgnUpdate,
                              LPRECT prcUpdate, UINT flags) {
  CheckUnlocked("ScrollWindowEx");
  WndPtr w;
  Rgn exposed;
  std::vector<HWND> moved;
  {
    UiGuard g;
    w = GetWnd(hWnd);
    if (!w) return ERROR;
    const RECT client = ClientBox(w.get());
    // s is the area that scrolls and k the area that may change; both are cut to the client.
    RECT s = client, k = client;
    if (prcScroll) IntersectRect(&s, prcScroll, &client);
    if (prcClip) IntersectRect(&k, prcClip, &client);
    // Limits the distance to 16777216 either way, so that adding it to client coordinates cannot
    // overflow.
    dx = std::clamp(dx, -(1 << 24), 1 << 24);
    dy = std::clamp(dy, -(1 << 24), 1 << 24);
    CaretHideFor(w.get());
    Rgn vis = VisibleRegion(w.get(), false, false, false);
    Rgn area(s);
    area.IntersectRect(k);
    area.Intersect(vis);
    // Pixels land where the moved area meets the clip, and come from visible pixels.
    Rgn dest(s);
    dest.Translate(dx, dy);
    dest.IntersectRect(k);
    dest.Intersect(vis);
    // Only pixels that were visible can be moved; what would come from under another window counts
    // as exposed instead.
    Rgn from = vis;
    from.Translate(dx, dy);
    dest.Intersect(from);
    if (VisibleWnd(w.get())) {
      Wnd* top = TopOf(w.get());
      SurfacePtr surf = SurfaceOf(top);
      if (surf && !dest.Empty()) {
        const RECT tr = ScreenWindowRect(top), cr = ScreenClientRect(w.get());
        const int ox = cr.left - tr.left, oy = cr.top - tr.top;
        const RECT box = dest.Box();
        // Copy the source rows first: source and destination overlap.
        const int bw = box.right - box.left, bh = box.bottom - box.top;
        std::vector<uint32_t> copy(size_t(bw) * bh);
        for (int y = 0; y < bh; ++y) {
          // The source of a target row lies dy above it: with dy -10, client row 0 is read from
          // client row 10, then shifted by the client's place on the surface.
          const int sy = box.top + y - dy + oy, sx = box.left - dx + ox;
          if (sy < 0 || sy >= surf->height) continue;
          for (int x = 0; x < bw; ++x) {
            const int xx = sx + x;
            if (xx >= 0 && xx < surf->width) copy[size_t(y) * bw + x] = surf->Get(xx, sy);
          }
        }
        int n = 0;
        const pixman_box32_t* b = dest.Rects(&n);
        for (int i = 0; i < n; ++i)
          for (int y = b[i].y1; y < b[i].y2; ++y) {
            const int ty = y + oy;
            if (ty < 0 || ty >= surf->height) continue;
            for (int x = b[i].x1; x < b[i].x2; ++x) {
              const int tx = x + ox;
              if (tx >= 0 && tx < surf->width) surf->Put(tx, ty, copy[size_t(y - box.top) * bw + (x - box.left)]);
            }
          }
      }
    }
    NoteScreenChange();
    exposed = area;
    // Example: a fully visible 100 by 100 client scrolled by dy -10 has the target {0,0,100,90},
    // which leaves {0,90,100,100} exposed.
    exposed.Subtract(dest);
    // What was waiting to be painted moves along.
    Rgn pending = w->update;
    pending.IntersectRect(s);
    w->update.Subtract(pending);
    pending.Translate(dx, dy);
    pending.IntersectRect(k);
    w->update.Union(pending);
    // The moved update area joins the result, since the pixels that were scrolled there were
    // already out of date.
    exposed.Union(pending);
    if (flags & SW_INVALIDATE) RedrawLocked(w.get(), &exposed, RDW_INVALIDATE | ((flags & SW_ERASE) ? RDW_ERASE : 0));
    if (flags & SW_SCROLLCHILDREN)
      for (auto& c : w->children) {
        RECT inter;
        // Child rectangles are in the parent's client coordinates, as s is, so they compare
        // directly. Handles are gathered here and the children moved after the lock is dropped.
        if (!prcScroll || IntersectRect(&inter, &c->wr, &s)) moved.push_back(c->hwnd);
      }
    RefreshPaintBit(w->tid);
  }
  for (HWND c : moved) {
    RECT r;
    GetWindowRect(c, &r);
    // GetWindowRect answers in screen coordinates, but SetWindowPos places a child in its parent's
    // client coordinates.
    POINT p = {r.left, r.top};
    ScreenToClient(hWnd, &p);
    SetWindowPos(c, nullptr, p.x + dx, p.y + dy, 0, 0, SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
    RedrawWindow(c, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
  }
  UiGuard g;
  if (hrgnUpdate)
    if (auto r = RegionOf(hrgnUpdate)) r->rgn = exposed;
  if (prcUpdate) *prcUpdate = exposed.Empty() ? RECT{0, 0, 0, 0} : exposed.Box();
  CaretRestore();
  return exposed.Type();
}

// ---- layered windows ------------------------------------------------------------------------------------------
QKPLAT_API BOOL UpdateLayeredWindow(HWND hWnd, HDC hdcDst, POINT* pptDst, SIZE* psize, HDC hdcSrc, POINT* pptSrc,
                                    COLORREF crKey, BLENDFUNCTION* pblend, DWORD dwFlags) {
  (void)hdcDst;
  CheckUnlocked("UpdateLayeredWindow");
  {
    UiGuard g;
    WndPtr w = GetWnd(hWnd);
    if (!w) return FALSE;
    // All arguments are checked before anything changes. The lock then ends, because SetWindowPos
    // is called without it.
    if (!(w->exStyle & WS_EX_LAYERED) || IsChildWnd(w.get()) || (dwFlags & ~(ULW_COLORKEY | ULW_ALPHA | ULW_OPAQUE)) ||
        ((dwFlags & ULW_ALPHA) && !pblend) || (psize && (psize->cx < 0 || psize->cy < 0))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  if (pptDst || psize) {
    RECT r;
    GetWindowRect(hWnd, &r);
    const int x = pptDst ? pptDst->x : r.left, y = pptDst ? pptDst->y : r.top;
    const int cx = psize ? psize->cx : r.right - r.left, cy = psize ? psize->cy : r.bottom - r.top;
    SetWindowPos(hWnd, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW);
  }
  UiGuard g;
  // Looked up again because the window may have gone while the lock was free.
  WndPtr w = GetWnd(hWnd);
  if (!w) return FALSE;
  // Without a source DC the picture stays and only the flags, key and blend values change.
  if (hdcSrc) {
    DcPtr src = GetDc(hdcSrc, nullptr);
    if (!src) return FALSE;
    SurfacePtr ss = DcSurface(*src);
    // Taken after the resize above, so the surface already has the new size.
    SurfacePtr ds = SurfaceOf(w.get());
    if (ss && ds) {
      const POINT sp = pptSrc ? ToDevice(src->st, pptSrc->x, pptSrc->y) : POINT{0, 0};
      const int ox = sp.x + (src->memory ? 0 : src->org.x), oy = sp.y + (src->memory ? 0 : src->org.y);
      for (int y = 0; y < ds->height; ++y)
        for (int x = 0; x < ds->width; ++x) {
          const int sx = ox + x, sy = oy + y;
          // Places outside the source become 0, which is fully transparent when source alpha is
          // used.
          uint32_t v = 0;
          if (sx >= 0 && sy >= 0 && sx < ss->width && sy < ss->height) {
            const uint32_t raw = ss->Get(sx, sy);
            if (ss->Std32()) {
              v = raw;
            } else {
              const COLORREF c = ss->ToColor(raw);
              // Other formats carry no usable alpha, so their pixels are made opaque; 32-bit
              // pixels keep their top byte as it is.
              v = 0xFF000000u | uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c);
            }
          }
          ds->Put(x, y, v);
        }
    }
  }
  NoteScreenChange();
  // From now on RefreshScreen includes the window; until then it is left out.
  w->layerSet = true;
  w->layerFlags = dwFlags;
  w->layerKey = crKey;
  if (pblend) w->blend = *pblend;
  w->painted = true;
  return TRUE;
}

// ---- test hooks -------------------------------------------------------------------------------------------------------
QKPLAT_API HBITMAP QkUi_Snapshot(HWND hwnd) {
  // Run before taking the lock, so that pending work can be handled first.
  QkUi_PumpIdle();
  UiGuard g;
  WndPtr w = GetWnd(hwnd);
  if (!w || IsRoot(w.get())) return nullptr;
  Wnd* top = TopOf(w.get());
  SurfacePtr s = SurfaceOf(top);
  const RECT tr = ScreenWindowRect(top), wr = ScreenWindowRect(w.get());
  const int width = wr.right - wr.left, height = wr.bottom - wr.top;
  // At least 1 by 1, so an empty window still gives a bitmap.
  SurfacePtr out = NewSurface(std::max(width, 1), std::max(height, 1), 32, true, false);
  if (!out) return nullptr;
  if (s)
    for (int y = 0; y < out->height; ++y) {
      const int sy = wr.top - tr.top + y;
      if (sy < 0 || sy >= s->height) continue;
      for (int x = 0; x < out->width; ++x) {
        const int sx = wr.left - tr.left + x;
        // Read from the window's own surface, so other top-level windows over it do not appear.
        // The top byte is cleared.
        if (sx >= 0 && sx < s->width) out->Put(x, y, s->Get(sx, sy) & 0xFFFFFF);
      }
    }
  return NewBitmap(out);
}

// Lets a test see whether a screen access composed anew or took the early return in RefreshScreen.
QKPLAT_API ULONGLONG QkUi_ScreenCompositions(void) {
  UiGuard g;
  return TheScreen().compositions;
}

QKPLAT_API HBITMAP QkUi_SnapshotScreen(void) {
  QkUi_PumpIdle();
  UiGuard g;
  SurfacePtr s = ComposeScreen();
  if (!s) return nullptr;
  SurfacePtr out = NewSurface(s->width, s->height, 32, true, false);
  if (!out) return nullptr;
  // Copied so that the bitmap stays as it is when the live picture is composed again.
  for (int y = 0; y < s->height; ++y) std::memcpy(out->Row(y), s->Row(y), size_t(s->width) * 4);
  return NewBitmap(out);
}
