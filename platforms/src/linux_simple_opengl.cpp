// Creation of the program's window with a GLX OpenGL 3.3 core, forward-compatible context:
// an sRGB probe on a throw-away connection, the framebuffer configuration, the window, the
// context (legacy glXCreateContext when the 3.3 attributes are refused), the entry points,
// the version and extension decisions, and the renderer's storage.
//
// Failure is reported through the renderer itself (window 0, or no entry points when the
// context could not be made current) so the caller has one place to look. Nothing created
// here is destroyed: the renderer lives as long as the process.

#include "platforms/src/linux_simple_opengl.h"

#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>

#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_strings.h"

Logger* g_openglLog;
PFNGLXSWAPINTERVALEXTPROC g_glXSwapIntervalEXT;
static PFNGLXCREATECONTEXTATTRIBSARBPROC s_glXCreateContextAttribsARB;

// Sends to the logger handed to linux_create_opengl_renderer, falling back to g_log; with neither
// set the message is dropped without a sound.
void opengl_log(u32 level, const char* file, u32 line, const char* format, ...) {
    Logger* logger = g_openglLog ? g_openglLog : g_log;
    if (!logger) return;
    va_list args;
    va_start(args, format);
    log_message_v(logger, HALVO_LOG_GLOBAL_ID, level, file, line, format, args);
    va_end(args);
}

// Anonymous private mappings come back zero-filled, which is why every renderer field and array
// starts at zero without a memset; nothing mapped here is ever unmapped. A size of 0 returns 0
// without logging, so an empty array reads the same as a failed one.
static void* map_zeroed(u64 size) {
    if (size == 0) return 0;
    void* memory = mmap(0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        OPENGL_LOG(LogLevel_Error, "OpenGL: could not map %lu bytes.", (unsigned long)size);
        return 0;
    }
    return memory;
}

// ---------------------------------------------------------------- strings from the driver

bool opengl_extension_list_has(const char* list, const char* name) {
    // Matches whole space-separated words only: "GL_ARB_foo" is not found in "GL_ARB_foobar". An
    // empty name never matches, because every token the loop cuts has at least one character.
    if (!list || !name) return false;
    u64 nameLength = strlen(name);
    const char* at = list;
    for (;;) {
        while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\v' || *at == '\f' || *at == '\r') ++at;
        if (!*at) return false;
        const char* start = at;
        while (*at && !(*at == ' ' || *at == '\t' || *at == '\n' || *at == '\v' || *at == '\f' || *at == '\r')) ++at;
        // A token is accepted only when its length equals the name's, so a name that is merely a
        // prefix of a longer token is not a match.
        if ((u64)(at - start) == nameLength && memcmp(start, name, nameLength) == 0) return true;
    }
}

// Both outputs are zeroed first, so a false return still leaves 0.0. It returns true whenever a
// dot exists, even with no digits before it (major then stays 0).
bool opengl_parse_version(const char* version, i32* major, i32* minor) {
    *major = 0;
    *minor = 0;
    if (!version) return false;
    // Only the first dot counts: for "4.6.0 NVIDIA" the major is 4 and the minor is 6, and the
    // ".0" is ignored.
    const char* dot = strchr(version, '.');
    if (!dot) return false;
    // The digits just before the dot (vendors may put a word in front of the number).
    const char* start = dot;
    while (start > version && start[-1] >= '0' && start[-1] <= '9') --start;
    // For "OpenGL ES 3.2 Mesa" the backward walk stops at the space before '3', so major = 3, and
    // the forward loop reads minor = 2.
    i32 value = 0;
    for (const char* at = start; at < dot; ++at) value = value * 10 + (*at - '0');
    *major = value;
    value = 0;
    for (const char* at = dot + 1; *at >= '0' && *at <= '9'; ++at) value = value * 10 + (*at - '0');
    *minor = value;
    return true;
}

// ---------------------------------------------------------------- X error trap

// A refused context request arrives as an X error; Xlib's default handler would end the
// process, so the requests that may be refused run under this quiet handler.
static volatile int s_xErrorCode;
// Only the last error code is kept; a zero return tells Xlib the error was handled.
static int quiet_x_error_handler(Display*, XErrorEvent* event) {
    s_xErrorCode = event->error_code;
    return 0;
}

