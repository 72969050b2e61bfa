// Producer side of the render command buffer: opening and filling draw entries with batching,
// clear entries, the quad-shaped primitive helpers, texture handles and the texture upload
// ring. Runs on the main thread between the backend's frame start and its draw call.
//
// Batching: consecutive primitives with the same texture (or none) and the same group state
// share one draw entry until it would reach 65535 vertices; indices are stored relative to
// the entry's base vertex so they fit u16.

#include "platforms/src/simple_renderer.h"

#include <string.h>

#include "tarnel/src/halvo_strings.h"

// ---------------------------------------------------------------- @types

u64 render_texture_handle(u32 index, i32 width, i32 height) {
    RenderTexture texture;
    texture.index = index;
    texture.width = HA_NARROW_U16(width);
    texture.height = HA_NARROW_U16(height);
    return texture.handle;
}

u32 render_pack_colour(V4 colour) {
    f32 c[4] = {colour.x * colour.w, colour.y * colour.w, colour.z * colour.w, colour.w};
    u32 packed = 0;
    for (u32 i = 0; i < 4; ++i) {
        f32 v = c[i] < 0.0f ? 0.0f : (c[i] > 1.0f ? 1.0f : c[i]);
        packed |= (u32)(v * 255.0f + 0.5f) << (8 * i);
    }
    return packed;
}

// ---------------------------------------------------------------- @queue

u32 next_texture_index(TextureQueue* textureQueue) { return textureQueue->nextTextureIndex++; }

u16 take_texture_index(TextureQueue* textureQueue) { return HA_NARROW_U16(next_texture_index(textureQueue)); }

TextureOp* reserve_texture_op(TextureQueue* queue, u64 handle, u32 size) {
    if (queue->opCount >= RENDER_TEXTURE_OP_COUNT) return 0;

    // The ring's used memory is the single run [released, write) (possibly wrapped); the data
    // must be contiguous, so it goes either behind the write position or at the start.
    u32 released = queue->transferMemoryReleased;
    u32 write = queue->transferMemoryWrite;
    u32 memoryAt = write;
    u32 space = 0;
    if (released == write) {
        if (queue->opCount == 0) {
            queue->transferMemoryReleased = 0;
            memoryAt = 0;
            space = queue->transferMemoryCount;
        }
    } else if (released > write) {
        space = released - write;
    } else if (queue->transferMemoryCount - write >= size) {
        space = queue->transferMemoryCount - write;
    } else {
        memoryAt = 0;
        space = released;
    }
    if (space < size) return 0;

    TextureOp* result = &queue->ops[(queue->firstOp + queue->opCount) % RENDER_TEXTURE_OP_COUNT];
    ++queue->opCount;
    HA_ASSERT_LT_U32(memoryAt, queue->transferMemoryCount);
    result->handle = handle;
    result->data = queue->transferMemory + memoryAt;
    result->transferMemoryLastUsed = memoryAt + size;
    result->mipmaps = 0;
    result->state = TextureOp_Filling;
    HA_ASSERT_LE_U32(result->transferMemoryLastUsed, queue->transferMemoryCount);
    queue->transferMemoryWrite = result->transferMemoryLastUsed;
    return result;
}

// ---------------------------------------------------------------- @producer

void render_pixel_transform(f32 transform[16], f32 width, f32 height) {
    // The backend flips the incoming y before this matrix sees it, so row 1 maps -y (not y)
    // onto NDC: pixel y = 0 lands at the top (+1) of GL's clip space.
    f32 sx = width > 0.0f ? 2.0f / width : 0.0f;
    f32 sy = height > 0.0f ? 2.0f / height : 0.0f;
    const f32 depthScale = -1.99f / 16384.0f;   // later (larger) depths nearer the viewer
    const f32 depthBias = 1.0f - 1.0f / 1024.0f;
    f32 m[16] = {
        sx,   0.0f, 0.0f,       -1.0f,
        0.0f, sy,   0.0f,       1.0f,
        0.0f, 0.0f, depthScale, depthBias,
        0.0f, 0.0f, 0.0f,       1.0f,
    };
    memcpy(transform, m, sizeof(m));
}

void render_group_init(RenderGroup* group, RenderCommands* commands, f32 width, f32 height) {
    memset(group, 0, sizeof(*group));
    group->clipRect[0] = -1.0f;
    group->clipRect[1] = -1.0f;
    group->clipRect[2] = 1.0f;
    group->clipRect[3] = 1.0f;
    render_pixel_transform(group->transform, width, height);
    group->cameraDir[2] = -1.0f;
    // The textured program's camera distance is 0; (0 - (-1)) / (0 - (-1)) keeps alpha at 1.
    group->clipAlphaStartDistance = -1.0f;
    group->clipAlphaEndDistance = 0.0f;
    group->textSmoothing = 0.0f;
    group->commands = commands;
    group->currentEntry = 0;
}

