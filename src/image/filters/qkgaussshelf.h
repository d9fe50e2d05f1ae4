// The shelf of memory blocks that the Gaussian keeps between calls (qkdibgaussian.cpp): which
// block a call takes and which blocks go, or lose their pages, when one comes back. Bookkeeping
// only; the caller maps, marks and unmaps, and holds a lock around every use. Internal to the
// filters; the tests reach it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qk::gaussshelf {

struct Block {
  void* base;
  size_t length;
  bool resident;   // its pages are left in place (else marked free for the system to take back)
  uint64_t given;  // when it came back (the count of blocks given back before it)
};

class Shelf {
 public:
  // Room for the two blocks of each of eight calls at once (a host blurring bands on its threads).
  static constexpr int kPlaces = 16;

  // At most keepBytes on the shelf, of which at most residentBytes keep their pages.
  constexpr Shelf(size_t keepBytes, size_t residentBytes) : keepBytes_(keepBytes), residentBytes_(residentBytes) {}

  // The smallest block of at least length bytes and at most twice that, off the shelf; base null
  // when there is none. A block kept from a larger image stays for calls of its own size (a host
  // that blurred whole frames and now blurs them in bands on its threads would otherwise hand the
  // whole frame's block to one band at every call, and push the other bands' blocks out of the
  // resident total), and goes once it is the one given back longest ago.
  Block Take(size_t length);

  // Puts a block back with its pages in place. To make room (places and keepBytes), the blocks
  // given back longest ago leave the shelf into gone (at most kPlaces; the caller unmaps them);
  // beyond residentBytes the resident blocks given back longest ago lose their pages: they go into
  // freed (at most kPlaces) and stay on the shelf, so the caller marks them free before another
  // call can take them. A block beyond keepBytes goes straight into gone.
  void Give(void* base, size_t length, Block* gone, int* goneCount, Block* freed, int* freedCount);

  // Every block on the shelf into gone (at most kPlaces); the shelf is empty after.
  void Clear(Block* gone, int* goneCount);

 private:
  Block* Oldest(bool residentOnly);

  size_t keepBytes_, residentBytes_;
  Block places_[kPlaces] = {};
  uint64_t given_ = 0;
};

}  // namespace qk::gaussshelf
