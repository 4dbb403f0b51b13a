#!/usr/bin/env python3
"""Installs and packages the build as a user would, and checks the result.

    packaging.py linux|static|rpm|windows BUILD_DIR SOURCE_DIR CMAKE CPACK
"""
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

FRAME_SIZE = 1920 * 1080 * 3 // 2


def check(condition, message):
    if not condition:
        sys.exit("packaging: " + message)


def run(*argv, **kwargs):
    return subprocess.run(list(argv), check=True, capture_output=True, text=True, **kwargs)


def pack(cpack, build, work, generator, suffix):
    """Makes the one package of `generator` in work/packages; its path."""
    run(cpack, "-G", generator, "-B", os.path.join(work, "packages"), cwd=build)
    made = [name for name in os.listdir(os.path.join(work, "packages")) if name.endswith(suffix)]
    check(len(made) == 1, "no %s made: %s" % (suffix, made))
    return os.path.join(work, "packages", made[0])


def linux(build, source, cmake, cpack, work):
    prefix = os.path.join(work, "prefix")
    run(cmake, "--install", build, "--prefix", prefix, "--strip")
    program = os.path.join(prefix, "bin", "luma-extract")
    for installed in ("share/man/man1/luma-extract.1.gz", "share/doc/luma-extract/README.md",
                      "share/doc/luma-extract/LICENSE", "share/doc/luma-extract/docs/rows-of-a-zoom.png"):
        check(os.path.isfile(os.path.join(prefix, installed)), installed + " is not installed")
    for debian in ("share/doc/luma-extract/copyright", "share/doc/luma-extract/changelog.gz"):
        check(not os.path.exists(os.path.join(prefix, debian)), debian + " is Debian's, yet installed")

    sample = os.path.join(work, "sample.yuv")
    with open(sample, "wb") as f:
        for i in range(3):
            f.write(bytes([i + 1]) * 1920 + bytes([0xA5]) * (FRAME_SIZE - 1920))
    done = subprocess.run([program, sample, os.path.join(work, "sample.luma")], capture_output=True)
    check(done.returncode == 0 and done.stdout.endswith(b"frames written: 3\n"),
          "the installed program failed: %r" % (done.stdout,))
    with open(os.path.join(work, "sample.luma"), "rb") as f:
        check(f.read() == b"".join(bytes([i + 1]) * 1920 for i in range(3)), "wrong output")

    page = os.path.join(source, "docs", "luma-extract.1")
    if shutil.which("groff"):
        lint = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True)
        check(lint.returncode == 0 and lint.stderr == "", "man page warnings:\n" + lint.stderr)
    else:
        print("groff not found: man page not linted")

    run(cpack, "-G", "TGZ", "-B", os.path.join(work, "packages"), cwd=build)
    tarballs = [name for name in os.listdir(os.path.join(work, "packages")) if name.endswith(".tar.gz")]
    check(len(tarballs) == 1, "no .tar.gz made")
    with tarfile.open(os.path.join(work, "packages", tarballs[0])) as archive:
        names = archive.getnames()
    for packaged in ("bin/luma-extract", "share/man/man1/luma-extract.1.gz", "share/doc/luma-extract/README.md",
                     "share/doc/luma-extract/LICENSE"):
        check(any(name.endswith("/" + packaged) for name in names), packaged + " is not in the .tar.gz")
    check(not any(name.endswith("/copyright") or name.endswith("/changelog.gz") for name in names),
          "Debian's files are in the .tar.gz")

    subproject(source, cmake, cpack, work)

    run(cpack, "--config", os.path.join(build, "CPackSourceConfig.cmake"), "-B", os.path.join(work, "source"),
        cwd=build)
    sources = [name for name in os.listdir(os.path.join(work, "source")) if name.endswith(".tar.gz")]
    check(len(sources) == 1, "no source package made")
    with tarfile.open(os.path.join(work, "source", sources[0])) as archive:
        names = archive.getnames()
    check(any(name.endswith("/src/lumaExtract.cpp") for name in names), "the source package lacks the sources")
    check(not any("/build/" in name or "/.git/" in name for name in names),
          "the source package holds build trees or the checkout")

    if not (shutil.which("dpkg-deb") and shutil.which("dpkg-shlibdeps")):
        print("dpkg-deb or dpkg-shlibdeps not found: no .deb built")
        return
    deb = pack(cpack, build, work, "DEB", ".deb")
    listing = run("dpkg-deb", "-c", deb).stdout
    for packaged in ("./usr/bin/luma-extract", "./usr/share/man/man1/luma-extract.1.gz",
                     "./usr/share/doc/luma-extract/copyright", "./usr/share/doc/luma-extract/changelog.gz"):
        check(packaged in listing.split(), packaged + " is not in the .deb:\n" + listing)
    print(listing)
    # the C library version the binary needs, as dpkg-shlibdeps worked it out
    depends = run("dpkg-deb", "-f", deb, "Depends").stdout.strip()
    check("libc6 (>= " in depends and "2.26" not in depends, "Depends: " + depends)
    if not shutil.which("lintian"):
        print("lintian not found: the .deb is not checked against Debian's policy")
        return
    # its remark on running as root goes to standard error; tags come on standard output
    lint = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                          capture_output=True, text=True)
    check(lint.returncode == 0 and not lint.stdout.strip(), "lintian:\n" + lint.stdout + lint.stderr)


