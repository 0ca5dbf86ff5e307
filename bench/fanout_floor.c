// A floor for the event fan-out figure on the machine at hand: a server that does
// nothing but what the harness's event phase needs, with no HTTP library, no checks and no
// queues. A PUT is written to the file (flushed, like the Go reference) and then sent to
// every open stream with one non-blocking sendmsg each, from one thread. Its time from a
// PUT to the last stream is what one sending thread gets from the machine (the client and
// the kernel's loopback path); a server sending from more threads can beat it.
// bench/compare.py runs it beside the others.
//
//   fanout_floor PORT CONFIG-FILE
//
// Loopback only. Answers GET /health, GET /api/config, GET /api/events, PUT /api/config;
// anything else gets 404. Not a server to use: a request must arrive with its body whole
// within 64 KiB, and a stream that cannot take an event misses it.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

enum { maxFd = 65536, bufSize = 65536 };

static char *inbuf[maxFd];
static size_t inlen[maxFd];
static int streams[maxFd], nstreams;
static char config[bufSize];
static size_t configLen;
static const char *configPath;

static void send_iov(int fd, struct iovec *v, size_t n) {
  struct msghdr m = {.msg_iov = v, .msg_iovlen = n};
  sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
}

static void reply(int fd, const char *status, const char *type, const char *body, size_t n) {
  char head[256];
  int hl = snprintf(head, sizeof head, "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n\r\n", status, type, n);
  struct iovec v[2] = {{head, (size_t)hl}, {(void *)body, n}};
  send_iov(fd, v, 2);
}

// One "config" event as one chunk of the chunked body.
static void send_event(int fd, const char *data, size_t n) {
  static const char prefix[] = "event: config\ndata: ";
  char size[32];
  int sl = snprintf(size, sizeof size, "%zx\r\n", sizeof prefix - 1 + n + 2);
  struct iovec v[4] = {{size, (size_t)sl}, {(void *)prefix, sizeof prefix - 1}, {(void *)data, n}, {"\n\n\r\n", 4}};
  send_iov(fd, v, 4);
}

static int save(const char *body, size_t n) {
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", configPath);
  int f = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (f < 0) return -1;
  int ok = write(f, body, n) == (ssize_t)n && write(f, "\n", 1) == 1 && fsync(f) == 0;
  close(f);
  if (!ok || rename(tmp, configPath) != 0) return -1;
  memcpy(config, body, n);
  configLen = n;
  return 0;
}

static int is_stream(int fd) {
  for (int i = 0; i < nstreams; i++)
    if (streams[i] == fd) return 1;
  return 0;
}

// Handles one whole request at the front of fd's buffer; 0 when it is not whole yet.
static int handle(int fd) {
  char *b = inbuf[fd];
  char *end = memmem(b, inlen[fd], "\r\n\r\n", 4);
  if (!end) return 0;
  *end = '\0';  // header searches stop at the head
  size_t head = (size_t)(end - b) + 4;
  size_t length = 0;
  const char *cl = strcasestr(b, "\r\ncontent-length:");
  if (cl) length = strtoul(cl + 17, NULL, 10);
  int close_after = strcasestr(b, "\r\nconnection: close") != NULL;
  if (length > bufSize - head) return -1;
  if (inlen[fd] < head + length) {
    *end = '\r';
    return 0;
  }
  if (!strncmp(b, "GET /health ", 12)) {
    reply(fd, "200 OK", "application/json", "{\"status\":\"ok\"}\n", 16);
  } else if (!strncmp(b, "GET /api/config ", 16)) {
    reply(fd, "200 OK", "application/json", config, configLen);
  } else if (!strncmp(b, "GET /api/events ", 16)) {
    static const char h[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    struct iovec v = {(void *)h, sizeof h - 1};
    send_iov(fd, &v, 1);
    send_event(fd, config, configLen);
    streams[nstreams++] = fd;
    close_after = 0;
  } else if (!strncmp(b, "PUT /api/config ", 16)) {
    char *body = b + head;
    size_t n = length;
    while (n && (body[n - 1] == '\n' || body[n - 1] == ' ')) n--;
    // The event's data is one line: a body the Go client's encoder wrote is.
    if (n == 0 || body[0] != '{' || memchr(body, '\n', n)) {
      reply(fd, "400 Bad Request", "text/plain", "invalid JSON\n", 13);
    } else if (save(body, n) != 0) {
      reply(fd, "500 Internal Server Error", "text/plain", "save failed\n", 12);
    } else {
      for (int i = 0; i < nstreams; i++) send_event(streams[i], body, n);
      reply(fd, "200 OK", "application/json", body, n);
    }
  } else {
    reply(fd, "404 Not Found", "text/plain", "not found\n", 10);
  }
  if (close_after && !is_stream(fd)) shutdown(fd, SHUT_WR);
  memmove(b, b + head + length, inlen[fd] - head - length);
  inlen[fd] -= head + length;
  return 1;
}

static void drop(int fd) {
  for (int i = 0; i < nstreams; i++) {
    if (streams[i] == fd) {
      streams[i] = streams[--nstreams];
      break;
    }
  }
  close(fd);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fanout_floor PORT CONFIG-FILE\n");
    return 2;
  }
  configPath = argv[2];
  FILE *f = fopen(configPath, "r");
  if (f) {
    configLen = fread(config, 1, sizeof config, f);
    fclose(f);
  }
  while (configLen && config[configLen - 1] == '\n') configLen--;
  for (size_t i = 0; i < configLen; i++)
    if (config[i] == '\n') config[i] = ' ';  // an event's data is one line

  int one = 1;
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 4096) != 0) {
    perror("fanout_floor: listen");
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls};
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  struct epoll_event ready[128];
  for (;;) {
    int n = epoll_wait(ep, ready, 128, -1);
    for (int i = 0; i < n; i++) {
      int fd = ready[i].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          if (c >= maxFd) {
            close(c);
            continue;
          }
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (!inbuf[c] && !(inbuf[c] = malloc(bufSize))) {
            close(c);
            continue;
          }
          inlen[c] = 0;
          struct epoll_event e = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        }
        continue;
      }
      ssize_t r = recv(fd, inbuf[fd] + inlen[fd], bufSize - inlen[fd], 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) {
        drop(fd);
        continue;
      }
      inlen[fd] += (size_t)r;
      int done;
      while ((done = handle(fd)) > 0) {
      }
      if (done < 0 || inlen[fd] == bufSize) drop(fd);
    }
  }
}