static bool entry_accepts(const RenderEntryDraw* entry, u32 vertexCount, u32 textureHandleLow) {
    if (entry->vertexCount + vertexCount >= RENDER_MAX_ENTRY_VERTICES) return false;
    if (!entry->textureSlot) return textureHandleLow == 0;
    return textureHandleLow != 0 && (u32)*entry->textureSlot == textureHandleLow;
}

RenderEntryDraw* render_begin_geometry(RenderGroup* group, u32 vertexCount, u32 indexCount, u32 textureHandleLow) {
    RenderCommands* commands = group->commands;
    if ((u64)commands->vertexCount + vertexCount > commands->maxVertexCount) return 0;
    if ((u64)commands->indexCount + indexCount > commands->maxIndexCount) return 0;
    if (textureHandleLow && (u64)commands->textureCount + 1 > commands->maxVertexTextureCount) return 0;

    RenderEntryDraw* entry = group->currentEntry;
    if (entry && entry_accepts(entry, vertexCount, textureHandleLow)) return entry;
    group->currentEntry = 0;

    u8* end = commands->pushBufferBase + commands->pushBufferSize;
    if ((u64)(end - commands->pushBufferAt) < RENDER_DRAW_ENTRY_SIZE) return 0;

    u16 type = RenderEntry_Draw;
    memcpy(commands->pushBufferAt, &type, sizeof(type));
    entry = (RenderEntryDraw*)(commands->pushBufferAt + sizeof(type));
    commands->pushBufferAt += RENDER_DRAW_ENTRY_SIZE;

    memcpy(entry, group, RENDER_GROUP_STATE_SIZE);
    entry->vertexCount = 0;
    entry->indexCount = 0;
    entry->baseVertex = commands->vertexCount;
    entry->firstIndex = commands->indexCount;
    entry->textureSlot = 0;
    if (textureHandleLow) {
        // The slot is filled by the push; writing the low word now lets the batching test
        // above read it even before the first primitive lands.
        u64* slot = commands->vertexTextureArray + commands->textureCount;
        *slot = textureHandleLow;
        entry->textureSlot = slot;
    }
    group->currentEntry = entry;
    return entry;
}

void render_push_geometry(RenderCommands* commands, RenderEntryDraw* entry, u64 textureHandle, u32 vertexCount,
                          const void* vertices, u32 indexCount, const u16* indices) {
    u32 textureIndex32 = (u32)textureHandle & RenderTexture_IndexMask;
    u16 textureIndex = (u16)textureIndex32;
    HA_ASSERT_EQ_U32((u32)textureIndex, textureIndex32);

    u32 oldVertexCount = commands->vertexCount;
    u32 oldIndexCount = commands->indexCount;
    u32 oldTextureCount = commands->textureCount;
    u32 addedTextures = ((u32)textureHandle != 0) ? 1 : 0;

    // Counts grow first so the checks see what the buffer would hold; a primitive that does
    // not fit is logged and dropped instead of being written past the arrays.
    commands->vertexCount += vertexCount;
    commands->indexCount += indexCount;
    commands->textureCount += addedTextures;
    HA_ASSERT_LE_U32(commands->vertexCount, commands->maxVertexCount);
    HA_ASSERT_LE_U32(commands->indexCount, commands->maxIndexCount);
    HA_ASSERT_LE_U32(commands->textureCount, commands->maxVertexTextureCount);
    if ((u64)oldVertexCount + vertexCount > commands->maxVertexCount ||
        (u64)oldIndexCount + indexCount > commands->maxIndexCount ||
        (u64)oldTextureCount + addedTextures > commands->maxVertexTextureCount) {
        commands->vertexCount = oldVertexCount;
        commands->indexCount = oldIndexCount;
        commands->textureCount = oldTextureCount;
        return;
    }

    entry->vertexCount += vertexCount;
    entry->indexCount += indexCount;
    if (addedTextures) commands->vertexTextureArray[oldTextureCount] = textureHandle;

    memcpy(commands->vertexArray + oldVertexCount, vertices, (u64)vertexCount * sizeof(RenderVertex));

    u64 vi = (u64)oldVertexCount - entry->baseVertex;
    u16 baseIndex = (u16)vi;
    HA_ASSERT_EQ_U32((u32)vi, baseIndex);
    u16* dest = commands->indexArray + oldIndexCount;
    for (u32 i = 0; i < indexCount; ++i) dest[i] = (u16)(indices[i] + baseIndex);
}

