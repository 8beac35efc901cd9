// Xext/glx/glcopy/glcopy.h - the GL side of the state copy: client infos, GLX
// pixmaps, pbuffers and contexts re-created on the copy's target, each
// context with the GL state it holds, so that a reader replaying the
// stream gets contexts that answer glGet as the originals did.
//
// A context is read from its source, the first Head of its MetaScreen, and
// written to the target as GLX requests under a target tag: the tag number
// the client bound the context under, or a temporary one with a 1x1 scratch
// window when no tag binds it. On a Head that renders GL inside the proxy
// every value comes from the library at once; a forwarding Head is asked by
// GL single requests on the client's link, each answered before the next
// (a round trip each), and an answer that claims more than it holds ends
// that context's copy with a warning while the rest of the copy goes on.
//
// Commands for the target gather in a GlxCommandBuffer and go out in a few
// GLXRender batches; pixel store is client state in GLX and goes as GL
// single requests. What reading changes on the source (popping its matrix
// stacks) is put back before the copy of the context ends.
//
// Main thread only, inside resCopyState.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>
#include "Xext/glx/glx.h"
#include "runtime/buffer.h"

struct DisplayLink;
struct GlCopyTextureReads;
struct GlxTag;
struct ProxyClient;
struct RequestWriter;
struct StateCopy;

// One context copy.
struct GlCopyJob {
    GlCopyJob *next;     // in the copy's chain (asynchronous jobs)
    ProxyClient *client; // on whose behalf the source is read
    MetaScreen *metaScreen;
    Head *head; // the source: the MetaScreen's first Head
    DisplayLink *sourceLink;
    RequestWriter *sourceWriter;
    uint32_t copyContext;        // an asynchronous job's context on the source display
    uint32_t sourceDrawable;     // toward the Head
    uint8_t sourceScratchWindow; // 1: sourceDrawable was made for the copy
    uint8_t swapImages;
    uint16_t awaitedSync;             // the round trip behind the job's binding
    uint32_t sourceTag;               // the display's or the instance's tag
    uint8_t temporarySourceTag;       // 1: sourceTag was bound for the copy
    GlxCommandBuffer restoreCommands; // put back on the source what reading changed
    uint32_t renderMode;
    uint32_t rgbaMode;
    uint32_t nameStackDepth;
    uint32_t matrixMode;
    uint32_t modelviewStackDepth;
    uint32_t projectionStackDepth;
    uint32_t textureStackDepth;
    uint32_t attribStackDepth;
    uint32_t activeUnit;
    uint32_t savedActiveTexture;
    uint32_t textureBindings[5]; // 1D, 2D, 3D, rectangle, cube map of the unit
    int32_t lastLevelUnit;       // -1 until a texture level was copied
    RequestWriter *targetWriter;
    uint32_t visualId;
    uint32_t targetDrawable;
    uint32_t contextId;
    uint32_t targetTag;
    GlxTag *temporaryTargetTag; // the copy's own tag, or NULL
    GlxContext *context;        // the context copied
    const char *sourceFault;    // the source answered nonsense: the copy ends
    GlxCommandBuffer targetCommands;
    // Texture images (glcopytextures.cpp).
    uint32_t levelInternalFormat; // of the level whose size a forwarding Head answers next
    uint32_t levelBorder;         // of the level whose image it answers next
    uint32_t lastLevelTexture;    // with lastLevelUnit: the level copied last
    uint32_t lastLevelTarget;     // its target or cube-map face
    int32_t lastLevel;
    uint8_t texturesLater;            // 1: an asynchronous job copies the images
    GlCopyTextureReads *textureReads; // the forwarded queries in flight, or NULL
};

// ---- Steps of resCopyState ----

// GLXClientInfo of every client that sent one and the target covers.
const char *glcopyClientInfoAndPixmaps(StateCopy *copy);
// GLXCreateGLXPixmap of one GLX pixmap the target covers: 1, or 0 when the
// writer had no room.
int glcopyGlxPixmap(GlxDrawable *drawable, uint32_t id, ProxyClient *client, RequestWriter *target);
// Every pbuffer (with its pixels on a Head that renders GL inside the
// proxy), then every context, those without a share list first.
const char *glcopyPbuffersAndContexts(StateCopy *copy);
// One context with its state; NULL also when the context is left out.
const char *glcopyContext(GlxContext *context, ProxyClient *client, StateCopy *copy);

// ---- Jobs of an asynchronous snapshot ----
// A forwarded context without a share list gets a job on the snapshot's
// own link: a copy of the context on the display, bound to a scratch
// window, through which what takes long to read (texture images) is read
// while the clients go on. A context or drawable that goes before the jobs
// end ends its job (logged); the snapshot goes on.

// Creates the job's context on the snapshot link and binds it.
const char *glcopyStartContextJob(GlxContext *context, ProxyClient *client, StateCopy *copy);
// Waits for that binding and binds the context on the target.
const char *glcopyBindContext(GlxContext *context, ProxyClient *client, StateCopy *copy);
// Sends what every job of the copy's chain gathered, lets go of their
// temporary tags and frees them; nothing without jobs.
void glcopyFinishJobs(StateCopy *copy);

// ---- Shared by the steps ----

