// OpenGL 3.3 backend: hands out the frame's command buffer, uploads queued textures, builds
// the three shader programs (textured, signed-distance-field text, rounded rectangles) when
// the render settings change, walks the push buffer and swaps.
//
// Geometry is streamed into one vertex and one index buffer per frame; each draw entry is one
// glDrawElementsBaseVertex with u16 indices relative to its base vertex. Runs on the main
// thread with the renderer's context current.

#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platforms/src/linux_simple_opengl.h"
#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_strings.h"

// Short alias used below for the element counts of the shader source arrays and of a program's
// sampler array.
#define array_count(a) ARRAY_COUNT(a)
// Byte size of each of the three static buffers that compile_and_link fills with the vertex,
// fragment and program info logs; GL truncates a longer log to fit.
#define OPENGL_INFO_LOG_SIZE 4096
// Room for the header that rebuild_for_settings formats: the version line and the two sRGB
// defines, well under this size.
#define OPENGL_HEADER_SIZE 1024

// ---------------------------------------------------------------- shader texts

static const char SHADER_LIBRARY[] = R"GLSL(
#define m4x4 mat4x4
#define f32 float
#define i32 int
#define u32 uint
#define v2 vec2
#define v3 vec3
#define v4 vec4
#define v2i ivec2
#define v3i ivec3
#define v4i ivec4
#define V2 vec2
#define V3 vec3
#define V4 vec4
#define V2I ivec2
#define V3I ivec3
#define V4I ivec4

#define lerp(a, t, b) mix(a, b, t)
#define clamp01(t) clamp(t, 0.0, 1.0)
#define clamp0inf(t) max(t, 0.0)
#define length_squared(a) dot(a, a)
#define square(a) ((a) * (a))

f32 clamp01_map_to_range(f32 lo, f32 t, f32 hi)
{
    return clamp01((t - lo) / (hi - lo));
}

// Gamma-2 stand-in for the sRGB curve where the driver does not convert.
v4 sim_srgb_read(v4 c)
{
    return V4(c.rgb * c.rgb, c.a);
}

v4 sim_srgb_write(v4 c)
{
    return V4(sqrt(c.rgb), c.a);
}

v3 rgb2hsv(v3 c)
{
    v4 K = V4(0.0, -1.0 / 3.0, 2.0 / 3.0, -1.0);
    v4 p = mix(V4(c.bg, K.wz), V4(c.gb, K.xy), step(c.b, c.g));
    v4 q = mix(V4(p.xyw, c.r), V4(c.r, p.yzx), step(p.x, c.r));
    f32 d = q.x - min(q.w, q.y);
    f32 e = 1.0e-10;
    return V3(abs(q.z + (q.w - q.y) / (6.0 * d + e)), d / (q.x + e), q.x);
}

v3 hsv2rgb(v3 c)
{
    v4 K = V4(1.0, 2.0 / 3.0, 1.0 / 3.0, 3.0);
    v3 p = abs(fract(c.xxx + K.xyz) * 6.0 - K.www);
    return c.z * mix(K.xxx, clamp01(p - K.xxx), c.y);
}
)GLSL";

// Compiled after the header and SHADER_LIBRARY in the same shader, so m4x4, v3 and the other
// aliases come from the library. camDistance is the vertex's offset from cameraP projected onto
// cameraDir; the fragment stage turns it into clip alpha.
static const char TEXTURED_VERTEX[] = R"GLSL(
uniform m4x4 transform;
uniform v3 cameraP;
uniform v3 cameraDir;

in v3 vertP;
in v3 vertN;
in v2 vertUV;
in v4 vertColour;

smooth out v2 fragUV;
smooth out v4 fragColour;
smooth out v3 worldP;
smooth out v3 worldN;
smooth out f32 camDistance;

void main()
{
    gl_Position = transform * V4(vertP, 1.0);
    fragUV = vertUV;
    fragColour = vertColour;
    worldP = vertP;
    worldN = vertN;
    camDistance = dot(vertP - cameraP, cameraDir);
}
)GLSL";

// alphaAmount ramps from 0 to 1 as camDistance goes from the start distance to the end distance.
// The output is vertex colour times texture, already premultiplied, to suit the blend function set
// in opengl_render_commands. Fragments at or below alphaThreshold are discarded so they write no
// depth.
static const char TEXTURED_FRAGMENT[] = R"GLSL(
uniform sampler2D textureSampler;
uniform f32 clipAlphaStartDistance;
uniform f32 clipAlphaEndDistance;
uniform f32 alphaThreshold;

smooth in v2 fragUV;
smooth in v4 fragColour;
smooth in v3 worldP;
smooth in v3 worldN;
smooth in f32 camDistance;

out v4 blendUnitColour;

void main()
{
    v4 texSample = texture(textureSampler, fragUV);
    v4 vertexColour = fragColour;
#if ShaderSimTexReadSRGB
    texSample = sim_srgb_read(texSample);
    vertexColour = sim_srgb_read(vertexColour);
#endif
    f32 alphaAmount = clamp01_map_to_range(clipAlphaStartDistance, camDistance, clipAlphaEndDistance);
    v4 colour = alphaAmount * vertexColour * texSample;
    if (colour.a > alphaThreshold)
    {
        colour.rgb = clamp01(colour.rgb);
#if ShaderSimTexWriteSRGB
        colour = sim_srgb_write(colour);
#endif
        blendUnitColour = colour;
    }
    else
    {
        discard;
    }
}
)GLSL";

