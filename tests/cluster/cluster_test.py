#!/usr/bin/env python3
"""quellaro-scan's shares on a real cluster engine, all on this machine: a
Slurm job array (a controller and two node daemons) or GNU parallel over SSH
to two loopback hosts. Each share measures its part of generated files with
the real ffmpeg and writes its own part; `quellaro-scan merge` joins them,
and the result must equal, byte for byte, one run over the same inputs.

    cluster_test.py slurm|ssh SCAN

Everything runs inside new PID, network and mount namespaces (the daemons
bind loopback addresses nobody else sees, /run is a tmpfs of the test's
own, and when the test ends, however it ends, every process it started ends
with it), every daemon file lives in a temporary folder, and every wait has a
timeout. A failure prints the daemons' logs.

It needs root and the Debian packages slurm-wlm, munge (slurm) or
openssh-server, openssh-client, parallel (ssh). Without them it skips (exit
77), except under CI=true, where a test that cannot run fails."""

import ctypes
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

SKIP = 77
# The files and the shares: several files per share, as on a real cluster,
# and a share count that does not divide the files evenly.
FILES = 11
SHARES = 4

NEEDS = {
    "slurm": ["munged", "slurmctld", "slurmd", "sbatch", "sinfo", "scontrol"],
    "ssh": ["sshd", "ssh", "ssh-keygen", "parallel", "perl"],
}
COMMON_NEEDS = ["unshare", "ip", "mount", "ffmpeg", "timeout"]


class Failure(Exception):
    pass


# The outer run's start, handed to the one inside the namespaces.
START = float(os.environ.get("QUELLARO_CLUSTER_START", time.time()))


def phase(text):
    """A line of progress with the seconds since the start, for the log."""
    print(f"[{time.time() - START:5.1f} s] {text}", flush=True)


def tool(name):
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin:/usr/bin:/bin")
    if not found:
        raise Failure(f"{name} is missing")
    return found


def cannot_run(why):
    """A test that cannot run: skipped, or under CI=true a failure."""
    if os.environ.get("CI") == "true":
        print(f"FAILED: the cluster test cannot run here, and CI=true allows no skip: {why}",
              file=sys.stderr)
        sys.exit(1)
    print(f"Skipped: {why}", file=sys.stderr)
    sys.exit(SKIP)


def run(argv, *, timeout, env=None, cwd=None, check=True):
    """A command with a bound on its time; its output comes back."""
    try:
        done = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout)
    except subprocess.TimeoutExpired as e:
        out = (e.output or b"").decode(errors="replace")
        raise Failure(f"timed out after {timeout} s: {shlex.join(argv)}\n{out}") from None
    out = done.stdout.decode(errors="replace")
    if check and done.returncode != 0:
        raise Failure(f"exit status {done.returncode}: {shlex.join(argv)}\n{out}")
    return out


def wait_for(what, test, timeout, logs_hint=""):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(0.2)
    raise Failure(f"{what} not within {timeout} s{logs_hint}")


class Daemons:
    """Daemons in the foreground, their output in log files; stopped in
    reverse order. (The PID namespace ends whatever is left.)"""

    def __init__(self, work):
        self.work = work
        self.started = []

    def start(self, name, argv, env=None):
        log = open(self.work / f"{name}.out", "wb")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                             env=env)
        log.close()
        self.started.append((name, p))
        return p

    def check_alive(self):
        for name, p in self.started:
            if p.poll() is not None:
                raise Failure(f"{name} ended early with status {p.returncode}")

    def stop(self):
        for _, p in reversed(self.started):
            if p.poll() is None:
                p.terminate()
        for _, p in reversed(self.started):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def print_logs(work):
    for log in sorted(work.glob("*.log")) + sorted(work.glob("*.out")):
        text = log.read_text(errors="replace")
        print(f"---- {log.name} (last 60 lines) ----", file=sys.stderr)
        print("\n".join(text.splitlines()[-60:]), file=sys.stderr)


