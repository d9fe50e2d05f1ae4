#include "base/qkformat.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "base/qklist.h"
#include "base/qklocale.h"

namespace {

// ---- tokens ---------------------------------------------------------------------------------
// The token list: a heap list with its own critical section, sorted by name without case
// (lstrcmpiW). Each item is one block: the record, then the name, then (at the next 4-byte
// boundary) the value.
struct TokenItem {
  DWORD reserved;
  LPWSTR name;
  DWORD cchValue;
  LPWSTR value;
};

std::atomic<tQKLIST*> g_tokens{nullptr};

// Holds the list's critical section.
class TokenLock {
 public:
  explicit TokenLock(tQKLIST* list) : list_(list) {
    if (list_) EnterCriticalSection(&list_->lock);
  }
  ~TokenLock() {
    if (list_) LeaveCriticalSection(&list_->lock);
  }
  TokenLock(const TokenLock&) = delete;
  TokenLock& operator=(const TokenLock&) = delete;

 private:
  tQKLIST* list_;
};

INT CompareName(ULONG_PTR, const void* key, const void* item) {
  return lstrcmpiW(static_cast<LPCWSTR>(key), static_cast<const TokenItem*>(item)->name);
}

// Call under the lock.
TokenItem* FindToken(tQKLIST* list, LPCWSTR name) {
  INT i = QkList_FindSortedItemRange(list, name, 0, -1, CompareName);
  return i >= 0 ? *reinterpret_cast<TokenItem**>(list->items + (size_t)i * list->itemSize) : nullptr;
}

bool RemoveToken(tQKLIST* list, LPCWSTR name) {
  INT i = QkList_FindSortedItemRange(list, name, 0, -1, CompareName);
  return i >= 0 && SUCCEEDED(QkList_DeleteList(list, i, 1, FALSE));
}

bool InsertToken(tQKLIST* list, LPCWSTR name, LPCWSTR value) {
  const size_t nameLen = qkwcslen(name), valueLen = qkwcslen(value);
  if (valueLen > 0xFFFFFFFFu) return false;
  const size_t nameAt = sizeof(TokenItem);
  const size_t valueAt = (nameAt + (nameLen + 1) * sizeof(WCHAR) + 3) & ~(size_t)3;
  void* block = nullptr;
  if (FAILED(QkList_AllocItem(list, valueAt + (valueLen + 1) * sizeof(WCHAR), &block))) return false;
  BYTE* b = static_cast<BYTE*>(block);
  auto* t = reinterpret_cast<TokenItem*>(b);
  t->reserved = 0;
  t->name = reinterpret_cast<LPWSTR>(b + nameAt);
  t->cchValue = (DWORD)valueLen;
  t->value = reinterpret_cast<LPWSTR>(b + valueAt);
  std::memcpy(t->name, name, (nameLen + 1) * sizeof(WCHAR));
  std::memcpy(t->value, value, (valueLen + 1) * sizeof(WCHAR));
  INT at = QkList_FindSortedInsertIndexRange(list, name, 0, -1, CompareName);
  if (SUCCEEDED(QkList_InsertList(list, at, nullptr, -1))) return true;
  QkList_DeleteList(list, -1, -1, FALSE);  // frees the block that was not inserted
  return false;
}

// ---- arguments ----------------------------------------------------------------------------
// Every conversion that takes an argument takes one slot: integers and pointers from the
// integer slots, doubles from the floating-point ones.
enum class ArgClass { None, Integer, Pointer, Double };

struct ArgReader {
  va_list ap;
  explicit ArgReader(va_list src) { va_copy(ap, src); }
  ~ArgReader() { va_end(ap); }
  ArgReader(const ArgReader&) = delete;
  ArgReader& operator=(const ArgReader&) = delete;
  uint64_t Next(ArgClass c) {
    if (c == ArgClass::Double) return std::bit_cast<uint64_t>(va_arg(ap, double));
    return va_arg(ap, uint64_t);
  }
};

bool IsTerminator(WCHAR c) {
  switch (c) {
    case u'!': case u'&': case u'*': case u',': case u':': case u'E': case u'G': case u'X': case u'c':
    case u'd': case u'e': case u'f': case u'g': case u'i': case u'o': case u's': case u'u': case u'x':
    case u'z':
      return true;
    default: return false;
  }
}

ArgClass TerminatorClass(WCHAR t) {
  switch (t) {
    case u'!': case u'&': case u'*': case u',': case u':': return ArgClass::None;
    case u'e': case u'E': case u'f': case u'g': case u'G': return ArgClass::Double;
    case u's': return ArgClass::Pointer;
    default: return ArgClass::Integer;
  }
}

bool IsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// The argument class of the first conversion that the C library finds in a conversion text
// (s points after the "%"): flags, width, precision and size prefix, then the conversion.
ArgClass LibraryClass(const WCHAR* s) {
  while (*s == u'-' || *s == u'+' || *s == u' ' || *s == u'#' || *s == u'0') ++s;
  while (IsDigit(*s)) ++s;
  if (*s == u'.') {
    ++s;
    while (IsDigit(*s)) ++s;
  }
  if (*s == u'h' || *s == u'l') {
    WCHAR c = *s++;
    if (*s == c) ++s;
  } else if (*s == u'w' || *s == u'L' || *s == u'z' || *s == u'j' || *s == u't') {
    ++s;
  } else if (*s == u'I') {
    ++s;
    if ((s[0] == u'6' && s[1] == u'4') || (s[0] == u'3' && s[1] == u'2')) s += 2;
  }
  switch (*s) {
    case u'd': case u'i': case u'u': case u'o': case u'x': case u'X': case u'c': case u'C':
      return ArgClass::Integer;
    case u's': case u'S': case u'p': return ArgClass::Pointer;
    case u'e': case u'E': case u'f': case u'F': case u'g': case u'G': case u'a': case u'A':
      return ArgClass::Double;
    default: return ArgClass::None;
  }
}

// One conversion (the terminated text conv) by the C library's rules into buf, at most cap
// characters of it, without a terminator. The slot is handed on only when the library's
// conversion takes an argument of the slot's class (missing arguments read as 0). Returns the
// full length, or -1 when the library refuses the text.
int LibraryFormat(WCHAR* buf, size_t cap, const WCHAR* conv, ArgClass cls, uint64_t slot) {
  const bool pass = cls != ArgClass::None && LibraryClass(conv + 1) == cls;
  return QkPlat_FormatWArray(buf, cap, conv, pass ? &slot : nullptr, pass ? 1 : 0);
}

const double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Work buffers of a C-library conversion (without terminator): the bounded form prints into 260
// characters, the unbounded one into 784; "c" and "s" of the unbounded form write at most 1023.
constexpr size_t kBoundedWork = 259;
constexpr size_t kUnboundedWork = 783;
constexpr size_t kUnboundedText = 1023;
// Longest name of a token, longest literal number of "$(...)".
constexpr size_t kMaxName = 260;
constexpr size_t kMaxNumber = 259;
// The locale formatter's room on the stack: enough for the texts of numbers up to 124 characters.
constexpr size_t kLocalRoom = 1024;

// The composer works in buffers of its own; only a locale text of a very long number goes to the
// heap.

class Composer {
 public:
  Composer(LPWSTR dest, size_t room, bool bounded, va_list args)
      : start_(dest), p_(dest), room_(room), bounded_(bounded), args_(args) {}