// Uses the same attribute names as the textured program so opengl_use_program can set up both.
// vertN is declared but not read, so GL may report it as inactive with location -1, which
// point_attribute skips.
static const char TEXT_VERTEX[] = R"GLSL(
uniform m4x4 transform;

in v3 vertP;
in v3 vertN;
in v2 vertUV;
in v4 vertColour;

smooth out v2 fragUV;
smooth out v4 fragColour;

void main()
{
    gl_Position = transform * V4(vertP, 1.0);
    fragUV = vertUV;
    fragColour = vertColour;
}
)GLSL";

// d is the distance-field sample and 0.5 is the glyph edge. The edge band w widens with fwidth(d)
// times smoothing; with smoothing 1/32 and fwidth 0.1, w = 0.05 + 0.003125. The final blend
// weights are 1/3 for the centre and 1/6 for each of the four taps, summing to 1, so a pixel fully
// inside the glyph keeps alpha 1.
static const char TEXT_FRAGMENT[] = R"GLSL(
uniform sampler2D textSampler;
uniform f32 smoothing;

smooth in v2 fragUV;
smooth in v4 fragColour;

out v4 blendUnitColour;

f32 contour(f32 d, f32 w)
{
    return smoothstep(0.5 - w, 0.5 + w, d);
}

f32 sample_contour(v2 uv, f32 w)
{
    return contour(texture(textSampler, uv).r, w);
}

void main()
{
    f32 d = texture(textSampler, fragUV).r;
    f32 w = 0.05 + smoothing * fwidth(d);
    f32 alpha = contour(d, w);

    // Four more taps around the pixel's footprint smooth small glyphs.
    v2 delta = 0.354 * (dFdx(fragUV) + dFdy(fragUV));
    v4 box = V4(fragUV - delta, fragUV + delta);
    f32 sum = sample_contour(box.xy, w) + sample_contour(box.zw, w) +
              sample_contour(box.xw, w) + sample_contour(box.zy, w);
    alpha = (alpha + 0.5 * sum) / 3.0;

    v4 colour = fragColour;
#if ShaderSimTexReadSRGB
    colour = sim_srgb_read(colour);
#endif
    colour = colour * alpha;
    if (colour.a > 0.0)
    {
#if ShaderSimTexWriteSRGB
        colour = sim_srgb_write(colour);
#endif
        blendUnitColour = colour;
    }
    else
    {
        discard;
    }
}
)GLSL";

// dist is the vertex's offset from the rectangle centre, in the units of position, and is
// interpolated so each fragment gets its own offset. A negative colourThreshold selects the bevel:
// t = -3 gives raiser 1 with threshold 0, while t >= 0 passes through with raiser 0.
static const char RECT_VERTEX[] = R"GLSL(
uniform m4x4 transform;

in v3 vertPos;
in v2 rectCenter;
in v2 rectSize;
in f32 cornerRadius;
in f32 borderThickness;
in f32 colourThreshold;
in v4 innerColour;
in v4 outerColour;

smooth out v4 fragInnerColour;
smooth out v4 fragOuterColour;
smooth out v2 dist;
flat out v2 size;
smooth out f32 radius;
smooth out f32 thickness;
smooth out f32 threshold;
flat out f32 raiser;

void main()
{
    gl_Position = transform * V4(vertPos, 1.0);
    fragInnerColour = innerColour;
    fragOuterColour = outerColour;
    dist = vertPos.xy - rectCenter;
    size = rectSize;
    radius = cornerRadius;
    thickness = borderThickness;
    if (colourThreshold < 0.0)
    {
        raiser = -colourThreshold - 2.0;
        threshold = 0.0;
    }
    else
    {
        raiser = 0.0;
        threshold = colourThreshold;
    }
}
)GLSL";

// modA is the signed distance to the box, negative inside. The inner-to-outer gradient spans
// threshold * half the smaller side. For example, with size 100x40 and threshold 0.5 the span is
// 10 units, so a fragment 5 units inside gets t = 0.5. The threshold is floored at 0.01. Coverage
// fades from full at e <= 0.2 to zero at e >= 0.8. A border ring uses |modA| against half the
// thickness of a box shrunk by thickness - 1.3.
static const char RECT_FRAGMENT[] = R"GLSL(
smooth in v4 fragInnerColour;
smooth in v4 fragOuterColour;
smooth in v2 dist;
flat in v2 size;
smooth in f32 radius;
smooth in f32 thickness;
smooth in f32 threshold;
flat in f32 raiser;

out v4 blendUnitColour;

// Signed distance to a rounded box, negative inside.
f32 rect_base(v2 d, v2 s, f32 r)
{
    v2 q = abs(d) - 0.5 * s + r;
    return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
}

