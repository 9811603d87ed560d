/* A read-only FUSE passthrough of one directory that waits a fixed time before answering
 * every request, standing in for a share on a local network: each call costs a round
 * trip, and calls in flight at once wait side by side, as a server answers several
 * requests at once. Built and mounted by run.sh for its fuse-delay case.
 *
 *   delayfs [--delay-ms MS] [--timeout S] [--threads N] SOURCE MOUNTPOINT
 *
 * --delay-ms (1) is the wait per request. --threads (64) caps the requests answered at
 * once, well above what a walker keeps in flight. --timeout (1 s) is how long the kernel
 * may keep names and attributes before it asks again: an SMB client keeps attributes for
 * a second by default, and an NFS client longer, so 0 would overstate the cost of a share
 * and a long one would let a walk answer itself from memory. run.sh also mounts it afresh
 * before every timed run, so that nothing is left from the run before. Listings bring
 * every entry's attributes, as the network protocols' listings do.
 *
 * It puts itself in the background once mounted and ends when unmounted. The low-level
 * interface, so that one request from the kernel is one wait. */
#define FUSE_USE_VERSION 314
#define _GNU_SOURCE
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <limits.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

/* Every inode the kernel knows of, by the source's device and inode number, with its
 * name and the node of the directory it was found in: the descriptors of a node each
 * would run out, one per entry of the tree, and a failure of ours would reach the walker
 * as its own. A node lives while the kernel holds lookups of it or it has nodes below. */
struct node {
	struct node *next;
	struct node *parent;
	dev_t dev;
	ino_t ino;
	uint64_t lookups;
	uint64_t children;
	char name[];
};

#define BUCKETS (1u << 18)
static struct node *table[BUCKETS];
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
static struct node root;
static int root_fd;

static struct timespec delay = {0, 1000000};
static double timeout = 1.0;

static void wait_a_round_trip(void)
{
	struct timespec left = delay;
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
}

static struct node *node_of(fuse_ino_t ino)
{
	return ino == FUSE_ROOT_ID ? &root : (struct node *)(uintptr_t)ino;
}

/* The path of N, or of NAME below it, relative to the source, into BUF. The kernel sends
 * no forget of a node while a request on it is in flight, so the chain stays put. */
static int path_of(const struct node *n, const char *name, char *buf, size_t size)
{
	size_t end = size - 1;
	buf[end] = '\0';
	const char *c = name;
	for (;;) {
		if (!c) {
			if (n == &root)
				break;
			c = n->name;
			n = n->parent;
		}
		size_t len = strlen(c);
		int sep = end != size - 1;
		if (len + sep > end)
			return ENAMETOOLONG;
		if (sep)
			buf[--end] = '/';
		end -= len;
		memcpy(buf + end, c, len);
		c = NULL;
	}
	if (end == size - 1)
		buf[--end] = '.';
	memmove(buf, buf + end, size - end);
	return 0;
}

