// In-place tokenizer used by the log configuration, URI and device parsers.
#include "Os/ZetSimpleLexer.h"

#include <cstring>

namespace {
// Walks a cursor through the text, writes a NUL over each delimiter that ends a token and parks
// the cursor just behind it; at the end the cursor turns null and later calls return null. Tokens
// point into the caller's text, which must outlive them. The terminator is kept out of the
// delimiter test because strchr would find it in every set.
inline bool IsDelimiter(const char *delimiters, char c) { return c != '\0' && strchr(delimiters, c) != nullptr; }
} // namespace

ZetSimpleLexer *ZetSimpleLexerConstruct(ZetSimpleLexer *lexer, char *text) {
    lexer->cursor = text;
    return lexer;
}

void ZetSimpleLexerDestruct(ZetSimpleLexer *) {}

char *ZetSimpleLexerNextToken(ZetSimpleLexer *lexer, const char *delimiters, ZetBool skipLeading, ZetBool unescape) {
    char *p = lexer->cursor;
    if (p == nullptr)
        return nullptr;
    if (skipLeading) {
        while (IsDelimiter(delimiters, *p))
            ++p;
        if (*p == '\0') {
            lexer->cursor = nullptr;
            return nullptr;
        }
    }
    char *token = p;
    while (*p != '\0') {
        if (unescape && *p == '\\') {
            // Closing the gap puts the escaped character at p, and the step below passes it
            // untested: with a comma as delimiter, a\,b is the single token a,b.
            memmove(p, p + 1, strlen(p + 1) + 1);
            // A trailing backslash leaves the terminator here; stop on it.
            if (*p == '\0')
                break;
            ++p;
        } else if (IsDelimiter(delimiters, *p)) {
            break;
        } else {
            ++p;
        }
    }
    if (*p != '\0') {
        *p = '\0';
        lexer->cursor = p + 1;
    } else {
        // A delimiter at the very end does not lead here, so without skipLeading the text "a,"
        // yields "a" and then an empty token.
        lexer->cursor = nullptr;
    }
    return token;
}