void main()
{
    v2 shrink = (thickness > 0.0) ? V2(thickness - 1.3) : V2(0.0);
    f32 modA = rect_base(dist, size - shrink, radius);

    v4 inner = fragInnerColour;
    v4 outer = fragOuterColour;
#if ShaderSimTexReadSRGB
    inner = sim_srgb_read(inner);
    outer = sim_srgb_read(outer);
#endif
    f32 t = 1.0 - clamp01(-modA / (max(0.01, threshold) * 0.5 * min(size.x, size.y)));
    v4 colour = lerp(inner, t, outer);

    if (raiser != 0.0)
    {
        // Light one diagonal half, darken the other.
        f32 s = (dist.x > 0.0) ? -1.0 : 1.0;
        if (s * dist.y >= 0.0)
        {
            s = (dist.x + dist.y + 0.5 * s * (size.x - size.y) < 0.0) ? 1.0 : -1.0;
        }
        s = 0.1 * raiser * s;
        if (colour.a > 0.0)
        {
            v3 hsv = rgb2hsv(colour.rgb / colour.a);
            hsv.z = clamp01(hsv.z + s);
            colour.rgb = hsv2rgb(hsv) * colour.a;
        }
    }

    f32 e = (thickness > 0.0) ? abs(modA) - 0.5 * thickness : modA;
    colour = colour * (1.0 - smoothstep(0.2, 0.8, e));
    if (colour.a > 0.0)
    {
#if ShaderSimTexWriteSRGB
        colour = sim_srgb_write(colour);
#endif
        blendUnitColour = colour;
    }
    else
    {
        discard;
    }
}
)GLSL";

// ---------------------------------------------------------------- begin frame

RenderCommands* opengl_begin_frame(OpenGLRenderer* openGL, Logger* log, u64 requestedSize, u64 framebufferSize,
                                   u64 viewportMin, u64 viewportMax) {
    // The logger is kept in g_openglLog for OPENGL_LOG; a null log keeps the one already set. A
    // null renderer yields no command buffer.
    if (log) g_openglLog = log;
    if (!openGL) return 0;

    RenderCommands* commands = &openGL->renderCommands;
    // Zeroing empties the push buffer and every array count each frame. It also clears
    // displayScale and uiScale, which the platform and the application write after this call.
    memset(commands, 0, sizeof(*commands));
    // Starting from the settings applied last frame means settings_need_rebuild sees no change
    // unless a producer edits a word.
    commands->settings = openGL->settings;
    // Each u64 packs the width in its low 32 bits and the height in its high 32 bits; (768 << 32)
    // | 1024 gives width 1024 and height 768.
    commands->settings.width = (u32)framebufferSize;
    commands->settings.height = (u32)(framebufferSize >> 32);
    commands->requestedWidth = (u32)requestedSize;
    commands->requestedHeight = (u32)(requestedSize >> 32);
    commands->viewportMin[0] = (u32)viewportMin;
    commands->viewportMin[1] = (u32)(viewportMin >> 32);
    commands->viewportMax[0] = (u32)viewportMax;
    commands->viewportMax[1] = (u32)(viewportMax >> 32);

    // Without a push buffer the capacity is zero, so every push reports no room instead of writing
    // through a null base.
    commands->pushBufferSize = openGL->pushBuffer ? RENDER_PUSH_BUFFER_SIZE : 0;
    commands->pushBufferBase = openGL->pushBuffer;
    commands->pushBufferAt = openGL->pushBuffer;
    commands->maxVertexCount = openGL->maxVertexCount;
    commands->vertexArray = openGL->vertexArray;
    commands->maxIndexCount = openGL->maxIndexCount;
    commands->indexArray = openGL->indexArray;
    commands->maxVertexTextureCount = openGL->maxVertexTextureCount;
    commands->vertexTextureArray = openGL->vertexTextureArray;
    return commands;
}

// ---------------------------------------------------------------- programs

static GLint register_sampler(OpenGLRenderer* openGL, OpenGLProgram* prog, const char* name) {
    // The location is looked up before the capacity check. An unregistered sampler still returns
    // its location but gets no texture unit from opengl_use_program, which gives samplers[i] unit
    // i in registration order.
    GLint location = openGL->gl.glGetUniformLocation(prog->program, name);
    HA_ASSERT_LT_U32(prog->samplerCount, array_count(prog->samplers));
    if (prog->samplerCount < array_count(prog->samplers)) prog->samplers[prog->samplerCount++] = location;
    return location;
}

// Each stage gets three source strings joined in order. The header must come first because it
// holds the #version line, then the library macros, then the stage body. Null lengths mean the
// strings are NUL-terminated.
static GLuint compile_and_link(OpenGLRenderer* openGL, const char* header, const char* vertexSource,
                               const char* fragmentSource) {
    OpenGLFunctions* gl = &openGL->gl;
    const GLchar* vertexTexts[] = {header, SHADER_LIBRARY, vertexSource};
    GLuint vertexShader = gl->glCreateShader(GL_VERTEX_SHADER);
    gl->glShaderSource(vertexShader, (GLsizei)array_count(vertexTexts), vertexTexts, 0);
    gl->glCompileShader(vertexShader);

    const GLchar* fragmentTexts[] = {header, SHADER_LIBRARY, fragmentSource};
    GLuint fragmentShader = gl->glCreateShader(GL_FRAGMENT_SHADER);
    gl->glShaderSource(fragmentShader, (GLsizei)array_count(fragmentTexts), fragmentTexts, 0);
    gl->glCompileShader(fragmentShader);

    GLuint program = gl->glCreateProgram();
    gl->glAttachShader(program, vertexShader);
    gl->glAttachShader(program, fragmentShader);
    gl->glLinkProgram(program);
    gl->glValidateProgram(program);

    // Only the link status decides the logging; a program that failed to link is still returned
    // and stored by the callers.
    GLint linked = GL_FALSE;
    gl->glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
        // Static buffers keep 12 KiB of logs off the stack; they are shared by every call.
        static char vertexErrors[OPENGL_INFO_LOG_SIZE];
        static char fragmentErrors[OPENGL_INFO_LOG_SIZE];
        static char programErrors[OPENGL_INFO_LOG_SIZE];
        GLsizei ignored = 0;
        // Terminated up front so a log GL leaves unwritten prints as empty.
        vertexErrors[0] = fragmentErrors[0] = programErrors[0] = 0;
        gl->glGetShaderInfoLog(vertexShader, sizeof(vertexErrors), &ignored, vertexErrors);
        gl->glGetShaderInfoLog(fragmentShader, sizeof(fragmentErrors), &ignored, fragmentErrors);
        gl->glGetProgramInfoLog(program, sizeof(programErrors), &ignored, programErrors);
        OPENGL_LOG(LogLevel_Error, "OpenGL: Shader validation failed.");
        OPENGL_LOG(LogLevel_Error, "Vertex: %s", vertexErrors);
        OPENGL_LOG(LogLevel_Error, "Fragment: %s", fragmentErrors);
        OPENGL_LOG(LogLevel_Error, "Program: %s", programErrors);
    }
    // Deleting after the link only flags the shaders; GL frees them when the program they are
    // attached to is deleted.
    gl->glDeleteShader(vertexShader);
    gl->glDeleteShader(fragmentShader);
    return program;
}

