// The C API of the MP4 metadata: one handle per file, lazy loads per scheme mask, the text items
// as a summary stream (metastreams.h), pictures and music-feature data as blobs
// (formats/riff/qkumid.h).
//
// Scheme mask: 0x01 iTunes items, 0x02 3GPP asset boxes, 0x04 the ID3v2 tag in 'ID32', 0x08
// memory-card boxes (read only), 0x10 the maker's 'uuid' box. A read call loads the file into the
// handle's map unless the last successful load's mask shares a bit with the request; mask 0
// reloads every time. A load that fails leaves nothing marked loaded, so the next call tries
// again. A load empties the text items and pictures first; general objects and generic items
// stay, and one the file gives that the map already holds is not added again. Naming another file (or the same one again) forgets what was loaded.
//
// Every function answers a code and lets no exception out: malformed files give QK_E_BADFORMAT,
// write errors QK_E_FILEWRITE, memory exhaustion E_OUTOFMEMORY. A function that needs a handle
// answers E_INVALIDARG for null; Mpeg4MetaDestroy(nullptr) answers 0.
//
// Mpeg4MetaStartUp and Mpeg4MetaShutDown are in mp4/box/boxrewrite.h.
#pragma once
#include <cstdint>
#include <istream>

#include "base/qkapi.h"
#include "base/qkresult.h"
#include "formats/riff/qkumid.h"
#include "mp4/box/boxbase.h"
#include "mp4/meta/metamap.h"
#include "platform/qkwin.h"

struct Mpeg4MetaHandle;
typedef Mpeg4MetaHandle* HMPEG4META;

enum : uint32_t {
  MPEG4META_ITUNES = 0x01,
  MPEG4META_3GPP = 0x02,
  MPEG4META_ID3V2 = 0x04,
  MPEG4META_MEMORYCARD = 0x08,
  MPEG4META_MAKERBOX = 0x10,
};

// A new handle (no file name, nothing loaded), or null when memory runs out.
QK_API HMPEG4META Mpeg4MetaCreate();
QK_API HRESULT Mpeg4MetaDestroy(HMPEG4META handle);
// Forgets the loaded mask and empties the text items and pictures (general objects stay).
QK_API HRESULT Mpeg4MetaReset(HMPEG4META handle);
// A copy of the name. Forgets what was loaded: the loaded mask and the whole map.
// E_INVALIDARG for a null name.
QK_API HRESULT Mpeg4MetaSetFileName(HMPEG4META handle, LPCWSTR fileName);
// Loads with the mask, then a new summary stream (one reference, the caller's) of the text items.
// QK_E_BADFILENAME before a file name is set; E_FAIL when the file cannot be opened or holds no
// boxes; E_POINTER for a null out pointer (left untouched on every failure).
QK_API HRESULT Mpeg4MetaGetAllSummaryInfo(HMPEG4META handle, IStream** summary, DWORD mask);
// Adds the blob's picture unless the map holds one of its type. A null blob: 0, nothing done.
// The blob is read within its total size, which must fit the block the caller passed.
QK_API HRESULT Mpeg4MetaAddPicture(HMPEG4META handle, QkPictureBlob* blob);
// Loads; S_FALSE when there is no picture of the type; else the blob size and data size (each
// where its pointer is not null) and 0.
QK_API HRESULT Mpeg4MetaIsPictureAvailable(HMPEG4META handle, int32_t pictureType, DWORD* blobSize, DWORD* dataSize,
                                           DWORD mask);
// Loads; S_FALSE when there is no picture of the type; else fills the blob and answers 0. When the
// blob is a global-heap block, its size is the capacity: QK_E_BUFFERTOOSMALL when the picture
// does not fit (the blob untouched).
QK_API HRESULT Mpeg4MetaGetPicture(HMPEG4META handle, int32_t pictureType, QkPictureBlob* blob, DWORD mask);
// Loads with mask 0x04; QK_E_NOTFOUND without a music-feature object, else the sizes of the
// first one and 0.
QK_API HRESULT Mpeg4MetaIsQmfmfAvailable(HMPEG4META handle, DWORD* blobSize, DWORD* dataSize);
// Loads with mask 0x04; S_FALSE without a music-feature object, else fills the blob (capacity
// checked as for pictures) and answers 0.
QK_API HRESULT Mpeg4MetaGetQmfmf(HMPEG4META handle, QkQmfmfBlob* blob);

// Writes the text items of the summary stream (they win over the values the handle's map holds
// from an earlier load or update), the music-feature data of the blob (null: none) and the map's
// pictures into the file, with the write visitors of the mask's schemes in the order maker box,
// ID3v2, 3GPP, iTunes (files named .m4a, .m4v, .m4b or .m4p get the iTunes scheme alone, whatever
// the mask). The file is rewritten beside itself and replaces the old one only once complete,
// checked and flushed: on every failure it is unchanged.
// QK_E_UNSUPPORTEDFORMAT for a null stream (nothing done); E_FAIL when the file cannot be read
// (also before a file name is set), holds no boxes, cannot be opened for writing or no new file
// can be made beside it; QK_E_BADFORMAT when its tree cannot be written back faithfully: a file
// of another format, one without a movie box, a box that does not fit its parent or the file (a
// last box of size 0 runs to the end of the file), a fragmented file whose movie fragments the
// update would move;
// QK_E_FILEWRITE when writing failed (disk full ...); E_INVALIDARG for a blob larger than its
// global-heap block. The map keeps the merged items after the call, failed or not.
QK_API HRESULT Mpeg4MetaUpdateMetaData(HMPEG4META handle, IStream* summary, QkQmfmfBlob* blob, DWORD mask);
// The worker behind it: the same, for a valid handle, with exceptions left to the caller.
QK_API HRESULT UpdateFileMetadata(HMPEG4META handle, IStream* summary, const QkQmfmfBlob* blob, uint32_t mask);

namespace fileutil {

// The read visitor of one scheme: adds what it finds in the tree to the map. The memory-card
// reader also reads from the open file.
using MetaSchemeReader = void (*)(MetaMap& map, Boxes* tree, std::istream& file);
// Installs the reader of one scheme bit (start-up only: the table is read without a lock).
QK_API void SetMetaSchemeReader(uint32_t scheme, MetaSchemeReader reader);
// Runs the readers of the mask's schemes in the fixed order ID3v2, 3GPP, iTunes, memory card,
// maker box; a scheme without a reader adds nothing.
QK_API void ReadSchemeMetadata(MetaMap& map, Boxes* tree, uint32_t mask, std::istream& file);

// The write visitor of one scheme: puts the map into the tree read for an update.
using MetaSchemeWriter = void (*)(MetaMap& map, Boxes* tree);
// Installs the writer of one scheme bit (start-up only, as for the readers).
QK_API void SetMetaSchemeWriter(uint32_t scheme, MetaSchemeWriter writer);
// Runs the writers of the mask's schemes in the fixed order maker box, ID3v2, 3GPP, iTunes (the
// memory-card bit has no writer of its own; one installed runs after the maker box).
QK_API void WriteSchemeMetadata(MetaMap& map, Boxes* tree, uint32_t mask);

}  // namespace fileutil
