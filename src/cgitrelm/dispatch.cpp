// Stub: replaced by the request dispatch.
#include "cgitrelm/dispatch.h"

#include "cgic/hooks.h"

int cgiMain(void) { return 0; }
int SendMessageInput(PlistRef) { return 0; }
