// fontbake: builds the program's font blob ("haff") from a TrueType font and writes it
// gzip-compressed (RFC 1952), e.g. assets/font.gz, the "font" resource the program embeds.
//
//   fontbake FONT.ttf OUTPUT.gz [--raw OUTPUT.haff]
//
// The blob holds a 1040 x 1040 single-channel signed distance field atlas (FreeType's SDF
// renderer at FIELD_PIXELS per em, spread FONTBAKE_SPREAD design pixels), the code point map for
// U+0000 ... U+FFFD, one 52-byte record per glyph and the G x G table of the font's pair kerning
// (GPOS or kern, read by shaping each pair with HarfBuzz with kerning as the only optional
// feature). Glyph 0 is the font's .notdef box. The GUI's icons are drawn as distance fields of
// our own at U+E000 + icon id. Glyphs are taken in priority order (icons, the required Latin
// and punctuation ranges, then further scripts and symbols) and as many as the atlas holds are
// kept; the required ones must fit. Output is deterministic (gzip time stamp 0).
//
// Every size and metric in the blob is in units of the 64-pixel design size; only the field
// itself is sampled more coarsely (half the design size). Text is drawn at 12 to 44 pixels,
// where a 32-texel em still holds the outline's shape, and the atlas, the inflate, the CRC and
// the upload are a quarter of what a 64-texel field costs at start-up.
//
// Limits: no shaping beyond pairs (no ligatures, no mark positioning), so zero-advance marks
// outside the required ranges are left out; left-to-right scripts only.
//
// Blob layout, all little-endian: u64 total size, "haff", u32 S, f32 unit scale, u32 M, u32 G,
// u32 mapped glyph count, i32 ascent, descent, line height (font units = 1/64 pixel at the
// design size), S*S texture bytes, M u16 map entries, G 52-byte glyph records, G*G i32 kerning.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_MODULE_H
#include FT_OUTLINE_H

#include <hb.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- @settings

const uint32_t ATLAS_SIZE = 1040;  // just over 1024, so the atlas still holds the Cyrillic block whole
const int DESIGN_PIXELS = 64;        // the size the blob's metrics and quads are given at
const int FIELD_PIXELS = 32;         // texels per em of the distance field
const float FIELD_TO_DESIGN = (float)DESIGN_PIXELS / FIELD_PIXELS;
const int UNITS_PER_PIXEL = 64;      // font units are 1/64 design pixel (26.6 fixed point)
const int UNITS_PER_EM = DESIGN_PIXELS * UNITS_PER_PIXEL;
const int FONTBAKE_SPREAD = 8;       // distance range each side of the outline, design pixels
const int FIELD_SPREAD = FONTBAKE_SPREAD * FIELD_PIXELS / DESIGN_PIXELS;  // the same, in texels
const uint32_t MAP_COUNT = 65534;    // code points 0 ... U+FFFD
const uint32_t ICON_BASE = 0xE000;
const float ICON_BOX = 48.0f;        // icons are drawn in a square of this many design pixels

struct Range {
    uint32_t first, last;
};

// Must all fit; the build fails otherwise.
const Range REQUIRED_RANGES[] = {
    {0x0020, 0x007E},  // Basic Latin
    {0x00A0, 0x00FF},  // Latin-1 Supplement
    {0x0100, 0x017F},  // Latin Extended-A
    {0x2000, 0x206F},  // General Punctuation
    {0x20AC, 0x20AC},  // euro sign
    {0xFFFD, 0xFFFD},  // replacement character
};

