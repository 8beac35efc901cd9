// runtime/configfile.cpp - reading and writing "name = value" statement files.
//
// Reader and writer are kept inverse to each other: whatever value
// cfgFormatStatement writes, cfgReadFile gives back. Three rules carry that:
// a joined continuation keeps the character before the backslash (the
// backslash itself becomes the blank), the writer folds only at a blank
// between two non-blank characters, and it quotes every value holding a
// double quote, since only quoted values unescape them.
#include "runtime/configfile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/system.h"

static const size_t maxLineLength = 4095; // a 4096-byte line buffer with its NUL
static const size_t foldColumn = 75;
static const char *const statementTooLarge = "Configuration statement too large";

static bool isWhite(char c)
{
    return isspace((unsigned char)c) != 0;
}

static const char *skipWhite(const char *p)
{
    while (isWhite(*p))
        p++;
    return p;
}

bool cfgIsEscaped(const char *text, size_t position)
{
    size_t backslashes = 0;
    while (position > backslashes && text[position - backslashes - 1] == '\\')
        backslashes++;
    return backslashes % 2 == 1;
}

// ---- Splitting statements ----

// The quoted value whose opening quote precedes p; returns where the
// statement goes on. An escaped quote stands for the quote alone.
static const char *readQuoted(const char *p, std::string *value)
{
    const char *start = p;
    for (; *p; p++) {
        if (*p == '"') {
            if (!cfgIsEscaped(start, p - start))
                return p + 1;
            value->pop_back();
        }
        value->push_back(*p);
    }
    return p;
}

static const char *readBare(const char *p, std::string *value)
{
    while (*p && !isWhite(*p))
        value->push_back(*p++);
    return p;
}

// A run of m backslashes stands for (m + 1) / 2 of them: each backslash
// preceded by an odd number of backslashes removes the one before it.
static std::string collapseBackslashes(const std::string &value)
{
    std::string out;
    size_t run = 0;
    for (char c : value) {
        if (c == '\\') {
            run++;
            continue;
        }
        out.append((run + 1) / 2, '\\');
        run = 0;
        out.push_back(c);
    }
    out.append((run + 1) / 2, '\\');
    return out;
}

