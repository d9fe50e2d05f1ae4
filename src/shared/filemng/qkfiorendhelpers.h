// Helpers for templates of renderers whose data block the library knows how to read: the file
// extensions a template's output gets, the stream records a Blu-ray multiplexer takes, and setters
// that fill a template's audio and video sections from the MPEG and MP4 renderers' parameters.
// Each recognises its renderer by the template's Owner and by the size and signature of the data
// block; a field is read only when the block holds it.
#pragma once
#include <cstddef>

#include "shared/filemng/qkfiotemplate.h"

// Parameters of the MPEG renderer (the fields the setter reads).
struct _qkmpeg_generic_template_params {
  BYTE reserved0[8];
  DWORD streamType;  // "MPG1", "MPG2", "MPG4", "SVCD" or 00 "VCD"
  DWORD flags;       // 0x1 wide picture, 0x2 progressive, 0x20 elementary streams
  DWORD width;
  DWORD height;
  double frameRate;
  BYTE reserved32[32];
  DWORD interlace;
  BYTE reserved68[4];
};
static_assert(offsetof(_qkmpeg_generic_template_params, frameRate) == 24 &&
              offsetof(_qkmpeg_generic_template_params, interlace) == 64);

// Parameters of the MP4 renderer; also its data block in a template.
struct QKMP4_GENERIC_TEMPL_PARAMS {
  BYTE reserved0[8];
  DWORD videoMode;
  DWORD audioCodec;  // 1 AC-3, else AAC
  DWORD container;   // 1 transport stream, 2 elementary streams
  DWORD videoOn;
  BYTE reserved24[4];
  DWORD videoBitRate;  // bits per second
  BYTE reserved32[4];
  DWORD width;
  DWORD height;
  BYTE reserved44[4];
  double frameRate;
  BYTE reserved56[4];
  DWORD interlace;
  double pixelAspect;
  DWORD profile;
  BYTE reserved76[8];
  DWORD audioOn;
  DWORD sampleRate;
  DWORD aacBitRateIndex;  // 1-based
  DWORD channels;         // 6: 5.1
  DWORD ac3BitRateCode;
  DWORD ac3SampleRateCode;
  DWORD ac3Flag;
  DWORD ac3ChannelMode;
  DWORD ac3Lfe;
  BYTE reserved120[88];
  DWORD level;  // times 10; 0: not given
  BYTE reserved212[476];
};
static_assert(sizeof(QKMP4_GENERIC_TEMPL_PARAMS) == 688 && offsetof(QKMP4_GENERIC_TEMPL_PARAMS, frameRate) == 48 &&
              offsetof(QKMP4_GENERIC_TEMPL_PARAMS, pixelAspect) == 64 && offsetof(QKMP4_GENERIC_TEMPL_PARAMS, audioOn) == 84 &&
              offsetof(QKMP4_GENERIC_TEMPL_PARAMS, ac3Lfe) == 116 && offsetof(QKMP4_GENERIC_TEMPL_PARAMS, level) == 208);

// Records for the Blu-ray multiplexer (byte offsets fixed; see the helpers).
struct QBDMUXW_LPCMCODEC_PLUGINEXTRAINFO {
  BYTE bytes[132];
};
struct QBDMUXW_MPEG2CODEC_PLUGINEXTRAINFO {
  BYTE bytes[128];
};
struct QBDMUXW_MPEG4CODEC_PLUGINEXTRAINFO {
  BYTE bytes[1216];
};

// Extension helpers: 0; E_INVALIDARG for a null template or buffer (or a size of 0);
// QK_E_BADTEMPLATE when the template lacks the data it needs (the default is in the buffer).
QK_API HRESULT QkFio_Template_GetFileExtOverride(const tagQKTEMPLATExV2* tmpl, LPWSTR buffer, DWORD size);
QK_API HRESULT QkFio_Template_GetMPEGFileExtOverride(const tagQKTEMPLATExV2* tmpl, LPWSTR buffer, DWORD size);
QK_API HRESULT QkFio_Template_GetMPEG4FileExtOverride(const tagQKTEMPLATExV2* tmpl, LPWSTR buffer, DWORD size);
QK_API HRESULT QkFio_Template_GetMCMPEG4FileExtOverride(const tagQKTEMPLATExV2* tmpl, LPWSTR buffer, DWORD size);
QK_API HRESULT QkFio_Template_GetRkAvcMp4FileExtOverride(const tagQKTEMPLATExV2* tmpl, LPWSTR buffer, DWORD size);
QK_API HRESULT QkFio_Template_GetZIMBFileExtOverride(const tagQKTEMPLATExV2* tmpl, LPWSTR buffer, DWORD size);
QK_API HRESULT QkFio_Template_GetWICFileExtOverride(const tagQKTEMPLATExV2* tmpl, LPWSTR buffer, DWORD size);

QK_API HRESULT QkFio_Template_GetBDMUX_ExtraInfo(const tagQKTEMPLATExV2* tmpl, QBDMUXW_LPCMCODEC_PLUGINEXTRAINFO* out);
QK_API HRESULT QkFio_MCTemplate_GetBDMUX_ExtraInfo(const tagQKTEMPLATExV2* tmpl,
                                                   QBDMUXW_MPEG2CODEC_PLUGINEXTRAINFO* out);
QK_API HRESULT QkFio_MP4Template_GetBDMUX_ExtraInfo(const tagQKTEMPLATExV2* tmpl,
                                                    QBDMUXW_MPEG4CODEC_PLUGINEXTRAINFO* out);

QK_API HRESULT QkFio_MCTemplate_SetTemplateFromMPEGParams(tagQKTEMPLATExV2* tmpl,
                                                          const _qkmpeg_generic_template_params* params);
QK_API HRESULT QkFio_Mp4Template_SetTemplateFromMp4Params(tagQKTEMPLATExV2* tmpl, BOOL avc,
                                                          const QKMP4_GENERIC_TEMPL_PARAMS* params, BOOL floatAudio);
QK_API HRESULT QkFio_Mp4Template_CopyTemplateParams(QKMP4_GENERIC_TEMPL_PARAMS* destination,
                                                    const QKMP4_GENERIC_TEMPL_PARAMS* source);

namespace qk {
// The H.264 level (times 10) for a picture size, interlace, frame rate and bit rate.
DWORD FioAvcLevel(DWORD width, DWORD height, DWORD interlace, double frameRate, double bitsPerSecond);
}  // namespace qk
