// The broadcast-wave record: one in-memory record through which the library reads, edits and
// writes broadcast-wave metadata, the values of a "bext" chunk and the elements of an "iXML"
// chunk, held as UTF-16 text and numbers.
//
// The caller owns the record (stack or heap) and uses it in this order: QkBwfChunk_Init,
// QkBwfChunk_Reset, loads and changes, QkBwfChunk_Free. Every buffer the record owns is a
// zero-filled, locked moveable block of the global heap released by the record's own operations.
//
// iXML elements are held in small value objects that share one head (owner, text sizes, owned
// text). A value object has a value when its value text (IxmlString) or its owned text (every
// other kind) is present. Operations that take `replace` change the owned text only when it is
// set; otherwise only the number, code or value text changes.
#pragma once
#include "base/qkapi.h"
#include "base/qklist.h"
#include "base/qkresult.h"

struct _tagQKBWF_Chunk;

// ---- item numbers -----------------------------------------------------------------------------
enum QKMETA_BWFINFO_TYPE : DWORD {
  // The bext values.
  QKMETA_BWFINFO_BEXT_PRESENT = 0,
  QKMETA_BWFINFO_VERSION = 1,
  QKMETA_BWFINFO_DESCRIPTION = 2,
  QKMETA_BWFINFO_ORIGINATOR = 3,
  QKMETA_BWFINFO_ORIGINATOR_REFERENCE = 4,
  QKMETA_BWFINFO_ORIGINATION_DATE = 5,
  QKMETA_BWFINFO_ORIGINATION_TIME = 6,
  QKMETA_BWFINFO_TIME_REFERENCE = 7,
  QKMETA_BWFINFO_UMID = 8,
  QKMETA_BWFINFO_LOUDNESS_VALUE = 9,
  QKMETA_BWFINFO_LOUDNESS_RANGE = 10,
  QKMETA_BWFINFO_MAX_TRUE_PEAK_LEVEL = 11,
  QKMETA_BWFINFO_MAX_MOMENTARY_LOUDNESS = 12,
  QKMETA_BWFINFO_MAX_SHORT_TERM_LOUDNESS = 13,
  QKMETA_BWFINFO_RESERVED = 14,
  QKMETA_BWFINFO_CODING_HISTORY = 15,
  // The iXML elements, in the order of the element table.
  QKMETA_BWFINFO_BWFXML = 16,
  QKMETA_BWFINFO_IXML_VERSION = 17,
  QKMETA_BWFINFO_PROJECT = 18,
  QKMETA_BWFINFO_SCENE = 19,
  QKMETA_BWFINFO_TAKE = 20,
  QKMETA_BWFINFO_TAPE = 21,
  QKMETA_BWFINFO_CIRCLED = 22,
  QKMETA_BWFINFO_NO_GOOD = 23,
  QKMETA_BWFINFO_FALSE_START = 24,
  QKMETA_BWFINFO_WILD_TRACK = 25,
  QKMETA_BWFINFO_FILE_UID = 26,
  QKMETA_BWFINFO_UBITS = 27,
  QKMETA_BWFINFO_NOTE = 28,
  QKMETA_BWFINFO_USER = 29,
  QKMETA_BWFINFO_PRE_RECORD_SAMPLECOUNT = 30,
  QKMETA_BWFINFO_SPEED = 31,
  QKMETA_BWFINFO_SPEED_NOTE = 32,
  QKMETA_BWFINFO_MASTER_SPEED = 33,
  QKMETA_BWFINFO_CURRENT_SPEED = 34,
  QKMETA_BWFINFO_TIMECODE_FLAG = 35,
  QKMETA_BWFINFO_TIMECODE_RATE = 36,
  QKMETA_BWFINFO_FILE_SAMPLE_RATE = 37,
  QKMETA_BWFINFO_AUDIO_BIT_DEPTH = 38,
  QKMETA_BWFINFO_DIGITIZER_SAMPLE_RATE = 39,
  QKMETA_BWFINFO_TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI = 40,
  QKMETA_BWFINFO_TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO = 41,
  QKMETA_BWFINFO_TIMESTAMP_SAMPLE_RATE = 42,
  QKMETA_BWFINFO_HISTORY = 43,
  QKMETA_BWFINFO_ORIGINAL_FILENAME = 44,
  QKMETA_BWFINFO_PARENT_FILENAME = 45,
  QKMETA_BWFINFO_PARENT_UID = 46,
  QKMETA_BWFINFO_FILE_SET = 47,
  QKMETA_BWFINFO_TOTAL_FILES = 48,
  QKMETA_BWFINFO_FAMILY_UID = 49,
  QKMETA_BWFINFO_FAMILY_NAME = 50,
  QKMETA_BWFINFO_FILE_SET_INDEX = 51,
  QKMETA_BWFINFO_BEXT = 52,
  QKMETA_BWFINFO_BWF_DESCRIPTION = 53,
  QKMETA_BWFINFO_BWF_ORIGINATOR = 54,
  QKMETA_BWFINFO_BWF_ORIGINATOR_REFERENCE = 55,
  QKMETA_BWFINFO_BWF_ORIGINATION_DATE = 56,
  QKMETA_BWFINFO_BWF_ORIGINATION_TIME = 57,
  QKMETA_BWFINFO_BWF_TIME_REFERENCE_LOW = 58,
  QKMETA_BWFINFO_BWF_TIME_REFERENCE_HIGH = 59,
  QKMETA_BWFINFO_BWF_VERSION = 60,
  QKMETA_BWFINFO_BWF_UMID = 61,
  QKMETA_BWFINFO_BWF_RESERVED = 62,
  QKMETA_BWFINFO_BWF_CODING_HISTORY = 63,
  QKMETA_BWFINFO_TRACK_LIST = 64,
  QKMETA_BWFINFO_TRACK_COUNT = 65,
  QKMETA_BWFINFO_TRACK = 66,
  QKMETA_BWFINFO_CHANNEL_INDEX = 67,
  QKMETA_BWFINFO_INTERLEAVE_INDEX = 68,
  QKMETA_BWFINFO_NAME = 69,
  QKMETA_BWFINFO_FUNCTION = 70,
  QKMETA_BWFINFO_SYNC_POINT_LIST = 71,
  QKMETA_BWFINFO_SYNC_POINT_COUNT = 72,
  QKMETA_BWFINFO_SYNC_POINT = 73,
  QKMETA_BWFINFO_SYNC_POINT_TYPE = 74,
  QKMETA_BWFINFO_SYNC_POINT_FUNCTION = 75,
  QKMETA_BWFINFO_SYNC_POINT_COMMENT = 76,
  QKMETA_BWFINFO_SYNC_POINT_LOW = 77,
  QKMETA_BWFINFO_SYNC_POINT_HIGH = 78,
  QKMETA_BWFINFO_SYNC_POINT_EVENT_DURATION = 79,
  // The unknown-element list; also the end of the element table.
  QKMETA_BWFINFO_UNKNOWN = 80,
};

