#!/usr/bin/env python3
"""Stands in for `quibbit run` in Orvane's tests.

The plan is a JSON file named by ORVANE_STANDIN_PLAN:
  {"starts": "/path/starts.log", "runs": [[step, ...], ...]}
Every start appends "<pid> <arguments>" to the starts log and then performs the
steps of runs[n] for the n-th start (the last list repeats). Steps:
  {"write": "text"}      one write(2) of the text (so one chunk on the pipe)
  {"write_hex": "ff41"}  one write(2) of raw bytes
  {"sleep": 0.2}         pause
  {"touch": "/path"}     create a file (tells the test the writes before it are out)
  {"exit": 3}            exit with that status
  {"signal": 11}         die by that signal
  {"ignore_term": true}  ignore SIGTERM from now on
  {"term_marker": "/p"}  on SIGTERM write the signal number into /p, then end
  {"relay": "/fifo"}     perform the JSON steps read line by line from a FIFO
After the last step it waits for a signal. SIGTERM ends it with status 0, as
it ends the engine, unless ignored.
"""
import json
import os
import signal
import sys
import time


def main():
    with open(os.environ["ORVANE_STANDIN_PLAN"]) as f:
        plan = json.load(f)
    starts = plan["starts"]
    try:
        with open(starts) as f:
            n = sum(1 for _ in f)
    except FileNotFoundError:
        n = 0
    with open(starts, "a") as f:
        f.write(f"{os.getpid()} {' '.join(sys.argv[1:])} {time.monotonic():.3f}\n")
    runs = plan["runs"]
    steps = runs[min(n, len(runs) - 1)]

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    for step in steps:
        perform(step)
    while True:
        signal.pause()


def perform(step):
    if "write" in step:
        os.write(1, step["write"].encode())
    elif "write_hex" in step:
        os.write(1, bytes.fromhex(step["write_hex"]))
    elif "sleep" in step:
        time.sleep(step["sleep"])
    elif "touch" in step:
        open(step["touch"], "w").close()
    elif "exit" in step:
        os._exit(step["exit"])
    elif "signal" in step:
        signal.signal(step["signal"], signal.SIG_DFL)
        os.kill(os.getpid(), step["signal"])
    elif "ignore_term" in step:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    elif "term_marker" in step:
        signal.signal(signal.SIGTERM, lambda sig, _: note_and_exit(step["term_marker"], sig))
    elif "relay" in step:
        with open(step["relay"]) as fifo:
            for line in fifo:
                if line.strip():
                    perform(json.loads(line))


def note_and_exit(path, sig):
    with open(path, "w") as f:
        f.write(str(sig))
    os._exit(0)


if __name__ == "__main__":
    main()
