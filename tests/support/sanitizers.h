// support/sanitizers.h - ORT_ASAN is 1 when AddressSanitizer instruments the
// build, whichever way the compiler announces it (gcc defines a name, clang
// before 16 only answers __has_feature).
#pragma once
#if defined(__SANITIZE_ADDRESS__)
#define ORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORT_ASAN 1
#endif
#endif
#ifndef ORT_ASAN
#define ORT_ASAN 0
#endif
