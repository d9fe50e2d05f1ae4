// Visual styles, the part shared by everything that draws them: the theme handle type, the
// properties, and the part and state numbers of the classes the theme module draws. The module's
// entry points stand in platform/ui/uxtheme/uxtheme.h.
#pragma once
#include "platform/ui/gdi/wingdi.h"

typedef HANDLE HTHEME;

enum THEMESIZE { TS_MIN = 0, TS_TRUE = 1, TS_DRAW = 2 };
enum PROPERTYORIGIN { PO_STATE = 0, PO_PART = 1, PO_CLASS = 2, PO_GLOBAL = 3, PO_NOTFOUND = 4 };

// The fields run left, right, top, bottom, whereas a RECT used for margins, such as
// PartLook::content, runs left, top, right, bottom. Copy between the two field by field, never as
// a block.
struct MARGINS {
  int cxLeftWidth;
  int cxRightWidth;
  int cyTopHeight;
  int cyBottomHeight;
};
typedef MARGINS* PMARGINS;

// Fixes the size of INTLIST: the array lies inside the struct, so every list takes room for 402
// values, and iValueCount tells how many of them count.
#define MAX_INTLIST_COUNT 402
struct INTLIST {
  int iValueCount;
  int iValues[MAX_INTLIST_COUNT];
};
typedef INTLIST* PINTLIST;

// SetThemeAppProperties / GetThemeAppProperties (the default is all three).
#define STAP_ALLOW_NONCLIENT 0x1u
// A bit of its own, so the allowances combine with |. All three give 1 | 2 | 4 = 7. Themed tests
// this bit for a control and STAP_ALLOW_NONCLIENT for the frame.
#define STAP_ALLOW_CONTROLS 0x2u
// Part of the default set, but Themed does not look at it.
#define STAP_ALLOW_WEBCONTENT 0x4u

// DrawThemeText: the second flags.
#define DTT_GRAYED 0x1u

// EnableThemeDialogTexture.
#define ETDT_DISABLE 0x1u
#define ETDT_ENABLE 0x2u
#define ETDT_USETABTEXTURE 0x4u
// Both bits together, 0x2 | 0x4 = 0x6, so a test for either single bit also succeeds on it.
#define ETDT_ENABLETAB (ETDT_ENABLE | ETDT_USETABTEXTURE)

// HitTestThemeBackground.
#define HTTB_BACKGROUNDSEG 0x0u

// A property that the part does not have.
#define E_PROP_ID_UNSUPPORTED ((HRESULT)0x80070490u)

// ---- properties
// ------------------------------------------------------------------------------
// Integers and metrics (GetThemeInt, GetThemeMetric).
#define TMT_BORDERSIZE 2403
#define TMT_PROGRESSCHUNKSIZE 2411
#define TMT_PROGRESSSPACESIZE 2412
#define TMT_WIDTH 2416
#define TMT_HEIGHT 2417
// Colours (GetThemeColor).
#define TMT_BORDERCOLOR 3801
#define TMT_FILLCOLOR 3802
#define TMT_TEXTCOLOR 3803
#define TMT_EDGELIGHTCOLOR 3804
#define TMT_EDGEHIGHLIGHTCOLOR 3805
#define TMT_EDGESHADOWCOLOR 3806
#define TMT_EDGEDKSHADOWCOLOR 3807
#define TMT_EDGEFILLCOLOR 3808
// Margins (GetThemeMargins).
#define TMT_SIZINGMARGINS 3601
#define TMT_CONTENTMARGINS 3602
#define TMT_CAPTIONMARGINS 3603
// Fonts (GetThemeFont).
#define TMT_FONT 210

