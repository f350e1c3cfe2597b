// Stub: replaced by raw-body capture of in-memory form data.
#include "cgic/hooks.h"

void StoreBody(char*, int) {}