def subproject(source, cmake, cpack, work):
    """A parent project that adds this one with add_subdirectory gets the
    program built and installed, and keeps its own documents and package."""
    parent = os.path.join(work, "parent")
    os.makedirs(parent)
    with open(os.path.join(parent, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.22)\n"
                "project(parent VERSION 2.0 LANGUAGES CXX)\n"
                "include(GNUInstallDirs)\n"
                "add_subdirectory(%s luma)\n"
                "install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})\n"
                "include(CPack)\n" % source.replace("\\", "/"))
    with open(os.path.join(parent, "README.md"), "w") as f:
        f.write("the parent's own\n")
    build = os.path.join(parent, "build")
    run(cmake, "-S", parent, "-B", build, "-DCMAKE_BUILD_TYPE=Release")
    run(cmake, "--build", build)
    prefix = os.path.join(parent, "prefix")
    run(cmake, "--install", build, "--prefix", prefix)
    check(os.path.isfile(os.path.join(prefix, "bin", "luma-extract")), "the subproject's program is not installed")
    with open(os.path.join(prefix, "share", "doc", "parent", "README.md")) as f:
        check(f.read() == "the parent's own\n", "the parent's README was overwritten")
    installed = sorted(os.path.relpath(os.path.join(top, name), prefix)
                       for top, _, names in os.walk(prefix) for name in names)
    check(installed == ["bin/luma-extract", "share/doc/parent/README.md"], "the subproject installed %s" % installed)
    with open(os.path.join(build, "CPackConfig.cmake")) as f:
        config = f.read()
    check('set(CPACK_PACKAGE_NAME "parent")' in config, "the parent's package is not its own")
    check(not os.path.exists(os.path.join(build, "luma", "CTestTestfile.cmake")), "the subproject's tests came along")


def interpreter(program):
    """The dynamic loader an ELF executable names, or None for a static one."""
    with open(program, "rb") as f:
        header = f.read(64)
        check(header[:4] == b"\x7fELF" and header[4] == 2, "not a 64-bit ELF executable")
        phoff = int.from_bytes(header[32:40], "little")
        phentsize = int.from_bytes(header[54:56], "little")
        phnum = int.from_bytes(header[56:58], "little")
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            entry = f.read(phentsize)
            if int.from_bytes(entry[0:4], "little") == 3:  # PT_INTERP
                offset, size = int.from_bytes(entry[8:16], "little"), int.from_bytes(entry[32:40], "little")
                f.seek(offset)
                return f.read(size).rstrip(b"\0").decode()
    return None


