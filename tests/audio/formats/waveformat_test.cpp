// The format descriptor: building it from Windows records, writing it back in each layout,
// copying and comparing it; the functions on Windows records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/formats/qkwaveformat.h"
#include "platform/qkwin.h"

namespace {

// A descriptor with room for extra bytes.
struct Desc {
  // The extra bytes of a descriptor follow its fixed 32 bytes, so tests that use them need storage
  // larger than the structure.
  alignas(4) BYTE bytes[1200];
  // Bytes still 0xCC after a call were not written, which is how the tests find where a write
  // stopped.
  Desc() { std::memset(bytes, 0xCC, sizeof bytes); }
  _qkwaveformat* operator->() { return reinterpret_cast<_qkwaveformat*>(bytes); }
  _qkwaveformat& operator*() { return *reinterpret_cast<_qkwaveformat*>(bytes); }
};

// A Windows record with room for extra bytes.
struct Rec {
  // A plain record takes 18 bytes and an extensible one 40; extra bytes follow the plain head at
  // offset 18.
  alignas(4) BYTE bytes[200];
  Rec() { std::memset(bytes, 0xCC, sizeof bytes); }
  WAVEFORMATEX* wfx() { return reinterpret_cast<WAVEFORMATEX*>(bytes); }
  WAVEFORMATEXTENSIBLE* ext() { return reinterpret_cast<WAVEFORMATEXTENSIBLE*>(bytes); }
};

WAVEFORMATEX Pcm(WORD bits, WORD channels, DWORD rate = 48000) {
  WAVEFORMATEX w;
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = channels;
  w.nSamplesPerSec = rate;
  w.wBitsPerSample = bits;
  // Divides before multiplying, so sizes that are not whole bytes come out short: 4 bits give 0.
  // Callers with such sizes set the block align themselves.
  w.nBlockAlign = WORD(bits / 8 * channels);
  w.nAvgBytesPerSec = w.nBlockAlign * rate;
  w.cbSize = 0;
  return w;
}

// A valid count of 0 stands for all the bits of the container. The rate is fixed at 48000, the
// same as the default of Pcm, so records from the two can be compared.
WAVEFORMATEXTENSIBLE ExtFormat(WORD bits, WORD channels, DWORD mask, const GUID& sub, WORD valid = 0) {
  WAVEFORMATEXTENSIBLE e;
  _qkwaveformat::FillWfExt(&e, 48000, bits, channels, valid ? valid : bits, mask, sub);
  return e;
}

// A compressed plain record: tag 2 with n extra bytes 1, 2, 3 ...
Rec Compressed(WORD n) {
  // n must stay within 182, the room left after the 18-byte head. Bytes past the extra ones keep
  // the 0xCC fill.
  Rec r;
  WAVEFORMATEX* w = r.wfx();
  *w = Pcm(4, 2);
  // The fields that follow replace what Pcm derived: 4 / 8 is 0 in integers, so its block align
  // and rate of bytes would both be 0.
  w->wFormatTag = WAVE_FORMAT_ADPCM;
  w->nBlockAlign = 2048;
  w->nAvgBytesPerSec = 22000;
  w->cbSize = n;
  for (WORD i = 0; i < n; ++i) r.bytes[18 + i] = BYTE(i + 1);
  return r;
}

}  // namespace

TEST(WaveFormat, PlainPcm) {
  const WAVEFORMATEX pcm = Pcm(16, 2);
  Desc d;
  // The room of 64 is a limit, not the result: a PCM record has no extra bytes, so dwSize below is
  // 32.
  d->Init(64, pcm);
  EXPECT_EQ(d->sampleType, QKSAMPLETYPE_S16);
  EXPECT_EQ(d->dwChannelMask, 0u);
  EXPECT_EQ(d->dwFlags, 0u);
  EXPECT_EQ(d->dwSize, 32u);
  EXPECT_EQ(d->nBlockAlign, 4);
  EXPECT_EQ(d->FormatTag(), 1);
  EXPECT_EQ(d->BitsPerSample(), 16);
  EXPECT_EQ(d->BytesPerSample(), 2);
  EXPECT_FALSE(d->IsCompressed());
  // With mask 0 the automatic choice writes the plain layout even when 40 or 100 bytes are free.
  for (DWORD size : {18u, 40u, 100u}) {
    Rec r;
    EXPECT_EQ(QkAudio_GeneralCopyWfx(r.wfx(), size, *d, QKWFCOPY_AUTO), r.wfx());
    EXPECT_EQ(std::memcmp(r.bytes, &pcm, 18), 0) << size;
    EXPECT_EQ(r.bytes[18], 0xCC) << "nothing past the plain record";
  }
}

