// What a test program's build is, answered by the test main. The test main is compiled in every
// build tree, while the objects of the test files may come from another tree (CI's sanitizer pass
// links the objects its normal pass compiled: QK_TEST_OBJECTS_FROM, cmake/qk.cmake), so a test
// file asks here instead of testing a macro of the build.
#pragma once

// Whether the program runs under AddressSanitizer or ThreadSanitizer.
bool QkTestSanitizedBuild();
