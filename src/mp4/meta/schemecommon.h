// What the scheme visitors share: the play length of audio tracks (TLEN) and the numbers at the
// start of texts (track numbers, years).
#pragma once
#include <cstdint>
#include <string>

#include "mp4/box/boxbase.h"
#include "mp4/meta/metamap.h"

namespace fileutil {

class MediaHeaderBox;

// TLEN, in milliseconds, of each audio track: its sample entry ('mp4a') is paired with the media
// header ('mdhd') of the same track, whichever of the two comes first. The visitor calls
// enterTrack when a 'trak' begins and when it ends; a track without both gives nothing, and so
// does a media header of version 1 (64-bit times) or with time scale 0.
class TrackLengthCollector {
 public:
  explicit TrackLengthCollector(MetaMap* map) : map_(map) {}
  void enterTrack();
  void audioEntry();
  void mediaHeader(MediaHeaderBox* box);

 private:
  void take(MediaHeaderBox* box);

  MetaMap* map_;
  MediaHeaderBox* header_ = nullptr;
  bool audioSeen_ = false;
};

// The unsigned decimal number at the start of the text, after white space ("3/12" gives 3,
// "2009-05-01" gives 2009); 0 when the text does not start with a digit or the number exceeds
// max.
uint32_t LeadingNumber(const std::u16string& text, uint32_t max);
// The number after the first '/' ("3/12" gives 12), with LeadingNumber's rules; 0 without '/'.
uint32_t NumberAfterSlash(const std::u16string& text, uint32_t max);
// Decimal text of an unsigned number.
std::u16string DecimalText(uint64_t value);
// The container's position of the child, or the list's end.
Boxes::iterator FindChild(Boxes& list, const IBox* child);
// Appends a new box to the list; the list owns it from then on (also when appending fails, in
// which case it is destroyed and the failure thrown).
template <class T>
T* AppendNewBox(Boxes& list) {
  T* box = new T;
  try {
    list.push_back(box);
  } catch (...) {
    delete box;
    throw;
  }
  return box;
}

}  // namespace fileutil
