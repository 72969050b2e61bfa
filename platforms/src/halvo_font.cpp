// Font loading, glyph lookup, text measuring and drawing. See halvo_font.h for the model.
//
// Sections (grep for the tag):
//   @gzip       the gzip member (RFC 1952) unpacked into the font's arena, or taken unpacked ahead
//   @load       blob checks, texture upload, references
//   @lookup     map, glyph records and kerning read in place
//   @unicode    composition of decomposed names, marks, invisible format characters
//   @text       the one routine that measures or draws text, glyph quads, icons
#include "platforms/src/halvo_font.h"

#include <float.h>
#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tarnel/src/halvo_gzip.h"
#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_png.h"

const f32 g_fontReferencePixelSizes[FONT_REFERENCE_COUNT] = {16.0f, 22.0f, 12.0f};
u32 g_logHauiId;

// Reads stay byte-wise: the blob's sections need not be aligned for their types.
static u16 read_u16(const u8* p) { return (u16)(p[0] | p[1] << 8); }
static u32 read_u32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static u64 read_u64(const u8* p) { return (u64)read_u32(p) | (u64)read_u32(p + 4) << 32; }

String font_load_result_text(u32 result) {
    static const String texts[] = {
        STR("ok"),          STR("file compression"), STR("texture too small"), STR("file invalid"),
        STR("out of texture ops"), STR("pixel size unusable"), STR("packing range"),
    };
    if (result < ARRAY_COUNT(texts)) return texts[result];
    return STR("unknown");
}

// ---------------------------------------------------------------- @gzip

// The blob inflated into the font's arena, or the one the platform had unpacked ahead on
// another core (handed over once; its pages are private and anonymous as well).
static bool gzip_unpack_font(MemoryArena* arena, String data, String* result) {
    if (gzip_take_ahead(data, result)) return true;
    return gzip_unpack(arena, data, FONT_MAX_BLOB_SIZE, "Font data", result);
}

// ---------------------------------------------------------------- @load

// Checks the header against the blob's size and fills the font's fields; the map entries must
// all lie below the mapped glyph count, which must not pass the glyph count.
static u32 font_read_blob(Font* font, String blob) {
    if (blob.size < FONT_BLOB_HEADER_SIZE) return FontLoad_TextureTooSmall;
    const u8* p = blob.data;
    if (read_u64(p) != blob.size || memcmp(p + 8, "haff", 4) != 0) return FontLoad_FileInvalid;
    u32 S = read_u32(p + 12);
    f32 unitScale;
    memcpy(&unitScale, p + 16, 4);
    u32 M = read_u32(p + 20), G = read_u32(p + 24), mapped = read_u32(p + 28);
    // Bounds first, so the size sum below cannot wrap: S fits a texture handle, G fits u16
    // map entries, and the map reaches '?' (the fallback of last resort).
    if (S == 0 || S > U16_MAX || G == 0 || G > 0x10000 || M <= '?' || mapped > G) return FontLoad_FileInvalid;
    u64 expected = FONT_BLOB_HEADER_SIZE + (u64)S * S + 2ull * M + (u64)FONT_GLYPH_RECORD_SIZE * G + 4ull * G * G;
    if (expected != blob.size) return FontLoad_FileInvalid;
    const u8* map = p + FONT_BLOB_HEADER_SIZE + (u64)S * S;
    for (u32 c = 0; c < M; ++c)
        if (read_u16(map + 2 * c) >= mapped) return FontLoad_FileInvalid;

    font->textureSize = S;
    font->unitScale = unitScale;
    font->mapCount = M;
    font->glyphCount = G;
    font->mappedGlyphCount = mapped;
    font->ascent = (i32)read_u32(p + 32);
    font->descent = (i32)read_u32(p + 36);
    font->lineHeight = (i32)read_u32(p + 40);
    font->map = map;
    font->glyphs = map + 2ull * M;
    font->kerning = font->glyphs + (u64)FONT_GLYPH_RECORD_SIZE * G;
    font->fallbackCodepoint = (M > 0xFFFD && read_u16(map + 2 * 0xFFFD) != 0) ? 0xFFFD : '?';
    return FontLoad_Ok;
}

