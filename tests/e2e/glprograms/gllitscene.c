/* e2e/glprograms/gllitscene.c - a freeglut client for the end-to-end tests:
 * a lit, textured scene in a 150 x 150 window, read back with glReadPixels
 * and written as a binary PPM to the file named by its argument.
 *
 * The texture is 256 x 256 RGBA (256 KiB of pixels, more than one render
 * command can hold, so an indirect client library sends it in GLXRenderLarge
 * pieces). The scene sits in a display list called twice: a textured quad
 * lit by a positional light, a solid sphere and torus beside it. The read
 * uses pack alignment 1 with a row of 450 bytes, so a reader that sized its
 * buffer for the default alignment would be caught by the row padding.
 * Prints "read W H direct" or "read W H indirect" (how its context renders)
 * and exits 0, or says what failed and exits 1. */
#include <GL/glx.h>
#include <GL/freeglut.h>
#include <stdio.h>
#include <stdlib.h>

enum { side = 150, texels = 256 };

static const char *outPath;
static GLuint scene, texture;

static void makeTexture(void)
{
    unsigned char *pixels = malloc(4 * texels * texels);
    if (!pixels) {
        fprintf(stderr, "no memory\n");
        exit(1);
    }
    for (int y = 0; y < texels; y++) {
        for (int x = 0; x < texels; x++) {
            unsigned char *p = pixels + 4 * (y * texels + x);
            int check = ((x / 32) + (y / 32)) & 1;
            p[0] = (unsigned char)(check ? 255 : x);
            p[1] = (unsigned char)(check ? y : 64);
            p[2] = (unsigned char)(check ? 32 : 255 - x);
            p[3] = 255;
        }
    }
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, texels, texels, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    free(pixels);
}

static void makeScene(void)
{
    static const GLfloat white[] = {1, 1, 1, 1}, warm[] = {0.9f, 0.6f, 0.2f, 1},
                         cool[] = {0.2f, 0.5f, 0.9f, 1}, shine[] = {0.8f, 0.8f, 0.8f, 1};
    scene = glGenLists(1);
    glNewList(scene, GL_COMPILE);
    glEnable(GL_TEXTURE_2D);
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, white);
    glBegin(GL_QUADS);
    glNormal3f(0, 0, 1);
    glTexCoord2f(0, 0);
    glVertex3f(-1.2f, -1.2f, 0);
    glTexCoord2f(1, 0);
    glVertex3f(0.2f, -1.2f, 0);
    glTexCoord2f(1, 1);
    glVertex3f(0.2f, 0.2f, 0);
    glTexCoord2f(0, 1);
    glVertex3f(-1.2f, 0.2f, 0);
    glEnd();
    glDisable(GL_TEXTURE_2D);
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, warm);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, shine);
    glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 24);
    glPushMatrix();
    glTranslatef(0.6f, 0.6f, 0.2f);
    glutSolidSphere(0.45, 24, 16);
    glPopMatrix();
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, cool);
    glPushMatrix();
    glTranslatef(0.6f, -0.6f, 0.1f);
    glRotatef(40, 1, 0, 0);
    glutSolidTorus(0.12, 0.35, 12, 24);
    glPopMatrix();
    glEndList();
}

static void draw(void)
{
    static const GLfloat light[] = {1.5f, 2, 3, 1}, ambient[] = {0.15f, 0.15f, 0.15f, 1};
    glViewport(0, 0, side, side);
    glClearColor(0.1f, 0.1f, 0.15f, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glFrustum(-0.5, 0.5, -0.5, 0.5, 1, 10);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glLightfv(GL_LIGHT0, GL_POSITION, light);
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
    glTranslatef(0, 0, -4);
    glCallList(scene);
    /* The second call, turned and shrunk, overlaps the first. */
    glPushMatrix();
    glTranslatef(0.5f, 0.4f, 0.5f);
    glRotatef(25, 0, 0, 1);
    glScalef(0.5f, 0.5f, 0.5f);
    glCallList(scene);
    glPopMatrix();
    glFinish();
}

static void display(void)
{
    draw();
    unsigned char *pixels = malloc(3 * side * side);
    if (!pixels) {
        fprintf(stderr, "no memory\n");
        exit(1);
    }
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, side, side, GL_RGB, GL_UNSIGNED_BYTE, pixels);
    GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        fprintf(stderr, "GL error 0x%x\n", error);
        exit(1);
    }
    FILE *out = fopen(outPath, "wb");
    if (!out) {
        fprintf(stderr, "cannot write %s\n", outPath);
        exit(1);
    }
    /* GL's rows go bottom up; the PPM's top down. */
    fprintf(out, "P6\n%d %d\n255\n", side, side);
    for (int y = side - 1; y >= 0; y--)
        fwrite(pixels + 3 * side * y, 1, 3 * side, out);
    if (fclose(out) != 0) {
        fprintf(stderr, "cannot write %s\n", outPath);
        exit(1);
    }
    free(pixels);
    glutSwapBuffers();
    glDeleteLists(scene, 1);
    glDeleteTextures(1, &texture);
    printf("read %d %d %s\n", side, side,
           glXIsDirect(glXGetCurrentDisplay(), glXGetCurrentContext()) ? "direct" : "indirect");
    fflush(stdout);
    exit(0);
}

int main(int argc, char **argv)
{
    glutInit(&argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: gllitscene OUT.ppm\n");
        return 1;
    }
    outPath = argv[1];
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowSize(side, side);
    glutInitWindowPosition(0, 0);
    glutCreateWindow("gllitscene");
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_NORMALIZE);
    glShadeModel(GL_SMOOTH);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    makeTexture();
    makeScene();
    glutDisplayFunc(display);
    glutMainLoop();
    return 0;
}