// Taken in this order while the atlas has room.
const Range OPTIONAL_RANGES[] = {
    {0x0180, 0x024F},  // Latin Extended-B
    {0x1E00, 0x1EFF},  // Latin Extended Additional
    {0x20A0, 0x20CF},  // currency symbols
    {0x0370, 0x03FF},  // Greek
    {0x0400, 0x04FF},  // Cyrillic
    {0x2100, 0x214F},  // letterlike symbols
    {0x2150, 0x218F},  // number forms
    {0x2190, 0x21FF},  // arrows
    {0x2200, 0x22FF},  // mathematical operators
    {0x02B0, 0x02FF},  // spacing modifier letters
    {0x0250, 0x02AF},  // IPA extensions
    {0x2300, 0x23FF},  // miscellaneous technical
    {0x25A0, 0x25FF},  // geometric shapes
    {0x2500, 0x259F},  // box drawing and blocks
    {0x0500, 0x052F},  // Cyrillic supplement
    {0x2C60, 0x2C7F},  // Latin Extended-C
    {0xA720, 0xA7FF},  // Latin Extended-D
    {0x1F00, 0x1FFF},  // Greek Extended
    {0x2600, 0x26FF},  // miscellaneous symbols
    {0x2700, 0x27BF},  // dingbats
};

// ---------------------------------------------------------------- @images

// One glyph's distance field and metrics before packing. Metrics in font units except the
// bitmap placement, which is in design pixels.
struct GlyphImage {
    std::vector<uint32_t> codepoints;  // map entries that point at this glyph
    uint32_t fontGlyph = 0;            // FreeType glyph index (icons: 0)
    uint32_t iconId = 0;               // non-zero for our own icon glyphs
    int width = 0, height = 0;         // bitmap size in texels (0: no ink, nothing packed)
    int left = 0, top = 0;             // bitmap placement relative to the pen in texels, top above baseline
    std::vector<uint8_t> pixels;       // width * height, rows top to bottom
    int inkLeft = 0, inkTop = 0, inkWidth = 0, inkHeight = 0;
    int advance = 0;
    int atlasX = 0, atlasY = 0;        // placement once packed
};

bool fail(const char* what) {
    fprintf(stderr, "fontbake: %s\n", what);
    return false;
}

// The font at both sizes: metrics come from the design size, the field from its own size.
struct Faces {
    FT_Face design;
    FT_Face field;
};