typedef int XErrorHandlerFunction(Display*, XErrorEvent*);

// The first XSync flushes and processes earlier requests, so their errors reach the old handler
// and are not blamed on the trapped request. Returns the handler to restore.
static XErrorHandlerFunction* begin_x_error_trap(Display* display) {
    XSync(display, False);
    s_xErrorCode = 0;
    return XSetErrorHandler(quiet_x_error_handler);
}

// The second XSync makes the server answer the trapped request before the old handler returns, so
// an error it raised is seen here. True means no error arrived.
static bool end_x_error_trap(Display* display, XErrorHandlerFunction* previous) {
    XSync(display, False);
    XSetErrorHandler(previous);
    return s_xErrorCode == 0;
}

// A driver may refuse the interval for this drawable with an X error.
bool opengl_set_swap_interval(Display* display, Window window, int interval) {
    // Looked up lazily and cached in the global, so later calls skip glXGetProcAddress.
    if (!g_glXSwapIntervalEXT) {
        g_glXSwapIntervalEXT = (PFNGLXSWAPINTERVALEXTPROC)glXGetProcAddress((const GLubyte*)"glXSwapIntervalEXT");
    }
    // False when the entry point is missing, there is no display, or the window is 0; otherwise
    // the result depends only on whether the driver raised an X error.
    if (!g_glXSwapIntervalEXT || !display || !window) return false;
    XErrorHandlerFunction* previous = begin_x_error_trap(display);
    g_glXSwapIntervalEXT(display, window, interval);
    return end_x_error_trap(display, previous);
}

// ---------------------------------------------------------------- sRGB probe

// Reads the GLX extension string of the program's own display; only whether an sRGB-capable
// framebuffer may be requested depends on it. The string and glXGetProcAddress need no current
// context, so no throw-away connection, window or legacy context is made: each of those would
// load the GL driver once more, the largest part of start-up on a software renderer.
static void probe_srgb(OpenGLRenderer* renderer, Display* display) {
    int errorBase = 0, eventBase = 0;
    // Without GLX on the display, both the context entry point and glxFramebufferSRGB stay unset.
    // create_context then looks the entry point up itself, and the framebuffer is requested
    // without sRGB.
    if (!display || !glXQueryExtension(display, &errorBase, &eventBase)) return;
    s_glXCreateContextAttribsARB =
        (PFNGLXCREATECONTEXTATTRIBSARBPROC)glXGetProcAddress((const GLubyte*)"glXCreateContextAttribsARB");
    const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
    if (opengl_extension_list_has(extensions, "GLX_EXT_framebuffer_sRGB") ||
        opengl_extension_list_has(extensions, "GLX_ARB_framebuffer_sRGB")) {
        // This flag decides two things later: whether the configuration asks for sRGB, and whether
        // apply_settings_and_srgb enables GL_FRAMEBUFFER_SRGB.
        renderer->glxFramebufferSRGB = true;
    }
}

// ---------------------------------------------------------------- configuration and window

static GLXFBConfig choose_framebuffer_config(OpenGLRenderer* renderer, Display* display) {
    int attributes[] = {
        GLX_X_RENDERABLE,  True,          GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE,  GLX_RGBA_BIT,
        GLX_X_VISUAL_TYPE, GLX_TRUE_COLOR, GLX_RED_SIZE,     8,              GLX_GREEN_SIZE,   8,
        GLX_BLUE_SIZE,     8,             GLX_ALPHA_SIZE,    8,              GLX_DEPTH_SIZE,   24,
        GLX_STENCIL_SIZE,  8,             GLX_DOUBLEBUFFER,  True,
        // Without the GLX sRGB extension the list ends here.
        GLX_FRAMEBUFFER_SRGB_CAPABLE_ARB, True, None,
    };
    // Index 22 is GLX_FRAMEBUFFER_SRGB_CAPABLE_ARB: eleven attribute pairs occupy 0 to 21.
    // Overwriting it with None ends the list there, so the sRGB request and its value are never
    // read.
    if (!renderer->glxFramebufferSRGB) attributes[22] = None;

    int framebufferCount = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), attributes, &framebufferCount);
    HA_ASSERT_GE_I32(framebufferCount, 1);
    if (!configs) return 0;
    // glXChooseFBConfig sorts the best match first, so the first entry is taken. Only the array is
    // freed afterwards; the chosen handle is kept.
    GLXFBConfig config = framebufferCount >= 1 ? configs[0] : 0;
    XFree(configs);
    return config;
}

