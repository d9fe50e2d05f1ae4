// Scripts for modal loops in tests: steps of a condition and an action, run by the loop at idle.
//
//   ModalScript script;                       // failures of the loop fail the test
//   script.OnWindow(u"#32770", u"Title", [](HWND dlg) { return QkUi_ClickItem(dlg, IDOK); });
//   EXPECT_EQ(DialogBoxIndirectParamW(...), IDOK);
//
// The script belongs to the calling thread; what is left of it is dropped when the object goes.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/qkwin.h"
#include "platform/ui/uitest.h"

class ModalScript {
 public:
  using Condition = std::function<bool()>;
  using Action = std::function<bool()>;

  // expectFailure: the test checks a failing loop itself (Failures()), else a failure is a test failure.
  explicit ModalScript(bool expectFailure = false) : expectFailure_(expectFailure) {
    QkUi_ClearScript();
    QkUi_SetModalFailureHandler(OnFailure, this);
  }
  ~ModalScript() {
    QkUi_ClearScript();
    QkUi_SetModalFailureHandler(nullptr, nullptr);
    QkUi_SetModalTimeout(0);
  }
  ModalScript(const ModalScript&) = delete;
  ModalScript& operator=(const ModalScript&) = delete;

  // A step: when `when` holds (null: at once), `act` runs; false from it fails the loop's test.
  ModalScript& Step(Condition when, Action act) {
    auto* s = new Pair{std::move(when), std::move(act)};
    QkUi_AddScriptStep(
        [](void* c) -> BOOL {
          auto* p = static_cast<Pair*>(c);
          return !p->when || p->when();
        },
        [](void* c) -> BOOL {
          auto* p = static_cast<Pair*>(c);
          return !p->act || p->act();
        },
        s, [](void* c) { delete static_cast<Pair*>(c); });
    return *this;
  }
  ModalScript& Do(Action act) { return Step(nullptr, std::move(act)); }
  // Once a visible top-level window of the class (and caption, when non-null) exists: act on it.
  ModalScript& OnWindow(LPCWSTR cls, LPCWSTR caption, std::function<bool(HWND)> act) {
    std::u16string c = cls ? cls : u"", t = caption ? caption : u"";
    const bool anyCaption = caption == nullptr;
    auto find = [c, t, anyCaption]() {
      HWND h = FindWindowW(c.empty() ? nullptr : c.c_str(), anyCaption ? nullptr : t.c_str());
      return h && IsWindowVisible(h) ? h : nullptr;
    };
    return Step([find] { return find() != nullptr; }, [find, act] { return act(find()); });
  }

  const std::string& Failures() const { return failures_; }

 private:
  struct Pair {
    Condition when;
    Action act;
  };
  static void OnFailure(const char* report, void* context) {
    auto* self = static_cast<ModalScript*>(context);
    self->failures_ += report;
    if (!self->expectFailure_) ADD_FAILURE() << report;
  }
  bool expectFailure_;
  std::string failures_;
};
