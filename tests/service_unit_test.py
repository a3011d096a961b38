#!/usr/bin/env python3
"""Checks the systemd unit of upload-server as it is installed.

systemd-analyze must accept the unit, alone and with the key's drop-in, and rate its exposure at
most MAX_EXPOSURE; the server must start and stop cleanly with the command line that the unit
and its environment file give it, the key's option included.

usage: service_unit_test.py UNIT ENVIRONMENT_FILE KEY_DROP_IN SERVER_BINARY
"""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

MAX_EXPOSURE = 2.0
UNIT = "upload-server.service"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def analyze(*args, cwd):
    return subprocess.run(["systemd-analyze", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=120)


def unit_with_binary(unit_text, binary):
    """The unit, its ExecStart pointed at the binary under test (it must exist to verify)."""
    lines = []
    for line in unit_text.splitlines():
        if line.startswith("ExecStart="):
            command = line[len("ExecStart="):].split(" ", 1)
            line = "ExecStart=" + binary + (" " + command[1] if len(command) > 1 else "")
        lines.append(line)
    return "\n".join(lines) + "\n"


def check_analyze(unit_text, drop_in_text, binary, work):
    for with_drop_in in (False, True):
        where = os.path.join(work, "with-key" if with_drop_in else "plain")
        os.makedirs(where)
        with open(os.path.join(where, UNIT), "w") as f:
            f.write(unit_with_binary(unit_text, binary))
        if with_drop_in:
            os.makedirs(os.path.join(where, UNIT + ".d"))
            with open(os.path.join(where, UNIT + ".d", "upload-key.conf"), "w") as f:
                f.write(drop_in_text)
        label = "with the key's drop-in" if with_drop_in else "alone"
        # Its documentation is the manual page, checked with the pages themselves.
        verify = analyze("verify", "--man=no", os.path.join(where, UNIT), cwd=where)
        if verify.returncode != 0 or verify.stdout.strip() or verify.stderr.strip():
            fail("systemd-analyze verify (%s):\n%s%s" % (label, verify.stdout, verify.stderr))
        security = analyze("security", "--offline=yes", os.path.join(where, UNIT), cwd=where)
        found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", security.stdout)
        if not found:
            fail("no exposure level (%s):\n%s%s" % (label, security.stdout, security.stderr))
        exposure = float(found.group(1))
        print("exposure %s: %.1f" % (label, exposure))
        if exposure > MAX_EXPOSURE:
            fail("exposure %.1f above %.1f (%s):\n%s" % (exposure, MAX_EXPOSURE, label,
                                                          security.stdout))


def environment_value(path, name):
    """What the environment file sets `name` to, as systemd reads it (quotes removed)."""
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(name + "="):
                return " ".join(shlex.split(line[len(name) + 1:]))
    fail("%s sets no %s" % (path, name))
    return ""


def command_line(unit_text, variables):
    """The unit's ExecStart with its variables expanded as systemd does: ${X} as one word,
    $X split at spaces, empty ones gone."""
    exec_start = next(l for l in unit_text.splitlines() if l.startswith("ExecStart="))
    words = []
    for word in exec_start[len("ExecStart="):].split():
        braced = re.fullmatch(r"(.*)\$\{(\w+)\}(.*)", word)
        bare = re.fullmatch(r"\$(\w+)", word)
        if braced:
            words.append(braced.group(1) + variables.get(braced.group(2), "") + braced.group(3))
        elif bare:
            words.extend(variables.get(bare.group(1), "").split())
        else:
            words.append(word)
    return words


def check_start(unit_text, environment_file, drop_in_text, binary, work):
    options = environment_value(environment_file, "UPLOAD_SERVER_OPTIONS")
    credentials = os.path.join(work, "credentials")
    os.makedirs(credentials)
    key = os.path.join(credentials, "upload-key")
    with open(key, "w") as f:
        f.write("a key of the site's\n")
    os.chmod(key, 0o400)
    key_option = re.search(r"UPLOAD_KEY_OPTION=(\S+)", drop_in_text).group(1)
    for with_key in (False, True):
        state = os.path.join(work, "state-key" if with_key else "state")
        variables = {"STATE_DIRECTORY": state,
                     # Its own port, so that it never meets a server already running.
                     "UPLOAD_SERVER_OPTIONS": options + " --port=0"}
        if with_key:
            variables["UPLOAD_KEY_OPTION"] = key_option.replace("%d", credentials)
        words = command_line(unit_text, variables)
        words[0] = binary
        server = subprocess.Popen(words, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first = server.stdout.readline()
        if "Escuchando en" not in first:
            server.kill()
            fail("%s did not start: %s%s" % (words, first, server.stdout.read()))
        server.send_signal(signal.SIGTERM)
        try:
            status = server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            fail("%s outlived SIGTERM by 30 s" % words)
        rest = server.stdout.read()
        if status != 0:
            fail("%s ended with status %d:\n%s%s" % (words, status, first, rest))
        print("started and stopped: " + " ".join(words))


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    unit_path, environment_file, drop_in_path, binary = sys.argv[1:]
    with open(unit_path) as f:
        unit_text = f.read()
    with open(drop_in_path) as f:
        drop_in_text = f.read()
    with tempfile.TemporaryDirectory() as work:
        check_analyze(unit_text, drop_in_text, binary, work)
        check_start(unit_text, environment_file, drop_in_text, binary, work)
    print("ok")


if __name__ == "__main__":
    main()