  void Run(const WCHAR* f) {
    while (*f) {
      if (bounded_ && room_ == 0) break;
      const WCHAR c = *f;
      if (c != u'$' && c != u'%') {
        // Plain text, copied while it is read, as far as the room goes.
        size_t k = 0;
        for (WCHAR t = c; k < room_ && t && t != u'$' && t != u'%'; t = f[++k]) p_[k] = t;
        p_ += k;
        room_ -= k;
        f += k;
        if (room_ == 0 && *f && *f != u'$' && *f != u'%') break;
        continue;
      }
      const WCHAR n = f[1];
      if (c == u'$' && n == u'$') {
        if (!Put(u"$", 1)) break;
        f += 2;
      } else if (n == u'%') {
        if (!Put(u"%", 1)) break;
        f += 2;
      } else if (c == u'$' && n == u'(') {
        f = Parenthesis(f + 2);
      } else {
        f = Conversion(f);
      }
    }
    *p_ = 0;
  }

  // After an allocation failure: the text so far, terminated.
  void Abort() {
    *p_ = 0;
    status_ = E_OUTOFMEMORY;
  }

  size_t Length() const { return (size_t)(p_ - start_); }
  HRESULT Status() const { return status_; }

 private:
  // Writes what fits of the text; true when all of it did.
  bool Put(const WCHAR* s, size_t n) {
    const size_t k = std::min(n, room_);
    std::memcpy(p_, s, k * sizeof(WCHAR));
    p_ += k;
    room_ -= k;
    return k == n;
  }