// Memory the inflated blob need not keep resident, given back with MADV_DONTNEED on its whole
// pages (a page it shares with a neighbour stays). Only for a blob inflated into the font's
// own arena, whose pages are private and anonymous: an uncompressed blob is the program's data.
//  - The texture, once copied into the upload queue: the map, the glyph records and the
//    kerning are read in place, the texture bytes never again (their pages would read as zeros).
//  - Pages of the kerning table that hold only zeros, which are most of them (few pairs are
//    kerned): a released page reads as zeros again, so the table's content does not change.
static u64 font_page_size(void) { return (u64)sysconf(_SC_PAGESIZE); }

static void font_release_pages(const u8* from, u64 size) {
    u64 page = font_page_size();
    u64 start = ((u64)from + page - 1) & ~(page - 1);
    u64 end = ((u64)from + size) & ~(page - 1);
    if (end > start) madvise((void*)start, end - start, MADV_DONTNEED);
}

static bool font_page_is_zero(const u8* page, u64 size) {
    u64 any = 0;
    for (u64 i = 0; i < size; i += 8) {
        u64 word;
        memcpy(&word, page + i, 8);
        any |= word;
    }
    return any == 0;
}

static void font_release_zero_pages(const u8* from, u64 size) {
    u64 page = font_page_size();
    u64 start = ((u64)from + page - 1) & ~(page - 1);
    u64 end = ((u64)from + size) & ~(page - 1);
    u64 runStart = start;  // the current run of zero pages is [runStart, at)
    for (u64 at = start; at < end; at += page) {
        if (!font_page_is_zero((const u8*)at, page)) {
            if (at > runStart) madvise((void*)runStart, at - runStart, MADV_DONTNEED);
            runStart = at + page;
        }
    }
    if (end > runStart) madvise((void*)runStart, end - runStart, MADV_DONTNEED);
}

static void font_forget_blob(Font* font) {
    if (font->arena.currentBlock) arena_clear(&font->arena);
    MemoryArena arena = font->arena;
    u32 textureIndex = font->textureIndex;
    memset(font, 0, sizeof(*font));
    font->arena = arena;
    font->textureIndex = textureIndex;
}

u32 font_load_blob(Font* font, String data, TextureQueue* queue) {
    if (font->fontTexture.handle) return FontLoad_Skipped;
    font_forget_blob(font);
    if (!font->textureIndex) font->textureIndex = take_texture_index(queue);

    String blob = data;
    bool inflated = gzip_is_member(data);
    if (inflated && !gzip_unpack_font(&font->arena, data, &blob)) return FontLoad_Compression;
    u32 result = font_read_blob(font, blob);
    if (result == FontLoad_Ok) {
        u32 S = font->textureSize;
        u64 handle = render_texture_handle((font->textureIndex & RenderTexture_IndexMask) | RenderTexture_SingleChannel,
                                           (i32)S, (i32)S);
        TextureOp* op = (u64)S * S <= U32_MAX ? reserve_texture_op(queue, handle, S * S) : 0;
        if (op) {
            memcpy(op->data, blob.data + FONT_BLOB_HEADER_SIZE, (u64)S * S);
            op->state = TextureOp_Ready;
            if (inflated) {
                font_release_pages(blob.data + FONT_BLOB_HEADER_SIZE, (u64)S * S);
                u64 kerningSize = 4ull * font->glyphCount * font->glyphCount;
                font_release_zero_pages(font->kerning, kerningSize);
            }
            font->fontTexture.handle = handle;
        } else {
            result = FontLoad_OutOfTextureOps;
        }
    }
    if (result != FontLoad_Ok) font_forget_blob(font);
    return result;
}

void font_reference_init(FontReference* reference, Font* font, f32 pixelSize) {
    f32 scale = pixelSize * font->unitScale;
    f32 lineHeight = (f32)font->lineHeight * scale;
    reference->font = font;
    reference->pixelSize = pixelSize;
    reference->scale = scale;
    reference->quadScale = scale * FONT_DESIGN_PIXEL_SIZE;
    reference->extraAdvance = 0.0f;
    reference->ascent = (f32)font->ascent * scale;
    reference->descent = (f32)font->descent * scale;
    reference->lineGap = lineHeight - (reference->ascent - reference->descent);
    reference->lineHeight = ceilf(lineHeight);
}