def static(build, source, cmake, cpack, work):
    program = os.path.join(build, "luma-extract")
    check(interpreter(program) is None, "the binary names a dynamic loader: %s" % interpreter(program))
    run(cpack, "-G", "TGZ", "-B", os.path.join(work, "packages"), cwd=build)
    tarballs = [name for name in os.listdir(os.path.join(work, "packages")) if name.endswith(".tar.gz")]
    check(len(tarballs) == 1 and "static" in tarballs[0], "no static .tar.gz made: %s" % tarballs)
    with tarfile.open(os.path.join(work, "packages", tarballs[0])) as archive:
        archive.extractall(os.path.join(work, "unpacked"))
        names = archive.getnames()
    # with the licences of the libraries linked in
    for packaged in ("bin/luma-extract", "share/man/man1/luma-extract.1.gz", "share/doc/luma-extract/README.md",
                     "share/doc/luma-extract/LICENSE", "share/doc/luma-extract/licenses/curl.txt",
                     "share/doc/luma-extract/licenses/mbedtls.txt"):
        check(any(name.endswith("/" + packaged) for name in names), packaged + " is not in the .tar.gz")
    unpacked = [os.path.join(work, "unpacked", name) for name in names if name.endswith("/bin/luma-extract")][0]
    sample = os.path.join(work, "sample.yuv")
    with open(sample, "wb") as f:
        f.write(bytes([7]) * 1920 + bytes(FRAME_SIZE - 1920))
    done = subprocess.run([unpacked, sample, os.path.join(work, "sample.luma")], capture_output=True)
    check(done.returncode == 0 and done.stdout.endswith(b"frames written: 1\n"),
          "the packaged program failed: %r" % (done.stdout,))
    print(tarballs[0], "statically linked")
    image(build, source, cmake, work)


def image(build, source, cmake, work):
    """The container image of the static build, built offline from the
    Containerfile and run on a bind-mounted folder."""
    podman = shutil.which("podman")
    if not podman or os.geteuid() != 0 or not shutil.which("unshare"):
        print("no container image built: it needs podman, unshare and root here")
        return
    context = os.path.join(work, "image")
    run(cmake, "--install", build, "--prefix", context, "--strip")
    run(cmake, "--install", build, "--prefix", context, "--component", "image")
    # What this kind of machine needs of podman: no default resource limits
    # to set, no cgroups, and a mount namespace without the cgroup v2 mount
    # of the hybrid layout.
    conf = os.path.join(work, "containers.conf")
    with open(conf, "w") as f:
        f.write("[containers]\ndefault_ulimits = []\n")
    inside = ["unshare", "-m", "sh", "-c", 'umount /sys/fs/cgroup/unified 2>/dev/null; exec "$@"', "sh", podman]
    env = dict(os.environ, CONTAINERS_CONF=conf)
    tag = "localhost/luma-extract-check:%d" % os.getpid()
    epoch = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"], capture_output=True,
                           text=True).stdout.strip() if shutil.which("git") else ""
    times = ["--timestamp", epoch] if epoch else []
    built = None
    for attempt in range(2):  # twice, the second a moment later: the same image
        if built is not None:
            time.sleep(1.1)
            os.utime(os.path.join(context, "bin", "luma-extract"))
        built = subprocess.run(inside + ["build", "-q", "--no-cache"] + times +
                               ["-f", os.path.join(source, "Containerfile"), "-t", "%s-%d" % (tag, attempt), context],
                               capture_output=True, text=True, env=env)
        if built.returncode != 0:
            print("no container image built here: " + built.stderr.strip()[-300:])
            return
        if attempt == 0:
            first = built.stdout.strip()
    subprocess.run(inside + ["tag", first, tag], capture_output=True, env=env)
    try:
        if epoch:
            check(built.stdout.strip() == first, "two builds of the image differ: %s and %s" % (first, built.stdout))
            print("the image is the same from build to build:", first[:12])
        data = os.path.join(work, "data")
        os.makedirs(data)
        with open(os.path.join(data, "in.yuv"), "wb") as f:
            for i in range(3):
                f.write(bytes([i + 1]) * 1920 + bytes([0xA5]) * (FRAME_SIZE - 1920))
        done = subprocess.run(inside + ["run", "--rm", "--cgroups=disabled", "-v", data + ":/data", tag,
                                        "in.yuv", "out.luma"], capture_output=True, env=env)
        if done.returncode == 125:
            print("the container image could not be run here: " + done.stderr.decode()[-300:])
            return
        check(done.returncode == 0 and done.stdout.endswith(b"frames written: 3\n"),
              "the image's program failed: %r %r" % (done.stdout, done.stderr))
        with open(os.path.join(data, "out.luma"), "rb") as f:
            check(f.read() == b"".join(bytes([i + 1]) * 1920 for i in range(3)), "wrong output from the image")
        print("container image built and run")
        # an input by URL, from a server on the host's loopback
        server = subprocess.Popen([sys.executable, os.path.join(source, "bench", "objectServer.py"), data, "0", "0",
                                   "1000"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = server.stdout.readline().strip()
            done = subprocess.run(inside + ["run", "--rm", "--cgroups=disabled", "--network", "host", "-v",
                                            data + ":/data", tag, "http://127.0.0.1:%s/in.yuv" % port, "url.luma"],
                                  capture_output=True, env=env)
        finally:
            server.kill()
            server.wait()
            server.stdout.close()
        check(done.returncode == 0 and done.stdout.endswith(b"frames written: 3\n"),
              "the image's program failed on a URL: %r %r" % (done.stdout, done.stderr))
        with open(os.path.join(data, "url.luma"), "rb") as f:
            check(f.read() == b"".join(bytes([i + 1]) * 1920 for i in range(3)), "wrong output from a URL")
        print("the image reads a URL")
        # Stopped as a container is stopped: the program is process 1 there,
        # and its status must still say that it was stopped.
        with open(os.path.join(data, "long.yuv"), "wb") as f:
            f.truncate(400000 * FRAME_SIZE)
        name = "luma-extract-stop-%d" % os.getpid()
        started = subprocess.run(inside + ["run", "-d", "--name", name, "--cgroups=disabled", "-v", data + ":/data",
                                           tag, "long.yuv", "long.luma"], capture_output=True, env=env)
        check(started.returncode == 0, "the image could not be started: %r" % started.stderr)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(data, "long.luma")) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.3)
            subprocess.run(inside + ["stop", "-t", "10", name], capture_output=True, env=env, timeout=60)
            code = subprocess.run(inside + ["inspect", "--format", "{{.State.ExitCode}}", name], capture_output=True,
                                  text=True, env=env).stdout.strip()
            check(code == "143", "podman stop gave exit code %r, not 143" % code)
            check(os.path.getsize(os.path.join(data, "long.luma")) % 1920 == 0, "a part row after podman stop")
            print("podman stop gives 143")
        finally:
            subprocess.run(inside + ["rm", "-f", name], capture_output=True, env=env)
        podTemplate(source, inside, env, tag, work)
    finally:
        subprocess.run(inside + ["rmi", "-f", tag, tag + "-0", tag + "-1"], capture_output=True, env=env)


