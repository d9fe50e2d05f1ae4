// Locale information from ICU: the user's and the system's locale, GetLocaleInfoW,
// GetNumberFormatW, collation for CompareStringW and the lstr*/Str* comparisons.
#include <unicode/ucol.h>
#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/ulocdata.h>
#include <unicode/unum.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/core/winsys.h"
#include "platform/text/wintext.h"

namespace {

// The library's languages, with the values ICU does not carry.
struct LangInfo {
  LANGID id;
  const char* lang;     // ISO 639 language
  const char* country;  // ISO 3166 country
  // Used only when the language id matches this row exactly. For another country's variant of the
  // language, LocaleItem builds the abbreviation from ICU's ISO code.
  const char16_t* abbrev;
  // Looked up by country rather than through the language's row.
  int phoneCode;
  // For a language that is not in the table, LocaleItem answers 1252, 850 and 10000 instead.
  UINT ansi, oem, mac;
};
// Row order matters where a language appears twice, because FindLangByIso takes the first match:
// "zh" finds 2052 and "pt" finds 1046.
constexpr LangInfo kLangs[] = {
    {1033, "en", "US", u"ENU", 1, 1252, 437, 10000},    {1041, "ja", "JP", u"JPN", 81, 932, 932, 10001},
    {1031, "de", "DE", u"DEU", 49, 1252, 850, 10000},   {1034, "es", "ES", u"ESP", 34, 1252, 850, 10000},
    {1036, "fr", "FR", u"FRA", 33, 1252, 850, 10000},   {2052, "zh", "CN", u"CHS", 86, 936, 936, 10008},
    {1028, "zh", "TW", u"CHT", 886, 950, 950, 10002},   {1030, "da", "DK", u"DAN", 45, 1252, 850, 10000},
    {1035, "fi", "FI", u"FIN", 358, 1252, 850, 10000},  {1040, "it", "IT", u"ITA", 39, 1252, 850, 10000},
    {1042, "ko", "KR", u"KOR", 82, 949, 949, 10003},    {1043, "nl", "NL", u"NLD", 31, 1252, 850, 10000},
    {1044, "nb", "NO", u"NOR", 47, 1252, 850, 10000},   {1046, "pt", "BR", u"PTB", 55, 1252, 850, 10000},
    {2070, "pt", "PT", u"PTG", 351, 1252, 850, 10000},  {1049, "ru", "RU", u"RUS", 7, 1251, 866, 10007},
    {1053, "sv", "SE", u"SVE", 46, 1252, 850, 10000},   {1045, "pl", "PL", u"PLK", 48, 1250, 852, 10029},
};

const LangInfo* FindLang(LANGID id) {
  for (const LangInfo& l : kLangs)
    if (l.id == id) return &l;
  return nullptr;
}
const LangInfo* FindLangByIso(const std::string& lang) {
  for (const LangInfo& l : kLangs)
    if (lang == l.lang) return &l;
  return nullptr;
}

// Process-wide choice set by QkPlat_SetUserLocale; 0 means none, and the environment decides.
std::atomic<LCID> g_userOverride{0};
// 0 means that the thread follows the user's locale. Only GetThreadLocale reads it; ResolveLcid
// does not take it into account.
thread_local LCID t_threadLocale = 0;

LCID EnvironmentLcid() {
  // The environment is read once, on first use, so later changes to these variables have no
  // effect. The variables are tried in POSIX order of precedence, and an empty one counts as
  // unset.
  static const LCID lcid = [] {
    const char* name = nullptr;
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(var);
      if (v && *v) {
        name = v;
        break;
      }
    }
    // If no variable is set, name is still null and LangIdFromPosixLocale answers 1033.
    return (LCID)qkplat::LangIdFromPosixLocale(name);
  }();
  return lcid;
}

LCID UserLcid() {
  LCID o = g_userOverride.load();
  return o ? o : EnvironmentLcid();
}

// Widens byte by byte, which is right for the ASCII codes and numbers passed here but not for
// UTF-8 text. Null gives an empty string.
std::u16string ToU16(const char* s) {
  std::u16string r;
  while (s && *s) r += (char16_t)(unsigned char)*s++;
  return r;
}

std::u16string Upper(std::u16string s) {
  for (char16_t& c : s) c = qkplat::ToUpper(c);
  return s;
}

// Locale data that does not depend on the UI language, read once per LCID.
struct LocaleData {
  std::string icu;   // full ICU id, keywords included (collation)
  std::string base;  // without keywords
  std::string lang, country;
  const LangInfo* info = nullptr;  // the exact table entry, or the one of the same language
  // True when info is the row for this very language id, not merely for the same language.
  bool exact = false;
  std::u16string decimal, thousand, minus, plus, time;
  std::vector<int> grouping;  // sizes from the decimal point leftwards; the last one repeats
  // The value of LOCALE_IMEASURE: 1 for the US system, 0 for every other.
  int measure = 0;
};

