// Fuzz target: the maker's metadata box. The input is read as an MP4 tree for an update; the
// reader visitor takes its frames into a map, the update visitor writes that map back into the
// tree, and the layout must accept the result; the frame-body parsers also read the input whole.
// Checks: a text, picture or general-object body we serialise parses back to the same fields.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mp4/box/boxreader.h"
#include "mp4/box/boxrewrite.h"
#include "mp4/box/boxwriter.h"
#include "mp4/box/mp4common.h"
#include "mp4/meta/makermeta.h"

namespace {

template <class Tag, class Check>
void ParseBody(const std::vector<char>& body, Check check) {
  try {
    const Tag tag(body);
    const std::vector<char> again = tag.serialize();
    check(tag, Tag(again));
  } catch (const fileutil::EXCEPTION_Null_Buffer&) {
  } catch (const fileutil::EXCEPTION_Invalid_Format&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Mpeg4MetaStartUp();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  fileutil::BoxReader reader(in, size);
  std::unique_ptr<fileutil::Boxes> tree(reader.readMetaForUpdate());
  if (tree) {
    fileutil::MetaMap map;
    fileutil::GetQuenlo3GPPMetaData(map, tree.get()).doIt();
    fileutil::PutQuenlo3GPPMetaData(map, tree.get()).doIt();
    fileutil::PrepareWrite layout(tree.get());
    layout.doIt();
  }
  const std::vector<char> body(bytes.begin(), bytes.end());
  using namespace fileutil;
  ParseBody<CID3v23TextTag>(body, [](const auto& a, const auto& b) {
    if (a.getText() != b.getText()) __builtin_trap();  // UTF-16 holds every text we read
  });
  ParseBody<CID3v23PictureTag>(body, [](const auto& a, const auto& b) {
    if (a.getPictureType() != b.getPictureType() || a.getPicture().second != b.getPicture().second) __builtin_trap();
  });
  ParseBody<CID3v23GeneralObjectTag>(body, [](const auto& a, const auto& b) {
    if (a.getObject().second != b.getObject().second) __builtin_trap();
  });
  return 0;
}
