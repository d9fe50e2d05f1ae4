// File actions of the explorer's file list: rename, open, delete, favourites.
#include "ui/explorer/qkexpwnd.h"

// Nothing yet; the full form deletes the selected rows through the storage after asking the host.
QK_API void QkExpList_DeleteSelection(_expwndstate*) {}
// Nothing yet; the full form adds the selected folders to the favourites.
QK_API void QkExpList_AddToFavorites(_expwndstate*) {}
