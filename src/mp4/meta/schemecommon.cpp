/*
 * Pairs each track's media header with its audio sample entry to put a play length into the map,
 * and holds the small number and list helpers.
 */
#include "mp4/meta/schemecommon.h"

#include <algorithm>

#include "mp4/box/boxclasses.h"

namespace fileutil {

// Without this reset, a video track's header would pair with the next track's audio entry.
void TrackLengthCollector::enterTrack() {
  header_ = nullptr;
  audioSeen_ = false;
}

void TrackLengthCollector::audioEntry() {
  if (header_) {
    // Clearing the header afterwards keeps a second sample entry from adding the length again.
    take(header_);
    header_ = nullptr;
  } else {
    audioSeen_ = true;
  }
}

void TrackLengthCollector::mediaHeader(MediaHeaderBox* box) {
  if (audioSeen_) {
    take(box);
    audioSeen_ = false;
  } else {
    header_ = box;
  }
}

void TrackLengthCollector::take(MediaHeaderBox* box) {
  if (box->versionAndFlags >> 24 != 0 || box->timeScale == 0) return;
  // Widened before multiplying so that 32 bits cannot overflow: duration 441000 at time scale
  // 44100 gives 10000.
  map_->add("TLEN"_fcc, DecimalText(uint64_t(box->duration) * 1000 / box->timeScale));
}

uint32_t LeadingNumber(const std::u16string& text, uint32_t max) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  uint64_t value = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    any = true;
    // Checked per digit, so value cannot overflow however long the digit run; 300 with max 255
    // gives 0, not 255.
    if (value > max) return 0;
  }
  return any ? uint32_t(value) : 0;
}

uint32_t NumberAfterSlash(const std::u16string& text, uint32_t max) {
  const size_t slash = text.find(u'/');
  return slash == std::u16string::npos ? 0 : LeadingNumber(text.substr(slash + 1), max);
}

std::u16string DecimalText(uint64_t value) {
  std::u16string text;
  // Runs at least once, so 0 gives "0".
  do {
    text.insert(text.begin(), char16_t(u'0' + value % 10));
    value /= 10;
  } while (value);
  return text;
}

Boxes::iterator FindChild(Boxes& list, const IBox* child) { return std::find(list.begin(), list.end(), child); }

}  // namespace fileutil