// Resolves the four standard vertex attributes by name; any the program lacks come back as -1 and
// are skipped by point_attribute. samplerCount is reset so a rebuild registers samplers afresh
// instead of appending to the old list.
GLuint opengl_compile_program(OpenGLRenderer* openGL, const char* header, const char* vertexSource,
                              const char* fragmentSource, OpenGLProgram* prog) {
    GLuint program = compile_and_link(openGL, header, vertexSource, fragmentSource);
    OpenGLFunctions* gl = &openGL->gl;
    prog->program = program;
    prog->vertP = gl->glGetAttribLocation(program, "vertP");
    prog->vertN = gl->glGetAttribLocation(program, "vertN");
    prog->vertUV = gl->glGetAttribLocation(program, "vertUV");
    prog->vertColour = gl->glGetAttribLocation(program, "vertColour");
    prog->samplerCount = 0;
    return program;
}

static void compile_textured_program(OpenGLRenderer* openGL, const char* header) {
    OpenGLTexturedProgram* result = &openGL->texturedProgram;
    GLuint program = opengl_compile_program(openGL, header, TEXTURED_VERTEX, TEXTURED_FRAGMENT, &result->common);
    register_sampler(openGL, &result->common, "textureSampler");
    OpenGLFunctions* gl = &openGL->gl;
    result->transform = gl->glGetUniformLocation(program, "transform");
    result->cameraP = gl->glGetUniformLocation(program, "cameraP");
    result->cameraDir = gl->glGetUniformLocation(program, "cameraDir");
    result->clipAlphaStartDistance = gl->glGetUniformLocation(program, "clipAlphaStartDistance");
    result->clipAlphaEndDistance = gl->glGetUniformLocation(program, "clipAlphaEndDistance");
    result->alphaThreshold = gl->glGetUniformLocation(program, "alphaThreshold");
}

static void compile_text_program(OpenGLRenderer* openGL, const char* header) {
    OpenGLTextProgram* result = &openGL->textProgram;
    GLuint program = opengl_compile_program(openGL, header, TEXT_VERTEX, TEXT_FRAGMENT, &result->common);
    register_sampler(openGL, &result->common, "textSampler");
    result->transform = openGL->gl.glGetUniformLocation(program, "transform");
    result->smoothing = openGL->gl.glGetUniformLocation(program, "smoothing");
}

// Calls compile_and_link directly because the rounded-rectangle attributes differ from the
// standard four. The program registers no sampler, so draw_entry unbinds unit 0 for it.
static void compile_rect_program(OpenGLRenderer* openGL, const char* header) {
    OpenGLRectProgram* result = &openGL->rectProgram;
    GLuint program = compile_and_link(openGL, header, RECT_VERTEX, RECT_FRAGMENT);
    OpenGLFunctions* gl = &openGL->gl;
    result->program = program;
    result->vertPos = gl->glGetAttribLocation(program, "vertPos");
    result->rectSize = gl->glGetAttribLocation(program, "rectSize");
    result->rectCenter = gl->glGetAttribLocation(program, "rectCenter");
    result->cornerRadius = gl->glGetAttribLocation(program, "cornerRadius");
    result->borderThickness = gl->glGetAttribLocation(program, "borderThickness");
    result->colourThreshold = gl->glGetAttribLocation(program, "colourThreshold");
    result->innerColour = gl->glGetAttribLocation(program, "innerColour");
    result->outerColour = gl->glGetAttribLocation(program, "outerColour");
    result->transform = gl->glGetUniformLocation(program, "transform");
}

// The stride is always sizeof(RenderVertex), 48 bytes, which equals sizeof(RenderRectVertex), so
// both layouts share one buffer. Byte colours are normalised to 0 ... 1 with the low byte in x
// (red). The offset is relative to the GL_ARRAY_BUFFER bound at the time of the call, which
// draw_entry binds first.
static void point_attribute(OpenGLRenderer* openGL, GLint location, GLint components, GLenum type, u32 offset) {
    if (location == -1) return;
    openGL->gl.glEnableVertexAttribArray((GLuint)location);
    GLboolean normalise = (type == GL_UNSIGNED_BYTE) ? GL_TRUE : GL_FALSE;
    openGL->gl.glVertexAttribPointer((GLuint)location, components, type, normalise, sizeof(RenderVertex),
                                     (const void*)(umm)offset);
}

