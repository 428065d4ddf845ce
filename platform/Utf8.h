#pragma once

namespace platform {

// The length of the well-formed UTF-8 sequence at `p` (before `end`), its
// character in `*code`; 0 when the bytes there are no such sequence (an
// overlong form, a surrogate, past U+10FFFF, or cut short by `end`).
inline int decodeUtf8(const unsigned char *p, const unsigned char *end, char32_t *code)
{
    const unsigned char c = *p;
    int more = 0;
    char32_t value = 0;
    if (c < 0x80) {
        *code = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        more = 1;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        more = 2;
        value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        more = 3;
        value = c & 0x07;
    } else {
        return 0;
    }
    if (end - p <= more)
        return 0;
    for (int i = 1; i <= more; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[more] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code = value;
    return more + 1;
}

} // namespace platform
