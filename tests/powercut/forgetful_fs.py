#!/usr/bin/python3
"""A file system that forgets what was not flushed, as a power cut does.

Test only. It passes every operation through to a backing directory, but
remembers what a power cut would lose, and a "cut" command makes it lost:

  - File data written since the file's last fsync or fdatasync is undone:
    the file reverts to its content and size as of that flush. With
    --keep-size the file keeps its size instead, and every byte written since
    the flush reads as zero (blocks allocated and sized, their data never
    written, as some file systems leave them after a crash).
  - With --strict-dirs, a new name (create, mkdir, link, symlink), a rename
    and a removal are undone as well unless the directory that holds the new
    name (or held the removed one) was flushed after it (fsync of the
    directory). A file that a rename replaced, and a removed file, come back;
    a new directory goes with everything in it.

The model's limit: without --strict-dirs every change of metadata (a new or
removed name, a rename, extended attributes, modes, times) is durable at
once; attributes are durable at once in every mode. Real file systems may
lose those too.

Control, over the Unix socket given with --control, one line each way:
  cut                 the power cut: undo what is not durable, drop a hold
                      nothing reached, and fail every operation with EIO (one
                      that waits in a hold too) until power-on; "ok FILES BYTES"
  power-on            operations run again; "ok"
  hold OP GLOB        the next OP (write, fsync, rename, fsyncdir) on a path
                      whose last part matches GLOB waits before it runs; "ok"
  wait-held SECONDS   "held OP PATH" once an operation waits, or "none"
  release             lets a waiting operation run; "ok"

A process killed while the file system holds one of its operations cannot
end until the operation is answered: cut first, then wait for it. A request
of a process that no longer exists fails with EIO, whenever the kernel hands
it over.
  stats               "ok renames=N fsyncs=N fsyncdirs=N unflushed-renames=N"
                      (a rename of a file with data not yet flushed)
  reset-stats         "ok"

  forgetful_fs.py BACKING MOUNTPOINT --control SOCKET [--keep-size] [--strict-dirs]
"""

import argparse
import errno
import fnmatch
import os
import socket
import stat
import threading

from fusepy import FUSE, FuseOSError, Operations, fuse_get_context  # Debian names the module fusepy


class FileUndo:
    """What a file's flush has not made durable yet."""

    def __init__(self, fd, size):
        self.fd = fd          # a descriptor of its own, valid after renames and closes
        self.size = size      # the size at the last flush
        self.saved = {}       # offset -> the bytes that were there at the last flush
        self.written = []     # (offset, length) written since, for --keep-size