bool font_set_scale(FontSet* set, f32 scale) {
    if (set->scale == scale && set->references[0].font) return false;
    for (u32 i = 0; i < FONT_REFERENCE_COUNT; ++i)
        font_reference_init(&set->references[i], &set->font, g_fontReferencePixelSizes[i] * scale);
    set->scale = scale;
    return true;
}

bool font_load(FontSet* set, String data, TextureQueue* queue, f32 scale, PlatformMessageBoxFormatted messageBox) {
    u32 result = font_load_blob(&set->font, data, queue);
    if (result != FontLoad_Ok && result != FontLoad_Skipped) {
        if (messageBox) messageBox(MessageBoxKind_Fatal, "Could not load font blob: %S.", font_load_result_text(result));
        return false;
    }
    if (result == FontLoad_Ok) set->scale = 0.0f;  // new metrics: remake the references
    font_set_scale(set, scale);
    g_logHauiId = log_find_or_add_group(g_log, STR("Haui"), 0, 0xFFFFFFFFu);
    return true;
}

// ---------------------------------------------------------------- @lookup

static u32 font_map_entry(Font* font, u32 codepoint) { return read_u16(font->map + 2ull * codepoint); }

static i32 font_glyph_advance(Font* font, u32 index) {
    return (i32)read_u32(font->glyphs + (u64)index * FONT_GLYPH_RECORD_SIZE + offsetof(FontGlyph, advance));
}

// The map entry of a code point when it names a glyph with a shape; 0 otherwise (glyph 0 is
// the font's own box for characters it lacks, which is not the look the program gives them).
static u32 font_shaped_entry(Font* font, u32 codepoint) {
    if (codepoint >= font->mapCount) return 0;
    u32 index = font_map_entry(font, codepoint);
    if (index == 0 || index >= font->glyphCount || font_glyph_advance(font, index) == 0) return 0;
    return index;
}

