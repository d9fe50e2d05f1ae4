// Walking a tag's frames, its diagnostic printout, and the ID3v1 genre names.
#pragma once
#include <cstdint>
#include <string>

#include "base/qkapi.h"
#include "mp4/id3/id3tag.h"

namespace id3meta {

// One element per line (indentation in spaces, the content, CR LF). The printout writes no files:
// picture and object data, whose names come from the file, are shown as hex dumps.
class QK_API PrintVisitor : public Visitor {
 public:
  PrintVisitor(fileutil::WideOStream& out, uint32_t indentation);
  void visit(UniqueFileIdFrame* frame) override;
  void visit(GeneralObjectFrame* frame) override;
  void visit(PictureFrame* frame) override;
  void visit(UserTextFrame* frame) override;
  void visit(CommentFrame* frame) override;
  void visit(TextFrame* frame) override;
  void visit(UnknownFrame* frame) override;

  void line(const std::u16string& content);
  void text(const char16_t* name, const std::u16string& value);
  void number(const char16_t* name, uint64_t value);
  void hexDump(const char16_t* name, const std::vector<char>& bytes);
  uint32_t indentation = 0;

 private:
  void open(Frame* frame);
  void close(Frame* frame);
  fileutil::WideOStream* out_;
};

}  // namespace id3meta

// Every frame of the tag, in order (nothing for a null tag).
QK_API void VisitId3v2Frames(id3meta::Visitor& visitor, id3meta::Header* tag);
QK_API void PrintId3v2Tag(id3meta::PrintVisitor& visitor, id3meta::Header* tag);

// Genre names by the iTunes number (ID3v1 number + 1): 1 to 148; "" (false) for any other.
QK_API std::u16string GetId3GenreName(int32_t index);
QK_API bool CopyId3GenreName(char16_t* buffer, uint32_t capacity, int32_t index);
// The first name equal without regard to case (ASCII letters): its number + 1, or 255.
QK_API int32_t FindId3GenreIndex(const std::u16string& name);
QK_API int32_t GetId3GenreCount();
