// Counting a test program's heap allocations: malloc and its relatives are forwarded to the C
// library's own through a counter (alloc_count.cpp, the library qk_test_alloc_count, which a
// program that counts links). A sanitizer build keeps its run-time's allocator and counts nothing.
#pragma once

namespace qktest {

bool AllocCounting();          // whether this build counts at all
void CountAllAllocs(bool on);  // counting every thread's allocations on or off
void ResetAllAllocs();
long AllAllocs();              // what every thread allocated while counting was on
void CountOwnAllocs(bool on);  // counting the calling thread's allocations on or off
long OwnAllocs();              // what the calling thread allocated while it counted

}  // namespace qktest