// ---- parts and states
// --------------------------------------------------------------------------
// "Button"
#define BP_PUSHBUTTON 1
#define BP_RADIOBUTTON 2
#define BP_CHECKBOX 3
#define BP_GROUPBOX 4
#define BP_USERBUTTON 5
// The push button's Paint picks among these in the order disabled, pressed, defaulted, normal, and
// does not use the hot state.
#define PBS_NORMAL 1
#define PBS_HOT 2
#define PBS_PRESSED 3
#define PBS_DISABLED 4
#define PBS_DEFAULTED 5
// Two groups of four, unchecked then checked, each normal, hot, pressed, disabled. Paint computes
// group * 4 + offset + 1, so checked and pressed is 1 * 4 + 2 + 1 = 7. Renumbering would break
// that sum.
#define RBS_UNCHECKEDNORMAL 1
#define RBS_UNCHECKEDHOT 2
#define RBS_UNCHECKEDPRESSED 3
#define RBS_UNCHECKEDDISABLED 4
#define RBS_CHECKEDNORMAL 5
#define RBS_CHECKEDHOT 6
#define RBS_CHECKEDPRESSED 7
#define RBS_CHECKEDDISABLED 8
// The first eight match the radio button's numbers, which lets one formula in Paint serve both
// parts.
#define CBS_UNCHECKEDNORMAL 1
#define CBS_UNCHECKEDHOT 2
#define CBS_UNCHECKEDPRESSED 3
#define CBS_UNCHECKEDDISABLED 4
#define CBS_CHECKEDNORMAL 5
#define CBS_CHECKEDHOT 6
#define CBS_CHECKEDPRESSED 7
#define CBS_CHECKEDDISABLED 8
// The third group, for 3-state boxes: mixed and disabled is 2 * 4 + 3 + 1 = 12. Radio buttons have
// no such group.
#define CBS_MIXEDNORMAL 9
#define CBS_MIXEDHOT 10
#define CBS_MIXEDPRESSED 11
#define CBS_MIXEDDISABLED 12
#define GBS_NORMAL 1
#define GBS_DISABLED 2

// "Header"
#define HP_HEADERITEM 1
#define HP_HEADERITEMLEFT 2
#define HP_HEADERITEMRIGHT 3
#define HP_HEADERSORTARROW 4
#define HIS_NORMAL 1
#define HIS_HOT 2
#define HIS_PRESSED 3
#define HSAS_SORTEDUP 1
#define HSAS_SORTEDDOWN 2

// "Scrollbar"
#define SBP_ARROWBTN 1
#define SBP_THUMBBTNHORZ 2
#define SBP_THUMBBTNVERT 3
#define SBP_LOWERTRACKHORZ 4
#define SBP_UPPERTRACKHORZ 5
#define SBP_LOWERTRACKVERT 6
#define SBP_UPPERTRACKVERT 7
#define SBP_GRIPPERHORZ 8
#define SBP_GRIPPERVERT 9
#define SBP_SIZEBOX 10
// Arrow buttons: four states (normal, hot, pressed, disabled) per direction,
// then the hover states of the four directions.
#define ABS_UPNORMAL 1
// Counting directions up, down, left, right from 0, the state is direction * 4 + offset + 1: left
// pressed is 2 * 4 + 2 + 1 = 11.
#define ABS_UPHOT 2
#define ABS_UPPRESSED 3
#define ABS_UPDISABLED 4
#define ABS_DOWNNORMAL 5
#define ABS_DOWNHOT 6
#define ABS_DOWNPRESSED 7
#define ABS_DOWNDISABLED 8
#define ABS_LEFTNORMAL 9
#define ABS_LEFTHOT 10
#define ABS_LEFTPRESSED 11
#define ABS_LEFTDISABLED 12
#define ABS_RIGHTNORMAL 13
#define ABS_RIGHTHOT 14
#define ABS_RIGHTPRESSED 15
#define ABS_RIGHTDISABLED 16
// Hover stands outside the groups of four and is 17 + direction: left hover is 17 + 2 = 19.
#define ABS_UPHOVER 17
#define ABS_DOWNHOVER 18
#define ABS_LEFTHOVER 19
#define ABS_RIGHTHOVER 20
// Thumbs and tracks.
#define SCRBS_NORMAL 1
#define SCRBS_HOT 2
#define SCRBS_PRESSED 3
#define SCRBS_DISABLED 4
// Not interchangeable with the arrow buttons' hover states: 5 passed for an arrow button means
// ABS_DOWNNORMAL.
#define SCRBS_HOVER 5
#define SZB_RIGHTALIGN 1
#define SZB_LEFTALIGN 2