// Disabling after each draw keeps one program's enabled arrays from leaking into the next, whose
// locations may overlap.
static void disable_attribute(OpenGLRenderer* openGL, GLint location) {
    if (location != -1) openGL->gl.glDisableVertexAttribArray((GLuint)location);
}

// glUseProgram must come first because glUniform1i writes to the current program.
void opengl_use_program(OpenGLRenderer* openGL, OpenGLProgram* prog) {
    openGL->gl.glUseProgram(prog->program);
    point_attribute(openGL, prog->vertP, 3, GL_FLOAT, offsetof(RenderVertex, position));
    point_attribute(openGL, prog->vertN, 3, GL_FLOAT, offsetof(RenderVertex, normal));
    point_attribute(openGL, prog->vertUV, 2, GL_FLOAT, offsetof(RenderVertex, uv));
    point_attribute(openGL, prog->vertColour, 4, GL_UNSIGNED_BYTE, offsetof(RenderVertex, colour));
    for (u32 i = 0; i < prog->samplerCount; ++i) openGL->gl.glUniform1i(prog->samplers[i], (GLint)i);
}

static void end_program(OpenGLRenderer* openGL, OpenGLProgram* prog) {
    disable_attribute(openGL, prog->vertP);
    disable_attribute(openGL, prog->vertN);
    disable_attribute(openGL, prog->vertUV);
    disable_attribute(openGL, prog->vertColour);
}

static void use_rect_program(OpenGLRenderer* openGL, OpenGLRectProgram* prog) {
    openGL->gl.glUseProgram(prog->program);
    point_attribute(openGL, prog->vertPos, 3, GL_FLOAT, offsetof(RenderRectVertex, position));
    point_attribute(openGL, prog->rectCenter, 2, GL_FLOAT, offsetof(RenderRectVertex, rectCenter));
    point_attribute(openGL, prog->rectSize, 2, GL_FLOAT, offsetof(RenderRectVertex, rectSize));
    point_attribute(openGL, prog->cornerRadius, 1, GL_FLOAT, offsetof(RenderRectVertex, cornerRadius));
    point_attribute(openGL, prog->borderThickness, 1, GL_FLOAT, offsetof(RenderRectVertex, borderThickness));
    point_attribute(openGL, prog->colourThreshold, 1, GL_FLOAT, offsetof(RenderRectVertex, colourThreshold));
    point_attribute(openGL, prog->innerColour, 4, GL_UNSIGNED_BYTE, offsetof(RenderRectVertex, innerColour));
    point_attribute(openGL, prog->outerColour, 4, GL_UNSIGNED_BYTE, offsetof(RenderRectVertex, outerColour));
}

static void end_rect_program(OpenGLRenderer* openGL, OpenGLRectProgram* prog) {
    disable_attribute(openGL, prog->vertPos);
    disable_attribute(openGL, prog->rectCenter);
    disable_attribute(openGL, prog->rectSize);
    disable_attribute(openGL, prog->cornerRadius);
    disable_attribute(openGL, prog->borderThickness);
    disable_attribute(openGL, prog->colourThreshold);
    disable_attribute(openGL, prog->innerColour);
    disable_attribute(openGL, prog->outerColour);
}

// ---------------------------------------------------------------- settings and textures

static GLint base_filter(const RenderSettings* settings) { return settings->nearestFiltering ? GL_NEAREST : GL_LINEAR; }

// A mipmap filter is chosen only when the texture is mipmapped and mipmapsOff is zero; for
// example, nearestFiltering 1 with mipmaps gives GL_NEAREST_MIPMAP_NEAREST. Without mipmaps GL
// requires a non-mipmap minification filter, or the texture is incomplete.
static GLint minification_filter(const RenderSettings* settings, bool mipmapped) {
    if (mipmapped && !settings->mipmapsOff) {
        return settings->nearestFiltering ? GL_NEAREST_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_NEAREST;
    }
    return base_filter(settings);
}

// Deleting program 0 is ignored by GL, so the first build can go through the same path. The
// settings are stored before compiling so later uploads read the new filters.
static void rebuild_for_settings(OpenGLRenderer* openGL, const RenderSettings* settings) {
    OpenGLFunctions* gl = &openGL->gl;
    gl->glDeleteProgram(openGL->texturedProgram.common.program);
    gl->glDeleteProgram(openGL->textProgram.common.program);
    gl->glDeleteProgram(openGL->rectProgram.program);
    openGL->settings = *settings;

    char header[OPENGL_HEADER_SIZE];
    // With both flags set the result is "#version 330", "#define ShaderSimTexWriteSRGB 1" and
    // "#define ShaderSimTexReadSRGB  1", each on its own line; the shaders test these values with
    // #if.
    string_format(BUFFER(header),
                  "#version 330\n#define ShaderSimTexWriteSRGB %d\n#define ShaderSimTexReadSRGB  %d\n",
                  (i32)openGL->shaderSimTexWriteSRGB, (i32)openGL->shaderSimTexReadSRGB);
    compile_textured_program(openGL, header);
    compile_text_program(openGL, header);
    compile_rect_program(openGL, header);

    // Every texture name is refiltered for the new settings, each with the mipmapped form of the
    // minification filter.
    for (u32 index = 0; index < openGL->maxTextureCount; ++index) {
        glBindTexture(GL_TEXTURE_2D, openGL->textureNames[index]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minification_filter(settings, true));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, base_filter(settings));
    }
    glBindTexture(GL_TEXTURE_2D, 0);

    OpenGLWindowHandle* handle = openGL->windowHandle;
    // The swap interval follows vsync and is skipped when there is no window handle.
    if (handle) opengl_set_swap_interval(handle->display, handle->window, settings->vsync != 0 ? 1 : 0);
    // Lets opengl_render_commands build the programs on the first frame even when the settings
    // match the stored ones.
    openGL->programsBuilt = true;
}

