// The box factories: for every box header the reader meets, a factory makes the object that
// stands for the box, a deep copy (boxcloner.h) of the prototype registered under the box's key,
// or, for a key without a prototype, a box of the factory's default class that keeps only the key
// (an UnknownBox: type, position and size, the body skipped on reading and copied from the source
// file on rewriting). Which factory reads a file decides which of its boxes are parsed:
//
// - ReadMetaFactory (readMeta, 25 types), MetaFactory (readMetaForUpdate, 21 types), BoxFactory
//   (readFile, 34 types) and ITunesReadFactory (the items below an 'ilst', 18 types) are keyed by
//   the box type;
// - GuidBoxFactory (4 prototypes) by the extended type of a 'uuid' box, DataBoxFactory (11) by the
//   type code of an iTunes 'data' box. The reader uses these two for every 'uuid' and 'data'
//   header, whatever the mode and the depth.
//
// Every factory is a process-wide object made by StartUpBoxFactories and deleted by
// ShutDownBoxFactories; in between it is never changed, so several threads may create boxes from
// it at once. Start-up and shut-down take no lock and must not overlap any use.
#pragma once
#include <cstdint>
#include <functional>
#include <istream>
#include <map>

#include "base/qkapi.h"
#include "mp4/box/boxbase.h"
#include "mp4/box/metaidmaps.h"

namespace fileutil {

class QK_API IFactory {
 public:
  virtual ~IFactory();
  // Stores in *box a new box for a header of the given type, owned by the caller, and returns
  // how many bytes of the body it read from the input to find its key (16 for a 'uuid' extended
  // type, 4 for a 'data' type code, fewer when the input ended early; 0 for the box-type
  // factories). *box is null only when memory ran out.
  virtual uint64_t create(IBox** box, FourCC type, std::istream& in) = 0;
  // Fills the factory with its prototypes; called once, right after construction.
  virtual void registerPrototypes() = 0;
};

// The prototype table behind every factory: key K, product interface P (IBox), default class D
// made from the key when it has no prototype, key order Cmp.
template <class K, class P, class D, class Cmp>
class QK_API Factory : public IFactory {
 public:
  using Map = std::map<K, P*, Cmp>;

  Factory();
  // Deletes every prototype, then the table.
  ~Factory() override;
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  // A deep copy of the key's prototype, or a new D holding the key; null when memory ran out.
  P* createByKey(const K& key) const;
  // Takes the prototype and files it under its own key (the box type, the GuidBox's extended
  // type or the IDataBox's type code). A prototype whose key is already filed, or from which no
  // key can be had, is deleted: the first one stays. Null is passed over.
  void registerPrototype(P* prototype);
  // The prototype filed under the key, or null. It stays the factory's.
  const P* prototype(const K& key) const;
  size_t prototypeCount() const;

 protected:
  Map* prototypes;
};

using FourCCFactory = Factory<FourCC, IBox, UnknownBox, FourCCCmp>;
using GuidFactory = Factory<GUID, IBox, UnknownGuidBox, GuidCmp>;
using DataTypeFactory = Factory<unsigned int, IBox, UnknownDataBox, std::less<unsigned int>>;

extern template class Factory<FourCC, IBox, UnknownBox, FourCCCmp>;
extern template class Factory<GUID, IBox, UnknownGuidBox, GuidCmp>;
extern template class Factory<unsigned int, IBox, UnknownDataBox, std::less<unsigned int>>;

// readMeta: the metadata boxes and the track path to the sample entries.
class QK_API ReadMetaFactory : public FourCCFactory {
 public:
  ReadMetaFactory();
  ~ReadMetaFactory() override;
  uint64_t create(IBox** box, FourCC type, std::istream& in) override;
  void registerPrototypes() override;
};

// readMetaForUpdate: what a rewrite of the metadata needs (containers, chunk offsets, 'mdat',
// 'free', the metadata boxes, the handlers that say whose a 'meta' box is).
class QK_API MetaFactory : public FourCCFactory {
 public:
  MetaFactory();
  ~MetaFactory() override;
  uint64_t create(IBox** box, FourCC type, std::istream& in) override;
  void registerPrototypes() override;
};

// readFile: every box class but FreeBox.
class QK_API BoxFactory : public FourCCFactory {
 public:
  BoxFactory();
  ~BoxFactory() override;
  uint64_t create(IBox** box, FourCC type, std::istream& in) override;
  void registerPrototypes() override;
};

// The items of an 'ilst' list and their freeform 'mean' and 'name' boxes.
class QK_API ITunesReadFactory : public FourCCFactory {
 public:
  ITunesReadFactory();
  ~ITunesReadFactory() override;
  uint64_t create(IBox** box, FourCC type, std::istream& in) override;
  void registerPrototypes() override;
};

// For 'uuid': reads the extended type (Data1, Data2, Data3 big-endian, Data4 as stored; bytes
// the input does not have count as 0). For any other type it reads nothing and makes an
// UnknownBox of that type.
class QK_API GuidBoxFactory : public GuidFactory {
 public:
  GuidBoxFactory();
  ~GuidBoxFactory() override;
  uint64_t create(IBox** box, FourCC type, std::istream& in) override;
  void registerPrototypes() override;
};

// For 'data': reads the version byte and the 24-bit type as one big-endian u32 code (missing
// low-order bytes count as 0), so a code with a version other than 0 gives an UnknownDataBox
// holding the whole word. For any other type it reads nothing and uses code 0.
class QK_API DataBoxFactory : public DataTypeFactory {
 public:
  DataBoxFactory();
  ~DataBoxFactory() override;
  uint64_t create(IBox** box, FourCC type, std::istream& in) override;
  void registerPrototypes() override;
};

// The process-wide factories and maps; null before start-up, after shut-down, and for one whose
// memory could not be had.
ReadMetaFactory* GetReadMetaFactory();
MetaFactory* GetMetaFactory();
BoxFactory* GetBoxFactory();
ITunesReadFactory* GetITunesReadFactory();
GuidBoxFactory* GetGuidBoxFactory();
DataBoxFactory* GetDataBoxFactory();
const ThreeGPPMetaIdMap* GetThreeGPPMetaIdMap();
const ITunesMetaIdMap* GetITunesMetaIdMap();
const CoverMimeTypeMap* GetCoverMimeTypeMap();

}  // namespace fileutil

// Makes, in this order and each only while it does not exist, ReadMetaFactory, MetaFactory,
// BoxFactory, GuidBoxFactory and DataBoxFactory (each filled at once), the maps
// ThreeGPPMetaIdMap, ITunesMetaIdMap and CoverMimeTypeMap, then ITunesReadFactory. A second call
// makes nothing new. Called first by the metadata start-up.
QK_API void StartUpBoxFactories();
// Deletes the maps (CoverMimeTypeMap, ITunesMetaIdMap, ThreeGPPMetaIdMap), then DataBoxFactory,
// GuidBoxFactory, BoxFactory, MetaFactory, ReadMetaFactory and ITunesReadFactory, with their
// prototypes; nothing for those that do not exist. Boxes made from them stay valid. Called last
// by the metadata shut-down, and by the library's unload.
QK_API void ShutDownBoxFactories();
// True between a start-up that made every factory and map, and the next shut-down.
QK_API bool AreBoxFactoriesStarted();
