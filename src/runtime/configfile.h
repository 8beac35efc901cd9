// runtime/configfile.h - files of "name = value" statements.
//
// File format, as cfgReadFile reads it:
//   - a line whose first character is '#' is a comment; a '#' anywhere else
//     is ordinary text;
//   - a line ending in a backslash that is not itself escaped continues on
//     the next line, whose leading white space is skipped; the backslash
//     stands for one blank (a blank or tab just before it is that blank);
//   - a line holds any number of statements: "name", "name=value",
//     "name = value" or name="quoted value";
//   - a bare value runs to the next white space, a quoted one to the next
//     double quote that no backslash escapes; inside quotes \" is a double
//     quote, and in any value a doubled backslash is one backslash;
//   - a physical line and a joined line each hold at most 4095 characters.
// cfgFormatStatement writes statements that read back to the same name and
// value.
//
// Names and values handed to a statement handler belong to the reader and are
// freed when the handler returns. No locks, no global state.
#pragma once
#include <cstddef>

// Gets one statement with the number of the last physical line read; returns
// NULL to go on or a message text that stops the reading.
typedef const char *CfgStatementHandler(const char *name, const char *value, int line,
                                        void *userData);

// Reads the statement file at path ("-" for standard input) and hands every
// statement with a non-empty name to the handler. NULL when the whole file
// was read, else the handler's text or "Can't open file '%s': %s",
// "Unexpected end of file", "Configuration statement too large".
const char *cfgReadFile(const char *path, CfgStatementHandler *handler, void *userData);

// Splits the next statement off the text at *cursor and moves the cursor past
// it and the white space behind it. *name and *value receive heap copies
// (free them); NULL or "Out of memory (%s:%d)".
const char *cfgSplitStatement(const char **cursor, char **name, char **value);

// True when text[position] is preceded by an odd number of backslashes.
bool cfgIsEscaped(const char *text, size_t position);

// The statement as the reader reads it back, without a line feed at its end,
// indented by indent columns (tabs of 8, then blanks) and folded into lines
// of about 75 columns at blanks. NULL when out of memory, when the name
// cannot be read back (empty, white space or '=' in it, or a leading '#' in
// the first column), when the value holds a line feed, or when the joined
// statement would exceed the reader's 4095 characters.
char *cfgFormatStatement(const char *name, const char *value, int indent);
