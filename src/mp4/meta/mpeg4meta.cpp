#include "mp4/meta/mpeg4meta.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "mp4/box/boxreader.h"
#include "mp4/box/boxrewrite.h"
#include "mp4/box/mp4bytes.h"
#include "mp4/box/mp4common.h"
#include "mp4/box/mp4streams.h"
#include "mp4/meta/id3v2meta.h"
#include "mp4/meta/itunesmeta.h"
#include "mp4/meta/makermeta.h"
#include "mp4/meta/metastreams.h"
#include "mp4/meta/threegppmeta.h"
#include "mp4/meta/vorletmeta.h"

struct Mpeg4MetaHandle {
  fileutil::MetaMap map;
  std::u16string fileName;
  uint32_t loadedMask = 0;
  // The extensions whose files get only the iTunes scheme written.
  std::set<std::u16string, WStringLessNoCase> iTunesExtensions{u"m4a", u"m4v", u"m4b", u"m4p"};
};

namespace fileutil {
namespace {

template <class Reader>
void ReadScheme(MetaMap& map, Boxes* tree, std::istream&) {
  Reader reader(map, tree);
  reader.doIt();
}

template <class Writer>
void WriteScheme(MetaMap& map, Boxes* tree) {
  Writer writer(map, tree);
  writer.doIt();
}

void ReadMemoryCard(MetaMap& map, Boxes* tree, std::istream& file) {
  GetVorletMetaData reader(map, tree, file);
  reader.doIt();
}

// One slot per scheme bit, 0x01 first; the memory-card boxes (0x08) are read only.
std::atomic<MetaSchemeReader> g_readers[5] = {{&ReadScheme<GetiTunesMetaData>},
                                              {&ReadScheme<Get3gppMetaData>},
                                              {&ReadScheme<GetId3v2MetaData>},
                                              {&ReadMemoryCard},
                                              {&ReadScheme<GetQuenlo3GPPMetaData>}};
std::atomic<MetaSchemeWriter> g_writers[5] = {{&WriteScheme<PutiTunesMetaData>},
                                              {&WriteScheme<Put3gppMetaData>},
                                              {&WriteScheme<PutId3v2MetaData>},
                                              {nullptr},
                                              {&WriteScheme<PutQuenlo3GPPMetaData>}};

int Slot(uint32_t scheme) {
  for (int i = 0; i < 5; ++i)
    if (scheme == 1u << i) return i;
  return -1;
}

}  // namespace

void SetMetaSchemeReader(uint32_t scheme, MetaSchemeReader reader) {
  const int slot = Slot(scheme);
  if (slot >= 0) g_readers[slot].store(reader, std::memory_order_release);
}

void ReadSchemeMetadata(MetaMap& map, Boxes* tree, uint32_t mask, std::istream& file) {
  for (uint32_t scheme : {0x04u, 0x02u, 0x01u, 0x08u, 0x10u}) {
    if (!(mask & scheme)) continue;
    if (MetaSchemeReader reader = g_readers[Slot(scheme)].load(std::memory_order_acquire)) reader(map, tree, file);
  }
}

void SetMetaSchemeWriter(uint32_t scheme, MetaSchemeWriter writer) {
  const int slot = Slot(scheme);
  if (slot >= 0) g_writers[slot].store(writer, std::memory_order_release);
}

void WriteSchemeMetadata(MetaMap& map, Boxes* tree, uint32_t mask) {
  for (uint32_t scheme : {0x10u, 0x08u, 0x04u, 0x02u, 0x01u}) {
    if (!(mask & scheme)) continue;
    if (MetaSchemeWriter writer = g_writers[Slot(scheme)].load(std::memory_order_acquire)) writer(map, tree);
  }
}

}  // namespace fileutil

