// Container probes of the quick identifier: tests that need more than a fixed byte pattern (the
// program map table of an MPEG transport stream, the key sequence of an MXF file, the atom layout
// of a QuickTime file and the brands and tracks of an MP4 file). Each receives the header (at most
// 64 KiB of the file's start), its size and the file name's extension (null when none); the MP4
// classifier also reads atoms through the file handle (INVALID_HANDLE_VALUE: every read fails).
// No probe reads outside the header it is given.
#pragma once
#include "base/qkapi.h"

namespace qk::fileid {

struct Header {
  const BYTE* bytes;
  DWORD size;
  LPCWSTR ext;  // ".mxf", or null
  HANDLE file;
};

// TRUE when the extension is the named one (ASCII case ignored).
bool ExtensionIs(LPCWSTR ext, const char* want);

// State of the transport-stream probe.
struct tQKTSPROBE {
  DWORD sectionLength;  // of the table being read
  DWORD stage;          // 0 start, 2 PAT begun, 3 PAT read, 4 PMT begun, 5 PMT read
  DWORD avc;            // stream type 0x1B seen
  DWORD mvc;            // 0x20
  DWORD hevc;           // 0x24
  DWORD audioA;         // 0x06, 0x81 or 0x83
  DWORD audioB;         // 0x80
  DWORD prefix;         // 1: 192-byte packets with a 4-byte prefix
};

// Reads the program association and the first program map table: TRUE when the map was read,
// with the stream types seen in `probe`.
bool ReadTransportTables(const Header& h, tQKTSPROBE* probe);
// Stream type 0x20 with an audio type; stream type 0x24.
int IsTransportStreamMvc(const Header& h);
int IsTransportStreamHevc(const Header& h);

int IsMxfOpAtom(const Header& h);
int IsMxfAvc(const Header& h);
int IsMxfPartition(const Header& h);
int IsQuickTimeLayout(const Header& h);

// Brand flags of the MP4 classifier.
struct tQKMP4BRANDS {
  DWORD mpeg4General;
  DWORD aacAudio;
  DWORD brandsRead;
  DWORD avc;
  DWORD hevc;
  DWORD mpeg2Video;
  DWORD mp4Family;
  DWORD pcmAudio;
};

// The type of an MP4 or QuickTime file from its brands and the codecs of its tracks; 1 (unknown)
// when nothing decides it.
DWORD ClassifyMp4(const Header& h);

}  // namespace qk::fileid