// Distance field of one outline glyph with FreeType's SDF renderer (inside > 128).
bool render_font_glyph(Faces faces, uint32_t glyphIndex, GlyphImage* image) {
    FT_Face face = faces.design;
    if (FT_Load_Glyph(face, glyphIndex, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) return fail("FT_Load_Glyph failed");
    FT_GlyphSlot slot = face->glyph;
    // 16.16 pixels at the design size; font units are 26.6, so divide by 1024.
    image->advance = (int)lround(slot->linearHoriAdvance / 1024.0);
    image->fontGlyph = glyphIndex;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_contours == 0) return true;
    FT_BBox box;
    FT_Outline_Get_BBox(&slot->outline, &box);
    if (box.xMax <= box.xMin || box.yMax <= box.yMin) return true;
    image->inkLeft = (int)box.xMin;
    image->inkTop = (int)box.yMax;
    image->inkWidth = (int)(box.xMax - box.xMin);
    image->inkHeight = (int)(box.yMax - box.yMin);
    if (FT_Load_Glyph(faces.field, glyphIndex, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP))
        return fail("FT_Load_Glyph failed");
    slot = faces.field->glyph;
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_SDF)) return fail("FT_Render_Glyph (SDF) failed");
    const FT_Bitmap& bitmap = slot->bitmap;
    image->width = (int)bitmap.width;
    image->height = (int)bitmap.rows;
    image->left = slot->bitmap_left;
    image->top = slot->bitmap_top;
    image->pixels.resize((size_t)image->width * image->height);
    for (int y = 0; y < image->height; ++y) {
        const uint8_t* row = bitmap.buffer + (ptrdiff_t)y * bitmap.pitch;
        memcpy(&image->pixels[(size_t)y * image->width], row, (size_t)image->width);
    }
    // A glyph with ink must have texels inside its outline; anything else is a renderer fault.
    if (*std::max_element(image->pixels.begin(), image->pixels.end()) <= 128) {
        fprintf(stderr, "fontbake: glyph %u has ink but an empty distance field\n", glyphIndex);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- @icons
// Icons are unions of capsules, boxes and polygons, as exact signed distances (negative
// inside) in design pixels over a ICON_BOX square with y growing downward.

struct P2 {
    float x, y;
};

float segment_distance(P2 p, P2 a, P2 b) {
    float bax = b.x - a.x, bay = b.y - a.y, pax = p.x - a.x, pay = p.y - a.y;
    float t = (pax * bax + pay * bay) / (bax * bax + bay * bay);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    return hypotf(pax - bax * t, pay - bay * t);
}

float capsule(P2 p, P2 a, P2 b, float radius) { return segment_distance(p, a, b) - radius; }

float rounded_box(P2 p, P2 min, P2 max, float radius) {
    float cx = (min.x + max.x) * 0.5f, cy = (min.y + max.y) * 0.5f;
    float qx = fabsf(p.x - cx) - (max.x - min.x) * 0.5f + radius;
    float qy = fabsf(p.y - cy) - (max.y - min.y) * 0.5f + radius;
    float outside = hypotf(fmaxf(qx, 0), fmaxf(qy, 0));
    return outside + fminf(fmaxf(qx, qy), 0.0f) - radius;
}

// Closed polygon; the sign comes from the even-odd crossing test.
float polygon(P2 p, const std::vector<P2>& v) {
    float d = 1e9f;
    bool inside = false;
    for (size_t i = 0, j = v.size() - 1; i < v.size(); j = i++) {
        d = fminf(d, segment_distance(p, v[j], v[i]));
        if ((v[i].y > p.y) != (v[j].y > p.y) &&
            p.x < (v[j].x - v[i].x) * (p.y - v[i].y) / (v[j].y - v[i].y) + v[i].x)
            inside = !inside;
    }
    return inside ? -d : d;
}

float icon_distance(uint32_t id, P2 p) {
    switch (id) {
    case 1:  // close: a cross
        return fminf(capsule(p, {13, 13}, {35, 35}, 3.5f), capsule(p, {35, 13}, {13, 35}, 3.5f));
    case 2:  // check mark
        return fminf(capsule(p, {9, 25}, {19, 36}, 4.0f), capsule(p, {19, 36}, {39, 12}, 4.0f));
    case 5: {  // resize grip: three diagonal strokes in the lower right corner
        float d = capsule(p, {42, 16}, {16, 42}, 3.0f);
        d = fminf(d, capsule(p, {42, 26}, {26, 42}, 3.0f));
        return fminf(d, capsule(p, {42, 36}, {36, 42}, 3.0f));
    }
    case 8: {  // directory: a folder with its tab
        float body = rounded_box(p, {5, 15}, {43, 40}, 3.0f);
        float tab = rounded_box(p, {5, 10}, {21, 19}, 2.5f);
        return fminf(body, tab);
    }
    case 9: {  // file: a page outline with a folded corner
        std::vector<P2> page = {{11, 5}, {29, 5}, {38, 14}, {38, 43}, {11, 43}};
        float outline = fabsf(polygon(p, page)) - 2.0f;
        std::vector<P2> fold = {{29, 5}, {38, 14}, {29, 14}};
        return fminf(outline, polygon(p, fold));
    }
    case 10: {  // parent directory: an arrow pointing up
        std::vector<P2> head = {{24, 6}, {40, 24}, {8, 24}};
        return fminf(polygon(p, head), rounded_box(p, {20, 20}, {28, 42}, 1.0f));
    }
    default:
        return 1e9f;
    }
}

const uint32_t ICON_IDS[] = {1, 2, 5, 8, 9, 10};

// The icon's distance field, mapped to bytes the way FreeType maps its SDF (128 on the
// outline, 128 / spread per design pixel, inside larger), each texel the average of 4 x 4
// samples.
void render_icon(uint32_t id, GlyphImage* image) {
    int box = (int)ICON_BOX;
    int boxTexels = box * FIELD_PIXELS / DESIGN_PIXELS;
    image->iconId = id;
    image->codepoints.push_back(ICON_BASE + id);
    image->width = image->height = boxTexels + 2 * FIELD_SPREAD;
    image->left = -FIELD_SPREAD;
    image->top = boxTexels + FIELD_SPREAD;
    image->inkLeft = 0;
    image->inkTop = box * UNITS_PER_PIXEL;
    image->inkWidth = image->inkHeight = box * UNITS_PER_PIXEL;
    image->advance = box * UNITS_PER_PIXEL;
    image->pixels.resize((size_t)image->width * image->height);
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            float sum = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    P2 p = {(x - FIELD_SPREAD + (sx + 0.5f) / 4) * FIELD_TO_DESIGN,
                            (y - FIELD_SPREAD + (sy + 0.5f) / 4) * FIELD_TO_DESIGN};
                    sum += icon_distance(id, p);
                }
            float v = 128.0f - (sum / 16) * 128.0f / FONTBAKE_SPREAD;
            image->pixels[(size_t)y * image->width + x] = (uint8_t)fminf(fmaxf(lroundf(v), 0.0f), 255.0f);
        }
}

