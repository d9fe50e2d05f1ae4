// Skins: bitmaps that replace the look of the host's toolbars, buttons and glyphs. A skin context
// names "skins.ini" beside a module and the section of it that holds the skin keys; a skin bitmap
// comes from a file named in its key, a resource number in its key, or a default resource (a
// resource pool, or the resources of a language handle). Skin bitmaps are cut into image lists
// (per look, scaled for high DPI, tinted), recoloured along the system scheme, and drawn tiled,
// stretched with fixed ends, as edges and through cached masks with magenta transparency.
#pragma once
#include "base/qkapi.h"
#include "base/qklang.h"
#include "base/qkrespool.h"

// ---- records -------------------------------------------------------------------------------------------

// The saved copy of a DIB's colour table (its entry count is the DIB's).
typedef RGBQUAD tQKSKINPALETTE;

// Flags of a skin bitmap.
#define QKSKIN_TILE 0x1u        // drawn tiled rather than stretched
#define QKSKIN_RESOURCE 0x2u    // the pixels belong to a module resource
#define QKSKIN_COLORIZE 0x4u    // the greys of the colour table follow the colour scheme
#define QKSKIN_MASK 0x8u        // magenta (0xFF00FF) marks transparent pixels
#define QKSKIN_PRIVATE 0x10u    // the pixels are a private copy in movable global memory
#define QKSKIN_BRUSH 0x20u      // the cached object is a brush
#define QKSKIN_PNG 0x40u        // the pixels are a packed DIB decoded from PNG by the image core
#define QKSKIN_HATCH 0x80u      // with no pixels, the cache brush is a hatch brush
#define QKSKIN_MAKECOPY 0x100u  // make a private copy when loading

// A skin bitmap: zero-filled before first use, QkSkin_Bmp_Free when done.
struct tQKSKINBMP {
  BITMAPINFOHEADER* dib;    // packed DIB (header, colour table, pixels), or null
  tQKSKINPALETTE* saved;    // the colour table as loaded, kept by the colouring
  DWORD flags;              // QKSKIN_*
  HGDIOBJ cached;           // the bitmap or brush of QkSkin_InitCache
};

// Identifies a skin bitmap: its key in the skin section and its default resource.
#define QKSKINID_TILE 0x1u
#define QKSKINID_COLORIZE 0x2u
#define QKSKINID_MASK 0x4u
#define QKSKINID_MAKECOPY 0x8u
struct CSkinID {
  DWORD flags;               // QKSKINID_*: the defaults of the skin bitmap's flags
  LPCWSTR key;               // may be null or empty
  LPCWSTR defaultResource;   // a resource name or MAKEINTRESOURCEW id
};

// The configuration of skins: "skins.ini" beside a module, and its section of skin keys.
class QK_API CQkSkinContext {
 public:
  // With a null module there is no configuration (section and path stay null).
  CQkSkinContext(HQKLANG language, HMODULE module, DWORD flags);
  ~CQkSkinContext();
  CQkSkinContext(const CQkSkinContext&) = delete;
  CQkSkinContext& operator=(const CQkSkinContext&) = delete;

  LPWSTR section;        // at most 63 characters, from [skins] UseSection (default "skins")
  LPWSTR path;           // <module folder>\skins.ini
  HQKLANG language;      // default resources are found through it
  const _QKRESPOOL* pool;  // null after construction; when set, default resources come from it first
  DWORD flags;           // default image-list flags of glyph sets
  DWORD ownsStrings;     // section and path were allocated
};

// Image-list flags (QkSkin_GetImageLists, QkSkin_GetTrackIconImageLists, QkSkin_TintDib, glyph sets).
#define QKSKINIL_TINTMASK 0x000000FFu     // tint amount 0..255
#define QKSKINIL_DESATMASK 0x0000FF00u    // the saturation factor is 255 minus this byte
#define QKSKINIL_APPEND 0x00010000u       // keep the images already in the lists
#define QKSKINIL_MASKED 0x00020000u       // always masked 24-bit lists
#define QKSKINIL_ALLROWS 0x00040000u      // every list receives all rows of the bitmap
#define QKSKINIL_DARKDISABLED 0x00080000u  // the derived disabled look fades toward dark
#define QKSKINIL_HUEMASK 0xFF000000u      // hue shift in 1/255 of a turn

// A named set of glyphs: up to three image lists (normal, hot, disabled) cut from a skin bitmap.
class QK_API CQkGlyphSet {
 public:
  struct ID {
    CSkinID skin;
    int listCount;
    DWORD flagMask;     // these bits of the context's flags ...
    DWORD flagValues;   // ... are replaced by these
    int defaultWidth;   // cell width
    LPCWSTR widthKey;   // key of the cell width in the skin section; may be null or empty
  };
  explicit CQkGlyphSet(int listCount = 3);
  // An empty set, then Copy.
  CQkGlyphSet(const CQkGlyphSet& other);
  CQkGlyphSet& operator=(const CQkGlyphSet& other);
  // The bitmap load's result; on failure the lists stay as they were.
  HRESULT Load(const ID* id, CQkSkinContext* context);
  // Replaces the lists by duplicates of the other set's.
  void Copy(const CQkGlyphSet& other);
  // Destroys the lists (count and size stay).
  void Free();