// Embedding, override and isolate controls and the direction marks. Text is drawn left to
// right as stored, so they would change nothing on screen; shown as the fallback they tell that
// a name carries them (another program may show the same name reordered).
static bool font_is_bidi_control(u32 c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

u32 font_glyph_index(Font* font, u32 codepoint) {
    if (!font || !font->glyphCount) return 0;
    u32 index = font_is_bidi_control(codepoint) ? 0 : font_shaped_entry(font, codepoint);
    if (index == 0) index = font->fallbackCodepoint < font->mapCount ? font_map_entry(font, font->fallbackCodepoint) : 0;
    return index < font->glyphCount ? index : 0;
}

// ---------------------------------------------------------------- @unicode
// Names arrive in any normalisation form (macOS writes them decomposed): a base letter and the
// marks that follow it are composed where Unicode composes them, so "e" + U+0301 draws the
// font's "é"; a mark left over takes no advance.

#include "platforms/src/halvo_font_unicode.inc"

#define HANGUL_S_BASE 0xAC00u
#define HANGUL_L_BASE 0x1100u
#define HANGUL_V_BASE 0x1161u
#define HANGUL_T_BASE 0x11A7u
#define HANGUL_L_COUNT 19u
#define HANGUL_V_COUNT 21u
#define HANGUL_T_COUNT 28u
#define HANGUL_S_COUNT (HANGUL_L_COUNT * HANGUL_V_COUNT * HANGUL_T_COUNT)

// The canonical composition of a pair (Hangul included); 0 when the pair does not compose.
static u32 font_compose(u32 first, u32 second) {
    // Hangul by rule: leading + vowel jamo, then that syllable + trailing jamo.
    if (first - HANGUL_L_BASE < HANGUL_L_COUNT && second - HANGUL_V_BASE < HANGUL_V_COUNT) {
        return HANGUL_S_BASE + ((first - HANGUL_L_BASE) * HANGUL_V_COUNT + (second - HANGUL_V_BASE)) * HANGUL_T_COUNT;
    }
    if (first - HANGUL_S_BASE < HANGUL_S_COUNT && (first - HANGUL_S_BASE) % HANGUL_T_COUNT == 0 &&
        second - HANGUL_T_BASE - 1 < HANGUL_T_COUNT - 1) {
        return first + (second - HANGUL_T_BASE);
    }
    u32 lo = 0, hi = ARRAY_COUNT(FONT_COMPOSITIONS);
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        const u32* pair = FONT_COMPOSITIONS[mid];
        if (pair[0] < first || (pair[0] == first && pair[1] < second)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < ARRAY_COUNT(FONT_COMPOSITIONS) && FONT_COMPOSITIONS[lo][0] == first && FONT_COMPOSITIONS[lo][1] == second)
        return FONT_COMPOSITIONS[lo][2];
    return 0;
}

// Non-spacing and enclosing marks.
static bool font_is_combining_mark(u32 c) {
    u32 lo = 0, hi = ARRAY_COUNT(FONT_COMBINING_RANGES);
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (FONT_COMBINING_RANGES[mid][1] < c) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < ARRAY_COUNT(FONT_COMBINING_RANGES) && FONT_COMBINING_RANGES[lo][0] <= c;
}

// Zero-width spaces and joiners, the word joiner and invisible operators, the byte order mark,
// the deprecated format controls and the tag characters: not drawn at all.
static bool font_is_invisible(u32 c) {
    return (c >= 0x200B && c <= 0x200D) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x206A && c <= 0x206F) ||
           c == 0xFEFF || c == 0x180E || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

FontGlyph font_glyph(Font* font, u32 index) {
    FontGlyph glyph = {};
    if (font && index < font->glyphCount)
        memcpy(&glyph, font->glyphs + (u64)index * FONT_GLYPH_RECORD_SIZE, FONT_GLYPH_RECORD_SIZE);
    return glyph;
}

i32 font_kerning(Font* font, u32 left, u32 right) {
    if (!font || left >= font->glyphCount || right >= font->glyphCount) return 0;
    return (i32)read_u32(font->kerning + 4 * ((u64)left * font->glyphCount + right));
}

// ---------------------------------------------------------------- @text

bool font_glyph_quad_scaled(RenderGroup* group, Font* font, const FontGlyph* glyph, f32 quadScale, V2 pen, f32 depth,
                            u32 colour, V2 xAxis, V2 yAxis) {
    if (!group || !font || glyph->quadRight <= glyph->quadLeft || glyph->quadY1 <= glyph->quadTop) return false;
    // One entry holds glyphs of one size: the backend sets its edge smoothing per entry.
    if (group->textSmoothing != quadScale) {
        group->textSmoothing = quadScale;
        render_drop_entry(group);
    }
    f32 width = (glyph->quadRight - glyph->quadLeft) * quadScale;
    f32 height = (glyph->quadY1 - glyph->quadTop) * quadScale;
    V2 corner0 = pen + xAxis * (glyph->quadLeft * quadScale) - yAxis * (glyph->quadTop * quadScale);
    V2 corner1 = corner0 + xAxis * width;
    V2 corner2 = corner1 + yAxis * height;
    V2 corner3 = corner0 + yAxis * height;
    V4 uv = {glyph->uv[0], glyph->uv[1], glyph->uv[2], glyph->uv[3]};
    return render_glyph_quad(group, font->fontTexture.handle, corner0, corner1, corner2, corner3, depth, uv, colour);
}

bool font_glyph_quad(RenderGroup* group, FontReference* reference, const FontGlyph* glyph, V2 pen, f32 depth,
                     u32 colour, V2 xAxis, V2 yAxis) {
    return font_glyph_quad_scaled(group, reference->font, glyph, reference->quadScale, pen, depth, colour, xAxis,
                                  yAxis);
}

// Texts whose malformed bytes were reported already (FNV-1a hashes, oldest replaced first). A
// text on screen is drawn and measured every frame; its bad bytes are worth one warning, not
// one per frame (a folder of such names would otherwise fill a log file in minutes).
#define FONT_REPORTED_TEXTS 1024
static u64 g_reportedTexts[FONT_REPORTED_TEXTS];
static u32 g_reportedTextCount;

// True the first time a text is seen here; afterwards false.
static bool font_first_report(String text) {
    u64 hash = 0xCBF29CE484222325ull;
    for (u32 i = 0; i < text.size; ++i) hash = (hash ^ text.data[i]) * 0x100000001B3ull;
    u32 stored = g_reportedTextCount < FONT_REPORTED_TEXTS ? g_reportedTextCount : FONT_REPORTED_TEXTS;
    for (u32 i = 0; i < stored; ++i) {
        if (g_reportedTexts[i] == hash) return false;
    }
    g_reportedTexts[g_reportedTextCount++ % FONT_REPORTED_TEXTS] = hash;
    if (g_reportedTextCount == 2 * FONT_REPORTED_TEXTS) g_reportedTextCount = FONT_REPORTED_TEXTS;
    return true;
}

static HauiRect rect_union(HauiRect r, V2 min, V2 max) {
    return HauiRect{fminf(r.x0, min.x), fminf(r.y0, min.y), fmaxf(r.x1, max.x), fmaxf(r.y1, max.y)};
}

// Measures (into *bounds) or draws one glyph with its pen on the baseline.
static void font_place_glyph(RenderGroup* group, FontReference* reference, const FontGlyph* glyph, b32 measureOnly,
                             V2 pen, f32 depth, u32 packedColour, V2 xAxis, V2 yAxis, HauiRect* bounds) {
    f32 scale = reference->scale;
    if (measureOnly) {
        V2 min = pen + xAxis * ((f32)glyph->inkLeft * scale) - yAxis * ((f32)glyph->inkTop * scale);
        V2 across = xAxis * ((f32)glyph->inkWidth * scale), down = yAxis * ((f32)glyph->inkHeight * scale);
        V2 extent = {fmaxf(across.x, down.x), fmaxf(across.y, down.y)};
        *bounds = rect_union(*bounds, min, min + extent);
    } else {
        font_glyph_quad(group, reference, glyph, pen, depth, packedColour, xAxis, yAxis);
    }
}

HauiRect font_text(RenderGroup* group, FontReference* reference, String text, b32 measureOnly, V2 origin, f32 depth,
                   V4 colour, V2 xAxis, V2 yAxis) {
    const HauiRect zero = {0.0f, 0.0f, 0.0f, 0.0f};
    Font* font = reference ? reference->font : 0;
    if (text.size == 0 || !font || !font->glyphCount) return zero;

    f32 scale = reference->scale;
    V2 lineStart = origin + yAxis * (reference->ascent + 0.5f * reference->lineGap);
    // Whole pixels across the baseline keep every glyph of a line sampled the same way.
    if (xAxis.y == 0.0f && yAxis.x == 0.0f) {
        lineStart.y = floorf(lineStart.y);
    } else if (xAxis.x == 0.0f) {
        lineStart.x = floorf(lineStart.x);
    }
    V2 pen = lineStart;
    HauiRect bounds = {FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
    b32 measured = 0;
    u32 packedColour = measureOnly ? 0 : render_pack_colour(colour);
    u32 left = U32_MAX;  // the glyph drawn last on this line (kerning neighbour); none at its start
    u32 report = 2;      // whether this text's malformed bytes are logged: 2 not known yet

    for (u32 at = 0; at < text.size;) {
        Utf8Decoded decoded = utf8_decode(text.data + at, text.size - at);
        u32 codepoint = decoded.codepoint;
        if (decoded.length == 0) {
            // A bad byte (a file name from disk, say) shows as the fallback glyph; it is
            // reported the first time its text is drawn or measured.
            if (report == 2) report = font_first_report(text);
            if (report) LOG_WARNING(g_logHauiId, "Malformed UTF-8 codepoint '%#02X'.", text.data[at]);
            codepoint = font->fallbackCodepoint;
            at += 1;
        } else {
            at += decoded.length;
            for (;;) {  // the marks (or jamo) that compose with it
                Utf8Decoded next = utf8_decode(text.data + at, text.size - at);
                u32 composed = next.length ? font_compose(codepoint, next.codepoint) : 0;
                if (!composed) break;
                codepoint = composed;
                at += next.length;
            }
        }
        if (codepoint == '\n') {
            lineStart = lineStart + yAxis * reference->lineHeight;
            pen = lineStart;
            left = U32_MAX;
            continue;
        }
        if (font_is_invisible(codepoint)) continue;

        if (font_is_combining_mark(codepoint) && left != U32_MAX) {
            // A mark that stayed apart takes no advance and sits over the glyph before it, as the
            // font draws it; one the font lacks adds nothing to the look of that glyph.
            u32 mark = codepoint < font->mapCount ? font_map_entry(font, codepoint) : 0;
            FontGlyph glyph = font_glyph(font, mark);
            if (mark != 0 && glyph.inkWidth > 0) {
                font_place_glyph(group, reference, &glyph, measureOnly, pen, depth, packedColour, xAxis, yAxis, &bounds);
                measured = measured || measureOnly;
            }
            continue;
        }

        // Anything the font cannot show, a mark with nothing to sit on included, is the fallback.
        u32 index = font_glyph_index(font, codepoint);
        FontGlyph glyph = font_glyph(font, index);
        if (left != U32_MAX) {
            pen = pen + xAxis * ((f32)font_kerning(font, left, index) * scale);
        } else {
            pen = pen - xAxis * ((f32)glyph.inkLeft * scale);  // ink starts at the origin
        }
        font_place_glyph(group, reference, &glyph, measureOnly, pen, depth, packedColour, xAxis, yAxis, &bounds);
        measured = measured || measureOnly;
        pen = pen + xAxis * ((f32)glyph.advance * scale + reference->extraAdvance);
        left = index;
    }
    return (measureOnly && !measured) ? zero : bounds;
}

HauiRect font_text_bounds(FontReference* reference, String text) {
    return font_text(0, reference, text, 1, V2{0.0f, 0.0f}, 0.0f, V4{0, 0, 0, 0}, V2{1.0f, 0.0f}, V2{0.0f, 1.0f});
}

V2 font_measure_text(FontReference* reference, String text) {
    HauiRect r = font_text_bounds(reference, text);
    return V2{r.x1 - r.x0, r.y1 - r.y0};
}

void font_draw_text(RenderGroup* group, FontReference* reference, String text, V2 origin, f32 depth, V4 colour) {
    font_text(group, reference, text, 0, origin, depth, colour, V2{1.0f, 0.0f}, V2{0.0f, 1.0f});
}

f32 font_line_height(FontReference* reference) { return reference && reference->font ? reference->lineHeight : 0.0f; }

b32 font_icon_glyph(RenderGroup* group, FontReference* reference, u32 codepoint, HauiRect rect, f32 depth, V4 colour) {
    Font* font = reference ? reference->font : 0;
    if (!group || !font || !font->glyphCount || codepoint >= font->mapCount) return 0;
    u32 index = font_map_entry(font, codepoint);
    if (index == 0 || index >= font->glyphCount) return 0;
    FontGlyph glyph = font_glyph(font, index);
    if (glyph.advance == 0 || glyph.inkWidth <= 0 || glyph.inkHeight <= 0) return 0;

    // Fit the ink box into rect, centred, at whatever scale that takes.
    const f32 unit = 1.0f / FONT_UNITS_PER_DESIGN_PIXEL;  // design pixels per font unit
    f32 inkWidth = (f32)glyph.inkWidth * unit, inkHeight = (f32)glyph.inkHeight * unit;
    f32 quadScale = fminf((rect.x1 - rect.x0) / inkWidth, (rect.y1 - rect.y0) / inkHeight);
    if (quadScale <= 0.0f) return 1;
    f32 cx = 0.5f * (rect.x0 + rect.x1), cy = 0.5f * (rect.y0 + rect.y1);
    V2 pen = {cx - ((f32)glyph.inkLeft * unit + 0.5f * inkWidth) * quadScale,
              cy + ((f32)glyph.inkTop * unit - 0.5f * inkHeight) * quadScale};
    font_glyph_quad_scaled(group, font, &glyph, quadScale, pen, depth, render_pack_colour(colour), V2{1.0f, 0.0f},
                           V2{0.0f, 1.0f});
    return 1;
}

HauiFontFunctions font_haui_functions(void) {
    HauiFontFunctions functions = {font_text, font_line_height, font_icon_glyph};
    return functions;
}