namespace {

// The boundary: no exception reaches the host.
template <class F>
HRESULT Guarded(F&& body) {
  try {
    return body();
  } catch (const fileutil::EXCEPTION_Invalid_Format&) {
    return QK_E_BADFORMAT;
  } catch (const fileutil::EXCEPTION_Null_Buffer&) {
    return QK_E_BADFORMAT;
  } catch (const fileutil::EXCEPTION_Write_Error&) {
    return QK_E_FILEWRITE;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return QK_E_BADFORMAT;
  } catch (const char*) {
    return QK_E_BADFORMAT;  // a chunk-offset index out of range
  } catch (...) {
    return E_FAIL;
  }
}

bool SameObject(const fileutil::GeneralObject& a, const fileutil::GeneralObject& b) {
  return a.mimeType == b.mimeType && a.fileName == b.fileName && a.description == b.description && a.data == b.data;
}

// What a load read, added to the handle's map: the text items and pictures, and the general
// objects and generic items the map does not hold yet. Those stay from earlier loads and updates
// (a load empties only items and pictures), so a file read again does not add its own twice.
void AddLoaded(fileutil::MetaMap& map, const fileutil::MetaMap& read) {
  for (const auto& [id, text] : read.items()) map.add(id, text);
  for (const auto& [type, picture] : read.pictures()) map.add(picture);
  for (const auto& entry : read.generalObjects()) {
    const fileutil::GeneralObject& object = entry.second;
    auto range = map.generalObjects().equal_range(entry.first);
    if (std::none_of(range.first, range.second, [&](const auto& held) { return SameObject(held.second, object); }))
      map.add(object);
  }
  for (const auto& entry : read.generics()) {
    const std::vector<char>& bytes = entry.second;
    auto range = map.generics().equal_range(entry.first);
    if (std::none_of(range.first, range.second, [&](const auto& held) { return held.second == bytes; }))
      map.addGeneric(entry.first, bytes);
  }
}

// Loads the file into the map unless the last successful load shares a bit with the mask. The
// mask is recorded only once the load went through, so a failed load is tried again.
HRESULT Load(Mpeg4MetaHandle* h, uint32_t mask) {
  if (h->loadedMask & mask) return S_OK;
  h->loadedMask = 0;
  h->map.clear();
  if (h->fileName.empty()) return QK_E_BADFILENAME;
  fileutil::ifstream in(h->fileName.c_str(), 256, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!in.is_open()) return E_FAIL;
  std::unique_ptr<fileutil::Boxes> tree;
  {
    fileutil::BoxReader reader(in);
    tree.reset(reader.readMeta());
  }
  if (!tree) return E_FAIL;
  if (mask) {
    fileutil::MetaMap read;
    fileutil::ReadSchemeMetadata(read, tree.get(), mask, in);
    AddLoaded(h->map, read);
  }
  h->loadedMask = mask;
  return S_OK;
}

// The capacity of a caller's blob: the size of its global-heap block, or unknown (all ones).
DWORD Capacity(const void* blob) {
  HGLOBAL handle = GlobalHandle(blob);
  if (!handle) return 0xFFFFFFFFu;
  const SIZE_T size = GlobalSize(handle);
  return size >= 0xFFFFFFFFu ? 0xFFFFFFFEu : DWORD(size);
}

}  // namespace

HMPEG4META Mpeg4MetaCreate() {
  try {
    return new (std::nothrow) Mpeg4MetaHandle;
  } catch (...) {
    return nullptr;
  }
}

HRESULT Mpeg4MetaDestroy(HMPEG4META handle) {
  delete handle;
  return S_OK;
}

HRESULT Mpeg4MetaReset(HMPEG4META handle) {
  if (!handle) return E_INVALIDARG;
  handle->loadedMask = 0;
  handle->map.clear();
  return S_OK;
}

HRESULT Mpeg4MetaSetFileName(HMPEG4META handle, LPCWSTR fileName) {
  if (!handle || !fileName) return E_INVALIDARG;
  return Guarded([&] {
    handle->fileName = reinterpret_cast<const char16_t*>(fileName);
    handle->loadedMask = 0;
    handle->map = fileutil::MetaMap();
    return S_OK;
  });
}

