/* A module whose resources hold ZIP archives, with a German language module beside it. */
__attribute__((visibility("default"))) int QkZipRes_Id(void) { return 21; }