static bool push_entry(RenderCommands* commands, const void* bytes, u32 size) {
    u8* end = commands->pushBufferBase + commands->pushBufferSize;
    if ((u64)(end - commands->pushBufferAt) < size) return false;
    memcpy(commands->pushBufferAt, bytes, size);
    commands->pushBufferAt += size;
    return true;
}

bool render_push_clear(RenderCommands* commands, V4 colour) {
    RenderEntryClear clear;
    clear.type = RenderEntry_Clear;
    clear.colour[0] = colour.x;
    clear.colour[1] = colour.y;
    clear.colour[2] = colour.z;
    clear.colour[3] = colour.w;
    return push_entry(commands, &clear, RENDER_CLEAR_ENTRY_SIZE);
}

bool render_push_clear_depth(RenderCommands* commands) {
    u16 type = RenderEntry_ClearDepth;
    return push_entry(commands, &type, RENDER_CLEAR_DEPTH_ENTRY_SIZE);
}

static const u16 QUAD_INDICES[6] = {0, 1, 2, 2, 3, 0};

static bool push_quad(RenderGroup* group, u64 textureHandle, const void* vertices) {
    RenderEntryDraw* entry = render_begin_geometry(group, 4, 6, (u32)textureHandle);
    if (!entry) return false;
    render_push_geometry(group->commands, entry, textureHandle, 4, vertices, 6, QUAD_INDICES);
    return true;
}

static RenderVertex flat_vertex(V2 p, f32 depth, f32 u, f32 v, u32 colour) {
    RenderVertex vertex = {};
    vertex.position = V3{p.x, p.y, depth};
    vertex.normal = V3{0.0f, 0.0f, 1.0f};
    vertex.uv = V2{u, v};
    vertex.colour = colour;
    return vertex;
}

bool render_glyph_quad(RenderGroup* group, u64 textureHandle, V2 corner0, V2 corner1, V2 corner2, V2 corner3,
                       f32 depth, V4 uv, u32 colour) {
    RenderVertex vertices[4] = {
        flat_vertex(corner0, depth, uv.x, uv.y, colour),
        flat_vertex(corner1, depth, uv.z, uv.y, colour),
        flat_vertex(corner2, depth, uv.z, uv.w, colour),
        flat_vertex(corner3, depth, uv.x, uv.w, colour),
    };
    return push_quad(group, textureHandle, vertices);
}

bool render_line(RenderGroup* group, V2 start, V2 end, f32 depth, f32 thickness, u32 startColour, u32 endColour) {
    V2 d = end - start;
    f32 length = __builtin_sqrtf(d.x * d.x + d.y * d.y);
    if (length <= 0.0f) return false;
    // Offset to the left of the direction in y-down space, so the corners run clockwise on
    // screen (the backend culls counter-clockwise triangles).
    f32 h = 0.5f * thickness / length;
    V2 n = V2{d.y * h, -d.x * h};
    RenderVertex vertices[4] = {
        flat_vertex(start + n, depth, 0.0f, 0.0f, startColour),
        flat_vertex(end + n, depth, 1.0f, 0.0f, endColour),
        flat_vertex(end - n, depth, 1.0f, 1.0f, endColour),
        flat_vertex(start - n, depth, 0.0f, 1.0f, startColour),
    };
    return push_quad(group, 0, vertices);
}

bool render_rounded_rect(RenderGroup* group, V2 center, V2 size, f32 depth, const f32 cornerRadii[4],
                         f32 borderThickness, f32 colourThreshold, u32 innerColour, u32 outerColour) {
    V2 half = size * 0.5f;
    V2 corners[4] = {
        V2{center.x - half.x, center.y - half.y},
        V2{center.x + half.x, center.y - half.y},
        V2{center.x + half.x, center.y + half.y},
        V2{center.x - half.x, center.y + half.y},
    };
    RenderRectVertex vertices[4];
    for (u32 i = 0; i < 4; ++i) {
        vertices[i].position = V3{corners[i].x, corners[i].y, depth};
        vertices[i].rectCenter = center;
        vertices[i].rectSize = size;
        vertices[i].cornerRadius = cornerRadii[i];
        vertices[i].borderThickness = borderThickness;
        vertices[i].colourThreshold = colourThreshold;
        vertices[i].innerColour = innerColour;
        vertices[i].outerColour = outerColour;
    }
    return push_quad(group, RENDER_ROUNDED_RECT_HANDLE, vertices);
}
