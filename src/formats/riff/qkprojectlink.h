// Project links: the record of a media file's source project (project path, the creating
// application's command line, render template, renderer class, creator texts, version and keyed
// project data) and its chunks in RIFF and Wave64 files and in the metadata sidecar.
//
// Chunks (top level of the form; Wave64 uses the GUIDs of qkprojectlink.cpp): "splv" u32 version,
// "splp" project path, "spcl" command line, "sprg" renderer GUID (16 bytes), "srtn" template name,
// "srtd" template data, "srat" application template data, "spca" creator text, "spcc" creator window
// class, "spem" the project data: a LIST "spel" of keyed sub-chunks (key, size, data, pad). Texts are
// UTF-16 with their terminator; sizes count bytes.
//
// A link read from a file is data to show: nothing in it chooses a program to start or a command
// line. The stored command line, creator text and window class are kept and handed back unchanged
// but never used to start anything; qk::projectlink::LaunchArguments gives the only launch this
// library supports: an application the host registered locally, with the project path as its one
// checked argument.
//
// Writing a link replaces every project-link chunk of the file (all of each id, so no stale bytes
// of an older, longer link remain) in one staged change: the file holds its old link or its new
// one whole.
#pragma once
#include <string>
#include <vector>

#include "formats/riff/qkreadmeta.h"

// Field flags.
#define QKPROJECTLINK_PROJECTPATH 0x001u
#define QKPROJECTLINK_COMMANDLINE 0x002u
#define QKPROJECTLINK_RENDERERGUID 0x004u
#define QKPROJECTLINK_TEMPLATENAME 0x008u
#define QKPROJECTLINK_TEMPLATEDATA 0x010u
#define QKPROJECTLINK_APPTEMPLATEDATA 0x020u
#define QKPROJECTLINK_CREATORAPPINFO 0x040u
#define QKPROJECTLINK_PROJECTDATA 0x080u
#define QKPROJECTLINK_CREATORAPPWINDOWCLASS 0x100u
// The version the writers store.
#define QKPROJECTLINK_VERSION 0x01000100u

class QK_API CQkLinkProjectInfo {
 public:
  CQkLinkProjectInfo();
  ~CQkLinkProjectInfo();
  // Copies take copies of the blocks: two records never share one.
  CQkLinkProjectInfo(const CQkLinkProjectInfo& other);
  CQkLinkProjectInfo& operator=(const CQkLinkProjectInfo& other);

  // Every member zero; frees nothing.
  void Init();
  // Frees every block (flags, pointers and sizes cleared); the GUID, its flag and the version stay.
  void FreeMemory();

  // Texts with their terminator: E_INVALIDARG for a null text, E_OUTOFMEMORY.
  HRESULT SetProjectPath(LPCWSTR text);
  HRESULT SetCommandLine(LPCWSTR text);
  HRESULT SetTemplateName(LPCWSTR text);
  HRESULT SetCreatorAppInfo(LPCWSTR text);
  HRESULT SetCreatorAppWindowClassName(LPCWSTR text);
  // Opaque bytes: E_INVALIDARG for null data or size 0, E_OUTOFMEMORY.
  HRESULT SetTemplateData(const void* data, DWORD size);
  HRESULT SetAppTemplateData(const void* data, DWORD size);
  HRESULT SetRendererGuid(GUID guid);
  HRESULT SetVersion(DWORD version);
  // Adds a sub-chunk to the project data: QK_E_DUPLICATE for a key already there (nothing changes),
  // E_INVALIDARG, E_UNEXPECTED (too large, or the block is no "spel" list), E_OUTOFMEMORY (the
  // project data is dropped).
  HRESULT SetProjectData(DWORD key, const void* data, DWORD size);

