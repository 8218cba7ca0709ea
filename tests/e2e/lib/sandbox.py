#!/usr/bin/env python3
"""Runs one program (WebKitWebDriver, which starts the shell) with private folders in place of the
machine's shared ones, and keeps every process it starts within reach.

    unshare --mount --propagation private python3 sandbox.py \
        [--private DIR=PRIVATE ...] [--keep PATH ...] -- program args...

--private mounts the folder PRIVATE over DIR (for this program and what it starts only), so a file
written to /tmp, /root, /var/tmp or /dev/shm lands where the test can see it and nowhere else.
--keep makes PATH (which must lie under one of the DIRs) still reach the real PATH: the test's own
session folder and the X server's socket folder.

The launcher is a child subreaper: a process that its children leave behind (the desktop's default
handler, which GLib starts through an intermediate child) is re-parented here, not to init, so a
walk of /proc from this process finds everything the program started. When the program ends, or
the test closes this launcher's standard input, whatever is left is killed.
"""

import ctypes
import os
import signal
import subprocess
import sys
import threading

PR_SET_CHILD_SUBREAPER = 36


def mount_bind(source, target, recursive=False):
    flag = "--rbind" if recursive else "--bind"
    subprocess.run(["mount", flag, source, target], check=True)


def descendants(root):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        parent = int(stat[stat.rindex(b")") + 2 :].split()[1])
        children.setdefault(parent, []).append(int(name))
    out, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def kill_all():
    for pid in descendants(os.getpid()):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def main(argv):
    privates, keeps = [], []
    while argv and argv[0] != "--":
        option, value = argv[0], argv[1]
        argv = argv[2:]
        if option == "--private":
            target, source = value.split("=", 1)
            privates.append((target.rstrip("/") or "/", source))
        elif option == "--keep":
            keeps.append(value.rstrip("/"))
        else:
            sys.exit(f"sandbox: unknown option {option}")
    program = argv[1:]
    if not program:
        sys.exit("sandbox: no program")

    # A folder that holds the other private folders is replaced last, while they can still be found.
    sources = [source for _, source in privates]
    privates.sort(key=lambda p: any(s.startswith(p[0] + "/") for s in sources))
    for target, source in privates:
        for keep in keeps:
            if keep.startswith(target + "/"):
                inside = os.path.join(source, os.path.relpath(keep, target))
                os.makedirs(inside, exist_ok=True)
                mount_bind(keep, inside)
        mount_bind(source, target, recursive=True)

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"sandbox: cannot become a subreaper: {os.strerror(ctypes.get_errno())}")

    child = subprocess.Popen(program, stdin=subprocess.DEVNULL)

    def lifeline():
        sys.stdin.buffer.read()
        kill_all()

    threading.Thread(target=lifeline, daemon=True).start()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: child.send_signal(signal.SIGTERM))

    status = None
    while True:
        try:
            pid, code = os.wait()
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if pid == child.pid:
            status = code
            kill_all()
    sys.exit(os.waitstatus_to_exitcode(status) if status is not None else 1)


if __name__ == "__main__":
    main(sys.argv[1:])
