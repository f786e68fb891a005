"""Runs commands in turn, round by round, and prints each one's median wall
time: on a shared machine a slow phase then lands on every command alike,
where runs taken one command after another put it on whichever ran then.

Usage: interleave.py WARMUP ROUNDS CMD1 -- CMD2 [-- ...]
Prints one line per command: "<median ms> <command>", and ends with the
ratio of the first median to the second.
"""
import os
import statistics
import sys
import time


def main():
    warmup, rounds = int(sys.argv[1]), int(sys.argv[2])
    commands, current = [], []
    for arg in sys.argv[3:]:
        if arg == "--":
            commands.append(current)
            current = []
        else:
            current.append(arg)
    if current:
        commands.append(current)
    if len(commands) < 2 or any(not c for c in commands):
        sys.exit("usage: interleave.py WARMUP ROUNDS CMD1 -- CMD2 [-- ...]")
    devnull = os.open(os.devnull, os.O_RDWR)
    quiet = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
             (os.POSIX_SPAWN_DUP2, devnull, 2)]
    times = [[] for _ in commands]
    for r in range(warmup + rounds):
        for k, command in enumerate(commands):
            start = time.perf_counter()
            pid = os.posix_spawnp(command[0], command, os.environ, file_actions=quiet)
            _, status = os.waitpid(pid, 0)
            elapsed = time.perf_counter() - start
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit(f"{' '.join(command)} failed ({os.waitstatus_to_exitcode(status)})")
            if r >= warmup:
                times[k].append(elapsed * 1e3)
    medians = [statistics.median(t) for t in times]
    for command, median in zip(commands, medians):
        print(f"  {' '.join(command)}: median {median:.2f} ms")
    print(f"  ratio ours/peer: {medians[0] / medians[1]:.2f}")


if __name__ == "__main__":
    main()