// Falls back to def when there is no formatter, on an ICU error, and when the symbol is empty or
// longer than 15 units. That lets LoadLocale continue with usable separators even if ICU cannot
// open a number format.
std::u16string NumberSymbol(UNumberFormat* nf, UNumberFormatSymbol sym, const char16_t* def) {
  char16_t buf[16];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = nf ? unum_getSymbol(nf, sym, buf, 16, &err) : 0;
  if (!nf || U_FAILURE(err) || n <= 0 || n > 15) return def;
  return std::u16string(buf, (size_t)n);
}

std::unique_ptr<LocaleData> LoadLocale(LCID lcid) {
  // Neutral and invariant ids name no real language, so they have no data. Null from this function
  // is how ResolveLcid recognises a locale it cannot serve.
  if (PRIMARYLANGID(lcid) == LANG_NEUTRAL || PRIMARYLANGID(lcid) == LANG_INVARIANT) return nullptr;
  char buf[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = uloc_getLocaleForLCID(lcid, buf, sizeof buf, &err);
  // "root" is ICU's generic data, which belongs to no language, so it is treated as not found.
  if (U_FAILURE(err) || n <= 0 || !std::strcmp(buf, "root")) return nullptr;
  auto d = std::make_unique<LocaleData>();
  d->icu = buf;
  char base[ULOC_FULLNAME_CAPACITY] = {};
  err = U_ZERO_ERROR;
  uloc_getBaseName(buf, base, sizeof base, &err);
  d->base = U_SUCCESS(err) ? base : buf;
  char part[ULOC_FULLNAME_CAPACITY] = {};
  err = U_ZERO_ERROR;
  uloc_getLanguage(buf, part, sizeof part, &err);
  d->lang = part;
  err = U_ZERO_ERROR;
  // The buffer still holds the language. Emptying it keeps a failed call from passing that off as
  // the country.
  part[0] = 0;
  uloc_getCountry(buf, part, sizeof part, &err);
  d->country = part;
  if (d->lang.empty()) return nullptr;
  d->info = FindLang(LANGIDFROMLCID(lcid));
  d->exact = d->info != nullptr;
  // For a variant outside the table, such as German for Austria, the row of the same language
  // supplies the code pages. Both Norwegian spellings lead to the single "nb" row.
  if (!d->info) d->info = FindLangByIso(d->lang == "no" || d->lang == "nn" ? "nb" : d->lang);

  err = U_ZERO_ERROR;
  UNumberFormat* nf = unum_open(UNUM_DECIMAL, nullptr, 0, d->base.c_str(), nullptr, &err);
  // A null formatter is allowed from here on: the symbols, the grouping sizes and the closing
  // below each test for it.
  if (U_FAILURE(err)) nf = nullptr;
  d->decimal = NumberSymbol(nf, UNUM_DECIMAL_SEPARATOR_SYMBOL, u".");
  d->thousand = NumberSymbol(nf, UNUM_GROUPING_SEPARATOR_SYMBOL, u",");
  d->minus = NumberSymbol(nf, UNUM_MINUS_SIGN_SYMBOL, u"-");
  d->plus = NumberSymbol(nf, UNUM_PLUS_SIGN_SYMBOL, u"+");
  // Minus and plus signs may carry direction marks in ICU; the system's signs are bare.
  for (std::u16string* s : {&d->minus, &d->plus}) {
    std::u16string t;
    for (char16_t c : *s)
      if (c != 0x200E && c != 0x200F && c != 0x061C) t += c;
    if (!t.empty()) *s = t;
  }
  int g1 = nf ? unum_getAttribute(nf, UNUM_GROUPING_SIZE) : 3;
  int g2 = nf ? unum_getAttribute(nf, UNUM_SECONDARY_GROUPING_SIZE) : 0;
  // A second size is kept only if it differs. Sizes 3 and 3 become {3}, while 3 and 2 become {3,
  // 2}, which groups as 12,34,567. An empty list means no separators.
  if (g1 > 0) {
    d->grouping.push_back(g1);
    if (g2 > 0 && g2 != g1) d->grouping.push_back(g2);
  }
  if (nf) unum_close(nf);

  // The time separator: the first character after the hour field of the medium time pattern.
  d->time = u":";
  err = U_ZERO_ERROR;
  UDateFormat* df = udat_open(UDAT_MEDIUM, UDAT_NONE, d->base.c_str(), nullptr, 0, nullptr, 0, &err);
  if (U_SUCCESS(err) && df) {
    char16_t pat[64];
    int32_t k = udat_toPattern(df, FALSE, pat, 64, &err);
    if (U_SUCCESS(err) && k > 0 && k < 64) {
      // For "HH.mm.ss" the scan passes HH and takes the full stop. Only the first hour field
      // counts, so the loop ends after it whether or not a separator was found.
      for (int32_t i = 0; i < k; ++i) {
        if (pat[i] != u'H' && pat[i] != u'h' && pat[i] != u'K' && pat[i] != u'k') continue;
        while (i < k && (pat[i] == u'H' || pat[i] == u'h' || pat[i] == u'K' || pat[i] == u'k')) ++i;
        // Steps over an opening quote so that the character inside the literal is examined.
        if (i < k && pat[i] == u'\'' && i + 1 < k && pat[i + 1] != u'\'') ++i;
        // A letter here belongs to another field or to a word, not to a separator, so the colon
        // set above stays.
        if (i < k && !((pat[i] >= u'a' && pat[i] <= u'z') || (pat[i] >= u'A' && pat[i] <= u'Z')))
          d->time = std::u16string(1, pat[i]);
        break;
      }
    }
  }
  if (df) udat_close(df);
  err = U_ZERO_ERROR;
  UMeasurementSystem ms = ulocdata_getMeasurementSystem(d->base.c_str(), &err);
  d->measure = (U_SUCCESS(err) && ms == UMS_US) ? 1 : 0;
  return d;
}

// Guards the cache in GetLocale. It is not recursive and is held while LoadLocale runs, so
// LoadLocale must not call GetLocale or anything that leads to it.
std::mutex g_localeLock;

// Entries are never removed or changed after loading, and map nodes do not move, so the returned
// pointer stays valid after the lock is gone. Failed loads are kept as null too, so that an
// unknown LCID asks ICU only once.
const LocaleData* GetLocale(LCID lcid) {
  static auto& cache = *new std::map<LCID, std::unique_ptr<LocaleData>>;  // never destroyed: text is formatted at exit
  std::lock_guard<std::mutex> lock(g_localeLock);
  auto it = cache.find(lcid);
  if (it == cache.end()) it = cache.emplace(lcid, LoadLocale(lcid)).first;
  return it->second.get();
}

// The trailing 0 says that the last size repeats: {3} gives "3;0" and {3, 2} gives "3;2;0". Each
// size is written as one character, so it must be a single digit.
std::u16string GroupingText(const std::vector<int>& g) {
  if (g.empty()) return u"0;0";
  std::u16string s;
  for (int v : g) {
    s += std::u16string(1, char16_t(u'0' + v));
    s += u';';
  }
  return s + u"0";
}

// what selects the full name (0), the language (1) or the country (2), and in is the locale whose
// language the answer is written in. Errors and names that do not fit the buffer give an empty
// string.
std::u16string DisplayPart(const LocaleData& d, int what, const char* in) {
  char16_t buf[256];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  if (what == 0) n = uloc_getDisplayName(d.base.c_str(), in, buf, 256, &err);
  if (what == 1) n = uloc_getDisplayLanguage(d.base.c_str(), in, buf, 256, &err);
  if (what == 2) n = uloc_getDisplayCountry(d.base.c_str(), in, buf, 256, &err);
  if (U_FAILURE(err) || n < 0 || n >= 256) return u"";
  return std::u16string(buf, (size_t)n);
}

// Asked for on each call instead of being stored in LocaleData, because the user's locale can
// change while the cached data stays.
std::string UiLocaleName() {
  const LocaleData* ui = GetLocale(GetUserDefaultUILanguage());
  return ui ? ui->base : std::string("en_US");
}

// Fills from the last digit backwards, so 1033 gives "0409".
std::u16string Hex4(unsigned v) {
  static const char16_t kHex[] = u"0123456789abcdef";
  std::u16string s(4, u'0');
  for (int i = 3; i >= 0; --i, v >>= 4) s[(size_t)i] = kHex[v & 15];
  return s;
}

// The value of one locale item as text, and as number where it is one; false: no such item.
bool LocaleItem(LCID lcid, const LocaleData& d, LCTYPE type, std::u16string& text, bool& numeric) {
  numeric = false;
  const LangInfo* li = d.info;
  // Marks the item as numeric, which is what allows LOCALE_RETURN_NUMBER for it in GetLocaleInfoW.
  auto num = [&](long v) {
    numeric = true;
    text = ToU16(std::to_string(v).c_str());
  };
  switch (type) {
    // The only items whose number is written in hexadecimal; GetLocaleInfoW reads them back in
    // base 16 for that reason.
    case LOCALE_ILANGUAGE:
    case LOCALE_IDEFAULTLANGUAGE:
      numeric = true;
      text = Hex4(LANGIDFROMLCID(lcid));
      return true;
    case LOCALE_SLANGUAGE: text = DisplayPart(d, 0, UiLocaleName().c_str()); return true;
    case LOCALE_SENGLANGUAGE: text = DisplayPart(d, 1, "en"); return true;
    case LOCALE_SNATIVELANGNAME: text = DisplayPart(d, 1, d.base.c_str()); return true;
    case LOCALE_SCOUNTRY: text = DisplayPart(d, 2, UiLocaleName().c_str()); return true;
    case LOCALE_SENGCOUNTRY: text = DisplayPart(d, 2, "en"); return true;
    case LOCALE_SNATIVECTRYNAME: text = DisplayPart(d, 2, d.base.c_str()); return true;
    case LOCALE_SABBREVLANGNAME:
      // li may be null, but not when exact is set, so the order of this test matters.
      text = d.exact ? std::u16string(li->abbrev) : Upper(ToU16(uloc_getISO3Language(d.base.c_str())));
      return true;
    case LOCALE_SABBREVCTRYNAME: text = ToU16(uloc_getISO3Country(d.base.c_str())); return true;
    case LOCALE_SISO639LANGNAME: text = ToU16(d.lang.c_str()); return true;
    case LOCALE_SISO639LANGNAME2: text = ToU16(uloc_getISO3Language(d.base.c_str())); return true;
    case LOCALE_SISO3166CTRYNAME: text = ToU16(d.country.c_str()); return true;
    case LOCALE_SISO3166CTRYNAME2: text = ToU16(uloc_getISO3Country(d.base.c_str())); return true;
    case LOCALE_SNAME:
      text = ToU16(d.lang.c_str());
      if (!d.country.empty()) text += u"-" + ToU16(d.country.c_str());
      return true;
    case LOCALE_ICOUNTRY:
    case LOCALE_IDEFAULTCOUNTRY: {
      int code = 0;
      // Goes by the country, since li may be the row of another country with the same language.
      // German for Austria must not report 49; with no row for its country the answer is 0.
      for (const LangInfo& l : kLangs)
        if (d.country == l.country) code = l.phoneCode;
      num(code);
      return true;
    }
    case LOCALE_IDEFAULTANSICODEPAGE: num(li ? li->ansi : 1252); return true;
    case LOCALE_IDEFAULTCODEPAGE: num(li ? li->oem : 850); return true;
    case LOCALE_IDEFAULTMACCODEPAGE: num(li ? li->mac : 10000); return true;
    // The list separator must differ from the decimal sign, or "1,5" could not be told from a list
    // of two numbers.
    case LOCALE_SLIST: text = d.decimal == u"," ? u";" : u","; return true;
    case LOCALE_IMEASURE: num(d.measure); return true;
    case LOCALE_SDECIMAL: text = d.decimal; return true;
    case LOCALE_STHOUSAND: text = d.thousand; return true;
    case LOCALE_SGROUPING: text = GroupingText(d.grouping); return true;
    case LOCALE_IDIGITS: num(2); return true;
    case LOCALE_ILZERO: num(1); return true;
    case LOCALE_INEGNUMBER: num(1); return true;
    case LOCALE_SNATIVEDIGITS: text = u"0123456789"; return true;
    case LOCALE_STIME: text = d.time; return true;
    case LOCALE_SPOSITIVESIGN: text = u""; return true;
    case LOCALE_SNEGATIVESIGN: text = d.minus; return true;
    default: return false;
  }
}

// ---- collation ---------------------------------------------------------------------------
struct CollatorCache {
  // Keyed by locale and flags. A null value records that ICU could not open the locale.
  std::map<std::string, UCollator*> map;
  // Runs when the owning thread ends, because the one instance is thread_local.
  ~CollatorCache() {
    for (auto& [k, c] : map)
      if (c) ucol_close(c);
  }
};

UCollator* CollatorFor(const std::string& locale, DWORD flags) {
  // One cache per thread, so a collator is never shared between threads and comparisons need no
  // lock.
  thread_local CollatorCache cache;
  // The flags are part of the key because they are applied once, when the collator is created, and
  // never changed on a cached one.
  std::string key = locale + "|" + std::to_string(flags);
  auto it = cache.map.find(key);
  if (it != cache.map.end()) return it->second;
  UErrorCode err = U_ZERO_ERROR;
  UCollator* c = ucol_open(locale.c_str(), &err);
  if (U_FAILURE(err)) {
    if (c) ucol_close(c);
    c = nullptr;
  }
  if (c) {
    const bool noCase = flags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE);
    const bool noMarks = flags & (NORM_IGNORENONSPACE | LINGUISTIC_IGNOREDIACRITIC);
    // Tertiary strength tells letters, marks and case apart. Secondary drops case, and primary
    // drops marks and case.
    UColAttributeValue strength = UCOL_TERTIARY;
    if (noMarks) strength = UCOL_PRIMARY;
    else if (noCase) strength = UCOL_SECONDARY;
    ucol_setStrength(c, strength);
    // Primary strength would lose case as well, so the separate case level brings it back when
    // only marks are to be ignored.
    if (noMarks && !noCase) ucol_setAttribute(c, UCOL_CASE_LEVEL, UCOL_ON, &err);
    // Shifted handling makes spaces and punctuation count for nothing at the strengths used here.
    if (flags & NORM_IGNORESYMBOLS) ucol_setAttribute(c, UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, &err);
    // Compares runs of digits by value, so "file9" sorts before "file10".
    if (flags & SORT_DIGITSASNUMBERS) ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, UCOL_ON, &err);
  }
  cache.map.emplace(key, c);
  return c;
}

