// startup_floor: the least a window of ours must do before ink is on screen, as the floor the
// start-up benchmark measures kr2-corvane against. It opens the display, creates a 600 x 164
// window with a 3.3 core GLX context (the same framebuffer request as the program: RGBA8,
// depth 24, stencil 8, double-buffered), compiles one minimal shader program (a core context
// has no fixed pipeline, so any drawing needs one), draws a few light bars like lines of text
// on a dark background, swaps, and then waits, redrawing on Expose, until it is killed.
// It loads no font, no icons and no application: what is left is the driver, GLX and one draw.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <GL/glxext.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>

namespace {

const int WIDTH = 600;
const int HEIGHT = 164;

const char* VERTEX_SOURCE =
    "#version 330\n"
    "layout(location = 0) in vec2 position;\n"
    "void main() { gl_Position = vec4(position, 0.0, 1.0); }\n";
const char* FRAGMENT_SOURCE =
    "#version 330\n"
    "out vec4 colour;\n"
    "void main() { colour = vec4(0.9, 0.9, 0.9, 1.0); }\n";

// Bars in pixels {x, y, width, height}: a title line and two shorter lines, as a text screen.
const float BARS[][4] = {{20, 20, 260, 14}, {20, 60, 180, 10}, {20, 84, 320, 10}, {420, 120, 120, 22}};

GLuint compile(GLenum kind, const char* source) {
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    return shader;
}

void draw(Display* display, Window window, GLuint program, GLuint vertexArray, GLsizei vertexCount) {
    glViewport(0, 0, WIDTH, HEIGHT);
    glClearColor(0.12f, 0.12f, 0.14f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glUseProgram(program);
    glBindVertexArray(vertexArray);
    glDrawArrays(GL_TRIANGLES, 0, vertexCount);
    glXSwapBuffers(display, window);
}

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "startup_floor: no X display\n");
        return 1;
    }
    int screen = DefaultScreen(display);
    int attributes[] = {GLX_X_RENDERABLE,  True,           GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT,
                        GLX_RENDER_TYPE,   GLX_RGBA_BIT,   GLX_X_VISUAL_TYPE, GLX_TRUE_COLOR,
                        GLX_RED_SIZE,      8,              GLX_GREEN_SIZE,    8,
                        GLX_BLUE_SIZE,     8,              GLX_ALPHA_SIZE,    8,
                        GLX_DEPTH_SIZE,    24,             GLX_STENCIL_SIZE,  8,
                        GLX_DOUBLEBUFFER,  True,           None};
    int configCount = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, screen, attributes, &configCount);
    if (!configs || configCount == 0) {
        fprintf(stderr, "startup_floor: no framebuffer configuration\n");
        return 1;
    }
    GLXFBConfig config = configs[0];
    XFree(configs);
    XVisualInfo* visual = glXGetVisualFromFBConfig(display, config);
    Window root = RootWindow(display, screen);
    XSetWindowAttributes windowAttributes = {};
    windowAttributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    windowAttributes.event_mask = ExposureMask | StructureNotifyMask;
    Window window = XCreateWindow(display, root, 0, 0, WIDTH, HEIGHT, 0, visual->depth, InputOutput, visual->visual,
                                  CWColormap | CWEventMask, &windowAttributes);
    XFree(visual);
    XClassHint classHint = {(char*)"kr2-startup-floor", (char*)"kr2-startup-floor"};
    XSetClassHint(display, window, &classHint);
    XStoreName(display, window, "startup floor");

    auto createContext = (PFNGLXCREATECONTEXTATTRIBSARBPROC)glXGetProcAddress(
        (const GLubyte*)"glXCreateContextAttribsARB");
    int contextAttributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3, GLX_CONTEXT_MINOR_VERSION_ARB, 3,
                               GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    GLXContext context = createContext ? createContext(display, config, nullptr, True, contextAttributes) : nullptr;
    if (!context || !glXMakeCurrent(display, window, context)) {
        fprintf(stderr, "startup_floor: no 3.3 core context\n");
        return 1;
    }

    GLuint program = glCreateProgram();
    GLuint vertexShader = compile(GL_VERTEX_SHADER, VERTEX_SOURCE);
    GLuint fragmentShader = compile(GL_FRAGMENT_SHADER, FRAGMENT_SOURCE);
    glAttachShader(program, vertexShader);
    glAttachShader(program, fragmentShader);
    glLinkProgram(program);

    // Two triangles per bar, in clip space (y up).
    float vertices[sizeof(BARS) / sizeof(BARS[0])][6][2];
    GLsizei vertexCount = 0;
    for (const float* bar : BARS) {
        float x0 = bar[0] / WIDTH * 2 - 1, x1 = (bar[0] + bar[2]) / WIDTH * 2 - 1;
        float y0 = 1 - bar[1] / HEIGHT * 2, y1 = 1 - (bar[1] + bar[3]) / HEIGHT * 2;
        float corners[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x1, y1}, {x0, y1}, {x0, y0}};
        for (auto& corner : corners) {
            vertices[vertexCount / 6][vertexCount % 6][0] = corner[0];
            vertices[vertexCount / 6][vertexCount % 6][1] = corner[1];
            ++vertexCount;
        }
    }
    GLuint vertexArray = 0, vertexBuffer = 0;
    glGenVertexArrays(1, &vertexArray);
    glBindVertexArray(vertexArray);
    glGenBuffers(1, &vertexBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);

    XMapRaised(display, window);
    draw(display, window, program, vertexArray, vertexCount);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == Expose && event.xexpose.count == 0) draw(display, window, program, vertexArray, vertexCount);
    }
}
