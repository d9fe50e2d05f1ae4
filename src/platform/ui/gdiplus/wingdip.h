// The flat interface of the anti-aliased drawing library: graphics objects on device contexts,
// pens, solid and linear-gradient brushes, paths of lines and arcs, and drawing and filling of
// lines, arcs, paths, rectangles and ellipses. Nothing works until the host has called
// GdiplusStartup: every call answers GdiplusNotInitialized until then, and again after the last
// GdiplusShutdown (which also frees the objects still alive).
//
// Coordinates are logical units of the DC, with pixel centres at whole numbers; angles are in
// degrees, clockwise from the x axis. Colours are ARGB (0xAARRGGBB, not premultiplied).
#pragma once
#include "platform/ui/gdi/wingdi.h"

// The enumerations take any int a caller passes (the calls refuse what they do not know).
namespace Gdiplus {

typedef float REAL;
typedef DWORD ARGB;

enum Status : int {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
  ProfileNotFound = 21
};

enum SmoothingMode : int {
  SmoothingModeInvalid = -1,
  SmoothingModeDefault = 0,
  SmoothingModeHighSpeed = 1,
  SmoothingModeHighQuality = 2,
  SmoothingModeNone = 3,
  SmoothingModeAntiAlias = 4,
  SmoothingModeAntiAlias8x4 = 4,
  SmoothingModeAntiAlias8x8 = 5
};

// The unit of a pen's width. The world of a graphics object is its DC's pixels (96 per inch).
enum Unit : int {
  UnitWorld = 0,
  UnitDisplay = 1,
  UnitPixel = 2,
  UnitPoint = 3,
  UnitInch = 4,
  UnitDocument = 5,
  UnitMillimeter = 6
};

// Center: the pen's width is centred on the outline. Inset: on closed figures (rectangles,
// ellipses, closed path figures) the whole width lies inside the outline; open figures (lines,
// arcs, open path figures) are drawn centred.
enum PenAlignment : int { PenAlignmentCenter = 0, PenAlignmentInset = 1 };

enum LineCap : int {
  LineCapFlat = 0,
  LineCapSquare = 1,
  LineCapRound = 2,
  LineCapTriangle = 3,
  LineCapNoAnchor = 0x10,
  LineCapSquareAnchor = 0x11,
  LineCapRoundAnchor = 0x12,
  LineCapDiamondAnchor = 0x13,
  LineCapArrowAnchor = 0x14,
  LineCapCustom = 0xFF
};

enum DashCap : int { DashCapFlat = 0, DashCapRound = 2, DashCapTriangle = 3 };

enum FillMode : int { FillModeAlternate = 0, FillModeWinding = 1 };

enum LinearGradientMode : int {
  LinearGradientModeHorizontal = 0,
  LinearGradientModeVertical = 1,
  LinearGradientModeForwardDiagonal = 2,
  LinearGradientModeBackwardDiagonal = 3
};

enum WrapMode : int { WrapModeTile = 0, WrapModeTileFlipX = 1, WrapModeTileFlipY = 2, WrapModeTileFlipXY = 3, WrapModeClamp = 4 };

enum DebugEventLevel : int { DebugEventLevelFatal = 0, DebugEventLevelWarning = 1 };

typedef VOID(WINAPI* DebugEventProc)(DebugEventLevel level, CHAR* message);
typedef Status(WINAPI* NotificationHookProc)(ULONG_PTR* token);
typedef VOID(WINAPI* NotificationUnhookProc)(ULONG_PTR token);

// GdiplusVersion must be 1. With SuppressBackgroundThread the output's hook and unhook calls
// must be called by the host around its message loop (they do nothing here).
struct GdiplusStartupInput {
  UINT32 GdiplusVersion;
  DebugEventProc DebugEventCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;
};
static_assert(sizeof(GdiplusStartupInput) == 24);

struct GdiplusStartupOutput {
  NotificationHookProc NotificationHook;
  NotificationUnhookProc NotificationUnhook;
};
static_assert(sizeof(GdiplusStartupOutput) == 16);

struct PointF {
  REAL X;
  REAL Y;
};
struct Point {
  INT X;
  INT Y;
};
struct RectF {
  REAL X;
  REAL Y;
  REAL Width;
  REAL Height;
};
struct Rect {
  INT X;
  INT Y;
  INT Width;
  INT Height;
};

}  // namespace Gdiplus

