// The inner loops of peak data: min/max kernels that scan interleaved samples, cut them into blocks
// of a fractional length and deliver one (minimum, maximum) pair per channel per block in a peak
// value type; the running min/max state; the reducers of stored peak records; and the decimation
// kernels that shrink peak pairs for display.
//
// Block positions and lengths count 1/16384 frame (14 fractional bits); every frame advances the
// position by 16384. Neighbouring blocks overlap by one sample: a finished block's last sample
// starts the next block's minimum and maximum.
//
// Source types of the kernels: 16 (unsigned 8-bit), 49 (signed 8-bit), 17, 18, 19, 32, 33.
// Peak value types: 17 (16-bit; 0 means the same), 49 (signed 8-bit), 32 (float); the state
// functions, merges and decimation also take 19 (32-bit integer).
#pragma once
#include <cstdint>

#include "audio/formats/qksampletype.h"
#include "base/qkapi.h"

#define QKPEAK_FRAME_UNITS 16384
#define QKPEAK_MAX_CHANNELS 32

// The running state of one channel: (minimum, maximum) in the source type; an array holds one
// pair per channel. Pairs are 2 bytes for 8-bit types, 4 for 16-bit, 6 for packed 24-bit, 8 for
// 32-bit integer and float, 16 for double.
struct tQKAUDIOPEAK_SAMPLESMINMAX;

// (output pairs, index of the first output pair, block length, in/out input pointer, in/out frames
// left, in/out position in the current block, channels (1 to 32), state) -> 1 when a block was
// finished (its pairs written at index .. index + channels - 1), else 0 (the input is used up).
typedef LONG (*QkAudioPeakMinMaxFn)(void* out, LONG index, LONG blockLength, const void** input, LONG* frames,
                                    LONG* position, LONG channels, void* state);
// (output pairs, a, b, phase, input pairs, input count, channels): merges input pairs into output
// pairs, each output taking inputs while an accumulator, starting at a - phase and lowered by b
// per input, stays at or above 0 (the input that takes it below 0 included).
typedef void (*QkAudioPeakResampleFn)(void* out, DWORD a, DWORD b, DWORD phase, const void* input, DWORD count,
                                      LONG channels);

// The kernel of a (value type, source type) pair; null for any other pair.
QK_API QkAudioPeakMinMaxFn QkAudioPeak_GetMinMaxFunction(QKSAMPLETYPE valueType, QKSAMPLETYPE sourceType);
// Runs the pair's kernel; 1 when the pair has none. Channels outside 1 to 32 or null pointers
// give 1 as well, and nothing is read.
QK_API LONG QkAudioPeak_CalcMinMax(QKSAMPLETYPE sourceType, QKSAMPLETYPE valueType, void* out, LONG index,
                                   LONG blockLength, const void** input, LONG* frames, LONG* position, LONG channels,
                                   void* state);
// Resets each channel's pair: the minimum to the type's largest value, the maximum to its
// smallest. 0; nothing for channels < 1 or other types.
QK_API HRESULT QkAudioPeak_InitMinMaxArray(QKSAMPLETYPE sampleType, LONG channels, void* state);
// Copies channels saved pairs of a value type (17, 19, 32 or 49) into the state and converts them
// to the sample type: 1 when the types are equal (no conversion), 0 after a conversion, E_FAIL
// without a conversion, E_INVALIDARG for another value type.
QK_API HRESULT QkAudioPeak_PrimeMinMaxArray(QKSAMPLETYPE sampleType, LONG channels, void* state,
                                            QKSAMPLETYPE valueType, const void* saved);
// The decimation kernel for value types 0, 17, 19, 32 and 49 when reserved is 0; null otherwise.
QK_API QkAudioPeakResampleFn QkAudioPeak_GetPeakResampleFunction(QKSAMPLETYPE valueType, DWORD reserved);
// 0; E_UNEXPECTED when the value type has no kernel or a < b (or b < 0). Up to count pairs per
// channel are written.
QK_API HRESULT QkAudioPeak_Resample(QKSAMPLETYPE valueType, void* out, LONG a, LONG b, DWORD phase,
                                    const void* input, DWORD count, LONG channels);

namespace qk::peak {
// Bytes of one value of a peak value type (17/0, 19, 32, 49); 0 for others.
int ValueBytes(QKSAMPLETYPE valueType);
// The block length that divides frames frames into blocks equal blocks; false when blocks < 1 or
// the length is above 0x7FFFFFFF units.
bool BlockLength(int64_t frames, int64_t blocks, LONG* length);
// Writes each of count samples as a pair (value, value) of the value type (32, 17 or 49) from
// source types 16, 17, 18, 19, 32, 33, through the sample's normalised value. out may be src when
// the source is already in the value type (it is expanded from the last value backwards). E_INVALIDARG
// for other types.
HRESULT SamplesToPairs(QKSAMPLETYPE valueType, void* out, QKSAMPLETYPE sourceType, const void* src, LONG count);
// Per channel: the smaller minimum and the larger maximum of dst and src, into dst. Value types 17,
// 19, 32 and 49; E_INVALIDARG for others.
HRESULT MergePairs(QKSAMPLETYPE valueType, void* dst, const void* src, LONG channels);
// Stored records (8- or 16-bit pairs: stored 49 or 17) reduced to one pair per channel in the asked
// type (49, 17 or 32; float records only to float): the smallest minimum and the largest maximum
// over count records, written at out pair index; returns index + channels, or -1 for a pair of types
// without a reducer or count < 1.
LONG ReduceRecords(QKSAMPLETYPE storedType, QKSAMPLETYPE askedType, LONG index, void* out, const void* records,
                   LONG count, LONG channels);
}  // namespace qk::peak
