// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF),
// shared by the stdin pump's check, page serving's lossy decoding and the
// bridge's quoting of a bad argument.
#pragma once

#include <cstddef>

namespace morvo::utf8 {

struct Sequence {
    std::size_t length;  ///< bytes taken: the whole character, or the maximal ill-formed subpart (at least 1)
    bool valid;
};

/// The character starting `p` (with `n` > 0 bytes available).
inline Sequence next(const unsigned char* p, std::size_t n) {
    const unsigned char b = p[0];
    if (b < 0x80) return {1, true};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;  // overlong below U+10000
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t k = 1;
    for (; k <= need && k < n; ++k) {
        const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (p[k] < min || p[k] > max) break;
    }
    return {k, k == need + 1};
}

}  // namespace morvo::utf8
