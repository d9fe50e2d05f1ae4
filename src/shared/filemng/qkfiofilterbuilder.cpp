// The filter builder (see qkfiofilterbuilder.h).
#include "shared/filemng/qkfiofilterbuilder.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "shared/filemng/qkfiodiscovery.h"

namespace {

// Keeps an ordered list of file dialog filters and turns it into the text, extension list and id
// array a dialog needs. Entries come from plug-in records or from the caller and share one vector,
// whose order is the order of the output. Type and companion settings are applied while plug-ins
// are added, so they must be set first. The build calls store snapshots that the copy, length and
// pointer methods then read; later changes to the entries show up only after another build. A
// temporary mark on an entry leaves it out of a single build without deleting it.
struct Entry {
  DWORD id = 0;
  std::u16string extensions;
  bool hasExtensions = false;
  std::u16string description;
  bool hasDescription = false;
  DWORD streamType = 0;
  DWORD flags = 0;
  GUID clsid{};
  GUID pluginClsid{};
};

bool Listed(const Entry& e, const GUID* ids, DWORD count) {
  for (DWORD i = 0; i < count; ++i)
    if (std::memcmp(&ids[i], &e.clsid, 10) == 0 || std::memcmp(&ids[i], &e.pluginClsid, 10) == 0) return true;
  return false;
}
// The plug-in filter: every entry without ids; else listed must equal the polarity.
bool Passes(const Entry& e, const GUID* ids, DWORD count, DWORD flags) {
  if (!ids || count == 0) return true;
  // With bit 1 set in flags a listed entry passes and an unlisted one fails; with the bit clear it
  // is the other way round, so the same id list can select or exclude.
  return Listed(e, ids, count) == bool(flags & 1);
}

std::vector<std::u16string> Split(const std::u16string& list) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  // The condition is <= so that the part after the last ';' is taken too: "a;b;" gives "a", "b"
  // and an empty part, and an empty list gives one empty part. Callers drop the empty ones through
  // PatternUsable.
  while (start <= list.size()) {
    size_t end = list.find(u';', start);
    if (end == std::u16string::npos) end = list.size();
    parts.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}
bool PatternUsable(const std::u16string& p) {
  // Patterns that contain "*.*" or a '?' are refused because a list of known extensions would lose
  // its meaning with a match-all entry in it. The non-empty test also lets callers read p[0].
  return !p.empty() && p.find(u"*.*") == std::u16string::npos && p.find(u'?') == std::u16string::npos;
}
// Compares whole parts, not substrings: "*.mp" is not held by "*.mp3". The comparison is
// case-sensitive, so "*.WAV" and "*.wav" both stay in a unique list.
bool Holds(const std::u16string& list, const std::u16string& p) {
  for (const auto& part : Split(list))
    if (part == p) return true;
  return false;
}

// Round-robin over the entries' patterns: first of each, then second of each...
std::u16string UniqueList(const std::vector<const Entry*>& entries, bool shortList) {
  // Taking turns keeps the main pattern of each entry near the front, where a short list is not
  // cut. For example "*.wav;*.wave" and "*.mp3;*.wav" give "*.wav;*.mp3;*.wave".
  std::vector<std::vector<std::u16string>> lists;
  size_t total = 0, rounds = 0;
  for (const Entry* e : entries) {
    lists.push_back(Split(e->extensions));
    total += e->extensions.size() + 1;
    rounds = std::max(rounds, lists.back().size());
  }
  // 259 units and a terminator fill a 260-unit buffer. Without the short limit, total counts each
  // list plus one separator, which the joined result cannot exceed.
  const size_t room = shortList ? 259 : total;
  std::u16string out;
  for (size_t r = 0; r < rounds; ++r)
    for (const auto& l : lists) {
      if (r >= l.size() || !PatternUsable(l[r]) || Holds(out, l[r])) continue;
      const size_t need = out.size() + (out.empty() ? 0 : 1) + l[r].size();
      // Stops at the first pattern that does not fit, even if a shorter one follows, so the result
      // holds whole patterns.
      if (need > room) return out;
      if (!out.empty()) out += u';';
      out += l[r];
    }
  return out;
}

class Builder final : public IQkFioFilterBuilder2 {
 public:
  // Takes a reference on the manager but just stores the plug-in list pointer, so the list must
  // stay alive for as long as classes are added from it.
  Builder(IUnknown* manager, tQKLIST* plugins) : manager_(manager), plugins_(plugins) {
    if (manager_) manager_->AddRef();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == qk_iid<IQkFioFilterBuilder2>()) {
      *out = static_cast<IQkFioFilterBuilder2*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    // Unknown interfaces are answered by the manager, so an object obtained this way is not
    // counted in refs_ and does not keep the builder alive.
    return manager_ ? manager_->QueryInterface(iid, out) : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    // Bit 1 tells Destroy to delete the object as well. The count was copied to n beforehand
    // because no member may be read after this call.
    if (n == 0) Destroy(1);
    return n;
  }
  HRESULT STDMETHODCALLTYPE AddClasses(const GUID* ids, DWORD count, DWORD kind, DWORD flags) override {
    return Add(ids, count, kind, flags, true);
  }
  HRESULT STDMETHODCALLTYPE AddClassesIgnoringCompanion(const GUID* ids, DWORD count, DWORD kind,
                                                        DWORD flags) override {
    return Add(ids, count, kind, flags, false);
  }
  // Sets the stream type test for later adds. Exact compares the full value; otherwise any shared
  // bit is enough: with value 3, type 2 passes since 2 & 3 is not 0, and type 4 fails.
  HRESULT STDMETHODCALLTYPE SetTypeMatch(BOOL exact, DWORD value) override {
    invert_ = false;
    if (exact) {
      mask_ = 0xFFFFFFFFu;
      value_ = value;
    } else {
      mask_ = value;
      value_ = 0;
      // A mask of 0 makes every type compare equal to 0. Inverting that would refuse all plug-ins,
      // so a value of 0 leaves the test open to all types.
      invert_ = value != 0;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetTypeMask(DWORD mask, DWORD value, DWORD invert) override {
    mask_ = mask;
    value_ = value;
    invert_ = invert & 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCompanionKind(DWORD kind) override {
    companion_ = kind;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetExtensionsOnly(BOOL on) override {
    extensionsOnly_ = on != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddFilter(LPCWSTR extensions, LPCWSTR description, DWORD id, INT index, DWORD flags,
                                      const GUID* clsid) override {
    Entry e;
    e.id = id;
    // A null text and an empty one are kept apart: entries without a pattern text or without a
    // description are skipped when the filter pairs are written.
    e.hasExtensions = extensions != nullptr;
    if (extensions) e.extensions = extensions;
    e.hasDescription = description != nullptr;
    if (description) e.description = description;
    e.flags = flags;
    if (clsid) e.clsid = *clsid;
    // A negative index or one at or past the end appends. Any other index inserts before that
    // position and shifts the later entries up by one, so positions a caller remembered are then
    // stale.
    if (index < 0 || size_t(index) >= entries_.size())
      entries_.push_back(std::move(e));
    else
      entries_.insert(entries_.begin() + index, std::move(e));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddAllSupportedFilter(LPCWSTR description, DWORD id, INT index, DWORD flags,
                                                  const GUID* clsid) override {
    return AddAllSupportedFilterEx(description, id, index, flags, clsid, nullptr, 0);
  }
  HRESULT STDMETHODCALLTYPE AddAllSupportedFilterEx(LPCWSTR description, DWORD id, INT index, DWORD flags,
                                                    const GUID* clsid, const GUID* ids, DWORD count) override {
    // The pointers refer into entries_, and AddFilter may reallocate that vector. This holds
    // because UniqueList has already copied the patterns into its own string and the pointers are
    // not used afterwards.
    std::vector<const Entry*> taking;
    for (const Entry& e : entries_)
      if (e.hasExtensions && Passes(e, ids, count, flags)) taking.push_back(&e);
    const std::u16string list = UniqueList(taking, flags & QKFIO_FILTER_SHORTLIST);
    // The same flags value does three jobs: bit 1 picks the polarity, the short list bit limits
    // the patterns, and the whole value is stored as the new entry's flags.
    return AddFilter(list.c_str(), description, id, index, flags, clsid);
  }
  HRESULT STDMETHODCALLTYPE SortByDescription(INT descending) override {
    // The stable sort keeps entries with equal descriptions in their present order. Case is
    // ignored, and entries without a description compare as empty text. Positions change, so
    // indices must be looked up again.
    std::stable_sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
      const int c = lstrcmpiW(a.description.c_str(), b.description.c_str());
      return descending ? c > 0 : c < 0;
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFilterText(LPWSTR text, DWORD* size, DWORD* ids, DWORD* count) override {
    return GetFilterTextEx(text, size, ids, count, nullptr, 0, 0);
  }
  HRESULT STDMETHODCALLTYPE GetFilterTextEx(LPWSTR text, DWORD* size, DWORD* ids, DWORD* count,
                                            const GUID* filterIds, DWORD filterCount, DWORD flags) override {
    if (!filterIds) filterCount = 0;
    // size and count carry the capacity in and the result out, so the capacities must be read
    // before both are zeroed. size is in bytes, count in ids.
    const DWORD given = size ? *size : 0, room = count ? *count : 0;
    if (size) *size = 0;
    if (count) *count = 0;
    if (text && given >= sizeof(WCHAR)) text[0] = 0;
    if (entries_.empty()) return E_FAIL;
    std::vector<const Entry*> taking;
    for (const Entry& e : entries_)
      if (Passes(e, filterIds, filterCount, flags)) taking.push_back(&e);
    const std::u16string built = FilterText(taking, flags);
    // FilterText already includes the closing zeros. One entry "WAV" with "*.wav" gives "WAV
    // (*.wav)", a zero, "*.wav" and two zeros: 19 units, 38 bytes.
    const DWORD bytes = DWORD((built.size()) * sizeof(WCHAR));
    HRESULT hr = S_OK;
    if (text) {
      if (bytes <= given)
        std::memcpy(text, built.data(), bytes);
      else
        hr = E_FAIL;
    }
    // The needed size and count are reported even when the text did not fit, so a caller can pass
    // a null text first, allocate, and call again.
    if (size) *size = bytes;
    if (count) *count = DWORD(taking.size());
    // Ids are written all or none: with too little room the array stays untouched and count tells
    // how many are needed.
    if (ids && taking.size() <= room)
      for (size_t i = 0; i < taking.size(); ++i) ids[i] = taking[i]->id;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Clear() override {
    // Built texts and ids are separate copies and outlive this call, but a new build fails with
    // E_FAIL until entries are added again.
    entries_.clear();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetEntryCount(DWORD* count) override {
    if (count) *count = DWORD(entries_.size());
    return entries_.empty() ? E_FAIL : S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetEntryInfo(QKFIO_FILTER_ENTRY_INFO* info, INT index) override {
    if (!info || index < 0 || size_t(index) >= entries_.size()) return E_FAIL;
    std::memset(info, 0, sizeof *info);
    const Entry& e = entries_[index];
    info->clsid = e.clsid;
    // Both texts are cut to 259 units plus a terminator to fit the fixed arrays; a longer pattern
    // list is seen in full only through the builder's own texts.
    CopyText(info->description, e.description);
    CopyText(info->extensions, e.extensions);
    info->id = e.id;
    info->flags = e.flags;
    info->streamType = e.streamType;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetEntryHidden(INT index, BOOL hidden) override {
    if (index < 0 || size_t(index) >= entries_.size()) return E_INVALIDARG;
    if (hidden)
      entries_[index].flags |= QKFIO_FILTER_HIDDEN;
    else
      entries_[index].flags &= ~QKFIO_FILTER_HIDDEN;
    return S_OK;
  }
  // Returns the first match in list order. On a miss or a null clsid the result is S_FALSE, which
  // SUCCEEDED accepts, and index is left alone, so compare with S_OK.
  HRESULT STDMETHODCALLTYPE FindEntryByClassId(DWORD* index, const GUID* clsid) override {
    for (size_t i = 0; clsid && i < entries_.size(); ++i)
      if (entries_[i].clsid == *clsid) {
        if (index) *index = DWORD(i);
        return S_OK;
      }
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE FilterEntries(const GUID* ids, DWORD count, DWORD, DWORD flags) override {
    // Marking keeps entries and positions intact. An empty id list removes all marks. With bit 1
    // set the marks are set afresh; with it clear, marks from earlier calls stay, so several
    // exclusion lists add up.
    if (flags & QKFIO_FILTER_MARKONLY) {
      for (Entry& e : entries_) {
        if (count == 0 || !ids)
          e.flags &= ~QKFIO_FILTER_LEFTOUT;
        else if (!Passes(e, ids, count, flags))
          e.flags |= QKFIO_FILTER_LEFTOUT;
        else if (flags & 1)
          e.flags &= ~QKFIO_FILTER_LEFTOUT;
      }
      return S_OK;
    }
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return !Passes(e, ids, count, flags); }),
                   entries_.end());
    // S_FALSE tells the deleting path from the marking one. Without ids every entry passes and
    // nothing is erased.
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE BuildFilterText(const GUID* ids, DWORD count, DWORD flags) override {
    if (entries_.empty()) return E_FAIL;
    std::vector<const Entry*> taking = Taking(ids, count, flags);
    // The ids are stored in the order of the entries taken, from the same selection that feeds the
    // text.
    idArray_.clear();
    for (const Entry* e : taking) idArray_.push_back(e->id);
    filterText_ = FilterText(taking, flags);
    filterBuilt_ = true;
    // Marks count for one build. This also drops those a caller set earlier through FilterEntries,
    // so they must be set again before the next build.
    ClearMarks();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE BuildExtensionText(const GUID* ids, DWORD count, DWORD flags) override {
    if (entries_.empty()) return E_FAIL;
    std::vector<const Entry*> taking = Taking(ids, count, flags);
    std::vector<const Entry*> withLists;
    for (const Entry* e : taking)
      if (e->hasExtensions) withLists.push_back(e);
    extensionText_ = UniqueList(withLists, flags & QKFIO_FILTER_SHORTLIST);
    extensionBuilt_ = true;
    ClearMarks();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBuiltLengths(DWORD* filterLength, DWORD* extensionLength, DWORD* idCount) override {
    if (filterLength) *filterLength = GetFilterTextLength();
    if (extensionLength) *extensionLength = GetExtensionTextLength();
    if (idCount) *idCount = GetEntryIdCount();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyFilterText(LPWSTR text, DWORD size) override {
    if (!text || size < 2) return E_INVALIDARG;
    text[0] = 0;
    if (!filterBuilt_) return S_OK;
    const DWORD length = GetFilterTextLength();
    // Sizes are in units here, not bytes, and the length includes the closing zeros, so a buffer
    // of exactly that length is enough. In a smaller one the last unit is overwritten with a zero.
    std::memcpy(text, filterText_.data(), std::min(size, length) * sizeof(WCHAR));
    if (length > size) {
      text[size - 1] = 0;
      return QK_E_BUFFERTOOSMALL;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyEntryIds(DWORD* ids, INT count) override {
    if (!ids || count < 1) return E_INVALIDARG;
    for (INT i = 0; i < count; ++i)
      ids[i] = !filterBuilt_ ? 0u : size_t(i) < idArray_.size() ? idArray_[i] : 0xFFFFFFFFu;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyExtensionText(LPWSTR text, DWORD size, WCHAR separator) override {
    if (!text || size < 2) return E_INVALIDARG;
    text[0] = 0;
    if (!extensionBuilt_ || extensionText_.empty()) return S_OK;
    std::u16string copy = extensionText_;
    if (copy.size() + 1 > size) {
      // Cut at the last ';' that leaves room for the terminator: whole patterns only.
      copy.resize(size - 1);
      const size_t cut = copy.size() >= 2 ? copy.rfind(u';', copy.size() - 2) : std::u16string::npos;
      copy.resize(cut == std::u16string::npos ? 0 : cut);
    }
    // The separator is replaced after the cut, because the cut looks for ';'.
    if (separator != u';')
      for (char16_t& c : copy)
        if (c == u';') c = separator;
    std::memcpy(text, copy.c_str(), (copy.size() + 1) * sizeof(WCHAR));
    return S_OK;
  }
  LPCWSTR STDMETHODCALLTYPE GetFilterTextPointer() override { return filterBuilt_ ? filterText_.data() : nullptr; }
  DWORD STDMETHODCALLTYPE GetFilterTextLength() override { return filterBuilt_ ? DWORD(filterText_.size()) : 0; }
  LPCWSTR STDMETHODCALLTYPE GetExtensionTextPointer() override {
    return extensionBuilt_ ? extensionText_.c_str() : nullptr;
  }
  DWORD STDMETHODCALLTYPE GetExtensionTextLength() override {
    // Counts the terminator, but an empty list gives 0 rather than 1, so 0 means there is nothing
    // to copy.
    return extensionBuilt_ && !extensionText_.empty() ? DWORD(extensionText_.size() + 1) : 0;
  }
  const DWORD* STDMETHODCALLTYPE GetEntryIdsPointer() override { return idArray_.empty() ? nullptr : idArray_.data(); }
  DWORD STDMETHODCALLTYPE GetEntryIdCount() override { return DWORD(idArray_.size()); }
  // Without bit 1 the object stays allocated but loses its manager and entries. Clearing manager_
  // keeps a second call, such as the one from the final Release, from releasing it twice.
  void STDMETHODCALLTYPE Destroy(DWORD flags) override {
    if (manager_) manager_->Release();
    manager_ = nullptr;
    entries_.clear();
    if (flags & 1) delete this;
  }

 private:
  static void CopyText(WCHAR* dest, const std::u16string& s) {
    const size_t n = std::min<size_t>(s.size(), 259);
    std::memcpy(dest, s.data(), n * sizeof(WCHAR));
    dest[n] = 0;
  }
  std::vector<const Entry*> Taking(const GUID* ids, DWORD count, DWORD flags) {
    // Adds marks to those already present, then takes the entries that are neither hidden nor
    // marked. The callers must run ClearMarks after use, or the exclusion would carry over into
    // later builds.
    if (ids && count)
      for (Entry& e : entries_)
        if (!Passes(e, ids, count, flags)) e.flags |= QKFIO_FILTER_LEFTOUT;
    std::vector<const Entry*> taking;
    for (const Entry& e : entries_)
      if (!(e.flags & (QKFIO_FILTER_HIDDEN | QKFIO_FILTER_LEFTOUT))) taking.push_back(&e);
    return taking;
  }
  void ClearMarks() {
    for (Entry& e : entries_) e.flags &= ~QKFIO_FILTER_LEFTOUT;
  }
  // Pairs of display text and patterns, each ended by a terminator, and one more at the end; in
  // extensions-only mode the unique list with terminators between the patterns.
  std::u16string FilterText(const std::vector<const Entry*>& taking, DWORD flags) const {
    std::u16string out;
    if (extensionsOnly_) {
      std::vector<const Entry*> withLists;
      for (const Entry* e : taking)
        if (e->hasExtensions) withLists.push_back(e);
      out = UniqueList(withLists, flags & QKFIO_FILTER_SHORTLIST);
      // The list is joined with ';' first so that duplicates can be found, then split into
      // zero-ended patterns. Two more zeros end the last pattern and the whole list.
      for (char16_t& c : out)
        if (c == u';') c = 0;
      out += u'\0';
      out += u'\0';
      return out;
    }
    for (const Entry* e : taking) {
      if (!e->hasExtensions || !e->hasDescription) continue;
      out += e->description;
      if (!(e->flags & QKFIO_FILTER_NOLIST)) {
        std::u16string shown = e->extensions;
        if (shown.size() > 30) {
          // Long lists are shortened in the display text only, at the first ';' from position 30
          // on. With patterns like "*.abc", seven or more show the first six and "..."; six have
          // no ';' that late and appear whole.
          const size_t semi = shown.find(u';', 30);
          if (semi != std::u16string::npos && semi + 1 < shown.size()) shown = shown.substr(0, semi + 1) + u"...";
        }
        out += u" (" + shown + u")";
      }
      out += u'\0';
      out += e->extensions;
      out += u'\0';
    }
    out += u'\0';
    return out;
  }
  // Copies each plug-in record that passes the tests into a new entry, so later changes to the
  // record do not reach it. A kind other than reader or renderer adds nothing and still returns
  // S_OK.
  HRESULT Add(const GUID* ids, DWORD count, DWORD kind, DWORD flags, bool companion) {
    HRESULT hr = S_OK;
    for (INT i = 0; plugins_ && i < plugins_->itemCount && SUCCEEDED(hr); ++i) {
      const _QKFIO_PLUGIN_RECORD* r = reinterpret_cast<_QKFIO_PLUGIN_RECORD**>(plugins_->items)[i];
      if (!r || (kind != QKFIO_ACCESS_READER && kind != QKFIO_ACCESS_RENDERER)) continue;
      const bool reader = kind == QKFIO_ACCESS_READER;
      const DWORD state = reader ? r->dwReaderState : r->dwRendererState;
      LPCWSTR list = reader ? r->pszReaderExtensions : r->pszRendererExtensions;
      if (state == QKFIO_CLASS_FAILED || !list || !*list) continue;
      if (!QkFio_FilterClassId(&r->clsid, ids, INT(count), flags & 1)) continue;
      // A record is skipped when the outcome of the masked comparison equals invert_. The initial
      // mask and value of 0 always match, so without a setting all types pass.
      if (((r->dwStreamType & mask_) == value_) == invert_) continue;
      // The companion test demands that the same plug-in's other role, as set by SetCompanionKind,
      // has not failed. Kind 0 turns the test off; an unknown kind refuses every record.
      if (companion && companion_ != 0) {
        if (companion_ == QKFIO_ACCESS_READER && r->dwReaderState == QKFIO_CLASS_FAILED) continue;
        if (companion_ == QKFIO_ACCESS_RENDERER && r->dwRendererState == QKFIO_CLASS_FAILED) continue;
        if (companion_ != QKFIO_ACCESS_READER && companion_ != QKFIO_ACCESS_RENDERER) continue;
      }
      Entry e;
      e.hasExtensions = true;
      e.extensions = list;
      e.hasDescription = r->pszDialogName != nullptr;
      if (r->pszDialogName) e.description = r->pszDialogName;
      e.id = reader ? r->dwReaderIndex : r->dwRendererIndex;
      e.flags = flags;
      e.streamType = r->dwStreamType;
      // clsid names the reader or renderer class, pluginClsid the plug-in that holds it; Passes
      // accepts an id list that names either one.
      e.clsid = reader ? r->readerClsid : r->rendererClsid;
      e.pluginClsid = r->clsid;
      entries_.push_back(std::move(e));
    }
    return hr;
  }

  IUnknown* manager_;
  tQKLIST* plugins_;
  // Starts at 1 for the creator. Only the count is atomic: the entries and texts have no lock, so
  // calls on one builder must not overlap.
  std::atomic<ULONG> refs_{1};
  std::vector<Entry> entries_;
  bool extensionsOnly_ = false, invert_ = false;
  DWORD mask_ = 0, value_ = 0, companion_ = 0;
  std::u16string filterText_, extensionText_;
  bool filterBuilt_ = false, extensionBuilt_ = false;
  std::vector<DWORD> idArray_;
};

}  // namespace

QK_API HRESULT QkFio_CreateFilterBuilder(IUnknown* manager, tQKLIST* plugins, IQkFioFilterBuilder2** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) Builder(manager, plugins);
  return *out ? S_OK : E_OUTOFMEMORY;
}

QK_API HRESULT QkFio_BuildUniqueExtensionList(tQKLIST* list, IQkFioFilterBuilder2* builder, const GUID* ids,
                                              DWORD count, DWORD flags) {
  if (!list || !builder) return E_INVALIDARG;
  DWORD entries = 0;
  HRESULT hr = builder->GetEntryCount(&entries);
  if (FAILED(hr)) return hr;
  // Marking instead of deleting is essential: the loop below walks positions up to the count read
  // above, and the caller's builder must keep its entries.
  if (count) builder->FilterEntries(ids, count, QKFIO_ACCESS_READER, flags | QKFIO_FILTER_MARKONLY);
  QKFIO_FILTER_ENTRY_INFO info;
  for (DWORD i = 0; i < entries; ++i) {
    hr = builder->GetEntryInfo(&info, INT(i));
    if (FAILED(hr)) break;
    if (!info.extensions[0] || (info.flags & (QKFIO_FILTER_HIDDEN | QKFIO_FILTER_LEFTOUT))) continue;
    for (std::u16string p : Split(info.extensions)) {
      if (!PatternUsable(p)) continue;
      // Dropping the '*' turns "*.wav" into ".wav"; a lone "*" becomes empty and is skipped.
      if (p[0] == u'*') p.erase(0, 1);
      if (p.empty()) continue;
      INT at = 0;
      bool present = false;
      // The linear scan finds both a duplicate and the insertion point. With ".avi" and ".wav" in
      // the list, ".MP3" stops at ".wav" and goes in at position 1. The list must already be
      // sorted this way.
      for (; at < list->itemCount; ++at) {
        const int c = lstrcmpiW(reinterpret_cast<LPCWSTR*>(list->items)[at], p.c_str());
        if (c == 0) present = true;
        if (c >= 0) break;
      }
      if (present) continue;
      INT used = 0;
      const HRESULT added = QkList_AllocAndInsertItem(list, p.c_str(), (p.size() + 1) * sizeof(WCHAR), at, &used);
      if (FAILED(added)) {
        hr = added;
        break;
      }
    }
  }
  // Removes the marks set above, so that the builder's next build is not narrowed by this call.
  if (count) builder->FilterEntries(nullptr, 0, QKFIO_ACCESS_READER, QKFIO_FILTER_MARKONLY);
  return hr;
}
