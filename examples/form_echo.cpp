// form-echo: a CGI program built on the request parsing library. It shows a
// form and echoes every field it receives, escaped for HTML, and reports an
// uploaded file's name, type, size and first bytes.
//
// Build against an installed library (the hooks library supplies main), on
// one line:
//   c++ -std=c++20 -I<prefix>/include form_echo.cpp -L<prefix>/lib
//       -Wl,--start-group -lcgic -lcgic_hooks -Wl,--end-group -o form-echo
// Run it as a CGI program, or by hand:
//   REQUEST_METHOD=GET QUERY_STRING='name=<b>&count=3' ./form-echo
#include <cstdio>
#include <cstring>

#include "cgic.h"

namespace {

const char* const kColors[] = {"red", "green", "blue"};
constexpr int kColorCount = 3;

void Form() {
  char name[256];
  cgiFormStringNoNewlines("name", name, sizeof(name));
  int color = 0;
  cgiFormSelectSingle("color", kColors, kColorCount, &color, 0);

  fputs("<form method=\"post\" enctype=\"multipart/form-data\">\n", cgiOut);
  fputs("<p>Name: <input name=\"name\" value=\"", cgiOut);
  cgiValueEscape(name);  // a quote in the value must not end the attribute
  fputs("\"></p>\n<p>Colour: <select name=\"color\">", cgiOut);
  for (int i = 0; i < kColorCount; ++i) {
    fprintf(cgiOut, "<option%s>%s</option>", i == color ? " selected" : "", kColors[i]);
  }
  fputs("</select></p>\n", cgiOut);
  fputs("<p>Count (1-10): <input name=\"count\"></p>\n", cgiOut);
  fputs("<p>Comment:<br><textarea name=\"comment\"></textarea></p>\n", cgiOut);
  fputs("<p>File: <input type=\"file\" name=\"upload\"></p>\n", cgiOut);
  fputs("<p><input type=\"submit\"></p>\n</form>\n", cgiOut);
}

void Fields() {
  char** names = nullptr;
  if (cgiFormEntries(&names) != cgiFormSuccess) return;
  fputs("<h2>Fields</h2>\n<dl>\n", cgiOut);
  for (char** n = names; *n; ++n) {
    fputs("<dt>", cgiOut);
    cgiHtmlEscape(*n);
    fputs("</dt>\n", cgiOut);
    char** values = nullptr;
    if (cgiFormStringMultiple(*n, &values) == cgiFormSuccess) {
      for (char** v = values; *v; ++v) {
        fputs("<dd><pre>", cgiOut);
        cgiHtmlEscape(*v);
        fputs("</pre></dd>\n", cgiOut);
      }
    }
    cgiStringArrayFree(values);
  }
  fputs("</dl>\n", cgiOut);
  cgiStringArrayFree(names);

  int count = 0;
  const cgiFormResultType r = cgiFormIntegerBounded("count", &count, 1, 10, 1);
  fprintf(cgiOut, "<p>count = %d (result %d)</p>\n", count, static_cast<int>(r));
}

void Upload() {
  char fileName[256];
  if (cgiFormFileName("upload", fileName, sizeof(fileName)) != cgiFormSuccess) return;
  char type[256];
  cgiFormFileContentType("upload", type, sizeof(type));
  int size = 0;
  cgiFormFileSize("upload", &size);
  fputs("<h2>Upload</h2>\n<p>", cgiOut);
  cgiHtmlEscape(fileName);
  fputs(" (", cgiOut);
  cgiHtmlEscape(type);
  fprintf(cgiOut, "), %d bytes</p>\n", size);

  cgiFilePtr file = nullptr;
  if (cgiFormFileOpen("upload", &file) != cgiFormSuccess) return;
  char buffer[64];
  int got = 0;
  if (cgiFormFileRead(file, buffer, sizeof(buffer), &got) == cgiFormSuccess) {
    fputs("<pre>", cgiOut);
    cgiHtmlEscapeData(buffer, got);
    fputs("</pre>\n", cgiOut);
  }
  cgiFormFileClose(file);
}

}  // namespace

int cgiMain(void) {
  fputs("Content-type: text/html; charset=utf-8\r\n\r\n", cgiOut);
  fputs("<!DOCTYPE html>\n<html><head><title>Form echo</title></head><body>\n", cgiOut);
  Form();
  Fields();
  Upload();
  fputs("</body></html>\n", cgiOut);
  return 0;
}
