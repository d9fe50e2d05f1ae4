// The plug-in record: one class of one plug-in library, the unit of the manager's plug-in list.
// Discovery fills records from the configuration files, the per-user cache and the libraries;
// the manager keeps them and loads their classes on demand; the enumerators sort and number
// them; the surrogate decision marks those served by another process.
//
// A record is a zero-filled, locked block of the global heap of QKFIO_PLUGIN_RECORD_SIZE bytes,
// one per class; lists hold pointers to records. The owned members (texts, extension lists,
// references) are released with the record.
#pragma once
#include <cstddef>

#include "shared/filemng/qkfioplugin.h"

#define QKFIO_PLUGIN_RECORD_SIZE 1280u
#define QKFIO_RECORD_NAMECHARS 260u

// Flags of a record.
#define QKFIO_PRF_PRELOADED 0x01u    // the library's preload modules were loaded; released with the record
#define QKFIO_PRF_IGNORED 0x02u      // not a usable class (no executable image, not loaded or queried, ignore list)
#define QKFIO_PRF_IGNORELIST 0x04u   // the class id is on the ignore list (always with QKFIO_PRF_IGNORED)
#define QKFIO_PRF_NATIVE 0x10u       // the library may load in this process (not a 32-bit x86 image)
#define QKFIO_PRF_DIRTY 0x20u        // the record's cache sections must be written
#define QKFIO_PRF_RESCAN 0x40u       // the cache has no valid entry for the library
#define QKFIO_PRF_FIRSTOFLIB 0x80u   // first record of its library: carries the library's cache section
#define QKFIO_PRF_SURROGATE 0x100u   // served by a surrogate process

// Access bits reported by a plug-in.
#define QKFIO_ACCESS_READER 0x10u
#define QKFIO_ACCESS_RENDERER 0x20u
// Class flags: bit 0 asks for loading at start-up (pending); the other bits are the plug-in's.
#define QKFIO_CLASSF_LOADATSTARTUP 0x1u

// State of a record's reader or renderer class.
#define QKFIO_CLASS_NOTTRIED 0u
#define QKFIO_CLASS_LOADED 1u
#define QKFIO_CLASS_FAILED 2u  // failed or not available

// Surrogate ids.
#define QKFIO_SURROGATE_NONE (-1)    // the configuration names none
#define QKFIO_SURROGATE_SHARED 0     // the shared default surrogate

#define QKFIO_RECORD_TAG 5u  // set whenever a record is prepared

struct _QKFIO_PLUGIN_RECORD {
  DWORD dwSize;                                   // QKFIO_PLUGIN_RECORD_SIZE, always
  GUID clsid;                                     // the class; zero while the record stands for a whole library
  HMODULE hModule;                                // the library, once this record loaded it in this process
  IClassFactory* pFactory;                        // the library's factory for the class (one reference), or null
  WCHAR className[QKFIO_RECORD_NAMECHARS];
  WCHAR libraryPath[QKFIO_RECORD_NAMECHARS];      // full path
  LPWSTR pszDialogName;                           // owned (heap), or null
  LCID lcid;                                      // language of the class data
  LPWSTR pszPreloadModules;                       // owned (heap): ';'-separated library names, or null
  DWORD dwFlags;                                  // QKFIO_PRF_*
  DWORD dwStreamType;                             // as the plug-in reports it
  DWORD dwAccess;                                 // QKFIO_ACCESS_* and the plug-in's own bits
  DWORD dwClassFlags;                             // QKFIO_CLASSF_* and the plug-in's own bits
  DWORD dwReportedClassFlags;                     // as the plug-in reported them (kept by the cache)
  DWORD dwModStamp;                               // library's last write (UTC): DOS date << 16 | DOS time; 0: not opened
  GUID readerClsid;
  DWORD dwReaderIndex;                            // set by the reader enumerator
  IQkReadFileClass* pReaderClass;                 // owned reference, or null
  DWORD dwReaderState;                            // QKFIO_CLASS_*
  LPWSTR pszReaderExtensions;                     // owned normalised extension list, or null
  GUID rendererClsid;
  DWORD dwRendererIndex;                          // set by the renderer enumerator
  IQkRenderFileClass* pRendererClass;             // owned reference, or null
  DWORD dwRendererState;                          // QKFIO_CLASS_*
  LPWSTR pszRendererExtensions;                   // owned normalised extension list, or null
  DWORD dwTag;                                    // QKFIO_RECORD_TAG once prepared; read by nothing
  INT nSurrogateId;                               // QKFIO_SURROGATE_* or a surrogate of its own (> 0)
  DWORD dwMerit;                                  // 0: none
  GUID meritReaderClsid;                          // the reader class the merit applies to
  BYTE reserved[QKFIO_PLUGIN_RECORD_SIZE - 1252];  // zero
};
static_assert(sizeof(_QKFIO_PLUGIN_RECORD) == QKFIO_PLUGIN_RECORD_SIZE);
static_assert(offsetof(_QKFIO_PLUGIN_RECORD, clsid) == 4 && offsetof(_QKFIO_PLUGIN_RECORD, hModule) == 24 &&
              offsetof(_QKFIO_PLUGIN_RECORD, pFactory) == 32 && offsetof(_QKFIO_PLUGIN_RECORD, className) == 40 &&
              offsetof(_QKFIO_PLUGIN_RECORD, libraryPath) == 560 &&
              offsetof(_QKFIO_PLUGIN_RECORD, pszDialogName) == 1080 && offsetof(_QKFIO_PLUGIN_RECORD, lcid) == 1088 &&
              offsetof(_QKFIO_PLUGIN_RECORD, pszPreloadModules) == 1096 &&
              offsetof(_QKFIO_PLUGIN_RECORD, dwFlags) == 1104 && offsetof(_QKFIO_PLUGIN_RECORD, dwModStamp) == 1124 &&
              offsetof(_QKFIO_PLUGIN_RECORD, readerClsid) == 1128 &&
              offsetof(_QKFIO_PLUGIN_RECORD, pReaderClass) == 1152 &&
              offsetof(_QKFIO_PLUGIN_RECORD, rendererClsid) == 1176 &&
              offsetof(_QKFIO_PLUGIN_RECORD, pRendererClass) == 1200 && offsetof(_QKFIO_PLUGIN_RECORD, dwTag) == 1224 &&
              offsetof(_QKFIO_PLUGIN_RECORD, meritReaderClsid) == 1236 &&
              offsetof(_QKFIO_PLUGIN_RECORD, reserved) == 1252);