  int count;              // images in the first list after the last load
  HIMAGELIST lists[3];
  int listCount;          // at most 3
  SIZE cell;
};

// BACK_TYPE: the background a skin is coloured for (1 and 2 colour alike, 3 toward the highlight
// colour); other values leave the skin as loaded.
enum BACK_TYPE : int {
  BACK_TYPE_FACE = 1,
  BACK_TYPE_DIALOG = 2,
  BACK_TYPE_HIGHLIGHT = 3,
};

// The choice of QkSkin_CreateSimilarColor.
enum QKSKIN_CSC : int {
  QKSKIN_CSC_LIGHTERORDARKER = 1,
  QKSKIN_CSC_DARKERORSAME = 2,
  QKSKIN_CSC_SAMEORLIGHTER = 3,
};

// The state of a GDI drawing bracket on a DIB (caller-allocated).
struct _qkskin_gdidrawtodib {
  HDC dc;                   // draw here, within rect
  RECT rect;                // {0, 0, width, height} of the DIB
  BITMAPINFOHEADER* dib;    // the caller's packed DIB
  BITMAPINFOHEADER* temp;   // a 32-bit packed copy
  HBITMAP bitmap;           // selected into dc
  HGDIOBJ old;
  DWORD started;
};

// A drawn skin at one size with its 1-bit mask of magenta pixels (null without the mask flag).
struct tQKMASKBMP {
  HBITMAP image;
  HBITMAP mask;
  int width;
  int height;
};

// ---- skin bitmaps --------------------------------------------------------------------------------------

// S_OK when a DIB is loaded (from the key's value, else the default resource), else E_FAIL.
QK_API HRESULT QkSkin_Bmp_Load(tQKSKINBMP* skin, const CSkinID* id, CQkSkinContext* context);
// Each frees the record first; S_OK when a DIB is loaded, else E_FAIL.
QK_API HRESULT QkSkin_Bmp_GetFromFile(tQKSKINBMP* skin, LPCWSTR path);
QK_API HRESULT QkSkin_Bmp_GetFromResource(tQKSKINBMP* skin, LPCWSTR name, HQKLANG language);
QK_API HRESULT QkSkin_Bmp_GetFromResPool(tQKSKINBMP* skin, LPCWSTR name, const _QKRESPOOL* pool);
QK_API HRESULT QkSkin_Bmp_GetFromResContext(tQKSKINBMP* skin, LPCWSTR name, CQkSkinContext* context);
// Releases what the record holds; the tile, colorize, mask, brush, hatch and copy-request flags stay.
QK_API void QkSkin_Bmp_Free(tQKSKINBMP* skin);
// S_OK, or E_FAIL when the source holds a DIB and the destination ends without one. The two
// records share file views and cached objects, which go when the last of them is freed.
QK_API HRESULT QkSkin_Bmp_Copy(tQKSKINBMP* destination, const tQKSKINBMP* source);

// ---- image lists ---------------------------------------------------------------------------------------

// Cuts a DIB into cells of cell->cx (the cell height is written back) for up to three lists
// (normal, hot, disabled), creating null lists. Returns the image count of the first list
// afterwards; *oldCount (when not null) its count before.
QK_API int QkSkin_GetImageLists(BITMAPINFOHEADER* dib, SIZE* cell, HIMAGELIST* lists, int listCount, DWORD flags,
                                int* oldCount);
QK_API int QkSkin_GetImageLists(const tQKSKINBMP* skin, SIZE* cell, HIMAGELIST* lists, int listCount, DWORD flags,
                                int* oldCount);
// One list per colour: the top row tinted toward the colour (or filled with it when solid).
QK_API int QkSkin_GetTrackIconImageLists(const tQKSKINBMP* skin, SIZE* cell, const COLORREF* colours,
                                         int colourCount, HIMAGELIST* lists, DWORD flags, BOOL solid);
QK_API void QkSkin_RemoveImageListsItems(HIMAGELIST* lists, int listCount, int first, int number);
// Tints a 32-bit DIB's rectangle in place (colour 0xFFFFFFFF: the caption colour). FALSE for
// other depths.
QK_API BOOL QkSkin_TintDib(BITMAPINFOHEADER* dib, void* bits, const RECT* rect, DWORD flags, COLORREF colour);

