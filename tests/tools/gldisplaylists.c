/* tools/gldisplaylists.c - a GL client for the end-to-end tests: one indirect
 * context current on a window; a list compiled, called and compiled again,
 * a list deleted while it is being compiled, glyph lists of the font "fixed"
 * asked for with glXUseXFont and drawn, then every list deleted. Prints what
 * the server answered to glXUseXFont (some servers refuse it), then "lists
 * done" and exits 0; any other X error or a GL error makes it say so and
 * exit 1. */
#include <GL/gl.h>
#include <GL/glx.h>
#include <stdio.h>
#include <stdlib.h>

static int glxMajor, xErrors;
static char useXFontAnswer[128] = "accepted";

static int countError(Display *display, XErrorEvent *event)
{
    char text[128];
    XGetErrorText(display, event->error_code, text, sizeof text);
    if (event->request_code == glxMajor && event->minor_code == 12) {
        snprintf(useXFontAnswer, sizeof useXFontAnswer, "%s", text);
        return 0;
    }
    fprintf(stderr, "X Error: %s (request %d.%d)\n", text, event->request_code, event->minor_code);
    xErrors++;
    return 0;
}

static void square(float size)
{
    glBegin(GL_QUADS);
    glVertex2f(-size, -size);
    glVertex2f(size, -size);
    glVertex2f(size, size);
    glVertex2f(-size, size);
    glEnd();
}

int main(void)
{
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    int firstEvent, firstError;
    if (!XQueryExtension(display, "GLX", &glxMajor, &firstEvent, &firstError)) {
        fprintf(stderr, "no GLX\n");
        return 1;
    }
    XSetErrorHandler(countError);
    int attributes[] = {GLX_RGBA, GLX_RED_SIZE, 1, None};
    XVisualInfo *visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (!visual) {
        fprintf(stderr, "no GL visual\n");
        return 1;
    }
    Window root = RootWindow(display, visual->screen);
    XSetWindowAttributes set = {0};
    set.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    Window window = XCreateWindow(display, root, 0, 0, 64, 64, 0, visual->depth, InputOutput,
                                  visual->visual, CWColormap, &set);
    GLXContext context = glXCreateContext(display, visual, NULL, False);
    if (!context || !glXMakeCurrent(display, window, context)) {
        fprintf(stderr, "no current context\n");
        return 1;
    }

    GLuint lists = glGenLists(3);
    glNewList(lists, GL_COMPILE);
    glColor3f(1, 0, 0);
    square(0.5f);
    glEndList();
    glNewList(lists + 1, GL_COMPILE_AND_EXECUTE);
    glCallList(lists);
    glEndList();
    glNewList(lists, GL_COMPILE); /* compiled again */
    glColor3f(0, 1, 0);
    square(0.25f);
    glEndList();
    glCallList(lists + 1);

    /* Deleted while compiled: GL lets the client go on compiling. */
    glNewList(lists + 2, GL_COMPILE);
    square(0.1f);
    glDeleteLists(lists + 2, 1);
    square(0.2f);
    glEndList();

    Font font = XLoadFont(display, "fixed");
    GLuint glyphs = glGenLists(96);
    glXUseXFont(font, 32, 96, glyphs);
    XSync(display, False);
    printf("glXUseXFont: %s\n", useXFontAnswer);
    glRasterPos2f(-0.9f, 0);
    glListBase(glyphs - 32);
    glCallLists(5, GL_UNSIGNED_BYTE, "lists");

    glDeleteLists(glyphs, 96);
    glDeleteLists(lists, 3);
    glFinish();
    GLenum error = glGetError();
    XSync(display, False);
    if (error != GL_NO_ERROR || xErrors) {
        fprintf(stderr, "GL error 0x%x, %d X errors\n", error, xErrors);
        return 1;
    }
    printf("lists done\n");
    glXMakeCurrent(display, None, NULL);
    glXDestroyContext(display, context);
    XUnloadFont(display, font);
    XCloseDisplay(display);
    return 0;
}
