// The metadata write API and the sidecar file (see qkmetafile.h).
#include "formats/riff/qkmetafile.h"

#include <string>
#include <vector>

#include "base/qkwin32err.h"
#include "formats/riff/qkiff.h"
#include "formats/riff/qkmetawrite.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/riffio.h"

using qk::meta::Form;

namespace {

using WString = std::basic_string<WCHAR>;

// Id of the chunk that ties a sidecar to its media file: AppendQkpi writes it and Owns reads it
// back.
constexpr DWORD kQkpi = QkRiffId("QKPI");
constexpr DWORD kMaxNameBytes = 260;  // the name with its terminator
// Others may keep the file open for reading or writing while a handle made here exists.
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// ---- names ----------------------------------------------------------------------------------------

bool IsPathSeparator(WCHAR c) { return c == u'\\' || c == u'/' || c == u':'; }

// Returns a pointer into the path itself, so it lives no longer than the path. The colon counts as
// a separator: "C:song.wav" gives "song.wav". A path that ends in a separator gives a pointer to
// its terminator. The path must not be null.
LPCWSTR FileNameOf(LPCWSTR path) {
  LPCWSTR name = path;
  for (LPCWSTR p = path; *p; ++p)
    if (IsPathSeparator(*p)) name = p + 1;
  return name;
}

// The sidecar name in full: the media path with ".qkl", or with its extension replaced.
WString SidecarName(LPCWSTR path, bool newForm) {
  WString name(path);
  if (!newForm) {
    // A dot counts as the start of an extension only inside the file name. For "a.b\song" the name
    // starts at 4 and the last dot is at 1, so nothing is cut and the result is "a.b\song.qkl".
    // The older form makes "song.qkl" of "song.wav", the newer one "song.wav.qkl".
    const size_t nameAt = size_t(FileNameOf(path) - path);
    const size_t dot = name.rfind(u'.');
    if (dot != WString::npos && dot >= nameAt) name.resize(dot);
  }
  return name + u".qkl";
}

// The media file's name as the "QKPI" chunk stores it: ANSI when every character converts, else
// UTF-8; at most 259 bytes and the terminator.
std::string StoredName(LPCWSTR mediaPath, bool* ansi = nullptr) {
  LPCWSTR name = FileNameOf(mediaPath);
  char buffer[4 * kMaxNameBytes] = {};
  BOOL lossy = FALSE;
  // The lossy flag is set when a character had to be replaced by the default one. Such a name
  // could no longer be told from others, so the UTF-8 conversion then overwrites the buffer.
  int n = WideCharToMultiByte(CP_ACP, 0, name, -1, buffer, sizeof buffer, nullptr, &lossy);
  const bool isAnsi = n > 0 && !lossy;
  if (!isAnsi) n = WideCharToMultiByte(CP_UTF8, 0, name, -1, buffer, sizeof buffer, nullptr, nullptr);
  if (ansi) *ansi = isAnsi;
  std::string out(buffer, n > 0 ? std::strlen(buffer) : 0);
  // Cut after the conversion, so a stored name and a freshly made one are shortened in the same
  // way and still compare equal in Owns.
  if (out.size() > kMaxNameBytes - 1) out.resize(kMaxNameBytes - 1);
  return out;
}

HANDLE OpenFile(LPCWSTR path, DWORD access, DWORD disposition) {
  return CreateFileW(path, access, kShareRW, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Call it directly after the call that failed, since another API call may replace the last error.
// A last error of zero becomes E_FAIL, so the caller still sees a failure.
HRESULT OpenError() {
  const DWORD error = GetLastError();
  return error ? QkErrorHandler_TranslateWin32Error(error) : E_FAIL;
}

// Owns a file handle and closes it at the end of the scope, on early returns too. It can't be
// copied, because two owners would close the same handle twice.
struct OpenedFile {
  HANDLE h;
  explicit OpenedFile(HANDLE handle) : h(handle) {}
  ~OpenedFile() {
    if (ok()) CloseHandle(h);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  // CreateFileW reports failure with INVALID_HANDLE_VALUE; null is refused as well, so the
  // destructor closes neither.
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

// A folder of that name counts as existing too; a failed query counts as absent.
bool PathExists(const WString& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// ---- ownership --------------------------------------------------------------------------------------

BOOL Owns(LPCWSTR mediaPath, LPCWSTR metaPath) {
  // A sidecar belongs to a media file when its "QKPI" chunk holds that file's name. The folder
  // isn't compared, so the two can be moved together. A file that can't be opened or has no such
  // chunk gives FALSE.
  if (!mediaPath || !metaPath) return FALSE;
  OpenedFile f(OpenFile(metaPath, GENERIC_READ, OPEN_EXISTING));
  if (!f.ok()) return FALSE;
  DWORD size = 0;
  if (riff_FindChunkHeaderInRIFF(f.h, kQkpi, &size, nullptr) != S_OK) return FALSE;
  char stored[kMaxNameBytes] = {};
  // At most 259 bytes are read into the zeroed array of 260, so a terminator remains even when the
  // chunk claims more: a size of 300 gives 259.
  const DWORD want = size < kMaxNameBytes - 1 ? size : kMaxNameBytes - 1;
  if (want && !qk::riffio::ReadExact(f.h, stored, want)) return FALSE;
  const std::string text(stored, std::strlen(stored));
  LPCWSTR name = FileNameOf(mediaPath);
  // An empty stored name matches only a path without a file name.
  if (text.empty()) return *name == 0;
  WCHAR wide[kMaxNameBytes] = {};
  // The comparison is case-sensitive: "Song.wav" and "song.wav" are different names here.
  if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.c_str(), -1, wide, kMaxNameBytes - 1) > 0 &&
      lstrcmpW(wide, name) == 0)
    return TRUE;
  // A name outside the ANSI code page was stored as UTF-8.
  bool ansi = true;
  const std::string ours = StoredName(mediaPath, &ansi);
  // The UTF-8 comparison counts only when our own name doesn't fit the ANSI code page; otherwise
  // the comparison above has already decided.
  return !ansi && ours == text;
}

// ---- kinds ------------------------------------------------------------------------------------------

HRESULT RewindMeta(IStream* s) {
  // KindsPresent, UnknownPrepass and WriteKindChunks may go over the same stream one after the
  // other, so each rewinds before it reads a header.
  LARGE_INTEGER zero{};
  return s->Seek(zero, STREAM_SEEK_SET, nullptr);
}

// Takes over a reference the caller already holds, without AddRef, and releases it when the scope
// ends. The loops below rely on this for their continue, break and QK_TRY exits.
struct HeldRef {
  IUnknown* p = nullptr;
  ~HeldRef() {
    if (p) p->Release();
  }
};

// The result carries a reference that the caller must release. Null means there is no source or it
// offers no enumerator; callers treat this as an empty enumeration, not as an error.
IQkEnumMetaStreams* EnumOf(IQkReadMeta* source) {
  void* e = nullptr;
  if (!source || FAILED(source->QueryInterface(IID_IQkEnumMetaStreams, &e))) return nullptr;
  return static_cast<IQkEnumMetaStreams*>(e);
}

// A stream of slot 3, 4 or 7 (null when the slot fails or hands out none).
IStream* SlotStream(IQkReadMeta* source, DWORD kind) {
  IStream* s = nullptr;
  // A kind other than the three leaves hr at E_FAIL and so gives null.
  HRESULT hr = E_FAIL;
  if (kind == QKFIO_META_CUES) hr = source->GetCuesStream(&s);
  else if (kind == QKFIO_META_TYPE2) hr = source->GetType2Stream(&s);
  else if (kind == QKFIO_META_SUMMARY) hr = source->GetSummaryStream(&s);
  // A slot may fail and still have set the pointer; that reference is released here, or it would
  // leak. A stream that is returned belongs to the caller.
  if (FAILED(hr) && s) {
    s->Release();
    s = nullptr;
  }
  return FAILED(hr) ? nullptr : s;
}

// The kinds of the mask for which the source holds data (a write needs items; an update counts an
// empty list too).
DWORD KindsPresent(IQkReadMeta* source, DWORD mask, bool write) {
  // Goes through the enumerated streams first, then asks the slots. A read error just ends the
  // first pass: the kinds found until then still count and the slots are still asked.
  if (!source || !mask) return 0;
  DWORD present = 0;
  if (IQkEnumMetaStreams* e = EnumOf(source)) {
    HeldRef keep{e};
    if (SUCCEEDED(e->Reset())) {
      for (;;) {
        IStream* s = nullptr;
        if (e->Next(&s) != S_OK || !s) {
          if (s) s->Release();
          break;
        }
        HeldRef own{s};
        tQKMETASTREAMHEADER h{};
        if (FAILED(RewindMeta(s)) || FAILED(qk::meta::ReadMetaStream(s, &h, sizeof h))) break;
        DWORD kind = QkMetaKindFromGuid(&h.guidType);
        // The sampler stream serves two kinds. When the mask has the loops bit, the stream counts
        // as loops, even if the sampler bit is set too.
        if (kind == QKFIO_META_SAMPLER && (mask & QKFIO_META_SAMPLERLOOPS)) kind = QKFIO_META_SAMPLERLOOPS;
        // The count is taken as signed, so 0xFFFFFFFF reads as -1 and counts as no items.
        if ((mask & kind) && (!write || LONG(h.dwCount) > 0)) present |= kind;
      }
    }
  }
  // These three kinds can also come from slots of the source, which covers a source without an
  // enumerator.
  for (DWORD kind : {QKFIO_META_CUES, QKFIO_META_TYPE2, QKFIO_META_SUMMARY}) {
    if (!(mask & kind)) continue;
    IStream* s = SlotStream(source, kind);
    if (!s) continue;
    HeldRef own{s};
    DWORD head[3] = {};
    // For an update the stream's existence is enough. An empty list thus keeps its kind in the
    // result, and UpdateEx then removes the old chunks of that kind from the file.
    if (!write) present |= kind;
    else if (SUCCEEDED(RewindMeta(s)) && SUCCEEDED(qk::meta::ReadMetaStream(s, head, sizeof head)) && LONG(head[2]) > 0)
      present |= kind;
  }
  return present;
}

// The chunks of the mask, appended in the order of the source's streams, then the marker and
// summary streams of slots 3 and 7 for what is left.
HRESULT WriteKindChunks(HANDLE file, Form form, IQkReadMeta* source, DWORD mask, DWORD rate, bool riffApi) {
  // Without a source nothing is written and the call succeeds. Unlike in KindsPresent, a failed
  // read is returned here, so ChangeFile stops before its Commit.
  if (!source) return S_OK;
  if (IQkEnumMetaStreams* e = EnumOf(source)) {
    HeldRef keep{e};
    QK_TRY(e->Reset());
    for (;;) {
      IStream* s = nullptr;
      if (e->Next(&s) != S_OK || !s) {
        if (s) s->Release();
        break;
      }
      HeldRef own{s};
      tQKMETASTREAMHEADER h{};
      QK_TRY(RewindMeta(s));
      QK_TRY(qk::meta::ReadMetaStream(s, &h, sizeof h));
      // A stream without items writes no chunk, whatever its kind.
      if (LONG(h.dwCount) <= 0) continue;
      DWORD kind = QkMetaKindFromGuid(&h.guidType);
      if (kind == QKFIO_META_SAMPLER) {
        // The branch is empty on purpose of the flow: sampler data keeps its kind and goes on to
        // the write for RIFF and Wave64. For AIFF it is written as sampler loops, which needs the
        // loops bit and riffApi.
        if ((mask & QKFIO_META_SAMPLER) && form != Form::Aiff) {
        } else if ((mask & QKFIO_META_SAMPLERLOOPS) && riffApi && form == Form::Aiff) {
          kind = QKFIO_META_SAMPLERLOOPS;
        } else {
          continue;
        }
      } else if (!(mask & kind) || kind == QKFIO_META_TYPE2 || kind == QKFIO_META_PICTURES || form == Form::Aiff) {
        // Skips kinds outside the mask, and type 2 and picture streams even when the mask asks for
        // them. AIFF takes nothing but the sampler loops handled above.
        continue;
      } else if (kind == QKFIO_META_UNKNOWNCHUNKS && (!riffApi || form != Form::Riff)) {
        // Unknown chunks carry RIFF ids and sizes, so they go into RIFF files alone, and only for
        // callers that pass riffApi.
        continue;
      }
      QK_TRY(qk::meta::WriteStreamInPlace(file, form, kind, s));
      // Clearing the bit lets the first stream of these kinds win: a second one is skipped, and
      // the slot pass below doesn't write the markers or summary again. Other kinds may be written
      // from several streams.
      if (kind == QKFIO_META_CUES || kind == QKFIO_META_SUMMARY || kind == QKFIO_META_KEYFRAMELOC ||
          kind == QKFIO_META_BWF)
        mask &= ~kind;
    }
  }
  // The slot streams are for RIFF and Wave64; an AIFF file is finished here.
  if (form == Form::Aiff) return S_OK;
  if (mask & QKFIO_META_CUES) {
    if (IStream* s = SlotStream(source, QKFIO_META_CUES)) {
      HeldRef own{s};
      QK_TRY(qk::meta::WriteMarkerStreamInPlace(file, form, s, rate));
    }
  }
  if (mask & QKFIO_META_SUMMARY) {
    if (IStream* s = SlotStream(source, QKFIO_META_SUMMARY)) {
      HeldRef own{s};
      QK_TRY(qk::meta::WriteSummaryStreamInPlace(file, form, s));
    }
  }
  return S_OK;
}

// ---- deletions --------------------------------------------------------------------------------------

struct RiffRow {
  DWORD kind;
  // Unused places are null, and the first null ends the walk in DeleteRiffKinds.
  const char* ids[3];
  // True when the ids are types of a LIST chunk and not chunk ids.
  bool list;
};
// A kind without a row has no chunk chosen through this table. Unknown chunks have none, as their
// ids are known only from the source: UnknownPrepass chooses them.
const RiffRow kRiffRows[] = {
    {QKFIO_META_SUMMARY, {"INFO"}, true},
    {QKFIO_META_CUES, {"cue ", "adtl", "qk01"}, false},
    {QKFIO_META_CDTRACKS, {"qk04"}, false},
    {QKFIO_META_SCOTT, {"scot"}, false},
    {QKFIO_META_PLAYLIST, {"plst", "qk02"}, false},
    {QKFIO_META_TRIGGERLIST, {"tlst"}, false},
    {QKFIO_META_DISPLIST, {"DISP"}, false},
    {QKFIO_META_SAMPLER, {"smpl"}, false},
    {QKFIO_META_CDINFO, {"CDif"}, false},
    {QKFIO_META_STRETCHINFO2, {"str2"}, false},
    {QKFIO_META_BEATMARKERS, {"bmrk"}, false},
    {QKFIO_META_DETECTEDBEATS, {"dtbt"}, false},
    {QKFIO_META_PICTURES, {"pic "}, true},
    {QKFIO_META_BEATMAPINFO, {"bmpi"}, false},
    {QKFIO_META_BEATMAPMARKERS, {"bmpm"}, false},
};

// The first character goes into the lowest byte: "cue " gives 0x20657563. The BYTE casts keep a
// character above 0x7F from spreading its sign over the higher bytes.
DWORD FourCCOf(const char* s) {
  return DWORD(BYTE(s[0])) | DWORD(BYTE(s[1])) << 8 | DWORD(BYTE(s[2])) << 16 | DWORD(BYTE(s[3])) << 24;
}

// The chunks a change removes, chosen on the file before it is copied: the staged copy leaves them
// out, so a write that removes several chunks still copies the file once. The chunks are those a
// walk of the form meets (ReadFormLayout: an unfinished recording's samples are none of them).
class Removal {
 public:
  // The handle is borrowed and must stay open until Begin has made the copy.
  explicit Removal(HANDLE file) : file_(file) {}
  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;

  // Chooses the first chunk with the id (RIFF and IFF: 4 bytes, Wave64: the GUID) not chosen yet;
  // for a list, the first RIFF LIST of that list type. *taken tells whether there was one; a walk
  // cut short before it gives QK_E_FILEREAD, a file of another container QK_E_NORIFFHEADER.
  HRESULT Take(const qk::riffio::Container& kind, const void* id, bool list, bool* taken = nullptr) {
    if (taken) *taken = false;
    // The first call reads the layout and later calls reuse it, so the file must not change
    // between the first Take and Begin. kind_ is set only after the read succeeded.
    if (!kind_) {
      QK_TRY(qk::riffio::ReadFormLayout(file_, kind, &layout_));
      kind_ = &kind;
      chosen_.assign(layout_.chunks.size(), false);
    }
    // One object serves one container. The check compares addresses, so callers must pass the
    // shared constants such as kRiffContainer and not a copy.
    if (kind_ != &kind) return E_UNEXPECTED;
    for (size_t i = 0; i < layout_.chunks.size(); ++i) {
      const qk::riffio::ChunkIndex::Entry& e = layout_.chunks[i];
      if (chosen_[i]) continue;
      // A list matches when the chunk is a LIST and its type equals the id; a plain chunk matches
      // on the container's full id length.
      if (list ? qk::riffio::Le32(e.id) != QkRiffId("LIST") || std::memcmp(e.type, id, 4) != 0
               : std::memcmp(e.id, id, kind.idBytes) != 0)
        continue;
      // A chosen chunk is skipped from now on, so a repeated call with the same id takes the next
      // one. DeleteRiffKinds uses this to remove every "CDif" chunk.
      chosen_[i] = true;
      if (taken) *taken = true;
      return S_OK;
    }
    return layout_.cut ? QK_E_FILEREAD : S_OK;
  }
  // For ids as QkRiffId makes them, which lie little-endian in the file. IFF ids are big-endian
  // and need the overload above.
  HRESULT Take(const qk::riffio::Container& kind, DWORD id, bool list, bool* taken = nullptr) {
    BYTE bytes[4];
    qk::riffio::PutLe32(bytes, id);
    return Take(kind, bytes, list, taken);
  }

  // Begins the staged copy of the file, without the chosen chunks; the form's size shrinks by what
  // of them lay inside it.
  HRESULT Begin(qk::riffio::StagedFile& staged) {
    std::vector<qk::riffio::Edit> edits;
    ULONGLONG inside = 0;
    // Rounded up to the container's alignment, so that the padding after the last chunk counts as
    // inside the form. With an alignment of 2, an end of 101 becomes 102.
    const ULONGLONG formEnd = kind_ ? qk::riffio::RoundUp(layout_.formEnd, kind_->align) : 0;
    for (size_t i = 0; i < chosen_.size(); ++i) {
      if (!chosen_[i]) continue;
      const qk::riffio::ChunkIndex::Entry& e = layout_.chunks[i];
      const ULONGLONG extent = qk::riffio::ChunkExtent(*kind_, e.size);
      // A chunk may claim more than the file holds; the removal then stops at the end of the file.
      // With a length of 1000, a chunk at 900 with an extent of 200 ends at 1000. Comparing with
      // the rest of the file avoids an overflow in e.at + extent.
      const ULONGLONG end = extent > layout_.length - e.at ? layout_.length : e.at + extent;
      edits.push_back(qk::riffio::Edit{e.at, end - e.at, {}});
      // Only the part inside the form reduces its size. A chunk at 90 that ends at 110 in a form
      // ending at 100 adds 10; one that starts behind the form adds nothing.
      if (e.at < formEnd) inside += std::min(end, formEnd) - e.at;
    }
    if (edits.empty()) return staged.Begin();
    // With 108 bytes removed inside, a form end of 1000 becomes 892. The amount is capped so that
    // the end can't fall below the first chunk's place. If nothing inside was removed, the form
    // keeps its end.
    const ULONGLONG newEnd = inside ? layout_.formEnd - std::min(inside, layout_.formEnd - kind_->firstChunk)
                                    : qk::riffio::kKeepEnd;
    return staged.Begin(kind_, std::move(edits), newEnd);
  }

 private:
  HANDLE file_;
  const qk::riffio::Container* kind_ = nullptr;
  qk::riffio::FormLayout layout_;
  std::vector<bool> chosen_;
};

// The kinds of the mask leave a RIFF file (or, for the sampler loops, an AIFF one).
HRESULT DeleteRiffKinds(Removal& removal, HANDLE file, DWORD mask) {
  const qk::riffio::Container& riff = qk::riffio::kRiffContainer;
  for (const RiffRow& row : kRiffRows) {
    if (!(mask & row.kind)) continue;
    for (const char* id : row.ids) {
      if (!id) break;
      // "adtl" is a list; the others of the cue row are plain chunks.
      const bool list = row.list || std::string(id) == "adtl";
      if (row.kind == QKFIO_META_CDINFO) {
        // Each pass chooses one more chunk until Take finds none. The other ids lose only their
        // first chunk.
        for (bool taken = true; taken;) QK_TRY(removal.Take(riff, FourCCOf(id), list, &taken));
      } else {
        QK_TRY(removal.Take(riff, FourCCOf(id), list));
      }
    }
  }
  // An AIFF file gets this far when the mask has no kind from the table, since the rows above make
  // Take read the file as RIFF. In a RIFF file the loops bit removes nothing.
  if ((mask & QKFIO_META_SAMPLERLOOPS) && iff_IsAIFFFile(file, nullptr)) {
    for (DWORD id : {QkIffId("INST"), QkIffId("MARK")}) {
      BYTE bytes[4];
      qk::riffio::PutBe32(bytes, id);
      QK_TRY(removal.Take(qk::riffio::kIffContainer, bytes, false));
    }
  }
  return S_OK;
}

HRESULT DeleteW64Kinds(Removal& removal, DWORD mask) {
  // In Wave64 each kind is a single plain chunk named by a GUID, summary and pictures included, so
  // no list types are needed. Only the first chunk of a kind is chosen.
  static const DWORD kOrder[] = {QKFIO_META_SUMMARY,       QKFIO_META_TYPE2,          QKFIO_META_CUES,
                                 QKFIO_META_CDTRACKS,      QKFIO_META_SCOTT,          QKFIO_META_PLAYLIST,
                                 QKFIO_META_TRIGGERLIST,   QKFIO_META_DISPLIST,       QKFIO_META_SAMPLER,
                                 QKFIO_META_CDINFO,        QKFIO_META_STRETCHINFO2,   QKFIO_META_BEATMARKERS,
                                 QKFIO_META_DETECTEDBEATS, QKFIO_META_PICTURES,       QKFIO_META_BEATMAPINFO,
                                 QKFIO_META_BEATMAPMARKERS};
  for (DWORD kind : kOrder)
    if (mask & kind) QK_TRY(removal.Take(qk::riffio::kW64Container, QkMetaGuidFromKind(kind), false));
  return S_OK;
}

// Chooses, for each unknown chunk the source carries, the file's chunk of that id (a LIST: the list
// of that type), so that the chunk written afterwards replaces it.
HRESULT UnknownPrepass(Removal& removal, IQkReadMeta* source) {
  // Without an enumerator there are no unknown chunks to replace, which is a success.
  IQkEnumMetaStreams* e = EnumOf(source);
  if (!e) return S_OK;
  HeldRef keep{e};
  QK_TRY(e->Reset());
  for (;;) {
    IStream* s = nullptr;
    if (e->Next(&s) != S_OK || !s) {
      if (s) s->Release();
      return S_OK;
    }
    HeldRef own{s};
    tQKMETASTREAMHEADER h{};
    QK_TRY(RewindMeta(s));
    QK_TRY(qk::meta::ReadMetaStream(s, &h, sizeof h));
    if (!qk::riffio::SameGuid(&h.guidType, &QKMETATYPE_UNKNOWNCHUNKS) || LONG(h.dwCount) < 1) continue;
    for (DWORD i = 0; i < h.dwCount; ++i) {
      tQKMETAITEMHEADER item{};
      QK_TRY(qk::meta::ReadMetaStream(s, &item, sizeof item));
      // The item data begins with a chunk header of id and size, hence at least 8 bytes. This also
      // keeps cbData - used below from wrapping.
      if (item.cbHeader != QKMETA_HEADER_SIZE || item.dwVersion != QKMETA_VERSION || item.cbData < 8)
        return QK_E_FILEREAD;
      BYTE head[12] = {};
      QK_TRY(qk::meta::ReadMetaStream(s, head, 8));
      DWORD id = qk::riffio::Le32(head);
      DWORD used = 8;
      bool list = false;
      // A LIST is told apart by its type, which takes 4 more bytes. One with less than 12 bytes of
      // data is looked up by the plain id "LIST".
      if (id == QkRiffId("LIST") && item.cbData >= 12) {
        QK_TRY(qk::meta::ReadMetaStream(s, head + 8, 4));
        id = qk::riffio::Le32(head + 8);
        used = 12;
        list = true;
      }
      // Two items with the same id choose the first and the second such chunk of the file.
      QK_TRY(removal.Take(qk::riffio::kRiffContainer, id, list));
      // Moves on to the next item's header: a LIST item of 20 bytes has 12 read and 8 left to
      // skip.
      QK_TRY(qk::meta::SkipMetaStream(s, item.cbData - used));
    }
  }
}

// ---- sidecar ----------------------------------------------------------------------------------------

HRESULT AppendQkpi(HANDLE file, LPCWSTR mediaPath) {
  if (!mediaPath) return E_FAIL;
  BYTE head[12];
  // The header is checked before anything is written, because the handle may come straight from a
  // caller of QkFMMeta_AttachFileToExternList.
  if (!qk::riffio::SeekTo(file, 0) || !qk::riffio::ReadExact(file, head, sizeof head) ||
      qk::riffio::Le32(head) != QkRiffId("RIFF"))
    return QK_E_NORIFFHEADER;
  const std::string name = StoredName(mediaPath);
  // The size counts the terminator but not the padding. "song.wav" has 8 bytes, so the size field
  // holds 9, the data takes 10 and the whole chunk 18. Terminator and padding come from the zeroed
  // vector.
  const DWORD size = DWORD(name.size() + 1);
  const DWORD padded = size + (size & 1);
  std::vector<BYTE> chunk(8 + padded, 0);
  qk::riffio::PutLe32(chunk.data(), kQkpi);
  qk::riffio::PutLe32(chunk.data() + 4, size);
  std::memcpy(chunk.data() + 8, name.data(), name.size());
  // Where every writer of the family appends (after the samples of an unfinished recording).
  return qk::meta::AppendChunksInPlace(file, Form::Riff, chunk);
}

// A new sidecar with the chunks of the mask, made whole before it takes its name.
HRESULT CreateSidecar(const WString& sidecar, LPCWSTR mediaPath, IQkReadMeta* source, DWORD mask, DWORD rate) {
  return qk::riffio::CreateWhole(sidecar.c_str(), [&](HANDLE h) {
    BYTE head[12];
    // An empty form: the size of 4 covers just the form type. The chunks are appended to it
    // afterwards, with the name chunk last.
    qk::riffio::MakeHeader12(head, QkRiffId("RIFF"), 4, QkRiffId("QKPL"));
    if (!qk::riffio::WriteExact(h, head, sizeof head)) return QK_E_FILEWRITE;
    QK_TRY(WriteKindChunks(h, Form::Riff, source, mask, rate, true));
    return AppendQkpi(h, mediaPath);
  });
}

// The sidecar of the media file under the older name or the current one (empty when none).
WString FindSidecar(LPCWSTR mediaPath) {
  // Ownership decides, not existence. "song.wav" and "song.mp3" share the older name "song.qkl",
  // and only the name stored inside tells whose it is.
  for (bool newForm : {false, true}) {
    const WString name = SidecarName(mediaPath, newForm);
    if (Owns(mediaPath, name.c_str())) return name;
  }
  return WString();
}

// TRUE for a RIFF file of form "QKPL" (a sidecar, of whichever media file).
bool IsSidecarFile(const WString& path) {
  OpenedFile f(OpenFile(path.c_str(), GENERIC_READ, OPEN_EXISTING));
  BYTE head[12];
  return f.ok() && qk::riffio::ReadExact(f.h, head, sizeof head) && qk::riffio::Le32(head) == QkRiffId("RIFF") &&
         qk::riffio::Le32(head + 8) == QkRiffId("QKPL");
}

// The sidecar name to create: refused when a file that is no sidecar holds it, so that no unrelated
// file is overwritten.
HRESULT UsableSidecar(LPCWSTR mediaPath, WString* name) {
  *name = SidecarName(mediaPath, true);
  // A sidecar that belongs to another media file may be replaced; just a file that is no sidecar
  // blocks the name.
  if (PathExists(*name) && !Owns(mediaPath, name->c_str()) && !IsSidecarFile(*name))
    return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
  return S_OK;
}

// Changes the file at a path in one staged copy: `remove` chooses the chunks that the copy leaves
// out (on the file as it is), `change` then works on the copy.
template <class Remove, class Change>
HRESULT ChangeFile(LPCWSTR path, Remove remove, Change change) {
  // The original stays open for the whole change, as both the removal and the staged copy work
  // from its handle. A step that fails returns before Commit.
  OpenedFile f(OpenFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING));
  if (!f.ok()) return OpenError();
  Removal removal(f.h);
  QK_TRY(remove(removal, f.h));
  qk::riffio::StagedFile staged(f.h);
  QK_TRY(removal.Begin(staged));
  QK_TRY(change(staged.handle()));
  return staged.Commit();
}

HRESULT UpdateSidecar(LPCWSTR mediaPath, IQkReadMeta* source, DWORD mask, DWORD rate) {
  const WString found = FindSidecar(mediaPath);
  if (found.empty()) {
    WString name;
    QK_TRY(UsableSidecar(mediaPath, &name));
    return CreateSidecar(name, mediaPath, source, mask, rate);
  }
  // An existing sidecar is changed and not rebuilt, so its "QKPI" chunk and the kinds outside the
  // mask stay.
  return ChangeFile(
      found.c_str(), [&](Removal& removal, HANDLE h) { return DeleteRiffKinds(removal, h, mask); },
      [&](HANDLE h) { return WriteKindChunks(h, Form::Riff, source, mask, rate, true); });
}

bool OnRefusingVolume(LPCWSTR path) {
  if (!path) return false;
  // Keeps the folder with its separator. A bare file name asks about the current folder, and a
  // volume that can't be queried counts as not refusing.
  WString folder(path, size_t(FileNameOf(path) - path));
  if (folder.empty()) folder = u"./";
  else if (!IsPathSeparator(folder.back())) folder += u'/';
  WCHAR fs[64] = {};
  if (!GetVolumeInformationW(folder.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs, 64)) return false;
  return lstrcmpW(fs, u"BrastelUDF") == 0 || lstrcmpW(fs, u"MuvaneUDF") == 0;
}

// The first four bytes decide. Anything but "FORM", an unreadable start included, is handled as
// RIFF.
Form MediaForm(HANDLE file) {
  BYTE head[4] = {};
  if (qk::riffio::SeekTo(file, 0) && qk::riffio::ReadExact(file, head, 4) && qk::riffio::Le32(head) == QkRiffId("FORM"))
    return Form::Aiff;
  return Form::Riff;
}

HRESULT UpdateEx(LPCWSTR mediaPath, DWORD rate, IQkReadMeta* source, DWORD embedMask, DWORD sidecarMask, bool wave64) {
  if (!mediaPath) return E_INVALIDARG;
  if (!source) return S_OK;
  // Both masks shrink to the kinds the source offers, so a kind it doesn't offer stays in the
  // files as it was.
  const DWORD sidecarKinds = KindsPresent(source, sidecarMask, false);
  const DWORD embedKinds = KindsPresent(source, embedMask, false);
  if (sidecarKinds) QK_TRY(UpdateSidecar(mediaPath, source, sidecarKinds, rate));
  if (!embedKinds) return S_OK;
  QK_TRY(ChangeFile(
      mediaPath,
      [&](Removal& removal, HANDLE h) {
        // Wave64 has its own chunk ids and takes no unknown chunks, so UnknownPrepass runs just
        // for the RIFF path.
        if (wave64) return DeleteW64Kinds(removal, embedKinds);
        QK_TRY(DeleteRiffKinds(removal, h, embedKinds));
        return embedKinds & QKFIO_META_UNKNOWNCHUNKS ? UnknownPrepass(removal, source) : S_OK;
      },
      [&](HANDLE h) {
        return wave64 ? WriteKindChunks(h, Form::Wave64, source, embedKinds, rate, false)
                      : WriteKindChunks(h, MediaForm(h), source, embedKinds, rate, true);
      }));
  // The kinds now in the media file leave the sidecar; not before, so that a failed change of the
  // media file loses nothing of what the sidecar held.
  const WString found = FindSidecar(mediaPath);
  if (found.empty()) return S_OK;
  // Tries whether the sidecar can be opened for writing. If not, the update still succeeds,
  // because the media file already holds the new data. The temporary closes its handle before
  // ChangeFile opens the file again.
  if (!OpenedFile(OpenFile(found.c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING)).ok()) return S_OK;
  // A sidecar is a RIFF file even beside a Wave64 media file, hence DeleteRiffKinds.
  return ChangeFile(
      found.c_str(), [&](Removal& removal, HANDLE h) { return DeleteRiffKinds(removal, h, embedKinds); },
      [](HANDLE) { return S_OK; });
}

}  // namespace

// ---- exported -----------------------------------------------------------------------------------------

QK_API HRESULT QkFMMeta_CreateMetaName(LPCWSTR mediaPath, LPWSTR name, int chars, int newForm) {
  if (!mediaPath || !name || chars <= 0) return E_INVALIDARG;
  WString full = SidecarName(mediaPath, newForm != 0);
  // chars includes the terminator. With room for 10, a longer name becomes the first 5 characters
  // of the path plus ".qkl", 9 in all. With room for 3 even ".qkl" is cut, to ".q". The result is
  // S_OK in these cases too.
  if (full.size() + 1 > size_t(chars)) {
    const size_t keep = chars > 5 ? size_t(chars - 5) : 0;
    WString path(mediaPath);
    full = path.substr(0, keep) + u".qkl";
    if (full.size() + 1 > size_t(chars)) full.resize(size_t(chars - 1));
  }
  std::memcpy(name, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

QK_API BOOL QkFMMeta_IsMetaFile(LPCWSTR mediaPath, LPCWSTR metaPath) { return Owns(mediaPath, metaPath); }

QK_API BOOL QkFMMeta_IsFilePathToBrastelVolume(LPCWSTR path) { return OnRefusingVolume(path) ? TRUE : FALSE; }

QK_API HRESULT QkFMMeta_openAndWriteMetaStreamEx(LPCWSTR mediaPath, int keepExisting, DWORD rate, IQkReadMeta* source,
                                                 DWORD embedMask, DWORD sidecarMask) {
  if (!mediaPath) return E_INVALIDARG;
  // Only kinds with items count here; with none, no sidecar is made. A null source gives none.
  const DWORD sidecarKinds = KindsPresent(source, sidecarMask, true);
  const WString older = SidecarName(mediaPath, false);
  // Checked before anything is changed on the volume.
  if (OnRefusingVolume(older.c_str())) return E_FAIL;
  WString current;
  // The result matters only if a sidecar is to be created. Otherwise a foreign file under that
  // name doesn't stop the embedding.
  const HRESULT usable = UsableSidecar(mediaPath, &current);
  if (sidecarKinds) {
    QK_TRY(usable);
    QK_TRY(CreateSidecar(current, mediaPath, source, sidecarKinds, rate));
  } else if (Owns(mediaPath, current.c_str()) && !DeleteFileW(current.c_str())) {
    return OpenError();
  }
  // The older sidecar goes once the new one is in place (never the new one itself).
  if (older != current && Owns(mediaPath, older.c_str())) DeleteFileW(older.c_str());
  if (!embedMask) return S_OK;
  return ChangeFile(
      mediaPath,
      [&](Removal& removal, HANDLE h) {
        // Keeping means the new chunks are added beside the old ones. Otherwise the chosen chunks
        // go even if the source has nothing to put in their place, as embedMask isn't narrowed to
        // the kinds present.
        if (keepExisting) return S_OK;
        QK_TRY(DeleteRiffKinds(removal, h, embedMask));
        return embedMask & QKFIO_META_UNKNOWNCHUNKS ? UnknownPrepass(removal, source) : S_OK;
      },
      [&](HANDLE h) { return WriteKindChunks(h, MediaForm(h), source, embedMask, rate, true); });
}

QK_API HRESULT QkFMMeta_openAndWriteMetaStream(LPCWSTR mediaPath, int keepExisting, int toSidecar, DWORD rate,
                                               IQkReadMeta* source) {
  // The two kinds go to one destination. Embedding passes a sidecar mask of 0, so a sidecar the
  // media file owns is deleted on the way.
  const DWORD mask = QKFIO_META_SUMMARY | QKFIO_META_CUES;
  return QkFMMeta_openAndWriteMetaStreamEx(mediaPath, keepExisting, rate, source, toSidecar ? 0 : mask,
                                           toSidecar ? mask : 0);
}

QK_API HRESULT QkFMMeta_WriteMetaStream(LPCWSTR mediaPath, int toSidecar, DWORD rate, IQkReadMeta* source) {
  return QkFMMeta_openAndWriteMetaStream(mediaPath, 1, toSidecar, rate, source);
}

QK_API HRESULT QkFMMeta_WriteMetaStreamEx(LPCWSTR mediaPath, int toSidecar, DWORD rate, IQkReadMeta* source,
                                          DWORD mask) {
  return QkFMMeta_openAndWriteMetaStreamEx(mediaPath, 1, rate, source, toSidecar ? 0 : mask, toSidecar ? mask : 0);
}

QK_API HRESULT QkFMMeta_UpdateMetaStream2(LPCWSTR mediaPath, DWORD rate, IQkReadMeta* source, DWORD embedMask,
                                          DWORD sidecarMask) {
  return UpdateEx(mediaPath, rate, source, embedMask, sidecarMask, false);
}

QK_API HRESULT QkFMMeta_UpdateMetaStream(LPCWSTR mediaPath, int toSidecar, DWORD rate, IQkReadMeta* source) {
  return QkFMMeta_UpdateMetaStreamEx(mediaPath, toSidecar, rate, source, QKFIO_META_CUES);
}

QK_API HRESULT QkFMMeta_UpdateMetaStreamEx(LPCWSTR mediaPath, int toSidecar, DWORD rate, IQkReadMeta* source,
                                           DWORD mask) {
  // One destination gets the whole mask. With toSidecar set, the media file isn't changed.
  return UpdateEx(mediaPath, rate, source, toSidecar ? 0 : mask, toSidecar ? mask : 0, false);
}

QK_API HRESULT QkFMMeta_DeleteMetaChunks(LPCWSTR mediaPath) {
  return QkFMMeta_DeleteMetaChunksEx(mediaPath, QKFIO_META_CUES, 0);
}

QK_API HRESULT QkFMMeta_DeleteMetaChunksEx(LPCWSTR mediaPath, DWORD mask, int wave64) {
  if (!mediaPath) return S_OK;
  // A missing or write-protected file counts as nothing to delete. The probe's handle is closed
  // again before ChangeFile opens the file.
  if (!OpenedFile(OpenFile(mediaPath, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING)).ok()) return S_OK;
  return ChangeFile(
      mediaPath,
      [&](Removal& removal, HANDLE h) { return wave64 ? DeleteW64Kinds(removal, mask) : DeleteRiffKinds(removal, h, mask); },
      [](HANDLE) { return S_OK; });
}

QK_API HRESULT QkFMMeta_LookForMarkers(LPCWSTR mediaPath) {
  // Absent markers and a file that can't be opened give the same result, so a caller can't tell
  // them apart.
  if (!mediaPath) return QK_E_NOTFOUND;
  OpenedFile f(OpenFile(mediaPath, GENERIC_READ, OPEN_EXISTING));
  if (!f.ok()) return QK_E_NOTFOUND;
  DWORD size = 0;
  return riff_FindChunkHeaderInRIFF(f.h, QkRiffId("cue "), &size, nullptr) == S_OK ? S_OK : QK_E_NOTFOUND;
}

QK_API HRESULT QkFMMeta_ChangeAttachedFilename(LPCWSTR metaPath, LPCWSTR newMediaPath) {
  if (!metaPath || !newMediaPath) return E_FAIL;
  // The old name chunk is left out of the copy and the new one appended, in one commit. Take
  // succeeds without a match, so a file that had no name chunk simply gains one.
  return ChangeFile(
      metaPath, [&](Removal& removal, HANDLE) { return removal.Take(qk::riffio::kRiffContainer, kQkpi, false); },
      [&](HANDLE h) { return AppendQkpi(h, newMediaPath); });
}

// Works in place on the caller's handle, without a staged copy, and leaves the handle open.
QK_API HRESULT QkFMMeta_AttachFileToExternList(HANDLE file, LPCWSTR mediaPath) { return AppendQkpi(file, mediaPath); }

QK_API HRESULT QkFMMeta64_openAndWriteMetaStream(LPCWSTR mediaPath, int keepExisting, DWORD rate,
                                                 IQkReadMeta* source, DWORD embedMask, DWORD sidecarMask) {
  if (!mediaPath) return E_INVALIDARG;
  WString current;
  const HRESULT usable = UsableSidecar(mediaPath, &current);
  // The mask as given decides here, not the kinds the source has: a source without data still
  // yields a sidecar with its name chunk.
  if (sidecarMask) {
    QK_TRY(usable);
    QK_TRY(CreateSidecar(current, mediaPath, source, sidecarMask, rate));
  } else if (Owns(mediaPath, current.c_str()) && !DeleteFileW(current.c_str())) {
    return OpenError();
  }
  if (!embedMask) return S_OK;
  // The media file is written as Wave64, while the sidecar above is RIFF.
  return ChangeFile(
      mediaPath, [&](Removal& removal, HANDLE) { return keepExisting ? S_OK : DeleteW64Kinds(removal, embedMask); },
      [&](HANDLE h) { return WriteKindChunks(h, Form::Wave64, source, embedMask, rate, false); });
}

QK_API HRESULT QkFMMeta64_UpdateMetaStream(LPCWSTR mediaPath, DWORD rate, IQkReadMeta* source, DWORD embedMask,
                                           DWORD sidecarMask) {
  return UpdateEx(mediaPath, rate, source, embedMask, sidecarMask, true);
}
