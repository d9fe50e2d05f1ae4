// The transport's interfaces: the transport (IQKTransport), its client callback and the words it
// reports, the control sink through which an external sync source drives it, the timer list and
// its enumerator.
//
// Every operation stands at its table position; the table is written once as a list
// X(slot, result, name, arguments), where slot 0 is QueryInterface.
#pragma once

#include <cstring>

#include "base/qkmetric.h"
#include "base/qkprogress.h"
#include "engine/mixer/qkaudiodev.h"
#include "engine/mixer/qkmixerif.h"
#include "engine/mixer/qkmidiif.h"  // IID_IMIDIClasses
#include "platform/qkwin.h"

struct IQKTransport;
struct IEnumMIDIOut;
struct IEnumMIDIIn;

QK_GUID(IID_IQKTransport, 0x26014346, 0xD5D1, 0x11D0, 0x96, 0xDB, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);
QK_GUID(IID_IQKTransportCtlSink, 0xBA762CCB, 0x3904, 0x11D2, 0x86, 0xC2, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);
QK_GUID(IID_IQKTimers, 0xA5DCAFE6, 0x383C, 0x11D2, 0x86, 0xC2, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);
QK_GUID(IID_IQkEnumTimers, 0xA5DCAFE5, 0x383C, 0x11D2, 0x86, 0xC2, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);
QK_GUID(IID_IQKMixerManager, 0xDE250458, 0x4722, 0x11D2, 0x86, 0xC9, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);
QK_GUID(IID_IVideoClasses, 0xF4DFBC71, 0x0331, 0x11D2, 0x96, 0x3E, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);
QK_GUID(IID_IEnumVideoIn, 0xF4DFBC77, 0x0331, 0x11D2, 0x96, 0x3E, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);
QK_GUID(IID_IEnumVideoOut, 0xF4DFBC78, 0x0331, 0x11D2, 0x96, 0x3E, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);
// The further interface the transport only holds, releases and hands out.
QK_GUID(IID_IQKTransportExtra, 0x0A2E7E37, 0xE35F, 0x11D3, 0xAB, 0x20, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);

// ---- status, flags, messages ------------------------------------------------------------------------
// Status word (GetStatus reports it OR-ed with the sync status word).
#define QKTS_INITIALISED 0x1u
#define QKTS_PLAYING 0x2u        // play path runs (playing or recording)
#define QKTS_STOPPING 0x4u       // a stop of the play path is in progress
#define QKTS_MONITORING 0x10u
// Set on a start with QKTF_RECORD but not QKTF_MONITOR, and cleared by a stop whose flags have the
// same form. A record-only start, 0x10000000, sets this bit without QKTS_PLAYING, which needs one
// of the bits in 0xE0000000.
#define QKTS_RECORDING 0x20u
// A MIDI preview sets this together with QKTS_PREVIEW. The MIDI stop clears both, whereas the
// plain preview stop clears QKTS_PREVIEW only, so each preview has to be ended through the stop of
// its own form.
#define QKTS_MIDIPREVIEW 0x200u
#define QKTS_PREVIEW 0x400u
// Held from the start of a preview stop to its end. Since the client is called in between, it
// turns a second stop made from that callback into S_FALSE instead of letting it recurse.
#define QKTS_PREVIEWSTOPPING 0x800u
#define QKTS_FLAG400000 0x4000u  // the running start carried 0x00400000
// Marks a play that SyncStart began. StopPlay uses it to switch external sync off before stopping,
// and the watching thread uses it to leave out the end-of-timeline check, because the sync source
// decides when such a play ends.
#define QKTS_SYNCPLAY 0x8000u
// Sync status word.
#define QKTS_SYNC_KIND3 0x10000u
// The sync bits start at 0x10000, above the highest status bit 0x8000, which is what lets
// GetStatus OR the two words together without a collision. New status bits have to keep clear of
// this range.
#define QKTS_SYNC_KIND45 0x20000u
#define QKTS_SYNC_KIND2 0x40000u
#define QKTS_SYNC_KINDS 0x70000u
#define QKTS_MTC_ENABLED 0x100000u
#define QKTS_MTC_RUNNING 0x200000u

