/* Proxy/road/xtransconfig/os.h - what the X transport library expects from the
 * server it is compiled into: the two printers of its diagnostics. The
 * proxy builds it with a diagnostic level no message reaches, so these only
 * satisfy the references. */
#ifndef ORT_XTRANS_OS_H
#define ORT_XTRANS_OS_H
#include <stdarg.h>
#include <stdio.h>

static inline void VErrorF(const char *format, va_list arguments)
{
    vfprintf(stderr, format, arguments);
}

static inline void ErrorF(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VErrorF(format, arguments);
    va_end(arguments);
}
#endif
