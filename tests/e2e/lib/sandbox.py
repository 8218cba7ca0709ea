#!/usr/bin/env python3
"""Runs one program (WebKitWebDriver, which starts the shell) with private folders in place of the
machine's shared ones, and keeps every process it starts within reach.

    unshare --mount --propagation private python3 sandbox.py \
        [--private DIR=PRIVATE ...] [--keep PATH ...] [--overlay PATH=STORE ...] [--need PATH ...] \
        -- program args...

--private mounts the folder PRIVATE over DIR (for this program and what it starts only), so a file
written to /tmp, /root, /var/tmp or /dev/shm lands where the test can see it and nowhere else.
--keep makes PATH (which must lie under one of the DIRs) still reach the real PATH: the test's own
session folder and the X server's socket folder.
--overlay shows the folder PATH inside as it is, wherever it lies, as an overlay: what is written
there lands in STORE/upper, where the test sees it, and the real folder stays as it was. For the
checkout, which the program needs but must not change. Where the kernel lays no overlay there,
PATH is read-only inside instead.
--need ends the sandbox with a message, before the program starts, if PATH cannot be reached
inside: a folder the program needs was hidden by a private one.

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


def under(path, folder):
    return path.startswith(folder + "/")


def mount_overlay(lower, target, store):
    os.makedirs(os.path.join(store, "upper"), exist_ok=True)
    os.makedirs(os.path.join(store, "work"), exist_ok=True)
    # Named relative to the store, so that no comma or colon in a path reaches the option list.
    os.symlink(lower, os.path.join(store, "lower"))
    options = "lowerdir=lower,upperdir=upper,workdir=work"
    laid = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options, target],
                          cwd=store, stderr=subprocess.PIPE, text=True)
    if laid.returncode != 0:
        print(f"sandbox: no overlay over {lower} ({laid.stderr.strip()}); it is read-only inside",
              file=sys.stderr)
        mount_bind(lower, target)
        subprocess.run(["mount", "-o", "remount,bind,ro", target], check=True)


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
    privates, keeps, overlays, needs = [], [], [], []
    while argv and argv[0] != "--":
        option, value = argv[0], argv[1]
        argv = argv[2:]
        if option == "--private":
            target, source = value.split("=", 1)
            privates.append((target.rstrip("/") or "/", source))
        elif option == "--keep":
            keeps.append(value.rstrip("/"))
        elif option == "--overlay":
            path, store = value.split("=", 1)
            overlays.append((path.rstrip("/"), store))
        elif option == "--need":
            needs.append(value)
        else:
            sys.exit(f"sandbox: unknown option {option}")
    program = argv[1:]
    if not program:
        sys.exit("sandbox: no program")

    # A folder that holds the other private folders is replaced last, while they can still be found.
    sources = [source for _, source in privates]
    privates.sort(key=lambda p: any(s.startswith(p[0] + "/") for s in sources))
    for path, store in overlays:
        if not any(under(path, target) for target, _ in privates):
            mount_overlay(path, path, store)
    for target, source in privates:
        for keep in keeps:
            if under(keep, target):
                inside = os.path.join(source, os.path.relpath(keep, target))
                os.makedirs(inside, exist_ok=True)
                mount_bind(keep, inside)
        for path, store in overlays:
            if under(path, target):
                inside = os.path.join(source, os.path.relpath(path, target))
                os.makedirs(inside, exist_ok=True)
                mount_overlay(path, inside, store)
        mount_bind(source, target, recursive=True)

    # The working folder again by its name, through the folders now in place: what is written
    # relative to it lands where a file written by its full name would.
    try:
        os.chdir(os.getcwd())
    except OSError:
        pass
    for need in needs:
        if not os.path.exists(need):
            sys.exit(f"sandbox: {need} cannot be reached inside the sandbox: a private folder hides it"
                     " (pass the folder that holds it with --overlay or --keep)")

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"sandbox: cannot become a subreaper: {os.strerror(ctypes.get_errno())}")

    child = subprocess.Popen(program, stdin=subprocess.DEVNULL)

    def lifeline():
        # Unbuffered: a thread blocked in a buffered read holds the reader's lock, which ends the
        # interpreter with a fatal error when the program ends first.
        while os.read(0, 4096):
            pass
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
