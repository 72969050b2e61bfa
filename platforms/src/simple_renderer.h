// Render command buffer: the one record that joins the code that decides what a frame shows
// (GUI conversion, text) to the OpenGL backend that draws it, plus the texture upload queue.
//
// Producers append clear and draw entries to a byte push buffer and vertices, u16 indices and
// texture handles to flat arrays; the backend walks the push buffer once per frame. Nothing
// here allocates: every array belongs to the renderer and is handed out empty each frame.
// Limits: one draw entry holds fewer than 65535 vertices (u16 indices, rebased per entry);
// the push buffer holds RENDER_PUSH_BUFFER_SIZE bytes; a full buffer or array makes the
// primitive be skipped, never written past the end.
//
// Sections (grep for the tag):
//   @types      settings, command buffer, push buffer entries, vertices, texture handles
//   @queue      texture upload queue (ring of 256 operations over transfer memory)
//   @producer   render group, geometry batching, clears, primitive helpers
#pragma once

#include "tarnel/src/halvo_types.h"
#include "tarnel/src/halvo_vectors.h"

// ---------------------------------------------------------------- @types

#define RENDER_PUSH_BUFFER_SIZE 0x20000u
#define RENDER_MAX_ENTRY_VERTICES 65535u     // an entry keeps taking vertices while below this
#define RENDER_TEXTURE_OP_COUNT 256u
#define RENDER_MAX_TEXTURE_INDEX 65535u

// Eight words at the head of every RenderCommands; the backend keeps the last-used copy and
// rebuilds its programs when any word differs.
struct RenderSettings {
    u32 width;             // framebuffer width in pixels
    u32 height;            // framebuffer height in pixels
    u32 sampleCount;       // not used for drawing
    u32 reserved0;         // not read by the backend
    u32 vsync;             // swap interval 1 when non-zero
    u32 nearestFiltering;  // GL_NEAREST instead of GL_LINEAR
    u32 mipmapsOff;        // zero allows mipmapped minification
    u32 reserved1;         // not read by the backend
};
static_assert(sizeof(RenderSettings) == 32, "RenderSettings is eight u32");

// 48 bytes; textured and text draws read position, normal, uv and colour.
struct RenderVertex {
    V3 position;
    V3 normal;     // producers write (0, 0, 1)
    V2 uv;
    u32 colour;    // premultiplied RGBA8, R in the low byte
    u8 unused[12];
};
static_assert(sizeof(RenderVertex) == 48, "vertex stride is 48");
static_assert(offsetof(RenderVertex, normal) == 12 && offsetof(RenderVertex, uv) == 24 &&
                  offsetof(RenderVertex, colour) == 32,
              "standard vertex layout");

// 48 bytes; the rounded-rectangle program's vertex (entries with RenderTexture_RoundedRect).
struct RenderRectVertex {
    V3 position;
    V2 rectCenter;
    V2 rectSize;
    f32 cornerRadius;
    f32 borderThickness;   // > 0: only a ring of this thickness
    f32 colourThreshold;   // < 0: bevel of strength -t - 2
    u32 innerColour;
    u32 outerColour;
};
static_assert(sizeof(RenderRectVertex) == 48, "vertex stride is 48");
static_assert(offsetof(RenderRectVertex, rectCenter) == 12 && offsetof(RenderRectVertex, rectSize) == 20 &&
                  offsetof(RenderRectVertex, cornerRadius) == 28 && offsetof(RenderRectVertex, borderThickness) == 32 &&
                  offsetof(RenderRectVertex, colourThreshold) == 36 && offsetof(RenderRectVertex, innerColour) == 40 &&
                  offsetof(RenderRectVertex, outerColour) == 44,
              "rounded-rectangle vertex layout");

// Texture handle: low u32 = index and kind bits, bits 32-47 width, bits 48-63 height.
enum : u32 {
    RenderTexture_SingleChannel = 0x80000000u,  // R8 distance field, drawn with the text program
    RenderTexture_RoundedRect = 0x40000000u,    // no texture: rounded-rectangle program
    RenderTexture_IndexMask = 0x0FFFFFFFu,
};
// Kind bit 30 with width and height 4: the handle every rounded-rectangle primitive uses.
#define RENDER_ROUNDED_RECT_HANDLE 0x0004000440000000ull

union RenderTexture {
    u64 handle;
    struct {
        u32 index;   // index | kind bits
        u16 width;
        u16 height;
    };
};
static_assert(sizeof(RenderTexture) == 8, "a texture handle is one u64");

// (index, width, height) -> handle; width and height are checked to lie in 0 ... 65535.
u64 render_texture_handle(u32 index, i32 width, i32 height);

// Push buffer entries are packed back to back, unaligned; each starts with a u16 type.
enum : u16 {
    RenderEntry_Clear = 0,       // 18 bytes: type, f32 r, g, b, a; clears colour and depth
    RenderEntry_ClearDepth = 1,  // 2 bytes: type only
    RenderEntry_Draw = 2,        // 146 bytes: type, RenderEntryDraw
};

