// Drives the system device enumerator over a video class folder built from arbitrary bytes: each
// chunk (separated by 0xFF) makes one device node, its first byte choosing the node's name and
// the rest giving the contents of its "name" file and (after 0xFE) of its "index" file. Every
// device's property bag is then read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_input.h"
#include "platform/qkwin.h"

namespace {

std::string NodeName(uint8_t b) {
  switch (b % 8) {
    case 0: return "video";
    case 1: return "video-" + std::to_string(b);
    case 2: return "vbi" + std::to_string(b);
    case 3: return "video99999999999";
    default: return "video" + std::to_string(b);
  }
}

void ReadAll(ICreateDevEnum* de) {
  IEnumMoniker* en = nullptr;
  if (de->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &en, 0) != S_OK) return;
  IMoniker* mk = nullptr;
  while (en->Next(1, &mk, nullptr) == S_OK) {
    IPropertyBag* bag = nullptr;
    if (SUCCEEDED(mk->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
      VARIANT v;
      VariantInit(&v);
      if (SUCCEEDED(bag->Read(u"FriendlyName", &v, nullptr))) VariantClear(&v);
      bag->Release();
    }
    LPOLESTR name = nullptr;
    if (SUCCEEDED(mk->GetDisplayName(nullptr, nullptr, &name))) CoTaskMemFree(name);
    mk->Release();
  }
  en->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = qkfuzz::TempDir() + "/video4linux";
  static const bool ready = [&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    qkplat::SetVideoDeviceFolder(root);
    return true;
  }();
  if (!ready) return 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) std::filesystem::remove_all(e.path(), ec);

  size_t pos = 0;
  for (int nodes = 0; pos < size && nodes < 16; ++nodes) {
    size_t end = pos;
    while (end < size && data[end] != 0xFF) ++end;
    const std::string chunk(reinterpret_cast<const char*>(data + pos), end - pos);
    pos = end + 1;
    if (chunk.empty()) continue;
    const std::string dir = root + "/" + NodeName(uint8_t(chunk[0]));
    std::filesystem::create_directories(dir, ec);
    const size_t split = chunk.find('\xFE', 1);
    const std::string name = chunk.substr(1, split == std::string::npos ? std::string::npos : split - 1);
    qkfuzz::WriteFile(dir + "/name", name.data(), name.size());
    if (split != std::string::npos)
      qkfuzz::WriteFile(dir + "/index", chunk.data() + split + 1, chunk.size() - split - 1);
  }

  ICreateDevEnum* de = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                 reinterpret_cast<void**>(&de)))) {
    ReadAll(de);
    de->Release();
  }
  return 0;
}