// Only these words change what the programs, the texture filters or the swap interval are;
// the framebuffer size only moves the viewport, so a resize compiles nothing.
static bool settings_need_rebuild(const RenderSettings* wanted, const RenderSettings* current) {
    return wanted->vsync != current->vsync || wanted->nearestFiltering != current->nearestFiltering ||
           wanted->mipmapsOff != current->mipmapsOff;
}

static void upload_texture(OpenGLRenderer* openGL, const TextureOp* op) {
    // Masking drops the kind bits; a low word of 0x80000005 gives index 5 with the single-channel
    // bit set. An out-of-range index is reported in debug builds and skipped.
    u32 index = (u32)op->handle & RenderTexture_IndexMask;
    HA_ASSERT_LT_U32(index, openGL->maxTextureCount);
    if (index >= openGL->maxTextureCount) return;

    RenderTexture texture;
    texture.handle = op->handle;
    bool singleChannel = (texture.index & RenderTexture_SingleChannel) != 0;
    const RenderSettings* settings = &openGL->settings;
    glBindTexture(GL_TEXTURE_2D, openGL->textureNames[index]);
    if (singleChannel) {
        // Distance fields are always filtered linearly, whatever the settings, so the text shader
        // receives interpolated distances.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    } else {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, base_filter(settings));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minification_filter(settings, op->mipmaps != 0));
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (singleChannel) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, texture.width, texture.height, 0, GL_RED, GL_UNSIGNED_BYTE, op->data);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, openGL->colourTextureFormat, texture.width, texture.height, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, op->data);
        // Mipmaps are generated after level 0 is in place, and only for colour textures that asked
        // for them.
        if (op->mipmaps) openGL->gl.glGenerateMipmap(GL_TEXTURE_2D);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
}

// The pages an uploaded operation filled go back to the kernel: the driver has its own copy,
// and the font atlas alone would otherwise stay resident for the whole run. Only whole pages
// inside the data are released (a neighbour may share the first and the last), and only for
// large uploads, where the system call pays for itself. A released page reads as zeros and is
// mapped again by the next write, so the ring needs no other care.
#define OPENGL_RELEASE_UPLOAD_MIN 65536u

static void release_upload_pages(const TextureOp* op) {
    RenderTexture texture;
    texture.handle = op->handle;
    // The byte count follows the handle: 128x128 RGBA is 65536 bytes and is released, while a
    // 128x128 single-channel texture is 16384 bytes and is kept.
    u64 size = (u64)texture.width * texture.height * ((texture.index & RenderTexture_SingleChannel) ? 1 : 4);
    if (size < OPENGL_RELEASE_UPLOAD_MIN) return;
    u64 page = (u64)sysconf(_SC_PAGESIZE);
    // Start rounds up and end rounds down to page boundaries. With 4096-byte pages, data at
    // 0x10100 and 65536 bytes, the range 0x11000 ... 0x20000 (15 pages) is released.
    u64 start = ((u64)op->data + page - 1) & ~(page - 1);
    u64 end = ((u64)op->data + size) & ~(page - 1);
    if (end > start) madvise((void*)start, end - start, MADV_DONTNEED);
}

// Uploads ready operations in ring order; one still being filled holds back the rest.
static void process_texture_queue(OpenGLRenderer* openGL) {
    TextureQueue* queue = &openGL->textureQueue;
    // The count is captured first because the loop decrements opCount as it retires operations.
    u32 pending = queue->opCount;
    for (u32 i = 0; i < pending; ++i) {
        TextureOp* op = &queue->ops[queue->firstOp];
        if (op->state == TextureOp_Filling) break;
        if (op->state == TextureOp_Ready) {
            upload_texture(openGL, op);
            release_upload_pages(op);
        }
        // Operations in any state other than Filling are retired; only Ready ones are uploaded.
        op->state = 0;
        queue->firstOp = (queue->firstOp + 1) % RENDER_TEXTURE_OP_COUNT;
        --queue->opCount;
        // Moving the released mark to the end of each retired operation lets reserve_texture_op
        // reuse transfer memory up to that point.
        queue->transferMemoryReleased = op->transferMemoryLastUsed;
    }
}

// ---------------------------------------------------------------- draw

static void set_transform(OpenGLRenderer* openGL, GLint location, const f32 transform[16]) {
    // Multiplying on the right by diag(1, -1, 1, 1) flips the incoming y.
    f32 m[16];
    memcpy(m, transform, sizeof(m));
    // In the row-major array, indices 1, 5, 9 and 13 are each row's y coefficient. Negating them
    // flips y, and GL_TRUE transposes the matrix on upload.
    m[1] = -m[1];
    m[5] = -m[5];
    m[9] = -m[9];
    m[13] = -m[13];
    openGL->gl.glUniformMatrix4fv(location, 1, GL_TRUE, m);
}

