// The passive scroll bar ("QkKrn_ScrollBar_Class"): a child window painted black that lets every
// click through to the window beneath and keeps a position, a range, a font and a text for its
// owner. It sends nothing and takes no input.
#pragma once
#include "base/qkapi.h"

// Private messages. SETPOS and SETRANGE take a redraw flag in wParam and the value in lParam; a
// negative position is stored as 0, a range below 1 as 1. Each answers the value now held.
#define QKSBM_GETPOS 0x060A
#define QKSBM_GETRANGE 0x060B
#define QKSBM_SETPOS 0x060C
#define QKSBM_SETRANGE 0x060D

QK_API BOOL ScrollBarInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL ScrollBarTerminate(HINSTANCE instance, LPCWSTR className);
