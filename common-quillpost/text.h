// Bounded text copies. Every copy into a fixed-size field goes through copy_text, so a
// value that does not fit is cut at a known place, always terminated, and reported.
#pragma once
#include <cstddef>
#include <cstring>

// Copies src into dst (capacity dst_size including the terminator). Returns true when the
// whole text fit; false when it was cut or dst_size is 0 (dst untouched then).
inline bool copy_text(char *dst, size_t dst_size, const char *src)
{
    if (dst_size == 0) {
        return false;
    }
    size_t len = strnlen(src, dst_size);
    bool fits = len < dst_size;
    if (!fits) {
        len = dst_size - 1;
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
    return fits;
}

template <size_t N> inline bool copy_text(char (&dst)[N], const char *src)
{
    return copy_text(dst, N, src);
}
