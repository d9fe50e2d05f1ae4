// Rewriting an MP4/3GPP file from a changed box tree, crash-safely: the new file is written beside
// the old one, checked (every byte the layout promised, every payload copied whole, every chunk
// offset still fitting) and flushed, and only then renamed over it in one step. Killed or failing at
// any point, the file holds its old content or its new one; on failure nothing else is left behind.
#pragma once
#include "base/qkapi.h"
#include "base/qkresult.h"
#include "mp4/box/boxbase.h"

namespace fileutil {

// Writes `tree` (read from the file at `path` by a BoxReader, then changed in memory) over that
// file. The tree's new sizes and positions and its chunk offsets are changed by the write.
// S_OK; QK_E_FILEOPEN when the file cannot be opened for reading and writing (also a read-only
// file); QK_E_BADFORMAT when the tree cannot be written back faithfully (also movie fragments,
// whose offsets from the start of the file the copy keeps, that would move) or does not match the
// file; QK_E_FILECREATE when no new file can be made beside it; QK_E_FILEWRITE when writing,
// flushing or renaming failed (disk full, ...). The file is unchanged on every failure.
QK_API HRESULT RewriteBoxFile(const char16_t* path, Boxes* tree);

}  // namespace fileutil

// The start-up and shut-down of the MP4 metadata library: the box factories and the descriptor
// factory, the ID3v2 factories and the music-feature frame factory. Neither takes a lock; start-up before
// the first use, shut-down after the last. Both answer 0.
QK_API HRESULT Mpeg4MetaStartUp();
QK_API HRESULT Mpeg4MetaShutDown();