def make_files(ffmpeg, media):
    """Short files of different levels, formats and names (a blank, a comma,
    letters beyond ASCII, a quote, a line break), each a second long, made
    by one ffmpeg."""
    media.mkdir()
    names, inputs, outputs = [], [], []
    formats = ["wav", "flac", "wav", "ogg"]
    for i in range(FILES):
        extension = formats[i % len(formats)]
        stem = ["take", "mix, final", "Straße", "voice over", 'say "hi"', "line\nbreak"][i % 6]
        name = media / f"{stem} {i:02d}.{extension}"
        inputs += ["-f", "lavfi", "-i",
                   f"sine=frequency={220 + 110 * i}:sample_rate=48000:duration=1,"
                   f"volume={-6 - 2 * i}dB"]
        outputs += ["-map", f"{i}:a", "-ac", str(2 if i % 3 else 1), str(name)]
        names.append(name)
    run([ffmpeg, "-nostdin", "-loglevel", "error"] + inputs + outputs, timeout=60)
    return names


def own_environment():
    """This environment without the variables of a Slurm job that the test
    itself may run in: sbatch reads them as options, and a share as its
    place in the array."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("SLURM_", "SBATCH_", "SALLOC_", "SRUN_"))}
    env["QUELLARO_CLUSTER_START"] = str(START)
    return env


def die_with_parent():
    """For the namespaces' starter: killed when this driver dies, however
    (CTest's timeout kills the driver alone), taking the namespaces along."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def loopback():
    ip = tool("ip")
    run([ip, "link", "set", "lo", "up"], timeout=10)
    run([ip, "addr", "add", "127.0.0.2/8", "dev", "lo"], timeout=10)
    # A /run of our own: a daemon's default socket or pid file, or sshd's
    # folder, lands here and not beside the system's services.
    run([tool("mount"), "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"], timeout=10)


def slurm_shares(scan, work, listing, parts):
    daemons = Daemons(work)
    try:
        key = work / "munge.key"
        key.write_bytes(os.urandom(1024))
        key.chmod(0o400)
        socket = work / "munge.socket"
        daemons.start("munged", [tool("munged"), "--foreground", "--force", f"--socket={socket}",
                                 f"--key-file={key}", f"--log-file={work / 'munged.log'}",
                                 f"--pid-file={work / 'munged.pid'}",
                                 f"--seed-file={work / 'munged.seed'}"])
        wait_for("munged's socket", socket.exists, 20)
        phase("munged up")

        for folder in ("state", "spool-qn1", "spool-qn2"):
            (work / folder).mkdir()
        conf = work / "slurm.conf"
        conf.write_text(f"""\
ClusterName=quellaro
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=6817
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={socket}
CredType=cred/munge
StateSaveLocation={work}/state
SlurmdSpoolDir={work}/spool-%n
SlurmctldPidFile={work}/slurmctld.pid
SlurmdPidFile={work}/slurmd-%n.pid
SlurmctldLogFile={work}/slurmctld.log
SlurmdLogFile={work}/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
MailProg=/bin/true
ReturnToService=2
SchedulerParameters=sched_interval=1,batch_sched_delay=0
SlurmctldDebug=info
SlurmdDebug=info
NodeName=qn1 NodeAddr=127.0.0.1 Port=6818 CPUs=1 State=UNKNOWN
NodeName=qn2 NodeAddr=127.0.0.2 Port=6819 CPUs=1 State=UNKNOWN
PartitionName=quellaro Nodes=qn1,qn2 Default=YES MaxTime=INFINITE State=UP
""")
        env = dict(os.environ, SLURM_CONF=str(conf))
        daemons.start("slurmctld", [tool("slurmctld"), "-D", "-c", "-f", str(conf)], env)
        for node in ("qn1", "qn2"):
            daemons.start(f"slurmd-{node}", [tool("slurmd"), "-D", "-f", str(conf), "-N", node],
                          env)

        def idle():
            daemons.check_alive()
            out = run([tool("sinfo"), "-h", "-N", "-o", "%N %t"], timeout=10, env=env,
                      check=False)
            states = dict(line.split() for line in out.splitlines() if len(line.split()) == 2)
            return states.get("qn1") == "idle" and states.get("qn2") == "idle"

        wait_for("both nodes idle", idle, 60)
        phase("slurmctld and two slurmd up, both nodes idle")

        # One task per share, numbered from 1 as people number shares (Slurm
        # starts where the array says); each notes the node it ran on. The
        # ffmpeg on PATH notes each start in the file that FFMPEG_LOG names.
        job = work / "share.sh"
        job.write_text(f"""#!/bin/sh
echo "$SLURMD_NODENAME" > {shlex.quote(str(work))}/node-$SLURM_ARRAY_TASK_ID
exec {shlex.quote(scan)} --shard-from-env -0 --files-from {shlex.quote(str(listing))} \\
    --db {shlex.quote(str(parts))}/part-$SLURM_ARRAY_TASK_ID.db
""")
        job.chmod(0o755)
        wrapper = work / "bin" / "ffmpeg"
        wrapper.parent.mkdir()
        wrapper.write_text(f"""#!/bin/sh
echo "$SLURMD_NODENAME" >> "$FFMPEG_LOG"
exec {shlex.quote(tool("ffmpeg"))} "$@"
""")
        wrapper.chmod(0o755)

        def array(log):
            """The job array, waited for; the ffmpeg starts it cost."""
            job_env = dict(env, PATH=f"{wrapper.parent}:{env['PATH']}", FFMPEG_LOG=str(log))
            out = run([tool("timeout"), "120", tool("sbatch"), "--wait", f"--array=1-{SHARES}",
                       "--job-name=quellaro-share", f"--chdir={work}",
                       f"--output={work}/task-%a.out", str(job)], timeout=150, env=job_env)
            print(out.strip())
            return len(log.read_text().splitlines()) if log.exists() else 0

        starts = array(work / "ffmpeg-1")
        phase(f"job array done: {starts} ffmpeg starts")
        nodes = sorted({(work / f"node-{k}").read_text().strip() for k in range(1, SHARES + 1)})
        print(f"shares ran on: {' '.join(nodes)}")
        if nodes != ["qn1", "qn2"]:
            raise Failure(f"the shares ran on {nodes}, not on both nodes")
        if starts < FILES:
            raise Failure(f"{starts} ffmpeg starts for {FILES} files: not the ffmpeg on PATH?")
        # The same array once more, as after a failure: every share finds
        # its files in its database, whichever node it lands on now.
        starts = array(work / "ffmpeg-2")
        phase(f"the job array again: {starts} ffmpeg starts")
        if starts:
            raise Failure(f"the second submission started ffmpeg {starts} times, not none")
        return sorted(parts.glob("part-*.db"))
    finally:
        daemons.stop()


def ssh_shares(scan, work, listing, parts):
    daemons = Daemons(work)
    try:
        keygen = tool("ssh-keygen")
        run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", str(work / "host_key")], timeout=30)
        run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", str(work / "user_key")], timeout=30)
        shutil.copy(work / "user_key.pub", work / "authorized_keys")
        pathlib.Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        config = work / "sshd_config"
        config.write_text(f"""\
Port 2222
ListenAddress 127.0.0.1
ListenAddress 127.0.0.2
HostKey {work}/host_key
AuthorizedKeysFile {work}/authorized_keys
PidFile {work}/sshd.pid
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
""")
        # sshd wants its full path, to start itself for each connection.
        daemons.start("sshd", [tool("sshd"), "-D", "-e", "-f", str(config)])
        ssh = (f"{tool('ssh')} -i {work}/user_key -p 2222 -o BatchMode=yes "
               "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR")

        def answers():
            daemons.check_alive()
            return all(run(shlex.split(ssh) + [f"root@{host}", "true"], timeout=20,
                           check=False) == "" for host in ("127.0.0.1", "127.0.0.2"))

        wait_for("sshd answering on both addresses", answers, 60)
        phase("sshd answering on both addresses")

        # parallel keeps its own files under HOME: a home of the test's own.
        home = work / "home"
        home.mkdir()
        env = dict(os.environ, HOME=str(home))
        joblog = work / "joblog"
        # No --transferfile: the "remote" hosts share this disk, and with
        # --cleanup it would remove the input files themselves. The first
        # share runs twice, as a job retried after a lost connection does,
        # each time into a part of its own (named for the job's number): merge
        # drops the duplicates.
        shares = [str(k) for k in range(1, SHARES + 1)] + ["1"]
        argv = [tool("parallel"), "--will-cite", "--ssh", ssh,
                "-S", "1/root@127.0.0.1,1/root@127.0.0.2",
                "--joblog", str(joblog), "--timeout", "120", "--halt", "now,fail=1",
                scan, "--shard", "{}/" + str(SHARES), "-0", "--files-from", str(listing),
                "-o", str(parts) + "/part-{#}.csv", ":::"] + shares
        out = run([tool("timeout"), "150"] + argv, timeout=180, env=env, cwd=work)
        print(out.strip())
        phase("parallel done")
        rows = [line.split("\t") for line in joblog.read_text().splitlines()[1:]]
        hosts = sorted({row[1] for row in rows})
        print(f"shares ran on: {' '.join(hosts)}")
        if len(rows) != len(shares) or hosts != ["root@127.0.0.1", "root@127.0.0.2"]:
            raise Failure(f"{len(rows)} jobs on {hosts}, not {len(shares)} on both hosts")
        return sorted(parts.glob("part-*.csv"))
    finally:
        daemons.stop()


def inside(mode, scan, work):
    """Pid 1 of the namespaces: the cluster, the shares, the merge, the
    comparison."""
    work = pathlib.Path(work)
    listing = work / "inputs.txt"
    parts = work / "parts"
    parts.mkdir()
    try:
        names = make_files(tool("ffmpeg"), work / "media")
        # NUL after each name (-0), as a line break is in one of them.
        listing.write_bytes(b"".join(os.fsencode(n) + b"\0" for n in names))
        phase(f"{len(names)} files made")
        run([scan, "-0", "--files-from", str(listing), "-o", str(work / "whole.csv")],
            timeout=120)
        phase("one run measured them")
        loopback()
        shares = slurm_shares if mode == "slurm" else ssh_shares
        found = shares(scan, work, listing, parts)
        expected = SHARES + (1 if mode == "ssh" else 0)
        if len(found) != expected:
            raise Failure(f"{len(found)} parts written, not {expected}: {[p.name for p in found]}")
        merged = work / "merged.csv"
        out = run([scan, "merge", "-o", str(merged), "-0", "--files-from", str(listing)]
                  + [str(p) for p in found], timeout=60)
        if out.strip():
            print(out.strip())
        phase("merged")
        whole = (work / "whole.csv").read_bytes()
        if merged.read_bytes() != whole:
            raise Failure("the merged CSV differs from one run's:\n--- one run\n"
                          + whole.decode(errors="replace") + "--- merged\n"
                          + merged.read_bytes().decode(errors="replace"))
        print(f"{len(found)} parts merged: the same {len(whole)} bytes as one run")
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        print_logs(work)
        return 1
    except Exception:  # a missing file of a task that never ran, and the like
        traceback.print_exc()
        print_logs(work)
        return 1
    return 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], sys.argv[3], sys.argv[4]))
    if len(sys.argv) != 3 or sys.argv[1] not in NEEDS:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    mode, scan = sys.argv[1], os.path.abspath(sys.argv[2])
    if os.geteuid() != 0:
        cannot_run("the daemons and namespaces need root")
    missing = [n for n in NEEDS[mode] + COMMON_NEEDS
               if not (shutil.which(n) or shutil.which(n, path="/usr/sbin:/sbin"))]
    if missing:
        cannot_run("missing: " + " ".join(missing) + " (Debian: slurm-wlm munge openssh-server "
                   "openssh-client parallel iproute2)")

    # A short path: it holds Unix sockets.
    work = pathlib.Path(tempfile.mkdtemp(prefix=f"quellaro-{mode}-"))
    status = 1
    try:
        # Whatever happens, nothing the test starts outlives it: the
        # namespace's first process takes the rest with it, unshare takes
        # that one when it is killed itself, and dies with this driver.
        done = subprocess.run([tool("unshare"), "--pid", "--fork", "--kill-child", "--net",
                               "--mount-proc", sys.executable, os.path.abspath(__file__),
                               "--inside", mode, scan, str(work)],
                              stdin=subprocess.DEVNULL, timeout=420, check=False,
                              preexec_fn=die_with_parent,
                              env=own_environment())
        status = done.returncode
    except subprocess.TimeoutExpired:
        print("FAILED: the cluster run took more than 420 s", file=sys.stderr)
        print_logs(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
