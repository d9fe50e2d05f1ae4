/*
 * Fills and searches the three maps that pair a metadata key with a ready-made box. Each holder's
 * constructor makes an empty map, a builder then fills it, and find looks a key up, so a lookup
 * before the builder has run returns null. Entries reach a map through FilePrototype, the point
 * where ownership passes to it, and the holder's destructor deletes them again through
 * DeletePrototypes. A key that is already filed keeps its first box, which makes running a builder
 * twice on the same holder harmless. The iTunes builder makes its containers with addITunesItem or
 * addITunesFreeformItem, which give them their children before filing them.
 */
#include "mp4/box/metaidmaps.h"

#include <algorithm>
#include <memory>

#include "mp4/box/boxclasses.h"

namespace fileutil {
namespace {

// Files the prototype under the key unless the key is taken or the prototype missing; the map
// then owns it, otherwise it is deleted.
template <class M, class K, class V>
void FilePrototype(M& map, const K& key, V* prototype) {
  // Ownership is taken before emplace, so the prototype is also deleted if the insertion throws.
  // It is released only when emplace reports a new entry.
  std::unique_ptr<V> owned(prototype);
  if (owned && map.emplace(key, owned.get()).second) owned.release();
}

// Deletes every prototype of the map, then the map.
template <class M>
void DeletePrototypes(M* map) {
  // A holder without a map has nothing to delete. The entries must go first, because deleting a
  // map of raw pointers does not delete what they point to.
  if (!map) return;
  for (auto& entry : *map) delete entry.second;
  delete map;
}

// The mapped type is a pointer returned by value, so even a const map yields a pointer to a
// modifiable box. CoverMimeTypeMap::find relies on this; the other two finds add const in their
// return type.
template <class M, class K>
typename M::mapped_type FindPrototype(const M* map, const K& key) {
  if (!map) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : it->second;
}

// Only a to z change, for example 0x6A (j) to 0x4A (J); accented and other letters compare as they
// are.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 0x20) : c; }

}  // namespace

ThreeGPPMetaIdMap::ThreeGPPMetaIdMap() : map(new Map) {}
ThreeGPPMetaIdMap::~ThreeGPPMetaIdMap() { DeletePrototypes(map); }
const IBox* ThreeGPPMetaIdMap::find(uint32_t id) const { return FindPrototype(map, id); }

ITunesMetaIdMap::ITunesMetaIdMap() : map(new Map) {}
ITunesMetaIdMap::~ITunesMetaIdMap() { DeletePrototypes(map); }
const IBox* ITunesMetaIdMap::find(uint32_t id) const { return FindPrototype(map, id); }

// std::map needs a strict weak ordering, so both sides are folded in the same way. "image/JPG" and
// "IMAGE/jpg" are thus one key, while "image/jpeg" sorts before "image/jpg" because E is below G
// at index 8.
bool MimeTypeLess::operator()(const std::u16string& a, const std::u16string& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = Upper(a[i]), y = Upper(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

CoverMimeTypeMap::CoverMimeTypeMap() : map(new Map) {}
CoverMimeTypeMap::~CoverMimeTypeMap() { DeletePrototypes(map); }
// Null is caught first because a std::u16string cannot be built from it. The whole text must match
// a key, so a type followed by parameters is not found.
IDataBox* CoverMimeTypeMap::find(const char16_t* mimeType) const {
  return mimeType ? FindPrototype(map, std::u16string(mimeType)) : nullptr;
}

// The seven ids filed here are also keys of the iTunes map, where they stand for other boxes: INAM
// gives 'titl' here and the \xA9nam item there.
void buildThreeGPPMetaIdMap(ThreeGPPMetaIdMap* holder) {
  if (!holder || !holder->map) return;
  ThreeGPPMetaIdMap::Map& map = *holder->map;
  FilePrototype(map, "INAM"_fcc, new ThreeGPPAssetMetaBox<"titl"_fcc>);
  FilePrototype(map, "ISBJ"_fcc, new ThreeGPPAssetMetaBox<"dscp"_fcc>);
  FilePrototype(map, "ICOP"_fcc, new ThreeGPPAssetMetaBox<"cprt"_fcc>);
  FilePrototype(map, "IART"_fcc, new ThreeGPPAssetMetaBox<"perf"_fcc>);
  FilePrototype(map, "IGNR"_fcc, new ThreeGPPAssetMetaBox<"gnre"_fcc>);
  FilePrototype(map, "ISRC"_fcc, new ThreeGPPAssetMetaBox<"albm"_fcc>);  // the album
  // The only entry that is not a ThreeGPPAssetMetaBox, so code that handles what find returns
  // cannot assume that type.
  FilePrototype(map, "ICRD"_fcc, new RecordingYearBox);
}

// N cannot be deduced from the arguments, so callers name both template arguments.
template <uint32_t F, uint32_t N>
void addITunesItem(ITunesMetaIdMap::Map& map, ContainerBox<F>* item, uint32_t id) {
  std::unique_ptr<ContainerBox<F>> owned(item);
  // The id is checked before the 'data' box is made, and the early returns delete the item through
  // owned.
  if (!owned || map.count(id)) return;
  if (!AppendBoxToList(owned->children, new DataBox<N>)) return;
  // FilePrototype takes the released pointer into its own unique_ptr at once. The cast makes it
  // work on IBox, the type the map stores.
  FilePrototype(map, id, static_cast<IBox*>(owned.release()));
}

void addITunesFreeformItem(ITunesMetaIdMap::Map& map, const char* mean, const char* name, uint32_t key) {
  std::unique_ptr<ContainerBox<"----"_fcc>> item(new ContainerBox<"----"_fcc>);
  if (!item || map.count(key)) return;
  // The chain stops at the first child that cannot be appended, and item is then deleted unfiled.
  if (!AppendBoxToList(item->children, new TagBox<"mean"_fcc>(mean)) ||
      !AppendBoxToList(item->children, new TagBox<"name"_fcc>(name)) ||
      !AppendBoxToList(item->children, new DataBox<1>))
    return;
  FilePrototype(map, key, static_cast<IBox*>(item.release()));
}

void buildITunesMetaIdMap(ITunesMetaIdMap* holder) {
  if (!holder || !holder->map) return;
  ITunesMetaIdMap::Map& map = *holder->map;
  // The literal is split after \xA9 because a hex escape takes every hex digit that follows: in
  // "\xA9ART" the A would become part of the escape.
  addITunesItem<"\xA9" "ART"_fcc, 1>(map, new ContainerBox<"\xA9" "ART"_fcc>, "IART"_fcc);
  addITunesItem<"aART"_fcc, 1>(map, new ContainerBox<"aART"_fcc>, "IAAT"_fcc);
  addITunesItem<"\xA9" "wrt"_fcc, 1>(map, new ContainerBox<"\xA9" "wrt"_fcc>, "TCOM"_fcc);
  addITunesItem<"\xA9" "cmt"_fcc, 1>(map, new ContainerBox<"\xA9" "cmt"_fcc>, "ICMT"_fcc);
  addITunesItem<"\xA9" "day"_fcc, 1>(map, new ContainerBox<"\xA9" "day"_fcc>, "ICRD"_fcc);
  addITunesItem<"\xA9" "nam"_fcc, 1>(map, new ContainerBox<"\xA9" "nam"_fcc>, "INAM"_fcc);
  addITunesItem<"\xA9" "alb"_fcc, 1>(map, new ContainerBox<"\xA9" "alb"_fcc>, "ISRC"_fcc);  // the album
  addITunesItem<"\xA9" "too"_fcc, 1>(map, new ContainerBox<"\xA9" "too"_fcc>, "ISFT"_fcc);
  addITunesItem<"\xA9" "gen"_fcc, 1>(map, new ContainerBox<"\xA9" "gen"_fcc>, "IGNR"_fcc);
  addITunesItem<"\xA9" "cpy"_fcc, 1>(map, new ContainerBox<"\xA9" "cpy"_fcc>, "ICOP"_fcc);
  addITunesItem<"\xA9" "des"_fcc, 1>(map, new ContainerBox<"\xA9" "des"_fcc>, "ISBJ"_fcc);
  addITunesItem<"keyw"_fcc, 1>(map, new ContainerBox<"keyw"_fcc>, "IKEY"_fcc);
  // The track number is the one item with data type 0, as its value is binary; the others use 1,
  // the type of UTF-8 text.
  addITunesItem<"trkn"_fcc, 0>(map, new ContainerBox<"trkn"_fcc>, "TRCK"_fcc);
  // Both freeform items are '----' boxes with the same mean text, so only the name child and the
  // map key tell them apart.
  addITunesFreeformItem(map, kITunesFreeformMean, "gnid", "gnid"_fcc);
  addITunesFreeformItem(map, kITunesFreeformMean, "gnxd", "gnxd"_fcc);
}

void buildCoverMimeTypeMap(CoverMimeTypeMap* holder) {
  if (!holder || !holder->map) return;
  CoverMimeTypeMap::Map& map = *holder->map;
  // Each key has a prototype of its own.
  FilePrototype(map, std::u16string(u"image/jpg"), static_cast<IDataBox*>(new DataBox<13>));
  // Sharing one box between the two JPEG spellings would make DeletePrototypes delete it twice.
  FilePrototype(map, std::u16string(u"image/jpeg"), static_cast<IDataBox*>(new DataBox<13>));
  FilePrototype(map, std::u16string(u"image/png"), static_cast<IDataBox*>(new DataBox<14>));
  FilePrototype(map, std::u16string(u"image/bmp"), static_cast<IDataBox*>(new DataBox<27>));
}

// The template body is visible only in this source file, so other files can link only against the
// combinations instantiated here. A new item type that is to be added from elsewhere needs its own
// line.
template void addITunesItem<"\xA9" "ART"_fcc, 1>(ITunesMetaIdMap::Map&, ContainerBox<"\xA9" "ART"_fcc>*, uint32_t);
template void addITunesItem<"aART"_fcc, 1>(ITunesMetaIdMap::Map&, ContainerBox<"aART"_fcc>*, uint32_t);
template void addITunesItem<"\xA9" "wrt"_fcc, 1>(ITunesMetaIdMap::Map&, ContainerBox<"\xA9" "wrt"_fcc>*, uint32_t);
template void addITunesItem<"\xA9" "cmt"_fcc, 1>(ITunesMetaIdMap::Map&, ContainerBox<"\xA9" "cmt"_fcc>*, uint32_t);
template void addITunesItem<"\xA9" "day"_fcc, 1>(ITunesMetaIdMap::Map&, ContainerBox<"\xA9" "day"_fcc>*, uint32_t);
template void addITunesItem<"\xA9" "nam"_fcc, 1>(ITunesMetaIdMap::Map&, ContainerBox<"\xA9" "nam"_fcc>*, uint32_t);
template void addITunesItem<"\xA9" "alb"_fcc, 1>(ITunesMetaIdMap::Map&, ContainerBox<"\xA9" "alb"_fcc>*, uint32_t);
template void addITunesItem<"\xA9" "too"_fcc, 1>(ITunesMetaIdMap::Map&, ContainerBox<"\xA9" "too"_fcc>*, uint32_t);
template void addITunesItem<"\xA9" "gen"_fcc, 1>(ITunesMetaIdMap::Map&, ContainerBox<"\xA9" "gen"_fcc>*, uint32_t);
template void addITunesItem<"\xA9" "cpy"_fcc, 1>(ITunesMetaIdMap::Map&, ContainerBox<"\xA9" "cpy"_fcc>*, uint32_t);
template void addITunesItem<"\xA9" "des"_fcc, 1>(ITunesMetaIdMap::Map&, ContainerBox<"\xA9" "des"_fcc>*, uint32_t);
template void addITunesItem<"keyw"_fcc, 1>(ITunesMetaIdMap::Map&, ContainerBox<"keyw"_fcc>*, uint32_t);
template void addITunesItem<"trkn"_fcc, 0>(ITunesMetaIdMap::Map&, ContainerBox<"trkn"_fcc>*, uint32_t);

}  // namespace fileutil

void Build3gppMetaIdMap(fileutil::ThreeGPPMetaIdMap* holder) { fileutil::buildThreeGPPMetaIdMap(holder); }
void BuildITunesMetaIdMap(fileutil::ITunesMetaIdMap* holder) { fileutil::buildITunesMetaIdMap(holder); }
void BuildCoverMimeTypeMap(fileutil::CoverMimeTypeMap* holder) { fileutil::buildCoverMimeTypeMap(holder); }
