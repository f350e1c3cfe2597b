// Functions the parsing library calls but does not define: the program that
// links the library provides them. The gateway's driver defines all of them;
// a plain CGI program built on the library links cgic_hooks for the
// do-nothing versions of the gateway hooks and defines cgiMain itself.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cgic/globals.h"

// The request handler, called once by EntryPoint after a successful parse.
int cgiMain(void);

// Raw-body capture; called only while pRawBody is non-zero.
extern int pRawBody;
void StoreBody(char* data, int length);
void StoreBody2(FILE* f, int length);

// Upload hooks of the multipart parser (current build only). PBBeforeRead
// comes before each read of the body from cgiIn and may wait briefly for
// input to arrive (the progress list is written while the parse waits).
void PBAddFile(const char* ffileName, const char* tfileName);
int PBTest(cgiFormEntry* pn, uint64_t contentlength);
void PBBeforeRead(void);