// ---- number formatting -------------------------------------------------------------------
bool IsDigitW(char16_t c) { return c >= u'0' && c <= u'9'; }

// Groups from the digit next to the decimal point leftwards; "repeat" repeats the last size.
// The number of group separators in an integer part of n digits: groups are sizes from the
// decimal point leftwards, the last one repeating; a size of 0 ends the grouping.
size_t CountGroupCuts(size_t n, const int* groups, size_t count) {
  // Seven digits with {3} reach positions 3 and 6, giving two cuts as in 1,234,567. With {3, 2}
  // the positions are 3 and 5, as in 12,34,567.
  size_t cuts = 0, pos = 0, gi = 0;
  while (count && groups[gi] > 0) {
    pos += (size_t)groups[gi];
    // Stops at equality too, since a cut at the full length would put a separator in front of the
    // first digit: six digits with {3} get one cut, not two.
    if (pos >= n) break;
    ++cuts;
    if (gi + 1 < count) ++gi;
  }
  return cuts;
}

// Writes the n digits with the cuts separators of CountGroupCuts so that the text ends at end.
void WriteGrouped(char16_t* end, const char16_t* digits, size_t n, const int* groups, size_t count, size_t cuts,
                  std::u16string_view sep) {
  // Works from right to left because group sizes count from the decimal point. The caller must
  // have reserved n characters plus cuts separators before end.
  char16_t* w = end;
  size_t gi = 0, inGroup = 0;
  for (size_t k = 0; k < n; ++k) {
    // cuts is tested first, so groups is not read when there is no grouping and the array may be
    // empty.
    if (cuts && inGroup == (size_t)groups[gi]) {
      w -= sep.size();
      if (!sep.empty()) std::memcpy(w, sep.data(), sep.size() * sizeof(char16_t));
      --cuts;
      inGroup = 0;
      if (gi + 1 < count) ++gi;
    }
    *--w = digits[n - 1 - k];
    ++inGroup;
  }
}

}  // namespace