#pragma pack(push, 1)
struct RenderEntryClear {
    u16 type;
    f32 colour[4];
};

// The payload of a type 2 entry. The first 120 bytes (clipRect ... textSmoothing) are copied
// from the render group when the entry is opened.
struct RenderEntryDraw {
    f32 clipRect[4];        // min x, min y, max x, max y in NDC, y growing downward
    u32 reserved;           // copied, not read
    f32 transform[16];      // row-major view-projection
    f32 cameraP[3];
    f32 cameraDir[3];       // copied, not read by the backend
    f32 clipAlphaStartDistance;
    f32 clipAlphaEndDistance;
    f32 textSmoothing;      // text scale of the glyphs in this entry
    u32 vertexCount;
    u32 indexCount;
    u32 baseVertex;         // vertexCount of the buffer when the entry was opened
    u32 firstIndex;         // indexCount of the buffer when the entry was opened
    u64* textureSlot;       // slot whose low u32 is this entry's handle; null: untextured
};
#pragma pack(pop)

#define RENDER_GROUP_STATE_SIZE 120u
static_assert(sizeof(RenderEntryClear) == 18, "clear entry is 18 bytes");
static_assert(sizeof(RenderEntryDraw) == 144, "draw entry payload is 144 bytes");
static_assert(offsetof(RenderEntryDraw, reserved) == 16 && offsetof(RenderEntryDraw, transform) == 20 &&
                  offsetof(RenderEntryDraw, cameraP) == 84 && offsetof(RenderEntryDraw, cameraDir) == 96 &&
                  offsetof(RenderEntryDraw, clipAlphaStartDistance) == 108 &&
                  offsetof(RenderEntryDraw, clipAlphaEndDistance) == 112 &&
                  offsetof(RenderEntryDraw, textSmoothing) == 116 && offsetof(RenderEntryDraw, vertexCount) == 120 &&
                  offsetof(RenderEntryDraw, indexCount) == 124 && offsetof(RenderEntryDraw, baseVertex) == 128 &&
                  offsetof(RenderEntryDraw, firstIndex) == 132 && offsetof(RenderEntryDraw, textureSlot) == 136,
              "draw entry layout");
#define RENDER_DRAW_ENTRY_SIZE (2u + (u32)sizeof(RenderEntryDraw))
#define RENDER_CLEAR_ENTRY_SIZE ((u32)sizeof(RenderEntryClear))
#define RENDER_CLEAR_DEPTH_ENTRY_SIZE 2u

struct RenderCommands {
    RenderSettings settings;   // begin frame writes the framebuffer size into the first two words
    f32 displayScale;          // written by the platform before every frame
    f32 uiScale;               // the application writes the UI scale it wants here
    u32 requestedWidth;        // the window keeps this size unless the application changes it
    u32 requestedHeight;
    u32 viewportMin[2];
    u32 viewportMax[2];

    u32 pushBufferSize;        // capacity in bytes
    u8* pushBufferBase;
    u8* pushBufferAt;          // write position

    u32 maxVertexCount;
    u32 vertexCount;
    RenderVertex* vertexArray;  // RenderRectVertex for rounded-rectangle entries

    u32 maxIndexCount;
    u32 indexCount;
    u16* indexArray;           // relative to the owning entry's base vertex

    u32 maxVertexTextureCount;
    u32 textureCount;
    u64* vertexTextureArray;   // one texture handle per textured primitive
};
static_assert(offsetof(RenderCommands, displayScale) == 32 && offsetof(RenderCommands, requestedWidth) == 40 &&
                  offsetof(RenderCommands, viewportMin) == 48 && offsetof(RenderCommands, pushBufferSize) == 64 &&
                  offsetof(RenderCommands, maxVertexCount) == 88 && offsetof(RenderCommands, maxIndexCount) == 104 &&
                  offsetof(RenderCommands, maxVertexTextureCount) == 120 && sizeof(RenderCommands) == 136,
              "RenderCommands layout");

// Array capacities the renderer is created with.
struct RendererLimits {
    u32 maxVertexCount;      // also the index and texture-slot capacity
    u32 maxTextureCount;     // texture names the backend creates
    u32 transferMemorySize;  // bytes of texture transfer memory
};

// ---------------------------------------------------------------- @queue

enum : u32 {
    TextureOp_Filling = 1,  // reserved, the caller is still copying pixels
    TextureOp_Ready = 2,    // the backend may upload it
};

struct TextureOp {
    u64 handle;
    u8* data;                      // pixel data inside the transfer memory
    u32 transferMemoryLastUsed;    // end position of the data in the transfer memory
    u32 mipmaps;                   // non-zero asks for mipmaps (written 0 by the reservation)
    u32 state;                     // TextureOp_Filling or TextureOp_Ready
    u32 pad_;
};
static_assert(sizeof(TextureOp) == 32, "texture operation slot is 32 bytes");