// ---- toolbars and flat buttons ------------------------------------------------------------------------
QK_API void QkSkin_SetCustomToolbarColorScheme(HWND toolbar);
QK_API void QkSkin_DrawToolbarDropdownArrow(NMTBCUSTOMDRAW* draw, BOOL arrowHighlighted, BOOL columnHighlighted);
QK_API void QkSkin_DrawFlatButton(HDC dc, const RECT* rect, const POINT* offset, int index, HIMAGELIST normal,
                                  HIMAGELIST hot, HIMAGELIST disabled, BOOL enabled, BOOL stateA, BOOL stateB,
                                  BOOL highlighted, BOOL blended);

// ---- colouring -----------------------------------------------------------------------------------------

// Recolours the greys of a palette DIB's colour table along black, shadow, face, white (type 1, 2)
// or toward the highlight colour (3); the table as loaded is kept in *saved and restored first.
QK_API void QkSkin_Colorize(BITMAPINFO* dib, tQKSKINPALETTE** saved, BACK_TYPE type, BOOL keepMagenta);
QK_API void QkSkin_Colorize(tQKSKINBMP* skin, BACK_TYPE type);
QK_API COLORREF QkSkin_BlendColor(COLORREF a, COLORREF b, int alpha, BOOL adaptive);
QK_API COLORREF QkSkin_CreateSimilarColor(COLORREF colour, int redStep, int greenStep, int blueStep,
                                          BOOL proportional, QKSKIN_CSC mode, const BYTE* reference, float weight);
// Rebuilds the cached bitmap or brush.
QK_API void QkSkin_InitCache(tQKSKINBMP* skin, BOOL useDib, COLORREF colour, int hatch);

// ---- drawing -------------------------------------------------------------------------------------------
QK_API void QkSkin_Draw_TileBlt(HDC dc, int x, int y, int width, int height, int originX, int originY,
                                const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop);
QK_API void QkSkin_Draw_FillRect(HDC dc, const RECT* rect, const POINT* origin, const tQKSKINBMP* skin, UINT flags);
QK_API BOOL QkDraw_DrawEdge(HDC dc, RECT* rect, UINT edge, UINT flags);
QK_API void QkSkin_Draw_DrawEdge(HDC dc, RECT* rect, UINT edge, UINT flags, const tQKSKINBMP* skin);
QK_API void QkSkin_Draw_3DRect(HDC dc, const RECT* rect, UINT sides, COLORREF face, COLORREF light, COLORREF dark);
QK_API BOOL QkSkin_Draw_StretchHorz(HDC dc, const RECT* rect, const BITMAPINFO* dib, int endSize);
QK_API BOOL QkSkin_Draw_StretchVert(HDC dc, const RECT* rect, const BITMAPINFO* dib, int endSize);
// A bracket in which GDI draws into a DIB without touching its alpha.
QK_API HRESULT QkSkin_GDIDrawToDIB_Start(BITMAPINFOHEADER* dib, _qkskin_gdidrawtodib* state);
QK_API void QkSkin_GDIDrawToDIB_End(_qkskin_gdidrawtodib* state);
// Masks.
QK_API void QkSkin_Mask_Init(tQKMASKBMP* mask, int width, int height, const tQKSKINBMP* skin, int endSize,
                             BOOL vertical);
QK_API void QkSkin_Mask_Free(tQKMASKBMP* mask);
QK_API void QkSkin_Mask_MaskBlt(HDC dc, const RECT* rect, const tQKMASKBMP* mask, int sourceX, int sourceY);
QK_API void QkSkin_Mask_DrawHorzSilk(HDC dc, const RECT* rect, SIZE endSize, const tQKMASKBMP* thumb,
                                     const tQKSKINBMP* skin, tQKMASKBMP* cache, UINT flags);
QK_API void QkSkin_Mask_DrawScribbleStrip(HDC dc, const RECT* rect, SIZE endSize, const tQKSKINBMP* skin,
                                          tQKMASKBMP* cache, UINT flags);

namespace qk {
// The context's configuration in a given folder (the skin folder) instead of a module's.
void SkinContextUseFolder(CQkSkinContext* context, LPCWSTR folder);
// The first pixel row of a packed DIB (after the header and its table or masks).
BYTE* SkinDibBits(const BITMAPINFOHEADER* dib);
// The image of a skin file: a BMP ("BM", a size within the file, a packed DIB that fits) copied
// into aligned global memory (*origin QKSKIN_PRIVATE), or a PNG decoded by the image core (*origin
// QKSKIN_PNG). Null when neither.
BITMAPINFOHEADER* SkinDibFromFileBytes(const BYTE* data, SIZE_T size, DWORD* origin);
// Deletes the record's cached object unless a copy of the record still holds it; clears the field.
void SkinReleaseCached(tQKSKINBMP* skin);
// Moves the pixels of a module resource into a private copy (QKSKIN_PRIVATE), so that they can be
// written. True when the pixels are writable afterwards (file views and copies are already).
bool SkinMakeWritable(tQKSKINBMP* skin);
}  // namespace qk