  // The locale's form of the terminated number text of n characters into local_; false when the
  // locale formatter takes no number from it. The room is large enough for any result.
  bool LocaleFormat(qk::NumberStyle style, const WCHAR* text, size_t n, UINT decimals) {
    const size_t need = (n + 2) * 8 + 16;
    WCHAR* out = localRoom_;
    if (need > kLocalRoom) {
      localHeap_.assign(need, u'\0');
      out = localHeap_.data();
    }
    qk::NumberFormatResult r;
    const int len = qk::FormatLocaleNumber(style, text, out, (int)need, decimals, &r);
    if (r != qk::NumberFormatResult::Ok) return false;
    local_ = out;
    localLen_ = (size_t)len;
    return true;
  }

  // The locale text in place of a number text when it fits the room, else the number text.
  void PutLocalOr(const WCHAR* text, size_t n) {
    if (localLen_ <= room_) {
      Put(local_, localLen_);
    } else {
      Put(text, n);
      status_ = QK_E_BUFFERTOOSMALL;
    }
  }

  // "$(" followed by a number, a token name or an unclosed text; q points after "$(".
  const WCHAR* Parenthesis(const WCHAR* q) {
    const WCHAR* start = q;
    if (IsDigit(*q) || *q == u'-' || *q == u'.') {
      ++q;
      while (IsDigit(*q) || *q == u',' || *q == u'.') ++q;
      if (*q != u')') {
        Unclosed(start, (size_t)(q - start));
        return q;
      }
      NumberLiteral(start, (size_t)(q - start));
      return q + 1;
    }
    while (*q && *q != u')' && (size_t)(q - start) < kMaxName) ++q;
    if (*q != u')') {
      Unclosed(start, (size_t)(q - start));
      return q;
    }
    Token(start, (size_t)(q - start));
    return q + 1;
  }

  void NumberLiteral(const WCHAR* s, size_t n) {
    if (n > kMaxNumber) {
      // Longer than the formatter's work buffer: written as it stands.
      if (!Put(u"$(", 2) || !Put(s, n) || !Put(u")", 1)) status_ = QK_E_BUFFERTOOSMALL;
      return;
    }
    std::memcpy(text_, s, n * sizeof(WCHAR));
    text_[n] = 0;
    if (LocaleFormat(qk::NumberStyle::GroupDecimal, text_, n, QK_DECIMALS_AS_GIVEN)) {
      PutLocalOr(text_, n);
      return;
    }
    // No number the locale formatter takes (such as one with ","): the text as it stands.
    if (!Put(text_, n)) status_ = QK_E_BUFFERTOOSMALL;
  }

  void Token(const WCHAR* name, size_t n) {
    std::memcpy(text_, name, n * sizeof(WCHAR));
    text_[n] = 0;
    if (tQKLIST* list = g_tokens.load()) {
      TokenLock lock(list);
      if (TokenItem* t = FindToken(list, text_)) {
        Put(t->value, t->cchValue);
        return;
      }
    }
    if (bounded_ && n + 4 >= room_) {
      status_ = QK_E_BUFFERTOOSMALL;
      room_ = room_ > n + 3 ? room_ - (n + 3) : 0;
      return;
    }
    Put(u"$(", 2);
    Put(name, n);
    Put(u")", 1);
  }

  void Unclosed(const WCHAR* s, size_t n) {
    if (bounded_ && n + 3 >= room_) {
      status_ = QK_E_BUFFERTOOSMALL;
      room_ = room_ > n + 2 ? room_ - (n + 2) : 0;
      return;
    }
    Put(u"$(", 2);
    Put(s, n);
  }