// The chunk an update or delete works on.
enum BWF_CHUNK_ENUM : int {
  BWF_CHUNK_BEXT = 0,
  BWF_CHUNK_IXML = 1,
};

// Flags of the record.
#define QKBWF_FLAG_CODINGHISTORY 0x1u  // the coding history is set
#define QKBWF_FLAG_DATETIME 0x2u       // origination date and time (and time reference) are valid
#define QKBWF_FLAG_SAMPLERATE 0x4u     // the sample rate is known

// Not set, for the five loudness values.
#define QKBWF_LOUDNESS_UNSET ((SHORT)0x7FFF)

// Items of a list: indices 0 to 998.
#define QKBWF_MAX_LIST_ITEMS 999
// An item index that means the last used item of a list.
#define QKBWF_LAST_ITEM (-2)

// ---- value objects ------------------------------------------------------------------------------
// The keyword rule of a flag.
enum IXMLFLAG_KIND : DWORD {
  IXMLFLAG_BOOL = 0,           // boolean keywords, boolean table
  IXMLFLAG_TIMECODE = 1,       // time-code keywords, written with the speed time-code table
  IXMLFLAG_SYNCTYPE = 2,       // sync-point-type keywords, written with the sync-point-type table
  IXMLFLAG_TRACKFUNCTION = 3,  // the track-function table both ways
  IXMLFLAG_SYNCFUNCTION = 4,   // the sync-point-function table both ways
};

// The head every value object starts with.
struct QK_API IxmlValue {
  _tagQKBWF_Chunk* owner;
  DWORD cbText;   // bytes of the text's block
  DWORD cchText;  // characters with the terminator
  LPWSTR text;

  // With replace: the old text goes and a non-empty text is copied (an empty or null text
  // leaves none). Without: nothing changes. E_OUTOFMEMORY leaves no text.
  HRESULT SetText(LPCWSTR newText, BOOL replace);
  BOOL HasText() const { return text != nullptr; }
  void FreeText();
};