TEST(WaveFormat, PcmRepairs) {
  WAVEFORMATEX w20 = Pcm(24, 2);
  w20.wBitsPerSample = 20;
  // 2 * 20 / 8 = 5, a packed size. Samples take whole bytes, so Init must arrive at 2 * 3 = 6.
  w20.nBlockAlign = 5;
  Desc d;
  d->Init(32, w20);
  EXPECT_EQ(d->sampleType, QKSAMPLETYPE_S24);
  EXPECT_EQ(d->nBlockAlign, 6);
  Rec r;
  QkAudio_GeneralCopyWfx(r.wfx(), 18, *d, QKWFCOPY_AUTO);
  // The rate of bytes matches because w20 was built by Pcm(24, 2) and kept its 288000, which Init
  // passes through.
  EXPECT_EQ(std::memcmp(r.bytes, &(const WAVEFORMATEX&)Pcm(24, 2), 18), 0) << "written back as 24-bit PCM";

  WAVEFORMATEX bad = Pcm(16, 2);
  bad.nBlockAlign = 5;
  bad.nAvgBytesPerSec = 12345;
  d->Init(32, bad);
  EXPECT_EQ(d->nBlockAlign, 4);
  EXPECT_EQ(d->nAvgBytesPerSec, 12345u) << "the rate of bytes stays as read";

  // A PCM block align must be channels times the bits rounded up to whole bytes; if not, it is
  // mended, as 6 * 3 = 18 replaces 16. 20 bits become 24 even when the block align is right, while
  // 12 and 6 bits keep their count. Tags 3, 2 and 0xFFFE are left alone, wrong block align
  // included.
  struct Fix {
    WORD tag, channels, bits, align;
    int changed;
    WORD bitsAfter, alignAfter;
  } fixes[] = {{1, 2, 20, 6, 1, 24, 6}, {1, 2, 20, 5, 1, 24, 6}, {1, 2, 16, 5, 1, 16, 4},
               {1, 2, 16, 4, 0, 16, 4}, {3, 2, 32, 5, 0, 32, 5}, {2, 2, 20, 1, 0, 20, 1},
               {0xFFFE, 2, 20, 1, 0, 20, 1}, {1, 6, 24, 16, 1, 24, 18},
               // Samples occupy whole bytes: a valid 12-bit header stays, a short one is mended.
               {1, 1, 12, 2, 0, 12, 2}, {1, 1, 12, 1, 1, 12, 2}, {1, 2, 12, 4, 0, 12, 4}, {1, 2, 6, 2, 0, 6, 2}};
  for (const Fix& f : fixes) {
    WAVEFORMATEX w = Pcm(16, f.channels);
    w.wFormatTag = f.tag;
    w.wBitsPerSample = f.bits;
    w.nBlockAlign = f.align;
    // An impossible rate of bytes, there to show that the repair does not recompute it.
    w.nAvgBytesPerSec = 7;
    EXPECT_EQ(QkAudio_FixBadWfx(&w), f.changed) << f.tag << "/" << f.channels << "/" << f.bits << "/" << f.align;
    EXPECT_EQ(w.wBitsPerSample, f.bitsAfter);
    EXPECT_EQ(w.nBlockAlign, f.alignAfter);
    EXPECT_EQ(w.nAvgBytesPerSec, 7u);
  }
}

TEST(WaveFormat, ExtensibleFivePointOne) {
  const WAVEFORMATEXTENSIBLE e = ExtFormat(24, 6, 0x3F, KSDATAFORMAT_SUBTYPE_PCM);
  Desc d;
  d->Init(32, e.Format);
  EXPECT_EQ(d->sampleType, QKSAMPLETYPE_S24);
  EXPECT_EQ(d->dwFlags, QKWF_EXTENSIBLE);
  EXPECT_EQ(d->dwChannelMask, 0x3Fu);
  // A descriptor can be compared directly with a Windows record, and here the extensible source
  // must match what was built from it.
  EXPECT_TRUE(*d == e.Format);

  // The extensible layout needs room for 40 bytes; with 39 or 18 the plain one is written instead.
  // QKWFCOPY_WAVEFORMATEX stays plain even with room, and a choice with no name here, 7, comes out
  // extensible.
  struct Out {
    QKWAVEFORMAT_COPY_DEST choice;
    DWORD size;
    bool extensible;
  } outs[] = {{QKWFCOPY_AUTO, 40, true},   {QKWFCOPY_AUTO, 18, false},       {QKWFCOPY_WAVEFORMATEX, 40, false},
              {QKWFCOPY_MINIMAL, 40, true}, {QKWFCOPY_MINIMAL, 39, false},    {QKWFCOPY_MULTICHANNEL, 40, true},
              {QKWFCOPY_EXTENSIBLE, 40, true}, {QKWAVEFORMAT_COPY_DEST(7), 40, true}};
  for (const Out& o : outs) {
    Rec r;
    QkAudio_GeneralCopyWfx(r.wfx(), o.size, *d, o.choice);
    if (o.extensible) {
      EXPECT_EQ(std::memcmp(r.bytes, &e, 40), 0) << "choice " << o.choice << ", " << o.size << " bytes";
    } else {
      // The plain layout has no place for the mask or the sub-format, so the result equals an
      // ordinary six-channel PCM record.
      WAVEFORMATEX plain = Pcm(24, 6);
      EXPECT_EQ(std::memcmp(r.bytes, &plain, 18), 0) << "choice " << o.choice << ", " << o.size << " bytes";
      EXPECT_EQ(r.bytes[18], 0xCC);
    }
  }
}

