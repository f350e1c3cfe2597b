// Raw-body capture of form data already in memory.
#include <string>

#include "cgic/hooks.h"
#include "cgitrelm/globals.h"
#include "platform/text.h"

void StoreBody(char* data, int length) {
  // The first capture of the process wins.
  if (rawbody) return;
  if (!data || length < 0) length = 0;
  rawbody = DecodeUtf8OrLatin1(data, static_cast<size_t>(length));
}
