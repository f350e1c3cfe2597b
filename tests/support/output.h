// What a piece of code under test writes, captured: to the parsing library's
// output stream cgiOut, or to the process's standard output descriptor (a
// reply written there with write or sendfile, past stdio).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "cgic/globals.h"

// Runs fn with cgiOut on a temporary file and returns what it wrote.
template <typename Fn>
std::string CgiOutput(Fn fn) {
  FILE* saved = cgiOut;
  cgiOut = tmpfile();
  fn();
  fflush(cgiOut);
  std::string s(static_cast<size_t>(ftell(cgiOut)), '\0');
  rewind(cgiOut);
  s.resize(fread(s.data(), 1, s.size(), cgiOut));
  fclose(cgiOut);
  cgiOut = saved;
  return s;
}

// Runs fn with descriptor 1 on a temporary file; returns what it wrote.
template <typename Fn>
std::string Stdout(Fn fn) {
  fflush(stdout);
  FILE* tmp = tmpfile();
  const int saved = dup(1);
  dup2(fileno(tmp), 1);
  fn();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out(static_cast<size_t>(lseek(fileno(tmp), 0, SEEK_END)), '\0');
  if (pread(fileno(tmp), out.data(), out.size(), 0) < 0) out.clear();
  fclose(tmp);
  return out;
}
