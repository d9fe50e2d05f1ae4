/*
 * Prints an ID3v2 tag as indented, XML-like text and converts between iTunes genre numbers and
 * names. PrintId3v2Tag writes the tag's own fields, then VisitId3v2Frames hands the visitor to
 * each frame in turn, and the visit overloads print the frame's content between open and close.
 * These two share the visitor's indentation, so they must stay paired. The genre functions are
 * independent of the printing and work on one constant table.
 */
#include "mp4/id3/id3print.h"

#include <algorithm>
#include <string>

namespace id3meta {
namespace {

// ID3v1 genres 0 to 79 and the extensions 80 to 147, in the wording this library has always used.
const char16_t* const kGenres[148] = {
    u"Blues", u"Classic Rock", u"Country", u"Dance", u"Disco", u"Funk", u"Grunge", u"Hip-Hop", u"Jazz",
    u"Metal", u"New Age", u"Oldies", u"Other", u"Pop", u"R&B", u"Rap", u"Reggae", u"Rock", u"Techno",
    u"Industrial", u"Alternative", u"Ska", u"Death Metal", u"Pranks", u"Soundtrack", u"Euro-Techno",
    u"Ambient", u"Trip-Hop", u"Vocal", u"Jazz+Funk", u"Fusion", u"Trance", u"Classical", u"Instrumental",
    u"Acid", u"House", u"Game", u"Sound Clip", u"Gospel", u"Noise", u"Alt. Rock", u"Bass", u"Soul", u"Punk",
    u"Space", u"Meditative", u"Instrumental Pop", u"Instrumental Rock", u"Ethnic", u"Gothic", u"Darkwave",
    u"Techno-Industrial", u"Electronic", u"Pop-Folk", u"Eurodance", u"Dream", u"Southern Rock", u"Comedy",
    u"Cult", u"Gangsta Rap", u"Top 40", u"Christian Rap", u"Pop/Funk", u"Jungle", u"Native American",
    u"Cabaret", u"New Wave", u"Psychedelic", u"Rave", u"Showtunes", u"Trailer", u"Lo-Fi", u"Tribal",
    u"Acid Punk", u"Acid Jazz", u"Polka", u"Retro", u"Musical", u"Rock & Roll", u"Hard Rock", u"Folk",
    u"Folk/Rock", u"National Folk", u"Swing", u"Fast-Fusion", u"Bebop", u"Latin", u"Revival", u"Celtic",
    u"Bluegrass", u"Avantgarde", u"Gothic Rock", u"Progressive Rock", u"Psychedelic Rock", u"Symphonic Rock",
    u"Slow Rock", u"Big Band", u"Chorus", u"Easy Listening", u"Acoustic", u"Humour", u"Speech", u"Chanson",
    u"Opera", u"Chamber Music", u"Sonata", u"Symphony", u"Booty Bass", u"Primus", u"Porn Groove", u"Satire",
    u"Slow Jam", u"Club", u"Tango", u"Samba", u"Folklore", u"Ballad", u"Power Ballad", u"Rhythmic Soul",
    u"Freestyle", u"Duet", u"Punk Rock", u"Drum Solo", u"A Cappella", u"Euro-House", u"Dance Hall", u"Goa",
    u"Drum & Bass", u"Club House", u"Hardcore", u"Terror", u"Indie", u"BritPop", u"Afro-Punk", u"Polsk Punk",
    u"Beat", u"Christian Gangsta", u"Heavy Metal", u"Black Metal", u"Crossover", u"Contemporary C",
    u"Christian Rock", u"Merengue", u"Salsa", u"Thrash Metal", u"Anime", u"JPop", u"SynthPop",
};

// std::to_string yields only ASCII digits and UTF-16 keeps their values, so widening char by char
// is enough.
std::u16string Decimal(uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// Only a to z change, for example 'a' (97) to 'A' (65); accented and other non-ASCII letters
// compare exactly.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

}  // namespace

// Keeps the address of the stream, which must therefore outlive the visitor.
PrintVisitor::PrintVisitor(fileutil::WideOStream& out, uint32_t indent) : indentation(indent), out_(&out) {}

void PrintVisitor::line(const std::u16string& content) {
  *out_ << std::u16string(indentation, u' ') << content << LineBreak;
}

void PrintVisitor::text(const char16_t* name, const std::u16string& value) {
  line(u"<" + std::u16string(name) + u" type='text'>" + value + u"</" + name + u">");
}

void PrintVisitor::number(const char16_t* name, uint64_t value) {
  line(u"<" + std::u16string(name) + u" type='int'>" + Decimal(value) + u"</" + name + u">");
}

// The dump is indented one deeper by argument, so the member stays unchanged and both tag lines
// align.
void PrintVisitor::hexDump(const char16_t* name, const std::vector<char>& bytes) {
  line(u"<" + std::u16string(name) + u">");
  HexDumpBytes(*out_, bytes, indentation + 1);
  line(u"</" + std::u16string(name) + u">");
}

// Indentation rises only after the opening line, which nests everything up to close() one space
// deeper.
void PrintVisitor::open(Frame* frame) {
  line(u"<" + fileutil::FourCCText(frame->frameId()) + u">");
  ++indentation;
  // Shows what the frame holds now: ReadFrames sets the size to the bytes parsed, and layout()
  // recomputes it and records the offset.
  line(u"<size>" + Decimal(frame->dataSize()) + u"</size>");
  line(u"<offset>" + Decimal(frame->offset()) + u"</offset>");
  line(u"<flag>" + Decimal(frame->flags()) + u"</flag>");
}

// Lowers the indentation first so the closing line aligns with the opening one. The counter is
// unsigned, so a call without open() at 0 would wrap around.
void PrintVisitor::close(Frame* frame) {
  --indentation;
  line(u"</" + fileutil::FourCCText(frame->frameId()) + u">");
}

void PrintVisitor::visit(UniqueFileIdFrame* frame) {
  open(frame);
  text(u"owner", frame->owner);
  hexDump(u"id", frame->identifier);
  close(frame);
}

void PrintVisitor::visit(GeneralObjectFrame* frame) {
  open(frame);
  number(u"TextEncoding", frame->encodingByte());
  text(u"MimeType", frame->object.mimeType);
  text(u"FileName", frame->object.fileName);
  text(u"ContentDescription", frame->object.description);
  hexDump(u"Content", frame->object.data);
  close(frame);
}

void PrintVisitor::visit(PictureFrame* frame) {
  open(frame);
  // The mask comes before widening: a type of -1 prints as 255, where sign extension would give a
  // huge number.
  number(u"PictureType", uint64_t(frame->picture.type & 0xFF));
  text(u"MimeType", frame->picture.mimeType);
  text(u"Description", frame->picture.description);
  hexDump(u"Content", frame->picture.data);
  close(frame);
}

void PrintVisitor::visit(UserTextFrame* frame) {
  open(frame);
  text(u"description", frame->description);
  text(u"value", frame->value);
  close(frame);
}

void PrintVisitor::visit(CommentFrame* frame) {
  open(frame);
  text(u"description", frame->description);
  text(u"text", frame->text);
  close(frame);
}

void PrintVisitor::visit(TextFrame* frame) {
  open(frame);
  text(u"text", frame->text);
  close(frame);
}

void PrintVisitor::visit(UnknownFrame* frame) {
  open(frame);
  // Marks a frame kept as raw bytes; the enclosing element still carries the frame id.
  line(u"<UnknownFrame/>");
  hexDump(u"Content", frame->bytes);
  close(frame);
}

}  // namespace id3meta

using namespace id3meta;

void VisitId3v2Frames(Visitor& visitor, Header* tag) {
  if (!tag) return;
  for (Frame* frame : tag->frames()) frame->accept(visitor);
}

void PrintId3v2Tag(PrintVisitor& visitor, Header* tag) {
  if (!tag) {
    visitor.text(u"header", u"NULL");
    return;
  }
  visitor.text(u"version", tag->name());
  visitor.number(u"pos", tag->position);
  // ReadId3v2Tag clears bits 0x80, 0x40 and 0x10, so they do not show for a tag it has read.
  visitor.number(u"flags", tag->flags);
  VisitId3v2Frames(visitor, tag);
}

// Index 1 gives "Blues" and 18 gives "Rock" (entry 17). The bound 148 is repeated in the table,
// the search and the count, so they must change together.
std::u16string GetId3GenreName(int32_t index) {
  return index >= 1 && index <= 148 ? std::u16string(kGenres[index - 1]) : std::u16string();
}

// Returns whether the index has a name, even when the name was cut or there was no buffer.
// Capacity counts char16_t units including the terminator: with 4, "Blues" becomes "Blu".
bool CopyId3GenreName(char16_t* buffer, uint32_t capacity, int32_t index) {
  const std::u16string name = GetId3GenreName(index);
  // A zero capacity must not get past here, since capacity - 1 would wrap. An unknown index still
  // leaves an empty, terminated string.
  if (buffer && capacity) {
    const size_t n = std::min<size_t>(name.size(), capacity - 1);
    name.copy(buffer, n);
    // copy() adds no terminator.
    buffer[n] = 0;
  }
  return !name.empty();
}

int32_t FindId3GenreIndex(const std::u16string& name) {
  for (int32_t i = 0; i < 148; ++i) {
    const std::u16string_view genre(kGenres[i]);
    // Equal lengths keep genre[k] in bounds below and stop a mere prefix from matching.
    if (genre.size() != name.size()) continue;
    size_t k = 0;
    while (k < name.size() && Fold(name[k]) == Fold(genre[k])) ++k;
    // "rock" matches entry 17 and returns 18, the number GetId3GenreName takes.
    if (k == name.size()) return i + 1;
  }
  // Also the result for an empty name, as no entry is empty. 255 lies outside 1 to 148, so
  // GetId3GenreName turns it into "".
  return 255;
}

// Also the highest valid index, since numbering starts at 1.
int32_t GetId3GenreCount() { return 148; }
