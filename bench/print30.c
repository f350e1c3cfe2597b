/* The floor: a C program that only prints a 30-byte CGI response. */
#include <stdio.h>

int main(void) {
  fputs("Content-Type: text/plain\r\n\r\nok", stdout);
  return 0;
}