// Start flags.
#define QKTF_VIDEO 0xC0000000u
#define QKTF_VIDEO_CAPTURE 0x40000000u
#define QKTF_VIDEO_OUTPUT 0x80000000u
#define QKTF_PLAYBACK 0x20000000u
#define QKTF_RECORD 0x10000000u
// Covers QKTF_PLAYBACK and QKTF_RECORD, 0x20000000 | 0x10000000, so a test for nonzero is true for
// either one. Code that means recording without playback compares the masked value with
// QKTF_RECORD.
#define QKTF_AUDIO 0x30000000u
// Two bits, which the MIDI preview strips from its stored flags: 0xFFFF0000 without 0x0C000000 is
// the mask 0xF3FF0000 used there. The thread and a restart OR them back in when they stop it.
#define QKTF_MIDI 0x0C000000u
#define QKTF_MONITOR 0x00800000u
// Latched into QKTS_FLAG400000 when the play starts. While that status bit stands, the thread
// neither checks for the end of the timeline nor services the reference-clock advises; SetRate
// clears it.
#define QKTF_NOTE400000 0x00400000u
// Without this bit a start on a path that already runs does nothing and returns S_OK. It belongs
// to one call, so it is masked out before the flags are stored as those of the running path.
#define QKTF_RESTART 0x00100000u
// Bit 16 keeps the mixer out of the cue, start and stop of the play path. It sits just above the
// client's word, and the mask 0xFFFE0000 in Start drops it from the stored flags.
#define QKTF_NOMIXER 0x00010000u
#define QKTF_CLIENT 0x0000FFFFu

// Client messages.
#define QKTM_PRESTART 0x0u
// The started, pre-stop and stopped numbers recur in three families: play at 0x0, sync at 0x4000
// and preview at 0x8000. The started message, for example, is 0x1, 0x4001 and 0x8001, and the
// stopped one 0x7, 0x4007 and 0x8007.
#define QKTM_STARTED 0x1u
#define QKTM_PRESTOP 0x6u
#define QKTM_STOPPED 0x7u
#define QKTM_INITDONE 0x9u
#define QKTM_CLASSNOTIFY 0x40u
// The client fills the flags word of this message, which arrives as 0. What it leaves there drives
// the later cue, start and stop under sync.
#define QKTM_SYNCARM 0x400u
#define QKTM_SYNCARMREFUSED 0x4800u
#define QKTM_SYNCPRECUE 0x4000u
#define QKTM_SYNCSTARTED 0x4001u
#define QKTM_SYNCPRESTOP 0x4006u
#define QKTM_SYNCSTOPPED 0x4007u
#define QKTM_REQUESTSTART 0x2000u
#define QKTM_REQUESTSTART2 0x2500u
#define QKTM_PREVIEWPRESTART 0x8000u
#define QKTM_PREVIEWSTARTED 0x8001u
#define QKTM_PREVIEWPRESTOP 0x8006u
#define QKTM_PREVIEWSTOPPED 0x8007u

// Informational results.
#define QK_S_NOTHINGRUNS ((HRESULT)0x0004E001)
// These codes have the severity bit clear, so SUCCEEDED is true for them and only an exact
// comparison tells them from S_OK. QK_S_NOTHINGRUNS, for one, is 0x0004E001, whereas the overrun
// code 0x8004E0A2 has bit 31 set and counts as a failure.
#define QK_S_SYNCNOTCONFIGURED ((HRESULT)0x0004E005)
#define QK_S_TIMELIMIT ((HRESULT)0x0004E00D)
#define QK_E_MIXEROVERRUN ((HRESULT)0x8004E0A2u)  // as base/qkresult.h spells it

