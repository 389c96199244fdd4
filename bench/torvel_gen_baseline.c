/* One torvel_gen run as a plain C program: the floor that torvel_gen's
 * whole-process time is measured against (bench/time_torvel_gen.sh). It
 * checks the standard descriptors, ignores SIGPIPE and SIGXFSZ, opens
 * newfile without waiting and clears O_NONBLOCK, writes a container of the
 * same size with the same writes into a staging file in TMPDIR, appends
 * exactly the staged bytes under the process's record lock and an exclusive
 * OFD lock and checks the magics under a shared OFD lock, with the ranges
 * the command's locks cover. The bytes between the magics are not a real
 * header, since only the calls and their sizes matter here. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kPreamble = 248, kPayload = 574, kFooter = 16 };

static void say(const char* line) {
  if (write(1, line, strlen(line)) < 0) {
    /* ignored, as the command ignores it */
  }
}

/* File::kLockedBytes: the OFD locks cover the bytes below, the record lock
 * one byte above. */
static const off_t kLockedBytes = INT64_MAX - ((off_t)1 << 32) + 1;

static void lock(int fd, int cmd, short type) {
  struct flock l = {0};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = cmd == F_SETLKW ? kLockedBytes : 0;
  l.l_len = cmd == F_SETLKW ? 1 : kLockedBytes;
  if (fcntl(fd, cmd, &l) != 0) {
    perror("fcntl");
    exit(1);
  }
}

static void must_write(int fd, const void* p, size_t n) {
  if (write(fd, p, n) != (ssize_t)n) {
    perror("write");
    exit(1);
  }
}

int main(void) {
  static unsigned char preamble[kPreamble] = "KVLO";
  static unsigned char payload[kPayload];
  static const unsigned char footer[kFooter] = {0xFD, 0x4E, 0xE7, 0x54, 0,   0,   0,   0,
                                                0,    0,    0,    0,    'O', 'L', 'V', 'K'};
  memset(payload, 'x', sizeof payload);

  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  say("--start\n");
  int file = open("newfile", O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (file < 0) return 1;
  int flags = fcntl(file, F_GETFL);
  if (flags < 0 || fcntl(file, F_SETFL, flags & ~O_NONBLOCK) < 0) return 1;

  const char* dir = getenv("TMPDIR");
  if (dir == NULL || *dir == '\0') dir = "/tmp";
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  unsigned r = (unsigned)(ts.tv_sec * 1000000000ull + ts.tv_nsec + (unsigned)getpid());
  r = r * 1664525u + 1013904223u;
  char name[4096];
  snprintf(name, sizeof name, "%s/kalvo-staging%09u", dir, r % 1000000000u);
  int staging = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (staging < 0) return 1;
  must_write(staging, preamble, sizeof preamble);
  must_write(staging, payload, sizeof payload);
  must_write(staging, footer, 4);
  must_write(staging, footer + 4, 12);
  lock(file, F_SETLKW, F_WRLCK);
  lock(file, F_OFD_SETLKW, F_WRLCK);
  if (lseek(file, 0, SEEK_END) < 0 || lseek(staging, 0, SEEK_SET) != 0) return 1;
  size_t left = kPreamble + kPayload + kFooter;
  while (left > 0) {
    ssize_t n = copy_file_range(staging, NULL, file, NULL, left, 0);
    if (n <= 0) return 1;
    left -= (size_t)n;
  }
  lock(file, F_OFD_SETLKW, F_UNLCK);
  lock(file, F_SETLKW, F_UNLCK);
  unlink(name);
  close(staging);
  close(file);
  say("--closed\n");
  say("--verify\n");

  struct stat st;
  if (stat("newfile", &st) < 0) return 1;
  int rfile = open("newfile", O_RDONLY | O_CLOEXEC);
  if (rfile < 0) return 1;
  lock(rfile, F_OFD_SETLKW, F_RDLCK);
  if (fstat(rfile, &st) < 0) return 1;
  unsigned char start[4] = {0}, end[4] = {0};
  if (read(rfile, start, 4) < 0) return 1;
  if (pread(rfile, end, 4, st.st_size - 4) < 0) {
    /* ignored */
  }
  close(rfile);
  if (memcmp(start, "KVLO", 4) != 0 || memcmp(end, "OLVK", 4) != 0) {
    fputs("Corrupted torvel file\n", stderr);
    return 1;
  }
  say("--verified\n");
  say("--end\n");
  return 0;
}
