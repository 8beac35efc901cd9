// bench/glgears.cpp - the GL client of the benchmark's GL table: three
// lit gears turning in a 300x300 double-buffered window, a fixed number of
// frames, each cleared, drawn and swapped; its GL library decides, from the
// environment it is given, whether it renders itself or sends GL to the
// display (LIBGL_ALWAYS_INDIRECT).
//
//   ortglgears --frames N [--immediate] [--handshake] [--left X]
//   ortglgears --flood [--immediate] [--left X]
//
// By default each gear is compiled once into a display list (glBegin/glEnd
// of quad strips and quads, its material inside) and every frame calls the
// three lists; --immediate sends the gears' vertices with glBegin/glEnd in
// every frame instead. The clock runs from the end of two untimed frames
// (the first, then a black one) to the return of glFinish after the last
// swap: an indirect context's swaps are requests without replies, and only
// glFinish's reply says the display did them. Then the window's pixels are
// fetched with GetImage (the last swap's frame, as the display shows it),
// and one more frame is drawn without a swap and read back with
// glReadPixels: a path whose GL draws nothing, or whose swaps never reach
// the window, shows it.
//
// With --handshake it prints "ready" before the timed frames and "timed"
// after them, and each time waits for a line on its standard input: the
// caller reads the CPU time of other processes over exactly those frames.
//
// With --flood it prints "ready", waits for a line, then draws and swaps
// frames as fast as its GL library lets it until the next line (or the end
// of its standard input) comes: the timed frames are those, as many as it
// drew. An indirect context's frames then queue at the display faster than
// it renders them, as a GL client that never waits for a reply does; the
// benchmark's fairness table runs four at once. --left places the window
// that many pixels from the left of the screen, so that several clients'
// windows stand side by side and each shows its own gears.
//
// Prints one line:
//   frames N seconds S cpu MS direct 0|1 shown P lit P renderer TEXT
// (cpu: its own CPU time over the timed frames, its GL library's threads
// too; shown and lit: pixels of the window and of the frame read back that
// are brighter than the black clear colour).
// Exits 1 on an X or GL error.
#include <GL/gl.h>
#include <GL/glx.h>

#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int windowSide = 300;
int xErrors;

int countXError(Display *display, XErrorEvent *event) {
    char text[128];
    XGetErrorText(display, event->error_code, text, sizeof text);
    fprintf(stderr, "ortglgears: X error %s (request %d.%d)\n", text, event->request_code,
            event->minor_code);
    xErrors++;
    return 0;
}

// A gear in the z = 0 plane around the z axis: a ring from inner to outer
// radius, width thick, with teeth of toothDepth beyond the outer radius;
// flat-shaded faces, a smooth-shaded bore.
void drawGear(float inner, float outer, float width, int teeth, float toothDepth) {
    const float r0 = inner, r1 = outer - toothDepth / 2, r2 = outer + toothDepth / 2;
    const float step = 2 * float(M_PI) / float(teeth), quarter = step / 4;
    const float front = width / 2, back = -width / 2;

    glShadeModel(GL_FLAT);
    for (float z : {front, back}) {
        glNormal3f(0, 0, z > 0 ? 1 : -1);
        // The ring's face: the strip runs the other way round on the back,
        // so that both faces wind outward-facing.
        glBegin(GL_QUAD_STRIP);
        for (int i = 0; i <= teeth; i++) {
            float a = float(i) * step;
            if (z > 0) {
                glVertex3f(r0 * cosf(a), r0 * sinf(a), z);
                glVertex3f(r1 * cosf(a), r1 * sinf(a), z);
                if (i < teeth) {
                    glVertex3f(r0 * cosf(a), r0 * sinf(a), z);
                    glVertex3f(r1 * cosf(a + 3 * quarter), r1 * sinf(a + 3 * quarter), z);
                }
            } else {
                glVertex3f(r1 * cosf(a), r1 * sinf(a), z);
                glVertex3f(r0 * cosf(a), r0 * sinf(a), z);
                if (i < teeth) {
                    glVertex3f(r1 * cosf(a + 3 * quarter), r1 * sinf(a + 3 * quarter), z);
                    glVertex3f(r0 * cosf(a), r0 * sinf(a), z);
                }
            }
        }
        glEnd();
        // The teeth's faces.
        glBegin(GL_QUADS);
        for (int i = 0; i < teeth; i++) {
            float a = float(i) * step;
            float corners[4][2] = {{r1, a}, {r2, a + quarter}, {r2, a + 2 * quarter},
                                   {r1, a + 3 * quarter}};
            for (int k = 0; k < 4; k++) {
                const float *c = corners[z > 0 ? k : 3 - k];
                glVertex3f(c[0] * cosf(c[1]), c[0] * sinf(c[1]), z);
            }
        }
        glEnd();
    }

    // The teeth's outward sides, each with the normal of its face.
    glBegin(GL_QUAD_STRIP);
    for (int i = 0; i < teeth; i++) {
        float a = float(i) * step;
        float points[5][2] = {{r1, a}, {r2, a + quarter}, {r2, a + 2 * quarter},
                              {r1, a + 3 * quarter}, {r1, a + step}};
        for (int k = 0; k < 4; k++) {
            float x = points[k][0] * cosf(points[k][1]), y = points[k][0] * sinf(points[k][1]);
            float dx = points[k + 1][0] * cosf(points[k + 1][1]) - x;
            float dy = points[k + 1][0] * sinf(points[k + 1][1]) - y;
            float length = std::sqrt(dx * dx + dy * dy);
            glNormal3f(dy / length, -dx / length, 0);
            glVertex3f(x, y, front);
            glVertex3f(x, y, back);
        }
    }
    glVertex3f(r1, 0, front);
    glVertex3f(r1, 0, back);
    glEnd();

    // The bore.
    glShadeModel(GL_SMOOTH);
    glBegin(GL_QUAD_STRIP);
    for (int i = 0; i <= teeth; i++) {
        float a = float(i) * step;
        glNormal3f(-cosf(a), -sinf(a), 0);
        glVertex3f(r0 * cosf(a), r0 * sinf(a), back);
        glVertex3f(r0 * cosf(a), r0 * sinf(a), front);
    }
    glEnd();
}