struct QK_API IxmlString : IxmlValue {
  DWORD cbValue;
  DWORD cchValue;
  LPWSTR value;  // what the iXML writer emits and what clearing removes

  // Sets the text, then always replaces the value text with a copy (none for an empty text).
  HRESULT Set(LPCWSTR newText, BOOL replace);
  void ClearValue();
  BOOL HasValue() const { return value != nullptr; }
  void Free();
};

struct QK_API IxmlFlag : IxmlValue {
  LONG code;  // -1: not set or not recognised
  DWORD kind; // IXMLFLAG_KIND

  // Sets the text; the code comes from the text by the flag's keyword rule (-1 for none).
  HRESULT SetFromText(LPCWSTR newText, BOOL replace);
  // The code's label (the current text when the code has no row) becomes the text, which is
  // parsed again: with the function tables for the function flags, with the boolean table and
  // keywords for every other flag.
  HRESULT SetFromCode(LONG newCode, BOOL replace);
  // The label of the code from the flag's table; the own text when the code has no labelled row.
  LPCWSTR GetLabel() const;
  // What the iXML writer emits: booleans the label of their code, the time-code flag "NDF" or
  // "DF", the others the label of their table; else the stored text. Null without a value.
  LPCWSTR GetOutputText() const;
};

struct QK_API IxmlLong : IxmlValue {
  LONG value;
  WCHAR formatted[66];

  // Sets the text; the value is parsed from a non-empty text (0 otherwise).
  HRESULT SetFromText(LPCWSTR newText, BOOL replace);
  // The value with digit grouping becomes the text.
  HRESULT SetFromValue(LONG newValue, BOOL replace);
  // The value in plain decimal when the object has a value, else null.
  LPCWSTR GetOutputText();
  void Clear();
};

struct QK_API IxmlLongLong : IxmlValue {
  LONGLONG value;
  WCHAR formatted[68];

  HRESULT SetFromText(LPCWSTR newText, BOOL replace);
  HRESULT SetFromValue(LONGLONG newValue, BOOL replace);
  // A 32-bit half from text (signed or unsigned decimal; the low 32 bits of the number are
  // taken); the other half is kept. With replace, then set from the value.
  HRESULT SetHighFromText(LPCWSTR newText, BOOL replace);
  HRESULT SetLowFromText(LPCWSTR newText, BOOL replace);
  LPCWSTR GetOutputText();
  void Clear();
};

struct QK_API IxmlVersion : IxmlValue {
  DWORD major;
  DWORD minor;
  WCHAR formatted[132];  // "%d.%02d"

  // "1.5" gives 1 and 50, ".52" 0 and 52, "2" 2 and 0; no text gives 0.00.
  HRESULT SetFromText(LPCWSTR newText, BOOL replace);
  HRESULT SetFromNumbers(DWORD newMajor, DWORD newMinor, BOOL replace);
  LPCWSTR GetOutputText() const { return text ? formatted : nullptr; }
  void Clear();
};

// An element that only contains other elements.
struct QK_API IxmlGroup {
  _tagQKBWF_Chunk* owner;
  DWORD lastItem;  // the item number of its last descendant
};

struct QK_API IxmlTrack {
  IxmlLong channelIndex;
  IxmlLong interleaveIndex;
  IxmlString name;
  IxmlFlag function;  // track-function table
};

struct QK_API IxmlSyncPoint {
  IxmlFlag type;       // 0 relative, 1 absolute
  IxmlFlag function;   // sync-point-function table
  IxmlString comment;
  IxmlLongLong position;
  IxmlLong eventDuration;
};

// TRACK and SYNC_POINT lists: at most 999 items, each owned by the list.
struct QK_API IxmlItemList {
  _tagQKBWF_Chunk* owner;
  DWORD lastItem;
  LONG lastUsed;  // -1: empty
  void* entries[QKBWF_MAX_LIST_ITEMS];

  // Resolves -2 to the last used index; -1 when the index names no item.
  LONG Resolve(LONG index) const;
  LONG Count() const { return lastUsed + 1; }
};

