/* tools/gldrawables.c - a GL client for the end-to-end tests of GLX
 * drawables: on a mapped window it makes a GLX pixmap of each kind
 * (glXCreateGLXPixmap, glXCreatePixmap), a pbuffer and a GLX window, draws
 * into each, asks glXQueryDrawable for each one's GLX_FBCONFIG_ID and
 * destroys them all, the GLX pixmap while a context still draws into it.
 *
 * It steps with the test through files named after argv[1]: it writes
 * PREFIX.made ("window 0x.. glxwindow 0x..") once everything exists and
 * waits for PREFIX.destroy; it writes PREFIX.destroyed (a line per query,
 * "fbconfig 0x..", then "errors N") once everything is destroyed and waits
 * for PREFIX.end, so that its connection still stands while the test looks.
 * Exits 0 when no X error came and every query answered its own FBConfig. */
#include <GL/gl.h>
#include <GL/glx.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int errors;

static int countError(Display *display, XErrorEvent *event)
{
    char text[128];
    XGetErrorText(display, event->error_code, text, sizeof text);
    fprintf(stderr, "X error %d (%s), request %d.%d\n", event->error_code, text,
            event->request_code, event->minor_code);
    errors++;
    return 0;
}

/* Waits for the test's file; 0 after two minutes without it. */
static int awaitFile(const char *prefix, const char *suffix)
{
    char path[4096];
    snprintf(path, sizeof path, "%s.%s", prefix, suffix);
    struct timespec step = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 12000; i++) {
        if (access(path, F_OK) == 0)
            return 1;
        nanosleep(&step, NULL);
    }
    fprintf(stderr, "no %s\n", path);
    return 0;
}

static FILE *openFile(const char *prefix, const char *suffix)
{
    char path[4096], temporary[4200];
    snprintf(path, sizeof path, "%s.%s", prefix, suffix);
    snprintf(temporary, sizeof temporary, "%s.part", path);
    FILE *file = fopen(temporary, "w");
    if (!file)
        fprintf(stderr, "cannot write %s: %s\n", temporary, strerror(errno));
    return file;
}

/* Closes the file under its own name, so the test never reads half of it. */
static void publish(FILE *file, const char *prefix, const char *suffix)
{
    char path[4096], temporary[4200];
    snprintf(path, sizeof path, "%s.%s", prefix, suffix);
    snprintf(temporary, sizeof temporary, "%s.part", path);
    fclose(file);
    rename(temporary, path);
}

static void drawInto(Display *display, GLXDrawable drawable, GLXContext context)
{
    if (!glXMakeContextCurrent(display, drawable, drawable, context)) {
        fprintf(stderr, "cannot draw into 0x%lx\n", (unsigned long)drawable);
        errors++;
        return;
    }
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish();
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: gldrawables PREFIX\n");
        return 2;
    }
    const char *prefix = argv[1];
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    XSetErrorHandler(countError);
    int attributes[] = {GLX_DRAWABLE_TYPE,
                        GLX_WINDOW_BIT | GLX_PIXMAP_BIT | GLX_PBUFFER_BIT,
                        GLX_RENDER_TYPE,
                        GLX_RGBA_BIT,
                        GLX_RED_SIZE,
                        1,
                        None};
    int count = 0;
    GLXFBConfig *configs = glXChooseFBConfig(display, DefaultScreen(display), attributes, &count);
    if (!configs || count == 0) {
        fprintf(stderr, "no FBConfig for windows, pixmaps and pbuffers\n");
        return 1;
    }
    GLXFBConfig config = configs[0];
    int configId = 0;
    glXGetFBConfigAttrib(display, config, GLX_FBCONFIG_ID, &configId);
    XVisualInfo *visual = glXGetVisualFromFBConfig(display, config);
    if (!visual) {
        fprintf(stderr, "no visual for FBConfig 0x%x\n", configId);
        return 1;
    }
    Window root = RootWindow(display, visual->screen);
    XSetWindowAttributes set = {0};
    set.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    Window window = XCreateWindow(display, root, 0, 0, 96, 64, 0, visual->depth, InputOutput,
                                  visual->visual, CWColormap, &set);
    XMapWindow(display, window);
    Pixmap pixmaps[2];
    for (int i = 0; i < 2; i++)
        pixmaps[i] = XCreatePixmap(display, window, 32, 32, (unsigned)visual->depth);

    GLXPixmap glxPixmap = glXCreateGLXPixmap(display, visual, pixmaps[0]);
    GLXPixmap pixmap = glXCreatePixmap(display, config, pixmaps[1], NULL);
    int pbufferAttributes[] = {GLX_PBUFFER_WIDTH, 32, GLX_PBUFFER_HEIGHT, 16, None};
    GLXPbuffer pbuffer = glXCreatePbuffer(display, config, pbufferAttributes);
    GLXWindow glxWindow = glXCreateWindow(display, config, window, NULL);
    GLXContext context = glXCreateNewContext(display, config, GLX_RGBA_TYPE, NULL, False);
    if (!glxPixmap || !pixmap || !pbuffer || !glxWindow || !context) {
        fprintf(stderr, "a creation failed\n");
        return 1;
    }
    const GLXDrawable drawables[] = {glxPixmap, pixmap, pbuffer, glxWindow};
    const char *names[] = {"glXCreateGLXPixmap", "glXCreatePixmap", "pbuffer", "GLX window"};
    for (int i = 0; i < 4; i++)
        drawInto(display, drawables[i], context);
    XSync(display, False);

    FILE *made = openFile(prefix, "made");
    if (!made)
        return 1;
    fprintf(made, "window 0x%lx glxwindow 0x%lx\n", (unsigned long)window,
            (unsigned long)glxWindow);
    publish(made, prefix, "made");
    if (!awaitFile(prefix, "destroy"))
        return 1;

    FILE *destroyed = openFile(prefix, "destroyed");
    if (!destroyed)
        return 1;
    int mismatches = 0;
    for (int i = 0; i < 4; i++) {
        unsigned int value = 0;
        glXQueryDrawable(display, drawables[i], GLX_FBCONFIG_ID, &value);
        fprintf(destroyed, "%s fbconfig 0x%x (own 0x%x)\n", names[i], value, (unsigned)configId);
        /* A GLX pixmap of a visual gets the display's FBConfig of that
         * visual, which need not be the one the client chose. */
        if (i > 0 && value != (unsigned)configId)
            mismatches++;
    }
    /* The GLX pixmap goes while the context still draws into it: the
     * display must keep it until the context lets go, or it refuses the
     * drawing (GLXBadCurrentWindow). */
    drawInto(display, glxPixmap, context);
    glXDestroyGLXPixmap(display, glxPixmap);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish();
    glXMakeContextCurrent(display, None, None, NULL);
    glXDestroyPixmap(display, pixmap);
    glXDestroyPbuffer(display, pbuffer);
    glXDestroyWindow(display, glxWindow);
    glXDestroyContext(display, context);
    XSync(display, False);
    fprintf(destroyed, "errors %d mismatches %d\n", errors, mismatches);
    publish(destroyed, prefix, "destroyed");
    if (!awaitFile(prefix, "end"))
        return 1;
    XFree(visual);
    XFree(configs);
    XCloseDisplay(display);
    return errors || mismatches ? 1 : 0;
}