/* The attributes of N, or of NAME below it, without following a link; 0 or an errno. */
static int stat_of(const struct node *n, const char *name, struct stat *st)
{
	char path[PATH_MAX];
	int err = path_of(n, name, path, sizeof path);
	if (err)
		return err;
	return fstatat(root_fd, path, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

static unsigned bucket(dev_t dev, ino_t ino)
{
	uint64_t h = ((uint64_t)dev * 0x9e3779b97f4a7c15u) ^ ((uint64_t)ino * 0xff51afd7ed558ccdu);
	return (unsigned)(h >> 40) & (BUCKETS - 1);
}

/* The node of the entry NAME (already stat'ed into ST) below PARENT, one lookup more. */
static struct node *take(struct node *parent, const char *name, const struct stat *st)
{
	if (st->st_dev == root.dev && st->st_ino == root.ino)
		return &root;  /* its lookups are not counted: it is never forgotten */
	unsigned b = bucket(st->st_dev, st->st_ino);
	pthread_mutex_lock(&table_lock);
	for (struct node *n = table[b]; n; n = n->next) {
		if (n->dev == st->st_dev && n->ino == st->st_ino) {
			n->lookups++;
			pthread_mutex_unlock(&table_lock);
			return n;
		}
	}
	size_t len = strlen(name);
	struct node *n = calloc(1, sizeof *n + len + 1);
	if (n) {
		memcpy(n->name, name, len + 1);
		n->parent = parent;
		parent->children++;
		n->dev = st->st_dev;
		n->ino = st->st_ino;
		n->lookups = 1;
		n->next = table[b];
		table[b] = n;
	}
	pthread_mutex_unlock(&table_lock);
	return n;
}

static void drop(struct node *n, uint64_t count)
{
	if (n == &root)
		return;
	pthread_mutex_lock(&table_lock);
	n->lookups -= count;
	while (n != &root && n->lookups == 0 && n->children == 0) {
		struct node **p = &table[bucket(n->dev, n->ino)];
		while (*p != n)
			p = &(*p)->next;
		*p = n->next;
		struct node *parent = n->parent;
		free(n);
		parent->children--;
		n = parent;
	}
	pthread_mutex_unlock(&table_lock);
}

static void fill_entry(struct fuse_entry_param *e, struct node *n, const struct stat *st)
{
	memset(e, 0, sizeof *e);
	e->ino = n == &root ? FUSE_ROOT_ID : (fuse_ino_t)(uintptr_t)n;
	e->attr = *st;
	e->attr_timeout = timeout;
	e->entry_timeout = timeout;
}

static void op_init(void *data, struct fuse_conn_info *conn)
{
	(void)data;
	/* A listing that brings every entry's attributes with it, as the network file
	 * protocols' listings do; always, not only when the kernel guesses they are wanted. */
	if (conn->capable & FUSE_CAP_READDIRPLUS)
		conn->want |= FUSE_CAP_READDIRPLUS;
	conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
	/* Asked for, though the libfuse of Debian 12 does not pass it on: the kernel then
	 * makes lookups in one directory wait for each other. Walks over listings that
	 * bring the attributes make almost none. */
	if (conn->capable & FUSE_CAP_PARALLEL_DIROPS)
		conn->want |= FUSE_CAP_PARALLEL_DIROPS;
}

static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	wait_a_round_trip();
	struct node *p = node_of(parent);
	struct stat st;
	int err = stat_of(p, name, &st);
	if (err) {
		fuse_reply_err(req, err);
		return;
	}
	struct node *n = take(p, name, &st);
	if (!n) {
		fuse_reply_err(req, errno ? errno : ENOMEM);
		return;
	}
	struct fuse_entry_param e;
	fill_entry(&e, n, &st);
	fuse_reply_entry(req, &e);
}

/* No answer goes back to a forget, so nothing waits on it. */
static void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t count)
{
	drop(node_of(ino), count);
	fuse_reply_none(req);
}

static void op_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data *forgets)
{
	for (size_t i = 0; i < count; i++)
		drop(node_of(forgets[i].ino), forgets[i].nlookup);
	fuse_reply_none(req);
}

static void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	(void)fi;
	wait_a_round_trip();
	struct stat st;
	int err = stat_of(node_of(ino), NULL, &st);
	if (err) {
		fuse_reply_err(req, err);
		return;
	}
	fuse_reply_attr(req, &st, timeout);
}

static void op_readlink(fuse_req_t req, fuse_ino_t ino)
{
	wait_a_round_trip();
	char path[PATH_MAX], buf[PATH_MAX + 1];
	int err = path_of(node_of(ino), NULL, path, sizeof path);
	if (err) {
		fuse_reply_err(req, err);
		return;
	}
	ssize_t len = readlinkat(root_fd, path, buf, sizeof buf - 1);
	if (len < 0) {
		fuse_reply_err(req, errno);
		return;
	}
	buf[len] = '\0';
	fuse_reply_readlink(req, buf);
}

