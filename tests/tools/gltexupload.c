/* tools/gltexupload.c - a GL client for the end-to-end tests: one indirect
 * context current on a window, a 512 x 512 RGBA texture uploaded (a megabyte
 * of pixels, so the client library sends it in GLXRenderLarge pieces), then
 * glFinish. Prints "uploaded" and exits 0, or says what failed and exits 1. */
#include <GL/gl.h>
#include <GL/glx.h>
#include <stdio.h>
#include <stdlib.h>

enum { side = 512 };

int main(void)
{
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "no display\n");
        return 1;
    }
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
    unsigned char *pixels = malloc(4 * side * side);
    if (!pixels)
        return 1;
    for (int i = 0; i < 4 * side * side; i++)
        pixels[i] = (unsigned char)(i * 7);
    GLuint texture;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glFinish();
    printf("uploaded\n");
    free(pixels);
    glXMakeCurrent(display, None, NULL);
    glXDestroyContext(display, context);
    XCloseDisplay(display);
    return 0;
}
