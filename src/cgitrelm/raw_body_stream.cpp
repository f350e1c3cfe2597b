// Stub: replaced by raw-body capture of a streamed (multipart) body.
#include "cgic/hooks.h"

void StoreBody2(FILE*, int) {}
