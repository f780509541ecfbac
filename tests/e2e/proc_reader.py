"""What /proc says about processes: the one reader the tests share. A process that
is gone, or goes while it is read, reads as absent (None) or leaves no entry."""
import os

PF_EXITING = 0x4


def pids():
    """Every process's pid."""
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def read(pid, leaf):
    """The bytes of /proc/<pid>/<leaf>, or None."""
    try:
        with open(f"/proc/{pid}/{leaf}", "rb") as f:
            return f.read()
    except OSError:
        return None


def stat(pid, task=None):
    """(name, state, ppid, flags) from the process's (or one thread's) stat file, or None."""
    raw = read(pid, f"task/{task}/stat" if task is not None else "stat")
    if raw is None:
        return None
    text = raw.decode(errors="replace")
    try:
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        return name, fields[0], int(fields[1]), int(fields[6])
    except (ValueError, IndexError):
        return None


def children(pid):
    """(pid, name, state) of every process whose parent is `pid`, zombies included."""
    found = []
    for child in pids():
        st = stat(child)
        if st is not None and st[2] == pid:
            found.append((child, st[0], st[1]))
    return found


def threads(pid):
    """(tid, name, flags) of each of the process's threads."""
    found = []
    for task in listing(pid, "task"):
        comm = read(pid, f"task/{task}/comm")
        st = stat(pid, task)
        if comm is not None and st is not None:
            found.append((int(task), comm.decode(errors="replace").strip(), st[3]))
    return found


def fd_targets(pid):
    """Where each of the process's open descriptors points."""
    targets = []
    for fd in listing(pid, "fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return targets


def nul_separated(pid, leaf):
    """A NUL-separated file ("cmdline", "environ") as a list of byte strings."""
    raw = read(pid, leaf)
    return raw.split(b"\0") if raw is not None else []


def listing(pid, leaf):
    """The names in the directory /proc/<pid>/<leaf> ("task", "fd"), or none."""
    try:
        return os.listdir(f"/proc/{pid}/{leaf}")
    except OSError:
        return []
