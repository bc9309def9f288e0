"""File systems to scan that are not the local disk: an sshfs mount served by
an sshd of our own, and a loop-mounted ext4 image whose listings may withhold
entry types. Shared by the test suite and the benchmark (bench/mounted.py
puts tests/ on sys.path); standard library only. ssh.py holds the sshd and
the sshfs mounts, delay_proxy.py the ProxyCommand that slows them, churn.py
the changing tree, ext4.py the images, processes.py what they share.

Every facility has a function saying why it cannot run here, or None:

    sshd_unavailable() -> str | None
    sshfs_unavailable() -> str | None     # also covers the sshd
    ext4_unavailable() -> str | None

Tests skip with that reason, the benchmark leaves the case out and prints it.
The context managers below raise RuntimeError when set-up fails anyway.

    with Sshd() as server:                        # 127.0.0.1 only, throwaway keys
        server.ssh("true")                        # CompletedProcess of a remote command
        server.drop_all()                         # kill every session it serves
        with SshfsMount(server, served_dir) as m:  # fresh mount, no added delay
            scan(m.path)                          # m.path: the mountpoint (a Path)
        with SshfsMount(server, served_dir, delay=0.0005,      # 1 ms round trip
                        options=("no_contain_symlinks",)) as m:  # extra -o options
            ...
            m.drop()                              # kill the link mid-operation

    with TreeChurn(served_dir, seed=1) as churn:  # creates/renames/removes on a thread
        scan(m.path)                              # churn.changes: how many were made

    with Ext4Image(src_dir, filetype=False) as img:        # or fill=callable(root)
        scan(img.path)                            # listings give DT_UNKNOWN

Also: running(text) gives the processes whose command line holds text,
descendants(pid) those below a process, mounted(path) whether a mountpoint
is in the mount table (even with its server gone).

A dropped mount answers ECONNABORTED, then ENOTCONN, to whatever is in
flight and whatever comes after; but a read of a file may instead come to
a short end, as at the end of the file (sshfs gives the kernel what it had),
and only fstat of the open file then shows ENOTCONN. Run what reads a mount in a child with a
time limit (support.run_child): a server that stops answering must fail a
test, not hang it. Nothing here talks to any address but 127.0.0.1, and
everything started is stopped and waited for on exit, after a failure too.
"""

from .churn import TreeChurn
from .ext4 import Ext4Image, ext4_unavailable
from .processes import descendants, mounted, running
from .ssh import DELAY_PROXY, Sshd, SshfsMount, sshd_unavailable, sshfs_unavailable

__all__ = ["DELAY_PROXY", "Ext4Image", "Sshd", "SshfsMount", "TreeChurn", "descendants",
           "ext4_unavailable", "mounted", "running", "sshd_unavailable", "sshfs_unavailable"]