  void Separator(UINT item) {
    WCHAR buf[64];
    DWORD n = QkGetInat(item, buf);
    Put(buf, n);
  }

  // f points at the "%" or "$" that introduces the conversion; returns where reading goes on.
  const WCHAR* Conversion(const WCHAR* f) {
    const WCHAR intro = *f;
    const WCHAR* q = f + 1;
    while (*q && !IsTerminator(*q) && (size_t)(q - f) < kMaxName - 1) ++q;
    if (!IsTerminator(*q)) {
      // Unterminated: written as it stands, introduced by "%".
      if (!Put(u"%", 1) || !Put(f + 1, (size_t)(q - f - 1))) status_ = QK_E_BUFFERTOOSMALL;
      return q;
    }
    const WCHAR term = *q;
    const WCHAR* next = q + 1;
    convLen_ = (size_t)(next - f);
    std::memcpy(conv_, f, convLen_ * sizeof(WCHAR));
    conv_[0] = u'%';
    conv_[convLen_] = 0;
    switch (term) {
      case u'!':
        if (*next == u':' || *next == u'.' || *next == u',') {
          Separator(*next == u':'   ? QKINAT_TIMECODE_WHOLE
                    : *next == u'.' ? QKINAT_TIMECODE_NONDROP
                                    : QKINAT_TIMECODE_DROP);
          ++next;
        }
        return next;
      case u'&':
        if (*next == u':' || *next == u'.') {
          Separator(*next == u':' ? QKINAT_MEASUREBEAT : QKINAT_BEATTICK);
          ++next;
        }
        return next;
      case u'*': Separator(QKINAT_DECIMAL); return next;
      case u',': Separator(QKINAT_LIST); return next;
      case u':': Separator(QKINAT_TIME); return next;
      default: break;
    }
    const ArgClass cls = TerminatorClass(term);
    const uint64_t slot = args_.Next(cls);
    const bool dollar = intro == u'$';
    if ((term == u'd' || term == u'i' || term == u'u') && convLen_ == 2) {
      KernelNumber(term == u'u', slot, dollar);
    } else if (term == u'z') {
      FixedPoint(slot, dollar);
    } else if (term == u'c' || term == u's') {
      Text(slot);
    } else if (dollar && (term == u'd' || term == u'i' || term == u'u')) {
      Library(cls, slot, true, qk::NumberStyle::Group, 0);
    } else if (dollar && term == u'f') {
      Library(cls, slot, true, qk::NumberStyle::GroupDecimal, QK_DECIMALS_AS_GIVEN);
    } else if (dollar && (term == u'g' || term == u'G')) {
      Library(cls, slot, true, qk::NumberStyle::Decimal, 0, true);
    } else {
      Library(cls, slot, false, qk::NumberStyle::Group, 0);
    }
    return next;
  }

  // "%d", "%i", "%u" and their "$" forms exactly: the kernel's number texts.
  void KernelNumber(bool isUnsigned, uint64_t slot, bool group) {
    const DWORD u = (DWORD)slot;
    if (!bounded_) {
      int n = isUnsigned ? QkDWordToText(u, p_, group) : QkLongToText((LONG)u, p_, group);
      p_ += n;
      return;
    }
    const int size = (int)std::min<size_t>(room_ + 1, kMaxName);
    int n = isUnsigned ? QkDWordToTextN(u, p_, size, group) : QkLongToTextN((LONG)u, p_, size, group);
    if (n > 0) {
      p_ += n;
      room_ -= (size_t)n;
      return;
    }
    p_ += qkwcslen(p_);
    room_ = 0;
    status_ = QK_E_BUFFERTOOSMALL;
  }

