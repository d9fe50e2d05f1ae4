// The anti-aliased polygon rasterizer: textured triangles and polygons from up to 32 source
// bitmaps drawn into one destination bitmap with exact-area anti-aliasing. While a frame is open
// every polygon becomes span records in one list per destination row; EndFrame resolves each row
// pixel by pixel (32 x 32 coverage masks, earlier spans of a row hiding the samples they cover
// from later ones) and composites the coverage-weighted colour onto the destination.
//
// A frame: Init once, then BeginFrame, any number of DrawTriangle / DrawPoly, EndFrame; Cleanup or
// the destructor at the end. One object serves one thread at a time.
#pragma once
#include "image/core/raster/qkabufsample.h"

class QK_API A_Buffer {
 public:
  static constexpr INT32 kMaxRows = 8192;          // destinations with more rows are refused
  static constexpr INT32 kPoolBlock = 4000;        // span records per pool block
  static constexpr INT32 kMaxPoolBlocks = 256;     // the pool grows by blocks up to this many

  A_Buffer();
  ~A_Buffer();
  // A copy takes the other's frame parameters and tables but has a pool of its own (when the
  // other has one) and no open frame.
  A_Buffer(const A_Buffer& other);
  A_Buffer& operator=(const A_Buffer& other);

  // Builds the coverage tables and the span pool; called once before the first frame.
  void Init();
  // Opens a frame: 1, or 0 (nothing is drawn until a frame opens) for a null block, a missing or
  // mismatched source, a pixel type the pixel exchange does not handle, a destination of more than
  // kMaxRows rows or none, an inverse colour map that cannot be built, or no pool.
  int BeginFrame(tA_BUFFER_PARAM* params);
  // Draws a triangle as a polygon of three vertices with both scales 1.0.
  void DrawTriangle(QK3DTRIANGLE* triangle);
  // Draws a polygon; the scales are one destination pixel measured in source pixels and choose
  // the sampler. The polygon is read only. Polygons with a vertex count outside 3..36, a source
  // index outside the frame's sources or a position that is not finite or not within
  // +-131071 pixels are not drawn.
  void DrawPoly(QK3DPOLY* poly, double xScale, double yScale);
  // Writes every row that has spans and closes the frame.
  void EndFrame();
  // Frees the pool.
  void Cleanup();

 private:
  CScanlineIntersect* GetIntersectStructure();
  int ClipIntersect(CScanlineIntersect* span);
  void InsertIntersect(CScanlineIntersect* span, INT32 row);
  int PreAllocateListItems();
  void FreeListItems();
  void BuildSubPixelMaskTable();
  void GetSubPixelCoverage(const SCANLINESTEP* step, SUBPIXELMASK* mask) const;
  void DrawScanLine(INT32 row);
  void DrawComplexPoly(const QK3DPOLY* poly, double xScale, double yScale);
  INT32 CountBits(const SUBPIXELMASK* mask) const;
  void GetSubPixelMaskVal() {}
  void DrawScanLineFast() {}
  bool GrowActive(INT32 needed);

  CScanlineIntersect* m_rows[kMaxRows];
  tA_BUFFER_PARAM m_params;
  BYTE m_bitCount[65536];
  CScanlineIntersect* m_pool;   // the first pool block
  INT32 m_poolSize;             // records in all blocks
  INT32 m_nextItem;
  INT32 m_opacity;              // frame opacity in 1/16384
  INT32 m_alpha[1025];          // alpha of a coverage 0..1024: trunc(sqrt(i / 1024) * 1024)
  CScanlineIntersect* m_blocks[kMaxPoolBlocks];
  INT32 m_blockCount;
  tACTIVEREGIONLIST* m_active;  // the active spans of the row being resolved
  INT32 m_activeCapacity;
  INT32 m_frameOpen;
  INT32 m_sampler;              // the chosen pair of the polygon being drawn
  INT32 m_sx, m_sy;
};
