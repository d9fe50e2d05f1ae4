/* A host module for the branding tests: its folder and base name decide where the branding data
   file and its settings file are looked for. */
__attribute__((visibility("default"))) int QkOemOwner_Id(void) { return 12; }