struct TextureQueue {
    u32 nextTextureIndex;          // starts at 1; index 0 means no texture
    u32 transferMemoryCount;       // bytes of transfer memory
    u32 transferMemoryReleased;    // the backend has freed memory up to here
    u32 transferMemoryWrite;       // end of the last reserved block
    u8* transferMemory;
    u32 opCount;                   // pending operations, at most 256
    u32 firstOp;                   // 0 ... 255
    TextureOp ops[RENDER_TEXTURE_OP_COUNT];
};
static_assert(offsetof(TextureQueue, transferMemory) == 16 && offsetof(TextureQueue, opCount) == 24 &&
                  offsetof(TextureQueue, ops) == 32,
              "TextureQueue layout");

// Returns the queue's counter and advances it; a texture keeps its index for its lifetime.
u32 next_texture_index(TextureQueue* textureQueue);
// next_texture_index narrowed to 16 bits; an index above 65535 is reported.
u16 take_texture_index(TextureQueue* textureQueue);
// Reserves an operation with size bytes of transfer memory (state TextureOp_Filling).
// Null when 256 operations are pending or the ring has no contiguous room. The caller copies
// the pixels to result->data and then sets result->state = TextureOp_Ready.
TextureOp* reserve_texture_op(TextureQueue* queue, u64 handle, u32 size);

// ---------------------------------------------------------------- @producer

// The producer's state for one drawing pass. The fields up to textSmoothing have the layout of
// the first 120 bytes of a draw entry and are copied into each entry when it opens: after
// changing them, call render_drop_entry so the next primitive opens a new entry.
struct RenderGroup {
    f32 clipRect[4];
    u32 reserved;
    f32 transform[16];
    f32 cameraP[3];
    f32 cameraDir[3];
    f32 clipAlphaStartDistance;
    f32 clipAlphaEndDistance;
    f32 textSmoothing;
    RenderCommands* commands;
    RenderEntryDraw* currentEntry;   // null when no entry is open
};
static_assert(offsetof(RenderGroup, textSmoothing) == 116 && offsetof(RenderGroup, commands) == 120,
              "the group's state mirrors the draw entry's first 120 bytes");

// Starts a group over commands: whole-screen clip, a pixel-space transform for a
// width x height target (see render_pixel_transform), clip alpha that keeps every fragment.
void render_group_init(RenderGroup* group, RenderCommands* commands, f32 width, f32 height);
// Row-major transform for pixel coordinates (origin top left, y down) on a width x height
// target. The backend negates the incoming y before applying an entry's matrix, and this
// matrix is written for that. Depths 0 ... 16383 map into the depth range, larger in front.
void render_pixel_transform(f32 transform[16], f32 width, f32 height);

inline void render_drop_entry(RenderGroup* group) { group->currentEntry = 0; }

// Opens (or keeps) the draw entry for a primitive of vertexCount vertices and indexCount
// indices with the given handle low word (0: untextured). Null when the push buffer, the
// vertex, index or texture-slot arrays have no room: the caller skips the primitive.
RenderEntryDraw* render_begin_geometry(RenderGroup* group, u32 vertexCount, u32 indexCount, u32 textureHandleLow);
// Appends vertices (48 bytes each) and indices (relative to the first given vertex) to entry.
void render_push_geometry(RenderCommands* commands, RenderEntryDraw* entry, u64 textureHandle, u32 vertexCount,
                          const void* vertices, u32 indexCount, const u16* indices);

// Clear entries; false when the push buffer has no room. A clear obeys the scissor of the draw
// entry before it; drop the group's open entry afterwards so later primitives follow the clear.
bool render_push_clear(RenderCommands* commands, V4 colour);
bool render_push_clear_depth(RenderCommands* commands);

// Premultiplied RGBA8 from straight-alpha floats, R in the low byte.
u32 render_pack_colour(V4 colour);

// Primitive helpers: 4 vertices and indices 0, 1, 2, 2, 3, 0 each; false when skipped.
// Textured quad with corners in clockwise screen order and uv = (left, top, right, bottom).
bool render_glyph_quad(RenderGroup* group, u64 textureHandle, V2 corner0, V2 corner1, V2 corner2, V2 corner3,
                       f32 depth, V4 uv, u32 colour);
// Line from start to end of the given thickness, colour blended from start to end.
bool render_line(RenderGroup* group, V2 start, V2 end, f32 depth, f32 thickness, u32 startColour, u32 endColour);
// Rounded rectangle with one corner radius per corner (top left, top right, bottom right,
// bottom left), border thickness (0: filled), colour threshold (negative: bevel).
bool render_rounded_rect(RenderGroup* group, V2 center, V2 size, f32 depth, const f32 cornerRadii[4],
                         f32 borderThickness, f32 colourThreshold, u32 innerColour, u32 outerColour);