namespace qkplat QKPLAT_EXPORT {

LANGID LangIdFromPosixLocale(const char* name) {
  // Nothing to go by means US English, the same answer as for a language that is not in the table.
  if (!name || !*name) return 1033;
  std::string s(name);
  // Drops the encoding and modifier: "de_AT.UTF-8@euro" becomes "de_AT", whose language finds
  // 1031.
  size_t cut = s.find_first_of(".@");
  if (cut != std::string::npos) s.resize(cut);
  std::string lang = s, country;
  size_t us = s.find_first_of("_-");
  if (us != std::string::npos) {
    lang = s.substr(0, us);
    country = s.substr(us + 1);
  }
  for (char& c : lang) c = (char)std::tolower((unsigned char)c);
  for (char& c : country) c = (char)std::toupper((unsigned char)c);
  if (lang == "no" || lang == "nn") lang = "nb";
  // Chinese and Portuguese have two rows each, so the country decides before the general lookup,
  // which would always give the first row. "zh_HK" becomes 1028 and "pt_PT" becomes 2070.
  if (lang == "zh") return (country == "TW" || country == "HK" || country == "MO" || country == "HANT") ? 1028 : 2052;
  if (lang == "pt") return country == "PT" ? 2070 : 1046;
  const LangInfo* l = FindLangByIso(lang);
  return l ? l->id : 1033;
}

// Turns the default selectors into a real locale and returns 0 when no data can be loaded for it.
// Callers treat 0 as an invalid locale, so a nonzero result guarantees that GetLocale succeeds for
// the same value.
LCID ResolveLcid(LCID lcid) {
  switch (lcid) {
    case LOCALE_NEUTRAL:
    case LOCALE_USER_DEFAULT:
    case LOCALE_CUSTOM_DEFAULT:
    case LOCALE_CUSTOM_UNSPECIFIED:
    case LOCALE_CUSTOM_UI_DEFAULT: lcid = UserLcid(); break;
    case LOCALE_SYSTEM_DEFAULT: lcid = EnvironmentLcid(); break;
    default: break;
  }
  // Removes the sort order held in the upper bits, so 0x10407 is served as 0x0407. This also keeps
  // the number of cache entries bounded.
  lcid &= 0xFFFF;
  return GetLocale(lcid) ? lcid : 0;
}

// Gives the full ICU id, because its keywords can select a sort order that the base name would
// lose.
std::string IcuLocaleOf(LCID lcid) {
  const LocaleData* d = GetLocale(lcid & 0xFFFF);
  return d ? d->icu : std::string();
}

int Collate(const std::string& icuLocale, DWORD flags, std::u16string_view a, std::u16string_view b) {
  UCollator* c = CollatorFor(icuLocale, flags);
  // Without a collator the strings are compared by code unit, ignoring the flags, so that callers
  // still get a consistent order.
  if (!c) {
    int r = a.compare(b);
    return r < 0 ? -1 : r > 0;
  }
  UCollationResult r = ucol_strcoll(c, a.data(), (int32_t)a.size(), b.data(), (int32_t)b.size());
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

std::u16string LongDateText(LCID lcid, WORD year, WORD month, WORD day) {
  const LCID resolved = ResolveLcid(lcid);
  const LocaleData* d = resolved ? GetLocale(resolved) : nullptr;
  // An empty result is the only failure signal; GetDateFormatW turns it into an error code.
  if (!d || month < 1 || month > 12 || day < 1 || day > 31) return {};
  static const UChar kUtc[] = u"UTC";
  UErrorCode e = U_ZERO_ERROR;
  // The formatter and the calendar below both use UTC. If they differed, midnight in one zone
  // could print as the previous or next day in the other.
  UDateFormat* f = udat_open(UDAT_NONE, UDAT_FULL, d->icu.c_str(), kUtc, 3, nullptr, 0, &e);
  if (U_FAILURE(e) || !f) return {};
  UCalendar* cal = ucal_open(kUtc, 3, "en_US", UCAL_GREGORIAN, &e);
  UDate when = 0;
  if (U_SUCCESS(e)) {
    // Clears the current time that a new calendar starts with, leaving only the date set next.
    ucal_clear(cal);
    // ICU counts months from 0, so January is passed as 0.
    ucal_setDate(cal, year, month - 1, day, &e);
    when = ucal_getMillis(cal, &e);
  }
  if (cal) ucal_close(cal);
  UChar buf[256];
  // After an earlier error nothing is formatted, but control still reaches the close below, so the
  // formatter is released on this path too.
  const int32_t n = U_SUCCESS(e) ? udat_format(f, when, buf, 256, nullptr, &e) : 0;
  udat_close(f);
  if (U_FAILURE(e) || n <= 0 || n >= 256) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buf), size_t(n));
}

}  // namespace qkplat

