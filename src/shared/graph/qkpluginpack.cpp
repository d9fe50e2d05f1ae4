// The plug-in pack catalogue and the identity tests (see qkpluginpack.h).
#include "shared/graph/qkpluginpack.h"

#include <array>
#include <cstring>
#include <initializer_list>

#include "qkkernel_strings.h"

namespace {

// Holds the fixed catalogue of effect packs and answers questions about class ids and plug-in
// names from it. Records are grouped in arrays, and each pack in the table ties one array to a
// name prefix and a request bit. The list builder walks the table through qkpack::Table and forms
// names with DisplayName, while the exported tests search the table or one array directly. Two
// further arrays serve only such tests and are not packs. All data is constant, so there is no
// call order to keep.
#define G(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) GUID{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
// The effects of the Lumeq family: members of the class-id family of plug-in creation.
#define F(l) G(l, 0x0F56, 0x11D2, 0x98, 0x87, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x5B)

// ---- records: the suite's own effects -----------------------------------------------------------
const tQKPACKITEM kPackOwn[18] = {
    {&QKLS_PACK_AMPLIFY, 1, 1, 0, G(0x28D9F1E0, 0x6ECC, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack1.dll"},
    {&QKLS_PACK_CHORUS, 1, 1, 0, G(0x7298A3E0, 0x78EE, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack1.dll"},
    {&QKLS_PACK_SIMPLEDELAY, 1, 1, 0, G(0x54F29260, 0x79B1, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack1.dll"},
    {&QKLS_PACK_MULTITAPDELAY, 1, 1, 0, G(0xED1B4100, 0x93BE, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack1.dll"},
    {&QKLS_PACK_DISTORTION, 1, 1, 0, G(0x607682E0, 0x6E21, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack1.dll"},
    {&QKLS_PACK_DYNAMICS, 1, 1, 0, G(0xB97C0F22, 0x196D, 0x11D1, 0xB9, 0x9B, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack1.dll"},
    {&QKLS_PACK_FLANGER, 1, 1, 0, G(0xF3B8E880, 0xB4E0, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack2.dll"},
    {&QKLS_PACK_NOISEGATE, 1, 1, 0, G(0x8B7226EE, 0x4584, 0x11D1, 0xB4, 0xCB, 0x00, 0xA0, 0xC9, 0x27, 0x0A, 0x10),
     u"TarvoFxPack2.dll"},
    {&QKLS_PACK_GRAPHICEQ, 1, 1, 0, G(0x026D0AA0, 0x9BB9, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack2.dll"},
    {&QKLS_PACK_PARAGRAPHICEQ, 1, 1, 0, G(0xB97C0F23, 0x196D, 0x11D1, 0xB9, 0x9B, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack2.dll"},
    {&QKLS_PACK_PARAMETRICEQ, 1, 1, 0, G(0xD616F3E0, 0xD622, 0x11CE, 0xAA, 0xC5, 0x00, 0x20, 0xAF, 0x0B, 0x99, 0xA3),
     u"TarvoFxPack2.dll"},
    {&QKLS_PACK_PITCHSHIFT, 1, 1, 0, G(0xA8448720, 0x96FD, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack2.dll"},
    {&QKLS_PACK_REVERB, 1, 1, 0, G(0xFDB0D300, 0x6F82, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack3.dll"},
    {&QKLS_PACK_VIBRATO, 1, 1, 0, G(0x39224540, 0x6F92, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack3.dll"},
    {&QKLS_PACK_ENHANCER, 1, 1, 0, G(0xF09F6980, 0x7845, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack3.dll"},
    {&QKLS_PACK_STEREOWIDTH, 1, 1, 0, G(0x3F901A20, 0x79BE, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack3.dll"},
    {&QKLS_PACK_SMOOTH, 1, 1, 0, G(0x9E3E4540, 0x8339, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack3.dll"},
    {&QKLS_PACK_ECHO, 1, 1, 0, G(0xD6802BA0, 0xA056, 0x11D0, 0xAE, 0xBC, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12),
     u"TarvoFxPack3.dll"},
};
// A pack of a single record still gets its own array, because a request bit selects whole packs
// and never single records.
const tQKPACKITEM kPackFollower[1] = {
    {&QKLS_PACK_ENVFOLLOWER, 1, 1, 0, G(0xCECE9959, 0xEA57, 0x46D5, 0xB5, 0x3B, 0x73, 0xC9, 0x40, 0x0E, 0xB9, 0x02),
     u"TarvoFollower.dll"},
};
// Like the other own effects with capabilities 1, 1, 0, its node gets QKPLUGIN_AUTOMATION and
// QKPLUGIN_MEDIAPARAMS, 0x44 in all.
const tQKPACKITEM kPackGraphicDynamics[1] = {
    {&QKLS_PACK_GRAPHICDYNAMICS, 1, 1, 0, G(0x58219549, 0x3A01, 0x473D, 0xBD, 0x88, 0x09, 0x3B, 0x54, 0x75, 0xE1, 0x71),
     u"TarvoGraphicDyn.dll"},
};
// These ids differ only in the first 32 bits, which is the one argument F takes. The last record
// has no capability at all, so the catalogue pass clears all three capability bits on its node,
// whatever the scan reported.
const tQKPACKITEM kPackLumeq[12] = {
    {&QKLS_PACK_NOISEREDUCTION, 1, 1, 0, F(0x6CA41C33), u"LumeqFx1.dll"},
    {&QKLS_PACK_CLICKREMOVAL, 1, 1, 0, F(0x82F7338D), u"LumeqFx1.dll"},
    {&QKLS_PACK_CLIPPEDPEAK, 1, 1, 0, F(0xE2257C2B), u"LumeqFx1.dll"},
    {&QKLS_PACK_VINYL, 1, 1, 0, F(0xD351BFDF), u"LumeqFx1.dll"},
    {&QKLS_PACK_ROOMMIRROR, 1, 1, 0, F(0x97DC68EE), u"LumeqFx2.dll"},
    {&QKLS_PACK_SPATIAL, 1, 1, 0, F(0x51BD8BFE), u"LumeqFx2.dll"},
    {&QKLS_PACK_BANDCOMPRESSOR, 1, 1, 0, F(0xE298A722), u"LumeqFx2.dll"},
    {&QKLS_PACK_EXCITER, 1, 1, 0, F(0x0D894C7C), u"LumeqFx2.dll"},
    {&QKLS_PACK_IMAGER, 1, 1, 0, F(0x53AA470D), u"LumeqFx3.dll"},
    {&QKLS_PACK_MAXIMIZER, 1, 1, 0, F(0x4FB3ECE6), u"LumeqFx3.dll"},
    {&QKLS_PACK_TRANSIENT, 1, 1, 0, F(0xFC9098E5), u"LumeqFx3.dll"},
    {&QKLS_PACK_SPECTRUM, 0, 0, 0, F(0xB40925EF), u"LumeqFx3.dll"},
};
// Capabilities 0, 1, 0: these nodes get the media-parameter bit 0x40 but not the automation bit,
// unlike most of the suite's own effects.
const tQKPACKITEM kPackBatch[7] = {
    {&QKLS_PACK_BATCHNORMALIZE, 0, 1, 0, G(0xECB1FEB6, 0x60B8, 0x4F94, 0x8D, 0xCB, 0x73, 0x92, 0x60, 0xBC, 0x99, 0x8B),
     u"TarvoBatchFx.dll"},
    {&QKLS_PACK_BATCHFADE, 0, 1, 0, G(0x9F86CCEC, 0x888B, 0x451E, 0x87, 0x78, 0x61, 0xF2, 0xE5, 0x18, 0xC9, 0xBC),
     u"TarvoBatchFx.dll"},
    {&QKLS_PACK_BATCHTRIM, 0, 1, 0, G(0x91BB35CE, 0x44E4, 0x4A7A, 0x93, 0x82, 0xF4, 0xD5, 0x19, 0xE5, 0xC3, 0x4A),
     u"TarvoBatchFx.dll"},
    {&QKLS_PACK_BATCHRESAMPLE, 0, 1, 0, G(0x1D33E010, 0x871F, 0x4279, 0xBA, 0xB6, 0x4E, 0x5D, 0x0B, 0x13, 0xDD, 0xDA),
     u"TarvoBatchFx.dll"},
    {&QKLS_PACK_BATCHCHANNELS, 0, 1, 0, G(0x557F8631, 0xC59E, 0x4AE8, 0x80, 0x27, 0xA3, 0x25, 0xF9, 0x8D, 0x6D, 0xBB),
     u"TarvoBatchFx.dll"},
    {&QKLS_PACK_BATCHLOUDNESS, 0, 1, 0, G(0xED6A540F, 0x9B9A, 0x4D81, 0x91, 0x8B, 0xE4, 0xC3, 0xFC, 0x45, 0xCF, 0x7B),
     u"TarvoBatchFx.dll"},
    {&QKLS_PACK_BATCHBITDEPTH, 0, 1, 0, G(0xC54F58A8, 0x953B, 0x4B68, 0xA9, 0x56, 0x9A, 0x98, 0xB0, 0xC5, 0x29, 0xDB),
     u"TarvoBatchFx.dll"},
};
// With all three capabilities zero, CapabilityFlags returns 0 for this record.
const tQKPACKITEM kPackTimeCompress[1] = {
    {&QKLS_PACK_TIMECOMPRESS, 0, 0, 0, G(0xB6D9775F, 0x698B, 0x4E78, 0x93, 0xF7, 0x7D, 0x4E, 0x4C, 0x83, 0xA4, 0xE0),
     u""},
};
// The order is fixed: QkPlugIn_GetOrluneVolumeCLSID reads record 0 and QkPlugIn_GetOrlunePanCLSID
// record 1. Put new records behind these two.
const tQKPACKITEM kPackVolumePan[2] = {
    {&QKLS_PACK_VOLUME, 1, 1, 0, G(0xEE38CA88, 0xD78E, 0x4BFB, 0xB0, 0x5E, 0x57, 0x78, 0x92, 0x73, 0x0C, 0x83),
     u"TarvoVolPan.dll"},
    {&QKLS_PACK_PAN, 1, 1, 0, G(0xEB6213DB, 0x08FF, 0x4510, 0x9F, 0x8D, 0x30, 0x58, 0xB0, 0xEC, 0xE4, 0xC6),
     u"TarvoVolPan.dll"},
};
// Shares the id family and the prefix of the twelve records above but has its own request bit,
// 0x8000 against 0x200, so a host can ask for either without the other.
const tQKPACKITEM kPackLumeqRestore[1] = {
    {&QKLS_PACK_NOISERESTORATION, 1, 1, 0, F(0xECB1FE00), u"LumeqRestore.dll"},
};
// All four classes live in one library, so a request to register again collects that file once,
// not four times.
const tQKPACKITEM kPackTrack[4] = {
    {&QKLS_PACK_TRACKEQ, 1, 1, 0, G(0x9459C93E, 0xA5F1, 0x40F5, 0xBA, 0xEE, 0x31, 0x7B, 0x18, 0x0A, 0xFD, 0x71),
     u"TarvoTrackFx.dll"},
    {&QKLS_PACK_TRACKCOMPRESSOR, 1, 1, 0, G(0x31ECCECE, 0x65FC, 0x4A3F, 0xAC, 0x68, 0x8B, 0x56, 0xCD, 0x16, 0x7D, 0x77),
     u"TarvoTrackFx.dll"},
    {&QKLS_PACK_TRACKGATE, 1, 1, 0, G(0x98DFF819, 0x7A0D, 0x4420, 0xB9, 0xA0, 0x97, 0x41, 0x3E, 0x9B, 0xC9, 0xA6),
     u"TarvoTrackFx.dll"},
    {&QKLS_PACK_TRACKLIMITER, 1, 1, 0, G(0x73F62584, 0xE1FF, 0x4420, 0xB1, 0xD1, 0xD4, 0x8B, 0x13, 0x6C, 0x82, 0xA3),
     u"TarvoTrackFx.dll"},
};
// A single record with its own library and its own request bit, 0x00020000.
const tQKPACKITEM kPackFilter[1] = {
    {&QKLS_PACK_RESONANTFILTER, 1, 1, 0, G(0x8D0A6FCD, 0x49E3, 0x412D, 0xBF, 0x9F, 0x62, 0xC0, 0x69, 0x5F, 0x9F, 0xCC),
     u"TarvoFilter.dll"},
};
// The only record in the catalogue with the third capability set, so its node gets 0x04 | 0x40 |
// 0x80 = 0xC4.
const tQKPACKITEM kPackSurround[1] = {
    {&QKLS_PACK_SURROUNDPANNER, 1, 1, 1, G(0x1480048A, 0x6C11, 0x4A58, 0xB6, 0x58, 0x1D, 0xA3, 0xF4, 0xB5, 0x1C, 0xB7),
     u"TarvoSurround.dll"},
};
// Four classes in one library, selected together by bit 0x00080000.
const tQKPACKITEM kPackRestore[4] = {
    {&QKLS_PACK_HISSREMOVAL, 1, 1, 0, G(0xDCB2C982, 0xE5F9, 0x4055, 0xBD, 0xA5, 0x5A, 0x7E, 0x73, 0xB1, 0x8F, 0x3B),
     u"TarvoRestore.dll"},
    {&QKLS_PACK_HUMREMOVAL, 1, 1, 0, G(0x39A62B37, 0x0E6F, 0x4E46, 0x91, 0x63, 0x4C, 0xCA, 0x3D, 0x5C, 0x8A, 0x99),
     u"TarvoRestore.dll"},
    {&QKLS_PACK_RUMBLEFILTER, 1, 1, 0, G(0xF31B558F, 0xE0AE, 0x4A7D, 0x8A, 0x17, 0x4D, 0xC9, 0x1E, 0x44, 0xBB, 0x84),
     u"TarvoRestore.dll"},
    {&QKLS_PACK_CLICKREPAIR, 1, 1, 0, G(0x1AC14944, 0x492D, 0x4E86, 0xB3, 0x81, 0xAE, 0x3A, 0x2C, 0x61, 0x4C, 0x4B),
     u"TarvoRestore.dll"},
};
// Its bit, 0x00800000, has the same value as QKPLUGIN_STALE. One belongs to request flags and the
// other to node flags, so the two kinds of flags must not be mixed.
const tQKPACKITEM kPackStretch[1] = {
    {&QKLS_PACK_TIMESTRETCH, 1, 1, 0, G(0xA9CB1DF8, 0x75B9, 0x4E9B, 0xA7, 0x83, 0xF0, 0x8C, 0x50, 0x86, 0x0A, 0x38),
     u"TarvoStretch.dll"},
};

// ---- records: the outside vendor's plug-ins ------------------------------------------------------
const tQKPACKITEM kIzMastering[5] = {
    {&QKLS_PACK_IZ_LIMITER, 0, 1, 0, G(0x78F9DEF1, 0x884A, 0x947D, 0x80, 0x4D, 0x42, 0x21, 0xB3, 0x60, 0x3A, 0x11),
     u"iZMasteringLimiterDXHook.dll"},
    {&QKLS_PACK_IZ_EQ, 0, 1, 0, G(0x78F9DEF1, 0x884A, 0x417D, 0x80, 0x4D, 0x42, 0x21, 0xB3, 0x60, 0x3A, 0x11),
     u"iZMasteringEQDXHook.dll"},
    {&QKLS_PACK_IZ_REVERB, 0, 1, 0, G(0xAB952EFA, 0xFCB5, 0x45B8, 0x8C, 0x01, 0x01, 0xA7, 0xED, 0x5B, 0xE3, 0xCF),
     u"iZMasteringReverbDXHook.dll"},
    {&QKLS_PACK_IZ_MBCOMP, 0, 1, 0, G(0xCA952EFA, 0xFCB5, 0x45B8, 0x8C, 0x01, 0x01, 0xA7, 0xED, 0x5B, 0xE3, 0xCF),
     u"iZMultiBandCompressorDXHook.dll"},
    {&QKLS_PACK_IZ_VOCALERASER, 0, 1, 0, G(0xF32F5737, 0x6116, 0x4FE0, 0x9D, 0x2E, 0xFD, 0xAC, 0x92, 0xB2, 0x47, 0x20),
     u"iZVocalEraserAdvancedDXHook.dll"},
};
// Shares no class with the mastering arrays. QkPlugIn_IsOBRI70IzotopeCLSID tests exactly these
// four ids, so adding a record here changes that answer as well as the pack.
const tQKPACKITEM kIzEffectsRack[4] = {
    {&QKLS_PACK_IZ_ANALOGDELAY, 0, 1, 0, G(0xA14DD5C0, 0x8199, 0x4B67, 0xAC, 0x9F, 0xC1, 0xE2, 0x4E, 0xD7, 0x8A, 0xB1),
     u"iZAnalogDelayAdvancedDXHook.dll"},
    {&QKLS_PACK_IZ_CHORUSFLANGER, 0, 1, 0,
     G(0xA8C28ACB, 0x33CA, 0x40DE, 0xB2, 0x3F, 0x9C, 0x8D, 0x2D, 0x4D, 0xFE, 0x0E),
     u"iZChorusFlangerAdvancedDXHook.dll"},
    {&QKLS_PACK_IZ_PHASER, 0, 1, 0, G(0x527E039D, 0x62DE, 0x417D, 0xB3, 0x52, 0x7D, 0xD8, 0xFE, 0xF8, 0x8F, 0x8C),
     u"iZPhaserAdvancedDXHook.dll"},
    {&QKLS_PACK_IZ_DYNAMICS, 0, 1, 0, G(0xF4DA8EB5, 0x477F, 0x4F63, 0xA8, 0xCB, 0x15, 0x58, 0x34, 0xAB, 0xC8, 0x2A),
     u"iZSingleBandDynamicsAdvancedDXHook.dll"},
};
// The five records of kIzMastering plus imager and exciter. When a request selects both packs, the
// catalogue pass finds the five shared classes already in the list and adds only the two new ones.
const tQKPACKITEM kIzMastering2[7] = {
    {&QKLS_PACK_IZ_LIMITER, 0, 1, 0, G(0x78F9DEF1, 0x884A, 0x947D, 0x80, 0x4D, 0x42, 0x21, 0xB3, 0x60, 0x3A, 0x11),
     u"iZMasteringLimiterDXHook.dll"},
    {&QKLS_PACK_IZ_EQ, 0, 1, 0, G(0x78F9DEF1, 0x884A, 0x417D, 0x80, 0x4D, 0x42, 0x21, 0xB3, 0x60, 0x3A, 0x11),
     u"iZMasteringEQDXHook.dll"},
    {&QKLS_PACK_IZ_REVERB, 0, 1, 0, G(0xAB952EFA, 0xFCB5, 0x45B8, 0x8C, 0x01, 0x01, 0xA7, 0xED, 0x5B, 0xE3, 0xCF),
     u"iZMasteringReverbDXHook.dll"},
    {&QKLS_PACK_IZ_MBCOMP, 0, 1, 0, G(0xCA952EFA, 0xFCB5, 0x45B8, 0x8C, 0x01, 0x01, 0xA7, 0xED, 0x5B, 0xE3, 0xCF),
     u"iZMultiBandCompressorDXHook.dll"},
    {&QKLS_PACK_IZ_VOCALERASER, 0, 1, 0, G(0xF32F5737, 0x6116, 0x4FE0, 0x9D, 0x2E, 0xFD, 0xAC, 0x92, 0xB2, 0x47, 0x20),
     u"iZVocalEraserAdvancedDXHook.dll"},
    {&QKLS_PACK_IZ_IMAGER, 0, 1, 0, G(0x7ED9E250, 0xC6FC, 0x48E8, 0xAB, 0x59, 0x84, 0x34, 0x59, 0xA6, 0x71, 0x5B),
     u"iZMasteringImagerDXHook.dll"},
    {&QKLS_PACK_IZ_EXCITER, 0, 1, 0, G(0xA038E661, 0xEE8E, 0x4962, 0xAF, 0xC4, 0x35, 0xDD, 0x8C, 0x8A, 0xA1, 0xB1),
     u"iZMasteringExciterDXHook.dll"},
};
// Not part of the table, so it adds nothing to any list; it only feeds
// QkPlugIn_IsIzotopeMasteringBundle. The ids are repeated from the packs above, so a changed id
// must be changed in each array that holds it: the limiter's stands in four.
const tQKPACKITEM kIzBundle[4] = {
    {&QKLS_PACK_IZ_LIMITER, 0, 1, 0, G(0x78F9DEF1, 0x884A, 0x947D, 0x80, 0x4D, 0x42, 0x21, 0xB3, 0x60, 0x3A, 0x11),
     u"iZMasteringLimiterDXHook.dll"},
    {&QKLS_PACK_IZ_EQ, 0, 1, 0, G(0x78F9DEF1, 0x884A, 0x417D, 0x80, 0x4D, 0x42, 0x21, 0xB3, 0x60, 0x3A, 0x11),
     u"iZMasteringEQDXHook.dll"},
    {&QKLS_PACK_IZ_REVERB, 0, 1, 0, G(0xAB952EFA, 0xFCB5, 0x45B8, 0x8C, 0x01, 0x01, 0xA7, 0xED, 0x5B, 0xE3, 0xCF),
     u"iZMasteringReverbDXHook.dll"},
    {&QKLS_PACK_IZ_MBCOMP, 0, 1, 0, G(0xCA952EFA, 0xFCB5, 0x45B8, 0x8C, 0x01, 0x01, 0xA7, 0xED, 0x5B, 0xE3, 0xCF),
     u"iZMultiBandCompressorDXHook.dll"},
};
// The four records of kIzBundle plus imager and exciter, which is kIzMastering2 without the vocal
// eraser. It too is used for a test only.
const tQKPACKITEM kIzBundle2[6] = {
    {&QKLS_PACK_IZ_LIMITER, 0, 1, 0, G(0x78F9DEF1, 0x884A, 0x947D, 0x80, 0x4D, 0x42, 0x21, 0xB3, 0x60, 0x3A, 0x11),
     u"iZMasteringLimiterDXHook.dll"},
    {&QKLS_PACK_IZ_EQ, 0, 1, 0, G(0x78F9DEF1, 0x884A, 0x417D, 0x80, 0x4D, 0x42, 0x21, 0xB3, 0x60, 0x3A, 0x11),
     u"iZMasteringEQDXHook.dll"},
    {&QKLS_PACK_IZ_REVERB, 0, 1, 0, G(0xAB952EFA, 0xFCB5, 0x45B8, 0x8C, 0x01, 0x01, 0xA7, 0xED, 0x5B, 0xE3, 0xCF),
     u"iZMasteringReverbDXHook.dll"},
    {&QKLS_PACK_IZ_MBCOMP, 0, 1, 0, G(0xCA952EFA, 0xFCB5, 0x45B8, 0x8C, 0x01, 0x01, 0xA7, 0xED, 0x5B, 0xE3, 0xCF),
     u"iZMultiBandCompressorDXHook.dll"},
    {&QKLS_PACK_IZ_IMAGER, 0, 1, 0, G(0x7ED9E250, 0xC6FC, 0x48E8, 0xAB, 0x59, 0x84, 0x34, 0x59, 0xA6, 0x71, 0x5B),
     u"iZMasteringImagerDXHook.dll"},
    {&QKLS_PACK_IZ_EXCITER, 0, 1, 0, G(0xA038E661, 0xEE8E, 0x4962, 0xAF, 0xC4, 0x35, 0xDD, 0x8C, 0x8A, 0xA1, 0xB1),
     u"iZMasteringExciterDXHook.dll"},
};
#undef F
#undef G

// The compiler takes N from the array, so the count can't drift from the number of records. Only
// the address of the array is stored, so the array must have static storage.
template <size_t N>
constexpr tQKPACK Pack(QKLANGSTRINGID* prefix, DWORD mask, const tQKPACKITEM (&items)[N]) {
  return {prefix, mask, INT(N), items};
}

// Each pack has one request bit of its own, so flags of 0x300 select the first pack and the twelve
// Lumeq effects. The outside vendor's packs have no prefix, and their names appear as they are.
// The code that walks the table doesn't stop at the end entry: it runs over all QKPACK_ENTRIES
// places and passes over those with count 0, which also covers places left empty.
constexpr std::array<tQKPACK, QKPACK_ENTRIES> kFirstTable = {
    Pack(&QKLS_PACK_PREFIX, 0x00000100, kPackOwn),
    Pack(&QKLS_PACK_PREFIX, 0x00000400, kPackFollower),
    Pack(&QKLS_PACK_PREFIX, 0x00000800, kPackGraphicDynamics),
    Pack(&QKLS_PACK_PREFIXLUMEQ, 0x00000200, kPackLumeq),
    Pack(&QKLS_PACK_PREFIX, 0x00001000, kPackBatch),
    Pack(&QKLS_PACK_PREFIX, 0x00002000, kPackTimeCompress),
    Pack(&QKLS_PACK_PREFIX, 0x00004000, kPackVolumePan),
    Pack(&QKLS_PACK_PREFIXLUMEQ, 0x00008000, kPackLumeqRestore),
    Pack(&QKLS_PACK_PREFIX, 0x00010000, kPackTrack),
    Pack(&QKLS_PACK_PREFIX, 0x00020000, kPackFilter),
    Pack(&QKLS_PACK_PREFIX, 0x00040000, kPackSurround),
    Pack(&QKLS_PACK_PREFIX, 0x00080000, kPackRestore),
    Pack(&QKLS_PACK_PREFIX, 0x00800000, kPackStretch),
    Pack(nullptr, 0x00100000, kIzMastering),
    Pack(nullptr, 0x00200000, kIzEffectsRack),
    Pack(nullptr, 0x00400000, kIzMastering2),
    tQKPACK{nullptr, 0, 0, nullptr},  // the end of the table
};
// The second table holds the same packs in the same order with the same records.
constexpr std::array<tQKPACK, QKPACK_ENTRIES> kSecondTable = kFirstTable;

// Compares all 16 bytes of the id, which has no padding, and returns the first match. A count of
// zero or less gives null.
const tQKPACKITEM* FindRecord(const tQKPACKITEM* items, INT count, const CLSID& id) {
  for (INT i = 0; i < count; ++i)
    if (std::memcmp(&items[i].clsid, &id, sizeof(CLSID)) == 0) return &items[i];
  return nullptr;
}

// Takes the array by reference so that its length comes along. The pointer is tested before it is
// dereferenced, so a null id gives FALSE.
template <size_t N>
BOOL InRecords(const tQKPACKITEM (&items)[N], const CLSID* id) {
  return id && FindRecord(items, INT(N), *id) ? TRUE : FALSE;
}

// The whole name must match, upper and lower case included: "Mastering EQ" is found, "mastering
// eq" and "Mastering EQ 2" are not. A null name gives FALSE.
BOOL NameInList(const WCHAR* name, std::initializer_list<const WCHAR*> names) {
  if (!name) return FALSE;
  for (const WCHAR* n : names)
    if (lstrcmpW(name, n) == 0) return TRUE;
  return FALSE;
}

}  // namespace

namespace qkpack {

// The result points to static data with QKPACK_ENTRIES places, so it must not be freed. Both
// tables have the same content, so the flag changes the address but not the packs found.
const tQKPACK* Table(DWORD flags) { return flags & QKPACK_FLAG_SECONDTABLE ? kSecondTable.data() : kFirstTable.data(); }

// The buffer must hold 64 characters. Prefix and name share the 63 places before the terminator: a
// prefix of 10 characters leaves 53 for the name, and the rest is cut off.
void DisplayName(const tQKPACK& pack, const tQKPACKITEM& item, WCHAR out[64]) {
  out[0] = 0;
  int n = 0;
  // No separator is put between the two texts, so a space has to come from the strings themselves.
  // A null prefix or a missing text adds nothing.
  for (QKLANGSTRINGID* entry : {pack.prefix, item.name}) {
    LPCWSTR text = entry ? qk::KernelString(*entry) : nullptr;
    for (; text && *text && n < 63; ++text) out[n++] = *text;
  }
  out[n] = 0;
}

}  // namespace qkpack

// Looks only in packs whose bit is in the flags, so a catalogue class of another pack gives FALSE,
// and so do flags without any pack bit.
QK_API BOOL QkPlugIn_IsInPack(const CLSID* id, DWORD flags) {
  if (!id) return FALSE;
  const tQKPACK* table = qkpack::Table(flags);
  for (int i = 0; i < QKPACK_ENTRIES; ++i) {
    const tQKPACK& pack = table[i];
    // Skips the end entry and the packs that were not asked for.
    if (pack.count <= 0 || !(pack.mask & flags)) continue;
    if (FindRecord(pack.items, pack.count, *id)) return TRUE;
  }
  return FALSE;
}

// Searches every pack without regard to request bits. TRUE means that the class is in the
// catalogue, even when no buffer was given; on FALSE the buffer is left as it was.
QK_API BOOL QkPlugIn_GetQkDllName(const CLSID* id, WCHAR* name, int size) {
  if (!id) return FALSE;
  for (const tQKPACK& pack : kFirstTable) {
    if (pack.count <= 0) continue;
    if (const tQKPACKITEM* item = FindRecord(pack.items, pack.count, *id)) {
      // lstrcpynW counts the terminator in size, so a size of 8 keeps 7 characters. The result is
      // the bare file name from the record, without a folder.
      if (name && size >= 1) lstrcpynW(name, item->library, size);
      return TRUE;
    }
  }
  return FALSE;
}

// Gives record 0 of kPackVolumePan, whether or not the plug-in is installed; a null pointer is
// ignored.
QK_API void QkPlugIn_GetOrluneVolumeCLSID(CLSID* out) {
  if (out) *out = kPackVolumePan[0].clsid;
}

// Gives record 1 of the same array, so it depends on the order there.
QK_API void QkPlugIn_GetOrlunePanCLSID(CLSID* out) {
  if (out) *out = kPackVolumePan[1].clsid;
}

// These five tests look in one array each and ignore request bits and installation. The arrays
// overlap, so one id can pass several: the vocal eraser passes this test and the next but neither
// bundle test.
QK_API BOOL QkPlugIn_IsOrlune90IzotopeCLSID(const CLSID* id) { return InRecords(kIzMastering, id); }
// Imager and exciter pass here but not in the test above, as only kIzMastering2 holds them.
QK_API BOOL QkPlugIn_IsOrlune100IzotopeCLSID(const CLSID* id) { return InRecords(kIzMastering2, id); }
// Its array has no class in common with the other four, so an id that passes here fails the rest.
QK_API BOOL QkPlugIn_IsOBRI70IzotopeCLSID(const CLSID* id) { return InRecords(kIzEffectsRack, id); }
// True for limiter, equaliser, reverb and multiband compressor only.
QK_API BOOL QkPlugIn_IsIzotopeMasteringBundle(const CLSID* id) { return InRecords(kIzBundle, id); }
// Accepts everything the bundle test above accepts, and imager and exciter besides.
QK_API BOOL QkPlugIn_IsIzotopeMasteringBundle2(const CLSID* id) { return InRecords(kIzBundle2, id); }

// Works on the plug-in's name, not its class id, so a plug-in that was renamed no longer matches
// if the caller passes the new name.
QK_API BOOL QkPlugIn_IsIzotopeMasteringVST(const WCHAR* name) {
  return NameInList(name, {u"Mastering EQ", u"Mastering Exciter", u"Mastering Imager", u"Mastering Limiter",
                           u"Mastering Reverb", u"Multiband Compressor"});
}

// Same exact comparison with three other names; none of them is in the list above, so a name
// passes at most one of the two tests.
QK_API BOOL QkPlugIn_IsIzotopeRestoreVST(const WCHAR* name) {
  return NameInList(name, {u"Declicker", u"Declipper", u"Denoiser"});
}
