// OpenGL renderer state and its entry points: creation of the window with a GLX 3.3 core
// context (linux_simple_opengl.cpp) and the per-frame begin / draw of the backend
// (simple_renderer_opengl.cpp).
//
// The platform calls linux_create_opengl_renderer once, then per frame opengl_begin_frame
// and, when the frame is to be shown, opengl_draw_frame. The application reaches the texture
// queue through the renderer pointer (it is the first field). Everything runs on the main
// thread with the context current. Nothing here is freed: the process exit takes it.
#pragma once

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>

#include "platforms/src/simple_renderer.h"

struct Logger;

#define OPENGL_MAX_SAMPLERS 16
#define OPENGL_WHITE_TEXTURE_SIZE 4

struct OpenGLWindowHandle {
    Display* display;
    Window window;       // 0: creation failed
};

// Textured and text programs share this head.
struct OpenGLProgram {
    GLuint program;
    GLint vertP;          // -1 when the program has no such attribute
    GLint vertN;
    GLint vertUV;
    GLint vertColour;
    u32 samplerCount;
    GLint samplers[OPENGL_MAX_SAMPLERS];
};

struct OpenGLTexturedProgram {
    OpenGLProgram common;
    GLint transform;
    GLint cameraP;
    GLint cameraDir;
    GLint clipAlphaStartDistance;
    GLint clipAlphaEndDistance;
    GLint alphaThreshold;
};

struct OpenGLTextProgram {
    OpenGLProgram common;
    GLint transform;
    GLint smoothing;
};

struct OpenGLRectProgram {
    GLuint program;
    GLint vertPos;
    GLint rectSize;
    GLint rectCenter;
    GLint cornerRadius;
    GLint borderThickness;
    GLint colourThreshold;
    GLint innerColour;
    GLint outerColour;
    GLint transform;
};

// Entry points loaded through glXGetProcAddress (null when the driver lacks one).
struct OpenGLFunctions {
    PFNGLDEBUGMESSAGECALLBACKARBPROC glDebugMessageCallbackARB;
    PFNGLGETSTRINGIPROC glGetStringi;
    PFNGLGENBUFFERSPROC glGenBuffers;
    PFNGLBINDBUFFERPROC glBindBuffer;
    PFNGLBUFFERDATAPROC glBufferData;
    PFNGLDRAWBUFFERSPROC glDrawBuffers;
    PFNGLCREATESHADERPROC glCreateShader;
    PFNGLSHADERSOURCEPROC glShaderSource;
    PFNGLCOMPILESHADERPROC glCompileShader;
    PFNGLATTACHSHADERPROC glAttachShader;
    PFNGLGETSHADERINFOLOGPROC glGetShaderInfoLog;
    PFNGLDELETESHADERPROC glDeleteShader;
    PFNGLCREATEPROGRAMPROC glCreateProgram;
    PFNGLLINKPROGRAMPROC glLinkProgram;
    PFNGLVALIDATEPROGRAMPROC glValidateProgram;
    PFNGLGETPROGRAMIVPROC glGetProgramiv;
    PFNGLGETPROGRAMINFOLOGPROC glGetProgramInfoLog;
    PFNGLUSEPROGRAMPROC glUseProgram;
    PFNGLDELETEPROGRAMPROC glDeleteProgram;
    PFNGLGETUNIFORMLOCATIONPROC glGetUniformLocation;
    PFNGLUNIFORM1IPROC glUniform1i;
    PFNGLUNIFORM1FPROC glUniform1f;
    PFNGLUNIFORM2FVPROC glUniform2fv;
    PFNGLUNIFORM3FVPROC glUniform3fv;
    PFNGLUNIFORM4FVPROC glUniform4fv;
    PFNGLUNIFORMMATRIX4FVPROC glUniformMatrix4fv;
    PFNGLGENVERTEXARRAYSPROC glGenVertexArrays;
    PFNGLBINDVERTEXARRAYPROC glBindVertexArray;
    PFNGLGETATTRIBLOCATIONPROC glGetAttribLocation;
    PFNGLENABLEVERTEXATTRIBARRAYPROC glEnableVertexAttribArray;
    PFNGLVERTEXATTRIBPOINTERPROC glVertexAttribPointer;
    PFNGLVERTEXATTRIBIPOINTERPROC glVertexAttribIPointer;
    PFNGLDISABLEVERTEXATTRIBARRAYPROC glDisableVertexAttribArray;
    PFNGLTEXIMAGE2DMULTISAMPLEPROC glTexImage2DMultisample;
    PFNGLDRAWELEMENTSBASEVERTEXPROC glDrawElementsBaseVertex;
    PFNGLACTIVETEXTUREPROC glActiveTexture;
    PFNGLTEXIMAGE3DPROC glTexImage3D;
    PFNGLTEXSUBIMAGE3DPROC glTexSubImage3D;
    PFNGLGENERATEMIPMAPPROC glGenerateMipmap;
    PFNGLGENQUERIESPROC glGenQueries;
    PFNGLDELETEQUERIESPROC glDeleteQueries;
    PFNGLGETINTEGER64VPROC glGetInteger64v;
    PFNGLGETQUERYOBJECTIVPROC glGetQueryObjectiv;
    PFNGLGETQUERYOBJECTUIVPROC glGetQueryObjectuiv;
    PFNGLGETQUERYOBJECTI64VPROC glGetQueryObjecti64v;
    PFNGLGETQUERYOBJECTUI64VPROC glGetQueryObjectui64v;
    PFNGLBEGINQUERYPROC glBeginQuery;
    PFNGLENDQUERYPROC glEndQuery;
    PFNGLQUERYCOUNTERPROC glQueryCounter;
    // Only with framebuffer objects.
    PFNGLGENFRAMEBUFFERSPROC glGenFramebuffers;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC glCheckFramebufferStatus;
    PFNGLBINDFRAMEBUFFERPROC glBindFramebuffer;
    PFNGLFRAMEBUFFERTEXTURE2DPROC glFramebufferTexture2D;
    PFNGLBLITFRAMEBUFFERPROC glBlitFramebuffer;
    PFNGLDELETEFRAMEBUFFERSPROC glDeleteFramebuffers;
};