// Storing 0 removes the override and returns to the environment's locale. The value is not checked
// here; one without data makes ResolveLcid return 0 later on.
QKPLAT_API void QkPlat_SetUserLocale(LCID lcid) { g_userOverride.store(lcid & 0xFFFF); }

QKPLAT_API LANGID GetUserDefaultUILanguage(void) { return LANGIDFROMLCID(UserLcid()); }
QKPLAT_API LANGID GetSystemDefaultUILanguage(void) { return LANGIDFROMLCID(EnvironmentLcid()); }
QKPLAT_API LCID GetUserDefaultLCID(void) { return UserLcid(); }
QKPLAT_API LCID GetSystemDefaultLCID(void) { return EnvironmentLcid(); }
QKPLAT_API LANGID GetUserDefaultLangID(void) { return LANGIDFROMLCID(UserLcid()); }
QKPLAT_API LANGID GetSystemDefaultLangID(void) { return LANGIDFROMLCID(EnvironmentLcid()); }
QKPLAT_API LCID GetThreadLocale(void) { return t_threadLocale ? t_threadLocale : UserLcid(); }

QKPLAT_API BOOL SetThreadLocale(LCID Locale) {
  LCID r = qkplat::ResolveLcid(Locale);
  if (!r) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Stores the resolved locale, so a thread set to LOCALE_USER_DEFAULT keeps today's choice even
  // if the user's locale changes afterwards.
  t_threadLocale = r;
  return TRUE;
}

