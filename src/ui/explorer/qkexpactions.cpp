// File actions of the explorer's file list: rename, open, delete, favourites.
#include "ui/explorer/qkexpwnd.h"

// Nothing yet; the full form deletes the selected rows through the storage after asking the host.
QK_API void QkExpList_DeleteSelection(_expwndstate*) {}
// Nothing yet; the full form adds the selected folders to the favourites.
QK_API void QkExpList_AddToFavorites(_expwndstate*) {}
// Nothing yet; the full form hands files to the host or enters a folder.
QK_API void QkExpList_Open(_expwndstate*, INT) {}
// Nothing yet; the full form opens the row of the queue's current entry.
QK_API void QkExpList_OpenQueueEntry(_expwndstate*) {}
// Refuses label edits; the full form checks the row and renames it through the storage.
QK_API LRESULT QkExpList_LabelEdit(_expwndstate*, NMHDR* notify) {
  return notify && notify->code == LVN_BEGINLABELEDITW ? TRUE : FALSE;
}
