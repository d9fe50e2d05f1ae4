#include "mp4/box/esdsdescriptor.h"

#include "mp4/box/id3header.h"

namespace esds {

Descriptor::Descriptor(uint8_t tag) : tag_(tag) {}
Descriptor::~Descriptor() = default;

Descriptors::Descriptors() = default;
Descriptors::~Descriptors() {
  while (!empty()) {
    Descriptor* d = front();
    pop_front();
    delete d;
  }
}

ElementaryStreamDescriptor::ElementaryStreamDescriptor() : Descriptor(kTag) {}
ElementaryStreamDescriptor::~ElementaryStreamDescriptor() = default;
void ElementaryStreamDescriptor::addChild(Descriptor* child) {
  if (child) children.push_back(child);
}

InitialObjectDescriptor::InitialObjectDescriptor() : Descriptor(kTag) {}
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

}  // namespace esds

namespace id3meta {

Header::Header() = default;
Header::~Header() = default;

}  // namespace id3meta
