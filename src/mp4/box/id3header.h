// The ID3v2 tag an 'ID32' box owns. The ID3v2 codec derives its tag classes (one per version)
// from this base; the box deletes its tag through the virtual destructor.
#pragma once
#include "base/qkapi.h"

namespace id3meta {

class QK_API Header {
 public:
  Header();
  virtual ~Header();
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;
};

}  // namespace id3meta