typedef Gdiplus::Status GpStatus;
typedef Gdiplus::Unit GpUnit;
typedef Gdiplus::PenAlignment GpPenAlignment;
typedef Gdiplus::LineCap GpLineCap;
typedef Gdiplus::DashCap GpDashCap;
typedef Gdiplus::FillMode GpFillMode;
typedef Gdiplus::WrapMode GpWrapMode;
typedef Gdiplus::PointF GpPointF;
typedef Gdiplus::Point GpPoint;
typedef Gdiplus::RectF GpRectF;
typedef Gdiplus::Rect GpRect;

// The objects, opaque to callers. Solid and gradient brushes are brushes.
struct GpGraphics;
struct GpPen;
struct GpPath;
struct GpBrush {
  GpBrush(const GpBrush&) = delete;
  GpBrush& operator=(const GpBrush&) = delete;

 protected:
  GpBrush() = default;
  ~GpBrush() = default;
};
struct GpSolidFill : GpBrush {
 protected:
  GpSolidFill() = default;
  ~GpSolidFill() = default;
};
struct GpLineGradient : GpBrush {
 protected:
  GpLineGradient() = default;
  ~GpLineGradient() = default;
};

// ---- start-up and shut-down --------------------------------------------------------------------
// Counted: the library stays started until every successful start-up has its shut-down.
QKPLAT_API GpStatus GdiplusStartup(ULONG_PTR* token, const Gdiplus::GdiplusStartupInput* input,
                                   Gdiplus::GdiplusStartupOutput* output);
QKPLAT_API VOID GdiplusShutdown(ULONG_PTR token);

// ---- graphics ----------------------------------------------------------------------------------
// A graphics object draws on the DC's target. It keeps the clip region and the origin (viewport
// and window origins) that the DC has when it is made; later changes of them do not move it.
QKPLAT_API GpStatus GdipCreateFromHDC(HDC hdc, GpGraphics** graphics);
QKPLAT_API GpStatus GdipDeleteGraphics(GpGraphics* graphics);
QKPLAT_API GpStatus GdipSetSmoothingMode(GpGraphics* graphics, Gdiplus::SmoothingMode mode);

// ---- pens --------------------------------------------------------------------------------------
// A solid pen; width 0 draws one pixel wide. Flat caps, centred, until changed.
QKPLAT_API GpStatus GdipCreatePen1(Gdiplus::ARGB color, Gdiplus::REAL width, GpUnit unit, GpPen** pen);
QKPLAT_API GpStatus GdipDeletePen(GpPen* pen);
QKPLAT_API GpStatus GdipSetPenMode(GpPen* pen, GpPenAlignment penMode);
// Flat, square, round and triangle caps; the anchor and custom caps answer NotImplemented.
QKPLAT_API GpStatus GdipSetPenStartCap(GpPen* pen, GpLineCap startCap);
QKPLAT_API GpStatus GdipSetPenEndCap(GpPen* pen, GpLineCap endCap);
QKPLAT_API GpStatus GdipSetPenLineCap197819(GpPen* pen, GpLineCap startCap, GpLineCap endCap, GpDashCap dashCap);

// ---- brushes -----------------------------------------------------------------------------------
QKPLAT_API GpStatus GdipCreateSolidFill(Gdiplus::ARGB color, GpSolidFill** brush);
// A linear gradient from color1 at point1 to color2 at point2, repeated beyond them (flipped with
// the TileFlip modes; WrapModeClamp is refused). The rectangle forms run from its left edge to its
// right (horizontal) or from its top edge to its bottom (vertical); the diagonal modes answer
// NotImplemented. Coinciding points or an empty rectangle are refused.
QKPLAT_API GpStatus GdipCreateLineBrush(const GpPointF* point1, const GpPointF* point2, Gdiplus::ARGB color1,
                                        Gdiplus::ARGB color2, GpWrapMode wrapMode, GpLineGradient** lineGradient);
QKPLAT_API GpStatus GdipCreateLineBrushI(const GpPoint* point1, const GpPoint* point2, Gdiplus::ARGB color1,
                                         Gdiplus::ARGB color2, GpWrapMode wrapMode, GpLineGradient** lineGradient);
QKPLAT_API GpStatus GdipCreateLineBrushFromRect(const GpRectF* rect, Gdiplus::ARGB color1, Gdiplus::ARGB color2,
                                                Gdiplus::LinearGradientMode mode, GpWrapMode wrapMode,
                                                GpLineGradient** lineGradient);
QKPLAT_API GpStatus GdipCreateLineBrushFromRectI(const GpRect* rect, Gdiplus::ARGB color1, Gdiplus::ARGB color2,
                                                 Gdiplus::LinearGradientMode mode, GpWrapMode wrapMode,
                                                 GpLineGradient** lineGradient);
QKPLAT_API GpStatus GdipDeleteBrush(GpBrush* brush);