// The first owned tag of the table bound to the context, or NULL.
GlxTag *glcopyFindTagOfContext(const GlxContext *context);
// A 1x1 window of the visual on a Head that renders inside the proxy,
// through the instance's own connection (windows serve every connection the
// library draws through); 0 when the display has no such visual.
uint32_t glcopyDirectScratchWindow(Head *head, const VisualRecord *visual);
// Flush on the source.
void glcopyFlushSource(GlCopyJob *job);
// A render command of whole words into buffer. Its size is checked against
// the command's row of the render table: a command that disagrees with the
// table is a writer's fault, logged, and written nowhere.
void glcopyAppendWords(GlxCommandBuffer *buffer, uint16_t opcode,
                       std::initializer_list<uint32_t> words);
// Selects the active texture unit on the source.
void glcopyActiveTexture(GlCopyJob *job, uint32_t unit);
// Render mode, RGBA mode, matrix mode and the depths of the stacks.
void glcopyQuerySetUp(GlCopyJob *job);
// The fixed-function state, pixel store, evaluators and matrices of the
// job's source into its targetCommands (pixel store as single requests to
// the target); NULL or a message that ends the context's copy.
const char *glcopyContextState(GlCopyJob *job);

// ---- The objects of a share group ----
// Written once per group, by its context without a share list, into the
// job's targetCommands and as vendor-private requests under targetTag;
// NULL or a message that ends the context's copy.

// Display lists, buffers, shaders and programs, vertex programs,
// renderbuffers and framebuffers, in this order; then targetCommands sent.
const char *glcopyGroupObjects(GlCopyJob *job);
// Shaders and programs with the uniforms and attributes of the program in
// use.
const char *glcopyShadersAndPrograms(GlCopyJob *job);
// The vertex programs' strings.
const char *glcopyVertexPrograms(GlCopyJob *job);

// Binds the buffer to target on the source (on a Head that renders GL
// inside the proxy) and on the target; 0 when the writer had no room.
int glcopyBindBuffer(GlCopyJob *job, uint32_t target, uint32_t buffer);

// ---- Texture images ----
// The textures of the share group as seen from the job's activeUnit (every
// texture for an asynchronous job, which reads one unit), each bound on the
// source and on the target with the parameters that differ from GL's
// initial ones and every level of every face. A direct Head is read at
// once; a forwarding one is asked by GL single requests whose replies write
// the commands as they come: a job of an asynchronous snapshot leaves them
// to the link, any other copy waits for them here. 1, or 0 when a direct
// image read failed.
int glcopyTextureImages(GlCopyJob *job, GlxContext *context);
// One parameter of the texture bound to target on the source, written when
// it differs from initial (an integer by its first value, floats by all).
void glcopyTexParameterInteger(GlCopyJob *job, uint32_t target, uint32_t pname, int32_t initial);
void glcopyTexParameterFloats(GlCopyJob *job, uint32_t target, uint32_t pname, const float *initial,
                              uint32_t count);
// A BindTexture command of its own sent at once under tag.
void glcopySendBindTexture(RequestWriter *writer, uint32_t tag, uint32_t target, uint32_t texture);
// Binds texture on the source: in the library on a direct Head, else by
// glcopySendBindTexture.
void glcopyBindSourceTexture(RequestWriter *writer, Head *head, uint32_t tag, uint32_t target,
                             uint32_t texture);
// The colour table and the convolution filter of target, on a direct Head
// (the imaging subset): the parameters that differ from GL's initial ones,
// then the table or filter when it has a width. 1, or 0 when a read failed.
int glcopyColorTable(GlCopyJob *job, uint32_t target);
int glcopyConvolutionFilter(GlCopyJob *job, uint32_t target);
// The reads a snapshot's request waits for (the hook directthread calls
// once the lanes drained): each direct share group's images and buffers,
// and each direct pbuffer's pixels, handed to their lanes' GL threads.
// true when some were handed; false when nothing is read ahead or this
// request's reads ran already.
bool glcopyReadBeforeSnapshot(ProxyClient *client);
// Lets go of the images, buffers and pixels read on the lanes before the
// snapshot (the copy took them, or it did not come).
void glcopyDropReadAhead();
// The client left: what was read for its snapshot goes with it, so that a
// client given its slot and reaching the same request count reads afresh.
void glcopyClientGone(uint32_t clientIndex);
// The pixels of a direct pbuffer as its lane read them before the snapshot,
// handed over into pixels (rows 4-byte aligned): 1; -1 when the read
// failed or the pbuffer was not read there (its pixels are left out); 0
// when the snapshot read nothing ahead (the library is read here).
int glcopyPbufferReadAhead(const GlxPbuffer *pbuffer, uint32_t id, std::vector<uint8_t> *pixels);
// A buffer of the job's share group as its GL thread read it before the
// snapshot: 1 with its usage and contents set (valid until the read-ahead
// is let go of), -1 when the library no longer had it or the group was not
// read there (then the job's sourceFault is set), 0 when the snapshot read
// nothing ahead (the library is read here).
int glcopyBufferReadAhead(GlCopyJob *job, uint32_t name, uint32_t *usage, const uint8_t **data,
                          uint32_t *size);
// Lets go of the job's texture queries: replies still due find no job.
void glcopyForgetTextureReads(GlCopyJob *job);
// Replies of a forwarding Head's texture queries (ordered reply callbacks
// of the source link): a level's size, which asks for its border, image and
// parameters; the image, written with its BindTexture; one parameter.
int glcopyOnTextureLevelReply(DisplayLink *link, uint8_t *reply, void *user);
int glcopyOnTextureImageReply(DisplayLink *link, uint8_t *reply, void *user);
int glcopyOnTexParameterIntegerReply(DisplayLink *link, uint8_t *reply, void *user);
int glcopyOnTexParameterFloatsReply(DisplayLink *link, uint8_t *reply, void *user);
