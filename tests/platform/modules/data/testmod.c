/* A shared object for the module tests. Its constructor and destructor leave marks in the
   environment, so that a test can tell whether any of the module's code ran. */
#include <stdlib.h>

__attribute__((constructor)) static void qk_testmod_loaded(void) { setenv("QK_TESTMOD_LOADED", "1", 1); }
__attribute__((destructor)) static void qk_testmod_unloaded(void) { setenv("QK_TESTMOD_UNLOADED", "1", 1); }

__attribute__((visibility("default"))) int QkTestMod_Add(int a, int b) { return a + b; }
__attribute__((visibility("hidden"))) int QkTestMod_Hidden(void) { return 7; }
