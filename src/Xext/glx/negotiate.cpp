// Xext/glx/negotiate.cpp - GlFeatures: defaults, extension lists, the merge
// of one source into a MetaScreen's record and the negotiation of a Head.
#include "Xext/glx/negotiate.h"

#include "Proxy/extregistry.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/xscreen.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"
#include "xhelpers/glxsupport.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t wordSize = 1024;
constexpr uint32_t summarySize = 1024;

// Copies text into a fixed buffer, cut to fit.
void copyText(char *target, uint32_t size, const char *text)
{
    snprintf(target, size, "%s", text);
}

// Appends text within size bytes (terminator included); what does not fit
// is cut off.
void appendText(char *list, uint32_t size, const char *text)
{
    size_t used = strlen(list);
    if (used + 1 < size)
        snprintf(list + used, size - used, "%s", text);
}

bool separator(char c)
{
    return c == '\0' || isspace((unsigned char)c);
}

// The first place where name stands in the list as a whole word; NULL when
// it does not (GLX_ARB_create_context is no part of
// GLX_ARB_create_context_no_error).
const char *findName(const char *list, const char *name)
{
    size_t n = strlen(name);
    if (n == 0)
        return NULL;
    for (const char *at = strstr(list, name); at; at = strstr(at + 1, name))
        if ((at == list || separator(at[-1])) && separator(at[n]))
            return at;
    return NULL;
}

void addExtension(const char *name, char *list, uint32_t size)
{
    if (findName(list, name))
        return;
    size_t used = strlen(list);
    if (used && !isspace((unsigned char)list[used - 1]))
        appendText(list, size, " ");
    appendText(list, size, name);
}

// Removes the first word of merged that source does not list, and walks
// again from the start until a walk removes nothing.
void intersect(char *merged, const char *source)
{
    bool removed = true;
    while (removed) {
        removed = false;
        const char *cursor = merged;
        while (const char *word = glfeatNextWord(&cursor)) {
            if (findName(source, word))
                continue;
            char name[wordSize + 1];
            copyText(name, sizeof name, word);
            size_t before = strlen(merged);
            glfeatRemoveExtension(name, merged);
            // A piece of a word too long for the buffer is no name of its
            // own: nothing went, and the walk goes on past it.
            if (strlen(merged) == before)
                continue;
            removed = true;
            break;
        }
    }
}

int32_t smaller(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

// An environment override of a limit, read in base 10; false when unset.
bool overrideLimit(const char *variable, int32_t *value)
{
    const char *text = getenv(variable);
    if (!text)
        return false;
    *value = (int32_t)strtol(text, NULL, 10);
    logStep("Setting %s to %d by env variable...", variable, *value);
    return true;
}

// The GL version code of a Head's record after the cap; versionText gets the
// text the MetaScreen takes with it.
uint32_t headGlVersion(const GlFeatures *features, int direct, char *versionText)
{
    copyText(versionText, glfeatTextSize, features->version);
    const char *dot = strchr(features->version, '.');
    if (!dot)
        return glxsupGlVersionOfGlx(features->glxVersion);
    GlVersionCode code = unitVersionCode(atoi(features->version), atoi(dot + 1));
    if (direct && code > unitVersionCode(2, 1)) {
        code = unitVersionCode(2, 1);
        copyText(versionText, glfeatTextSize, unitVersionText(code));
    } else if (!direct && code > unitVersionCode(1, 3)) {
        code = unitVersionCode(1, 3);
    }
    return code;
}

void setFlags(GlxScreenGl *gl)
{
    const GlFeatures *merged = &gl->features;
    uint32_t v = gl->glVersionCode;
    auto has = [merged](const char *name) { return glfeatHasGlExtension(name, merged) != 0; };
    gl->hasMultitexture =
        (v >= unitVersionCode(1, 3) || has("GL_ARB_multitexture")) && merged->textureUnits > 1;
    gl->hasTextureObjects = v >= unitVersionCode(1, 2) || has("GL_EXT_texture_object");
    gl->hasCubeMap = v >= unitVersionCode(1, 3) || has("GL_EXT_texture_cube_map");
    gl->hasTextureRectangle = has("GL_ARB_texture_rectangle");
    gl->hasImaging = has("GL_ARB_imaging");
    gl->hasVertexProgram = has("GL_ARB_vertex_program");
    gl->hasFramebufferObject = has("GL_EXT_framebuffer_object");
    const char *workaround = getenv("glTexture3DWorkaround");
    if (workaround && strtol(workaround, NULL, 10) != 0)
        gl->texture3DWorkaround = 1;
}

int blanksPlusOne(const char *list)
{
    int count = 1;
    for (; *list; list++)
        count += *list == ' ';
    return count;
}

const char *plural(int32_t count, const char *one, const char *many)
{
    return count == 1 ? one : many;
}

} // namespace

