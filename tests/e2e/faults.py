"""Environment for runs under the fault library (tests/fault/fault.c), which
makes real disk and file I/O fail underneath the unchanged executable."""

import os

import harness as h


def library():
    """Path of the built fault library. The build always makes it, so a
    missing one fails the test: a run without it would go fault-free and
    could pass by accident."""
    path = os.path.join(h.BUILD, "tests", "libvaultix_fault.so")
    if not os.path.exists(path):
        raise AssertionError("the fault library is not built: " + path)
    return path


def fault_env(disk, sectors=None, fsync=None, file=None, kill=None, tear=None, log=None,
              signal=None, power=None, nosync=False, read=None, buffer=None, filecut=None):
    """Variables for a run with faults on the image disk. sectors is a rule
    "FIRST-LAST:N:K[:r|w|h]" (h: hollow reads, success without a byte) or a
    list of them; fsync "N:K"; file "SUB:N" (writes), read "SUB:N" (reads);
    buffer SUB (setvbuf fails);
    kill N (SIGKILL before the Nth pwrite to the disk); tear (N, K) or
    (N, K, B): the Nth pwrite to the disk puts only its first K sectors on
    the disk, and with B the first B bytes of the next, then SIGKILL; signal
    (N, S): signal S just before the Nth pwrite, which then goes on (all
    three count the same pwrites, from 1); log a path that gets one line per
    disk transfer; power (N, MASK) or (N, MASK, K, B): the power fails during
    the Nth pwrite to the disk, and of the writes since the last sync (the
    Nth the newest) those MASK marks "l" are lost and those it marks "k"
    reach the disk, the newest kept one with K and B torn as for tear;
    nosync makes every sync a no-op, no durability point ("files" only
    those of files other than the disk, "disk" only the disk's). Merge the
    result into a run's env. filecut (N, WHAT) cuts the run at its Nth write
    to a file in drive C: (VAULTIX_C, or the program's default folder when
    it is unset): WHAT "kill", "power" (the disk's window lost, the files in
    C: back to their last sync) or a signal number. A power cut takes the
    files in C: back to their last sync as well."""
    env = {
        "LD_PRELOAD": library(),
        "VAULTIX_FAULT_DISK": os.path.realpath(disk),
        # The sanitized test drivers accept a preloaded library before theirs.
        "ASAN_OPTIONS": "verify_asan_link_order=0",
    }
    if sectors is not None:
        env["VAULTIX_FAULT_SECTORS"] = sectors if isinstance(sectors, str) else ",".join(sectors)
    if fsync is not None:
        env["VAULTIX_FAULT_FSYNC"] = fsync
    if file is not None:
        env["VAULTIX_FAULT_FILE"] = file
    if kill is not None:
        env["VAULTIX_FAULT_KILL"] = str(kill)
    if tear is not None:
        env["VAULTIX_FAULT_TEAR"] = ":".join(str(v) for v in tear)
    if signal is not None:
        env["VAULTIX_FAULT_SIGNAL"] = "%d:%d" % (signal[0], int(signal[1]))
    if log is not None:
        env["VAULTIX_FAULT_LOG"] = log
    if power is not None:
        env["VAULTIX_FAULT_POWER"] = ":".join(str(v) for v in power)
    if nosync:
        env["VAULTIX_FAULT_NOSYNC"] = nosync if nosync in ("files", "disk") else "1"
    if read is not None:
        env["VAULTIX_FAULT_READ"] = read
    if buffer is not None:
        env["VAULTIX_FAULT_BUFFER"] = buffer
    if filecut is not None:
        env["VAULTIX_FAULT_FILECUT"] = "%d:%s" % (filecut[0], filecut[1])
    return env


def windows(log, nosync=False):
    """For each disk write of a logged run, in order: how many writes its
    window holds, that is the writes since the last sync before it, itself
    included. With nosync no sync is a durability point."""
    sizes, open_writes = [], 0
    for entry in log:
        if entry[0] == "w":
            open_writes += 1
            sizes.append(open_writes)
        elif entry[0] == "sync" and not nosync:
            open_writes = 0
    return sizes


def file_phases(log):
    """For each write to a file in drive C: of a logged securing run, in
    order: "capture" before the first write to the disk, "shred" after."""
    phases, disk_written = [], False
    for entry in log:
        disk_written = disk_written or entry[0] == "w"
        if entry[0] == "c":
            phases.append("shred" if disk_written else "capture")
    return phases


def read_log(path):
    """The logged disk transfers in order: ("r", FIRST, COUNT), ("w", FIRST,
    COUNT), ("sync",) or ("c",) for a write to a file in drive C:. A missing
    log is an empty list."""
    if not os.path.exists(path):
        return []
    entries = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] in ("r", "w"):
                entries.append((parts[0], int(parts[1]), int(parts[2])))
            elif parts:
                entries.append((parts[0],))
    return entries