static Window create_window(Display* display, XVisualInfo* visual, i32 x, i32 y, u32 width, u32 height) {
    Window root = RootWindow(display, visual->screen);
    XSetWindowAttributes attributes = {};
    // The window uses the configuration's visual, which may differ from the root's, so it needs a
    // colormap made for that visual.
    attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    attributes.border_pixel = 0;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask |
                            LeaveWindowMask | PointerMotionMask | StructureNotifyMask | FocusChangeMask |
                            PropertyChangeMask | ExposureMask;  // uncovered parts must be drawn again
    return XCreateWindow(display, root, x, y, width, height, 0, visual->depth, InputOutput, visual->visual,
                         CWBorderPixel | CWEventMask | CWColormap, &attributes);
}

static bool create_storage(OpenGLRenderer* renderer, RendererLimits* limits) {
    renderer->limits = *limits;
    // Vertices, indices and vertex textures all get the same capacity. Indices are u16, and no
    // further limit is applied here.
    u32 count = limits->maxVertexCount;
    renderer->maxVertexCount = count;
    renderer->maxIndexCount = count;
    renderer->maxVertexTextureCount = count;
    renderer->maxTextureCount = limits->maxTextureCount;
    renderer->pushBuffer = (u8*)map_zeroed(RENDER_PUSH_BUFFER_SIZE);
    renderer->vertexArray = (RenderVertex*)map_zeroed((u64)count * sizeof(RenderVertex));
    renderer->indexArray = (u16*)map_zeroed((u64)count * sizeof(u16));
    renderer->vertexTextureArray = (u64*)map_zeroed((u64)count * sizeof(u64));
    renderer->textureNames = (GLuint*)map_zeroed((u64)limits->maxTextureCount * sizeof(GLuint));
    // With count 0 no arrays are needed: map_zeroed returns 0 for them, and that still counts as
    // success. The push buffer must exist in every case.
    bool ok = renderer->pushBuffer && (count == 0 || (renderer->vertexArray && renderer->indexArray &&
                                                      renderer->vertexTextureArray));
    if (!ok) {
        // Without its arrays the renderer must not hand out room it does not have.
        renderer->maxVertexCount = renderer->maxIndexCount = renderer->maxVertexTextureCount = 0;
    }
    // The texture names fail on their own. Only the texture count drops to 0; the vertex
    // capacities are left alone.
    if (!renderer->textureNames) renderer->maxTextureCount = 0;
    return ok;
}

// ---------------------------------------------------------------- context and entry points

static GLXContext create_context(OpenGLRenderer* renderer, Display* display, GLXFBConfig config,
                                 XVisualInfo* visual) {
    GLXContext context = 0;
    // When this lookup fails too, the function goes straight to the legacy context.
    if (!s_glXCreateContextAttribsARB) {
        // The probe looks it up; when the probe could not run, the core context is still wanted.
        s_glXCreateContextAttribsARB =
            (PFNGLXCREATECONTEXTATTRIBSARBPROC)glXGetProcAddress((const GLubyte*)"glXCreateContextAttribsARB");
    }
    // Asks for 3.3 core, forward-compatible, with no shared context and direct rendering.
    if (s_glXCreateContextAttribsARB) {
        int attributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3,
                            GLX_CONTEXT_MINOR_VERSION_ARB, 3,
                            GLX_CONTEXT_FLAGS_ARB,         GLX_CONTEXT_FORWARD_COMPATIBLE_BIT_ARB,
                            GLX_CONTEXT_PROFILE_MASK_ARB,  GLX_CONTEXT_CORE_PROFILE_BIT_ARB,
                            None};
        // A driver that refuses these attributes reports it as an X error. Without the trap,
        // Xlib's default handler would end the process.
        XErrorHandlerFunction* previous = begin_x_error_trap(display);
        context = s_glXCreateContextAttribsARB(display, config, 0, True, attributes);
        // A context pointer returned alongside an X error is treated as a failure too.
        if (!end_x_error_trap(display, previous)) context = 0;
    }
    if (!context) {
        context = glXCreateContext(display, visual, 0, True);
        // legacyContext is set even when glXCreateContext also fails. read_capabilities uses it to
        // skip the shading language version.
        renderer->legacyContext = true;
    }
    return context;
}