def podTemplate(source, inside, env, tag, work):
    """The README's Kubernetes Job, its pod template run as a pod by `podman
    kube play` (which takes no Job, nor expands the completion index: each
    index is given literally), its claim a podman volume; each pod's exit
    code read back."""
    with open(os.path.join(source, "README.md")) as f:
        blocks = re.findall(r"```yaml\n(.*?)```", f.read(), re.S)
    jobs = [block for block in blocks if "kind: Job" in block and "claimName: videos" in block]
    check(len(jobs) == 1, "no Job with a volume of videos in the README")
    template = jobs[0].split("\n  template:\n", 1)[1].splitlines()
    check(all(line.startswith("    ") for line in template if line), "the Job's template is not indented as read")
    volume = "luma-extract-videos-%d" % os.getpid()
    created = subprocess.run(inside + ["volume", "create", volume], capture_output=True, text=True, env=env)
    check(created.returncode == 0, "no podman volume: %r" % created.stderr)
    try:
        folder = subprocess.run(inside + ["volume", "inspect", volume, "--format", "{{.Mountpoint}}"],
                                capture_output=True, text=True, env=env).stdout.strip()
        with open(os.path.join(folder, "0.yuv"), "wb") as f:
            for i in range(3):
                f.write(bytes([i + 1]) * 1920 + bytes([0xA5]) * (FRAME_SIZE - 1920))
        for index, status in ((0, "0"), (1, "1")):  # 1.yuv is absent: not found
            pod = "luma-extract-pod-%d-%d" % (os.getpid(), index)
            text = ("apiVersion: v1\nkind: Pod\nmetadata:\n  name: %s\n" % pod +
                    "\n".join(line[4:] for line in template) + "\n")
            text = text.replace("$(JOB_COMPLETION_INDEX)", str(index))
            text = text.replace("registry.example/luma-extract:1.0.0", tag).replace("claimName: videos",
                                                                                    "claimName: " + volume)
            manifest = os.path.join(work, pod + ".yaml")
            with open(manifest, "w") as f:
                f.write(text)
            played = subprocess.run(inside + ["kube", "play", manifest], capture_output=True, text=True, env=env)
            try:
                check(played.returncode == 0, "podman kube play failed: %r" % played.stderr[-300:])
                subprocess.run(inside + ["wait", pod + "-extract"], capture_output=True, env=env, timeout=60)
                code = subprocess.run(inside + ["inspect", "--format", "{{.State.ExitCode}}", pod + "-extract"],
                                      capture_output=True, text=True, env=env).stdout.strip()
                check(code == status, "the pod of index %d ended with %r, not %s" % (index, code, status))
            finally:
                subprocess.run(inside + ["kube", "down", manifest], capture_output=True, env=env)
        with open(os.path.join(folder, "0.luma"), "rb") as f:
            check(f.read() == b"".join(bytes([i + 1]) * 1920 for i in range(3)), "wrong output from the pod")
        print("the README's pod template runs under podman kube play")
    finally:
        subprocess.run(inside + ["volume", "rm", "-f", volume], capture_output=True, env=env)