  // The text cut to the buffer (always terminated) and its length; an empty text and 0 when unset.
  int GetProjectPath(LPWSTR buffer, int chars);
  int GetCommandLineW(LPWSTR buffer, int chars);
  int GetTemplateName(LPWSTR buffer, int chars);
  int GetCreatorAppInfo(LPWSTR buffer, int chars);
  int GetCreatorAppWindowClassName(LPWSTR buffer, int chars);
  // One sub-chunk of the project data: a null buffer asks its size; E_OUTOFMEMORY when the size is
  // too small; QK_E_NOTFOUND; E_UNEXPECTED when the block is no "spel" list; E_INVALIDARG.
  HRESULT GetProjectData(DWORD key, void* buffer, DWORD* size);

  LPWSTR GetProjectPath();
  LPWSTR GetCommandLineW();
  LPWSTR GetTemplateName();
  BYTE* GetTemplateData();
  BYTE* GetAppTemplateData();
  LPWSTR GetCreatorAppInfo();
  LPWSTR GetCreatorAppWindowClassName();
  BYTE* GetProjectData();

  LPWSTR* GetProjectPathPtr();
  LPWSTR* GetCommandLinePtr();
  LPWSTR* GetTemplateNamePtr();
  BYTE** GetTemplateDataPtr();
  BYTE** GetAppTemplateDataPtr();
  LPWSTR* GetCreatorAppInfoPtr();
  LPWSTR* GetCreatorAppWindowClassNamePtr();
  BYTE** GetProjectDataPtr();

  DWORD GetProjectPathSize();
  DWORD GetCommandLineSize();
  DWORD GetTemplateNameSize();
  DWORD GetTemplateDataSize();
  DWORD GetAppTemplateDataSize();
  DWORD GetCreatorAppInfoSize();
  DWORD GetCreatorAppWindowClassNameSize();
  DWORD GetProjectDataSize();

  DWORD* GetProjectPathSizePtr();
  DWORD* GetCommandLineSizePtr();
  DWORD* GetTemplateNameSizePtr();
  DWORD* GetTemplateDataSizePtr();
  DWORD* GetAppTemplateDataSizePtr();
  DWORD* GetCreatorAppInfoSizePtr();
  DWORD* GetCreatorAppWindowClassNameSizePtr();
  DWORD* GetProjectDataSizePtr();

  GUID* GetRendererGuid();
  DWORD GetVersion();
  DWORD GetFlags() const { return m_flags; }
  // The host marks a field filled through an allocation or hand-over member as set.
  void SetFlags(DWORD flags) { m_flags = flags; }

  // Free the field's block (flag cleared) and store a zero-filled block of the size; null when
  // memory runs out. The flag stays clear.
  void* AllocProjectPath(DWORD size);
  void* AllocCommandLine(DWORD size);
  void* AllocTemplateName(DWORD size);
  void* AllocTemplateData(DWORD size);
  void* AllocAppTemplateData(DWORD size);
  void* AllocCreatorAppInfo(DWORD size);
  void* AllocCreatorAppWindowClassName(DWORD size);
  void* AllocProjectData(DWORD size);

  // The record takes the caller's global-heap block as the field's block (flag cleared).
  void SetProjectPathToBuffer(void* block, DWORD size);
  void SetCommandLineToBuffer(void* block, DWORD size);
  void SetTemplateNameToBuffer(void* block, DWORD size);
  void SetTemplateDataToBuffer(void* block, DWORD size);
  void SetAppTemplateDataToBuffer(void* block, DWORD size);
  void SetCreatorAppInfoToBuffer(void* block, DWORD size);
  void SetCreatorAppWindowClassNameToBuffer(void* block, DWORD size);
  void SetProjectDataToBuffer(void* block, DWORD size);

  // One stream write of the field's bytes and its result; S_FALSE for an unset field. The version
  // is always written.
  HRESULT WriteProjectPathToStream(IStream* stream);
  HRESULT WriteCommandLineToStream(IStream* stream);
  HRESULT WriteTemplateNameToStream(IStream* stream);
  HRESULT WriteTemplateDataToStream(IStream* stream);
  HRESULT WriteAppTemplateDataToStream(IStream* stream);
  HRESULT WriteRendererGuidToStream(IStream* stream);
  HRESULT WriteCreatorAppInfoToStream(IStream* stream);
  HRESULT WriteCreatorAppWindowClassNameToStream(IStream* stream);
  HRESULT WriteProjectDataToStream(IStream* stream);
  HRESULT WriteVersionToStream(IStream* stream);

