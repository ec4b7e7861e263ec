// The two memory helpers of OpenSSL's crypto.h that the program uses, for a build without OpenSSL.
#pragma once

#include <cstddef>

// 0 when the first `len` bytes of `a` and `b` are equal; the time taken does not depend on where
// they differ.
inline int CRYPTO_memcmp(const void* a, const void* b, std::size_t len) {
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char difference = 0;
    for (std::size_t i = 0; i < len; ++i) difference = static_cast<unsigned char>(difference | (x[i] ^ y[i]));
    return difference;
}

// Overwrites `len` bytes with zeros through volatile stores the compiler cannot drop.
inline void OPENSSL_cleanse(void* ptr, std::size_t len) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(ptr);
    for (std::size_t i = 0; i < len; ++i) p[i] = 0;
}
