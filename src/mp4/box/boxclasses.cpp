/*
 * Builds and destroys the concrete box objects and gives them their entry point for visitors. A
 * visitor passed to accept is called back through the visit overload of that exact class, so code
 * such as BoxCloner needs no casts. Classes whose members free themselves take destructor and
 * accept from one macro; those with a raw owning pointer write the destructor by hand. The two
 * chunk offset tables also answer lookups and appends.
 */
#include "mp4/box/boxclasses.h"

#include "mp4/box/mp4bytes.h"
#include "mp4/box/mp4common.h"

namespace fileutil {

// Inside each class `this` has that class's own type, which is what selects the visit overload at
// compile time. An accept inherited from a base would pass the base type instead.
#define QK_BOX_ACCEPT(Class) \
  void Class::accept(IBoxVisitor& visitor) { visitor.visit(this); }
#define QK_BOX_BASICS(Class) \
  Class::~Class() = default; \
  QK_BOX_ACCEPT(Class)

FileTypeBox::FileTypeBox() = default;
QK_BOX_BASICS(FileTypeBox)
FreeBox::FreeBox() = default;
QK_BOX_BASICS(FreeBox)
MediaDataBox::MediaDataBox() = default;
QK_BOX_BASICS(MediaDataBox)

MovieHeaderBox::MovieHeaderBox() : creationTime(uint32_t(CurrentMp4Time())), modificationTime(creationTime) {}
QK_BOX_BASICS(MovieHeaderBox)

TrackHeaderBox::TrackHeaderBox() : creationTime(uint32_t(CurrentMp4Time())), modificationTime(creationTime) {
  // The field is inherited, so it cannot stand in the initializer list and is set once the base is
  // built. 7 is 1 + 2 + 4, three flag bits.
  versionAndFlags = 7;
}
QK_BOX_BASICS(TrackHeaderBox)

MediaHeaderBox::MediaHeaderBox()
    : creationTime(uint32_t(CurrentMp4Time())), modificationTime(creationTime), language(packLanguageCode(u"und")) {}
QK_BOX_BASICS(MediaHeaderBox)

SoundMediaInfoHeaderBox::SoundMediaInfoHeaderBox() = default;
QK_BOX_BASICS(SoundMediaInfoHeaderBox)
DataReferenceBox::DataReferenceBox() = default;
QK_BOX_BASICS(DataReferenceBox)
UrlBox::UrlBox() { versionAndFlags = 1; }
QK_BOX_BASICS(UrlBox)
SampleDescriptionBox::SampleDescriptionBox() = default;
QK_BOX_BASICS(SampleDescriptionBox)
Mpeg4AudioSampleEntry::Mpeg4AudioSampleEntry() = default;
QK_BOX_BASICS(Mpeg4AudioSampleEntry)
PNGSampleEntryBox::PNGSampleEntryBox() = default;
QK_BOX_BASICS(PNGSampleEntryBox)

ElementaryStreamDescriptorBox::ElementaryStreamDescriptorBox() = default;
// Deleting null does nothing, so a box without a parsed descriptor needs no test. The class
// forbids copying, which keeps two boxes from deleting one descriptor.
ElementaryStreamDescriptorBox::~ElementaryStreamDescriptorBox() { delete descriptor; }
QK_BOX_ACCEPT(ElementaryStreamDescriptorBox)
InitialObjectDescriptorBox::InitialObjectDescriptorBox() = default;
InitialObjectDescriptorBox::~InitialObjectDescriptorBox() { delete descriptor; }
QK_BOX_ACCEPT(InitialObjectDescriptorBox)

TimeToSampleBox::TimeToSampleBox() = default;
QK_BOX_BASICS(TimeToSampleBox)
SampleSizeBox::SampleSizeBox() = default;
QK_BOX_BASICS(SampleSizeBox)
SampleToChunkBox::SampleToChunkBox() = default;
QK_BOX_BASICS(SampleToChunkBox)

ChunkOffsetBox::ChunkOffsetBox() = default;
QK_BOX_BASICS(ChunkOffsetBox)
uint64_t ChunkOffsetBox::offset(uint32_t index) {
  // Indexes start at 0: with three entries, 2 is the last one accepted and 3 throws. The bound is
  // the vector's size, so a differing entryCount cannot lead to a read past the end.
  if (index >= entries.size()) throw kPositionOutOfBounds;
  return entries[index];
}
void ChunkOffsetBox::addOffset(uint64_t value) {
  entries.push_back(uint32_t(value));
  ++entryCount;
}

ChunkLargeOffsetBox::ChunkLargeOffsetBox() = default;
QK_BOX_BASICS(ChunkLargeOffsetBox)
uint64_t ChunkLargeOffsetBox::offset(uint32_t index) {
  if (index >= entries.size()) throw kPositionOutOfBounds;
  return entries[index];
}
void ChunkLargeOffsetBox::addOffset(uint64_t value) {
  // Kept at full width: 0x100000010 comes back from offset unchanged.
  entries.push_back(value);
  ++entryCount;
}

RecordingYearBox::RecordingYearBox() = default;
QK_BOX_BASICS(RecordingYearBox)
MetaBox::MetaBox() = default;
QK_BOX_BASICS(MetaBox)
ID3v2MetaBox::ID3v2MetaBox() = default;
ID3v2MetaBox::~ID3v2MetaBox() { delete tag; }
QK_BOX_ACCEPT(ID3v2MetaBox)
MediaHandlerReferenceBox::MediaHandlerReferenceBox() = default;
QK_BOX_BASICS(MediaHandlerReferenceBox)

MetaDataContainerBox::MetaDataContainerBox() : GuidBox(kMetaDataContainerGuid) {}
QK_BOX_BASICS(MetaDataContainerBox)
ID3v23MetaDataBox::ID3v23MetaDataBox() : GuidBox(kID3v23MetaDataGuid) {}
QK_BOX_BASICS(ID3v23MetaDataBox)
UnknownGuidBox::UnknownGuidBox() = default;
// Takes the extended type from the caller, where the other 'uuid' classes pass a fixed constant.
UnknownGuidBox::UnknownGuidBox(const GUID& type) : GuidBox(type) {}
QK_BOX_BASICS(UnknownGuidBox)
UserSpecificMetaData::UserSpecificMetaData() : GuidBox(kUserSpecificMetaDataGuid) {}
QK_BOX_BASICS(UserSpecificMetaData)
MetaDataSampleData::MetaDataSampleData() : GuidBox(kMetaDataSampleDataGuid) {}
QK_BOX_BASICS(MetaDataSampleData)

MetaDataSampleManagerHeaderBox::MetaDataSampleManagerHeaderBox() = default;
QK_BOX_BASICS(MetaDataSampleManagerHeaderBox)
MetaTypeDefinitionBox::MetaTypeDefinitionBox() = default;
QK_BOX_BASICS(MetaTypeDefinitionBox)
MetaDataBox::MetaDataBox() = default;
QK_BOX_BASICS(MetaDataBox)
MetaDataSampleTableBox::MetaDataSampleTableBox() = default;
QK_BOX_BASICS(MetaDataSampleTableBox)

#undef QK_BOX_BASICS
#undef QK_BOX_ACCEPT

}  // namespace fileutil
