// Sample counts to nano time (100-ns units) for the track graphs and their users.
#pragma once
#include "base/qkapi.h"

// count / rate x 10,000,000 + 0.5 in doubles, cut toward zero to a signed 64-bit value; 0 for a
// rate of 0.
QK_API LONGLONG QkSamplesToRefTime(LONGLONG count, DWORD rate);