struct Gear {
    float colour[4];
    float inner, outer, width;
    int teeth;
    float x, y;            // where it turns
    float speed, phase;    // its angle: speed * the frame's angle + phase
};

const Gear gears[3] = {
    {{0.8f, 0.1f, 0.0f, 1.0f}, 1.0f, 4.0f, 1.0f, 20, -3.0f, -2.0f, 1.0f, 0.0f},
    {{0.0f, 0.8f, 0.2f, 1.0f}, 0.5f, 2.0f, 2.0f, 10, 3.1f, -2.0f, -2.0f, -9.0f},
    {{0.2f, 0.2f, 1.0f, 1.0f}, 1.3f, 2.0f, 0.5f, 10, -3.1f, 4.2f, -2.0f, -25.0f},
};

void drawGearOf(const Gear &gear) {
    glMaterialfv(GL_FRONT, GL_AMBIENT_AND_DIFFUSE, gear.colour);
    drawGear(gear.inner, gear.outer, gear.width, gear.teeth, 0.7f);
}

// lists: the first of three display lists, or 0 to draw immediately.
void drawFrame(GLuint lists, float angle) {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glPushMatrix();
    glRotatef(20, 1, 0, 0);
    glRotatef(30, 0, 1, 0);
    for (int i = 0; i < 3; i++) {
        glPushMatrix();
        glTranslatef(gears[i].x, gears[i].y, 0);
        glRotatef(gears[i].speed * angle + gears[i].phase, 0, 0, 1);
        if (lists) glCallList(lists + GLuint(i));
        else drawGearOf(gears[i]);
        glPopMatrix();
    }
    glPopMatrix();
}

void setUpScene() {
    const float light[4] = {5, 5, 10, 0};
    glLightfv(GL_LIGHT0, GL_POSITION, light);
    glEnable(GL_CULL_FACE);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_NORMALIZE);
    glViewport(0, 0, windowSide, windowSide);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glFrustum(-1, 1, -1, 1, 5, 60);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslatef(0, 0, -40);
    glClearColor(0, 0, 0, 1);
}

int usage() {
    fprintf(stderr, "usage: ortglgears --frames N [--immediate] [--handshake] [--left X]\n"
                    "       ortglgears --flood [--immediate] [--left X]\n");
    return 2;
}

// Whether the caller's line (or the end of standard input) has come; it is
// read, so that nothing waits in the pipe.
bool toldToStop() {
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    // A line or the end: either way, the flood is over.
    char line[16];
    if (!fgets(line, sizeof line, stdin)) clearerr(stdin);
    return true;
}

// Says where it is and waits for the caller's line; false when the caller
// is gone.
bool handshake(const char *where) {
    printf("%s\n", where);
    fflush(stdout);
    char line[16];
    return fgets(line, sizeof line, stdin) != nullptr;
}

