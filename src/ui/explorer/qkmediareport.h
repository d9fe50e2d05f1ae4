// The media information report of the file properties page: its text built into a multi-line
// edit control, and the small text helpers it is made of.
#pragma once
#include <string>

#include "formats/riff/qkloopinfo.h"
#include "formats/riff/qkmetastream.h"
#include "base/qkstrings.h"
#include "formats/riff/qkprojectlink.h"
#include "formats/riff/qksummary.h"
#include "ui/explorer/qkfileprops.h"

namespace qk::mediareport {

// What the sections share while the report is built.
struct Context {
  HWND edit = nullptr;
  bool debug = false;
  IQkFileIOMgrForApp* manager = nullptr;
  IQkReadFile* file = nullptr;
  IQkReadFileClass* cls = nullptr;
  IQkReadMeta* meta = nullptr;
  IQkLoopInfo* loop = nullptr;
  bool hasLoop = false;
  tQKLOOPRECORD loopRecord = {};
  IQkEnumMetaStreams* streams = nullptr;
  IQkMediaManagerInfo* mediaManager = nullptr;
  CQkLinkProjectInfo* link = nullptr;
  bool hasLink = false;
};

// Empties the edit and writes the whole report for the record's file (debug lines when asked).
void Build(HWND edit, const tPQKFILEPROPINFO& info, bool debug);

// The sections that come from the file's metadata, in the report's order.
void SummarySection(Context& c);
void LoopSection(Context& c);
void OtherMetaSection(Context& c);
void MediaManagerSection(Context& c);
void SensingSection(Context& c);
void PicturesSection(Context& c);
void ProjectLinkSection(Context& c);
void BwfSection(Context& c);

// ---- text helpers --------------------------------------------------------------------------------
// The name of a MIDI note (1-127) from the sharp or flat table (H for the last B when the kernel's
// language id is "deu"), with its octave (note 60 is C4) when asked; "None" for 0, "Error" from
// 128 on.
std::u16string MidiNoteName(DWORD note, bool flats, bool octave);
// "[abcd]" for four bytes (least significant first) that are spaces, digits or letters, else "error".
std::u16string FourCCText(DWORD code);
// "[en]" for a 16-bit code of two lower-case letters (high byte first); empty when not valid.
std::u16string LangCodeText(WORD code);
// The UMID text of `size` bytes: lower-case hex grouped 0-11, 12, 13-15, 16-end; empty below 32.
std::u16string UmidText(const BYTE* bytes, DWORD size);
// The debug value text of a byte rate query: the value on S_OK ("$I64d (bytes/sec)" and the Kbps
// part above 0), "not set, hr=..." for another success code, empty for a failure.
std::u16string ByteRateValueText(HRESULT hr, LONGLONG bytesPerSecond);
// The same for a four-character code and for a text ("'%s'").
std::u16string FourCCValueText(HRESULT hr, DWORD code);
std::u16string TextValueText(HRESULT hr, LPCWSTR text);
// The name of an attached-picture type (0-20), "unknown" for others.
LPCWSTR PictureTypeName(DWORD type);

// The kernel's formatter into a text (at most 2047 characters); an empty line of the report.
std::u16string Fmt(LPCWSTR format, ...);
void EmptyLine(const Context& c);
// A localized text of the kernel (empty for a missing one).
LPCWSTR Str(QKLANGSTRINGID& entry);

}  // namespace qk::mediareport