// "Spin"
#define SPNP_UP 1
#define SPNP_DOWN 2
#define SPNP_UPHORZ 3
#define SPNP_DOWNHORZ 4
#define UPS_NORMAL 1
#define UPS_HOT 2
#define UPS_PRESSED 3
#define UPS_DISABLED 4

// "Edit"
#define EP_EDITTEXT 1
#define ETS_NORMAL 1
#define ETS_HOT 2
#define ETS_SELECTED 3
#define ETS_DISABLED 4
#define ETS_FOCUSED 5
#define ETS_READONLY 6
#define ETS_ASSIST 7

// "Progress"
#define PP_BAR 1
#define PP_BARVERT 2
#define PP_CHUNK 3
#define PP_CHUNKVERT 4

// "Trackbar"
#define TKP_TRACK 1
#define TKP_TRACKVERT 2
#define TKP_THUMB 3
#define TKP_THUMBBOTTOM 4
#define TKP_THUMBTOP 5
#define TKP_THUMBVERT 6
#define TKP_THUMBLEFT 7
#define TKP_THUMBRIGHT 8
#define TKP_TICS 9
#define TKP_TICSVERT 10
#define TRS_NORMAL 1
#define TUS_NORMAL 1
#define TUS_HOT 2
#define TUS_PRESSED 3
// Focused takes 4 here and disabled moves to 5, unlike the button and spin states, where 4 is
// disabled. A state computed for those must not be passed on to a thumb unchanged.
#define TUS_FOCUSED 4
#define TUS_DISABLED 5

// "TreeView"
#define TVP_TREEITEM 1
#define TVP_GLYPH 2
#define TVP_BRANCH 3
#define GLPS_CLOSED 1
#define GLPS_OPENED 2

// "Toolbar"
#define TP_BUTTON 1
#define TP_DROPDOWNBUTTON 2
#define TP_SPLITBUTTON 3
#define TP_SPLITBUTTONDROPDOWN 4
#define TP_SEPARATOR 5
#define TP_SEPARATORVERT 6
// Shares its prefix with THEMESIZE but not its meaning: TS_NORMAL equals TS_TRUE and TS_HOT equals
// TS_DRAW, so the compiler will not notice a mix-up in an int argument.
#define TS_NORMAL 1
#define TS_HOT 2
#define TS_PRESSED 3
#define TS_DISABLED 4
#define TS_CHECKED 5
#define TS_HOTCHECKED 6

// "ComboBox"
#define CP_DROPDOWNBUTTON 1
// The CBXS_ prefix keeps these apart from the check box's CBS_ states.
#define CBXS_NORMAL 1
#define CBXS_HOT 2
#define CBXS_PRESSED 3
#define CBXS_DISABLED 4

// "Tab"
#define TABP_TABITEM 1
#define TABP_TABITEMLEFTEDGE 2
#define TABP_TABITEMRIGHTEDGE 3
#define TABP_TABITEMBOTHEDGES 4
// The top-row parts repeat the order of the four plain ones, 4 higher: left edge is 2 there and 6
// here.
#define TABP_TOPTABITEM 5
#define TABP_TOPTABITEMLEFTEDGE 6
#define TABP_TOPTABITEMRIGHTEDGE 7
#define TABP_TOPTABITEMBOTHEDGE 8
#define TABP_PANE 9
#define TABP_BODY 10
#define TIS_NORMAL 1
#define TIS_HOT 2
// Selected takes the place that pressed has in the button states.
#define TIS_SELECTED 3
#define TIS_DISABLED 4
#define TIS_FOCUSED 5