double cpuMs() {
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const struct timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char **argv) {
    int frames = 0, left = 0;
    bool immediate = false, handshakes = false, flood = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--frames") && i + 1 < argc) frames = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--immediate")) immediate = true;
        else if (!strcmp(argv[i], "--handshake")) handshakes = true;
        else if (!strcmp(argv[i], "--flood")) flood = true;
        else if (!strcmp(argv[i], "--left") && i + 1 < argc) left = atoi(argv[++i]);
        else return usage();
    }
    if (flood ? frames != 0 || handshakes : frames <= 0) return usage();
    if (left < 0 || left > 30000) return usage();
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "ortglgears: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(countXError);
    int attributes[] = {GLX_RGBA, GLX_RED_SIZE, 1, GLX_GREEN_SIZE, 1, GLX_BLUE_SIZE, 1,
                        GLX_DEPTH_SIZE, 1, GLX_DOUBLEBUFFER, None};
    XVisualInfo *visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (!visual) {
        fprintf(stderr, "ortglgears: no double-buffered RGBA visual with depth\n");
        return 1;
    }
    Window root = RootWindow(display, visual->screen);
    XSetWindowAttributes set = {};
    set.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    set.event_mask = StructureNotifyMask;
    Window window = XCreateWindow(display, root, left, 0, windowSide, windowSide, 0, visual->depth,
                                  InputOutput, visual->visual, CWColormap | CWEventMask, &set);
    XMapWindow(display, window);
    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.window == window) break;
    }
    GLXContext context = glXCreateContext(display, visual, nullptr, True);
    if (!context || !glXMakeCurrent(display, window, context)) {
        fprintf(stderr, "ortglgears: no current context\n");
        return 1;
    }
    setUpScene();
    GLuint lists = 0;
    if (!immediate) {
        lists = glGenLists(3);
        for (int i = 0; i < 3; i++) {
            glNewList(lists + GLuint(i), GL_COMPILE);
            drawGearOf(gears[i]);
            glEndList();
        }
    }
    // A first frame that costs what first frames cost, then a black one on
    // the window, so that gears there after the timed frames come from them.
    drawFrame(lists, 0);
    glXSwapBuffers(display, window);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glXSwapBuffers(display, window);
    glFinish();

    if ((handshakes || flood) && !handshake("ready")) return 1;
    double cpuBefore = cpuMs();
    auto start = std::chrono::steady_clock::now();
    for (int frame = 1; flood ? !toldToStop() : frame <= frames; frame++) {
        drawFrame(lists, 2.0f * float(frame));
        glXSwapBuffers(display, window);
        if (flood) frames = frame;
    }
    glFinish();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpuMs() - cpuBefore;
    if (handshakes && !handshake("timed")) return 1;

    long shown = 0;
    if (XImage *image = XGetImage(display, window, 0, 0, windowSide, windowSide, AllPlanes,
                                  ZPixmap)) {
        for (int y = 0; y < windowSide; y++)
            for (int x = 0; x < windowSide; x++) {
                unsigned long pixel = XGetPixel(image, x, y);
                shown += (pixel & image->red_mask) > (image->red_mask / 8) ||
                         (pixel & image->green_mask) > (image->green_mask / 8) ||
                         (pixel & image->blue_mask) > (image->blue_mask / 8);
            }
        XDestroyImage(image);
    }

    drawFrame(lists, 0);
    std::vector<unsigned char> pixels(size_t(windowSide) * windowSide * 4);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, windowSide, windowSide, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    long lit = 0;
    for (size_t i = 0; i < pixels.size(); i += 4)
        lit += pixels[i] > 32 || pixels[i + 1] > 32 || pixels[i + 2] > 32;
    GLenum glError = glGetError();
    const char *renderer = reinterpret_cast<const char *>(glGetString(GL_RENDERER));
    printf("frames %d seconds %.6f cpu %.3f direct %d shown %ld lit %ld renderer %s\n", frames,
           seconds, cpu, glXIsDirect(display, context) ? 1 : 0, shown, lit,
           renderer && *renderer ? renderer : "(none)");
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    XDestroyWindow(display, window);
    XSync(display, False);
    if (glError != GL_NO_ERROR) fprintf(stderr, "ortglgears: GL error 0x%x\n", glError);
    bool failed = xErrors || glError != GL_NO_ERROR;
    XFree(visual);
    XCloseDisplay(display);
    return failed ? 1 : 0;
}
