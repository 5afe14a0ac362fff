#!/usr/bin/python3
"""The forgetful file system's own test: what was flushed survives a cut, and
what was not flushed is gone, in each of its modes. Needs root and /dev/fuse."""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


class Mounted:
    """The file system over a fresh backing directory, until closed."""

    def __init__(self, *flags):
        self.dir = tempfile.mkdtemp(prefix="forgetful-")
        self.backing = os.path.join(self.dir, "backing")
        self.mnt = os.path.join(self.dir, "mnt")
        self.control = os.path.join(self.dir, "control")
        os.makedirs(self.backing)
        os.makedirs(self.mnt)
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "forgetful_fs.py"),
                                      self.backing, self.mnt, "--control", self.control, *flags])
        deadline = time.monotonic() + 20
        while not (os.path.ismount(self.mnt) and os.path.exists(self.control)):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the file system did not come up")
            time.sleep(0.05)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(self.control)
        self.replies = self.sock.makefile("r")

    def command(self, line):
        self.sock.sendall((line + "\n").encode())
        return self.replies.readline().strip()

    def path(self, name):
        return os.path.join(self.mnt, name)

    def close(self):
        self.sock.close()
        # On a busy machine an unmount can fail for a moment: try again for
        # a while, then detach the mount lazily.
        deadline = time.monotonic() + 10
        while True:
            done = subprocess.run(["umount", self.mnt], capture_output=True, text=True)
            if done.returncode == 0 or not os.path.ismount(self.mnt):
                break
            if time.monotonic() > deadline:
                sys.stderr.write("umount: %s; detaching lazily\n" % done.stderr.strip())
                subprocess.run(["umount", "-l", self.mnt], check=False)
                break
            time.sleep(0.2)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            # Only the file system's exit is late; what the test checked
            # stands.
            sys.stderr.write("the file system did not exit within 20 s of its unmount\n")
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["rm", "-rf", self.dir], check=False)


def write(path, data, sync):
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        os.lseek(fd, 0, os.SEEK_END)
        os.write(fd, data)
        if sync:
            os.fdatasync(fd)
    finally:
        os.close(fd)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class ForgetfulFsTest(unittest.TestCase):
    def test_flushed_data_stays_and_unflushed_data_goes(self):
        fs = Mounted()
        try:
            write(fs.path("a"), b"flushed ", sync=True)
            write(fs.path("a"), b"lost", sync=False)
            write(fs.path("b"), b"never flushed", sync=False)
            os.setxattr(fs.path("a"), "user.note", b"kept")
            self.assertEqual(read(fs.path("a")), b"flushed lost")
            self.assertTrue(fs.command("cut").startswith("ok 2 "))
            with self.assertRaises(OSError, msg="the power is off"):
                read(fs.path("a"))
            fs.command("power-on")
            self.assertEqual(read(fs.path("a")), b"flushed ")
            self.assertEqual(read(fs.path("b")), b"", "the name stays, its data goes")
            self.assertEqual(os.getxattr(fs.path("a"), "user.note"), b"kept")
        finally:
            fs.close()

    def test_overwritten_flushed_bytes_come_back(self):
        fs = Mounted()
        try:
            write(fs.path("a"), b"0123456789", sync=True)
            fd = os.open(fs.path("a"), os.O_RDWR)
            os.pwrite(fd, b"xy", 3)
            os.ftruncate(fd, 5)
            os.close(fd)
            self.assertEqual(read(fs.path("a")), b"012xy")
            fs.command("cut")
            fs.command("power-on")
            self.assertEqual(read(fs.path("a")), b"0123456789")
        finally:
            fs.close()

    def test_keep_size_leaves_zeros_where_data_was_not_flushed(self):
        fs = Mounted("--keep-size")
        try:
            write(fs.path("a"), b"flushed ", sync=True)
            write(fs.path("a"), b"lost", sync=False)
            fs.command("cut")
            fs.command("power-on")
            self.assertEqual(read(fs.path("a")), b"flushed \0\0\0\0")
        finally:
            fs.close()

    def test_strict_dirs_forget_names_until_the_directory_is_flushed(self):
        fs = Mounted("--strict-dirs")
        try:
            os.mkdir(fs.path("d"))
            sync_dir(fs.mnt)
            write(fs.path("d/old"), b"old image", sync=True)
            sync_dir(fs.path("d"))
            # A new image put in place, but its directory not flushed.
            write(fs.path("d/tmp"), b"new image", sync=True)
            os.rename(fs.path("d/tmp"), fs.path("d/old"))
            write(fs.path("d/gone"), b"x", sync=True)
            self.assertEqual(fs.command("cut")[:2], "ok")
            fs.command("power-on")
            self.assertEqual(sorted(os.listdir(fs.path("d"))), ["old"])
            self.assertEqual(read(fs.path("d/old")), b"old image")
            # The same with the directory flushed after the rename.
            write(fs.path("d/tmp"), b"new image", sync=True)
            os.rename(fs.path("d/tmp"), fs.path("d/old"))
            sync_dir(fs.path("d"))
            fs.command("cut")
            fs.command("power-on")
            self.assertEqual(read(fs.path("d/old")), b"new image")
        finally:
            fs.close()

    def test_strict_dirs_lose_a_new_directory_its_parent_did_not_flush(self):
        fs = Mounted("--strict-dirs")
        try:
            os.mkdir(fs.path("kept"))
            sync_dir(fs.mnt)
            os.mkdir(fs.path("lost"))
            for d in ("kept", "lost"):
                write(fs.path(d + "/map.pgm"), b"image", sync=True)
                sync_dir(fs.path(d))
            fs.command("cut")
            fs.command("power-on")
            self.assertEqual(sorted(os.listdir(fs.mnt)), ["kept"])
            self.assertEqual(read(fs.path("kept/map.pgm")), b"image")
        finally:
            fs.close()

    def test_a_cut_drops_a_hold_nothing_reached(self):
        fs = Mounted()
        try:
            write(fs.path("tmp_map.pgm"), b"image", sync=True)
            self.assertEqual(fs.command("hold rename map.pgm"), "ok")
            self.assertEqual(fs.command("wait-held 0.2"), "none")
            fs.command("cut")
            fs.command("power-on")
            os.rename(fs.path("tmp_map.pgm"), fs.path("map.pgm"))  # not held: no hang
            self.assertEqual(sorted(os.listdir(fs.mnt)), ["map.pgm"])
        finally:
            fs.close()

    def test_a_held_operation_fails_once_the_power_is_cut(self):
        fs = Mounted()
        try:
            write(fs.path("tmp_map.pgm"), b"image", sync=True)
            self.assertEqual(fs.command("hold rename map.pgm"), "ok")
            renamer = subprocess.Popen([sys.executable, "-c",
                                        "import os,sys; os.rename(sys.argv[1], sys.argv[2])",
                                        fs.path("tmp_map.pgm"), fs.path("map.pgm")])
            self.assertEqual(fs.command("wait-held 10"), "held rename /map.pgm")
            renamer.kill()
            fs.command("cut")
            renamer.wait(timeout=10)
            fs.command("power-on")
            self.assertEqual(sorted(os.listdir(fs.mnt)), ["tmp_map.pgm"])
            self.assertIn("renames=0", fs.command("stats"), "the held rename never ran")
        finally:
            fs.close()


if __name__ == "__main__":
    unittest.main()