struct QK_API IxmlTrackList : IxmlItemList {
  // Appends an empty track: E_FAIL when the list is full, E_OUTOFMEMORY; the list is unchanged then.
  HRESULT Add();
  void Clear();
  // The track at an index (-2: the last); null for an invalid index.
  IxmlTrack* Get(LONG index) const;
  // Field setters from text, with replace; E_FAIL for an invalid index.
  HRESULT SetChannelIndex(LONG index, LPCWSTR text);
  HRESULT SetInterleaveIndex(LONG index, LPCWSTR text);
  HRESULT SetName(LONG index, LPCWSTR text);
  HRESULT SetFunction(LONG index, LPCWSTR text);
};

struct QK_API IxmlSyncPointList : IxmlItemList {
  HRESULT Add();
  void Clear();
  IxmlSyncPoint* Get(LONG index) const;
  HRESULT SetType(LONG index, LPCWSTR text);
  HRESULT SetFunction(LONG index, LPCWSTR text);
  HRESULT SetComment(LONG index, LPCWSTR text);
  HRESULT SetPositionLow(LONG index, LPCWSTR text);
  HRESULT SetPositionHigh(LONG index, LPCWSTR text);
  HRESULT SetEventDuration(LONG index, LPCWSTR text);
};

// A node of the unknown-element tree (48 bytes, an item of a kernel list that owns it). The texts
// are global-heap blocks of the node.
struct QK_API IxmlUnknownNode {
  LPWSTR path;        // the ancestors' names, each preceded by "\"
  LPWSTR parentName;
  LPWSTR name;
  LONG occurrence;    // earlier nodes of the same name under the same parent
  LPWSTR value;       // the element's text; empty for an element with children
  tQKLIST* children;  // a further list of nodes, or null
};
static_assert(sizeof(IxmlUnknownNode) == 48);

// ---- the record ---------------------------------------------------------------------------------
struct QK_API _tagQKBWF_Chunk {
  DWORD flags;      // QKBWF_FLAG_*
  LONG nodeLevel;   // indentation depth of the iXML writer
  IxmlFlag bextPresent;
  WORD version;
  WCHAR description[257];
  WCHAR originator[33];
  WCHAR originatorReference[33];
  WCHAR originationDate[11];
  WCHAR originationTime[9];
  ULONGLONG timeReference;  // samples since midnight
  DWORD sampleRate;
  BYTE umid[64];
  SHORT loudnessValue;
  SHORT loudnessRange;
  SHORT maxTruePeakLevel;
  SHORT maxMomentaryLoudness;
  SHORT maxShortTermLoudness;
  BYTE reserved[180];
  LPWSTR codingHistory;
  DWORD cbCodingHistory;
  DWORD cchCodingHistory;  // with the terminator

  IxmlFlag ixmlPresent;
  IxmlGroup bwfxml;
  IxmlLong channelCount;
  IxmlVersion ixmlVersion;
  IxmlString project, scene, take, tape;
  IxmlFlag circled, noGood, falseStart, wildTrack;
  IxmlString fileUid, ubits, note, user;
  IxmlLongLong preRecordSampleCount;
  IxmlGroup speed;
  IxmlString speedNote, masterSpeed, currentSpeed;
  IxmlFlag timecodeFlag;
  IxmlString timecodeRate, fileSampleRate, audioBitDepth, digitizerSampleRate;
  IxmlLongLong timestamp;  // TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI and _LO
  IxmlLong timestampSampleRate;
  IxmlGroup history;
  IxmlString originalFilename, parentFilename, parentUid;
  IxmlGroup fileSet;
  IxmlString totalFiles, familyUid, familyName, fileSetIndex;
  IxmlGroup bext;
  IxmlString bwfDescription, bwfOriginator, bwfOriginatorReference, bwfOriginationDate, bwfOriginationTime;
  IxmlLongLong bwfTimeReference;  // BWF_TIME_REFERENCE_LOW and _HIGH
  IxmlLong bwfVersion;
  IxmlString bwfUmid, bwfReserved, bwfCodingHistory;
  IxmlGroup trackList;
  IxmlLong trackCount;
  IxmlTrackList tracks;
  IxmlGroup syncPointList;
  IxmlLong syncPointCount;
  IxmlSyncPointList syncPoints;
  tQKLIST* unknown;  // IxmlUnknownNode items
};

