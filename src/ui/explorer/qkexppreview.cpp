// The explorer's preview: the queue of files to play and the play notifications to the host.
#include "ui/explorer/qkexpwnd.h"

// Nothing yet; the full form arms the preview timer or tells the host to play.
QK_API void QkExpPreview_Start(_expwndstate*, BOOL) {}
// Nothing yet; the full form plays the queue from its current entry.
QK_API void QkExpPreview_StartQueue(_expwndstate*, BOOL, BOOL) {}
// Nothing yet; the full form kills the timer and tells the host to stop.
QK_API void QkExpPreview_Stop(_expwndstate*) {}
// Nothing yet; the full form stops the queue and resets its entries.
QK_API void QkExpPreview_StopQueue(_expwndstate*, BOOL) {}

QK_API void QkExpPreview_StopAny(_expwndstate* state, BOOL notify) {
  if (QkExplorerEx_IsQueueMode(state))
    QkExpPreview_StopQueue(state, notify);
  else
    QkExpPreview_Stop(state);
}