// ---- The record ----

void glfeatSetDefaults(GlFeatures *features)
{
    memset(features, 0, sizeof *features);
    features->glxVersion = unitVersionCode(1, 0);
    features->maxViewportWidth = 16;
    features->maxViewportHeight = 16;
    features->textureUnits = 1;
    features->textureLevels = 6;
    features->maxTextureWidth = 128;
    features->maxTextureHeight = 128;
    features->lights = 8;
    features->clipPlanes = 6;
    features->drawBuffers = 1;
}

int32_t glfeatDeriveTextureLevels(GlFeatures *features)
{
    features->textureLevels =
        features->maxTextureWidth > 1 ? bitsLog2(features->maxTextureWidth) : 0;
    return features->textureLevels;
}

void glfeatCopy(const GlFeatures *source, GlFeatures *target)
{
    memcpy(target, source, sizeof *target);
}

const char *glfeatSummary(const GlFeatures *f)
{
    char *text = msgRingAlloc(summarySize);
    snprintf(text, summarySize,
             "OpenGL %s by %s (%d exts, %s), %s, shader %s, max viewport %dx%d, %u %s (%u levels, "
             "%ux%u max), %d %s, %d %s, %d %s, %d %s, GLX %u.%u (%d exts)",
             f->version, f->vendor, blanksPlusOne(f->glExtensionList),
             f->direct ? "direct rendering" : "indirect rendering", f->renderer,
             f->shadingLanguageVersion, f->maxViewportWidth, f->maxViewportHeight,
             (unsigned)f->textureUnits, plural(f->textureUnits, "texture unit", "texture units"),
             (unsigned)f->textureLevels, (unsigned)f->maxTextureWidth,
             (unsigned)f->maxTextureHeight, f->lights,
             plural(f->lights, "light source", "light sources"), f->clipPlanes,
             plural(f->clipPlanes, "clip plane", "clip planes"), f->drawBuffers,
             plural(f->drawBuffers, "draw buffer", "draw buffers"), f->colorAttachments,
             plural(f->colorAttachments, "color attachment", "color attachments"),
             unitVersionMajor(f->glxVersion), unitVersionMinor(f->glxVersion),
             blanksPlusOne(f->glxExtensionList));
    return text;
}

// ---- Extension lists ----

int glfeatHasGlExtension(const char *name, const GlFeatures *features)
{
    return findName(features->glExtensionList, name) != NULL;
}

int glfeatHasGlxExtension(const char *name, const GlFeatures *features)
{
    return findName(features->glxExtensionList, name) != NULL;
}

const char *glfeatNextWord(const char **cursor)
{
    static char word[wordSize + 1];
    const char *p = *cursor;
    while (*p && isspace((unsigned char)*p))
        p++;
    uint32_t n = 0;
    while (*p && *p != ' ' && n < wordSize)
        word[n++] = *p++;
    word[n] = '\0';
    if (*p == ' ')
        p++;
    *cursor = p;
    return n ? word : NULL;
}

void glfeatAddGlExtension(const char *name, GlFeatures *features)
{
    addExtension(name, features->glExtensionList, glfeatGlExtensionsSize);
}