static void scissor_from_clip(const RenderEntryDraw* entry, u32 width, u32 height) {
    f32 w = (f32)width, h = (f32)height;
    // NDC x in -1 ... 1 maps to 0 ... width. clipRect y grows downward while GL scissor y grows
    // upward, so clip max y gives the lower scissor edge. At 800x600, a clip of x -1 ... 0 and y
    // -1 ... 0 becomes x 0 ... 400 and GL y 300 ... 600, the top half.
    i32 x0 = (i32)lroundf((entry->clipRect[0] * 0.5f + 0.5f) * w);
    i32 x1 = (i32)lroundf((entry->clipRect[2] * 0.5f + 0.5f) * w);
    i32 y0 = (i32)lroundf((0.5f - entry->clipRect[3] * 0.5f) * h);
    i32 y1 = (i32)lroundf((0.5f - entry->clipRect[1] * 0.5f) * h);
    i32 sw = x1 - x0, sh = y1 - y0;
    // An inverted clip gives zero width or height, so the entry draws nothing.
    glScissor(x0, y0, sw > 0 ? sw : 0, sh > 0 ? sh : 0);
}

static GLuint texture_for_slot(OpenGLRenderer* openGL, u32 handleLow) {
    u32 index = handleLow & RenderTexture_IndexMask;
    HA_ASSERT_LT_U32(index, openGL->maxTextureCount);
    // Name 0 for an out-of-range index, which leaves the unit with no texture.
    return index < openGL->maxTextureCount ? openGL->textureNames[index] : 0;
}

static void draw_entry(OpenGLRenderer* openGL, const RenderEntryDraw* entry) {
    OpenGLFunctions* gl = &openGL->gl;
    gl->glBindBuffer(GL_ARRAY_BUFFER, openGL->vertexBuffer);
    gl->glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, openGL->indexBuffer);
    scissor_from_clip(entry, openGL->settings.width, openGL->settings.height);

    u64* slot = entry->textureSlot;
    // The slot lives in vertexTextureArray and is read at draw time. The single-channel bit is
    // tested before the rounded-rectangle bit, so a handle with both bits draws as text.
    u32 handleLow = slot ? (u32)*slot : 0;
    // firstIndex becomes a byte offset into the bound index buffer. baseVertex is added to every
    // u16 index, so the frame as a whole can hold more than 65535 vertices.
    const void* firstIndex = (const void*)((umm)entry->firstIndex * sizeof(u16));

    if (handleLow & RenderTexture_SingleChannel) {
        OpenGLTextProgram* prog = &openGL->textProgram;
        opengl_use_program(openGL, &prog->common);
        set_transform(openGL, prog->transform, entry->transform);
        // The text scale is divided by 32, so textSmoothing 2 gives 0.0625; zero or negative falls
        // back to 1/32.
        gl->glUniform1f(prog->smoothing, entry->textSmoothing > 0.0f ? entry->textSmoothing / 32.0f : 1.0f / 32.0f);
        glBindTexture(GL_TEXTURE_2D, texture_for_slot(openGL, handleLow));
        gl->glDrawElementsBaseVertex(GL_TRIANGLES, (GLsizei)entry->indexCount, GL_UNSIGNED_SHORT, firstIndex,
                                     (GLint)entry->baseVertex);
        glBindTexture(GL_TEXTURE_2D, 0);
        gl->glUseProgram(0);
        end_program(openGL, &prog->common);
    } else if (handleLow & RenderTexture_RoundedRect) {
        OpenGLRectProgram* prog = &openGL->rectProgram;
        gl->glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, 0);
        use_rect_program(openGL, prog);
        set_transform(openGL, prog->transform, entry->transform);
        gl->glDrawElementsBaseVertex(GL_TRIANGLES, (GLsizei)entry->indexCount, GL_UNSIGNED_SHORT, firstIndex,
                                     (GLint)entry->baseVertex);
        gl->glUseProgram(0);
        end_rect_program(openGL, prog);
    } else {
        OpenGLTexturedProgram* prog = &openGL->texturedProgram;
        // Untextured entries sample the white texture, so the colour comes from the vertices
        // alone.
        GLuint texture = handleLow ? texture_for_slot(openGL, handleLow) : openGL->whiteTexture;
        opengl_use_program(openGL, &prog->common);
        set_transform(openGL, prog->transform, entry->transform);
        gl->glUniform3fv(prog->cameraP, 1, entry->cameraP);
        gl->glUniform1f(prog->clipAlphaStartDistance, entry->clipAlphaStartDistance);
        gl->glUniform1f(prog->clipAlphaEndDistance, entry->clipAlphaEndDistance);
        // A threshold of 0 discards only fragments whose alpha is zero or less.
        gl->glUniform1f(prog->alphaThreshold, 0.0f);
        glBindTexture(GL_TEXTURE_2D, texture);
        gl->glDrawElementsBaseVertex(GL_TRIANGLES, (GLsizei)entry->indexCount, GL_UNSIGNED_SHORT, firstIndex,
                                     (GLint)entry->baseVertex);
        glBindTexture(GL_TEXTURE_2D, 0);
        gl->glUseProgram(0);
        end_program(openGL, &prog->common);
    }
}

