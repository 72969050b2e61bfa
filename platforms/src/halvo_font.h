// The program's one font: a signed-distance-field atlas with its code point map, glyph
// records and pair kerning, shipped as a gzip-compressed "haff" blob (the "font" resource,
// made by tools/fontbake). Loading unpacks and checks the blob, queues the atlas for upload
// and derives sized references; text is measured and drawn by one routine that decodes UTF-8,
// maps code points to glyphs, applies pair kerning and emits one textured quad per glyph.
//
// Limits: no shaping beyond pair kerning and canonical composition, left-to-right only; code
// points the font has no shaped glyph for draw as the fallback glyph. The blob stays in memory
// as one block and its tables are read in place.
//
// Sections (grep for the tag):
//   @format     blob header and glyph record
//   @types      Font, FontReference, load results
//   @api        loading, references, lookup, text, glyph quads, the GUI's hooks
#pragma once

#include "platforms/src/halvo_platform.h"
#include "platforms/src/haui.h"
#include "platforms/src/simple_renderer.h"

// ---------------------------------------------------------------- @format

#define FONT_BLOB_HEADER_SIZE 44u
#define FONT_GLYPH_RECORD_SIZE 52u
#define FONT_DESIGN_PIXEL_SIZE 64.0f   // the pixel size the distance field was made for
#define FONT_UNITS_PER_DESIGN_PIXEL 64.0f  // font units are 1/64 pixel at that size
#define FONT_ICON_BASE 0xE000u         // icon glyph of id n: code point FONT_ICON_BASE + n
#define FONT_REFERENCE_COUNT 3u
// gzip members announcing more than this are refused before anything is allocated.
#define FONT_MAX_BLOB_SIZE MEGABYTES(256)

// One glyph record as stored in the blob (52 bytes, little-endian).
struct FontGlyph {
    f32 quadLeft;    // relative to the pen, design pixels
    f32 quadTop;     // above the baseline, design pixels
    f32 quadRight;
    f32 quadY1;      // the quad is quadY1 - quadTop high
    f32 uv[4];       // texture coordinates: left, top, right, bottom
    i32 inkLeft;     // ink left bearing, font units
    i32 inkTop;      // ink top above the baseline, font units
    i32 inkWidth;
    i32 inkHeight;
    i32 advance;     // font units; 0: the font has no shape for this glyph
};
static_assert(sizeof(FontGlyph) == FONT_GLYPH_RECORD_SIZE && offsetof(FontGlyph, inkLeft) == 32 &&
                  offsetof(FontGlyph, advance) == 48,
              "glyph record layout");

// ---------------------------------------------------------------- @types

enum FontLoadResult : u32 {
    FontLoad_Ok = 0,
    FontLoad_Compression = 1,       // bad gzip member, short data, inflate failure, CRC or size mismatch
    FontLoad_TextureTooSmall = 2,   // shorter than the 44-byte header
    FontLoad_FileInvalid = 3,       // size field, magic, or counts that do not match the size
    FontLoad_OutOfTextureOps = 4,   // texture queue full or transfer memory short
    FontLoad_PixelSize = 5,         // never produced by this loader
    FontLoad_PackingRange = 6,      // never produced by this loader
    FontLoad_Skipped = 7,           // the font already has its texture; nothing was done
};

struct Font {
    MemoryArena arena;              // holds the inflated blob and nothing else
    RenderTexture fontTexture;      // kind bit 31, width and height S; handle 0 until loaded
    u32 textureIndex;               // kept across reloads once taken from the queue
    f32 unitScale;                  // 1 / font units per pixel-em
    u32 fallbackCodepoint;          // U+FFFD when the font has it, else '?'
    u32 textureSize;                // S
    u32 mapCount;                   // M
    u32 glyphCount;                 // G
    u32 mappedGlyphCount;
    const u8* map;                  // M little-endian u16 glyph indices
    const u8* glyphs;               // G records of FONT_GLYPH_RECORD_SIZE bytes
    const u8* kerning;              // G x G little-endian i32, [left * G + right]
    i32 ascent;                     // font units
    i32 descent;                    // negative below the baseline
    i32 lineHeight;
};

// A font at one pixel size; what the GUI's text commands carry.
struct FontReference {
    Font* font;
    f32 pixelSize;
    f32 scale;          // pixels per font unit
    f32 quadScale;      // pixels per design pixel
    f32 extraAdvance;   // added after every glyph; always 0
    f32 ascent;         // pixels
    f32 descent;        // pixels, negative
    f32 lineGap;        // unrounded line height minus (ascent - descent)
    f32 lineHeight;     // whole pixels, rounded up
};