void glfeatAddGlxExtension(const char *name, GlFeatures *features)
{
    addExtension(name, features->glxExtensionList, glfeatGlxExtensionsSize);
}

void glfeatRemoveExtension(const char *name, char *list)
{
    char *at = const_cast<char *>(findName(list, name));
    if (!at)
        return;
    size_t n = strlen(name);
    if (at[n] == '\0') {
        *at = '\0';
        return;
    }
    // The name and the blank behind it go.
    memmove(at, at + n + 1, strlen(at + n + 1) + 1);
}

// ---- Merging ----

void glfeatMerge(const GlFeatures *s, GlFeatures *m)
{
    if (s->glxVersion < m->glxVersion)
        m->glxVersion = s->glxVersion;
    if (const char *version = getenv("glVersion")) {
        logStep("Setting glVersion to %s by env variable...", version);
        copyText(m->version, glfeatTextSize, version);
    }
    m->maxViewportWidth = smaller(m->maxViewportWidth, s->maxViewportWidth);
    m->maxViewportHeight = smaller(m->maxViewportHeight, s->maxViewportHeight);
    if (!overrideLimit("glTextureUnits", &m->textureUnits))
        m->textureUnits = smaller(m->textureUnits, s->textureUnits);
    if (!overrideLimit("glTextureLevels", &m->textureLevels))
        m->textureLevels = smaller(m->textureLevels, s->textureLevels);
    m->maxTextureWidth = smaller(m->maxTextureWidth, s->maxTextureWidth);
    m->maxTextureHeight = smaller(m->maxTextureHeight, s->maxTextureHeight);
    m->lights = smaller(m->lights, s->lights);
    m->clipPlanes = smaller(m->clipPlanes, s->clipPlanes);
    m->drawBuffers = smaller(m->drawBuffers, s->drawBuffers);
    m->colorAttachments = smaller(m->colorAttachments, s->colorAttachments);
    if (const char *extensions = getenv("glExtensions")) {
        logStep("Setting glExtensions to %s by env variable...", extensions);
        copyText(m->glExtensionList, glfeatGlExtensionsSize, extensions);
    } else {
        intersect(m->glExtensionList, s->glExtensionList);
    }
    intersect(m->glxExtensionList, s->glxExtensionList);
}

void glxNegotiateScreenGl(ExtensionRecord *extension, Head *head, const GlFeatures *features,
                          int direct)
{
    MetaScreen *screen = head->metaScreen;
    GlxScreenGl *gl = &screen->gl;
    char versionText[glfeatTextSize];
    uint32_t code = headGlVersion(features, direct, versionText);
    if (gl->features.glxVersion == 0)
        glfeatCopy(features, &gl->features);
    if (gl->glVersionCode == 0 || code < gl->glVersionCode) {
        gl->glVersionCode = code;
        copyText(gl->features.version, glfeatTextSize, versionText);
    }
    glfeatMerge(features, &gl->features);
    logStep("%s adjusted to %s by %s ...", scrName(screen), glfeatSummary(&gl->features),
            scrHeadName(head));
    if (gl->features.glxVersion < extension->version) {
        logStep("Adjusting extension to GLX %s by %s...", unitVersionText(gl->features.glxVersion),
                scrHeadName(head));
        extension->version = (uint16_t)gl->features.glxVersion;
    }
    setFlags(gl);
}

void glxAddGlExtension(const char *name)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        glfeatAddGlExtension(name, &screen->gl.features);
}

void glxAddGlxExtension(const char *name)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        glfeatAddGlxExtension(name, &screen->gl.features);
}

void glxRemoveGlxExtension(const char *name, MetaScreen *screen)
{
    if (screen) {
        glfeatRemoveExtension(name, screen->gl.features.glxExtensionList);
        return;
    }
    for (MetaScreen *each = proxyState->metaScreens; each; each = each->next)
        glfeatRemoveExtension(name, each->gl.features.glxExtensionList);
}