QKPLAT_API BOOL IsValidLocale(LCID Locale, DWORD dwFlags) {
  // LOCALE_NEUTRAL needs its own test because ResolveLcid would replace it with the user's locale
  // and report it as valid.
  if ((dwFlags & ~(LCID_INSTALLED | LCID_SUPPORTED)) || Locale == LOCALE_NEUTRAL) return FALSE;
  return qkplat::ResolveLcid(Locale) ? TRUE : FALSE;
}

QKPLAT_API int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData) {
  if (cchData < 0 || (cchData > 0 && !lpLCData)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  LCID lcid = qkplat::ResolveLcid(Locale);
  const LocaleData* d = lcid ? GetLocale(lcid) : nullptr;
  if (!d) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const bool asNumber = LCType & LOCALE_RETURN_NUMBER;
  // These bits modify the request and are not part of the item, so they must go before LocaleItem
  // compares the type.
  LCTYPE type = LCType & ~(LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP | LOCALE_RETURN_NUMBER);
  std::u16string text;
  bool numeric = false;
  // Asking for a number from an item that is text, such as LOCALE_SDECIMAL, fails in the same way
  // as an unknown item.
  if (!LocaleItem(lcid, *d, type, text, numeric) || (asNumber && !numeric)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (asNumber) {
    // Reads the number back from the text: "0409" in base 16 gives 1033.
    DWORD v = (DWORD)std::strtoul(qkplat::Utf16ToUtf8(text).c_str(), nullptr,
                                  (type == LOCALE_ILANGUAGE || type == LOCALE_IDEFAULTLANGUAGE) ? 16 : 10);
    // The size is counted in WCHARs even for a number, so a DWORD needs 2.
    const int need = (int)(sizeof(DWORD) / sizeof(WCHAR));
    if (cchData == 0) return need;
    if (cchData < need) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    // Copied as bytes because the buffer is only guaranteed to be aligned for WCHAR.
    std::memcpy(lpLCData, &v, sizeof v);
    return need;
  }
  const int need = (int)text.size() + 1;
  if (cchData == 0) return need;
  if (cchData < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  text.copy(lpLCData, text.size());
  lpLCData[text.size()] = 0;
  return need;
}

QKPLAT_API int GetNumberFormatW(LCID Locale, DWORD dwFlags, LPCWSTR lpValue, const NUMBERFMTW* fmt,
                                LPWSTR lpNumberStr, int cchNumber) {
  if (!lpValue || cchNumber < 0 || (cchNumber > 0 && !lpNumberStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A caller's format replaces the locale's settings entirely, so flags that concern those
  // settings make no sense beside it.
  if ((fmt && dwFlags) || (dwFlags & ~LOCALE_NOUSEROVERRIDE)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  LCID lcid = qkplat::ResolveLcid(Locale);
  const LocaleData* d = lcid ? GetLocale(lcid) : nullptr;
  if (!d) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Used when no format is given: two decimals, a zero before the decimal sign, and a minus
  // directly in front.
  UINT digits = 2, leadingZero = 1, negOrder = 1;
  const int* groups = d->grouping.data();
  size_t groupCount = d->grouping.size();
  std::u16string_view decSep = d->decimal, thouSep = d->thousand;
  static const int kIndian[2] = {3, 2};
  int single[1] = {0};
  if (fmt) {
    // The ranges matter further down: NegativeOrder picks a case in the switch, and Grouping must
    // be a single size or 32, which stands for 3 and then 2.
    if (fmt->NumDigits > 9 || fmt->LeadingZero > 1 || fmt->NegativeOrder > 4 || !fmt->lpDecimalSep ||
        !fmt->lpThousandSep || !(fmt->Grouping <= 9 || fmt->Grouping == 32)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    digits = fmt->NumDigits;
    leadingZero = fmt->LeadingZero;
    negOrder = fmt->NegativeOrder;
    decSep = fmt->lpDecimalSep;
    thouSep = fmt->lpThousandSep;
    // Discards the locale's grouping, so that a Grouping of 0 means no separators at all.
    groupCount = 0;
    if (fmt->Grouping == 32) {
      groups = kIndian;
      groupCount = 2;
    } else if (fmt->Grouping > 0) {
      single[0] = (int)fmt->Grouping;
      groups = single;
      groupCount = 1;
    }
  }
  // The value: an optional '-', digits, an optional '.' and digits; nothing else.
  const char16_t* p = lpValue;
  bool negative = false;
  if (*p == u'-') {
    negative = true;
    ++p;
  }
  const char16_t* intStart = p;
  while (IsDigitW(*p)) ++p;
  const size_t intLen = (size_t)(p - intStart);
  const char16_t* fracStart = p;
  size_t fracLen = 0;
  if (*p == u'.') {
    // The input always uses a full stop, whatever the locale's decimal sign, which appears only in
    // the output.
    fracStart = ++p;
    while (IsDigitW(*p)) ++p;
    fracLen = (size_t)(p - fracStart);
  }
  // Text left over or no digit at all is an error, so "-", "." and "1,000" fail while ".5" and
  // "5." pass.
  if (*p || (intLen == 0 && fracLen == 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The digits kept, with a place in front for a carry: the integer part, then the fraction cut
  // or padded with zeros to the number of digits. Numbers of ordinary length stay on the stack.
  char16_t local[256];
  std::u16string spill;
  // One place for a carry, the whole integer part, and exactly digits decimals.
  const size_t keep = 1 + intLen + digits;
  char16_t* all = local;
  if (keep > sizeof local / sizeof local[0]) {
    spill.resize(keep);
    all = spill.data();
  }
  // This zero also ends the rounding loop at the latest, since a carry that arrives here turns it
  // into 1.
  all[0] = u'0';
  std::memcpy(all + 1, intStart, intLen * sizeof(char16_t));
  for (size_t i = 0; i < digits; ++i) all[1 + intLen + i] = i < fracLen ? fracStart[i] : u'0';
  // Round half away from zero to the number of digits.
  if (fracLen > digits && fracStart[digits] >= u'5') {
    // Example: 999.995 to two decimals is held as 0999 99. The 5 that was cut off raises the last
    // digit, the nines turn to 0 and the carry place becomes 1, giving 1000.00.
    size_t i = keep;
    while (i-- > 0) {
      if (all[i] == u'9') {
        all[i] = u'0';
      } else {
        ++all[i];
        break;
      }
    }
  }
  // The integer part without leading zeros (the carry place included).
  size_t lead = 0;
  while (lead < 1 + intLen && all[lead] == u'0') ++lead;
  const char16_t* intDigits = all + lead;
  // This is 0 when the integer part is all zeros, so "0.5" and ".5" are treated alike from here
  // on.
  const size_t intCount = 1 + intLen - lead;
  const char16_t* fracDigits = all + 1 + intLen;
  // Tested after rounding, so "-0.004" to two decimals comes out as 0.00 without a sign.
  if (intCount == 0 && std::all_of(fracDigits, fracDigits + digits, [](char16_t c) { return c == u'0'; }))
    negative = false;  // no "-0"

  // The pieces: what goes before the number, the integer part, the fraction, what goes after.
  const size_t cuts = CountGroupCuts(intCount, groups, groupCount);
  // With no decimals either, a zero is written even if the caller wants no leading zero; otherwise
  // the result would contain no digit.
  const bool zeroInteger = intCount == 0 && (leadingZero || digits == 0);
  const size_t intText = intCount ? intCount + cuts * thouSep.size() : zeroInteger ? 1 : 0;
  const std::u16string_view m = d->minus;
  std::u16string_view before, after;
  if (negative) {
    switch (negOrder) {
      // Order 0 shows a negative number in parentheses and uses no minus sign at all.
      case 0: before = u"(", after = u")"; break;
      case 1: before = m; break;
      case 2: before = m; break;
      case 3: after = m; break;
      case 4: after = m; break;
    }
  }
  // Orders 2 and 4 separate the sign by a space, as in "- 1.1" and "1.1 -".
  const size_t gapBefore = negative && negOrder == 2 ? 1 : 0, gapAfter = negative && negOrder == 4 ? 1 : 0;
  const size_t length = before.size() + gapBefore + intText + (digits > 0 ? decSep.size() + digits : 0) + gapAfter +
                        after.size();
  // Leaves room for the terminator, so that need cannot overflow an int.
  if (length >= (size_t)INT_MAX) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const int need = (int)length + 1;
  if (cchNumber == 0) return need;
  // The length is worked out in full before anything is written, so a buffer that is too small
  // stays untouched.
  if (cchNumber < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  char16_t* w = lpNumberStr;
  auto put = [&w](std::u16string_view t) {
    if (t.empty()) return;
    std::memcpy(w, t.data(), t.size() * sizeof(char16_t));
    w += t.size();
  };
  put(before);
  if (gapBefore) *w++ = u' ';
  if (intCount) {
    // WriteGrouped fills backwards, so it gets the end of the integer text, and w moves over that
    // text afterwards.
    WriteGrouped(w + intText, intDigits, intCount, groups, groupCount, cuts, thouSep);
    w += intText;
  } else if (zeroInteger) {
    *w++ = u'0';
  }
  if (digits > 0) {
    put(decSep);
    put(std::u16string_view(fracDigits, digits));
  }
  if (gapAfter) *w++ = u' ';
  put(after);
  *w = 0;
  return need;
}

QKPLAT_API int CompareStringW(LCID Locale, DWORD flags, LPCWSTR s1, int n1, LPCWSTR s2, int n2) {
  if (!s1 || !s2 || n1 < -1 || n2 < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DWORD known = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | SORT_DIGITSASNUMBERS |
                      LINGUISTIC_IGNORECASE | LINGUISTIC_IGNOREDIACRITIC | SORT_STRINGSORT;
  // Flags that CollatorFor does not act on are refused instead of being silently ignored;
  // SORT_STRINGSORT is the one exception.
  if (flags & ~known) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  LCID lcid = qkplat::ResolveLcid(Locale);
  if (!lcid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A length of -1 means up to the terminator, which is not compared. An explicit length may be 0
  // and may include NULs.
  std::u16string_view a = n1 < 0 ? std::u16string_view(s1) : std::u16string_view(s1, (size_t)n1);
  std::u16string_view b = n2 < 0 ? std::u16string_view(s2) : std::u16string_view(s2, (size_t)n2);
  // SORT_STRINGSORT is removed so that it does not create a second, identical collator in the
  // cache. Adding 2 turns -1, 0 and 1 into 1, 2 and 3, which leaves 0 free to mean failure.
  return qkplat::Collate(qkplat::IcuLocaleOf(lcid), flags & ~SORT_STRINGSORT, a, b) + 2;
}
