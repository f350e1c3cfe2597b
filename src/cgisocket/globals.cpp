#include "cgisocket/globals.h"

StreamClientContext myContext = {0, nullptr};
char buf[kReadBufferSize];
