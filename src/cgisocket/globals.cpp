#include "cgisocket/globals.h"

RunLoopSource* sourceSocket = nullptr;
