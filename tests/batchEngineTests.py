"""The README's batch recipes on the engines they name, started here for
the suite and ended with it: a one-node Slurm (slurmctld, slurmd and
munged with a key, sockets, ports and spool of their own)."""
import errno
import os
import re
import shutil
import socket
import subprocess
import time

from harness import IS_ROOT, ToolTest, freePort, frames, rows, summary, tool
from recipeTests import block


SLURM_CONF = """ClusterName=luma
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={ctldPort}
SlurmdPort={dPort}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={dir}/munge.socket
StateSaveLocation={dir}/state
SlurmdSpoolDir={dir}/spool
SlurmctldPidFile={dir}/slurmctld.pid
SlurmdPidFile={dir}/slurmd.pid
SlurmctldLogFile={dir}/slurmctld.log
SlurmdLogFile={dir}/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
KillWait=10
NodeName=lumanode NodeAddr=127.0.0.1 NodeHostname={host} CPUs=4 State=UNKNOWN
PartitionName=luma Nodes=lumanode Default=YES MaxTime=INFINITE State=UP
"""


class SlurmTests(ToolTest):
    labels = ("root",)
    builds = ("posix",)

    def setUp(self):
        super().setUp()
        missing = [name for name in ("slurmctld", "slurmd", "munged", "sbatch", "scancel", "scontrol", "squeue")
                   if shutil.which(name) is None]
        if not IS_ROOT or missing:
            self.skipTest("a one-node Slurm needs root and Debian's slurm-wlm and munge (missing: %s)" %
                          (", ".join(missing) or "root"))
        self.slurm = self.path("slurm")
        for folder in ("slurm/state", "slurm/spool", "videos", "batch"):
            os.makedirs(self.path(folder))
        os.chmod(self.slurm, 0o700)
        key = os.path.join(self.slurm, "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        munge = os.path.join(self.slurm, "munge")
        subprocess.run(["munged", "--force", "--key-file=" + key, "--socket=%s.socket" % munge,
                        "--pid-file=%s.pid" % munge, "--log-file=%s.log" % munge, "--seed-file=%s.seed" % munge],
                       check=True, capture_output=True, timeout=30)
        self.addCleanup(self.endPid, munge + ".pid")
        conf = os.path.join(self.slurm, "slurm.conf")
        with open(conf, "w") as f:
            f.write(SLURM_CONF.format(host=socket.gethostname().split(".")[0], ctldPort=freePort(),
                                      dPort=freePort(), dir=self.slurm))
        self.env = dict(os.environ, SLURM_CONF=conf)
        for daemon in (["slurmctld", "-D", "-i"], ["slurmd", "-D", "-N", "lumanode"]):
            process = subprocess.Popen(daemon, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            self.addCleanup(self.endDaemon, process)
        if not self.waitFor(lambda: "idle" in self.slurmSays("sinfo", "-h", "-o", "%T"), 30):
            self.fail("the one-node Slurm did not come up: " + self.slurmSays("sinfo"))
        os.makedirs(self.path("bin"))
        os.symlink(tool.command[-1], self.path("bin/luma-extract"))

    def endPid(self, pidFile):
        with open(pidFile) as f:
            os.kill(int(f.read()), 15)

    def endDaemon(self, process):
        process.terminate()
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def slurmSays(self, *command):
        return subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=30).stdout

    def submit(self, change=None):
        """Runs the README's Slurm block on batch/videos.txt (with `change`
        made to its sbatch line); the job's id."""
        script = block('sbatch --array=')
        if change:
            script = script.replace(*change)
        prefix = 'PATH=%s:$PATH videos=%s batch=%s\n' % (self.path("bin"), self.path("videos"), self.path("batch"))
        done = subprocess.run(["sh", "-c", prefix + script], cwd=self.dir, env=self.env, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return re.search(r"Submitted batch job (\d+)", done.stdout).group(1)

    def tasks(self, job):
        """Each task of the array once it ended: its state and exit code by index."""
        self.assertTrue(self.waitFor(lambda: not self.slurmSays("squeue", "-h", "-j", job).strip(), 60),
                        "the array did not end")
        shown = self.slurmSays("scontrol", "show", "job", job)
        return {int(index): (state, code) for index, state, code in
                re.findall(r"ArrayTaskId=(\d+).*?JobState=(\S+).*?ExitCode=(\S+)", shown, re.S)}

    def openOnceRead(self, fifo, seconds=30):
        """The FIFO's writing end, once the task has it open for reading."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                os.set_blocking(writer, True)
                return writer
            except OSError as error:
                if error.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def test_array_its_statuses_and_a_rerun(self):
        names = ["a.yuv", "b c.yuv", "d.yuv", "refused.yuv"]
        for index, name in enumerate(names):
            self.write("videos/" + name, frames(3 + index, 100))
        os.makedirs(self.path("videos/refused.luma"))  # an output that cannot be made: status 2
        with open(self.path("batch/videos.txt"), "w") as f:
            f.write("".join(self.path("videos/" + name) + "\n" for name in names))
        job = self.submit()
        self.assertEqual(self.tasks(job), {1: ("COMPLETED", "0:0"), 2: ("COMPLETED", "0:0"),
                                           3: ("COMPLETED", "0:0"), 4: ("FAILED", "2:0")})
        for index, name in enumerate(names[:3]):
            self.assertEqual(self.read("videos/" + name.replace(".yuv", ".luma")), rows(3 + index))
        with open(self.path("batch/extract-%s_2.log" % job)) as f:
            self.assertTrue(f.read().endswith(summary(4)))

        # the failed index again, once its output can be made
        os.rmdir(self.path("videos/refused.luma"))
        again = self.submit(("--array=1-$(wc -l < \"$batch/videos.txt\")%16", "--array=4"))
        self.assertEqual(self.tasks(again), {4: ("COMPLETED", "0:0")})
        self.assertEqual(self.read("videos/refused.luma"), rows(6))

    def test_scancel_of_a_running_task(self):
        # a task held reading a FIFO that has had two frames
        fifo = self.path("videos/held.yuv")
        os.mkfifo(fifo)
        with open(self.path("batch/videos.txt"), "w") as f:
            f.write(fifo + "\n")
        job = self.submit()
        writer = self.openOnceRead(fifo)
        self.addCleanup(os.close, writer)
        os.write(writer, frames(2))
        log = self.path("batch/extract-%s_1.log" % job)
        self.assertTrue(self.waitFor(lambda: os.path.exists(log) and "frame# 0:" in open(log).read(), 30))
        time.sleep(0.3)
        cancelled = time.monotonic()
        subprocess.run(["scancel", job], env=self.env, check=True, timeout=30)
        self.assertEqual(self.tasks(job), {1: ("CANCELLED", "0:15")})
        self.assertLess(time.monotonic() - cancelled, 10, "ended by SIGTERM, not by Slurm's SIGKILL")
        with open(log) as f:
            self.assertTrue(f.read().endswith(summary(2)), "the summary is in the task's log")
        self.assertEqual(self.read("videos/held.luma"), rows(2))


class ParallelOverSshTests(ToolTest):
    """The README's GNU parallel recipe across hosts, against a local sshd
    that the case starts with keys and a port of its own."""
    labels = ("root",)
    builds = ("posix",)

    def setUp(self):
        super().setUp()
        missing = [name for name in ("/usr/sbin/sshd", "ssh", "ssh-keygen", "parallel")
                   if shutil.which(name) is None]
        if not IS_ROOT or missing:
            self.skipTest("an sshd of its own needs root, openssh-server and GNU parallel (missing: %s)" %
                          (", ".join(missing) or "root"))
        for folder in ("bin", "videos", "batch", "ssh"):
            os.makedirs(self.path(folder))
        os.symlink(tool.command[-1], self.path("bin/luma-extract"))
        keys = self.path("ssh")
        for key in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(keys, key)],
                           check=True, timeout=30)
        shutil.copy(os.path.join(keys, "user.pub"), os.path.join(keys, "authorized"))
        port = freePort()
        config = os.path.join(keys, "sshd_config")
        with open(config, "w") as f:
            # the tool on the PATH of every session, as the recipe wants
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s/host\nAuthorizedKeysFile %s/authorized\n"
                    "PidFile none\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                    "StrictModes no\nSetEnv PATH=%s:/usr/bin:/bin\n" % (port, keys, keys, self.path("bin")))
        os.makedirs("/run/sshd", exist_ok=True)  # sshd's own empty folder for its unprivileged child
        sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", config, "-E", os.path.join(keys, "sshd.log")],
                                stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (sshd.terminate(), sshd.wait()))

        def listening():
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", port)) == 0

        if not self.waitFor(listening, 30):
            self.fail("sshd did not start")
        # the port and key in PARALLEL_SSH, as the README says, not in the login
        self.env = dict(os.environ, PARALLEL_SSH="ssh -p %d -i %s/user -o StrictHostKeyChecking=no "
                        "-o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR" % (port, keys))
        with open(self.path("batch/hosts.txt"), "w") as f:
            f.write("2/root@127.0.0.1\n")

    def runRecipe(self):
        script = 'videos=%s batch=%s\n' % (self.path("videos"), self.path("batch")) + block("--resume-failed")
        return subprocess.run(["sh", "-c", script], cwd=self.dir, env=self.env, capture_output=True, text=True,
                              timeout=120)

    def jobLog(self):
        """The job log's lines: (input, exit value, signal)."""
        with open(self.path("batch/extract.log")) as f:
            lines = [line.split("\t") for line in f.read().splitlines()[1:]]
        return [(fields[8].split()[1], fields[6], fields[7]) for fields in lines]

    def test_a_refused_file_resumed(self):
        names = ["a.yuv", "b.yuv", "refused.yuv"]
        for index, name in enumerate(names):
            self.write("videos/" + name, frames(2 + index, 100))
        os.makedirs(self.path("videos/refused.luma"))
        done = self.runRecipe()
        self.assertEqual(done.returncode, 1, "parallel counts the failed runs: " + done.stdout + done.stderr)
        self.assertEqual(sorted(self.jobLog()), [(self.path("videos/a.yuv"), "0", "0"),
                                                 (self.path("videos/b.yuv"), "0", "0"),
                                                 (self.path("videos/refused.yuv"), "2", "0")])
        os.rmdir(self.path("videos/refused.luma"))
        done = self.runRecipe()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.jobLog()[3:], [(self.path("videos/refused.yuv"), "0", "0")], "only the failed file ran")
        for index, name in enumerate(names):
            self.assertEqual(self.read("videos/" + name.replace(".yuv", ".luma")), rows(2 + index))