// Position sources of GetPosition and GetMMTime.
#define QKTP_PLAY 0u
#define QKTP_CHASE 1u
#define QKTP_MTC 2u
// GetPosition treats this the same as QKTP_PLAY. GetMMTime doesn't: it zeroes the millisecond
// field and returns S_FALSE.
#define QKTP_PLAY8 8u
#define QKTP_PREVIEW 16u

// The client callback: (transport, message, start flags, client context, position, reason).
typedef HRESULT (*QKTRANSPORTCALLBACK)(IQKTransport* transport, DWORD message, DWORD* flags, ULONGLONG context,
                                       LONGLONG* position, HRESULT reason);

// ---- the loop record's fields beyond the mixer's names ---------------------------------------------
// The transport reads the count limit (offset 32), the second flag (40), the reserved word (44)
// and the mode (48); the record is the mixer's _tag_looppoint.
inline DWORD QkLoopWord(const _tag_looppoint& l, size_t offset) {
  // memcpy reads the word at any byte offset without breaking the aliasing rules. Nothing checks
  // the offset, so offset + 4 must stay within the record.
  DWORD v;
  memcpy(&v, reinterpret_cast<const BYTE*>(&l) + offset, sizeof v);
  return v;
}
inline void QkSetLoopWord(_tag_looppoint& l, size_t offset, DWORD v) {
  memcpy(reinterpret_cast<BYTE*>(&l) + offset, &v, sizeof v);
}
// Byte offsets into the mixer's record, so they have to follow any change to its layout. This word
// limits how often a play folds back into its loop: with 0 the count test in StorePlayPosition
// never passes.
constexpr size_t kLoopCountLimit = 32;
constexpr size_t kLoopSecondFlag = 40;
constexpr size_t kLoopReservedWord = 44;
// In SetRecordRange, mode 2 leaves the stored start and length untouched, and the mixer is then
// told 2; any other mode takes both over unless they are -1, and the mixer is told 1.
constexpr size_t kLoopMode = 48;

// ---- the timer list ----------------------------------------------------------------------------------
struct IQKTimers : IUnknown {
  STDMETHOD(AddTimer)(IQKTimer* timer) PURE;
  STDMETHOD(RemoveTimer)(IQKTimer* timer) PURE;
  STDMETHOD(GetDefaultTimer)(IQKTimer** timer) PURE;
  STDMETHOD(SetCurrentTimer)(IQKTimer* timer) PURE;
  STDMETHOD(GetCurrentTimer)(IQKTimer** timer) PURE;
  // These two have bodies, so an implementer need not supply them, yet they still take up table
  // positions. IUnknown fills 0 to 2 and AddTimer is 3, which puts them at 8 and 9; removing them
  // would move anything added after.
  STDMETHOD(Reserved8)() { return E_NOTIMPL; }
  STDMETHOD(Reserved9)() { return E_NOTIMPL; }
};
QK_IID_OF(IQKTimers);

struct IQkEnumTimers : IUnknown {
  // Used as COM enumerators are: S_OK means that all count items were delivered, S_FALSE that the
  // list ended first. Each timer handed out is a reference the receiver must release, as
  // ChooseTimeSource does.
  STDMETHOD(Next)(ULONG count, IQKTimer** timers, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IQkEnumTimers** copy) PURE;
};
QK_IID_OF(IQkEnumTimers);

// ---- the control sink -----------------------------------------------------------------------------------
struct IQKTransportCtlSink : IUnknown {
  STDMETHOD(CanStart)() PURE;                                    // 3
  STDMETHOD(CanStop)() PURE;                                     // 4
  STDMETHOD(Start)(LONGLONG position) PURE;                      // 5
  STDMETHOD(StartRequest)(LONGLONG position) PURE;               // 6
  STDMETHOD(Arm)(LONGLONG position) PURE;                        // 7
  STDMETHOD(Cue)(LONGLONG position, LONGLONG delay) PURE;        // 8
  STDMETHOD(Stop)() PURE;                                        // 9
  STDMETHOD(SetSyncKind)(LONGLONG position, DWORD kind) PURE;    // 10
};
QK_IID_OF(IQKTransportCtlSink);

