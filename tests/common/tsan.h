#pragma once

// Under ThreadSanitizer (GCC or clang).
#if defined(__SANITIZE_THREAD__)
#define QK_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QK_TEST_UNDER_TSAN 1
#endif
#endif
#ifndef QK_TEST_UNDER_TSAN
#define QK_TEST_UNDER_TSAN 0
#endif

// Under AddressSanitizer (GCC or clang).
#if defined(__SANITIZE_ADDRESS__)
#define QK_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QK_TEST_UNDER_ASAN 1
#endif
#endif
#ifndef QK_TEST_UNDER_ASAN
#define QK_TEST_UNDER_ASAN 0
#endif