// ---------------------------------------------------------------- @packing
// Skyline packing, bottom-left: each rectangle goes where its top edge ends lowest; ties go
// to the left. Tallest first keeps the skyline flat. Cells touch: their borders are at the far
// end of the distance range, so a filtered sample across a seam reads "outside" either way.

struct SkylineNode {
    int x, y, width;
};

// Lowest y at which a w-wide rectangle fits starting at node i, or -1.
int skyline_fit(const std::vector<SkylineNode>& sky, size_t i, int w, int h, int size) {
    if (sky[i].x + w > size) return -1;
    int y = 0, left = w;
    for (size_t j = i; left > 0; ++j) {
        if (j >= sky.size()) return -1;
        y = std::max(y, sky[j].y);
        if (y + h > size) return -1;
        left -= sky[j].width;
    }
    return y;
}

void skyline_add(std::vector<SkylineNode>& sky, size_t i, int x, int y, int w) {
    sky.insert(sky.begin() + (ptrdiff_t)i, SkylineNode{x, y, w});
    for (size_t j = i + 1; j < sky.size();) {
        int overlap = x + w - sky[j].x;
        if (overlap <= 0) break;
        sky[j].x += overlap;
        sky[j].width -= overlap;
        if (sky[j].width <= 0) {
            sky.erase(sky.begin() + (ptrdiff_t)j);
        } else {
            break;
        }
    }
    for (size_t j = 0; j + 1 < sky.size();) {
        if (sky[j].y == sky[j + 1].y) {
            sky[j].width += sky[j + 1].width;
            sky.erase(sky.begin() + (ptrdiff_t)j + 1);
        } else {
            ++j;
        }
    }
}

// Packs the first count images (those with ink); false when they do not all fit.
bool pack(std::vector<GlyphImage>& images, size_t count, int size) {
    std::vector<size_t> order;
    for (size_t i = 0; i < count; ++i)
        if (images[i].width > 0) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (images[a].height != images[b].height) return images[a].height > images[b].height;
        return images[a].width > images[b].width;
    });
    std::vector<SkylineNode> sky = {{0, 0, size}};
    for (size_t i : order) {
        int w = images[i].width, h = images[i].height;
        int bestY = size, bestX = 0;
        size_t bestNode = SIZE_MAX;
        for (size_t n = 0; n < sky.size(); ++n) {
            int y = skyline_fit(sky, n, w, h, size);
            if (y >= 0 && (bestNode == SIZE_MAX || y < bestY)) {
                bestY = y;
                bestX = sky[n].x;
                bestNode = n;
            }
        }
        if (bestNode == SIZE_MAX) return false;
        images[i].atlasX = bestX;
        images[i].atlasY = bestY;
        skyline_add(sky, bestNode, bestX, bestY + h, w);
    }
    return true;
}

// ---------------------------------------------------------------- @kerning

struct Kerner {
    hb_blob_t* blob;
    hb_face_t* face;
    hb_font_t* font;
    hb_buffer_t* buffer;
    hb_feature_t features[4];
};

