/*
 * Turns a box type, a GUID or a 'data' type code into a new box object. StartUpBoxFactories makes
 * each factory and has it register its own prototypes; after that, create works out the key from
 * the header or the first body bytes, and createByKey clones the prototype filed under it or makes
 * the table's default class from the key. Three factories draw their prototypes from one shared
 * table by mode bit, the others list theirs directly. The globals behind the getters are raw
 * pointers, so one fetched before ShutDownBoxFactories dangles after it.
 */
#include "mp4/box/boxfactory.h"

#include <memory>

#include "mp4/box/boxclasses.h"
#include "mp4/box/boxcloner.h"

namespace fileutil {
namespace {

// The key under which a factory files a prototype; false when the box has none of that kind.
bool PrototypeKey(IBox* box, FourCC& key) {
  // The factory's key type K picks the overload. Every box has a type, so this one cannot fail,
  // unlike the two below.
  key = box->type();
  return true;
}
bool PrototypeKey(IBox* box, GUID& key) {
  // A box without a GuidBox base leaves key as it was and answers false, on which
  // registerPrototype deletes it.
  auto* guidBox = dynamic_cast<GuidBox*>(box);
  if (guidBox) key = guidBox->extendedType;
  return guidBox != nullptr;
}
bool PrototypeKey(IBox* box, unsigned int& key) {
  auto* dataBox = dynamic_cast<IDataBox*>(box);
  if (dataBox) key = dataBox->dataType();
  return dataBox != nullptr;
}

// Wraps each constructor in a plain function whose address can sit in a constexpr table, so the
// table itself creates no box.
template <class T>
IBox* MakeBox() {
  return new T;
}

// The box-type factories' table: which class a type gives, and which of the three reading modes'
// factories register it.
enum Modes : unsigned { kReadMeta = 1, kMeta = 2, kFile = 4, kAll = 7 };
struct TypeEntry {
  IBox* (*make)();
  unsigned modes;
};
// Each entry's modes is a set of Modes bits. kReadMeta | kFile is 1 | 4 = 5, so RegisterMode with
// kMeta tests 5 & 2 = 0 and passes the entry over. A type left out of a mode is still met in files
// read that way; it then comes out as an UnknownBox. Two entries of the same type in one mode
// would leave only the earlier one filed.
constexpr TypeEntry kTypes[] = {
    {MakeBox<FileTypeBox>, kFile},
    {MakeBox<ContainerBox<"moov"_fcc>>, kAll},
    {MakeBox<ContainerBox<"trak"_fcc>>, kAll},
    {MakeBox<ContainerBox<"mdia"_fcc>>, kAll},
    {MakeBox<MediaHeaderBox>, kReadMeta | kFile},
    {MakeBox<MediaHandlerReferenceBox>, kMeta | kFile},
    {MakeBox<ContainerBox<"minf"_fcc>>, kAll},
    {MakeBox<ContainerBox<"stbl"_fcc>>, kAll},
    {MakeBox<SampleDescriptionBox>, kReadMeta | kFile},
    {MakeBox<Mpeg4AudioSampleEntry>, kReadMeta | kFile},
    {MakeBox<ElementaryStreamDescriptorBox>, kFile},
    {MakeBox<PNGSampleEntryBox>, kReadMeta | kFile},
    {MakeBox<TimeToSampleBox>, kFile},
    {MakeBox<SampleSizeBox>, kFile},
    {MakeBox<SampleToChunkBox>, kFile},
    {MakeBox<ChunkOffsetBox>, kMeta | kFile},
    {MakeBox<ChunkLargeOffsetBox>, kMeta | kFile},
    {MakeBox<MediaDataBox>, kMeta | kFile},
    {MakeBox<FreeBox>, kMeta},
    {MakeBox<ContainerBox<"udta"_fcc>>, kAll},
    {MakeBox<MetaBox>, kAll},
    {MakeBox<ContainerBox<"ilst"_fcc>>, kAll},
    {MakeBox<ID3v2MetaBox>, kAll},
    {MakeBox<ThreeGPPAssetMetaBox<"titl"_fcc>>, kAll},
    {MakeBox<ThreeGPPAssetMetaBox<"dscp"_fcc>>, kAll},
    {MakeBox<ThreeGPPAssetMetaBox<"cprt"_fcc>>, kAll},
    {MakeBox<ThreeGPPAssetMetaBox<"perf"_fcc>>, kAll},
    {MakeBox<ThreeGPPAssetMetaBox<"gnre"_fcc>>, kAll},
    {MakeBox<ThreeGPPAssetMetaBox<"albm"_fcc>>, kAll},
    {MakeBox<RecordingYearBox>, kAll},
    {MakeBox<ContainerBox<"MTSM"_fcc>>, kReadMeta | kFile},
    {MakeBox<MetaTypeDefinitionBox>, kReadMeta | kFile},
    {MakeBox<MetaDataBox>, kReadMeta | kFile},
    {MakeBox<MetaDataSampleManagerHeaderBox>, kReadMeta | kFile},
    {MakeBox<MetaDataSampleTableBox>, kReadMeta | kFile},
};

// make() runs anew for each factory: a factory deletes its prototypes, so two of them cannot share
// one.
void RegisterMode(FourCCFactory& factory, unsigned mode) {
  for (const TypeEntry& entry : kTypes)
    if (entry.modes & mode) factory.registerPrototype(entry.make());
}

// The four box-type factories read nothing of the body.
uint64_t CreateByType(const FourCCFactory& factory, IBox** box, FourCC type) {
  if (box) *box = factory.createByKey(type);
  return 0;
}

// Up to count bytes of the input into bytes (the rest left 0); the count that arrived.
uint64_t ReadPrefix(std::istream& in, uint8_t* bytes, std::streamsize count) {
  in.read(reinterpret_cast<char*>(bytes), count);
  // A short read also sets the stream's fail state, but gcount still tells how many bytes came.
  return uint64_t(in.gcount());
}

// Each byte is widened before it is shifted, because a plain byte promotes to int and one of 0x80
// or more would reach the sign bit at << 24. The bytes 00 00 00 0D give 13.
uint32_t BigEndian32(const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

ReadMetaFactory* g_readMeta = nullptr;
MetaFactory* g_meta = nullptr;
BoxFactory* g_box = nullptr;
GuidBoxFactory* g_guid = nullptr;
DataBoxFactory* g_data = nullptr;
ITunesReadFactory* g_itunesRead = nullptr;
ThreeGPPMetaIdMap* g_threeGPPMap = nullptr;
ITunesMetaIdMap* g_itunesMap = nullptr;
CoverMimeTypeMap* g_coverMap = nullptr;
bool g_started = false;

// Makes the factory unless it exists, and fills it.
template <class F>
void StartFactory(F*& factory) {
  if (factory) return;
  factory = new F;
  // Called on the finished object, since a virtual call from the base constructor would not reach
  // the derived class's override.
  if (factory) factory->registerPrototypes();
}

// The maps do not fill themselves, so the function that builds the contents comes in as an
// argument.
template <class M>
void StartMap(M*& holder, void (*build)(M*)) {
  if (holder) return;
  holder = new M;
  if (holder) build(holder);
}

template <class T>
void DestroyAndClear(T*& object) {
  delete object;
  // Clearing the pointer lets a repeated shut-down pass over it and a later start-up make the
  // object again.
  object = nullptr;
}

}  // namespace

IFactory::~IFactory() = default;

template <class K, class P, class D, class Cmp>
Factory<K, P, D, Cmp>::Factory() : prototypes(new Map) {}

template <class K, class P, class D, class Cmp>
Factory<K, P, D, Cmp>::~Factory() {
  if (!prototypes) return;
  // The map holds raw pointers and would not delete the boxes itself.
  for (auto& entry : *prototypes) delete entry.second;
  delete prototypes;
}

template <class K, class P, class D, class Cmp>
P* Factory<K, P, D, Cmp>::createByKey(const K& key) const {
  if (prototypes) {
    auto it = prototypes->find(key);
    // A null from CloneBox is passed on rather than replaced by a default box: BoxReader::makeBox
    // takes null as out of memory and throws.
    if (it != prototypes->end()) return CloneBox(it->second);
  }
  return new D(key);
}

template <class K, class P, class D, class Cmp>
void Factory<K, P, D, Cmp>::registerPrototype(P* prototype) {
  // Held from the first line so that each early return, and a throw from emplace, deletes the
  // prototype. emplace leaves an existing entry alone and reports false, so a duplicate is deleted
  // too; release comes only once the map has the pointer.
  std::unique_ptr<P> owned(prototype);
  K key{};
  if (!owned || !prototypes || !PrototypeKey(owned.get(), key)) return;
  if (prototypes->emplace(key, owned.get()).second) owned.release();
}

template <class K, class P, class D, class Cmp>
const P* Factory<K, P, D, Cmp>::prototype(const K& key) const {
  if (!prototypes) return nullptr;
  auto it = prototypes->find(key);
  return it == prototypes->end() ? nullptr : it->second;
}

template <class K, class P, class D, class Cmp>
size_t Factory<K, P, D, Cmp>::prototypeCount() const {
  return prototypes ? prototypes->size() : 0;
}

// The member definitions live in this source file, so each combination used elsewhere has to be
// instantiated here to link. A factory with a new key type needs a line here and a PrototypeKey
// overload.
template class Factory<FourCC, IBox, UnknownBox, FourCCCmp>;
template class Factory<GUID, IBox, UnknownGuidBox, GuidCmp>;
template class Factory<unsigned int, IBox, UnknownDataBox, std::less<unsigned int>>;

ReadMetaFactory::ReadMetaFactory() = default;
ReadMetaFactory::~ReadMetaFactory() = default;
uint64_t ReadMetaFactory::create(IBox** box, FourCC type, std::istream&) { return CreateByType(*this, box, type); }
void ReadMetaFactory::registerPrototypes() { RegisterMode(*this, kReadMeta); }

MetaFactory::MetaFactory() = default;
MetaFactory::~MetaFactory() = default;
uint64_t MetaFactory::create(IBox** box, FourCC type, std::istream&) { return CreateByType(*this, box, type); }
void MetaFactory::registerPrototypes() { RegisterMode(*this, kMeta); }

BoxFactory::BoxFactory() = default;
BoxFactory::~BoxFactory() = default;
uint64_t BoxFactory::create(IBox** box, FourCC type, std::istream&) { return CreateByType(*this, box, type); }
void BoxFactory::registerPrototypes() { RegisterMode(*this, kFile); }

ITunesReadFactory::ITunesReadFactory() = default;
ITunesReadFactory::~ITunesReadFactory() = default;
uint64_t ITunesReadFactory::create(IBox** box, FourCC type, std::istream&) { return CreateByType(*this, box, type); }
void ITunesReadFactory::registerPrototypes() {
  // Below an 'ilst', 'gnre' is the iTunes genre item, not the 3GPP asset box.
  registerPrototype(new ContainerBox<"covr"_fcc>);
  // The literal is split because a hex escape takes in every hex digit that follows: written as
  // one piece, the A of ART would become part of the escape.
  registerPrototype(new ContainerBox<"\xA9" "ART"_fcc>);
  registerPrototype(new ContainerBox<"aART"_fcc>);
  registerPrototype(new ContainerBox<"\xA9" "wrt"_fcc>);
  registerPrototype(new ContainerBox<"\xA9" "cmt"_fcc>);
  registerPrototype(new ContainerBox<"\xA9" "day"_fcc>);
  registerPrototype(new ContainerBox<"\xA9" "nam"_fcc>);
  registerPrototype(new ContainerBox<"\xA9" "alb"_fcc>);
  registerPrototype(new ContainerBox<"\xA9" "too"_fcc>);
  registerPrototype(new ContainerBox<"\xA9" "gen"_fcc>);
  registerPrototype(new ContainerBox<"gnre"_fcc>);
  registerPrototype(new ContainerBox<"\xA9" "cpy"_fcc>);
  registerPrototype(new ContainerBox<"\xA9" "des"_fcc>);
  registerPrototype(new ContainerBox<"keyw"_fcc>);
  registerPrototype(new ContainerBox<"trkn"_fcc>);
  registerPrototype(new ContainerBox<"----"_fcc>);
  registerPrototype(new TagBox<"mean"_fcc>);
  registerPrototype(new TagBox<"name"_fcc>);
}

GuidBoxFactory::GuidBoxFactory() = default;
GuidBoxFactory::~GuidBoxFactory() = default;
uint64_t GuidBoxFactory::create(IBox** box, FourCC type, std::istream& in) {
  if (type != "uuid"_fcc) {
    // Not a 'uuid' box: nothing to read, and no GUID to file it under.
    if (box) *box = new UnknownBox(type);
    return 0;
  }
  uint8_t b[16] = {};
  const uint64_t got = ReadPrefix(in, b, 16);
  GUID key;
  // Put together byte by byte, so the value does not depend on the host's byte order: 12 34 56 78
  // gives Data1 0x12345678. The prototypes' GUIDs have to be written in that form to be found.
  key.Data1 = BigEndian32(b);
  key.Data2 = uint16_t(b[4] << 8 | b[5]);
  key.Data3 = uint16_t(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) key.Data4[i] = b[8 + i];
  if (box) *box = createByKey(key);
  return got;
}
void GuidBoxFactory::registerPrototypes() {
  registerPrototype(new UserSpecificMetaData);
  registerPrototype(new MetaDataSampleData);
  registerPrototype(new MetaDataContainerBox);
  registerPrototype(new ID3v23MetaDataBox);
}

DataBoxFactory::DataBoxFactory() = default;
DataBoxFactory::~DataBoxFactory() = default;
uint64_t DataBoxFactory::create(IBox** box, FourCC type, std::istream& in) {
  uint8_t b[4] = {};
  // The bytes 00 00 00 15 give code 21 and a DataBox<21>; 01 00 00 15 give 0x01000015, which is
  // not filed, and so an UnknownDataBox.
  const uint64_t got = type == "data"_fcc ? ReadPrefix(in, b, 4) : 0;
  if (box) *box = createByKey(BigEndian32(b));
  return got;
}
void DataBoxFactory::registerPrototypes() {
  registerPrototype(new DataBox<0>);
  registerPrototype(new DataBox<1>);
  registerPrototype(new DataBox<2>);
  registerPrototype(new DataBox<3>);
  registerPrototype(new DataBox<13>);
  registerPrototype(new DataBox<14>);
  registerPrototype(new DataBox<21>);
  registerPrototype(new DataBox<22>);
  registerPrototype(new DataBox<23>);
  registerPrototype(new DataBox<24>);
  registerPrototype(new DataBox<27>);
}

ReadMetaFactory* GetReadMetaFactory() { return g_readMeta; }
MetaFactory* GetMetaFactory() { return g_meta; }
BoxFactory* GetBoxFactory() { return g_box; }
ITunesReadFactory* GetITunesReadFactory() { return g_itunesRead; }
GuidBoxFactory* GetGuidBoxFactory() { return g_guid; }
DataBoxFactory* GetDataBoxFactory() { return g_data; }
const ThreeGPPMetaIdMap* GetThreeGPPMetaIdMap() { return g_threeGPPMap; }
const ITunesMetaIdMap* GetITunesMetaIdMap() { return g_itunesMap; }
const CoverMimeTypeMap* GetCoverMimeTypeMap() { return g_coverMap; }

}  // namespace fileutil

void StartUpBoxFactories() {
  using namespace fileutil;
  StartFactory(g_readMeta);
  StartFactory(g_meta);
  StartFactory(g_box);
  StartFactory(g_guid);
  StartFactory(g_data);
  StartMap(g_threeGPPMap, buildThreeGPPMetaIdMap);
  StartMap(g_itunesMap, buildITunesMetaIdMap);
  StartMap(g_coverMap, buildCoverMimeTypeMap);
  StartFactory(g_itunesRead);
  // Started only when everything exists: a start-up that ran out of memory says so, and a later
  // one makes what is missing.
  g_started = g_readMeta && g_meta && g_box && g_guid && g_data && g_threeGPPMap && g_itunesMap && g_coverMap &&
              g_itunesRead;
}

void ShutDownBoxFactories() {
  using namespace fileutil;
  // Cleared before the first delete, so the flag does not stand while the set is partly gone.
  g_started = false;
  DestroyAndClear(g_coverMap);
  DestroyAndClear(g_itunesMap);
  DestroyAndClear(g_threeGPPMap);
  DestroyAndClear(g_data);
  DestroyAndClear(g_guid);
  DestroyAndClear(g_box);
  DestroyAndClear(g_meta);
  DestroyAndClear(g_readMeta);
  DestroyAndClear(g_itunesRead);
}

// False after a start-up that left any pointer null, although the getters already hand out the
// factories that were made.
bool AreBoxFactoriesStarted() { return fileutil::g_started; }