static void op_statfs(fuse_req_t req, fuse_ino_t ino)
{
	(void)ino;
	wait_a_round_trip();
	struct statvfs sv;
	if (fstatvfs(root_fd, &sv) != 0) {
		fuse_reply_err(req, errno);
		return;
	}
	fuse_reply_statfs(req, &sv);
}

struct dir {
	DIR *stream;
	off_t offset;  /* where the stream stands, as telldir says */
};

static void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	wait_a_round_trip();
	char path[PATH_MAX];
	int err = path_of(node_of(ino), NULL, path, sizeof path);
	if (err) {
		fuse_reply_err(req, err);
		return;
	}
	struct dir *d = calloc(1, sizeof *d);
	if (!d) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	int fd = openat(root_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0 || !(d->stream = fdopendir(fd))) {
		err = errno;
		if (fd >= 0)
			close(fd);
		free(d);
		fuse_reply_err(req, err);
		return;
	}
	fi->fh = (uint64_t)(uintptr_t)d;
	fuse_reply_open(req, fi);
}

/* One batch of a listing from OFF, with every entry's attributes when PLUS. */
static void list(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
		 struct fuse_file_info *fi, int plus)
{
	wait_a_round_trip();
	struct node *parent = node_of(ino);
	struct dir *d = (struct dir *)(uintptr_t)fi->fh;
	char *buf = malloc(size);
	if (!buf) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	if (off != d->offset) {
		seekdir(d->stream, off);
		d->offset = off;
	}
	size_t used = 0;
	int err = 0;
	for (;;) {
		errno = 0;
		struct dirent *de = readdir(d->stream);
		if (!de) {
			err = errno;
			break;
		}
		off_t next = telldir(d->stream);
		int dots = strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0;
		struct stat st;
		if (fstatat(dirfd(d->stream), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno == ENOENT)  /* gone since the listing was read */
				continue;
			err = errno;
			break;
		}
		size_t len;
		if (plus) {
			struct fuse_entry_param e;
			struct node *n = NULL;
			if (dots) {
				/* No node for these: the kernel keeps no entry for them. */
				memset(&e, 0, sizeof e);
				e.attr = st;
			} else {
				n = take(parent, de->d_name, &st);
				if (!n) {
					err = errno ? errno : ENOMEM;
					break;
				}
				fill_entry(&e, n, &st);
			}
			len = fuse_add_direntry_plus(req, buf + used, size - used, de->d_name, &e, next);
			if (len > size - used && n)
				drop(n, 1);  /* not sent: the kernel takes no lookup of it */
		} else {
			len = fuse_add_direntry(req, buf + used, size - used, de->d_name, &st, next);
		}
		if (len > size - used) {
			seekdir(d->stream, d->offset);  /* this entry comes first in the next batch */
			break;
		}
		used += len;
		d->offset = next;
	}
	/* An error after some entries is left for the next batch to meet. */
	if (err && used == 0)
		fuse_reply_err(req, err);
	else
		fuse_reply_buf(req, buf, used);
	free(buf);
}

static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
		       struct fuse_file_info *fi)
{
	list(req, ino, size, off, fi, 0);
}

static void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
			   struct fuse_file_info *fi)
{
	list(req, ino, size, off, fi, 1);
}

static void op_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	(void)ino;
	wait_a_round_trip();
	struct dir *d = (struct dir *)(uintptr_t)fi->fh;
	closedir(d->stream);
	free(d);
	fuse_reply_err(req, 0);
}

static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	wait_a_round_trip();
	if ((fi->flags & O_ACCMODE) != O_RDONLY) {
		fuse_reply_err(req, EROFS);
		return;
	}
	char path[PATH_MAX];
	int err = path_of(node_of(ino), NULL, path, sizeof path);
	if (err) {
		fuse_reply_err(req, err);
		return;
	}
	int fd = openat(root_fd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (fi->flags & (O_NONBLOCK | O_DIRECT)));
	if (fd < 0) {
		fuse_reply_err(req, errno);
		return;
	}
	fi->fh = (uint64_t)fd;
	fuse_reply_open(req, fi);
}