def rpm(build, source, cmake, cpack, work):
    """The .rpm: its files and metadata, rpmlint, the oldest C library it
    needs, and an install into a scratch root whose program then runs."""
    if not (shutil.which("rpmbuild") and shutil.which("rpm")):
        print("rpmbuild not found: no .rpm built")
        return
    package = pack(cpack, build, work, "RPM", ".rpm")
    files = run("rpm", "-qlp", package).stdout.split()
    for packaged in ("/usr/bin/luma-extract", "/usr/share/man/man1/luma-extract.1.gz",
                     "/usr/share/doc/luma-extract/README.md", "/usr/share/doc/luma-extract/LICENSE",
                     "/usr/share/doc/luma-extract/licenses/curl.txt", "/usr/share/doc/luma-extract/licenses/mbedtls.txt"):
        check(packaged in files, packaged + " is not in the .rpm: %s" % files)
    check(not any(name.endswith("/copyright") or name.endswith("/changelog.gz") for name in files),
          "Debian's files are in the .rpm")
    info = run("rpm", "-qip", package).stdout
    for field in ("Name        : luma-extract", "License     : MIT AND curl AND Apache-2.0", "Packager    : "):
        check(field in info, "the .rpm's metadata lacks %r:\n%s" % (field, info))
    requires = run("rpm", "-qp", "--requires", package).stdout.split("\n")
    versions = [tuple(int(part) for part in found.split("."))
                for line in requires for found in re.findall(r"\(GLIBC_([0-9.]+)\)", line)]
    check(versions and max(versions) <= (2, 28), "the .rpm needs a C library newer than RHEL 8's: %s" % requires)
    print(os.path.basename(package), "needs GLIBC_%s at most" % ".".join(map(str, max(versions))))
    if shutil.which("rpmlint"):
        lint = subprocess.run(["rpmlint", "-c", os.path.join(source, "cmake", "rpm", "rpmlint.toml"), package],
                              capture_output=True, text=True)
        check(lint.returncode == 0 and "0 errors, 0 warnings" in lint.stdout, "rpmlint:\n" + lint.stdout)
    else:
        print("rpmlint not found: the .rpm is not linted")
    root = os.path.join(work, "root")
    run("rpm", "--root", root, "--initdb")
    run("rpm", "--root", root, "-i", "--nodeps", package)
    sample = os.path.join(work, "sample.yuv")
    with open(sample, "wb") as f:
        f.write(bytes([9]) * 1920 + bytes(FRAME_SIZE - 1920))
    done = subprocess.run([os.path.join(root, "usr", "bin", "luma-extract"), sample, os.path.join(work, "out.luma")],
                          capture_output=True)
    check(done.returncode == 0 and done.stdout.endswith(b"frames written: 1\n"),
          "the installed program failed: %r" % (done.stdout,))


def windows(build, source, cmake, cpack, work):
    run(cpack, "-G", "ZIP", "-B", os.path.join(work, "packages"), cwd=build)
    zips = [name for name in os.listdir(os.path.join(work, "packages")) if name.endswith(".zip")]
    check(len(zips) == 1, "no .zip made")
    with zipfile.ZipFile(os.path.join(work, "packages", zips[0])) as archive:
        names = [os.path.basename(name) for name in archive.namelist()]
    for packaged in ("luma-extract.exe", "README.md", "LICENSE", "curl.txt"):
        check(packaged in names, packaged + " is not in the .zip: %s" % names)
    print(zips[0], names)


def main():
    kind, build, source, cmake, cpack = sys.argv[1:6]
    with tempfile.TemporaryDirectory(prefix="luma-packaging-") as work:
        {"linux": linux, "static": static, "rpm": rpm, "windows": windows}[kind](build, source, cmake, cpack, work)
    print("packaging checks passed")


if __name__ == "__main__":
    main()