static void walk_push_buffer(OpenGLRenderer* openGL, RenderCommands* commands) {
    u8* at = commands->pushBufferBase;
    u8* end = commands->pushBufferAt;
    // A null base, meaning no push buffer, draws nothing. Entries are unaligned, so every field is
    // read with memcpy.
    while (at && at + sizeof(u16) <= end) {
        u16 type;
        memcpy(&type, at, sizeof(type));
        // A truncated clear or draw entry fails its size test and falls to the two-byte skip. A
        // clear obeys whatever scissor is active: the last draw entry's, or the full target set
        // before the walk.
        if (type == RenderEntry_Clear && at + RENDER_CLEAR_ENTRY_SIZE <= end) {
            f32 colour[4];
            memcpy(colour, at + sizeof(u16), sizeof(colour));
            glClearColor(colour[0], colour[1], colour[2], colour[3]);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            at += RENDER_CLEAR_ENTRY_SIZE;
        } else if (type == RenderEntry_ClearDepth) {
            glClear(GL_DEPTH_BUFFER_BIT);
            at += RENDER_CLEAR_DEPTH_ENTRY_SIZE;
        } else if (type == RenderEntry_Draw && at + RENDER_DRAW_ENTRY_SIZE <= end) {
            RenderEntryDraw entry;
            memcpy(&entry, at + sizeof(u16), sizeof(entry));
            draw_entry(openGL, &entry);
            at += RENDER_DRAW_ENTRY_SIZE;
        } else {
            // An unknown or truncated type advances by one u16 and reads the next two bytes as a
            // type.
            at += sizeof(u16);
        }
    }
}

#ifndef NDEBUG
static void check_gl_errors(const char* where) {
    // Drains at most eight queued error codes per call.
    for (u32 i = 0; i < 8; ++i) {
        GLenum error = glGetError();
        if (error == GL_NO_ERROR) break;
        OPENGL_LOG(LogLevel_Error, "OpenGL: error 0x%X after %s.", (u32)error, where);
    }
}
#else
// In release builds glGetError is never called.
static void check_gl_errors(const char*) {}
#endif

void opengl_render_commands(OpenGLRenderer* openGL, RenderCommands* commands) {
    // A missing glCreateShader pointer or vertex buffer means the renderer was not set up, so
    // nothing is drawn.
    if (!openGL || !commands || !openGL->gl.glCreateShader || !openGL->vertexBuffer) return;
    OpenGLFunctions* gl = &openGL->gl;

    // 1. Fixed state: premultiplied alpha, clockwise front faces, depth test.
    glDepthMask(GL_TRUE);
    // Both write masks are opened because glClear honours them; the clear entries must reach
    // colour and depth alike.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    // With back faces culled, only triangles that are clockwise on screen are drawn.
    glFrontFace(GL_CW);
    glDisable(GL_MULTISAMPLE);
    glEnable(GL_SCISSOR_TEST);
    glEnable(GL_BLEND);
    // Source factor ONE matches the premultiplied colours every program outputs.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);

    // 2. Geometry for the whole frame.
    gl->glBindBuffer(GL_ARRAY_BUFFER, openGL->vertexBuffer);
    // The whole frame's vertices go up in one call and entries address them by baseVertex;
    // rounded-rectangle vertices share the buffer because both layouts are 48 bytes.
    gl->glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)commands->vertexCount * (GLsizeiptr)sizeof(RenderVertex),
                     commands->vertexArray, GL_STREAM_DRAW);
    gl->glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, openGL->indexBuffer);
    gl->glBufferData(GL_ELEMENT_ARRAY_BUFFER, (GLsizeiptr)commands->indexCount * (GLsizeiptr)sizeof(u16),
                     commands->indexArray, GL_STREAM_DRAW);
    gl->glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);

    // 3. Programs follow the settings that shape them; the rest (the size) is just kept.
    if (!openGL->programsBuilt || settings_need_rebuild(&commands->settings, &openGL->settings)) {
        // The rebuild runs before process_texture_queue, so this frame's uploads already use the
        // new filters.
        rebuild_for_settings(openGL, &commands->settings);
    } else {
        // Otherwise only non-shaping words such as the size are adopted, with nothing compiled.
        openGL->settings = commands->settings;
    }

    // 4. Textures.
    process_texture_queue(openGL);

    // 5. Target.
    if (gl->glBindFramebuffer) gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // The viewport and the starting scissor cover the framebuffer size just adopted from the
    // commands.
    GLsizei width = (GLsizei)openGL->settings.width, height = (GLsizei)openGL->settings.height;
    glViewport(0, 0, width, height);
    glScissor(0, 0, width, height);
    // Depth clears to 1.0, the far end for the GL_LEQUAL test.
    glClearDepth(1.0);

    // 6. Entries.
    walk_push_buffer(openGL, commands);

    // Leaves unit 0 active with no texture bound for whatever runs next.
    glBindTexture(GL_TEXTURE_2D, 0);
    gl->glActiveTexture(GL_TEXTURE0);
    check_gl_errors("drawing the frame");
}

void opengl_draw_frame(OpenGLRenderer* openGL, RenderCommands* commands) {
    opengl_render_commands(openGL, commands);
    // 7. Show it.
    OpenGLWindowHandle* handle = openGL ? openGL->windowHandle : 0;
    // The frame is rendered even without a window, but buffers are swapped only when both display
    // and window are present.
    if (handle && handle->display && handle->window) glXSwapBuffers(handle->display, handle->window);
}
