// Fuzz target: music-feature frames read one after another from the input until it ends, each
// visited and its list entries printed. A frame never holds more payload than the input had, and
// a refused frame (a chorus phrase below 4 bytes) ends the read with std::length_error only.
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "mp4/box/qmfframe.h"

namespace {

class Printer : public qmf::FrameVisitor {
 public:
  explicit Printer(size_t limit) : limit_(limit) {}
  void visit(qmf::VolumeFrame*) override {}
  void visit(qmf::HighLevelFeaturesFrame* f) override { print(f->entries); }
  void visit(qmf::MoodWordFrame* f) override { print(f->entries); }
  void visit(qmf::ChorusPhraseFrame* f) override { check(f->values.size() * 4); }
  void visit(qmf::BasicFeaturesFrame* f) override { check(f->payload.size()); }
  void visit(qmf::RMSFrame*) override {}
  void visit(qmf::BPMFrame*) override {}
  void visit(qmf::UnknownFrame* f) override { check(f->payload.size()); }

 private:
  void check(size_t bytes) const {
    if (bytes > limit_) __builtin_trap();
  }
  void print(const std::vector<qmf::Entry>& entries) {
    check(entries.size() * 4);
    std::basic_ostringstream<char16_t> out;
    for (const qmf::Entry& e : entries) out << e;
    if (out.str().size() != entries.size() * 10) __builtin_trap();
  }
  size_t limit_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartUpQmfFactory();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  Printer printer(size);
  try {
    while (in.peek() != std::char_traits<char>::eof()) {
      std::unique_ptr<qmf::Frame> frame(qmf::GetQmfFactory()->read(in));
      frame->accept(printer);
    }
  } catch (const std::length_error&) {
  }
  return 0;
}
