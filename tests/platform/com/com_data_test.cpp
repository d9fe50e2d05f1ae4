// COM data types: BSTRs, VARIANTs, BSTR comparison, GUID texts and new GUIDs.
#include <cstring>
#include <set>

#include "platform/com/com_helpers.h"
#include "platform/registry/reg_tempdir.h"

using namespace qktest;

namespace {

// Exercises the COM data types from allocation to release: the memory layout of BSTRs, what
// clearing a VARIANT frees, how BSTRs compare, and how GUIDs turn into text and back. Strings are
// freed by hand, by VariantClear or by the Bstr wrapper, and each must be freed exactly once. The
// program id test first writes a class registration to the registry and then resolves it, which is
// why it alone runs on the registry fixture.
TEST(ComBstr, LengthPrefixedTextWithTerminator) {
  BSTR b = SysAllocString(u"abc");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(b[3], 0);
  SysFreeString(b);

  // Embedded zeros count; a null source gives zeros.
  b = SysAllocStringLen(u"a\0b", 3);
  // The length comes from the prefix, not from a search for the terminator, so the zero in the
  // middle does not end the text.
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(b[2], u'b');
  SysFreeString(b);
  b = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 4u);
  // The loop runs to index 4 on purpose: four characters were asked for, and the terminator after
  // them must be zero too.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(b[i], 0);
  SysFreeString(b);

  // An empty text still gets an allocation of length 0, whereas a null source gives a null BSTR.
  // The length functions report 0 for both.
  b = SysAllocString(u"");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 0u);
  SysFreeString(b);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
  // 0x80000000 characters of 2 bytes are 2^32 bytes, which would wrap to 0 in 32 bits; the call
  // must fail instead of returning a tiny block.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);  // beyond a 32-bit byte length
}