// Each name is stored with the pointer type of its field. A pointer left at 0 is what later checks
// test.
#define OPENGL_LOAD(name) renderer->gl.name = (decltype(renderer->gl.name))glXGetProcAddress((const GLubyte*)#name)

static void load_entry_points(OpenGLRenderer* renderer) {
    OPENGL_LOAD(glDebugMessageCallbackARB);
    OPENGL_LOAD(glGetStringi);
    OPENGL_LOAD(glGenBuffers);
    OPENGL_LOAD(glBindBuffer);
    OPENGL_LOAD(glBufferData);
    OPENGL_LOAD(glDrawBuffers);
    OPENGL_LOAD(glCreateShader);
    OPENGL_LOAD(glShaderSource);
    OPENGL_LOAD(glCompileShader);
    OPENGL_LOAD(glAttachShader);
    OPENGL_LOAD(glGetShaderInfoLog);
    OPENGL_LOAD(glDeleteShader);
    OPENGL_LOAD(glCreateProgram);
    OPENGL_LOAD(glLinkProgram);
    OPENGL_LOAD(glValidateProgram);
    OPENGL_LOAD(glGetProgramiv);
    OPENGL_LOAD(glGetProgramInfoLog);
    OPENGL_LOAD(glUseProgram);
    OPENGL_LOAD(glDeleteProgram);
    OPENGL_LOAD(glGetUniformLocation);
    OPENGL_LOAD(glUniform1i);
    OPENGL_LOAD(glUniform1f);
    OPENGL_LOAD(glUniform2fv);
    OPENGL_LOAD(glUniform3fv);
    OPENGL_LOAD(glUniform4fv);
    OPENGL_LOAD(glUniformMatrix4fv);
    OPENGL_LOAD(glGenVertexArrays);
    OPENGL_LOAD(glBindVertexArray);
    OPENGL_LOAD(glGetAttribLocation);
    OPENGL_LOAD(glEnableVertexAttribArray);
    OPENGL_LOAD(glVertexAttribPointer);
    OPENGL_LOAD(glVertexAttribIPointer);
    OPENGL_LOAD(glDisableVertexAttribArray);
    OPENGL_LOAD(glTexImage2DMultisample);
    OPENGL_LOAD(glDrawElementsBaseVertex);
    OPENGL_LOAD(glActiveTexture);
    OPENGL_LOAD(glTexImage3D);
    OPENGL_LOAD(glTexSubImage3D);
    OPENGL_LOAD(glGenerateMipmap);
    OPENGL_LOAD(glGenQueries);
    OPENGL_LOAD(glDeleteQueries);
    OPENGL_LOAD(glGetInteger64v);
    OPENGL_LOAD(glGetQueryObjectiv);
    OPENGL_LOAD(glGetQueryObjectuiv);
    OPENGL_LOAD(glGetQueryObjecti64v);
    OPENGL_LOAD(glGetQueryObjectui64v);
    OPENGL_LOAD(glBeginQuery);
    OPENGL_LOAD(glEndQuery);
    OPENGL_LOAD(glQueryCounter);
}

// Only called once read_capabilities has found framebuffer object support, either through the
// extension or a major version above 2.
static void load_framebuffer_object_entry_points(OpenGLRenderer* renderer) {
    OPENGL_LOAD(glGenFramebuffers);
    OPENGL_LOAD(glCheckFramebufferStatus);
    OPENGL_LOAD(glBindFramebuffer);
    OPENGL_LOAD(glFramebufferTexture2D);
    OPENGL_LOAD(glBlitFramebuffer);
    OPENGL_LOAD(glDeleteFramebuffers);
}

#undef OPENGL_LOAD