// ---- the transport ----------------------------------------------------------------------------------
#define QK_IQKTRANSPORT_OPS(X)                                                                                 \
  X(3, HRESULT, QueryInternalInterface, (REFIID riid, void** out))                                             \
  X(4, HRESULT, SetHostValue, (DWORD value))                                                                   \
  X(5, HRESULT, SetMixer, (IQKMixer * mixer))                                                                  \
  X(6, HRESULT, Init,                                                                                          \
    (DWORD * period, DWORD second, DWORD flags, DWORD mixerFlags, QKTRANSPORTCALLBACK callback,                \
     ULONGLONG context, HQKMETRIC settings, IQkProgress* progress))                                            \
  X(7, HRESULT, Shutdown, ())                                                                                  \
  X(8, HRESULT, GetSMPTE_MTC, (DWORD source, DWORD * format, LONG * flag, LONGLONG * position))                \
  X(9, HRESULT, SetClock, (IQKTimer * timer))                                                                 \
  X(10, HRESULT, GetClock, (IQKTimer * *timer))                                                                \
  X(11, HRESULT, GetMixerClock, (IUnknown * *clock))                                                           \
  X(12, HRESULT, PauseClockAdvise, (DWORD paused))                                                             \
  X(13, HRESULT, ServiceClocks, ())                                                                            \
  X(14, HRESULT, SetSyncInputSettings, (const void* settings, const GUID* port))                               \
  X(15, HRESULT, GetSyncInputSettings, (void* settings, GUID* port))                                           \
  X(16, HRESULT, FeedSyncInput, (const GUID* port, IUnknown* events))                                          \
  X(17, HRESULT, ResumeListenForSync, ())                                                                      \
  X(18, HRESULT, CanEnableExternalSync, (DWORD kind))                                                          \
  X(19, HRESULT, EnableExternalSync, (DWORD enable, DWORD kind))                                               \
  X(20, HRESULT, CanGenerateSync, (DWORD kind))                                                                \
  X(21, HRESULT, GenerateSync, (DWORD enable, DWORD kind))                                                     \
  X(22, HRESULT, SyncStart, (LONGLONG position))                                                               \
  X(23, HRESULT, SyncArm, (LONGLONG position))                                                                 \
  X(24, HRESULT, SyncCue, (LONGLONG position, LONGLONG delay))                                                 \
  X(25, HRESULT, SyncStop, ())                                                                                 \
  X(26, HRESULT, StartOnRequest, (LONGLONG position))                                                          \
  X(27, HRESULT, Reserved27, ())                                                                               \
  X(28, HRESULT, Reserved28, ())                                                                               \
  X(29, HRESULT, StopCurrent, ())                                                                              \
  X(30, HRESULT, Start, (DWORD flags, LONGLONG position, DWORD arg))                                           \
  X(31, HRESULT, Reserved31, ())                                                                               \
  X(32, HRESULT, Reserved32, ())                                                                               \
  X(33, HRESULT, Stop, (DWORD flags))                                                                          \
  X(34, HRESULT, Seek, (DWORD flags, LONGLONG position, LONGLONG length, DWORD arg, _tag_looppoint * loop))     \
  X(35, HRESULT, StartRecord, (DWORD flags, LONGLONG position, DWORD arg))                                     \
  X(36, HRESULT, StopRecord, (DWORD flags))                                                                    \
  X(37, HRESULT, SetRate, (double rate, DWORD flags))                                                          \
  X(38, HRESULT, GetRate, (double* rate))                                                                      \
  X(39, HRESULT, StartPreview, (DWORD flags, LONGLONG position))                                               \
  X(40, HRESULT, Reserved40, ())                                                                               \
  X(41, HRESULT, StopPreview, (DWORD flags))                                                                   \
  X(42, HRESULT, SeekPreview, (LONGLONG position, LONGLONG end, _tag_looppoint * loop))                        \
  X(43, HRESULT, StartMIDIPreview, (DWORD flags, LONGLONG position))                                           \
  X(44, HRESULT, StopMIDIPreview, (DWORD flags))                                                               \
  X(45, HRESULT, SeekMIDIPreview, (LONGLONG position, LONGLONG end, _tag_looppoint * loop))                    \
  X(46, HRESULT, NoOp, ())                                                                                     \
  X(47, HRESULT, GetMMTime, (MMTIME * time, DWORD source))                                                     \
  X(48, HRESULT, GetPosition, (LONGLONG * position, DWORD * arg, DWORD source))                                \
  X(49, HRESULT, GetStatus, (DWORD * status))                                                                  \
  X(50, HRESULT, WaitForStateChange, (DWORD ms))                                                               \
  X(51, HRESULT, GetUserWord, (DWORD * value))                                                                 \
  X(52, HRESULT, SetUserWord, (DWORD value))                                                                   \
  X(53, HRESULT, GetMetric, (DWORD id, void* value))                                                           \
  X(54, HRESULT, SetMetric, (DWORD id, void* value))                                                           \
  X(55, HRESULT, SetTempo, (DWORD tempo, LONGLONG arg, DWORD flag))                                            \
  X(56, HRESULT, SetFrameRate, (double rate))                                                                  \
  X(57, HRESULT, SetOffset, (DWORD arg, LONGLONG offset))                                                      \
  X(58, HRESULT, SetCurrentPos, (LONGLONG position, LONGLONG arg, DWORD flag))                                 \
  X(59, HRESULT, SetLength, (LONGLONG length))                                                                 \
  X(60, HRESULT, GetLength, (LONGLONG * length))                                                               \
  X(61, HRESULT, SetRecordRange, (_tag_looppoint * range))                                                     \
  X(62, HRESULT, GetRecordRange, (_tag_looppoint * range))                                                     \
  X(63, HRESULT, SetPreviewEnd, (LONGLONG end))                                                                \
  X(64, HRESULT, Reserved64, ())                                                                               \
  X(65, HRESULT, SetLoopPoint, (_tag_looppoint * loop))                                                        \
  X(66, HRESULT, GetLoopPoint, (_tag_looppoint * loop))                                                        \
  X(67, HRESULT, EnumAudioOut, (IEnumAudioOut * *devices))                                                     \
  X(68, HRESULT, EnumAudioIn, (IEnumAudioIn * *devices))                                                       \
  X(69, HRESULT, EnumMIDIOut, (IEnumMIDIOut * *devices))                                                       \
  X(70, HRESULT, EnumMIDIIn, (IEnumMIDIIn * *devices))                                                         \
  X(71, HRESULT, EnumVideoIn, (IUnknown * *devices))                                                           \
  X(72, HRESULT, EnumVideoOut, (IUnknown * *devices))                                                          \
  X(73, HRESULT, EnumMixerIns, (IEnumMixerIn * *busses))                                                       \
  X(74, HRESULT, EnumMixerOuts, (IEnumMixerOut * *ports))

// Virtual functions take their table positions from the order of declaration, so it is the order
// of the list, not the number written in an entry, that fixes a position. An entry inserted or
// dropped in the middle would shift all later ones for callers built against the old order; the
// Reserved entries hold their places for this reason.
struct IQKTransport : IUnknown {
  QK_IQKTRANSPORT_OPS(QK_PURE_OP)
  virtual ~IQKTransport() = default;  // 75
};
QK_IID_OF(IQKTransport);