  // 0, S_FALSE or QK_E_BADPROJECTLINK: the path and the command line set, every set field filled.
  HRESULT ValidateProjectLink();
  // As ValidateProjectLink, but a record with only project data is valid.
  HRESULT Validate();
  HRESULT ValidateProjectData();

 private:
  struct Slot {
    void** block;
    DWORD* size;
    DWORD flag;
  };
  Slot SlotOf(int field);
  void FreeSlot(int field);
  void* AllocSlot(int field, DWORD size);
  void TakeSlot(int field, void* block, DWORD size);
  int GetTextOf(int field, LPWSTR buffer, int chars);
  HRESULT WriteSlotToStream(int field, IStream* stream);
  void CopyFrom(const CQkLinkProjectInfo& other);

  void _FreeProjectPath();
  void _FreeCommandLine();
  void _FreeTemplateName();
  void _FreeTemplateData();
  void _FreeAppTemplateData();
  void _FreeCreatorAppInfo();
  void _FreeCreatorAppWindowClassName();
  void _FreeProjectData();
  HRESULT _AllocSetString(int field, LPCWSTR text);
  HRESULT _AllocSetStringW(int field, LPCWSTR text);

  DWORD m_flags;
  DWORD m_version;
  LPWSTR m_projectPath;
  DWORD m_projectPathSize;
  LPWSTR m_commandLine;
  DWORD m_commandLineSize;
  GUID m_rendererGuid;
  LPWSTR m_templateName;
  DWORD m_templateNameSize;
  BYTE* m_templateData;
  DWORD m_templateDataSize;
  BYTE* m_appTemplateData;
  DWORD m_appTemplateDataSize;
  LPWSTR m_creatorAppInfo;
  DWORD m_creatorAppInfoSize;
  LPWSTR m_creatorAppWindowClassName;
  DWORD m_creatorAppWindowClassNameSize;
  BYTE* m_projectData;
  DWORD m_projectDataSize;
};

// Reads the link of a RIFF (Wave64) file: found = 1 when a field was read. QK_E_BADFORMAT without a
// 4-byte "splv" (Wave64: also without "splp" or "spcl"), QK_E_UNSUPPORTEDVERSION for a version
// above 1.x, QK_E_NORIFFHEADER, QK_E_FILEREAD (also for a chunk that claims more than the file
// holds), E_OUTOFMEMORY; the record is cleared first and freed on failure.
QK_API HRESULT ProjectLinkRiff_LoadInfo(HANDLE file, CQkLinkProjectInfo* link, int* found);
QK_API HRESULT ProjectLinkRiff64_LoadInfo(HANDLE file, CQkLinkProjectInfo* link, int* found);
// Fills the record from a file reader's project-link streams; valid = 1 when it validates.
QK_API HRESULT ProjectLinkReadMeta_LoadInfo(IQkReadMeta* reader, CQkLinkProjectInfo* link, int* valid);
// Writes the reader's link into the RIFF file, or into its sidecar (path + ".qkl") when `sidecar`
// is set; a reader without a link changes nothing in the media file.
QK_API HRESULT ProjectLinkRiff_openAndWriteInfo(LPCWSTR path, IQkReadMeta* reader, int sidecar);
QK_API HRESULT ProjectLinkRiff64_openAndWriteInfo(LPCWSTR path, IQkReadMeta* reader);

namespace qk::projectlink {
// The one way to open a link's project: the application the host registered locally for project
// files (an absolute path to an existing file, never taken from the media file) with the link's
// project path as its single argument. The path must be set, terminated inside its block, absolute,
// at most 259 characters, free of control characters and name an existing file. argv receives
// {application, project path}; E_INVALIDARG / QK_E_BADPROJECTLINK / QK_E_NOTFOUND otherwise.
HRESULT LaunchArguments(CQkLinkProjectInfo& link, LPCWSTR registeredApplication,
                        std::vector<std::u16string>* argv);
}  // namespace qk::projectlink
