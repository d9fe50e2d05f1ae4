/*
 * Builds, owns and dispatches the MPEG-4 descriptors of a tree, and makes new ones by tag. A
 * parent owns its children through a Descriptors list or a plain pointer, so deleting the top
 * descriptor frees the whole tree. Visitors reach the concrete class through accept. The factory
 * keeps one prototype per tag in a global map and clones it on request; start-up fills that map
 * and shut-down frees it.
 */
#include "mp4/box/esdsdescriptor.h"

#include <map>


namespace esds {

Descriptor::Descriptor(uint8_t tag) : tag_(tag) {}
Descriptor::~Descriptor() = default;

Descriptors::Descriptors() = default;
Descriptors::~Descriptors() {
  // Each pointer leaves the list before its descriptor is deleted, so the list never holds a
  // dangling one. A child with its own list repeats this one level down.
  while (!empty()) {
    Descriptor* d = front();
    pop_front();
    delete d;
  }
}

OutOfBytes::~OutOfBytes() = default;

// Gives a class with a fixed kTag its constructor, accept and clone. The accept body has to be
// expanded per class: there `this` has the concrete type, which selects the matching visit
// overload. clone ignores the fields of the object it is called on.
#define QK_DESCRIPTOR_BASICS(Class)                                         \
  Class::Class() : Descriptor(kTag) {}                                      \
  void Class::accept(IDescriptorVisitor* visitor) { visitor->visit(this); } \
  Descriptor* Class::clone() const { return new Class; }

QK_DESCRIPTOR_BASICS(ElementaryStreamDescriptor)
ElementaryStreamDescriptor::~ElementaryStreamDescriptor() = default;
void ElementaryStreamDescriptor::addChild(Descriptor* child) {
  if (child) children.push_back(child);
}
// Visits direct children only; going deeper is up to the visitor, which calls this again from its
// own visit.
void ElementaryStreamDescriptor::acceptChildren(IDescriptorVisitor* visitor) {
  for (Descriptor* child : children) child->accept(visitor);
}
void ElementaryStreamDescriptor::init(uint32_t objectTypeIndication, uint32_t streamType, uint32_t bufferSizeDB,
                                      uint32_t maxBitrate, uint32_t avgBitrate, uint32_t,
                                      const std::vector<char>& decoderSpecificInfo) {
  auto* config = new DecoderConfigDescriptor;
  // The casts keep the low byte: 0x140 is stored as 0x40.
  config->objectTypeIndication = uint8_t(objectTypeIndication);
  config->streamType = uint8_t(streamType);
  config->upStream = false;
  config->reserved = true;
  // The field has 24 bits on file, so 0x01000600 becomes 0x000600.
  config->bufferSizeDB = bufferSizeDB & 0xFFFFFF;
  config->maxBitrate = maxBitrate;
  config->avgBitrate = avgBitrate;
  // Held by pointer and not in a child list; the configuration's destructor deletes it.
  config->decoderSpecificInfo = new DecoderSpecificInfo;
  config->decoderSpecificInfo->payload = decoderSpecificInfo;
  // From here the ES descriptor owns the configuration. It is appended before the SL
  // configuration, and list order is the order in which acceptChildren visits them.
  addChild(config);
  auto* sl = new SLConfigDescriptor;
  sl->predefined = 2;
  sl->useTimeStampsFlag = true;
  addChild(sl);
}

QK_DESCRIPTOR_BASICS(DecoderConfigDescriptor)
DecoderConfigDescriptor::~DecoderConfigDescriptor() { delete decoderSpecificInfo; }

QK_DESCRIPTOR_BASICS(DecoderSpecificInfo)
DecoderSpecificInfo::~DecoderSpecificInfo() = default;

QK_DESCRIPTOR_BASICS(SLConfigDescriptor)
SLConfigDescriptor::~SLConfigDescriptor() = default;

QK_DESCRIPTOR_BASICS(InitialObjectDescriptor)
InitialObjectDescriptor::~InitialObjectDescriptor() = default;
void InitialObjectDescriptor::setProfileLevelIndications(uint8_t od, uint8_t scene, uint8_t audio, uint8_t visual,
                                                         uint8_t graphics) {
  odProfileLevel = od;
  sceneProfileLevel = scene;
  audioProfileLevel = audio;
  visualProfileLevel = visual;
  graphicsProfileLevel = graphics;
}
void InitialObjectDescriptor::addChild(Descriptor* child) {
  if (child) children.push_back(child);
}

QK_DESCRIPTOR_BASICS(TrackIdDescriptor)
TrackIdDescriptor::~TrackIdDescriptor() = default;

// Written by hand because the tag is known only at run time, so clone has to pass it on.
UnknownDescriptor::UnknownDescriptor(uint8_t tag) : Descriptor(tag) {}
UnknownDescriptor::~UnknownDescriptor() = default;
void UnknownDescriptor::accept(IDescriptorVisitor* visitor) { visitor->visit(this); }
Descriptor* UnknownDescriptor::clone() const { return new UnknownDescriptor(tag()); }

#undef QK_DESCRIPTOR_BASICS

}  // namespace esds

namespace fileutil {

// Protected in the header, so an object cannot be deleted through this interface, only through its
// descriptor class or Descriptor.
ISetElementaryStreamInfo::~ISetElementaryStreamInfo() = default;
ISetInitialObjectDescriptor::~ISetInitialObjectDescriptor() = default;

}  // namespace fileutil

namespace esds {

IDescriptorVisitor::~IDescriptorVisitor() = default;

}  // namespace esds

namespace {

using PrototypeMap = std::map<uint8_t, esds::Descriptor*>;
// Null means not started; start-up, shut-down and creation all test it.
PrototypeMap* g_prototypes = nullptr;

}  // namespace

void RegisterDescriptorPrototype(esds::Descriptor* prototype) {
  if (!prototype) return;
  if (!g_prototypes) g_prototypes = new PrototypeMap;
  // emplace leaves an existing entry alone and reports false. The rejected prototype is deleted
  // here, so the caller must not use its pointer after the call in either case.
  if (!g_prototypes->emplace(prototype->tag(), prototype).second) delete prototype;
}

void StartUpDescriptorFactory() {
  // A map made by an earlier registration also ends start-up here, so additional prototypes are
  // registered after it.
  if (g_prototypes) return;
  g_prototypes = new PrototypeMap;
  RegisterDescriptorPrototype(new esds::ElementaryStreamDescriptor);
  RegisterDescriptorPrototype(new esds::DecoderConfigDescriptor);
  RegisterDescriptorPrototype(new esds::DecoderSpecificInfo);
  RegisterDescriptorPrototype(new esds::SLConfigDescriptor);
  RegisterDescriptorPrototype(new esds::InitialObjectDescriptor);
}

void ShutDownDescriptorFactory() {
  if (!g_prototypes) return;
  for (auto& [tag, prototype] : *g_prototypes) delete prototype;
  delete g_prototypes;
  // Lets a later start-up build a fresh map; until then CreateDescriptor makes unknown descriptors
  // for every tag.
  g_prototypes = nullptr;
}

esds::Descriptor* CreateDescriptor(uint8_t tag) {
  if (g_prototypes) {
    auto it = g_prototypes->find(tag);
    // The prototype stays in the map and the caller gets a separate object, which therefore
    // outlives shut-down.
    if (it != g_prototypes->end()) return it->second->clone();
  }
  return new esds::UnknownDescriptor(tag);
}
