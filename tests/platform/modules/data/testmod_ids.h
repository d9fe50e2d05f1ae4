// Resource ids of the module tests' fixtures.
#pragma once
#ifndef TESTMOD_IDS_H
#define TESTMOD_IDS_H

#define IDS_HELLO 16
#define IDS_WORLD 17
#define IDS_TAB 18
#define IDS_UNICODE 19
#define IDS_ABSENT 20   /* same block as the others, no text */
#define IDS_NOBLOCK 1000

#define IDD_SMALL 100
#define IDD_SMALLEX 101
#define IDM_SMALL 200
#define IDM_SMALLEX 201
#define IDA_MAIN 300
#define IDR_LANGS 400
#define IDR_NONEUTRAL 401
#define IDR_FIRST 402
#define IDR_BLOB 403

/* Text in a header is ignored by the resource compiler. */
int QkTestMod_Add(int a, int b);

#endif
