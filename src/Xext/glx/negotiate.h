// Xext/glx/negotiate.h - the GL and GLX capabilities the proxy tells its GLX
// clients: one GlFeatures record per source (a display probed through
// indirect GLX) folded into one record per MetaScreen, by the minimum of
// every limit and the intersection of the extension lists.
//
// Extension lists are names separated by single blanks. Every test and
// edit takes whole names: GL_EXT_texture is not present where a list has
// only GL_EXT_texture3D, and removing GLX_ARB_create_context leaves
// GLX_ARB_create_context_no_error whole. Everything is cut to its fixed
// buffer; nothing allocates or fails.
//
// The environment variables glVersion, glTextureUnits, glTextureLevels,
// glExtensions and glTexture3DWorkaround override what the merge would
// give; a value that is no number reads as 0.
//
// A MetaScreen's GL fields live as long as the MetaScreen, so every start
// of GLX merges into what the last one left: limits only go down, removed
// names stay removed. Main thread only; glfeatNextWord is not reentrant.
#pragma once
#include <cstdint>

struct ExtensionRecord;
struct Head;
struct MetaScreen;

constexpr uint32_t glfeatTextSize = 80;
constexpr uint32_t glfeatGlExtensionsSize = 8192;
constexpr uint32_t glfeatGlxExtensionsSize = 2048;

// Plain data without pointers: copied whole.
struct GlFeatures {
    uint32_t glxVersion; // GlVersionCode
    uint32_t direct;     // 1: the source renders inside the proxy
    int32_t maxViewportWidth;
    int32_t maxViewportHeight;
    int32_t textureUnits;
    int32_t textureLevels;
    int32_t maxTextureWidth;
    int32_t maxTextureHeight;
    int32_t lights;
    int32_t clipPlanes;
    int32_t drawBuffers;
    int32_t colorAttachments;
    char version[glfeatTextSize];
    char vendor[glfeatTextSize];
    char renderer[glfeatTextSize];
    char shadingLanguageVersion[glfeatTextSize];
    char glExtensionList[glfeatGlExtensionsSize];
    char glxExtensionList[glfeatGlxExtensionsSize];
};

// The GL fields of a MetaScreen; all zero until its first Head is
// negotiated (features.glxVersion 0 says so).
struct GlxScreenGl {
    uint32_t glVersionCode; // lowest over the Heads after the caps
    GlFeatures features;
    // Which GL state exists on the screen, for the state copy; recomputed
    // at every Head from what is merged so far.
    uint8_t hasMultitexture;
    uint8_t hasTextureObjects;
    uint8_t hasCubeMap;
    uint8_t hasTextureRectangle;
    uint8_t hasImaging;
    uint8_t hasVertexProgram;
    uint8_t hasFramebufferObject;
    uint8_t texture3DWorkaround;
};

// ---- The record ----

void glfeatSetDefaults(GlFeatures *features);
// floor(log2(maxTextureWidth)), 0 for 1 or less; stored and returned.
int32_t glfeatDeriveTextureLevels(GlFeatures *features);
void glfeatCopy(const GlFeatures *source, GlFeatures *target);
// One line for the logs, a ring text of 1024 bytes.
const char *glfeatSummary(const GlFeatures *features);

// ---- Extension lists ----

// 1 when the list has the name as a whole word.
int glfeatHasGlExtension(const char *name, const GlFeatures *features);
int glfeatHasGlxExtension(const char *name, const GlFeatures *features);
// The next blank-separated word from *cursor in a static buffer of 1024
// characters (a longer word comes in pieces); NULL at the end.
const char *glfeatNextWord(const char **cursor);
// Appended with one blank unless the list has it already.
void glfeatAddGlExtension(const char *name, GlFeatures *features);
void glfeatAddGlxExtension(const char *name, GlFeatures *features);
// Removes the name's first whole occurrence and the blank after it, or cuts
// the list there when it is the last name (the blank before it stays).
void glfeatRemoveExtension(const char *name, char *list);

// ---- Merging ----

// Folds source into merged: minimum of every limit and of the GLX
// version, intersection of both lists; then the environment overrides.
void glfeatMerge(const GlFeatures *source, GlFeatures *merged);
// Merges the Head's record into its MetaScreen, caps the GL version (2.1
// direct, 1.3 indirect), lowers the extension's GLX version to the merged
// one and sets the MetaScreen's flags.
void glxNegotiateScreenGl(ExtensionRecord *extension, Head *head, const GlFeatures *features,
                          int direct);
// On every MetaScreen's merged record.
void glxAddGlExtension(const char *name);
void glxAddGlxExtension(const char *name);
// On the screen's GLX list, or every MetaScreen's when screen is NULL.
void glxRemoveGlxExtension(const char *name, MetaScreen *screen);
