// The explorer's preview: the queue of files to play and the play notifications to the host.
#include "ui/explorer/qkexpwnd.h"

// Nothing yet; the full form arms the preview timer or tells the host to play.
QK_API void QkExpPreview_Start(_expwndstate*, BOOL) {}
// Nothing yet; the full form plays the queue from its current entry.
QK_API void QkExpPreview_StartQueue(_expwndstate*, BOOL, BOOL) {}
// Nothing yet; the full form kills the timer and tells the host to stop.
QK_API LRESULT QkExpPreview_Stop(_expwndstate*) { return 0; }
// Nothing yet; the full form stops the queue and resets its entries.
QK_API LRESULT QkExpPreview_StopQueue(_expwndstate*, BOOL) { return 0; }
// Nothing yet; the full form tells the host to play the preview path.
QK_API void QkExpPreview_Play(_expwndstate*) {}
// Nothing yet; the full form chooses the queue's next entry and tells the host to play it.
QK_API void QkExpPreview_PlayQueue(_expwndstate*, BOOL) {}

QK_API void QkExpPreview_StopAny(_expwndstate* state, BOOL notify) {
  if (QkExplorerEx_IsQueueMode(state))
    QkExpPreview_StopQueue(state, notify);
  else
    QkExpPreview_Stop(state);
}
