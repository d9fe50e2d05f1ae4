// The about box: a modal property sheet "About <application>" whose pages the host picks by a
// bit mask (general, computer with the system-information report, performance, notices and
// credits of outside parties, skin, components, multimedia devices).
#pragma once
#include <cstddef>
#include <string>

#include "base/qkapi.h"

// pageMask bits, in the order the pages appear.
#define QKABOUT_PAGE_GENERAL 0x0001u
#define QKABOUT_PAGE_GENERAL2 0x0200u  // the general page with banners
#define QKABOUT_PAGE_COMPUTER 0x0002u
#define QKABOUT_PAGE_PERFORMANCE 0x0004u
#define QKABOUT_PAGE_DOLBY 0x0008u
#define QKABOUT_PAGE_CDDB 0x0010u
#define QKABOUT_PAGE_RIOPORT 0x0020u
#define QKABOUT_PAGE_COPYRIGHTS 0x0040u
#define QKABOUT_PAGE_SKIN 0x0080u
#define QKABOUT_PAGE_COMPONENTS 0x0400u
#define QKABOUT_PAGE_DEVICES 0x0800u
#define QKABOUT_PAGE_PATENTS 0x0100u  // "Copyrights and Patents"
#define QKABOUT_PAGE_CREDITS 0x1000u
#define QKABOUT_PAGE_DOLBYCONSUMER 0x2000u
#define QKABOUT_PAGE_DEFAULT 0x0007u  // what a mask of 0 shows

// creditFlags bits.
#define QKABOUT_CREDIT_MICROSOFT 0x01u
#define QKABOUT_CREDIT_REALNETWORKS 0x02u
#define QKABOUT_CREDIT_CINEFORM 0x04u
#define QKABOUT_CREDIT_REWIRE 0x08u
#define QKABOUT_CREDIT_CDDB 0x10u
#define QKABOUT_CREDIT_PATENT 0x20u
#define QKABOUT_CREDIT_NOBLOCK 0x40u  // leave out the long credits block

// Controls of the pages.
#define QKABOUT_ID_SKINTITLE 3004  // to 3007: title, author, copyright, about
#define QKABOUT_ID_LOGO 3008
#define QKABOUT_ID_APPNAME 3009
#define QKABOUT_ID_VERSION 3010
#define QKABOUT_ID_COPYRIGHT 3011
#define QKABOUT_ID_LEGAL 3015
#define QKABOUT_ID_COMMENTS 3016
#define QKABOUT_ID_REPORT 3017
#define QKABOUT_ID_LINK 3018
#define QKABOUT_ID_BANNER 3021
#define QKABOUT_ID_COMPONENTS 3022
#define QKABOUT_ID_DEVICES 3039
#define QKABOUT_ID_NOTICE1 3040  // to 3042: the licensors' notices
#define QKABOUT_ID_CREDITS 3043
#define QKABOUT_ID_COPYRIGHT2 3044
#define QKABOUT_ID_REWIRELOGO1 3060
#define QKABOUT_ID_REWIRELOGO2 3067
#define QKABOUT_ID_CDDBLOGO 3068
#define QKABOUT_ID_CDDBLINK 3069

#define QKABOUT_INFO_SIZE 208u  // bytes of the record that are read

// The host's provider of the multimedia-devices page's text. Attach is called when the page is
// made, Refresh (with 0) and GetText each time it is shown; the text stays the provider's.
struct IQkAboutDeviceInfo {
  virtual HRESULT Attach(HWND page) = 0;
  virtual HRESULT Refresh(DWORD reserved) = 0;
  virtual HRESULT GetText(LPCWSTR* text, DWORD* size) = 0;
};

// The host's description of the about box; null texts show as empty texts.
struct tQKABOUTBOXINFO {
  DWORD startMode;  // 1 general, 2 computer, 3 performance page; other: the page shown last
  BYTE reserved1[12];
  LPCWSTR appName;     // the title "About %s" and the general page's first line
  LPCWSTR version;
  LPCWSTR copyright;
  LPCWSTR copyright2;
  const void* reserved2[3];
  LPCWSTR comments;
  LPCWSTR linkText;
  LPCWSTR linkTarget;  // a web address the link opens
  const void* reserved3;
  LPCWSTR skinTitle;
  LPCWSTR skinAuthor;
  LPCWSTR skinCopyright;
  LPCWSTR skinAbout;
  LPCWSTR systemExtra;    // appended to the system-information report (or null)
  LPCWSTR componentText;  // the components page's text
  IQkAboutDeviceInfo* deviceInfo;  // the multimedia-devices page's provider (or null)
  DWORD pageMask;                  // QKABOUT_PAGE_*; 0 means QKABOUT_PAGE_DEFAULT
  const void* logoDib;             // packed DIB painted on the general page (or null)
  DWORD logoWidth, logoHeight;     // the size it is painted at
  DWORD logoSrcWidth, logoSrcHeight;  // the part of the DIB painted; 0 width: the whole logo size
  DWORD creditFlags;                  // QKABOUT_CREDIT_*; 0 is 3 when the patents page is shown
  LPCWSTR linkClassFormat;            // non-empty: a format with one "%s" giving the link's class
};
static_assert(sizeof(tQKABOUTBOXINFO) == QKABOUT_INFO_SIZE && offsetof(tQKABOUTBOXINFO, appName) == 16 &&
              offsetof(tQKABOUTBOXINFO, comments) == 72 && offsetof(tQKABOUTBOXINFO, skinTitle) == 104 &&
              offsetof(tQKABOUTBOXINFO, pageMask) == 160 && offsetof(tQKABOUTBOXINFO, logoDib) == 168 &&
              offsetof(tQKABOUTBOXINFO, creditFlags) == 192 && offsetof(tQKABOUTBOXINFO, linkClassFormat) == 200);

// Shows the about box modally. cbInfo: the record's size in bytes (208 at most are read). 0, also
// when the start mode asks for a page the mask does not select (nothing is shown then).
QK_API int QkAboutBox(HWND parent, const tQKABOUTBOXINFO* info, DWORD cbInfo);

namespace qk::about {
// The credits text for the flags in the language (the Credits page's text).
std::u16string CreditsText(DWORD flags, WORD language);
// Fills the edit with the system-information report (debug: the Shift section).
void SystemReport(HWND edit, LPCWSTR extra, bool debug);
}  // namespace qk::about