// Version string and extension list decide how sRGB is handled.
static void read_capabilities(OpenGLRenderer* renderer) {
    renderer->glVendor = (const char*)glGetString(GL_VENDOR);
    renderer->glRenderer = (const char*)glGetString(GL_RENDERER);
    renderer->glVersion = (const char*)glGetString(GL_VERSION);
    // Only the core context's version query is made, because a legacy context skips
    // GL_SHADING_LANGUAGE_VERSION.
    if (!renderer->legacyContext) renderer->glShadingLanguageVersion = (const char*)glGetString(GL_SHADING_LANGUAGE_VERSION);

    // glGetStringi is missing on older drivers. The extension flags then come only from the
    // version rules below.
    if (renderer->gl.glGetStringi) {
        GLint extensionCount = 0;
        glGetIntegerv(GL_NUM_EXTENSIONS, &extensionCount);
        for (GLint i = 0; i < extensionCount; ++i) {
            const char* name = (const char*)renderer->gl.glGetStringi(GL_EXTENSIONS, (GLuint)i);
            if (!name) continue;
            if (strcmp(name, "GL_EXT_texture_sRGB") == 0) {
                renderer->supportsTextureSRGB = true;
            } else if (strcmp(name, "GL_EXT_framebuffer_sRGB") == 0 || strcmp(name, "GL_ARB_framebuffer_sRGB") == 0) {
                renderer->supportsFramebufferSRGB = true;
            } else if (strcmp(name, "GL_ARB_framebuffer_object") == 0) {
                renderer->supportsFramebufferObject = true;
            } else if (strcmp(name, "GL_EXT_texture_sRGB_decode") == 0) {
                renderer->supportsTextureSRGB = true;
                renderer->supportsFramebufferSRGB = true;
            }
        }
    }

    i32 major = 0, minor = 0;
    if (opengl_parse_version(renderer->glVersion, &major, &minor)) {
        renderer->glMajorVersion = major;
        renderer->glMinorVersion = minor;
        // The version only ever turns flags on. With "2.1" texture sRGB becomes true, while
        // framebuffer objects still depend on the extension list. With "3.3" both become true.
        if (major > 2) {
            renderer->supportsTextureSRGB = true;
            renderer->supportsFramebufferObject = true;
        } else if (major == 2 && minor > 0) {
            renderer->supportsTextureSRGB = true;
        }
    }
}

static void apply_settings_and_srgb(OpenGLRenderer* renderer) {
    // These are the same defaults linux_create_opengl_renderer set, rewritten as a whole struct.
    RenderSettings settings = {};
    settings.sampleCount = 1;
    settings.vsync = 1;
    settings.mipmapsOff = 1;
    renderer->settings = settings;

    renderer->colourTextureFormat = GL_RGBA8;
    // Both shaderSim flags start at 1. Each is cleared only when the driver handles that sRGB
    // direction itself.
    if (renderer->supportsTextureSRGB) {
        renderer->colourTextureFormat = GL_SRGB8_ALPHA8;
        renderer->shaderSimTexReadSRGB = 0;
    }
    // Both checks are required: GL must support sRGB framebuffers, and GLX must have been asked
    // for an sRGB-capable configuration. glEnable here relies on the context made current earlier.
    if (renderer->supportsFramebufferSRGB && renderer->glxFramebufferSRGB) {
        glEnable(GL_FRAMEBUFFER_SRGB);
        renderer->shaderSimTexWriteSRGB = 0;
    }
}

static void create_objects(OpenGLRenderer* renderer) {
    OpenGLFunctions* gl = &renderer->gl;
    // The vertex array object stays bound after this function. Core profiles require a bound one
    // for vertex attribute calls.
    gl->glGenVertexArrays(1, &renderer->vertexArrayObject);
    gl->glBindVertexArray(renderer->vertexArrayObject);
    gl->glGenBuffers(1, &renderer->vertexBuffer);
    gl->glGenBuffers(1, &renderer->indexBuffer);

    // Rows of single-channel textures need not be 4-byte multiples.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);

    // A white texture is filled with 0xFF in every channel and uploaded as plain RGBA8, whatever
    // colourTextureFormat is.
    memset(renderer->whitePixels, 0xFF, sizeof(renderer->whitePixels));
    glGenTextures(1, &renderer->whiteTexture);
    glBindTexture(GL_TEXTURE_2D, renderer->whiteTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, OPENGL_WHITE_TEXTURE_SIZE, OPENGL_WHITE_TEXTURE_SIZE, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, renderer->whitePixels);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // All maxTextureCount names are generated up front into textureNames. When that array could
    // not be mapped, the count is 0 and nothing is generated.
    if (renderer->maxTextureCount) glGenTextures((GLsizei)renderer->maxTextureCount, renderer->textureNames);
    glBindTexture(GL_TEXTURE_2D, 0);
}

