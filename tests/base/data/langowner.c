/* A module that owns a language handle in the language tests: it carries the kernel's English
   string tables and a few of its own; its German language module sits beside it. */
__attribute__((visibility("default"))) int QkLangOwner_Id(void) { return 8; }
