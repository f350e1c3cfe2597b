// The request document: one dictionary holding the CGI environment, the
// cookies, every form field and upload, and a text/xml body.
#pragma once

#include <string>
#include <vector>

#include "cgic/globals.h"
#include "platform/plist.h"

// Builds the document from the entry list starting at p. Temporary paths of
// uploaded files are appended to *ar. Returns a new dictionary the caller
// frees, or null.
PlistRef cgiFormToDict(cgiFormEntry* p, std::vector<std::string>* ar);

// Adds "xml_rpc" and "command" for a text/xml request.
void AddxmlContent(PlistRef dict);

// Serialises the document as XML (version 1.0, UTF-8) with every carriage
// return written as "&#13;" so that it survives an XML reader, handing the
// bytes to sink in pieces of bounded size as PlistWriteXml does: the whole
// text is never in memory. False when the sink failed.
bool SerializeRequestDocument(PlistRef dict, PlistXmlSink sink, void* context);
// The same into *xml, whole. False on failure, *xml then empty.
bool SerializeRequestDocument(PlistRef dict, std::string* xml);

// NUL-terminated bytes to UTF-8 text: UTF-8 when valid, else ISO Latin-1.
std::string CFStringFromChar(const char* p);