class ForgetfulFS(Operations):
    def __init__(self, backing, keep_size, strict_dirs):
        self.root = os.path.realpath(backing)
        self.stash = self.root + ".stash"
        os.makedirs(self.stash, exist_ok=True)
        self.keep_size = keep_size
        self.strict_dirs = strict_dirs
        self.mu = threading.RLock()
        self.files = {}        # inode -> FileUndo
        self.entries = []      # (directory inode, undo function), oldest first
        self.stash_seq = 0
        self.held_cond = threading.Condition(self.mu)
        self.hold = None       # (op, glob) armed
        self.held = None       # (op, path) waiting
        self.released = False
        self.powered_off = False
        self.stats = dict(renames=0, fsyncs=0, fsyncdirs=0, unflushed_renames=0)

    def __call__(self, op, *args):
        if op not in ("init", "destroy", "release", "releasedir"):
            # While the power is off nothing reaches the disk. Nor does what a
            # process asked for before it died: the kernel may still hand
            # over requests of a killed process once the power is back,
            # which after a real cut would never have run.
            if self.powered_off:
                raise FuseOSError(errno.EIO)
            caller = fuse_get_context()[2]
            if caller > 0 and not os.path.exists("/proc/%d" % caller):
                raise FuseOSError(errno.EIO)
        return super().__call__(op, *args)

    # --- helpers -----------------------------------------------------------
    def full(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def dir_inode(self, path):
        return os.lstat(os.path.dirname(self.full(path))).st_ino

    def maybe_hold(self, op, path):
        with self.mu:
            if self.hold is None or self.hold[0] != op:
                return
            if not fnmatch.fnmatch(os.path.basename(path), self.hold[1]):
                return
            self.hold = None
            self.held = (op, path)
            self.released = False
            self.held_cond.notify_all()
            while not self.released and not self.powered_off:
                self.held_cond.wait()
            self.held = None
            if self.powered_off:
                raise FuseOSError(errno.EIO)

    def undo_for(self, fd):
        st = os.fstat(fd)
        u = self.files.get(st.st_ino)
        if u is None:
            u = FileUndo(os.dup(fd), st.st_size)
            self.files[st.st_ino] = u
        return u

    def save(self, u, offset, length):
        """Keeps the flushed bytes of [offset, offset+length) before they change."""
        end = min(offset + length, u.size)
        at = offset
        while at < end:
            covered = None
            for o, b in u.saved.items():
                if o <= at < o + len(b):
                    covered = o + len(b)
                    break
            if covered is not None:
                at = covered
                continue
            nxt = min([o for o in u.saved if o > at] + [end])
            u.saved[at] = os.pread(u.fd, nxt - at, at)
            at = nxt

    def stashed(self, full_path):
        """A hard link to the file at "full_path", outside the mount."""
        self.stash_seq += 1
        name = os.path.join(self.stash, str(self.stash_seq))
        os.link(full_path, name, follow_symlinks=False)
        return name

    def note_entry(self, path, undo):
        if self.strict_dirs:
            self.entries.append((self.dir_inode(path), undo))

    # --- the power cut -------------------------------------------------------
    def cut(self):
        with self.mu:
            files, lost = len(self.files), 0
            for u in self.files.values():
                try:
                    now = os.fstat(u.fd).st_size
                    if self.keep_size:
                        for offset, length in u.written:
                            os.pwrite(u.fd, bytes(length), offset)
                            lost += length
                    else:
                        for offset, b in u.saved.items():
                            os.pwrite(u.fd, b, offset)
                        os.ftruncate(u.fd, u.size)
                        lost += max(0, now - u.size) + sum(len(b) for b in u.saved.values())
                    os.fsync(u.fd)
                finally:
                    os.close(u.fd)
            self.files = {}
            for _, undo in reversed(self.entries):
                try:
                    undo()
                except OSError:
                    pass
            self.entries = []
            # A hold that nothing reached would otherwise catch whatever
            # runs after the power comes back.
            self.hold = None
            self.powered_off = True
            self.released = True
            self.held_cond.notify_all()
            return files, lost

    # --- operations ----------------------------------------------------------
    def getattr(self, path, fh=None):
        st = os.lstat(self.full(path))
        return {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
                                            "st_atime", "st_mtime", "st_ctime", "st_ino")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.full(path))

    def readlink(self, path):
        return os.readlink(self.full(path))

    def access(self, path, amode):
        if not os.access(self.full(path), amode):
            raise FuseOSError(errno.EACCES)

    def statfs(self, path):
        st = os.statvfs(self.full(path))
        return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                            "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def chmod(self, path, mode):
        os.chmod(self.full(path), mode)

    def chown(self, path, uid, gid):
        os.lchown(self.full(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self.full(path), times, follow_symlinks=False)

    def open(self, path, flags):
        fd = os.open(self.full(path), flags & ~(os.O_CREAT | os.O_TRUNC))
        if flags & os.O_TRUNC:
            self.truncate(path, 0, fd)
        return fd

    def create(self, path, mode, fi=None):
        with self.mu:
            full = self.full(path)
            fd = os.open(full, os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)
            u = self.undo_for(fd)
            u.size = 0
            ino = os.fstat(fd).st_ino
            def undo(full=full, ino=ino):
                if os.lstat(full).st_ino == ino:
                    os.unlink(full)
            self.note_entry(path, undo)
            return fd

    def mkdir(self, path, mode):
        with self.mu:
            full = self.full(path)
            os.mkdir(full, mode)
            self.note_entry(path, lambda full=full: self.forget_dir(full))

    def forget_dir(self, full):
        """A directory whose name was never flushed: gone, with whatever is in it."""
        self.stash_seq += 1
        os.rename(full, os.path.join(self.stash, str(self.stash_seq)))

    def symlink(self, target, source):
        with self.mu:
            full = self.full(target)
            os.symlink(source, full)
            self.note_entry(target, lambda full=full: os.unlink(full))

    def link(self, target, source):
        with self.mu:
            full = self.full(target)
            os.link(self.full(source), full)
            self.note_entry(target, lambda full=full: os.unlink(full))

    def unlink(self, path):
        with self.mu:
            full = self.full(path)
            keep = self.stashed(full) if self.strict_dirs else None
            os.unlink(full)
            if keep:
                self.note_entry(path, lambda full=full, keep=keep: os.link(keep, full))

    def rmdir(self, path):
        with self.mu:
            full = self.full(path)
            mode = os.lstat(full).st_mode
            os.rmdir(full)
            self.note_entry(path, lambda full=full, mode=mode: os.mkdir(full, stat.S_IMODE(mode)))

    def rename(self, old, new):
        self.maybe_hold("rename", new)
        with self.mu:
            src, dst = self.full(old), self.full(new)
            self.stats["renames"] += 1
            moved = os.lstat(src)
            if moved.st_ino in self.files:
                self.stats["unflushed_renames"] += 1
            replaced = None
            if self.strict_dirs and os.path.lexists(dst) and not os.path.isdir(dst):
                replaced = self.stashed(dst)
            os.rename(src, dst)
            def undo(src=src, dst=dst, replaced=replaced):
                os.rename(dst, src)
                if replaced:
                    os.link(replaced, dst)
            self.note_entry(new, undo)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        self.maybe_hold("write", path)
        with self.mu:
            u = self.undo_for(fh)
            self.save(u, offset, len(data))
            u.written.append((offset, len(data)))
            return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        with self.mu:
            fd = fh if fh is not None else os.open(self.full(path), os.O_WRONLY)
            try:
                u = self.undo_for(fd)
                now = os.fstat(fd).st_size
                if length < now:
                    self.save(u, length, now - length)
                else:
                    u.written.append((now, length - now))
                os.ftruncate(fd, length)
            finally:
                if fh is None:
                    os.close(fd)

    def flush(self, path, fh):
        pass

    def release(self, path, fh):
        os.close(fh)

    def fsync(self, path, datasync, fh):
        self.maybe_hold("fsync", path)
        with self.mu:
            self.stats["fsyncs"] += 1
            os.fsync(fh)
            u = self.files.pop(os.fstat(fh).st_ino, None)
            if u:
                os.close(u.fd)

    def fsyncdir(self, path, datasync, fh):
        self.maybe_hold("fsyncdir", path)
        with self.mu:
            self.stats["fsyncdirs"] += 1
            ino = os.lstat(self.full(path)).st_ino
            self.entries = [(d, undo) for d, undo in self.entries if d != ino]

    def opendir(self, path):
        return 0

    def releasedir(self, path, fh):
        pass

    def getxattr(self, path, name, position=0):
        try:
            return os.getxattr(self.full(path), name, follow_symlinks=False)
        except OSError as e:
            raise FuseOSError(errno.ENODATA if e.errno == errno.ENODATA else e.errno)

    def listxattr(self, path):
        return os.listxattr(self.full(path), follow_symlinks=False)

    def setxattr(self, path, name, value, options, position=0):
        os.setxattr(self.full(path), name, value, options, follow_symlinks=False)

    def removexattr(self, path, name):
        os.removexattr(self.full(path), name, follow_symlinks=False)


def serve_control(fs, path):
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(4)

    def handle(conn):
        with conn, conn.makefile("rw") as f:
            for line in f:
                words = line.split()
                reply = "error unknown command"
                if words == ["cut"]:
                    files, lost = fs.cut()
                    reply = "ok %d %d" % (files, lost)
                elif words == ["power-on"]:
                    with fs.mu:
                        fs.powered_off = False
                    reply = "ok"
                elif len(words) == 3 and words[0] == "hold":
                    with fs.mu:
                        fs.hold = (words[1], words[2])
                    reply = "ok"
                elif len(words) == 2 and words[0] == "wait-held":
                    with fs.mu:
                        fs.held_cond.wait_for(lambda: fs.held is not None, float(words[1]))
                        reply = "held %s %s" % fs.held if fs.held else "none"
                elif words == ["release"]:
                    with fs.mu:
                        fs.hold = None
                        fs.released = True
                        fs.held_cond.notify_all()
                    reply = "ok"
                elif words == ["stats"]:
                    with fs.mu:
                        reply = "ok " + " ".join("%s=%d" % (k.replace("_", "-"), v)
                                                 for k, v in sorted(fs.stats.items()))
                elif words == ["reset-stats"]:
                    with fs.mu:
                        for k in fs.stats:
                            fs.stats[k] = 0
                    reply = "ok"
                f.write(reply + "\n")
                f.flush()

    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("backing")
    p.add_argument("mountpoint")
    p.add_argument("--control", required=True)
    p.add_argument("--keep-size", action="store_true")
    p.add_argument("--strict-dirs", action="store_true")
    a = p.parse_args()
    fs = ForgetfulFS(a.backing, a.keep_size, a.strict_dirs)
    threading.Thread(target=serve_control, args=(fs, a.control), daemon=True).start()
    # No page cache between the kernel and the file system: after a cut,
    # every read sees what the cut left.
    FUSE(fs, a.mountpoint, foreground=True, nothreads=False, big_writes=True, direct_io=True,
         allow_other=True, default_permissions=True, attr_timeout=0, entry_timeout=0,
         use_ino=True)


if __name__ == "__main__":
    main()
