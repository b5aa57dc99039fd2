// A one-pointer tokenizer that cuts a writable NUL-terminated text in place:
// each token is terminated where its delimiter stood.
#pragma once

#include "Os/ZetTypes.h"

typedef struct ZetSimpleLexer {
    char *cursor; // NULL once the text is used up
} ZetSimpleLexer;

ZetSimpleLexer *ZetSimpleLexerConstruct(ZetSimpleLexer *lexer, char *text);
void ZetSimpleLexerDestruct(ZetSimpleLexer *lexer);
// The next token, or NULL when the text is used up. Without skipLeading two
// delimiters in a row give an empty token; with unescape a backslash is removed
// and the character after it is taken literally.
char *ZetSimpleLexerNextToken(ZetSimpleLexer *lexer, const char *delimiters, ZetBool skipLeading, ZetBool unescape);