HRESULT Mpeg4MetaGetAllSummaryInfo(HMPEG4META handle, IStream** summary, DWORD mask) {
  if (!handle) return E_INVALIDARG;
  if (!summary) return E_POINTER;
  return Guarded([&] {
    const HRESULT hr = Load(handle, mask);
    if (FAILED(hr)) return hr;
    auto* stream = new fileutil::MetaSummaryStream;
    if (!stream) return E_OUTOFMEMORY;
    const HRESULT filled = stream->Init(&handle->map);
    if (FAILED(filled)) {
      stream->Release();
      return filled;
    }
    *summary = stream;
    return hr;
  });
}

HRESULT Mpeg4MetaAddPicture(HMPEG4META handle, QkPictureBlob* blob) {
  if (!handle) return E_INVALIDARG;
  if (!blob) return S_OK;
  return Guarded([&] {
    if (Capacity(blob) < sizeof(QkPictureBlob) || blob->totalSize > Capacity(blob)) return E_INVALIDARG;
    handle->map.add(fileutil::PictureFromBlob(blob));
    return S_OK;
  });
}

HRESULT Mpeg4MetaIsPictureAvailable(HMPEG4META handle, int32_t pictureType, DWORD* blobSize, DWORD* dataSize,
                                    DWORD mask) {
  if (!handle) return E_INVALIDARG;
  return Guarded([&] {
    const HRESULT hr = Load(handle, mask);
    if (FAILED(hr)) return hr;
    const fileutil::Picture* picture = handle->map.getPicture(pictureType);
    if (!picture) return S_FALSE;
    const DWORD size = picture->data.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : DWORD(picture->data.size());
    if (blobSize)
      *blobSize = QkPicture_GetMetaSizeNeeded(reinterpret_cast<LPCWSTR>(picture->mimeType.c_str()),
                                              reinterpret_cast<LPCWSTR>(picture->description.c_str()), size);
    if (dataSize) *dataSize = size;
    return S_OK;
  });
}

HRESULT Mpeg4MetaGetPicture(HMPEG4META handle, int32_t pictureType, QkPictureBlob* blob, DWORD mask) {
  if (!handle) return E_INVALIDARG;
  return Guarded([&] {
    const HRESULT hr = Load(handle, mask);
    if (FAILED(hr)) return hr;
    const fileutil::Picture* picture = handle->map.getPicture(pictureType);
    if (!picture) return S_FALSE;
    if (!blob) return E_POINTER;
    const auto* mime = reinterpret_cast<LPCWSTR>(picture->mimeType.c_str());
    const auto* description = reinterpret_cast<LPCWSTR>(picture->description.c_str());
    if (picture->data.size() > 0xFFFFFFFFu) return E_OUTOFMEMORY;
    const DWORD size = DWORD(picture->data.size());
    const DWORD capacity = Capacity(blob);
    if (QkPicture_GetMetaSizeNeeded(mime, description, size) > capacity) return QK_E_BUFFERTOOSMALL;
    QkPicture_SetMeta(blob, capacity, DWORD(pictureType), mime, description, size, picture->data.data());
    return S_OK;
  });
}

HRESULT Mpeg4MetaIsQmfmfAvailable(HMPEG4META handle, DWORD* blobSize, DWORD* dataSize) {
  if (!handle) return E_INVALIDARG;
  return Guarded([&] {
    const HRESULT hr = Load(handle, MPEG4META_ID3V2);
    if (FAILED(hr)) return hr;
    const fileutil::GeneralObject* object = handle->map.getGeneralObject(fileutil::kQmfmfMimeType);
    if (!object) return QK_E_NOTFOUND;
    const DWORD size = object->data.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : DWORD(object->data.size());
    if (dataSize) *dataSize = size;
    if (blobSize) *blobSize = QkQmfmf_GetMetaSizeNeeded(size);
    return S_OK;
  });
}

