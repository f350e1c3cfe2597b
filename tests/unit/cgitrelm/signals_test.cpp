// Signals that end the request: a signal that comes between two reads of the
// body (no read to interrupt) must still end the parse, not leave the next
// read waiting for a client that sends nothing more.
#include "cgitrelm/signals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cgic/globals.h"
#include "cgic/intake.h"
#include "cgic/multipart.h"
#include "cgic/urlencoded.h"
#include "platform/request_ending.h"
#include "support/temp_dir.h"

namespace {

enum class Body { kMultipart, kUrlEncoded };

struct Row {
  const char* name;
  Body body;
  int sig;
};

// In a child process: the body arrives on standard input from a pipe whose
// writer (this process) stays open after the first half; the signal is
// handled before the parse starts. Returns the child's exit status (the
// parse result), or -1 when it still ran after 10 s.
int ParseAfterSignal(const Row& row, const std::string& dir) {
  const std::string boundary = "XyZ";
  std::string body;
  if (row.body == Body::kMultipart) {
    body = "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" +
           std::string(50000, 'a') + "\r\n--" + boundary + "--\r\n";
  } else {
    body = "a=" + std::string(50000, 'b');
  }
  int fds[2];
  if (pipe(fds) != 0) return -2;
  // The first half only; it fits in the pipe.
  const size_t half = body.size() / 2;
  if (write(fds[1], body.data(), half) != static_cast<ssize_t>(half)) return -2;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    InstallSignalHandlers();
    raise(row.sig);
    cgiIn = stdin;
    cgiContentLength = static_cast<int>(body.size());
    std::string ctype = row.body == Body::kMultipart
                            ? "multipart/form-data; boundary=" + boundary
                            : "application/x-www-form-urlencoded";
    snprintf(cgiContentTypeData, sizeof cgiContentTypeData, "%s", ctype.c_str());
    cgiSplitContentType(cgiContentTypeData, &cgiMultipartBoundary);
    std::string tmp = dir + "/";
    cgicTempDir = strdup(tmp.c_str());
    cgiParseResultType r = row.body == Body::kMultipart ? cgiParsePostMultipartInput()
                                                        : cgiParsePostFormInput();
    const bool waitsEnded = RequestEnding();
    cgiFreeResources();
    _exit(waitsEnded ? static_cast<int>(r) : 100);
  }
  close(fds[0]);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fds[1]);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST(Signals, EndTheBodyReadWhenTheyComeBetweenReads) {
  TempDir tmp("signals");
  ASSERT_FALSE(tmp.path().empty());
  const std::string tmpl = tmp.path();

  const Row rows[] = {
      {"multipart SIGTERM", Body::kMultipart, SIGTERM},
      {"multipart SIGALRM", Body::kMultipart, SIGALRM},
      {"multipart SIGINT", Body::kMultipart, SIGINT},
      {"url-encoded SIGQUIT", Body::kUrlEncoded, SIGQUIT},
      {"url-encoded SIGHUP", Body::kUrlEncoded, SIGHUP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParseAfterSignal(row, tmpl), cgiParseIO);
    // The upload's temporary file is gone with the entries.
    std::string cmd = "test -z \"$(ls -A '" + tmpl + "')\"";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
}

}  // namespace
