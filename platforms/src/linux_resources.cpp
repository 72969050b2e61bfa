// The program's embedded data: the gzip-compressed font blob (the "font" resource, made by
// tools/fontbake) and the five PNG window icons (made by tools/icons), pulled into read-only
// data with .incbin from assets/. The assembler finds them through the source root on the
// include path. The build does not track these files: touch this file after regenerating one.
#include "platforms/src/linux_x11.h"

// Emits symbol_begin / symbol_end around the embedded file.
#define LINUX_EMBED(symbol, path)                                                                     \
    __asm__(".section .rodata\n.balign 16\n.global " #symbol "_begin\n" #symbol "_begin:\n.incbin \"" path \
            "\"\n.global " #symbol "_end\n" #symbol "_end:\n.byte 0\n.previous\n")
LINUX_EMBED(linux_font, "assets/font.gz");

LINUX_EMBED(linux_icon16, "assets/icons/kr2-corvane-16.png");
LINUX_EMBED(linux_icon32, "assets/icons/kr2-corvane-32.png");
LINUX_EMBED(linux_icon64, "assets/icons/kr2-corvane-64.png");
LINUX_EMBED(linux_icon128, "assets/icons/kr2-corvane-128.png");
LINUX_EMBED(linux_icon256, "assets/icons/kr2-corvane-256.png");

extern "C" const u8 linux_font_begin[], linux_font_end[];
extern "C" const u8 linux_icon16_begin[], linux_icon16_end[];
extern "C" const u8 linux_icon32_begin[], linux_icon32_end[];
extern "C" const u8 linux_icon64_begin[], linux_icon64_end[];
extern "C" const u8 linux_icon128_begin[], linux_icon128_end[];
extern "C" const u8 linux_icon256_begin[], linux_icon256_end[];

PlatformResource g_linuxResources[1] = {
    {4, "font", (u64)(linux_font_end - linux_font_begin), linux_font_begin},
};

#define ICON(side, name) {side, side * side * 4, (u64)(name##_end - name##_begin), name##_begin}
const IconSource g_linuxIcons[5] = {
    ICON(16, linux_icon16), ICON(32, linux_icon32), ICON(64, linux_icon64),
    ICON(128, linux_icon128), ICON(256, linux_icon256),
};
#undef ICON
