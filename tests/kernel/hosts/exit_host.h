// What the exit hosts do with the kernel between its load and the end of the process: they reach
// its exports by name, as an application that loads it at run time does, and use the settings,
// the lists, the formatter, the language module, the clock, the MP4 box factories (started and
// left for the library's unload to take down) and a YUV packing whose rows an OpenMP team shares
// (its threads stay waiting after the call). Each host ends in its own order
// (tests/kernel/exit_test.cpp runs them); its exit status is 0 when every call answered as it
// should, and anything else (a signal, a sanitizer's report) is a fault of the tear-down.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/formats/qkformattext.h"
#include "base/qkformat.h"
#include "base/qklist.h"
#include "base/qkmetric.h"
#include "base/qktimer.h"
#include "base/qkversion.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuvrepack.h"

namespace exithost {

struct Kernel {
  decltype(&QkKernel_GetVersion) version = nullptr;
  decltype(&QkSetMetric) setMetric = nullptr;
  decltype(&QkGetMetric) getMetric = nullptr;
  decltype(&QkMetric_Open) openMetrics = nullptr;
  decltype(&QkMetric_Close) closeMetrics = nullptr;
  HRESULT (*createList)(tQKLIST**, SIZE_T, INT, INT, DWORD, ULONG_PTR, ULONG_PTR, ULONG_PTR) = nullptr;
  decltype(&QkList_InsertList) insert = nullptr;
  decltype(&QkList_Destroy) destroy = nullptr;
  decltype(&QkCchPrintF) format = nullptr;
  decltype(&QkAudio_GetTagText) tagText = nullptr;
  decltype(&QkGetMicrosec) microseconds = nullptr;
  void (*startBoxFactories)() = nullptr;
  bool (*boxFactoriesStarted)() = nullptr;
  decltype(&QkYUVImageBytesAndOffsets) yuvLayout = nullptr;
  decltype(&QkYUV_P210_To_v210) packV210 = nullptr;
};

template <class Fn>
bool Find(void* module, const char* symbol, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(module, symbol));
  if (!*fn) std::fprintf(stderr, "missing export %s\n", symbol);
  return *fn != nullptr;
}

// The exports the hosts call, from a handle of dlopen (or RTLD_DEFAULT when linked).
inline bool Resolve(void* module, Kernel* k) {
  bool ok = Find(module, "_Z19QkKernel_GetVersionv", &k->version);
  ok &= Find(module, "_Z11QkSetMetricP10QKMETRIC__ij", &k->setMetric);
  ok &= Find(module, "_Z11QkGetMetricP10QKMETRIC__i", &k->getMetric);
  ok &= Find(module, "_Z13QkMetric_OpenPP10QKMETRIC__PKDsjS3_", &k->openMetrics);
  ok &= Find(module, "_Z14QkMetric_CloseP10QKMETRIC__", &k->closeMetrics);
  ok &= Find(module, "_Z16QkList_CreateExZPP7tQKLISTmiijmmm", &k->createList);
  ok &= Find(module, "_Z17QkList_InsertListP7tQKLISTiPKvi", &k->insert);
  ok &= Find(module, "_Z14QkList_DestroyP7tQKLIST", &k->destroy);
  ok &= Find(module, "_Z11QkCchPrintFPDsjPjPKDsz", &k->format);
  ok &= Find(module, "_Z18QkAudio_GetTagTextjPDsi", &k->tagText);
  ok &= Find(module, "_Z13QkGetMicrosecv", &k->microseconds);
  ok &= Find(module, "_Z19StartUpBoxFactoriesv", &k->startBoxFactories);
  ok &= Find(module, "_Z22AreBoxFactoriesStartedv", &k->boxFactoriesStarted);
  ok &= Find(module, "_Z25QkYUVImageBytesAndOffsetsPK16BITMAPINFOHEADERP12tQKYUVPLANES", &k->yuvLayout);
  ok &= Find(module, "_Z18QkYUV_P210_To_v210PK16BITMAPINFOHEADERPhPK12tQKYUVPLANESS1_PKhS5_", &k->packV210);
  return ok;
}