// ---------------------------------------------------------------- create

OpenGLRenderer* linux_create_opengl_renderer(Display* display, Logger* log, i32 x, i32 y, u32 width, u32 height,
                                             RendererLimits* limits) {
    // 1. Renderer, transfer memory, window handle.
    g_openglLog = log;
    // Returns 0 only when this or the window handle cannot be mapped. Every later failure returns
    // the renderer with whatever was already made.
    OpenGLRenderer* renderer = (OpenGLRenderer*)map_zeroed(sizeof(OpenGLRenderer));
    if (!renderer) return 0;
    // Defaults are set before anything can fail, so an early return still carries usable settings.
    renderer->shaderSimTexReadSRGB = 1;
    renderer->shaderSimTexWriteSRGB = 1;
    renderer->colourTextureFormat = GL_RGBA8;
    renderer->settings.sampleCount = 1;
    renderer->settings.vsync = 1;
    renderer->settings.mipmapsOff = 1;
    TextureQueue* queue = &renderer->textureQueue;
    queue->nextTextureIndex = 1;
    queue->transferMemory = (u8*)map_zeroed(limits->transferMemorySize);
    // A failed mapping, or a size of 0, leaves a count of 0.
    queue->transferMemoryCount = queue->transferMemory ? limits->transferMemorySize : 0;
    renderer->windowHandle = (OpenGLWindowHandle*)map_zeroed(sizeof(OpenGLWindowHandle));
    if (!renderer->windowHandle) return 0;
    renderer->windowHandle->display = display;
    // With no display, the renderer has a window handle whose window is 0.
    if (!display) return renderer;

    // 2. Which framebuffer may be asked for.
    probe_srgb(renderer, display);

    // 3. Configuration and its visual.
    GLXFBConfig config = choose_framebuffer_config(renderer, display);
    // A configuration is required before its visual can be read. Without either, no window is made
    // and the window stays 0.
    if (!config) return renderer;
    XVisualInfo* visual = glXGetVisualFromFBConfig(display, config);
    if (!visual) return renderer;

    // 4. Window.
    Window window = create_window(display, visual, x, y, width, height);
    if (!window) {
        XFree(visual);
        return renderer;
    }
    renderer->windowHandle->window = window;

    // 5. Storage.
    create_storage(renderer, limits);

    // 6. Context.
    renderer->context = create_context(renderer, display, config, visual);
    // The visual is only needed for the window and the legacy context, so it is freed as soon as
    // both exist.
    XFree(visual);
    // On this path no entry point is loaded, so every gl pointer stays 0.
    if (!renderer->context || !glXMakeCurrent(display, window, renderer->context)) {
        OPENGL_LOG(LogLevel_Error, "OpenGL: the context could not be made current.");
        return renderer;
    }

    // 7.-11. Entry points and what the driver offers.
    load_entry_points(renderer);
    // Must come before the framebuffer object loads and apply_settings_and_srgb, since both read
    // the flags set here.
    read_capabilities(renderer);
    if (renderer->supportsFramebufferObject) load_framebuffer_object_entry_points(renderer);

    // 12. Swap interval.
    opengl_set_swap_interval(display, window, 1);

    // 13.-14. Settings, sRGB, objects.
    apply_settings_and_srgb(renderer);
    // These three pointers are the minimum create_objects and the shaders need.
    if (!renderer->gl.glGenVertexArrays || !renderer->gl.glGenBuffers || !renderer->gl.glCreateShader) {
        OPENGL_LOG(LogLevel_Error, "OpenGL: the driver lacks the entry points of OpenGL 3.3.");
        // With glCreateShader cleared, a renderer with missing 3.3 entry points reads like one
        // that never got a current context.
        renderer->gl.glCreateShader = 0;
        return renderer;
    }
    // Only reached when the context is current and the entry points it calls are present.
    create_objects(renderer);
    return renderer;
}