// ---- paths -------------------------------------------------------------------------------------
// A path is a list of figures. Lines and arcs join the current figure (a line from its last point
// to the new start when they differ); closing a figure or starting one makes the next addition
// begin a new figure.
QKPLAT_API GpStatus GdipCreatePath(GpFillMode brushMode, GpPath** path);
QKPLAT_API GpStatus GdipDeletePath(GpPath* path);
QKPLAT_API GpStatus GdipStartPathFigure(GpPath* path);
QKPLAT_API GpStatus GdipClosePathFigure(GpPath* path);
QKPLAT_API GpStatus GdipClosePathFigures(GpPath* path);
QKPLAT_API GpStatus GdipAddPathLine(GpPath* path, Gdiplus::REAL x1, Gdiplus::REAL y1, Gdiplus::REAL x2,
                                    Gdiplus::REAL y2);
QKPLAT_API GpStatus GdipAddPathLineI(GpPath* path, INT x1, INT y1, INT x2, INT y2);
// The arc of the ellipse inscribed in (x, y, width, height) from startAngle over sweepAngle
// (negative: counter-clockwise; at most one full turn).
QKPLAT_API GpStatus GdipAddPathArc(GpPath* path, Gdiplus::REAL x, Gdiplus::REAL y, Gdiplus::REAL width,
                                   Gdiplus::REAL height, Gdiplus::REAL startAngle, Gdiplus::REAL sweepAngle);
QKPLAT_API GpStatus GdipAddPathArcI(GpPath* path, INT x, INT y, INT width, INT height, Gdiplus::REAL startAngle,
                                    Gdiplus::REAL sweepAngle);

// ---- drawing -----------------------------------------------------------------------------------
QKPLAT_API GpStatus GdipDrawLine(GpGraphics* graphics, GpPen* pen, Gdiplus::REAL x1, Gdiplus::REAL y1,
                                 Gdiplus::REAL x2, Gdiplus::REAL y2);
QKPLAT_API GpStatus GdipDrawLineI(GpGraphics* graphics, GpPen* pen, INT x1, INT y1, INT x2, INT y2);
QKPLAT_API GpStatus GdipDrawArc(GpGraphics* graphics, GpPen* pen, Gdiplus::REAL x, Gdiplus::REAL y,
                                Gdiplus::REAL width, Gdiplus::REAL height, Gdiplus::REAL startAngle,
                                Gdiplus::REAL sweepAngle);
QKPLAT_API GpStatus GdipDrawArcI(GpGraphics* graphics, GpPen* pen, INT x, INT y, INT width, INT height,
                                 Gdiplus::REAL startAngle, Gdiplus::REAL sweepAngle);
QKPLAT_API GpStatus GdipDrawPath(GpGraphics* graphics, GpPen* pen, GpPath* path);
QKPLAT_API GpStatus GdipDrawRectangle(GpGraphics* graphics, GpPen* pen, Gdiplus::REAL x, Gdiplus::REAL y,
                                      Gdiplus::REAL width, Gdiplus::REAL height);
QKPLAT_API GpStatus GdipDrawRectangleI(GpGraphics* graphics, GpPen* pen, INT x, INT y, INT width, INT height);
QKPLAT_API GpStatus GdipDrawEllipse(GpGraphics* graphics, GpPen* pen, Gdiplus::REAL x, Gdiplus::REAL y,
                                    Gdiplus::REAL width, Gdiplus::REAL height);
QKPLAT_API GpStatus GdipDrawEllipseI(GpGraphics* graphics, GpPen* pen, INT x, INT y, INT width, INT height);

// ---- filling -----------------------------------------------------------------------------------
// Open figures of a path are filled as if closed.
QKPLAT_API GpStatus GdipFillPath(GpGraphics* graphics, GpBrush* brush, GpPath* path);
QKPLAT_API GpStatus GdipFillRectangle(GpGraphics* graphics, GpBrush* brush, Gdiplus::REAL x, Gdiplus::REAL y,
                                      Gdiplus::REAL width, Gdiplus::REAL height);
QKPLAT_API GpStatus GdipFillRectangleI(GpGraphics* graphics, GpBrush* brush, INT x, INT y, INT width, INT height);
QKPLAT_API GpStatus GdipFillEllipse(GpGraphics* graphics, GpBrush* brush, Gdiplus::REAL x, Gdiplus::REAL y,
                                    Gdiplus::REAL width, Gdiplus::REAL height);
QKPLAT_API GpStatus GdipFillEllipseI(GpGraphics* graphics, GpBrush* brush, INT x, INT y, INT width, INT height);
