/* latencyFs SOURCE MOUNTPOINT DELAY_US MAX_BACKGROUND [FUSE OPTIONS]
 *
 * A read-only FUSE passthrough of the files directly in SOURCE that answers
 * every read DELAY_US microseconds after it arrives, as network storage
 * would, with any number of reads in flight. MAX_BACKGROUND is how many
 * asynchronous reads (readahead, hints) the kernel may send at once; 0 keeps
 * the kernel's default. Page-cache contents are kept between opens, so a
 * warm run is served from memory as on a caching network filesystem.
 *
 * With LATENCY_FS_SERIAL=1 in its environment it serves each open file's
 * reads one after another, as some FUSE clients do (rclone), and prints on
 * unmounting the most open files that were being read at once. With
 * LATENCY_FS_OPEN_US=N each open takes N microseconds, as an open that asks
 * a server would. */
#define FUSE_USE_VERSION 34
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int sourceDir;
static long long delayNs;
static unsigned maxBackground;
static const int answerers = 8;
static const int mostAnswerers = 64; /* SERIAL's reads fall due out of order */
static int serial;
enum { mostFiles = 1024 };
static long long busyUntil[mostFiles]; /* when each open file's last read is answered */
static int mostBusy;

/* Reads wait in the order in which they fall due: without SERIAL, with one
 * fixed delay, that is the order in which they arrive. */
struct pending {
  fuse_req_t req;
  int fd;
  size_t size;
  off_t offset;
  long long due;
  struct pending* next;
};
static struct pending* head;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;

static long long now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void* answerReads(void* unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&lock);
    while (head == NULL) {
      pthread_cond_wait(&arrived, &lock);
    }
    struct pending* read = head;
    head = read->next;
    pthread_mutex_unlock(&lock);
    long long wait = read->due - now();
    if (wait > 0) {
      struct timespec pause = {wait / 1000000000, wait % 1000000000};
      nanosleep(&pause, NULL);
    }
    char* buffer = malloc(read->size);
    ssize_t got = buffer != NULL ? pread(read->fd, buffer, read->size, read->offset) : -1;
    if (got < 0) {
      fuse_reply_err(read->req, buffer != NULL ? errno : ENOMEM);
    } else {
      fuse_reply_buf(read->req, buffer, (size_t)got);
    }
    free(buffer);
    free(read);
  }
  return NULL;
}

static void init(void* data, struct fuse_conn_info* conn) {
  (void)data;
  if (maxBackground > 0) {
    conn->max_background = maxBackground;
    conn->congestion_threshold = maxBackground * 3 / 4;
  }
}

static int statOf(fuse_ino_t inode, const char* name, struct stat* status) {
  if (inode == FUSE_ROOT_ID && name == NULL) {
    return fstat(sourceDir, status);
  }
  return fstatat(sourceDir, name, status, AT_SYMLINK_NOFOLLOW);
}

/* Inodes are the source's own; names are looked up again from them. */
static char names[64][256];
static ino_t inodes[64];
static int known;

static const char* nameOf(fuse_ino_t inode) {
  for (int i = 0; i < known; ++i) {
    if ((fuse_ino_t)inodes[i] == inode) {
      return names[i];
    }
  }
  return NULL;
}

static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  struct fuse_entry_param entry;
  memset(&entry, 0, sizeof entry);
  if (parent != FUSE_ROOT_ID || statOf(parent, name, &entry.attr) != 0 || !S_ISREG(entry.attr.st_mode)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (nameOf(entry.attr.st_ino) == NULL && known < 64) {
    snprintf(names[known], sizeof names[known], "%s", name);
    inodes[known++] = entry.attr.st_ino;
  }
  entry.ino = entry.attr.st_ino;
  entry.attr_timeout = entry.entry_timeout = 3600;
  fuse_reply_entry(req, &entry);
}