// ---- life cycle ---------------------------------------------------------------------------------
// Constructs: every text absent, every code -1, both lists empty, the unknown-element list
// created empty. E_INVALIDARG for a null record, E_OUTOFMEMORY when the list cannot be made.
QK_API HRESULT QkBwfChunk_Init(_tagQKBWF_Chunk* record);
// The empty state: bext values cleared, loudness 0x7FFF, both presence flags "FALSE" (code 0),
// lists cleared, owners and group ends set. Other iXML values, the channel count and the
// unknown-element tree are kept.
QK_API HRESULT QkBwfChunk_Reset(_tagQKBWF_Chunk* record);
// Releases everything the record owns.
QK_API HRESULT QkBwfChunk_Free(_tagQKBWF_Chunk* record);
// Removes one iXML value; QK_E_NOTFOUND for a number outside the element table.
QK_API HRESULT QkBwfChunk_ClearItem(_tagQKBWF_Chunk* record, DWORD item);

// ---- bext values --------------------------------------------------------------------------------
// Text getters copy into the caller's buffer (size in characters), always terminated: E_FAIL and
// an empty buffer when bext present is 0 (date and time: when the date-and-time flag is clear).
QK_API HRESULT QkBwfChunk_GetDescription(_tagQKBWF_Chunk* record, LPWSTR buffer, DWORD size);
QK_API HRESULT QkBwfChunk_GetOriginator(_tagQKBWF_Chunk* record, LPWSTR buffer, DWORD size);
QK_API HRESULT QkBwfChunk_GetOriginatorReference(_tagQKBWF_Chunk* record, LPWSTR buffer, DWORD size);
QK_API HRESULT QkBwfChunk_GetOriginationDate(_tagQKBWF_Chunk* record, LPWSTR buffer, DWORD size);
QK_API HRESULT QkBwfChunk_GetOriginationTime(_tagQKBWF_Chunk* record, LPWSTR buffer, DWORD size);
QK_API HRESULT QkBwfChunk_GetTimeReference(_tagQKBWF_Chunk* record, ULONGLONG* timeReference);
// S_FALSE and an empty buffer when bext present is set but no history is.
QK_API HRESULT QkBwfChunk_GetCodingHistory(_tagQKBWF_Chunk* record, LPWSTR buffer, DWORD size);
// Characters with the terminator (0 without a history).
QK_API DWORD QkBwfChunk_GetCodingHistoryLength(_tagQKBWF_Chunk* record);
QK_API WORD QkBwfChunk_GetVersion(_tagQKBWF_Chunk* record);
QK_API SHORT QkBwfChunk_GetLoudnessValue(_tagQKBWF_Chunk* record);
QK_API SHORT QkBwfChunk_GetLoudnessRange(_tagQKBWF_Chunk* record);
QK_API SHORT QkBwfChunk_GetMaxTruePeakLevel(_tagQKBWF_Chunk* record);
QK_API SHORT QkBwfChunk_GetMaxMomentaryLoudness(_tagQKBWF_Chunk* record);
QK_API SHORT QkBwfChunk_GetMaxShortTermLoudness(_tagQKBWF_Chunk* record);
// Copy 64 / 180 bytes; a smaller buffer is zero-filled and nothing is copied.
QK_API HRESULT QkBwfChunk_GetUMID(_tagQKBWF_Chunk* record, BYTE* buffer, DWORD size);
QK_API HRESULT QkBwfChunk_GetReserved(_tagQKBWF_Chunk* record, BYTE* buffer, DWORD size);

