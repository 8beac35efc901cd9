// Proxy/config/plurivoxinternal.h - what the files of the configuration
// language share and nothing outside them uses: the parser and its tokens,
// the keyword rows, and the functions each file lends the others.
#pragma once
#include "Proxy/config/plurivoxparser.h"

#include "runtime/memory.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace plurivox {

enum Group : uint8_t { groupStatement, groupEntry, groupWord, groupReserved };
// rowValue takes exactly the next token; rowList takes tokens until its
// handler rejects one; rowCommand takes every token to the end of the text.
enum RowKind : uint8_t { rowValue, rowList, rowCommand };
enum Step { stepMore, stepDone, stepReject };
enum WordId : uint8_t {
    wordOther,
    wordNone,
    wordOn,
    wordOff,
    wordBroadcast,
    wordIndirect,
    wordQuery,
    wordOnce,
    wordStop,
};

struct Keyword;

struct Token {
    bool end;
    bool quoted;
    const Keyword *keyword; // NULL for a value
    const char *text;       // in the expansion buffer
    int line;               // where the token begins
};

struct Parser {
    const char *position;
    bool ended;
    bool lineStart;
    bool commandMode;
    int depth;
    char **fileName;
    int *line;
    bool nestedFailure; // the position already names an inner file
    bool inEntry;
    DisplaySpec *head;
    MetaScreenSpec *meta;
    const Keyword *active; // the statement taking tokens, NULL at its start
    int taken;             // tokens the active statement took so far
    int statementLine;
    bool wantPath; // glxVorn: "libraryPath" seen
    // glxVorn: "memoryLimit", "beginTimeout" or "leftThreads" seen
    const char *wantGlValue;
    std::string pendingName; // set: the variable's name
    bool hasHeld;
    Token held;
    std::string raw; // the token being read, before expansion
    // The list statement that rejected the held token: a token that names
    // no file then reads as a wrong value of that list.
    const Keyword *rejectedBy;
};

typedef const char *Handler(Parser &parser, const Token &token, Step *step);

struct Keyword {
    const char *word;
    Group group;
    RowKind kind;
    WordId id;
    Handler *handler;
    const char *statement; // the name in invalid-value messages
    char *ProxyConfig::*text;
    int32_t ProxyConfig::*integer;
    int32_t arg;              // placement kind, geometry flag
    int64_t minimum, maximum; // what an integer field can hold
};

// A comment text being gathered, with its length and room, so that a long
// run of comment lines is appended in linear time. It describes its target
// only while the target still holds the same text.
struct Gathered {
    char *text;
    size_t length;
    size_t room;
};

template <typename T> void listAppend(T **list, T *entry)
{
    entry->next = NULL;
    if (*list == NULL) {
        entry->previous = entry;
        *list = entry;
        return;
    }
    T *tail = (*list)->previous;
    tail->next = entry;
    entry->previous = tail;
    (*list)->previous = entry;
}

template <typename T> bool arrayAppend(T **array, int32_t *count, const T &entry)
{
    T *grown = (T *)memRealloc(*array, sizeof(T) * size_t(*count + 1));
    if (grown == NULL)
        return false;
    grown[*count] = entry;
    *array = grown;
    (*count)++;
    return true;
}

// ---- plurivoxparser.cpp ----

extern ProxyConfig *record;
extern DisplaySpec *commentEntry;

const char *invalidValue(const char *value, const char *statement);
bool isWord(const Token &token, WordId id);
bool textIs(const Token &token, const char *word);
const char *replaceText(char **field, const char *value);

// ---- plurivoxreader.cpp ----

extern std::map<char **, Gathered> gathered;

bool readMagnitude(const char *digits, int base, uint64_t *magnitude);
bool readInteger(const char *text, int64_t minimum, int64_t maximum, int64_t *value);
bool readOffset(const char *text, int32_t *offset);
const char *nextToken(Parser &parser, Token *token);
bool fileOpens(const char *name);
const char *readFile(Parser &parser, const char *name);

// ---- plurivoxstatements.cpp ----

MetaScreenSpec *findMetaScreenSpec(MetaScreenSpec *list, const char *name);
MetaScreenSpec *addMetaScreen(ProxyConfig *config, const char *name, uint32_t given);
const Keyword *findKeyword(const char *text);

} // namespace plurivox