static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
		    struct fuse_file_info *fi)
{
	(void)ino;
	wait_a_round_trip();
	char *buf = malloc(size ? size : 1);
	if (!buf) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	ssize_t got = pread((int)fi->fh, buf, size, off);
	if (got < 0)
		fuse_reply_err(req, errno);
	else
		fuse_reply_buf(req, buf, (size_t)got);
	free(buf);
}

static void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	(void)ino;
	wait_a_round_trip();
	close((int)fi->fh);
	fuse_reply_err(req, 0);
}

static const struct fuse_lowlevel_ops ops = {
	.init = op_init,
	.lookup = op_lookup,
	.forget = op_forget,
	.forget_multi = op_forget_multi,
	.getattr = op_getattr,
	.readlink = op_readlink,
	.statfs = op_statfs,
	.opendir = op_opendir,
	.readdir = op_readdir,
	.readdirplus = op_readdirplus,
	.releasedir = op_releasedir,
	.open = op_open,
	.read = op_read,
	.release = op_release,
};

static int usage(void)
{
	fprintf(stderr, "usage: delayfs [--delay-ms MS] [--timeout S] [--threads N] SOURCE MOUNTPOINT\n");
	return 2;
}

int main(int argc, char **argv)
{
	double delay_ms = 1.0;
	unsigned threads = 64;
	int i = 1;
	for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
		char *end;
		if (strcmp(argv[i], "--delay-ms") == 0)
			delay_ms = strtod(argv[i + 1], &end);
		else if (strcmp(argv[i], "--timeout") == 0)
			timeout = strtod(argv[i + 1], &end);
		else if (strcmp(argv[i], "--threads") == 0)
			threads = (unsigned)strtoul(argv[i + 1], &end, 10);
		else
			return usage();
		if (*end != '\0' || end == argv[i + 1])
			return usage();
	}
	if (argc - i != 2 || delay_ms < 0 || timeout < 0 || threads < 1)
		return usage();
	const char *source = argv[i], *mountpoint = argv[i + 1];
	long ns = (long)(delay_ms * 1e6 + 0.5);
	delay.tv_sec = ns / 1000000000;
	delay.tv_nsec = ns % 1000000000;

	root_fd = open(source, O_PATH | O_DIRECTORY | O_CLOEXEC);
	struct stat st;
	if (root_fd < 0 || fstat(root_fd, &st) != 0) {
		perror(source);
		return 1;
	}
	root.dev = st.st_dev;
	root.ino = st.st_ino;

	char *fargv[] = {argv[0], "-o", "ro,fsname=delayfs,subtype=delayfs", NULL};
	struct fuse_args args = FUSE_ARGS_INIT(3, fargv);
	struct fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, NULL);
	if (!se)
		return 1;
	if (fuse_session_mount(se, mountpoint) != 0)
		return 1;
	/* The caller goes on once the mount is in place; requests wait for the loop. */
	if (fuse_daemonize(0) != 0 || fuse_set_signal_handlers(se) != 0)
		return 1;
	struct fuse_loop_config *cfg = fuse_loop_cfg_create();
	fuse_loop_cfg_set_max_threads(cfg, threads);
	/* Idle threads are kept: a walk's requests come in bursts, and a thread made and
	 * ended per burst would be measured too. */
	fuse_loop_cfg_set_idle_threads(cfg, threads);
	int rc = fuse_session_loop_mt(se, cfg);
	fuse_loop_cfg_destroy(cfg);
	fuse_remove_signal_handlers(se);
	fuse_session_unmount(se);
	fuse_session_destroy(se);
	return rc == 0 ? 0 : 1;
}
