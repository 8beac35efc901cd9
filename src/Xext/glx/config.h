// Xext/glx/config.h - what GLX tells a client about itself: version, server
// and extension strings and the visual and FBConfig lists, answered from
// the MetaScreen's negotiated capabilities and visual records, and the
// client information, kept per client and forwarded.
//
// Replies the proxy builds carry the client's own sequence and leave every
// byte they do not set zero. Steps of extension block rows (setup.h);
// main thread only.
#pragma once
#include <cstdint>

#include "Xext/extblock.h"

// GLXQueryVersion (7): forwarded, the reply made to tell the negotiated version.
void glxQueryVersion(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxQueryVersionReply(uint8_t *reply, uint32_t length);
// GLXGetVisualConfigs (14) and GLXGetFBConfigs (21): the MetaScreen's
// GL-capable visuals, the FBConfig id of each being its visual id.
void glxGetVisualConfigs(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxGetFBConfigs(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// GetFBConfigsSGIX (vendor code 65540), converted, 16 bytes, the screen at
// 12: answered exactly as GLXGetFBConfigs.
void glxGetFBConfigsSGIX(uint8_t *request, uint32_t length);
// GLXQueryExtensionsString (18) and GLXQueryServerString (19): the merged
// strings; a server string of another name is the display's.
void glxQueryExtensionsString(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxQueryServerString(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// GLXClientInfo (20): a string without its terminator gets one in place of
// its last byte; kept on the client and forwarded.
void glxClientInfo(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// GLXSetClientInfoARB (33) and GLXSetClientInfo2ARB (35): recorded only.
void glxSetClientInfo(const ExtRequestRow *row, uint8_t *request, uint32_t length);