// One round of work; false when a call answered wrongly. With write, settings are stored too.
inline bool Work(const Kernel& k, bool write) {
  bool ok = k.version() == 0x11000141u;
  if (write) {
    ok &= k.setMetric(QK_METRIC_KERNEL, 4711, 42) == S_OK;
    HQKMETRIC own = nullptr;
    ok &= k.openMetrics(&own, u"Exit Host", 0x100, u"Threads") == S_OK && k.setMetric(own, 1, 7) == S_OK;
    k.closeMetrics(own);
  }
  ok &= k.getMetric(QK_METRIC_KERNEL, 4711) == 42u;
  tQKLIST* list = nullptr;
  if (k.createList(&list, sizeof(int), -1, -1, QKLIST_ITEMS | QKLIST_LOCKED, 0, 0, 0) == S_OK) {
    const int items[] = {3, 1, 2};
    ok &= k.insert(list, 0, items, 3) == S_OK && list->itemCount == 3;
    ok &= k.destroy(list) == S_OK;
  } else {
    ok = false;
  }
  WCHAR text[64] = {};
  ok &= k.format(text, 64, nullptr, u"%d-%s", 42, u"x") == S_OK && text[0] == u'4' && text[3] == u'x';
  ok &= k.tagText(3, text, 64) == S_OK && text[0] != 0;
  k.microseconds();
  k.startBoxFactories();
  ok &= k.boxFactoriesStarted();
  // 48 x 64 pixels of code 0x100 (the words of P210 hold it in their top ten bits): every v210
  // word then holds three codes of 0x100.
  BITMAPINFOHEADER from{}, to{};
  from.biSize = to.biSize = sizeof(BITMAPINFOHEADER);
  from.biWidth = to.biWidth = 48;
  from.biHeight = to.biHeight = 64;
  from.biCompression = QkMakeFourCC('P', '2', '1', '0');
  to.biCompression = QkMakeFourCC('v', '2', '1', '0');
  tQKYUVPLANES fromPlanes{}, toPlanes{};
  std::vector<WORD> p210(size_t(k.yuvLayout(&from, &fromPlanes)) / 2, WORD(0x100 << 6));
  std::vector<DWORD> v210(size_t(k.yuvLayout(&to, &toPlanes)) / 4);
  ok &= k.packV210(&to, reinterpret_cast<BYTE*>(v210.data()), &toPlanes, &from,
                   reinterpret_cast<const BYTE*>(p210.data()), &fromPlanes) == S_OK &&
        !v210.empty() && v210.front() == 0x10040100u && v210.back() == 0x10040100u;
  if (!ok) std::fprintf(stderr, "a kernel call answered wrongly\n");
  return ok;
}

// What a thread of the host may still do while the process ends: settings of its own, lists and
// the clock.
inline bool Tick(const Kernel& k) {
  k.microseconds();
  HQKMETRIC own = nullptr;
  if (k.openMetrics(&own, u"Exit Host", 0x100, u"Threads") != S_OK) return false;
  bool ok = k.getMetric(own, 1) == 7u;
  k.closeMetrics(own);
  tQKLIST* list = nullptr;
  if (k.createList(&list, sizeof(int), -1, -1, QKLIST_ITEMS | QKLIST_LOCKED, 0, 0, 0) != S_OK) return false;
  const int item = 7;
  ok &= k.insert(list, 0, &item, 1) == S_OK;
  return k.destroy(list) == S_OK && ok;
}

// Threads that tick until the process ends; returns once each has ticked.
inline void StartTickers(const Kernel& k, int count) {
  static std::atomic<int> ticked{0};
  for (int i = 0; i < count; ++i)
    std::thread([&k] {
      for (bool first = true;; first = false) {
        if (!Tick(k)) {
          std::fprintf(stderr, "a kernel call answered wrongly while the process ended\n");
          std::_Exit(3);
        }
        if (first) ++ticked;
      }
    }).detach();
  while (ticked.load() < count) std::this_thread::yield();
}

}  // namespace exithost