bool kerner_open(Kerner* k, const char* path) {
    k->blob = hb_blob_create_from_file_or_fail(path);
    if (!k->blob) return fail("HarfBuzz cannot read the font");
    k->face = hb_face_create(k->blob, 0);
    k->font = hb_font_create(k->face);
    hb_font_set_scale(k->font, UNITS_PER_EM, UNITS_PER_EM);
    k->buffer = hb_buffer_create();
    const char* names[4] = {"liga=0", "clig=0", "calt=0", "kern=1"};
    for (int i = 0; i < 4; ++i) hb_feature_from_string(names[i], -1, &k->features[i]);
    return true;
}

// How far the pen moves for the pair beyond the left glyph's own advance, in font units;
// 0 unless shaping keeps both glyphs as they are.
int kerner_pair(Kerner* k, uint32_t left, uint32_t right, uint32_t leftGlyph, uint32_t rightGlyph) {
    hb_buffer_clear_contents(k->buffer);
    hb_codepoint_t codepoints[2] = {left, right};
    hb_buffer_add_codepoints(k->buffer, codepoints, 2, 0, 2);
    hb_buffer_set_direction(k->buffer, HB_DIRECTION_LTR);
    hb_buffer_guess_segment_properties(k->buffer);
    hb_shape(k->font, k->buffer, k->features, 4);
    unsigned count = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(k->buffer, &count);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(k->buffer, &count);
    if (count != 2 || info[0].codepoint != leftGlyph || info[1].codepoint != rightGlyph) return 0;
    return (int)(pos[0].x_advance - hb_font_get_glyph_h_advance(k->font, leftGlyph));
}

// ---------------------------------------------------------------- @blob

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back((uint8_t)(v >> (8 * i)));
}
void put_i32(std::vector<uint8_t>& out, int32_t v) { put_u32(out, (uint32_t)v); }
void put_f32(std::vector<uint8_t>& out, float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    put_u32(out, bits);
}

struct Metrics {
    int ascent, descent, lineHeight;  // font units
};

std::vector<uint8_t> build_blob(const std::vector<GlyphImage>& glyphs, const std::vector<int32_t>& kerning,
                                Metrics metrics) {
    uint32_t G = (uint32_t)glyphs.size();
    uint64_t total = 44 + (uint64_t)ATLAS_SIZE * ATLAS_SIZE + 2ull * MAP_COUNT + 52ull * G + 4ull * G * G;
    std::vector<uint8_t> out;
    out.reserve(total);
    for (int i = 0; i < 8; ++i) out.push_back((uint8_t)(total >> (8 * i)));
    out.insert(out.end(), {'h', 'a', 'f', 'f'});
    put_u32(out, ATLAS_SIZE);
    put_f32(out, 1.0f / UNITS_PER_EM);
    put_u32(out, MAP_COUNT);
    put_u32(out, G);
    put_u32(out, G);  // every glyph is reached through the map
    put_i32(out, metrics.ascent);
    put_i32(out, metrics.descent);
    put_i32(out, metrics.lineHeight);

    std::vector<uint8_t> atlas((size_t)ATLAS_SIZE * ATLAS_SIZE, 0);
    for (const GlyphImage& g : glyphs)
        for (int y = 0; y < g.height; ++y)
            memcpy(&atlas[(size_t)(g.atlasY + y) * ATLAS_SIZE + g.atlasX], &g.pixels[(size_t)y * g.width],
                   (size_t)g.width);
    out.insert(out.end(), atlas.begin(), atlas.end());

    std::vector<uint16_t> map(MAP_COUNT, 0);
    for (uint32_t i = 0; i < G; ++i)
        for (uint32_t c : glyphs[i].codepoints)
            if (c < MAP_COUNT) map[c] = (uint16_t)i;
    for (uint16_t m : map) {
        out.push_back((uint8_t)m);
        out.push_back((uint8_t)(m >> 8));
    }

    for (const GlyphImage& g : glyphs) {
        float s = (float)ATLAS_SIZE;
        put_f32(out, g.left * FIELD_TO_DESIGN);
        put_f32(out, g.top * FIELD_TO_DESIGN);
        put_f32(out, (g.left + g.width) * FIELD_TO_DESIGN);
        put_f32(out, (g.top + g.height) * FIELD_TO_DESIGN);  // y1: the quad is y1 - top high
        put_f32(out, g.width ? g.atlasX / s : 0.0f);
        put_f32(out, g.width ? g.atlasY / s : 0.0f);
        put_f32(out, g.width ? (g.atlasX + g.width) / s : 0.0f);
        put_f32(out, g.width ? (g.atlasY + g.height) / s : 0.0f);
        put_i32(out, g.inkLeft);
        put_i32(out, g.inkTop);
        put_i32(out, g.inkWidth);
        put_i32(out, g.inkHeight);
        put_i32(out, g.advance);
    }
    for (int32_t k : kerning) put_i32(out, k);
    if (out.size() != total) {
        fail("internal: blob size does not match its header");
        out.clear();
    }
    return out;
}

