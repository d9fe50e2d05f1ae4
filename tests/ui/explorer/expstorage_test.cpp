// The storage protocol: the object's identity and lifetime, the host's callback, and the
// requests that need no file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "ui/explorer/qkexpstorage.h"
#include "ui/explorer/qkfsstorage.h"

namespace {

struct RowList {
  tQKLIST* list = nullptr;
  RowList() { QkList_CreateExZ(&list, sizeof(void*), 16, 16, QKLIST_HEAPITEMS); }
  ~RowList() { QkList_Destroy(list); }
  _exprow* Add(DWORD type, DWORD flags, LPCWSTR name = u"x") {
    return QkExpStorage_AddRow(list, -1, flags, type, -1, -1, name, lstrlenW(name) + 1, nullptr, 0);
  }
};

struct Storage {
  IExpStorage* s;
  explicit Storage(EXPSTORAGEPROC cb = nullptr, DWORD ctx = 0, const _initexpstorage* init = nullptr)
      : s(GetCExpStorageFS(cb, ctx, init)) {
    s->AddRef();
  }
  ~Storage() { s->Release(); }
  HRESULT Send(_EXPMSG& m) { return s->Message(&m); }
};

TEST(ExpStorage, IdentityAndReferenceCount) {
  IExpStorage* s = GetCExpStorageFS(nullptr, 0, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->AddRef(), 1u);  // handed out with count 0
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(s->QueryInterface(IID_IUnknown, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(s->QueryInterface(IID_IExpStorage, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(s));
  EXPECT_EQ(s->Release(), 1u);
  EXPECT_EQ(s->Release(), 0u);  // freed here: ASan reports a leak or a use otherwise
}

// A host callback that finishes listing requests itself and rewrites another code.
int HostCallback(IExpStorage*, _EXPMSG* m, ULONG_PTR context, HRESULT* result) {
  EXPECT_EQ(context, 0x8000000Fu);  // widened, not sign-extended
  EXPECT_EQ(*result, S_OK);
  if (m->code == EXPS_LISTCHILDREN) {
    *result = 0x1234;
    return 1;
  }
  if (m->code == 0x7001) m->code = EXPS_QUERYNAVBAND;
  return 0;
}

TEST(ExpStorage, CallbackSeesEveryRequestFirst) {
  Storage st(HostCallback, 0x8000000Fu);
  RowList out;
  _EXPMSG m{};
  m.code = EXPS_LISTCHILDREN;
  m.fourth = ULONG_PTR(out.list);
  EXPECT_EQ(st.Send(m), 0x1234);
  EXPECT_EQ(out.list->itemCount, 0);  // the storage listed nothing
  _EXPMSG q{};
  q.code = 0x7001;
  EXPECT_EQ(st.Send(q), S_OK);
  EXPECT_EQ(q.answer, 1u);
}

TEST(ExpStorage, QueriesAndUnknownCodes) {
  Storage st;
  RowList rows;
  rows.Add(EXPROW_TYPE_SERVER, 0x1F0000);                          // 0
  rows.Add(EXPROW_TYPE_MYDOCUMENTS, 0x1D0000 | 0x10);              // 1
  rows.Add(EXPROW_TYPE_FILE, 0x10010);                             // 2 a folder
  rows.Add(EXPROW_TYPE_FILE, 0x20);                                // 3 a file
  rows.Add(EXPROW_TYPE_NETWORK, 0x1F0000);                         // 4 container, no drop type
  const ULONGLONG kUntouched = 0xA5A5A5A5A5A5A5A5ull;
  struct Case {
    DWORD code;
    INT index;
    bool withRows;
    ULONGLONG third;
    ULONG_PTR fourth;
    HRESULT result;
    ULONGLONG answer;
  } cases[] = {
      {EXPS_QUERYNAVBAND, 0, false, 0, 0, S_OK, 1},
      {EXPS_QUERYEXTRAOPTION, 0, false, 0, 0, S_OK, 0},
      {EXPS_HASDROPFEEDBACK, 0, false, 0, 0, S_OK, 1},
      {EXPS_CANBEFAVORITE, 0, true, 0, 0, S_OK, 1},
      {EXPS_CANBEFAVORITE, 1, true, 0, 0, S_OK, 0},
      {EXPS_CANBEFAVORITE, 2, true, 0, 0, S_OK, 1},
      {EXPS_CANBEFAVORITE, 3, true, 0, 0, S_OK, 0},
      {EXPS_CANBEFAVORITE, 9, true, 0, 0, S_OK, 0},
      {EXPS_CANBEFAVORITE, 0, false, 0, 0, S_OK, 0},
      {EXPS_CANBEFAVORITEEX, 0x10, false, ULONGLONG(DWORD(-3)), 0, S_OK, 0},
      {EXPS_CANBEFAVORITEEX, 0x10, false, EXPROW_TYPE_FILE, 0, S_OK, 1},
      {EXPS_CANBEFAVORITEEX, 0x10, false, EXPROW_TYPE_MYDOCUMENTS, 0, S_OK, 0},
      {EXPS_CANBEFAVORITEEX, 0, false, EXPROW_TYPE_FILE, ULONG_PTR(0), S_OK, 0},
      // Codes of the host's callback and unknown codes leave the answer alone.
      {EXPS_QUERYFULLROWSELECT, 0, false, 0, 0, E_NOTIMPL, kUntouched},
      {EXPS_QUERYTREESTYLE, 0, false, 0, 0, E_NOTIMPL, kUntouched},
      {EXPS_QUERY41F, 0, false, 0, 0, E_NOTIMPL, kUntouched},
      {0x7777, 0, false, 0, 0, E_NOTIMPL, kUntouched},
  };
  for (const auto& c : cases) {
    _EXPMSG m{};
    m.code = c.code;
    m.index = c.index;
    m.rows = c.withRows ? rows.list : nullptr;
    m.third = c.third;
    m.fourth = c.fourth;
    m.answer = kUntouched;
    EXPECT_EQ(st.Send(m), c.result) << "code " << c.code << " index " << c.index;
    EXPECT_EQ(m.answer, c.answer) << "code " << c.code << " index " << c.index;
  }
  // The row given by pointer decides over the third value.
  _EXPMSG m{};
  m.code = EXPS_CANBEFAVORITEEX;
  m.third = EXPROW_TYPE_FILE;
  m.fourth = ULONG_PTR(reinterpret_cast<_exprow**>(rows.list->items)[0]);
  st.Send(m);
  EXPECT_EQ(m.answer, 1u);
}

TEST(ExpStorage, DropTargetsAndRowData) {
  Storage st;
  RowList rows;
  _exprow* folder = rows.Add(EXPROW_TYPE_FILE, 0x10010);
  _exprow* network = rows.Add(EXPROW_TYPE_NETWORK, 0x1F0000);
  _exprow* plainFile = rows.Add(EXPROW_TYPE_FILE, 0x20);
  _exprow* draggedFolder = rows.Add(EXPROW_TYPE_FILE, 0x10010);
  // The dragged entries are file items naming the rows they came from.
  RowList source;
  _expfileitem items[2]{};
  items[0].row = source.Add(EXPROW_TYPE_FILE, 0x20);
  items[1].row = draggedFolder;
  tQKLIST* dragged = nullptr;
  QkList_CreateExZ(&dragged, sizeof(void*), 2, 2, 0);
  _expfileitem* pointers[2] = {&items[0], &items[1]};
  ASSERT_EQ(QkList_InsertList(dragged, 0, pointers, 2), S_OK);
  struct Case {
    _exprow* target;
    DWORD code;
    unsigned expect;
  };
  for (const Case& c : {Case{folder, EXPS_CANDROPCOPY, 1}, Case{folder, EXPS_CANDROPMOVE, 1},
                        Case{network, EXPS_CANDROPCOPY, 0}, Case{network, EXPS_CANDROPMOVE, 0},
                        Case{plainFile, EXPS_CANDROPCOPY, 0}, Case{plainFile, EXPS_CANDROPMOVE, 0},
                        // A folder that is itself dragged: a copy into it is asked of the drop, a move is not.
                        Case{draggedFolder, EXPS_CANDROPCOPY, 1}, Case{draggedFolder, EXPS_CANDROPMOVE, 0}}) {
    _EXPMSG m{};
    m.code = c.code;
    m.rows = dragged;
    m.fourth = ULONG_PTR(c.target);
    EXPECT_EQ(st.Send(m), S_OK);
    EXPECT_EQ(m.answer, c.expect) << c.code;
  }
  QkList_Destroy(dragged);

  // Private data is freed for an index in range only.
  folder->privateData = std::malloc(32);
  _EXPMSG m{};
  m.code = EXPS_RELEASEROWDATA;
  m.rows = rows.list;
  m.index = 3;
  EXPECT_EQ(st.Send(m), S_OK);
  EXPECT_NE(folder->privateData, nullptr);
  m.index = 0;
  EXPECT_EQ(st.Send(m), S_OK);
  EXPECT_EQ(folder->privateData, nullptr);
  EXPECT_EQ(st.Send(m), S_OK);  // twice is harmless
}

TEST(ExpStorage, ColumnHeaders) {
  _initexpstorage init{};
  init.headers[2] = u"\rHost\t\rRemark";
  Storage st(nullptr, 0, &init);
  const char16_t* expected[] = {u"\rName\tSize\t\rType\t\rModified", u"\rName\t\rType\tTotal Size\tFree Space",
                                u"\rHost\t\rRemark", u"\rTrack\tStart\tLength\t\rArtist\t\rAlbum"};
  for (INT kind = 0; kind < 4; ++kind) {
    _EXPMSG m{};
    m.code = EXPS_GETCOLUMNHEADERS;
    m.index = kind;
    EXPECT_EQ(st.Send(m), S_OK);
    ASSERT_NE(m.second, nullptr);
    EXPECT_EQ(std::u16string(static_cast<LPCWSTR>(m.second)), expected[kind]);
  }
  WCHAR mine[] = u"mine";
  for (INT kind : {4, -1}) {
    _EXPMSG m{};
    m.code = EXPS_GETCOLUMNHEADERS;
    m.index = kind;
    m.second = mine;
    st.Send(m);
    EXPECT_EQ(m.second, mine);
  }
}

// Own icons follow the system icons: those of the creation record, or (without any) copies of
// the first system icons, never more than there are.
TEST(ExpStorage, ImageListHasOwnIcons) {
  HIMAGELIST own = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 16, 4);
  HBITMAP strip = CreateBitmap(16 * 15, 16, 1, 32, nullptr);
  ASSERT_EQ(ImageList_Add(own, strip, nullptr), 0);
  DeleteObject(strip);
  _initexpstorage init{};
  init.icons = own;
  for (bool withOwn : {true, false}) {
    Storage st(nullptr, 0, withOwn ? &init : nullptr);
    HIMAGELIST list = nullptr;
    _EXPMSG m{};
    m.code = EXPS_GETIMAGELISTS;
    m.fourth = ULONG_PTR(&list);
    m.third = 0x55;
    EXPECT_EQ(st.Send(m), S_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(m.third, 0x55u);
    const int system = m.index;
    EXPECT_GT(system, 0);
    EXPECT_EQ(ImageList_GetImageCount(list), system + (withOwn ? 15 : std::min(14, system)));
    auto* fs = static_cast<CExpStorageFS*>(st.s);
    EXPECT_EQ(QkExpStorage_OwnIcon(fs, EXPICON_CDTRACK), withOwn || system > 12 ? system + 12 : system);
    EXPECT_EQ(QkExpStorage_OwnIcon(fs, 40), system);
  }
  EXPECT_EQ(ImageList_GetImageCount(own), 15);  // the record's list stays with its owner
  ImageList_Destroy(own);
}

}  // namespace
