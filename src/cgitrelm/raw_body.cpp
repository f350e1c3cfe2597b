// Stub: replaced by raw-body capture.
#include "cgic/hooks.h"

void StoreBody(char*, int) {}
void StoreBody2(FILE*, int) {}