// One zero-initialised mapping; the large arrays are mappings of their own.
struct OpenGLRenderer {
    TextureQueue textureQueue;     // the application reaches it as AppContext::textures
    OpenGLWindowHandle* windowHandle;
    RenderSettings settings;       // last used by the backend

    // sRGB handling: 1 = emulate in the shaders with a gamma-2 curve.
    u32 shaderSimTexReadSRGB;
    u32 shaderSimTexWriteSRGB;
    b32 glxFramebufferSRGB;        // the GLX extension list names an sRGB framebuffer
    GLint colourTextureFormat;     // GL_RGBA8 or GL_SRGB8_ALPHA8

    // What the context offers.
    GLXContext context;
    b32 legacyContext;             // made with glXCreateContext, not the 3.3 core attributes
    b32 supportsTextureSRGB;
    b32 supportsFramebufferSRGB;
    b32 supportsFramebufferObject;
    i32 glMajorVersion;
    i32 glMinorVersion;
    const char* glVendor;
    const char* glRenderer;
    const char* glVersion;
    const char* glShadingLanguageVersion;

    GLuint vertexArrayObject;
    GLuint vertexBuffer;
    GLuint indexBuffer;
    GLuint whiteTexture;
    u32 whitePixels[OPENGL_WHITE_TEXTURE_SIZE * OPENGL_WHITE_TEXTURE_SIZE];

    // Command storage handed out by opengl_begin_frame.
    RendererLimits limits;
    u8* pushBuffer;                // RENDER_PUSH_BUFFER_SIZE bytes
    RenderVertex* vertexArray;     // maxVertexCount
    u16* indexArray;               // maxIndexCount
    u64* vertexTextureArray;       // maxVertexTextureCount
    u32 maxVertexCount;
    u32 maxIndexCount;
    u32 maxVertexTextureCount;
    u32 maxTextureCount;
    GLuint* textureNames;          // maxTextureCount names, slot = handle & RenderTexture_IndexMask

    RenderCommands renderCommands; // the current frame's

    b32 programsBuilt;             // the three programs exist for the current settings
    OpenGLTexturedProgram texturedProgram;
    OpenGLTextProgram textProgram;
    OpenGLRectProgram rectProgram;

    OpenGLFunctions gl;
};

// Creates the window (at x, y with width x height on display) and its context, loads the
// entry points and allocates the storage. Always returns the renderer; the creation failed
// when renderer->windowHandle->window is 0 or renderer->gl.glCreateShader is null (no current
// context). log is kept for the backend's messages.
OpenGLRenderer* linux_create_opengl_renderer(Display* display, Logger* log, i32 x, i32 y, u32 width, u32 height,
                                             RendererLimits* limits);

// Packs a pair of u32 (width | height << 32, or x | y << 32) for opengl_begin_frame.
inline u64 opengl_pack_size(u32 x, u32 y) { return (u64)x | ((u64)y << 32); }

// Hands out the frame's empty command buffer: settings from the last frame with the
// framebuffer size, requested window size, viewport corners. Null when renderer is null.
RenderCommands* opengl_begin_frame(OpenGLRenderer* renderer, Logger* log, u64 requestedSize, u64 framebufferSize,
                                   u64 viewportMin, u64 viewportMax);
// Uploads ready texture operations, draws the push buffer and swaps the window's buffers.
void opengl_draw_frame(OpenGLRenderer* renderer, RenderCommands* commands);

// Compiles and links header + library + source for both stages into a new program, logs the
// info logs when linking fails, reads the four standard attribute locations into prog.
GLuint opengl_compile_program(OpenGLRenderer* renderer, const char* header, const char* vertexSource,
                              const char* fragmentSource, OpenGLProgram* prog);
// Makes prog current, enables and points its attributes, binds sampler i to texture unit i.
void opengl_use_program(OpenGLRenderer* renderer, OpenGLProgram* prog);

// Executes the command buffer (texture uploads, programs, entries) without swapping, so a
// caller can read the back buffer; opengl_draw_frame is this followed by the swap.
void opengl_render_commands(OpenGLRenderer* renderer, RenderCommands* commands);

// Shared by the two halves of the unit: the log given at creation and begin frame, and
// glXSwapIntervalEXT, looked up once (null when the driver lacks it).
extern Logger* g_openglLog;
extern PFNGLXSWAPINTERVALEXTPROC g_glXSwapIntervalEXT;
// glXSwapIntervalEXT(display, window, interval) under a quiet X error handler, so a refusal
// is logged by nobody and ends nothing. False when the entry point is missing or X refused.
bool opengl_set_swap_interval(Display* display, Window window, int interval);
// Logs through g_openglLog (or the process-wide log) in the GLOBAL group.
void opengl_log(u32 level, const char* file, u32 line, const char* format, ...);
#define OPENGL_LOG(level, ...) opengl_log((level), __FILE__, __LINE__, __VA_ARGS__)

// Decisions from the driver's strings, split out so they can be checked on their own.
// True when token list text (separated by whitespace) holds name exactly.
bool opengl_extension_list_has(const char* list, const char* name);
// Parses "major.minor..." from a GL_VERSION string; false when there is no '.'.
bool opengl_parse_version(const char* version, i32* major, i32* minor);
