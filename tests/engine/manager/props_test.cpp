// The mixer configuration record read from a stream: both forms, a short record, the position.
#include <cstring>

#include "manager_fixture.h"

namespace {

// Gives a stream holding extraBytes filler bytes of 0x11 and then the words, positioned on the
// first word. The stream owns the memory block, so the caller's Release frees both.
IStream* StreamOf(const std::vector<DWORD>& words, size_t extraBytes = 0) {
  const size_t size = words.size() * 4 + extraBytes;
  // A movable block of zero bytes cannot be locked, so the empty case still allocates one byte.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size ? size : 1);
  BYTE* p = static_cast<BYTE*>(GlobalLock(block));
  memset(p, 0x11, size);
  if (!words.empty()) memcpy(p + extraBytes, words.data(), words.size() * 4);
  GlobalUnlock(block);
  IStream* s = nullptr;
  CreateStreamOnHGlobal(block, TRUE, &s);
  // The block may be larger than asked for, and the stream takes its length from the block.
  // Setting the exact size makes the short records end where their case says.
  ULARGE_INTEGER n{};
  n.QuadPart = size;
  s->SetSize(n);
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(extraBytes);
  s->Seek(at, STREAM_SEEK_SET, nullptr);
  return s;
}

std::vector<DWORD> Words(const _tmixerprops& p) {
  return {p.dwWord1, p.dwWord2, p.dwWord3, p.dwWord4, p.dwWord5, p.dwWord6, p.dwWord7, p.dwWord8, p.dwWord9};
}

}  // namespace

TEST(MixerProps, BothFormsShortRecordsAndTheStreamPosition) {
  struct Case {
    const char* what;
    std::vector<DWORD> stream;
    size_t skip;  // bytes before the record
    HRESULT result;
    std::vector<DWORD> words;  // expected when read
    // A success stops right behind the record: 6 skipped bytes and 8 words give 38. A failure has
    // used up what was there: the version word and 20 bytes give 24.
    ULONGLONG end;             // stream position afterwards
  };
  const std::vector<DWORD> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Case cases[] = {
      {"version 4096", {4096, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, S_OK, nine, 40},
      {"older form: no word 4", {1, 2, 3, 5, 6, 7, 8, 9}, 0, S_OK, {1, 2, 3, 0, 5, 6, 7, 8, 9}, 32},
      {"read from the stream's position", {1, 2, 3, 5, 6, 7, 8, 9}, 6, S_OK, {1, 2, 3, 0, 5, 6, 7, 8, 9}, 38},
      // An older record whose first word is 4096 is taken for the new form and needs 36 more bytes.
      {"older record starting with 4096", {4096, 2, 3, 5, 6, 7, 8, 9}, 0, QK_E_FILEREAD, {}, 32},
      {"20 bytes after the version word", {4096, 1, 2, 3, 4, 5}, 0, QK_E_FILEREAD, {}, 24},
      {"short older record", {1, 2, 3}, 0, QK_E_FILEREAD, {}, 12},
      {"empty stream", {}, 0, QK_E_FILEREAD, {}, 0},
  };
  for (const Case& c : cases) {
    IStream* s = StreamOf(c.stream, c.skip);
    _tmixerprops p;
    // The pattern shows which bytes Create wrote, including the 0 it stores for the absent word 4.
    memset(&p, 0xEE, sizeof p);
    const _tmixerprops before = p;
    EXPECT_EQ(_tmixerprops::Create(s, 0, &p), c.result) << c.what;
    if (c.result == S_OK) {
      EXPECT_EQ(Words(p), c.words) << c.what;
      EXPECT_EQ(p.abField2[0], 0xEE) << c.what << ": the other fields stay";
    } else {
      EXPECT_EQ(memcmp(&p, &before, sizeof p), 0) << c.what << ": the record was written";
    }
    // Moving by zero from the current position only reports it.
    LARGE_INTEGER zero{};
    ULARGE_INTEGER at{};
    s->Seek(zero, STREAM_SEEK_CUR, &at);
    EXPECT_EQ(at.QuadPart, c.end) << c.what;
    // Persist has to succeed even when the failed read left nothing but the pattern in the record.
    EXPECT_EQ(p.Persist(s, 0), S_OK);
    s->Release();
  }
  EXPECT_EQ(_tmixerprops::Create(nullptr, 0, nullptr), E_POINTER);
}