// The application's font: the blob and its three sizes (16, 22 and 12 pixels, times the
// display and UI scale).
struct FontSet {
    Font font;
    FontReference references[FONT_REFERENCE_COUNT];  // normal, large, small
    f32 scale;                                       // the product the references were made for
};

extern const f32 g_fontReferencePixelSizes[FONT_REFERENCE_COUNT];
// The GUI's log group, found or added when the font loads (0, GLOBAL, before).
extern u32 g_logHauiId;

// ---------------------------------------------------------------- @api

// The reason text of a load result ("file compression", "texture too small", ...).
String font_load_result_text(u32 result);

// Unpacks (when the data starts with the gzip magic) and checks the blob, fills the font and
// queues its texture. FontLoad_Skipped when the font already has a texture handle. On failure
// the font keeps no blob and no texture handle; its texture index is kept for the next try.
u32 font_load_blob(Font* font, String data, TextureQueue* queue);

// Loads set->font from the resource data if it has no texture yet; a failure is shown with
// messageBox as the fatal "Could not load font blob: %S." and false is returned. Then the
// references are brought to scale and the "Haui" log group is found or added. The GUI's own
// set-up (haui_setup, or haui_rescale on a scale change) is the caller's next step.
bool font_load(FontSet* set, String data, TextureQueue* queue, f32 scale, PlatformMessageBoxFormatted messageBox);

// Metrics of a reference at pixelSize over font.
void font_reference_init(FontReference* reference, Font* font, f32 pixelSize);
// Remakes the three references when scale (display scale x UI scale) differs from the one they
// were made for; true when they changed.
bool font_set_scale(FontSet* set, f32 scale);

// Glyph drawn for a code point: the map's entry when it names a glyph with a shape; the
// fallback's entry for everything else (beyond the map, glyph 0, not below the glyph count, zero
// advance, the bidirectional controls), so every missing character has the same look. 0 for a
// font without glyphs.
u32 font_glyph_index(Font* font, u32 codepoint);
// A copy of glyph record index (all zero when index is not below the glyph count).
FontGlyph font_glyph(Font* font, u32 index);
// Pair kerning in font units; 0 outside the table.
i32 font_kerning(Font* font, u32 left, u32 right);

// Measures (group may be null) or draws UTF-8 text from origin. Each character is composed with
// the marks that follow it where Unicode composes them; a mark left over takes no advance and is
// drawn only when the font has it; zero-width format characters are skipped; kerning is between
// the glyphs drawn. Returns the ink rectangle when
// measuring (all zero for text without glyphs); drawing returns the empty rectangle
// {max, max, -max, -max}. Malformed bytes draw the fallback glyph and are logged as warnings.
// Fits HauiTextFunction.
HauiRect font_text(RenderGroup* group, FontReference* reference, String text, b32 measureOnly, V2 origin, f32 depth,
                   V4 colour, V2 xAxis, V2 yAxis);
// Ink rectangle of horizontal text measured from (0, 0).
HauiRect font_text_bounds(FontReference* reference, String text);
// Width and height of that rectangle (0, 0 for empty text).
V2 font_measure_text(FontReference* reference, String text);
// Draws horizontal text with its top line at origin.
void font_draw_text(RenderGroup* group, FontReference* reference, String text, V2 origin, f32 depth, V4 colour);
// Line height in whole pixels. Fits HauiLineHeightFunction.
f32 font_line_height(FontReference* reference);

// One glyph's quad at pen (on the baseline) with quadScale pixels per design pixel along the
// axes; drops the group's entry first when its text smoothing differs from quadScale. False
// when the glyph has no quad or the buffer had no room.
bool font_glyph_quad_scaled(RenderGroup* group, Font* font, const FontGlyph* glyph, f32 quadScale, V2 pen, f32 depth,
                            u32 colour, V2 xAxis, V2 yAxis);
// The same at the reference's quad scale.
bool font_glyph_quad(RenderGroup* group, FontReference* reference, const FontGlyph* glyph, V2 pen, f32 depth,
                     u32 colour, V2 xAxis, V2 yAxis);

// Draws the icon glyph of codepoint (FONT_ICON_BASE + icon id) centred in rect, as large as
// fits; false when the font has no glyph for it. Fits HauiIconGlyphFunction.
b32 font_icon_glyph(RenderGroup* group, FontReference* reference, u32 codepoint, HauiRect rect, f32 depth, V4 colour);

// The three hooks above as the GUI takes them.
HauiFontFunctions font_haui_functions(void);
