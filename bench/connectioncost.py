#!/usr/bin/env python3
"""Per-connection cost of the bundled service: connect, close the sending
side at once, wait until the service has closed its side. That is the
service's whole work for a connection (accept, the check of the user at the
other end, its thread) without the pause by which it tells a request has
ended, which would hide it. Repeated; medians and the ratio are printed.

Usage: bench/connectioncost.py KIVOLICD [BASELINE_KIVOLICD] [ROUNDS]

Each service runs in the foreground in a temporary home of its own; with a
baseline the two are measured in alternating batches, so drift of the
machine touches both alike. Not a test: it never fails on slow figures.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BATCH = 200


def start(kivolicd):
    home = tempfile.mkdtemp(prefix="kivobench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config")
    process = subprocess.Popen([kivolicd, "--mode", "foreground", "--nostdout"], env=env)
    port_file = home + "/.config/Kivo/kivolicd/kivolicd.port"
    for _ in range(300):
        if os.path.exists(port_file) and open(port_file).read().strip():
            return process, home, int(open(port_file).read())
        time.sleep(0.05)
    raise SystemExit("no port file from " + kivolicd)


def one_round(port):
    begin = time.perf_counter_ns()
    with socket.create_connection(("127.0.0.1", port)) as connection:
        connection.shutdown(socket.SHUT_WR)
        if connection.recv(1) != b"":
            raise SystemExit("the service sent bytes to an empty connection")
    return (time.perf_counter_ns() - begin) / 1000.0


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binaries = [sys.argv[1]] + ([sys.argv[2]] if len(sys.argv) > 2 and sys.argv[2] else [])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 4000
    services = [start(b) for b in binaries]
    times = [[] for _ in services]
    try:
        for index, (_, _, port) in enumerate(services):
            for _ in range(50):  # warm-up
                one_round(port)
        while len(times[0]) < rounds:
            for index, (_, _, port) in enumerate(services):
                times[index] += [one_round(port) for _ in range(BATCH)]
    finally:
        for process, home, _ in services:
            process.send_signal(signal.SIGTERM)
            process.wait()
            shutil.rmtree(home, ignore_errors=True)
    medians = [statistics.median(t) for t in times]
    for binary, median, t in zip(binaries, medians, times):
        print(f"{binary}: median {median:.1f} us per connection over {len(t)} rounds")
    if len(medians) == 2:
        print(f"ratio {medians[0] / medians[1]:.2f}, difference {medians[0] - medians[1]:+.1f} us")


if __name__ == "__main__":
    main()
