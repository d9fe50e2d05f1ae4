/* The owner module of the user-interface resource tests: dialogs, menus, accelerators, raw data
   and version strings; its German language module sits beside it and lacks some of them. */
__attribute__((visibility("default"))) int QkUiOwner_Id(void) { return 17; }
