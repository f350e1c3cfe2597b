/* Loopback peers for bench/relay_bench.sh's small GET, in C, so that the
 * peer's own cost is as small as it goes and the figures show the program
 * under test (a Python peer adds about a quarter of a millisecond to every
 * exchange). Each answers at once, one connection at a time:
 *
 *   relay_peer script PORT_FILE   cgirelay script server: reads one frame,
 *                                 answers with a 30-byte "utf8" reply
 *   relay_peer fcgi PORT_FILE     minimal FastCGI responder: reads records
 *                                 up to the empty stdin record, answers
 *                                 with the same 30-byte response
 *
 * The port it listens on (127.0.0.1, chosen by the kernel) is written to
 * PORT_FILE once it listens. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kResponse[] = "Content-Type: text/plain\r\n\r\nok"; /* 30 bytes */
#define RESPONSE_SIZE (sizeof kResponse - 1)

static int read_exact(int fd, unsigned char *buf, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, buf, n);
    if (r <= 0) return -1;
    buf += r;
    n -= (size_t)r;
  }
  return 0;
}

static int write_all(int fd, const unsigned char *buf, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w <= 0) return -1;
    buf += w;
    n -= (size_t)w;
  }
  return 0;
}

static void put32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

/* Frame: total length, "dle2", four zero bytes, type, data size, data, and
 * a zero byte after odd-sized data. */
static size_t script_reply(unsigned char *out) {
  size_t pad = RESPONSE_SIZE % 2;
  put32(out, (uint32_t)(20 + RESPONSE_SIZE + pad));
  memcpy(out + 4, "dle2\0\0\0\0utf8", 12);
  put32(out + 16, (uint32_t)RESPONSE_SIZE);
  memcpy(out + 20, kResponse, RESPONSE_SIZE);
  if (pad) out[20 + RESPONSE_SIZE] = 0;
  return 20 + RESPONSE_SIZE + pad;
}

static int serve_script(int fd, const unsigned char *reply, size_t reply_size) {
  unsigned char buf[65536];
  if (read_exact(fd, buf, 4) < 0) return -1;
  uint32_t left = ((uint32_t)buf[0] << 24 | (uint32_t)buf[1] << 16 | (uint32_t)buf[2] << 8 | buf[3]);
  if (left < 20) return -1;
  left -= 4;
  while (left > 0) {
    ssize_t r = read(fd, buf, left < sizeof buf ? left : sizeof buf);
    if (r <= 0) return -1;
    left -= (uint32_t)r;
  }
  return write_all(fd, reply, reply_size);
}

static size_t fcgi_record(unsigned char *out, int type, int id, const void *content, size_t n) {
  unsigned char head[8] = {1, (unsigned char)type, (unsigned char)(id >> 8), (unsigned char)id,
                           (unsigned char)(n >> 8), (unsigned char)n, 0, 0};
  memcpy(out, head, 8);
  if (n) memcpy(out + 8, content, n);
  return 8 + n;
}

static int serve_fcgi(int fd) {
  unsigned char buf[8 + 65535 + 255];
  int id = 1;
  for (;;) {
    if (read_exact(fd, buf, 8) < 0) return -1;
    int type = buf[1];
    id = buf[2] << 8 | buf[3];
    size_t n = (size_t)(buf[4] << 8 | buf[5]) + buf[6];
    if (read_exact(fd, buf + 8, n) < 0) return -1;
    if (type == 5 && (buf[4] << 8 | buf[5]) == 0) break; /* the empty stdin */
  }
  static const unsigned char kEnd[8] = {0}; /* app status 0, request complete */
  unsigned char out[256];
  size_t len = fcgi_record(out, 6, id, kResponse, RESPONSE_SIZE);
  len += fcgi_record(out + len, 6, id, "", 0);
  len += fcgi_record(out + len, 3, id, kEnd, sizeof kEnd);
  return write_all(fd, out, len);
}

int main(int argc, char **argv) {
  if (argc != 3 || (strcmp(argv[1], "script") != 0 && strcmp(argv[1], "fcgi") != 0)) {
    fprintf(stderr, "usage: relay_peer script|fcgi PORT_FILE\n");
    return 2;
  }
  int fcgi = strcmp(argv[1], "fcgi") == 0;
  unsigned char reply[64];
  size_t reply_size = script_reply(reply);

  int srv = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  if (srv < 0 || bind(srv, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(srv, 64) < 0 ||
      getsockname(srv, (struct sockaddr *)&addr, &alen) < 0) {
    perror("relay_peer: listen");
    return 1;
  }
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", argv[2]);
  FILE *f = fopen(tmp, "w");
  if (!f || fprintf(f, "%d", ntohs(addr.sin_port)) < 0 || fclose(f) != 0 || rename(tmp, argv[2]) != 0) {
    perror("relay_peer: port file");
    return 1;
  }
  for (;;) {
    int fd = accept(srv, NULL, NULL);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (fcgi)
      serve_fcgi(fd);
    else
      serve_script(fd, reply, reply_size);
    close(fd);
  }
}
