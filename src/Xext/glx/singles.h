// Xext/glx/singles.h - the GL single requests 104 to 202: one GL command of
// the client's current context, most with a reply.
//
// Each is served on the first Head of its context tag's MetaScreen: forwarded
// on the client's first DisplayLink with the display's tag in the copy, and
// the display's reply passed back with only its sequence set and its byte
// order converted by the row's reply layout; counts in a reply are never
// computed or checked here. GLXGetString answers the GL strings of the
// MetaScreen's negotiated capabilities itself, so a client sees what every
// Head can do and not one Head's answer.
//
// The recorder sees queries (and GLXGenLists, a state request) before the tag
// is checked, drawing only once the tag named a MetaScreen.
//
// Texture names take part in the share group's table: GLXGenTextures adds
// the names the display's reply brings, GLXDeleteTextures releases the ones
// it names. A request's name count is checked against its length
// (BadLength); GLXGenTextures' count is the display's to judge, and the
// table keeps only the names below glxTextureNameLimit of what it brings.
//
// On a direct Head the singles of query objects, shader objects, programs
// and buffers name objects by the client's names, which the share group's
// shadows map to the library's; on the forwarding path every name goes as
// the client sent it. The counts of GLXGenQueries and GLXGenBuffers are
// bounded there (BadValue past 1 << 20 names), and texts and lists are sized
// by what the library holds rather than by the room a request offers.
//
// Main thread only.
#pragma once
#include <cstdint>

#include "Xext/extblock.h"

struct Head;
struct MetaScreen;

// Request steps, after the shared count, length and swap of the row. The
// row's recorder tap says the request's class: a query or state tap runs
// before the tag is checked, extTapGraphics marks drawing, recorded with the
// tag's MetaScreen after the check.
void glxSingle(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// On a MetaScreen whose GL the proxy renders (dGLDirectHead): the single
// request (or display-list request) executed on the library under the
// tag's library tag, its reply the proxy's own; false on other MetaScreens,
// where the caller forwards it. After the tag's check.
bool glxSingleOnLibrary(const ExtRequestRow *row, uint8_t *request, uint32_t length,
                        MetaScreen *screen);
// GLXRenderMode (107): the tag must also have a context.
void glxSingleRenderMode(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// GLXGetString (129): five names answered from the negotiated strings.
void glxSingleGetString(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// GLXAreTexturesResident (143), GLXDeleteQueries (161): n at 8, then n
// names that fill the request (BadLength otherwise).
void glxSingleNameList(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// GLXGetUniformLocation (174), GLXGetAttribLocation (180): a name from 12
// whose NUL lies inside the request (BadLength otherwise).
void glxSingleNamed(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// GLXDeleteTextures (144): the names leave the share group once forwarded.
void glxSingleDeleteTextures(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// GLXGenTextures (145): forwarded whatever its count.
void glxSingleGenTextures(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// GLXDeleteBuffers (186): n at 8, then n names that fill the request
// (BadLength otherwise); executed or forwarded, then their shadow records
// leave the share group.
void glxSingleDeleteBuffers(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// The singles 160 to 202 on the direct Head, after the tag's check, with
// the reply the proxy builds; false for a minor the library does not serve.
// Program, shader and object names are mapped through the tag's share group
// first.
bool glxSingleObjectsOnLibrary(const ExtRequestRow *row, uint8_t *request, uint32_t length,
                               Head *direct);

// Reply fixes. GLXGetError: an error other than GL_NO_ERROR is told on the
// Xhint channel and counted as an error of the extension sent.
void glxGetErrorReply(uint8_t *reply, uint32_t length);
// GLXGenTextures: the names join the share group of the request's context.
void glxGenTexturesReply(uint8_t *reply, uint32_t length);