QK_API HRESULT QkBwfChunk_SetVersion(_tagQKBWF_Chunk* record, WORD version);
QK_API HRESULT QkBwfChunk_SetLoudnessValue(_tagQKBWF_Chunk* record, SHORT value);
QK_API HRESULT QkBwfChunk_SetLoudnessRange(_tagQKBWF_Chunk* record, SHORT value);
QK_API HRESULT QkBwfChunk_SetMaxTruePeakLevel(_tagQKBWF_Chunk* record, SHORT value);
QK_API HRESULT QkBwfChunk_SetMaxMomentaryLoudness(_tagQKBWF_Chunk* record, SHORT value);
QK_API HRESULT QkBwfChunk_SetMaxShortTermLoudness(_tagQKBWF_Chunk* record, SHORT value);
QK_API HRESULT QkBwfChunk_SetTimeReference(_tagQKBWF_Chunk* record, ULONGLONG timeReference);
QK_API HRESULT QkBwfChunk_SetTimeReference(_tagQKBWF_Chunk* record, DWORD high, DWORD low);
QK_API HRESULT QkBwfChunk_SetUMID(_tagQKBWF_Chunk* record, const BYTE* umid);
// S_FALSE and no change when the size is not 180.
QK_API HRESULT QkBwfChunk_SetReserved(_tagQKBWF_Chunk* record, const BYTE* reserved, DWORD size);
// Sets the sample-rate flag.
QK_API HRESULT QkBwfChunk_SetSampleRate(_tagQKBWF_Chunk* record, DWORD sampleRate);
QK_API HRESULT QkBwfChunk_SetDateTimeValid(_tagQKBWF_Chunk* record, BOOL valid);
// Fixed-width 8-bit fields (256, 32, 32, 10 and 8 bytes, not necessarily terminated); a field
// whose first byte is 0 gives an empty text. Bytes that form valid UTF-8 with non-ASCII
// characters are read as UTF-8, others through the ANSI code page. Date and time get their
// separators repaired.
QK_API HRESULT QkBwfChunk_SetDescriptionA(_tagQKBWF_Chunk* record, LPCSTR description);
QK_API HRESULT QkBwfChunk_SetOriginatorA(_tagQKBWF_Chunk* record, LPCSTR originator);
QK_API HRESULT QkBwfChunk_SetOriginatorReferenceA(_tagQKBWF_Chunk* record, LPCSTR reference);
QK_API HRESULT QkBwfChunk_SetOriginationDateA(_tagQKBWF_Chunk* record, LPCSTR date);
QK_API HRESULT QkBwfChunk_SetOriginationTimeA(_tagQKBWF_Chunk* record, LPCSTR time);
// Replaces the coding history; CR LF is appended to a text that holds no CR LF anywhere. An empty
// or null text leaves none.
QK_API HRESULT QkBwfChunk_SetCodingHistory(_tagQKBWF_Chunk* record, LPCWSTR history);
QK_API HRESULT QkBwfChunk_SetCodingHistoryA(_tagQKBWF_Chunk* record, LPCSTR history);

// ---- accessors of the iXML writer and the host -------------------------------------------------
QK_API int GetNodeLevelGlobal(_tagQKBWF_Chunk* record);
QK_API void SetNodeLevelGlobal(_tagQKBWF_Chunk* record, int level);
QK_API LPWSTR GetIxmlCodingHistoryValueGlobal(_tagQKBWF_Chunk* record);
QK_API HRESULT SetIxmlCodingHistoryValueGlobal(_tagQKBWF_Chunk* record, LPCWSTR history);
QK_API tQKLIST** GetIxmlUnknownTagRoot(_tagQKBWF_Chunk* record);

// ---- text helpers shared by the bext and iXML code -------------------------------------------
namespace qk::bwf {
// A new global-heap copy of a text (null for null, or when memory runs out).
LPWSTR DupText(LPCWSTR text);
// Reads up to `bytes` 8-bit bytes (stopping at a 0 byte) into a new global-heap wide text: as
// UTF-8 when they are valid UTF-8 holding a non-ASCII character, else through the ANSI code page.
// An empty text (first byte 0, or no bytes) gives an allocated empty text; null when memory runs
// out.
LPWSTR TextFrom8Bit(const char* bytes, size_t count);
// A coding-history copy: CR LF appended when the text holds no CR LF pair.
LPWSTR HistoryCopy(LPCWSTR text);
// Repairs the separators of a date (positions 4 and 7) or time (positions 2 and 5).
void RepairDate(LPWSTR date);
void RepairTime(LPWSTR time);
// How an iXML item (16 to 79) is held.
enum class ItemKind : BYTE {
  None,        // outside 16 to 79
  Group,       // IxmlGroup
  String,      // IxmlString
  Flag,        // IxmlFlag
  Long,        // IxmlLong
  LongLong,    // IxmlLongLong, written whole
  High,        // the upper half of an IxmlLongLong
  Low,         // the lower half of an IxmlLongLong
  Version,     // IxmlVersion
  List,        // TRACK or SYNC_POINT
  TrackField,  // a value of a track
  SyncField,   // a value of a sync point
};
ItemKind KindOf(DWORD item);
// The record's value object of a leaf item (String to Version kinds), or null.
IxmlValue* ItemValue(_tagQKBWF_Chunk* record, DWORD item);
// The record's group of a Group item, or null.
IxmlGroup* ItemGroup(_tagQKBWF_Chunk* record, DWORD item);
// The label of a code in a flag kind's own table (null when the code has no row).
LPCWSTR FlagTableLabel(DWORD kind, LONG code);
// The code of a text by a flag kind's keyword rule (-1 for none).
LONG ParseFlagText(DWORD kind, LPCWSTR text);
}  // namespace qk::bwf