  // "z": with exactly ".N" before it (N >= 1) a fixed-point number of N decimals, else "d".
  void FixedPoint(uint64_t slot, bool dollar) {
    const int32_t v = (int32_t)(uint32_t)slot;
    size_t decimals = 0;
    bool fixed = convLen_ >= 4 && conv_[1] == u'.';
    for (size_t i = 2; fixed && i + 1 < convLen_; ++i) {
      if (!IsDigit(conv_[i])) fixed = false;
      else decimals = std::min<size_t>(decimals * 10 + (size_t)(conv_[i] - u'0'), 100000);
    }
    if (fixed && decimals >= 1) {
      const double x = (double)v / (decimals < 16 ? kPow10[decimals] : std::pow(10.0, (double)decimals));
      conv_[convLen_ - 1] = u'f';  // "%.Nf"
      Library(ArgClass::Double, std::bit_cast<uint64_t>(x), true,
              dollar ? qk::NumberStyle::GroupDecimal : qk::NumberStyle::Decimal,
              decimals > 0xFFFFFFF0u ? 0xFFFFFFF0u : (UINT)decimals);
      return;
    }
    conv_[convLen_ - 1] = u'd';
    Library(ArgClass::Integer, (uint64_t)(int64_t)v, dollar, qk::NumberStyle::Group, 0);
  }

  // "c" and "s": printed straight into the room.
  void Text(uint64_t slot) {
    const size_t cap = bounded_ ? room_ : kUnboundedText;
    const int full = LibraryFormat(p_, cap, conv_, TerminatorClass(conv_[convLen_ - 1]), slot);
    if (full < 0) {
      if (bounded_) status_ = E_INVALIDARG;
      return;
    }
    const size_t k = std::min((size_t)full, cap);
    p_ += k;
    room_ -= k;
    if (bounded_) status_ = (size_t)full > cap ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
  }

  // Any other conversion: printed by the C library into the work buffer, then written as it
  // stands or passed through a locale formatter.
  void Library(ArgClass cls, uint64_t slot, bool viaLocale, qk::NumberStyle style, UINT decimals,
               bool notWithExponent = false) {
    const size_t cap = bounded_ ? kBoundedWork : kUnboundedWork;
    const int full = LibraryFormat(work_, cap, conv_, cls, slot);
    if (full < 0) {
      if (bounded_) status_ = E_INVALIDARG;
      return;
    }
    const size_t n = std::min((size_t)full, cap);
    work_[n] = 0;
    if (bounded_) status_ = (size_t)full > cap ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
    if (notWithExponent && std::find_if(work_, work_ + n, [](WCHAR c) { return c == u'e' || c == u'E'; }) != work_ + n)
      viaLocale = false;
    if (viaLocale && LocaleFormat(style, work_, n, decimals)) {
      PutLocalOr(work_, n);
      return;
    }
    Put(work_, n);
  }

  WCHAR* const start_;
  WCHAR* p_;
  size_t room_;
  const bool bounded_;
  HRESULT status_ = S_OK;
  ArgReader args_;
  // The conversion text (terminated), the C library's text of a conversion (terminated), a token
  // name or literal number (terminated), and the locale formatter's text.
  WCHAR conv_[kMaxName + 2];
  size_t convLen_ = 0;
  WCHAR work_[kUnboundedWork + 1];
  WCHAR text_[kMaxName + 1];
  WCHAR localRoom_[kLocalRoom];
  std::u16string localHeap_;
  const WCHAR* local_ = nullptr;
  size_t localLen_ = 0;
};

}  // namespace

HRESULT QkPrintF_InitTokens() {
  if (g_tokens.load()) return S_OK;
  tQKLIST* list = nullptr;
  HRESULT hr = QkList_CreateExZ(&list, sizeof(TokenItem*), 16, 16, QKLIST_LOCKED | QKLIST_HEAPITEMS);
  if (FAILED(hr)) return hr;
  tQKLIST* expected = nullptr;
  if (!g_tokens.compare_exchange_strong(expected, list)) QkList_Destroy(list);
  return S_OK;
}

void QkPrintF_FreeTokens() { QkList_Destroy(g_tokens.exchange(nullptr)); }

QK_API BOOL QkPrintF_AddToken(LPCWSTR name, LPCWSTR value) {
  tQKLIST* list = g_tokens.load();
  if (!name || !value || !list) return FALSE;
  TokenLock lock(list);
  RemoveToken(list, name);
  return InsertToken(list, name, value) ? TRUE : FALSE;
}

QK_API BOOL QkPrintF_DeleteToken(LPCWSTR name) {
  tQKLIST* list = g_tokens.load();
  if (!name || !list) return FALSE;
  TokenLock lock(list);
  return RemoveToken(list, name) ? TRUE : FALSE;
}