HRESULT Mpeg4MetaGetQmfmf(HMPEG4META handle, QkQmfmfBlob* blob) {
  if (!handle) return E_INVALIDARG;
  return Guarded([&] {
    const HRESULT hr = Load(handle, MPEG4META_ID3V2);
    if (FAILED(hr)) return hr;
    const fileutil::GeneralObject* object = handle->map.getGeneralObject(fileutil::kQmfmfMimeType);
    if (!object) return S_FALSE;
    if (!blob) return E_POINTER;
    if (object->data.size() > 0xFFFFFFFFu - sizeof(QkQmfmfBlob)) return E_OUTOFMEMORY;
    const DWORD size = DWORD(object->data.size());
    if (QkQmfmf_GetMetaSizeNeeded(size) > Capacity(blob)) return QK_E_BUFFERTOOSMALL;
    QkQmfmf_SetMeta(blob, size, object->data.data());
    return S_OK;
  });
}

namespace {

// The map for an update: the stream's items, then the items of the map the stream does not name
// (so the caller's values win over what an earlier load or update left), the map's pictures,
// general objects and generic items, and last the music-feature object of the blob, which takes
// the place of any the map held (the writers take the first object of a MIME type).
fileutil::MetaMap MergedForUpdate(const fileutil::MetaMap& held, IStream* summary, const QkQmfmfBlob* blob) {
  fileutil::MetaMap next;
  next.init(summary);
  for (const auto& [id, text] : held.items()) next.add(id, text);
  for (const auto& [type, picture] : held.pictures()) next.add(picture);
  for (const auto& [mime, object] : held.generalObjects())
    if (!blob || mime != fileutil::kQmfmfMimeType) next.add(object);
  for (const auto& [guid, bytes] : held.generics()) next.addGeneric(guid, bytes);
  if (blob) {
    const BYTE* data = QkQmfmf_GetData(blob);
    next.initQmfmf(std::vector<char>(data, data + QkQmfmf_GetDataSize(blob)));
  }
  return next;
}

}  // namespace

HRESULT UpdateFileMetadata(HMPEG4META handle, IStream* summary, const QkQmfmfBlob* blob, uint32_t mask) {
  if (!summary) return QK_E_UNSUPPORTEDFORMAT;
  if (blob) {
    const DWORD capacity = Capacity(blob);
    if (capacity < sizeof(QkQmfmfBlob) || QkQmfmf_GetMetaSizeNeeded(QkQmfmf_GetDataSize(blob)) > capacity)
      return E_INVALIDARG;
  }
  handle->map = MergedForUpdate(handle->map, summary, blob);

  const char16_t* extension = FindFileExtension(handle->fileName.c_str());
  if (extension && handle->iTunesExtensions.count(extension)) mask = MPEG4META_ITUNES;

  std::unique_ptr<fileutil::Boxes> tree;
  bool exact = false;
  {
    fileutil::ifstream in(handle->fileName.c_str(), 1024, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!in.is_open()) return E_FAIL;
    fileutil::BoxReader reader(in);
    tree.reset(reader.readMetaForUpdate());
    exact = reader.exact();
  }  // closed before the rewrite, which opens the file for writing
  if (!tree || tree->empty()) return E_FAIL;
  // Only a file whose every byte sits in a box the tree accounts for is written back, and only one
  // with a movie box, where the metadata lives: anything else (another format under an MP4 name, a
  // damaged or cut-off tree) would come out damaged.
  using fileutil::operator""_fcc;
  const bool hasMovie = std::any_of(tree->begin(), tree->end(),
                                    [](fileutil::IBox* box) { return box && box->type() == "moov"_fcc; });
  if (!exact || !hasMovie) return QK_E_BADFORMAT;
  fileutil::WriteSchemeMetadata(handle->map, tree.get(), mask);
  switch (const HRESULT hr = fileutil::RewriteBoxFile(handle->fileName.c_str(), tree.get())) {
    case QK_E_FILEOPEN:
    case QK_E_FILECREATE:
      return E_FAIL;
    default:
      return hr;
  }
}

HRESULT Mpeg4MetaUpdateMetaData(HMPEG4META handle, IStream* summary, QkQmfmfBlob* blob, DWORD mask) {
  if (!handle) return E_INVALIDARG;
  return Guarded([&] { return UpdateFileMetadata(handle, summary, blob, mask); });
}
