// The prototype maps of the metadata writers: for an item of the metadata map (a RIFF-INFO style
// id such as INAM, or a picture's MIME type) the box that stands for it in a 3GPP asset box, an
// iTunes item or an iTunes cover. A writer takes a deep copy of the prototype (CloneBox, or
// CloneDataBox for a cover), fills it and puts it into the tree; an item whose key is absent is
// not written in that form.
//
// Keys: a metadata id is the u32 of its four characters in memory order ("INAM"_fcc); the cover
// map compares MIME types without regard to ASCII letter case. Each map is a process-wide holder
// made and filled by StartUpBoxFactories (boxfactory.h) and only read until shut-down; it owns its
// prototypes.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "base/qkapi.h"
#include "mp4/box/boxbase.h"

namespace fileutil {

// The mean text of the iTunes freeform items ('----').
inline constexpr const char* kITunesFreeformMean = "com.apple.iTunes";

// Metadata id -> 3GPP asset box ('titl', 'dscp', 'cprt', 'perf', 'gnre', 'albm', 'yrrc').
class QK_API ThreeGPPMetaIdMap {
 public:
  using Map = std::map<uint32_t, IBox*>;
  ThreeGPPMetaIdMap();
  // Deletes every prototype, then the map.
  ~ThreeGPPMetaIdMap();
  ThreeGPPMetaIdMap(const ThreeGPPMetaIdMap&) = delete;
  ThreeGPPMetaIdMap& operator=(const ThreeGPPMetaIdMap&) = delete;
  // The prototype of the id, or null; it stays the map's.
  const IBox* find(uint32_t id) const;

  Map* map;
};

// Metadata id -> iTunes item container with its empty 'data' child ('----' items: 'mean', 'name'
// and 'data').
class QK_API ITunesMetaIdMap {
 public:
  using Map = std::map<uint32_t, IBox*>;
  ITunesMetaIdMap();
  ~ITunesMetaIdMap();
  ITunesMetaIdMap(const ITunesMetaIdMap&) = delete;
  ITunesMetaIdMap& operator=(const ITunesMetaIdMap&) = delete;
  const IBox* find(uint32_t id) const;

  Map* map;
};

// Orders MIME types character by character with ASCII letters upper-cased, a prefix first.
struct QK_API MimeTypeLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const;
};

// Picture MIME type -> empty 'data' box of the picture's data type (13 JPEG, 14 PNG, 27 BMP).
class QK_API CoverMimeTypeMap {
 public:
  using Map = std::map<std::u16string, IDataBox*, MimeTypeLess>;
  CoverMimeTypeMap();
  // Deletes every prototype through its IDataBox interface, then the map.
  ~CoverMimeTypeMap();
  CoverMimeTypeMap(const CoverMimeTypeMap&) = delete;
  CoverMimeTypeMap& operator=(const CoverMimeTypeMap&) = delete;
  // The prototype of the MIME type (null text: none), or null; its box() is what CloneDataBox
  // takes.
  IDataBox* find(const char16_t* mimeType) const;

  Map* map;
};

// Fill an empty map with its entries, in table order (a key already present keeps its entry).
QK_API void buildThreeGPPMetaIdMap(ThreeGPPMetaIdMap* holder);
QK_API void buildITunesMetaIdMap(ITunesMetaIdMap* holder);
QK_API void buildCoverMimeTypeMap(CoverMimeTypeMap* holder);

// Appends a new empty DataBox<N> to the item and files the item under the id. The map then owns
// the item; an item that cannot be filed (id taken, no memory for its 'data' box) is deleted.
template <uint32_t F, uint32_t N>
QK_API void addITunesItem(ITunesMetaIdMap::Map& map, ContainerBox<F>* item, uint32_t id);
// Files under the key a new '----' item holding, in this order, 'mean' with the mean text,
// 'name' with the name text (both without terminator) and an empty DataBox<1>.
QK_API void addITunesFreeformItem(ITunesMetaIdMap::Map& map, const char* mean, const char* name, uint32_t key);

}  // namespace fileutil

// The same three builders under the names the factory start-up also goes by.
QK_API void Build3gppMetaIdMap(fileutil::ThreeGPPMetaIdMap* holder);
QK_API void BuildITunesMetaIdMap(fileutil::ITunesMetaIdMap* holder);
QK_API void BuildCoverMimeTypeMap(fileutil::CoverMimeTypeMap* holder);