const char *cfgSplitStatement(const char **cursor, char **name, char **value)
{
    const char *p = skipWhite(*cursor);
    const char *nameStart = p;
    while (*p && *p != '=' && !isWhite(*p))
        p++;
    size_t nameLength = p - nameStart;
    std::string text;
    p = skipWhite(p);
    if (*p == '=') {
        p = skipWhite(p + 1);
        p = *p == '"' ? readQuoted(p + 1, &text) : readBare(p, &text);
        text = collapseBackslashes(text);
        p = skipWhite(p);
    }
    *name = strDupN(nameStart, nameLength);
    *value = memStrdup(text.c_str());
    *cursor = p;
    if (!*name || !*value) {
        free(*name);
        free(*value);
        *name = *value = NULL;
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    return NULL;
}

// ---- Reading files ----

enum LineRead { lineOk, lineAtEnd, lineTooLong };

// One physical line without its line feed.
static LineRead readLine(FILE *file, std::string *line)
{
    char *data = NULL;
    size_t size = 0;
    ssize_t length = getline(&data, &size, file);
    if (length < 0) {
        free(data);
        return lineAtEnd;
    }
    if (length > 0 && data[length - 1] == '\n')
        data[--length] = 0;
    line->assign(data); // text after a NUL byte is dropped
    free(data);
    return (size_t)length > maxLineLength ? lineTooLong : lineOk;
}

static bool continues(const std::string &line)
{
    return !line.empty() && line.back() == '\\' && !cfgIsEscaped(line.c_str(), line.size() - 1);
}

// The final backslash stands for one blank: a white-space character just
// before it becomes that blank, else the backslash does. Files written by hand
// put a blank before the backslash; the writer folds right after a word.
static void joinContinuation(std::string *line, const std::string &next)
{
    size_t backslash = line->size() - 1;
    if (backslash > 0 && isWhite((*line)[backslash - 1])) {
        (*line)[backslash - 1] = ' ';
        line->resize(backslash);
    } else {
        (*line)[backslash] = ' ';
    }
    line->append(skipWhite(next.c_str()));
}

struct StatementReader {
    FILE *file;
    int lineNumber;
    CfgStatementHandler *handler;
    void *userData;
};

// Reads the continuations of line into it.
static const char *readContinuations(StatementReader *reader, std::string *line)
{
    while (continues(*line)) {
        std::string next;
        LineRead read = readLine(reader->file, &next);
        if (read == lineAtEnd)
            return "Unexpected end of file";
        reader->lineNumber++;
        if (read == lineTooLong)
            return statementTooLarge;
        joinContinuation(line, next);
        if (line->size() > maxLineLength)
            return statementTooLarge;
    }
    return NULL;
}

static const char *handleStatements(StatementReader *reader, const std::string &line)
{
    const char *cursor = line.c_str();
    while (*cursor) {
        char *name;
        char *value;
        const char *failure = cfgSplitStatement(&cursor, &name, &value);
        if (failure)
            return failure;
        if (*name)
            failure = reader->handler(name, value, reader->lineNumber, reader->userData);
        free(name);
        free(value);
        if (failure)
            return failure;
    }
    return NULL;
}

static const char *readStatements(StatementReader *reader)
{
    std::string line;
    LineRead read;
    while ((read = readLine(reader->file, &line)) != lineAtEnd) {
        reader->lineNumber++;
        if (line[0] == '#')
            continue;
        // A longer line would have been cut by the line buffer, its rest read
        // as statements of their own.
        if (read == lineTooLong)
            return statementTooLarge;
        const char *failure = readContinuations(reader, &line);
        if (!failure)
            failure = handleStatements(reader, line);
        if (failure)
            return failure;
    }
    return NULL;
}

const char *cfgReadFile(const char *path, CfgStatementHandler *handler, void *userData)
{
    bool standardInput = strcmp(path, "-") == 0;
    FILE *file = stdin;
    if (!standardInput) {
        file = strlen(path) > maxLineLength ? NULL : fopen(path, "r");
        if (!file) {
            int error = strlen(path) > maxLineLength ? ENAMETOOLONG : errno;
            return msgFormat("Can't open file '%s': %s", path, msgErrno(error));
        }
    }
    StatementReader reader = {file, 0, handler, userData};
    const char *result = readStatements(&reader);
    if (!standardInput)
        fclose(file);
    return result;
}

// ---- Formatting statements ----

// False for names the reader would split differently or take for a comment.
static bool nameReadsBack(const char *name, int indent)
{
    if (!*name || (indent == 0 && name[0] == '#'))
        return false;
    for (const char *p = name; *p; p++) {
        if (*p == '=' || isWhite(*p))
            return false;
    }
    return true;
}

static bool needsQuotes(const char *name, const char *value)
{
    if (strlen(name) + strlen(value) + 3 > foldColumn || strchr(value, '"'))
        return true;
    for (const char *p = value; *p; p++) {
        if (isWhite(*p))
            return true;
    }
    return false;
}

static std::string escapeValue(const char *value)
{
    std::string out;
    for (const char *p = value; *p; p++) {
        if (*p == '\\' || *p == '"')
            out.push_back('\\');
        out.push_back(*p);
    }
    return out;
}

static std::string indentation(size_t columns)
{
    return std::string(columns / 8, '\t') + std::string(columns % 8, ' ');
}

// A blank the reader restores after a fold: one between two non-blanks, as
// the continuation's leading white space is skipped.
static bool foldable(const std::string &text, size_t blank)
{
    return blank > 0 && blank + 1 < text.size() && !isWhite(text[blank - 1]) &&
           !isWhite(text[blank + 1]);
}

// The escaped value with its long lines folded at blanks; a is the column at
// which the value's text begins.
static std::string foldValue(const std::string &text, size_t a)
{
    std::string out;
    size_t lineStart = 0;
    int blanks = 0;
    for (size_t p = 0; p < text.size(); p++) {
        if (text[p] == ' ' && ++blanks >= 2 && a <= foldColumn && foldable(text, p)) {
            size_t wordEnd = text.find_first_of(" \t", p + 1);
            if (wordEnd != std::string::npos && wordEnd - lineStart > foldColumn - a) {
                out += "\\\n" + indentation(a);
                lineStart = p + 1;
                continue;
            }
        }
        out.push_back(text[p]);
    }
    return out;
}

char *cfgFormatStatement(const char *name, const char *value, int indent)
{
    if (indent < 0)
        indent = 0;
    if (!nameReadsBack(name, indent) || strchr(value, '\n'))
        return NULL;
    std::string escaped = escapeValue(value);
    std::string text = indentation(indent) + name + "=";
    if (needsQuotes(name, value)) {
        if (text.size() + escaped.size() + 2 > maxLineLength)
            return NULL;
        text += "\"" + foldValue(escaped, indent + strlen(name) + 3) + "\"";
    } else {
        if (text.size() + escaped.size() > maxLineLength)
            return NULL;
        text += escaped;
    }
    char *result = memStrdup(text.c_str());
    if (!result)
        logOutOfMemory(__FILE__, __LINE__);
    return result;
}
