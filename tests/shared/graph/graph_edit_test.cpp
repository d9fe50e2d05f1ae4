// Editing an effect chain: adding, inserting, moving and removing filters with the chain's names
// and section ids, the full chain, the run state around an edit, bypass all and the chain
// presets, the package identity, and snapshots restored into another chain.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/qkerrorhandler.h"
#include "base/qkmsgbox.h"
#include "chain_rig.h"
#include "platform/ui/modal_script.h"

namespace {

using fxtest::ChainTest;
using fxtest::FxId;

using EditOrder = std::vector<int>;

TEST_F(ChainTest, AddInsertMoveRemoveKeepOrderNamesAndSectionIds) {
  IQKGraphBuilder* c = NewChain();
  IQKGraphFilter* a = Add(c, 1, u"Alpha");
  EXPECT_EQ(Name(c), u"Alpha");
  Add(c, 2);  // no name: the chain keeps its own
  EXPECT_EQ(Name(c), u"Alpha");
  EXPECT_EQ(Order(c), (EditOrder{1, 2}));

  IQKGraphFilter* first = nullptr;
  ASSERT_EQ(c->InsertFilter(FxId(3), u"Gamma", &first, 0, nullptr), S_OK);
  first->Release();
  EXPECT_EQ(Order(c), (EditOrder{3, 1, 2}));  // section ids renumbered 0, 1, 2 as well
  EXPECT_EQ(Name(c), u"Gamma");

  // Moves in a chain of three: first to last, last to first, and targets outside the chain.
  struct Move {
    int fx;  // the filter moved, by its class id number
    LONG delta;
    HRESULT hr;
    EditOrder after;
  };
  const Move moves[] = {
      {3, +2, S_OK, {1, 2, 3}},
      {3, -2, S_OK, {3, 1, 2}},
      {1, +2, E_INVALIDARG, {3, 1, 2}},
      {3, -1, E_INVALIDARG, {3, 1, 2}},
      {2, 0, S_OK, {3, 1, 2}},
      {1, +1, S_OK, {3, 2, 1}},
  };
  for (const Move& m : moves) {
    IQKGraphFilter* f = nullptr;
    for (IQKGraphFilter* x : Filters(c))
      if (static_cast<CQKGraphFilter*>(x)->Node()->clsid == FxId(m.fx)) f = x;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(c->MoveFilter(f, m.delta), m.hr) << m.fx << " by " << m.delta;
    EXPECT_EQ(Order(c), m.after) << m.fx << " by " << m.delta;
  }

  // Position 99 in a chain of three appends.
  ASSERT_EQ(c->InsertFilter(FxId(4), nullptr, nullptr, 99, nullptr), S_OK);
  EXPECT_EQ(Order(c), (EditOrder{3, 2, 1, 4}));

  // A wrapper that is not of this chain is refused and nothing changes.
  IQKGraphBuilder* other = NewChain();
  IQKGraphFilter* foreign = Add(other, 1);
  EXPECT_EQ(c->RemoveFilter(foreign), E_INVALIDARG);
  EXPECT_EQ(c->MoveFilter(foreign, 1), E_INVALIDARG);
  EXPECT_EQ(Count(other), 1u);

  // Removing the middle renumbers; the removed wrapper refers to nothing any more.
  a->AddRef();
  ASSERT_EQ(c->RemoveFilter(a), S_OK);
  EXPECT_EQ(Order(c), (EditOrder{3, 2, 4}));
  EXPECT_EQ(static_cast<CQKGraphFilter*>(a)->Node(), nullptr);
  CLSID id{};
  EXPECT_EQ(a->GetClassID(&id), E_UNEXPECTED);
  a->Release();

  EXPECT_EQ(c->RemoveAllFilters(), S_OK);
  EXPECT_EQ(Count(c), 0u);
  EXPECT_EQ(Name(c), u"Empty Graph");
  EXPECT_EQ(c->RemoveAllFilters(), S_OK);  // already empty: the same name
  EXPECT_EQ(Name(c), u"Empty Graph");

  // The only filter removed: "New Graph"; a move in a chain of one does nothing.
  IQKGraphFilter* only = Add(c, 2, u"Solo");
  EXPECT_EQ(c->MoveFilter(only, 1), S_FALSE);
  EXPECT_EQ(c->MoveFilter(only, 0), S_FALSE);
  EXPECT_EQ(c->RemoveFilter(only), S_OK);
  EXPECT_EQ(Name(c), u"New Graph");
}

// A host that removes filters while it walks them: the enumerator goes on over what the chain
// held when it was made.
TEST_F(ChainTest, EditingTheChainDuringAnEnumerationIsSafe) {
  IQKGraphBuilder* c = NewChain();
  IQKGraphFilter* a = Add(c, 1);
  IQKGraphFilter* b = Add(c, 2);
  IQKGraphFilter* d = Add(c, 3);
  IEnumQKGraphFilters* e = nullptr;
  ASSERT_EQ(c->EnumFilters(&e), S_OK);
  IQKGraphFilter* got = nullptr;
  ASSERT_EQ(e->Next(1, &got, nullptr), S_OK);
  EXPECT_EQ(got, a);
  got->Release();
  ASSERT_EQ(c->RemoveFilter(a), S_OK);
  ASSERT_EQ(c->RemoveFilter(b), S_OK);  // the next one to be handed out
  ASSERT_EQ(e->Next(1, &got, nullptr), S_OK);
  EXPECT_EQ(got, b);
  EXPECT_EQ(static_cast<CQKGraphFilter*>(got)->Node(), nullptr) << "a removed wrapper answers as removed";
  got->Release();
  EXPECT_EQ(c->RemoveAllFilters(), S_OK);
  ASSERT_EQ(e->Next(1, &got, nullptr), S_OK);
  EXPECT_EQ(got, d);
  got->Release();
  EXPECT_EQ(e->Next(1, &got, nullptr), S_FALSE);
  EXPECT_EQ(Count(c), 0u);
  e->Release();
}

TEST_F(ChainTest, FullChainAndPlugInsThatCannotJoin) {
  IQKGraphBuilder* c = NewChain();
  LONG one = 1;
  ASSERT_EQ(c->SetProperty(QKGRAPH_PROP_MAXFILTERS, &one), S_OK);
  IQKGraphFilter* only = Add(c, 1, u"Only");
  IQKGraphFilter* out = reinterpret_cast<IQKGraphFilter*>(1);
  EXPECT_EQ(c->AddFilter(FxId(2), u"More", &out, nullptr), S_FALSE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(c->InsertFilter(FxId(2), u"More", nullptr, 0, nullptr), S_FALSE);
  IBaseFilter* object = nullptr;
  ASSERT_EQ(CoCreateInstance(FxId(2), nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  EXPECT_EQ(c->AddFilterObject(object, nullptr), S_FALSE);
  EXPECT_EQ(Order(c), (EditOrder{1}));
  EXPECT_EQ(Name(c), u"Only");

  // With a maximum of one the edit dialog is the single-filter one; afterwards the filter's
  // wrapper is handed out.
  IQKGraphFilter* shown = nullptr;
  {
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);  // the plug-in scan's log
    ModalScript script;
    script.OnWindow(u"#32770", u"Plug-In", [](HWND dlg) { return QkUi_ClickItem(dlg, IDCANCEL); });
    EXPECT_EQ(c->ShowEditDialog(nullptr, &shown), S_OK);
    unsetenv("XDG_DATA_HOME");
  }
  EXPECT_EQ(shown, only);
  if (shown) shown->Release();

  // An object the caller made: its class id comes from the object; the caller's reference is
  // neither taken nor kept once the chain lets the object go.
  LONG none = -1;
  ASSERT_EQ(c->SetProperty(QKGRAPH_PROP_MAXFILTERS, &none), S_OK);
  const ULONG before = object->AddRef() - 1;
  object->Release();
  EXPECT_EQ(c->AddFilterObject(object, nullptr), S_OK);
  EXPECT_EQ(Order(c), (EditOrder{1, 2}));
  EXPECT_EQ(Name(c), u"Only");
  ASSERT_EQ(c->RemoveFilter(Filters(c)[1]), S_OK);
  EXPECT_EQ(object->AddRef(), before + 1);
  object->Release();
  object->Release();

  // A plug-in that is not installed: its creation result, nothing added.
  Unregister(FxId(3));
  EXPECT_EQ(c->AddFilter(FxId(3), u"Gone", nullptr, nullptr), REGDB_E_CLASSNOTREG);
  // One that cannot take the chain's format: the connection result, nothing added.
  const CLSID refusing{0x5EC7A0FF, QKTFX_REFUSE_ALL, 0x4A5B, {0x8C, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  Register(refusing);
  const HRESULT refused = c->AddFilter(refusing, u"Refuses", nullptr, nullptr);
  EXPECT_TRUE(refused == S_FALSE || refused == QK_E_PLUGINMEDIATYPE) << std::hex << refused;
  EXPECT_EQ(Order(c), (EditOrder{1}));
  EXPECT_EQ(Name(c), u"Only");
}

// The owner's events around an edit of a running chain: the chain is taken apart, rebuilt with the
// new filter and started again, so that a block delivered afterwards runs through both filters.
struct EditEventLog {
  std::vector<DWORD> events;
  static HRESULT Proc(IQKGraphBuilder* chain, DWORD event, ULONG_PTR context, IMediaSample* sample, BYTE* data,
                      LONG, DWORD) {
    reinterpret_cast<EditEventLog*>(context)->events.push_back(event);
    if (event == QKGRAPH_NOTIFY_SAMPLE) chain->ReleaseBuffer(data, sample);
    return S_OK;
  }
};

TEST_F(ChainTest, AddingToARunningChainRestoresItsRunState) {
  IQKGraphBuilder* c = NewChain();
  EditEventLog log;
  ASSERT_EQ(c->SetNotifyCallback(0, EditEventLog::Proc, reinterpret_cast<ULONG_PTR>(&log)), S_OK);
  Add(c, 1);
  ASSERT_EQ(c->ConnectSections(), S_OK);
  ASSERT_EQ(c->Run(0), S_OK);
  log.events.clear();
  Add(c, 2);
  EXPECT_EQ(log.events, (std::vector<DWORD>{QKGRAPH_NOTIFY_DISCONNECTED, QKGRAPH_NOTIFY_CONNECTED}));
  BYTE* data = nullptr;
  DWORD capacity = 0;
  ASSERT_EQ(c->GetBuffer(&data, &capacity), S_OK);
  std::memset(data, 0, capacity);
  log.events.clear();
  EXPECT_EQ(c->Deliver(data, capacity, 0, 1000000, 0, 0, 120.0, 0), S_OK);
  EXPECT_EQ(log.events, (std::vector<DWORD>{QKGRAPH_NOTIFY_SAMPLE}));

  // Removing from the running chain unlinks and links again as well.
  log.events.clear();
  ASSERT_EQ(c->RemoveFilter(Filters(c)[0]), S_OK);
  EXPECT_EQ(log.events, (std::vector<DWORD>{QKGRAPH_NOTIFY_DISCONNECTED, QKGRAPH_NOTIFY_CONNECTED}));
  ASSERT_EQ(c->GetBuffer(&data, &capacity), S_OK);
  log.events.clear();
  EXPECT_EQ(c->Deliver(data, capacity, 0, 1000000, 0, 0, 120.0, 0), S_OK);
  EXPECT_EQ(log.events, (std::vector<DWORD>{QKGRAPH_NOTIFY_SAMPLE}));
  c->Stop(0);
  c->DisconnectSections();
}

TEST_F(ChainTest, ChainPresetsAndBypassAll) {
  IQKGraphBuilder* fresh = nullptr;
  ASSERT_EQ(QkAudio_CreateGraphObject(&fresh), S_OK);
  chains_.push_back(fresh);
  EXPECT_EQ(fresh->SelectPreset(0), E_UNEXPECTED);  // no list before the chain is prepared

  IQKGraphBuilder* c = NewChain();
  IQKGraphFilter* a = Add(c, 1);
  Add(c, 2);
  Add(c, 3);
  DWORD count = 0;
  ASSERT_EQ(c->GetPresetCount(&count), S_OK);
  EXPECT_EQ(count, 3u);
  WCHAR name[64];
  EXPECT_EQ(c->GetPresetName(2, name, 64), S_OK);
  EXPECT_EQ(std::u16string(name), u"Bypass all filters");
  EXPECT_EQ(c->GetPresetName(0, name, 5), S_OK);
  EXPECT_EQ(std::u16string(name), u"(Def");  // cut to fit, terminated
  name[0] = u'x';
  EXPECT_EQ(c->GetPresetName(1, name, 0), S_OK);
  EXPECT_EQ(name[0], u'x');
  EXPECT_EQ(c->GetPresetName(7, name, 64), S_FALSE);

  auto bypassed = [&] {
    std::vector<bool> v;
    for (const auto& f : View(c)) v.push_back(f.bypassed);
    return v;
  };
  auto all = [&] {
    DWORD on = 9;
    c->GetProperty(QKGRAPH_PROP_BYPASSALL, &on);
    return on;
  };
  EXPECT_EQ(c->SelectPreset(2), S_OK);
  EXPECT_EQ(bypassed(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(all(), 1u);
  EXPECT_EQ(c->SelectPreset(0), S_OK);
  EXPECT_EQ(bypassed(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(all(), 0u);
  DWORD current = 9;
  EXPECT_EQ(c->GetCurrentPreset(&current), S_OK);
  EXPECT_EQ(current, 0u);
  // The current preset again does nothing: a filter bypassed by hand stays so.
  a->SetBypass(1);
  EXPECT_EQ(c->SelectPreset(0), S_OK);
  EXPECT_EQ(bypassed(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(c->SelectPreset(4), S_FALSE);
  EXPECT_EQ(c->SelectPreset(-1), S_FALSE);
  EXPECT_EQ(c->GetCurrentPreset(&current), S_OK);
  EXPECT_EQ(current, 0u);
  EXPECT_EQ(c->SelectPreset(1), S_OK);  // "Default all filters"
  EXPECT_EQ(bypassed(), (std::vector<bool>{false, false, false}));

  // Bypass all; one filter un-bypassed by hand ends bypass all for every filter.
  EXPECT_EQ(c->SetBypassAll(1), S_OK);
  EXPECT_EQ(all(), 1u);
  EXPECT_EQ(bypassed(), (std::vector<bool>{true, true, true}));
  a->SetBypass(0);
  EXPECT_EQ(all(), 0u);
  EXPECT_EQ(bypassed(), (std::vector<bool>{false, false, false}));
}

TEST_F(ChainTest, PackageIdentity) {
  IQKGraphBuilder* c = NewChain();
  _fxpackage_data info{};
  info.id = FxId(9);
  lstrcpynW(info.name, u"untouched", 260);
  info.type = 7;
  info.flags = 8;
  ASSERT_EQ(c->GetPackageInfo(&info), S_OK);
  EXPECT_EQ(info.id, GUID_NULL);
  EXPECT_EQ(std::u16string(info.name), u"untouched");
  EXPECT_EQ(info.type, 7u);
  EXPECT_EQ(info.flags, 8u);

  _fxpackage_data set{FxId(5), {}, 2, 3};
  lstrcpynW(set.name, u"Vocal Pack", 260);
  ASSERT_EQ(c->SetPackageInfo(&set), S_OK);
  _fxpackage_data got{};
  ASSERT_EQ(c->GetPackageInfo(&got), S_OK);
  EXPECT_EQ(got.id, FxId(5));
  EXPECT_EQ(std::u16string(got.name), u"Vocal Pack");
  EXPECT_EQ(got.type, 2u);
  EXPECT_EQ(got.flags, 3u);
}

int g_editBoxes = 0;
std::u16string g_editBoxText;
int CountEditBox(DWORD, HWND, LPCWSTR text, LPCWSTR, UINT) {
  ++g_editBoxes;
  g_editBoxText = text ? text : u"";
  return IDOK;
}

TEST_F(ChainTest, SnapshotRestoresStatesAndBypassIntoAnotherChain) {
  IQKGraphBuilder* c = NewChain();
  SetState(Add(c, 1, u"First"), "alpha");
  IQKGraphFilter* second = Add(c, 2, u"Second");
  SetState(second, "beta state");
  second->SetBypass(1);
  void* snapshot = nullptr;
  ASSERT_EQ(c->TakeSnapshot(&snapshot), S_OK);
  auto* record = static_cast<tQKGRAPHSNAPSHOT*>(snapshot);
  EXPECT_EQ(record->itemCount, 2);
  EXPECT_EQ(record->maxFilters, -1);

  IQKGraphBuilder* d = NewChain();
  Add(d, 3);  // replaced by the snapshot's filters
  ASSERT_EQ(d->RestoreSnapshot(snapshot, nullptr), S_OK);
  const auto view = View(d);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].fx, 1);
  EXPECT_EQ(view[0].name, u"First");
  // The test plug-in saves its state as a u32 length and the bytes; what it loaded is the bytes.
  EXPECT_EQ(view[0].state, "alpha");
  EXPECT_FALSE(view[0].bypassed);
  EXPECT_EQ(view[1].fx, 2);
  EXPECT_EQ(view[1].name, u"Second");
  EXPECT_EQ(view[1].state, "beta state");
  EXPECT_TRUE(view[1].bypassed);
  EXPECT_EQ(Name(d), u"Second");  // each added filter renamed the chain
  qkgraph::FreeSnapshot(snapshot);
}

TEST_F(ChainTest, SnapshotItemNotInstalledGivesOneMessageBox) {
  IQKGraphBuilder* c = NewChain();
  Add(c, 1, u"Kept one");
  Add(c, 2, u"Missing");
  SetState(Add(c, 3, u"Kept two"), "gamma");
  void* snapshot = nullptr;
  ASSERT_EQ(c->TakeSnapshot(&snapshot), S_OK);
  Unregister(FxId(2));

  QkMsgBoxSetAppData(nullptr, nullptr, u"Host");
  QkMsgBoxSetHook(CountEditBox, 0);
  g_editBoxes = 0;
  IQKGraphBuilder* d = NewChain();
  EXPECT_EQ(d->RestoreSnapshot(snapshot, nullptr), REGDB_E_CLASSNOTREG);
  QkMsgBoxSetHook(nullptr, 0);
  EXPECT_EQ(g_editBoxes, 1);
  EXPECT_NE(g_editBoxText.find(u"could not be run"), std::u16string::npos);  // the error context of plug-ins
  const auto view = View(d);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].fx, 1);
  EXPECT_EQ(view[1].fx, 3);
  EXPECT_EQ(view[1].state, "gamma");
  qkgraph::FreeSnapshot(snapshot);

  // A visit hands the snapshot to the callback, which keeps the items.
  struct Visit {
    static HRESULT Proc(void* context, void* snapshot) {
      auto* items = static_cast<tQKGRAPHSNAPSHOT*>(snapshot)->items;
      *static_cast<int*>(context) = items->itemCount;
      for (INT i = 0; i < items->itemCount; ++i) {
        auto* item = reinterpret_cast<tQKGRAPHSNAPSHOTITEM**>(items->items)[i];
        for (void* block : {static_cast<void*>(item->state), static_cast<void*>(item->flags)}) {
          if (!block) continue;
          HGLOBAL h = GlobalHandle(block);
          GlobalUnlock(h);
          GlobalFree(h);
        }
      }
      QkList_Destroy(items);
      return S_FALSE;
    }
  };
  int seen = 0;
  EXPECT_EQ(d->VisitSnapshot(Visit::Proc, &seen), S_FALSE);
  EXPECT_EQ(seen, 2);
}

}  // namespace