static void getattr(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info* info) {
  (void)info;
  struct stat status;
  const char* name = inode == FUSE_ROOT_ID ? NULL : nameOf(inode);
  if ((inode != FUSE_ROOT_ID && name == NULL) || statOf(inode, name, &status) != 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (inode == FUSE_ROOT_ID) {
    status.st_ino = FUSE_ROOT_ID;
  }
  fuse_reply_attr(req, &status, 3600);
}

static long long openDelayUs;

static void open_(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info* info) {
  if (openDelayUs > 0) {
    usleep((useconds_t)openDelayUs);
  }
  const char* name = nameOf(inode);
  int fd = name != NULL && (info->flags & O_ACCMODE) == O_RDONLY ? openat(sourceDir, name, O_RDONLY) : -1;
  if (fd < 0) {
    fuse_reply_err(req, name == NULL ? ENOENT : EACCES);
    return;
  }
  info->fh = (uint64_t)fd;
  info->keep_cache = 1;
  fuse_reply_open(req, info);
}

static void read_(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, struct fuse_file_info* info) {
  (void)inode;
  struct pending* read = malloc(sizeof *read);
  if (read == NULL) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  const int fd = (int)info->fh;
  const long long arrival = now();
  *read = (struct pending){req, fd, size, offset, arrival + delayNs, NULL};
  pthread_mutex_lock(&lock);
  if (serial && fd < mostFiles) {
    read->due = (busyUntil[fd] > arrival ? busyUntil[fd] : arrival) + delayNs;
    busyUntil[fd] = read->due;
    int busy = 0;
    for (int i = 0; i < mostFiles; ++i) {
      busy += busyUntil[i] > arrival;
    }
    mostBusy = busy > mostBusy ? busy : mostBusy;
  }
  struct pending** at = &head; /* after every read due no later */
  while (*at != NULL && (*at)->due <= read->due) {
    at = &(*at)->next;
  }
  read->next = *at;
  *at = read;
  pthread_cond_signal(&arrived);
  pthread_mutex_unlock(&lock);
}

static void release(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info* info) {
  (void)inode;
  pthread_mutex_lock(&lock);
  if ((int)info->fh < mostFiles) {
    busyUntil[info->fh] = 0;
  }
  pthread_mutex_unlock(&lock);
  close((int)info->fh);
  fuse_reply_err(req, 0);
}

static const struct fuse_lowlevel_ops operations = {
    .init = init,
    .lookup = lookup,
    .getattr = getattr,
    .open = open_,
    .read = read_,
    .release = release,
};

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: latencyFs SOURCE MOUNTPOINT DELAY_US MAX_BACKGROUND [FUSE OPTIONS]\n");
    return 2;
  }
  sourceDir = open(argv[1], O_RDONLY | O_DIRECTORY);
  delayNs = atoll(argv[3]) * 1000;
  maxBackground = (unsigned)atoi(argv[4]);
  serial = getenv("LATENCY_FS_SERIAL") != NULL && strcmp(getenv("LATENCY_FS_SERIAL"), "1") == 0;
  openDelayUs = getenv("LATENCY_FS_OPEN_US") != NULL ? atoll(getenv("LATENCY_FS_OPEN_US")) : 0;
  if (sourceDir < 0) {
    perror(argv[1]);
    return 1;
  }
  /* FUSE's own options follow the program's name; the mount point last. */
  char* fuseArgv[16] = {argv[0], "-o", "ro,default_permissions,allow_other,fsname=latencyFs"};
  int fuseArgc = 3;
  for (int i = 5; i < argc && fuseArgc < 15; ++i) {
    fuseArgv[fuseArgc++] = argv[i];
  }
  struct fuse_args args = FUSE_ARGS_INIT(fuseArgc, fuseArgv);
  struct fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, NULL);
  pthread_t answerer;
  if (session == NULL || fuse_set_signal_handlers(session) != 0 ||
      fuse_session_mount(session, argv[2]) != 0 || pthread_create(&answerer, NULL, answerReads, NULL) != 0) {
    return 1;
  }
  /* several answer at once, so that replies due together are not queued
   * behind each other: the delay is the only cost */
  for (int i = 1; i < (serial ? mostAnswerers : answerers); ++i) {
    pthread_create(&answerer, NULL, answerReads, NULL);
  }
  fuse_daemonize(1);
  const int status = fuse_session_loop(session);
  fuse_session_unmount(session);
  fuse_remove_signal_handlers(session);
  fuse_session_destroy(session);
  if (serial) {
    fprintf(stderr, "most files read at once: %d\n", mostBusy);
  }
  return status != 0;
}