void QkPrintF_RegisterLocaleTokens() {
  const tQKINTERNATIONALS& r = qk::Internationals();
  const WCHAR* whole = r.szTimeCodeWhole;
  const WCHAR* nonDrop = r.szTimeCodeNonDrop;
  const WCHAR* drop = r.szTimeCodeDrop;
  const WCHAR* measureBeat = r.szMeasureBeat;
  const WCHAR* beatTick = r.szBeatTick;
  WCHAR buf[64];
  QkPrintF_AddToken(u"SMPTE.Whole", whole);
  QkPrintF_AddToken(u"SMPTE.NonDrop", nonDrop);
  QkPrintF_AddToken(u"SMPTE.Drop", drop);
  QkCchPrintF(buf, 64, nullptr, u"hr%smn%ssc%sfr", whole, whole, nonDrop);
  QkPrintF_AddToken(u"SMPTE.Label.NonDrop", buf);
  QkCchPrintF(buf, 64, nullptr, u"hr%smn%ssc%sfr", whole, whole, drop);
  QkPrintF_AddToken(u"SMPTE.Label.Drop", buf);
  QkCchPrintF(buf, 64, nullptr, u"hours%sminutes%sseconds%sframes", whole, whole, nonDrop);
  QkPrintF_AddToken(u"SMPTE.Label.NonDrop.Full", buf);
  QkCchPrintF(buf, 64, nullptr, u"hours%sminutes%sseconds%sframes", whole, whole, drop);
  QkPrintF_AddToken(u"SMPTE.Label.Drop.Full", buf);
  QkPrintF_AddToken(u"m.b", measureBeat);
  QkPrintF_AddToken(u"b.t", beatTick);
  QkCchPrintF(buf, 64, nullptr, u"ms%sbt%stk", measureBeat, beatTick);
  QkPrintF_AddToken(u"MusicTime.Label", buf);
  QkCchPrintF(buf, 64, nullptr, u"measures%sbeats%sticks", measureBeat, beatTick);
  QkPrintF_AddToken(u"MusicTime.Label.Full", buf);
}

QK_API int QkVPrintF(LPWSTR dest, LPCWSTR format, va_list args) {
  if (!dest) return 0;
  if (!format) {
    dest[0] = 0;
    return 0;
  }
  Composer c(dest, SIZE_MAX, false, args);
  try {
    c.Run(format);
  } catch (const std::bad_alloc&) {
    c.Abort();
  }
  return (int)c.Length();
}

QK_API int QkPrintF(LPWSTR dest, LPCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = QkVPrintF(dest, format, ap);
  va_end(ap);
  return n;
}

QK_API HRESULT QkNVPrintF(LPWSTR dest, UINT cchDest, UINT* pcchLength, LPCWSTR format, va_list args) {
  if (pcchLength) *pcchLength = 0;
  if (!dest || !cchDest) return E_INVALIDARG;
  if (!format) {
    dest[0] = 0;
    return E_INVALIDARG;
  }
  Composer c(dest, (size_t)cchDest - 1, true, args);
  try {
    c.Run(format);
  } catch (const std::bad_alloc&) {
    c.Abort();
  }
  if (pcchLength) *pcchLength = (UINT)c.Length();
  return c.Status();
}

QK_API HRESULT QkCchPrintF(LPWSTR dest, UINT cchDest, UINT* pcchLength, LPCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  HRESULT hr = QkNVPrintF(dest, cchDest, pcchLength, format, ap);
  va_end(ap);
  return hr;
}

QK_API int QkComposeStr(LPWSTR dest, UINT cchDest, LPCWSTR message, ...) {
  if (!dest || !cchDest) return 0;
  va_list ap;
  va_start(ap, message);
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING, message, 0, 0, dest, cchDest, &ap);
  va_end(ap);
  if (!n) dest[0] = 0;
  return (int)n;
}

QK_API BOOL QkBeep(UINT kind) {
  static const WCHAR* const kSounds[] = {u"SystemDefault", u"SystemExclamation", u"SystemAsterisk",
                                         u"SystemQuestion", u"Dravel_DoneProcessing"};
  return sndPlaySoundW(kind < 5 ? kSounds[kind] : kSounds[0], SND_ASYNC);
}