TEST(ComVariant, ClearReleasesWhatItOwns) {
  VARIANT v;
  // The garbage fill proves that VariantInit sets the type itself and does not rely on zeroed
  // memory.
  std::memset(&v, 0xAB, sizeof v);
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);

  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"owned");  // freed by VariantClear (the leak checker watches)
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);

  CountedObject obj;
  // The object starts with a count of 1 for the test; this second reference is the one handed to
  // the VARIANT. Clearing takes the count from 2 back to 1.
  obj.AddRef();
  v.vt = VT_UNKNOWN;
  v.punkVal = &obj;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(obj.Refs(), 1u);

  // By reference nothing is owned.
  BSTR keep = SysAllocString(u"kept");
  v.vt = VT_BSTR | VT_BYREF;
  v.pbstrVal = &keep;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(std::u16string(keep), u"kept");
  SysFreeString(keep);

  // Types a VARIANT cannot hold, and arrays, are refused and left alone.
  for (VARTYPE bad : {VARTYPE(VT_VARIANT), VARTYPE(15), VARTYPE(VT_ARRAY | VT_I4), VARTYPE(VT_RECORD)}) {
    // Only the type changes between rounds. The union still holds the address of keep, whose
    // string is already freed, so the refusal must come from the type alone without following the
    // pointer.
    v.vt = bad;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << bad;
    EXPECT_EQ(v.vt, bad);
  }
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(ComVariant, BstrComparison) {
  struct Case {
    std::u16string a, b;
    ULONG flags;
    // VARCMP_LT, VARCMP_EQ and VARCMP_GT are 0, 1 and 2, all success codes, so results are
    // compared exactly and not with SUCCEEDED.
    HRESULT want;
  } cases[] = {
      {u"Pref", u"Pref", 0, VARCMP_EQ},
      {u"Pref", u"pref", NORM_IGNORECASE, VARCMP_EQ},
      {u"Pref", u"Prefs", 0, VARCMP_LT},
      {u"b", u"a", 0, VARCMP_GT},
  };
  for (const Case& c : cases) {
    Bstr a(c.a), b(c.b);
    EXPECT_EQ(VarBstrCmp(a, b, LOCALE_USER_DEFAULT, c.flags), c.want)
        << qktest::Utf16ToUtf8(c.a) << " " << qktest::Utf16ToUtf8(c.b);
  }
  // Without flags a difference of case is a difference (which way is the collation's).
  HRESULT r = VarBstrCmp(Bstr(u"Pref"), Bstr(u"pref"), LOCALE_USER_DEFAULT, 0);
  EXPECT_TRUE(r == VARCMP_LT || r == VARCMP_GT) << r;
  Bstr empty(u"");
  // A null BSTR counts as an empty text: equal to an empty one and less than any text with
  // characters.
  EXPECT_EQ(VarBstrCmp(nullptr, empty, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
  EXPECT_EQ(VarBstrCmp(nullptr, Bstr(u"x"), LOCALE_USER_DEFAULT, 0), VARCMP_LT);
  // The two texts are equal, so only the unsupported flag can cause the error.
  EXPECT_EQ(VarBstrCmp(empty, empty, LOCALE_USER_DEFAULT, 0x40000000), E_INVALIDARG);
}

TEST(ComGuid, TextForms) {
  WCHAR buf[40];
  // The result counts characters including the terminator: 38 for the braced text plus 1.
  EXPECT_EQ(StringFromGUID2(IID_IUnknown, buf, 40), 39);
  EXPECT_EQ(std::u16string(buf), u"{00000000-0000-0000-C000-000000000046}");
  EXPECT_EQ(StringFromGUID2(IID_IPersistStreamInit, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{7FD52380-4E07-101B-AE2D-08002B2EC713}");
  // A buffer of 39 was just enough above; 38 leaves no room for the terminator, and the call
  // answers 0.
  EXPECT_EQ(StringFromGUID2(IID_IUnknown, buf, 38), 0);

  CLSID id;
  // Lower-case digits are accepted on input, although the text produced above is in upper case.
  EXPECT_EQ(CLSIDFromString(u"{7fd52380-4e07-101b-ae2d-08002b2ec713}", &id), NOERROR);
  EXPECT_EQ(id, IID_IPersistStreamInit);
  IID iid;
  EXPECT_EQ(IIDFromString(u"{0000000C-0000-0000-C000-000000000046}", &iid), S_OK);
  EXPECT_EQ(iid, IID_IStream);

  const char16_t* bad[] = {
      u"{00000000-0000-0000-C000-00000000004}",    // a digit short
      u"{00000000-0000-0000-C000-0000000000466}",  // a digit more
      u"{00000000-0000-0000-C000-00000000004G}",   // not hexadecimal
      u"{00000000+0000-0000-C000-000000000046}",   // wrong separator
      u"00000000-0000-0000-C000-000000000046",     // no braces
      u"{00000000-0000-0000-C000-000000000046",    // no closing brace
      u"",
  };
  for (const char16_t* t : bad) {
    EXPECT_EQ(IIDFromString(t, &iid), E_INVALIDARG) << qktest::Utf16ToUtf8(t);
    // The same text fails with a different code in each function, so callers cannot share one
    // error check.
    EXPECT_EQ(CLSIDFromString(t, &id), CO_E_CLASSSTRING) << qktest::Utf16ToUtf8(t);
  }
  // Null is not an error here: it yields the null class id, while the empty text in the list above
  // is refused.
  EXPECT_EQ(CLSIDFromString(nullptr, &id), NOERROR);
  EXPECT_EQ(id, CLSID_NULL);
  EXPECT_EQ(IIDFromString(u"{0000000C-0000-0000-C000-000000000046}", nullptr), E_INVALIDARG);
}

using ComProgId = RegistryFolderTest;

TEST_F(ComProgId, ClsidFromProgIdOfTheClassesView) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\Qk.Sample.1\\CLSID", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr),
            (LONG)ERROR_SUCCESS);
  std::u16string v = u"{0000000C-0000-0000-C000-000000000046}";
  // The size is in bytes and includes the terminator: (38 + 1) * 2 = 78.
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), DWORD((v.size() + 1) * 2));
  RegCloseKey(k);
  CLSID id;
  EXPECT_EQ(CLSIDFromString(u"Qk.Sample.1", &id), NOERROR);
  // The interface id serves only as a recognisable value; it must come back exactly as registered.
  EXPECT_EQ(id, IID_IStream);
  EXPECT_EQ(CLSIDFromString(u"Qk.Missing.1", &id), CO_E_CLASSSTRING);
}

TEST(ComGuid, NewGuidsAreRandomVersion4) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 64; ++i) {
    GUID g;
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    // The top four bits of Data3 hold the version, and the top two bits of Data4[0] must be binary
    // 10, so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(GuidText(g));
  }
  // A set drops duplicates, so a repeated GUID would leave fewer than 64 entries.
  EXPECT_EQ(seen.size(), 64u);
  UUID u;
  EXPECT_EQ(UuidCreate(&u), RPC_S_OK);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

}  // namespace