// gzip member with time stamp 0 and no name, so the same input gives the same bytes.
bool write_gzip(const char* path, const std::vector<uint8_t>& data) {
    z_stream z = {};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return fail("deflateInit2 failed");
    gz_header header = {};
    header.os = 3;  // Unix
    deflateSetHeader(&z, &header);
    std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64);
    z.next_in = (Bytef*)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    int status = deflate(&z, Z_FINISH);
    size_t size = out.size() - z.avail_out;
    deflateEnd(&z);
    if (status != Z_STREAM_END) return fail("deflate did not finish");
    FILE* f = fopen(path, "wb");
    if (!f) return fail("cannot open the output file");
    bool ok = fwrite(out.data(), 1, size, f) == size;
    if (fclose(f) != 0 || !ok) return fail("cannot write the output file");
    printf("fontbake: wrote %s, %zu bytes (blob %zu bytes)\n", path, size, data.size());
    return true;
}

bool write_file(const char* path, const std::vector<uint8_t>& data) {
    FILE* f = fopen(path, "wb");
    if (!f) return fail("cannot open the raw output file");
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// ---------------------------------------------------------------- @main

// Adds the font's glyphs for a range in code point order; code points that share a glyph
// become extra map entries of the first image. Zero-advance glyphs are kept only if asked.
bool add_range(Faces faces, Range range, bool keepZeroAdvance, std::vector<GlyphImage>& images,
               std::vector<int32_t>& imageOfFontGlyph, std::vector<bool>& codepointTaken) {
    for (uint32_t c = range.first; c <= range.last; ++c) {
        if (c >= MAP_COUNT || codepointTaken[c]) continue;
        FT_UInt glyph = FT_Get_Char_Index(faces.design, c);
        if (glyph == 0) continue;
        if (imageOfFontGlyph[glyph] >= 0) {
            images[(size_t)imageOfFontGlyph[glyph]].codepoints.push_back(c);
            codepointTaken[c] = true;
            continue;
        }
        GlyphImage image;
        if (!render_font_glyph(faces, glyph, &image)) return false;
        if (image.advance == 0 && !keepZeroAdvance) continue;
        image.codepoints.push_back(c);
        codepointTaken[c] = true;
        imageOfFontGlyph[glyph] = (int32_t)images.size();
        images.push_back(std::move(image));
    }
    return true;
}

int run(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: fontbake FONT.ttf OUTPUT.gz [--raw OUTPUT.haff]\n");
        return 2;
    }
    const char* fontPath = argv[1];
    const char* outPath = argv[2];
    const char* rawPath = (argc == 5 && strcmp(argv[3], "--raw") == 0) ? argv[4] : nullptr;

    FT_Library library;
    FT_Face face, fieldFace;
    if (FT_Init_FreeType(&library)) return fail("FT_Init_FreeType failed"), 1;
    // FreeType's "overlaps" mode is left off: it empties some glyphs (u, i with accents).
    FT_Int spread = FIELD_SPREAD;
    if (FT_Property_Set(library, "sdf", "spread", &spread)) return fail("cannot set the SDF spread"), 1;
    if (FT_New_Face(library, fontPath, 0, &face)) return fail("cannot open the font"), 1;
    if (FT_Set_Pixel_Sizes(face, 0, DESIGN_PIXELS)) return fail("cannot set the design size"), 1;
    if (FT_New_Face(library, fontPath, 0, &fieldFace)) return fail("cannot open the font"), 1;
    if (FT_Set_Pixel_Sizes(fieldFace, 0, FIELD_PIXELS)) return fail("cannot set the field size"), 1;
    Faces faces = {face, fieldFace};
    double unitsPerFontUnit = (double)UNITS_PER_EM / face->units_per_EM;
    Metrics metrics = {(int)lround(face->ascender * unitsPerFontUnit), (int)lround(face->descender * unitsPerFontUnit),
                       (int)lround(face->height * unitsPerFontUnit)};

    // Priority order: .notdef, icons, required ranges, optional ranges.
    std::vector<GlyphImage> images;
    std::vector<int32_t> imageOfFontGlyph((size_t)face->num_glyphs, -1);
    std::vector<bool> codepointTaken(MAP_COUNT, false);
    GlyphImage notdef;
    if (!render_font_glyph(faces, 0, &notdef)) return 1;
    if (notdef.width == 0) return fail("the font's .notdef glyph has no shape"), 1;
    imageOfFontGlyph[0] = 0;
    images.push_back(std::move(notdef));
    for (uint32_t id : ICON_IDS) {
        GlyphImage icon;
        render_icon(id, &icon);
        codepointTaken[ICON_BASE + id] = true;
        images.push_back(std::move(icon));
    }
    for (Range r : REQUIRED_RANGES)
        if (!add_range(faces, r, true, images, imageOfFontGlyph, codepointTaken)) return 1;
    size_t requiredCount = images.size();
    for (Range r : OPTIONAL_RANGES)
        if (!add_range(faces, r, false, images, imageOfFontGlyph, codepointTaken)) return 1;

    // The largest prefix that packs.
    if (!pack(images, requiredCount, (int)ATLAS_SIZE)) return fail("the required glyphs do not fit the atlas"), 1;
    size_t lo = requiredCount, hi = images.size();
    while (lo < hi) {
        size_t mid = (lo + hi + 1) / 2;
        if (pack(images, mid, (int)ATLAS_SIZE)) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    images.resize(lo);
    if (lo > 0xFFFF) return fail("too many glyphs for 16-bit map entries"), 1;
    pack(images, lo, (int)ATLAS_SIZE);
    uint64_t inkArea = 0;
    for (const GlyphImage& g : images) inkArea += (uint64_t)g.width * g.height;
    printf("fontbake: %zu glyphs (%zu required), atlas %.1f %% filled\n", images.size(), requiredCount,
           100.0 * inkArea / ((double)ATLAS_SIZE * ATLAS_SIZE));

    // Kerning between every pair of font glyphs, through one code point of each.
    Kerner kerner;
    if (!kerner_open(&kerner, fontPath)) return 1;
    size_t G = images.size();
    std::vector<int32_t> kerning(G * G, 0);
    size_t kernedPairs = 0;
    for (size_t l = 1; l < G; ++l) {
        if (images[l].iconId) continue;
        for (size_t r = 1; r < G; ++r) {
            if (images[r].iconId) continue;
            int k = kerner_pair(&kerner, images[l].codepoints[0], images[r].codepoints[0], images[l].fontGlyph,
                                images[r].fontGlyph);
            kerning[l * G + r] = k;
            kernedPairs += k != 0;
        }
    }
    printf("fontbake: %zu kerned pairs\n", kernedPairs);

    std::vector<uint8_t> blob = build_blob(images, kerning, metrics);
    if (blob.empty()) return 1;
    if (rawPath && !write_file(rawPath, blob)) return fail("cannot write the raw blob"), 1;
    return write_gzip(outPath, blob) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