TEST(WaveFormat, ChannelMasks) {
  Desc d;
  // The arguments are rate, type, channels, mask and size. Mask 0 means that none was given.
  d->Init(44100, QKSAMPLETYPE_S16, 2, 0, 32);
  Rec r;
  QkAudio_GeneralCopyWfx(r.wfx(), 40, *d, QKWFCOPY_EXTENSIBLE);
  EXPECT_EQ(r.wfx()->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(r.ext()->dwChannelMask, 3u) << "a mask of 0 is written as the default";
  EXPECT_EQ(r.ext()->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);

  Rec flex;
  // 0x7 has three bits for two channels, so it is replaced by the default 3, but the record still
  // becomes extensible. An exact 0x3 in the next call does not.
  QkAudio_InitWfxFlex(flex.wfx(), 1, 44100, 16, 2, 0x7, 40);
  EXPECT_EQ(flex.wfx()->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(flex.ext()->dwChannelMask, 3u) << "more mask bits than channels: the default";
  QkAudio_InitWfxFlex(flex.wfx(), 1, 44100, 16, 2, 0x3, 40);
  EXPECT_EQ(flex.wfx()->wFormatTag, WAVE_FORMAT_PCM) << "the default mask of a stereo format stays plain";
  // 0x5 has the right number of bits and differs from the default, so it would call for the
  // extensible layout; one byte of missing room keeps the record plain.
  QkAudio_InitWfxFlex(flex.wfx(), 1, 44100, 16, 2, 0x5, 39);
  EXPECT_EQ(flex.wfx()->wFormatTag, WAVE_FORMAT_PCM) << "no room for the extensible record";

  EXPECT_EQ(_qkwaveformat::DefaultChannelMask(0), 0u);
  // The default mask is the lowest n bits: (1 << 6) - 1 = 0x3F.
  EXPECT_EQ(_qkwaveformat::DefaultChannelMask(6), 0x3Fu);
  EXPECT_EQ(_qkwaveformat::DefaultChannelMask(31), 0x7FFFFFFFu);
  // A case of its own: shifting a 32-bit value by 32 is undefined in C++, so the formula for
  // smaller counts cannot be used.
  EXPECT_EQ(_qkwaveformat::DefaultChannelMask(32), 0xFFFFFFFFu);
  d->Init(44100, QKSAMPLETYPE_S16, 6, 0, 32);
  // The stored mask is still 0; the effective one is worked out from the channel count.
  EXPECT_EQ(d->EffectiveChannelMask(), 0x3Fu);
  EXPECT_TRUE(d->HasDefaultChannelMask());
  // Six bits for six channels, but not the lowest six, so the mask counts as non-default although
  // its bit count fits.
  d->dwChannelMask = 0x60F;
  EXPECT_FALSE(d->HasDefaultChannelMask());
  EXPECT_FALSE(d->IsDefaultChannelMaskFor(6));
}

TEST(WaveFormat, TwentyFourInThirtyTwo) {
  const WAVEFORMATEXTENSIBLE e = ExtFormat(32, 2, 3, KSDATAFORMAT_SUBTYPE_PCM, 24);
  Desc d;
  d->Init(32, e.Format);
  EXPECT_EQ(d->sampleType, QKSAMPLETYPE_S24IN32);
  Rec r;
  QkAudio_GeneralCopyWfx(r.wfx(), 40, *d, QKWFCOPY_EXTENSIBLE);
  // The type is not written back the way it was read. It goes out as private tag 0xFE00 with 32
  // valid bits, not as PCM with 24, so this record does not return byte for byte. Reading tag
  // 0xFE00 with 32 bits gives the same sample type again.
  EXPECT_EQ(r.ext()->SubFormat, QkAudio_SubFormatOfTag(0xFE00));
  EXPECT_EQ(r.ext()->Samples.wValidBitsPerSample, 32);
  EXPECT_EQ(r.wfx()->nBlockAlign, 8);
}

TEST(WaveFormat, CompressedRecordsKeepTheirExtraBytes) {
  Rec src = Compressed(32);
  // Extra bytes start at offset 34, so room for 40 keeps 40 - 34 = 6 and room for 34 keeps none.
  // dwSize is 32 plus the count, 38 for those 6, and so ends two bytes before the stored data
  // does. Room below 32 is treated as 32.
  struct Size {
    DWORD room, extra, sizeField;
  } sizes[] = {{128, 32, 64}, {40, 6, 38}, {34, 0, 32}, {32, 0, 32}, {16, 0, 32}};
  for (const Size& s : sizes) {
    Desc d;
    d->Init(s.room, *src.wfx());
    EXPECT_EQ(d->dwFlags, QKWF_NOSAMPLETYPE);
    EXPECT_EQ(d->sampleType, QKSAMPLETYPE_NONE);
    EXPECT_EQ(d->wFormatTag, WAVE_FORMAT_ADPCM);
    EXPECT_EQ(d->wBitsPerSample, 4);
    EXPECT_EQ(d->nBlockAlign, 2048);
    EXPECT_EQ(d->ExtraCount(), s.extra) << s.room;
    EXPECT_EQ(d->dwSize, s.sizeField) << s.room;
    if (s.extra) {
      EXPECT_EQ(std::memcmp(d->ExtraBytes(), src.bytes + 18, s.extra), 0);
    }
    // The fixed part is written even when the given room is 16, so the first untouched byte is at
    // 32 or later.
    EXPECT_EQ(d.bytes[std::max<DWORD>(s.room, 32)], 0xCC) << "nothing past the given size";
    EXPECT_TRUE(d->IsCompressed());
    EXPECT_EQ(d->FormatTag(), WAVE_FORMAT_ADPCM);
  }
  // Round trip: the same record comes back, extra bytes and all.
  Rec back;
  // The copy returns its destination, which is compared in the same call: 18 bytes of head and 32
  // extra.
  EXPECT_EQ(std::memcmp(QkAudio_CopyWfx(back.wfx(), 200, src.wfx(), QKWFCOPY_AUTO), src.bytes, 18 + 32), 0);
  // A destination with room for part of the extra bytes gets that part.
  Rec part;
  // 30 - 18 = 12 bytes are left for the extra part, and cbSize is lowered to match.
  QkAudio_CopyWfx(part.wfx(), 30, src.wfx(), QKWFCOPY_AUTO);
  EXPECT_EQ(part.wfx()->cbSize, 12);
  EXPECT_EQ(std::memcmp(part.bytes + 18, src.bytes + 18, 12), 0);
  EXPECT_EQ(part.bytes[30], 0xCC);
  // With a non-default mask and room, the extensible layout carries the kept tag.
  Desc d;
  d->Init(128, *src.wfx());
  d->dwChannelMask = 0x5;
  Rec ext;
  // For a record without a sample type even this choice goes extensible when the mask calls for
  // it. A typed one stays plain, as the last case in AllocatedRecords shows.
  QkAudio_GeneralCopyWfx(ext.wfx(), 40 + 32, *d, QKWFCOPY_WAVEFORMATEX);
  EXPECT_EQ(ext.wfx()->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(ext.ext()->SubFormat, QkAudio_SubFormatOfTag(WAVE_FORMAT_ADPCM));
  EXPECT_EQ(ext.ext()->dwChannelMask, 5u);
  // 22 bytes of extensible part plus the 32 extra bytes, which now start at offset 40 and not 18.
  EXPECT_EQ(ext.wfx()->cbSize, 22 + 32);
  EXPECT_EQ(std::memcmp(ext.bytes + 40, src.bytes + 18, 32), 0);
  Desc again;
  again->Init(128, *ext.wfx());
  // Equal although one was built from a plain and the other from an extensible record: the
  // comparison does not look at the extensible flag.
  EXPECT_TRUE(*again == *d);
}

// A record tagged extensible but with cbSize 0 (as some writers leave it): the library reads every
// such record as the 40-byte structure, so an allocated copy must hold 40 bytes, the part beyond
// the record's own bytes empty.
TEST(WaveFormat, AllocatedExtensibleTagWithoutItsPart) {
  GUID odd = KSDATAFORMAT_SUBTYPE_PCM;
  // Data3 of the standard sub-formats is 0x10, so this one no longer has the template form and no
  // tag can be taken from it.
  odd.Data3 = 0x11;
  WAVEFORMATEXTENSIBLE e = ExtFormat(16, 2, 3, odd);
  // By its own count the record is now 18 bytes long, so the mask and sub-format filled in above
  // must not reach the copy.
  e.Format.cbSize = 0;
  // An unchanged duplicate (choice 0), and a plain head written from a descriptor that kept the
  // tag 0xFFFE (choice 1).
  for (QKWAVEFORMAT_COPY_DEST choice : {QKWFCOPY_AUTO, QKWFCOPY_MINIMAL}) {
    WAVEFORMATEX* w = QkAudio_AllocAndCopyWfx(&e.Format, choice);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->wFormatTag, WAVE_FORMAT_EXTENSIBLE) << choice;
    EXPECT_EQ(w->cbSize, 0) << choice;
    // At least, not exactly: the system may round an allocation up.
    ASSERT_GE(GlobalSize(GlobalHandle(w)), 40u) << choice;
    const BYTE* b = reinterpret_cast<const BYTE*>(w);
    EXPECT_EQ(std::vector<BYTE>(b + 18, b + 40), std::vector<BYTE>(22, 0)) << choice;
    // Reads the sub-format beyond the 18-byte head, which is why the allocation has to reach 40
    // bytes.
    EXPECT_EQ(QkAudio_GetSampleType(w), QKSAMPLETYPE_NONE) << choice;
    GlobalUnlock(GlobalHandle(w));
    GlobalFree(GlobalHandle(w));
  }
}

TEST(WaveFormat, CompressedExtensibleAndEmptySubFormats) {
  GUID odd = KSDATAFORMAT_SUBTYPE_PCM;
  odd.Data3 = 0x11;
  // An unusable sub-format leaves the descriptor without a sample type and keeps the tag, or 0
  // when none can be taken. An empty one is judged by the bits instead: 16 give type 17 and 32
  // give float, provided the sizes in the record agree.
  struct Case {
    const char* what;
    WAVEFORMATEXTENSIBLE e;
    int type;
    DWORD flags;
    WORD tag;
  } cases[] = {
      {"private tag in the sub-format, 20 bits", ExtFormat(20, 2, 3, QkAudio_SubFormatOfTag(0x55)), 0,
       QKWF_EXTENSIBLE | QKWF_NOSAMPLETYPE, 0x55},
      {"sub-format not of the template form", ExtFormat(16, 2, 3, odd), 0, QKWF_EXTENSIBLE | QKWF_NOSAMPLETYPE, 0},
      {"empty sub-format, consistent record", ExtFormat(16, 2, 3, GUID_NULL), 17, QKWF_EXTENSIBLE, 0},
      {"empty sub-format, 32 bits are float", ExtFormat(32, 2, 3, GUID_NULL), 32, QKWF_EXTENSIBLE, 0},
  };
  for (const Case& c : cases) {
    Desc d;
    d->Init(128, c.e.Format);
    EXPECT_EQ(d->sampleType, c.type) << c.what;
    EXPECT_EQ(d->dwFlags, c.flags) << c.what;
    // The kept tag is checked just for records without a sample type.
    if (c.flags & QKWF_NOSAMPLETYPE) {
      EXPECT_EQ(d->wFormatTag, c.tag) << c.what;
    }
    // The 22 bytes of the extensible part are not counted as extra bytes.
    EXPECT_EQ(d->ExtraCount(), 0) << c.what;
  }
  WAVEFORMATEXTENSIBLE skewed = ExtFormat(16, 2, 3, GUID_NULL);
  // One more than 4 * 48000 = 192000, enough to count as inconsistent.
  skewed.Format.nAvgBytesPerSec += 1;
  Desc d;
  d->Init(32, skewed.Format);
  EXPECT_EQ(d->sampleType, QKSAMPLETYPE_NONE) << "an inconsistent record keeps no type";
}

TEST(WaveFormat, CopyBetweenDescriptors) {
  // A compressed record with 100 extra bytes.
  Rec src = Compressed(100);
  Desc big;
  big->Init(200, *src.wfx());
  ASSERT_EQ(big->ExtraCount(), 100);
  ASSERT_EQ(big->dwSize, 132u);

  Desc small;
  // Copying between descriptors keeps the extra bytes whole or drops them: 64 - 34 = 30 would fit,
  // yet none are taken. Init from a record keeps the part that fits.
  QkAudio_GeneralCopyQkWaveFormat(&*small, 64, *big, QKWFCOPY_AUTO);
  EXPECT_EQ(small->ExtraCount(), 0);
  EXPECT_EQ(small->dwSize, 32u);
  EXPECT_EQ(small.bytes[64], 0xCC);

  Desc wide;
  QkAudio_GeneralCopyQkWaveFormat(&*wide, 200, *big, QKWFCOPY_AUTO);
  EXPECT_EQ(wide->ExtraCount(), 100);
  EXPECT_EQ(wide->dwSize, 132u);
  EXPECT_EQ(std::memcmp(wide->ExtraBytes(), src.bytes + 18, 100), 0) << "every extra byte, the last two included";
  // The data ends at 34 + 100 = 134; the rest of the given room is cleared.
  EXPECT_TRUE(std::all_of(wide.bytes + 134, wide.bytes + 200, [](BYTE b) { return b == 0; })) << "zero-filled";
  EXPECT_EQ(wide.bytes[200], 0xCC);
  EXPECT_TRUE(*wide == *big);

  Desc typed, copy;
  typed->Init(48000, QKSAMPLETYPE_F32, 2, 0, 32);
  // Room 0 still copies the fixed 32 bytes, so the destination must have at least that much.
  QkAudio_GeneralCopyQkWaveFormat(&*copy, 0, *typed, QKWFCOPY_AUTO);
  EXPECT_EQ(std::memcmp(copy.bytes, typed.bytes, 32), 0);
  EXPECT_EQ(copy.bytes[32], 0xCC);
}

TEST(WaveFormat, Initialisers) {
  Desc d;
  // Without a type there is no sample size, so block align and rate of bytes are 0. Unlike Init
  // from a record, this form stores the given size in dwSize and clears up to it.
  d->Init(48000, QKSAMPLETYPE_NONE, 2, 0, 40);
  EXPECT_EQ(d->dwFlags, 0u);
  EXPECT_EQ(d->nBlockAlign, 0);
  EXPECT_EQ(d->nAvgBytesPerSec, 0u);
  EXPECT_EQ(d->dwSize, 40u);
  EXPECT_EQ(d.bytes[39], 0);
  EXPECT_EQ(d.bytes[40], 0xCC);

  // A size below the fixed part is raised to 32.
  d->Init(48000, QKSAMPLETYPE_S24, 3, 0x7, 8);
  EXPECT_EQ(d->dwSize, 32u);
  EXPECT_EQ(d->nBlockAlign, 9);
  EXPECT_EQ(d->nAvgBytesPerSec, 9u * 48000);
  EXPECT_EQ(d->dwChannelMask, 7u);

  // 20-bit PCM is taken as 24-bit here too, which gives 2 * 3 = 6.
  d->InitAsWfx(WAVE_FORMAT_PCM, 44100, 20, 2, 0, 32);
  EXPECT_EQ(d->sampleType, QKSAMPLETYPE_S24);
  EXPECT_EQ(d->nBlockAlign, 6);
  d->InitAsWfx(0x55, 44100, 0, 2, 0, 32);
  EXPECT_EQ(d->dwFlags, QKWF_NOSAMPLETYPE);
  EXPECT_EQ(d->FormatTag(), 0x55);
  EXPECT_EQ(d->nBlockAlign, 0);
  // 3 * 12 / 8 = 36 / 8 gives 4. Dividing first would give 3.
  d->InitAsWfx(0xFE01, 44100, 12, 3, 0, 32);
  EXPECT_EQ(d->nBlockAlign, 4) << "channels x bits / 8, remainder dropped";
  EXPECT_EQ(d->UpdateBlockAlign(), 4u) << "no sample type: unchanged";
  d->Init(1000, QKSAMPLETYPE_F64, 2, 0, 32);
  // Setting the channels by hand leaves the derived fields stale until UpdateBlockAlign: 3 * 8 =
  // 24, then 24 * 1000 = 24000.
  d->nChannels = 3;
  EXPECT_EQ(d->UpdateBlockAlign(), 24u);
  EXPECT_EQ(d->nAvgBytesPerSec, 24000u);
}

TEST(WaveFormat, Comparisons) {
  Desc a, b;
  a->Init(48000, QKSAMPLETYPE_S16, 2, 0, 32);
  b->Init(48000, QKSAMPLETYPE_S16, 2, 3, 32);
  b->nBlockAlign = 99;
  b->dwFlags = QKWF_EXTENSIBLE;
  EXPECT_TRUE(*a == *b) << "mask 0 is the default; block align and flag 16 are not compared";
  // Also two bits for two channels, but not the default 3 that a mask of 0 stands for.
  b->dwChannelMask = 0x5;
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(*a == Pcm(16, 2));
  const WAVEFORMATEXTENSIBLE e = ExtFormat(16, 2, 0x3, KSDATAFORMAT_SUBTYPE_PCM);
  EXPECT_TRUE(*a == e.Format);
  EXPECT_FALSE(*a == Pcm(16, 1));

  Rec r1 = Compressed(8), r2 = Compressed(8);
  // Changes the last of the eight extra bytes, so a comparison that stops early would miss it.
  r2.bytes[18 + 7] ^= 1;
  Desc c1, c2;
  c1->Init(64, *r1.wfx());
  c2->Init(64, *r2.wfx());
  EXPECT_FALSE(*c1 == *c2) << "the extra bytes are compared";
  EXPECT_TRUE(*c1 == *r1.wfx());
  EXPECT_FALSE(*c1 == *r2.wfx());
  r2 = Compressed(8);
  c2->Init(64, *r2.wfx());
  EXPECT_TRUE(*c1 == *c2);
  // Without a sample type the rate of bytes takes part in the comparison.
  c2->nAvgBytesPerSec += 1;
  EXPECT_FALSE(*c1 == *c2);
}

TEST(WaveFormat, Helpers) {
  Desc d;
  d->Init(48000, QKSAMPLETYPE_S24, 6, 0x3F, 32);
  d->dwFlags = QKWF_EXTENSIBLE;
  // This helper gives the 18-byte layout and the one below the 40-byte layout, both from the same
  // descriptor.
  const _qkwaveformat_wfxcopyhelper plain(*d);
  WAVEFORMATEX pcm = Pcm(24, 6);
  EXPECT_EQ(std::memcmp(&plain.wfx, &pcm, 18), 0);
  const _qkwaveformat_wfxecopyhelper ext(*d);
  const WAVEFORMATEXTENSIBLE e = ExtFormat(24, 6, 0x3F, KSDATAFORMAT_SUBTYPE_PCM);
  EXPECT_EQ(std::memcmp(ext.bytes, &e, 40), 0);

  Rec src = Compressed(30);
  Desc c;
  c->Init(128, *src.wfx());
  const _qkwaveformat_wfxcopyhelper cplain(*c);
  EXPECT_EQ(cplain.wfx.wFormatTag, WAVE_FORMAT_ADPCM);
  // There is no room behind the 18-byte head, so the count drops to 0 and does not promise bytes
  // that are absent.
  EXPECT_EQ(cplain.wfx.cbSize, 0);
  // A compressed format keeps its plain layout here: 40 - 18 = 22 of the 30 extra bytes fit.
  const _qkwaveformat_wfxecopyhelper cext(*c);
  EXPECT_EQ(cext.wfx.cbSize, 22) << "as many extra bytes as fit";
  EXPECT_EQ(std::memcmp(cext.bytes + 18, src.bytes + 18, 22), 0);

  _qkwaveformat_wfxplus plus;
  plus.Init(src.wfx(), QKWFCOPY_AUTO);
  EXPECT_EQ(std::memcmp(plus.bytes, src.bytes, 18 + 30), 0);
}

TEST(WaveFormat, AllocatedRecords) {
  Desc d;
  d->Init(48000, QKSAMPLETYPE_S16, 2, 0, 32);
  // The automatic and minimal choices go extensible for a mask other than the default, and the
  // multichannel one for three channels but not two. QKWFCOPY_EXTENSIBLE does so even for mono.
  // QKWFCOPY_WAVEFORMATEX stays plain and loses mask 5.
  struct Case {
    QKWAVEFORMAT_COPY_DEST choice;
    DWORD mask;
    WORD channels;
    SIZE_T size;
  } cases[] = {{QKWFCOPY_AUTO, 0, 2, 18},     {QKWFCOPY_AUTO, 5, 2, 40},      {QKWFCOPY_MINIMAL, 3, 2, 18},
               {QKWFCOPY_MINIMAL, 5, 2, 40},  {QKWFCOPY_MULTICHANNEL, 0, 3, 40}, {QKWFCOPY_MULTICHANNEL, 0, 2, 18},
               {QKWFCOPY_EXTENSIBLE, 0, 1, 40}, {QKWFCOPY_WAVEFORMATEX, 5, 2, 18}};
  for (const Case& c : cases) {
    // Set by hand without UpdateBlockAlign, so the block align stays that of stereo; the checks
    // look at the tag and the size alone.
    d->dwChannelMask = c.mask;
    d->nChannels = c.channels;
    WAVEFORMATEX* w = QkAudio_AllocAndCopyWfx(&*d, c.choice);
    ASSERT_NE(w, nullptr);
    EXPECT_GE(GlobalSize(GlobalHandle(w)), c.size);
    EXPECT_EQ(w->wFormatTag, c.size == 40 ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM) << c.choice << "/" << c.mask;
    // The record comes back locked; the lock is released before the memory is freed.
    GlobalUnlock(GlobalHandle(w));
    GlobalFree(GlobalHandle(w));
  }
  // From a Windows record: an unchanged duplicate, or through a descriptor.
  Rec src = Compressed(10);
  WAVEFORMATEX* dup = QkAudio_AllocAndCopyWfx(src.wfx(), QKWFCOPY_AUTO);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(std::memcmp(dup, src.bytes, 28), 0);
  GlobalFree(GlobalHandle(dup));
  const WAVEFORMATEX pcm = Pcm(16, 2);
  WAVEFORMATEX* ext = QkAudio_AllocAndCopyWfx(&pcm, QKWFCOPY_EXTENSIBLE);
  ASSERT_NE(ext, nullptr);
  const WAVEFORMATEXTENSIBLE e = ExtFormat(16, 2, 3, KSDATAFORMAT_SUBTYPE_PCM);
  // The plain source has no mask, so the default 3 for two channels is filled in.
  EXPECT_EQ(std::memcmp(ext, &e, 40), 0);
  GlobalFree(GlobalHandle(ext));
}

TEST(WaveFormat, RecordFunctions) {
  const WAVEFORMATEXTENSIBLE pcmExt = ExtFormat(16, 2, 3, KSDATAFORMAT_SUBTYPE_PCM);
  const WAVEFORMATEXTENSIBLE fltExt = ExtFormat(32, 2, 3, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  const WAVEFORMATEXTENSIBLE privExt = ExtFormat(16, 2, 3, QkAudio_SubFormatOfTag(0xFE02));

  // Extensible to plain.
  Rec r;
  // The source comes first here and in QkAudio_CopyWfxToWfExt, while QkAudio_CopyWfx takes the
  // destination first.
  QkAudio_CopyWfExtToWfx(&pcmExt, r.wfx());
  WAVEFORMATEX pcm = Pcm(16, 2, 48000);
  EXPECT_EQ(std::memcmp(r.bytes, &pcm, 18), 0);
  QkAudio_CopyWfExtToWfx(&fltExt, r.wfx());
  EXPECT_EQ(r.wfx()->wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
  EXPECT_EQ(r.wfx()->cbSize, 0);
  Rec untouched;
  // A private tag has no plain form here, and the destination is left as it was.
  QkAudio_CopyWfExtToWfx(&privExt, untouched.wfx());
  EXPECT_EQ(untouched.bytes[0], 0xCC);
  Rec plainSrc = Compressed(4), plainDst;
  QkAudio_CopyWfExtToWfx(plainSrc.ext(), plainDst.wfx());
  EXPECT_EQ(std::memcmp(plainDst.bytes, plainSrc.bytes, 18), 0);
  EXPECT_EQ(plainDst.bytes[18], 0xCC) << "a plain record's extra bytes are not copied";

  // Plain to extensible storage: cbSize + 18 bytes, at most 40.
  Rec big = Compressed(50), to;
  // 18 + 50 = 68 is cut to 40, the size of the destination structure.
  QkAudio_CopyWfxToWfExt(big.wfx(), to.ext());
  EXPECT_EQ(std::memcmp(to.bytes, big.bytes, 40), 0);
  EXPECT_EQ(to.bytes[40], 0xCC);

  // Compressed or not.
  WAVEFORMATEXTENSIBLE e = pcmExt;
  EXPECT_EQ(QkAudio_IsCompressed(&e.Format), 0);
  // One byte short of the 22 that the extensible part needs, so the record no longer passes for
  // PCM.
  e.Format.cbSize = 21;
  EXPECT_EQ(QkAudio_IsCompressed(&e.Format), 1);
  // In an extensible record tag 0xFE02 counts as compressed, whereas the plain record with that
  // tag below does not.
  EXPECT_EQ(QkAudio_IsCompressedExtensible(const_cast<WAVEFORMATEXTENSIBLE*>(&privExt)), 1);
  WAVEFORMATEX w = Pcm(16, 2);
  EXPECT_EQ(QkAudio_IsCompressed(&w), 0);
  // 16-bit stereo needs 4, and a PCM record whose sizes disagree is reported as compressed.
  w.nBlockAlign = 5;
  EXPECT_EQ(QkAudio_IsCompressed(&w), 1);
  w = Pcm(24, 2);
  w.wFormatTag = 0xFE02;
  EXPECT_EQ(QkAudio_IsCompressed(&w), 0);
  // Has a sample type, 129, at 24 bits and is still reported as compressed.
  w.wFormatTag = 0xFE03;
  EXPECT_EQ(QkAudio_IsCompressed(&w), 1);

  // Tags.
  DWORD tag = 99;
  e = fltExt;
  EXPECT_EQ(QkAudio_GetFormatTagExtensible(&e, &tag), 1);
  EXPECT_EQ(tag, 3u);
  tag = 99;
  e = privExt;
  // The result tells whether a tag was stored; on 0 the variable keeps its old value.
  // QkAudio_GetWaveFormatTag does return 0xFE02 for the same record.
  EXPECT_EQ(QkAudio_GetFormatTagExtensible(&e, &tag), 0);
  EXPECT_EQ(tag, 99u);
  EXPECT_EQ(QkAudio_GetWaveFormatTag(nullptr), 0);
  EXPECT_EQ(QkAudio_GetWaveFormatTag(&privExt.Format), 0xFE02);
  e = privExt;
  // Here cbSize does count: without the extensible part the raw tag is returned.
  // QkAudio_GetSampleType reads the sub-format regardless.
  e.Format.cbSize = 0;
  EXPECT_EQ(QkAudio_GetWaveFormatTag(&e.Format), 0xFFFE);
  e = ExtFormat(16, 2, 3, GUID_NULL);
  e.SubFormat.Data1 = 0x10001;
  EXPECT_EQ(QkAudio_GetWaveFormatTag(&e.Format), 0);

  QkAudio_InitWfx(&w, 96000, QKSAMPLETYPE_S24IN32, 3);
  // Type 48 has a tag of its own, and the 32-bit container sets the sizes: 3 * 4 = 12.
  EXPECT_EQ(w.wFormatTag, 0xFE00);
  EXPECT_EQ(w.wBitsPerSample, 32);
  EXPECT_EQ(w.nBlockAlign, 12);
  EXPECT_EQ(w.nAvgBytesPerSec, 12u * 96000);
  EXPECT_EQ(w.cbSize, 0);
}

// A destination that is too small never receives more than it has room for.
TEST(WaveFormat, SmallDestinations) {
  Desc d;
  d->Init(48000, QKSAMPLETYPE_S16, 6, 0, 32);
  // Both choices ask for the extensible layout with six channels, but 18 bytes hold just the plain
  // record.
  for (QKWAVEFORMAT_COPY_DEST choice : {QKWFCOPY_MULTICHANNEL, QKWFCOPY_EXTENSIBLE}) {
    Rec r;
    QkAudio_GeneralCopyWfx(r.wfx(), 18, *d, choice);
    EXPECT_EQ(r.wfx()->wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(r.bytes[18], 0xCC);
  }
  Rec r;
  // One byte less than the smallest record: the call returns null and writes nothing, so callers
  // have to check the result.
  EXPECT_EQ(QkAudio_GeneralCopyWfx(r.wfx(), 17, *d, QKWFCOPY_AUTO), nullptr);
  EXPECT_EQ(r.bytes[0], 0xCC);
}
