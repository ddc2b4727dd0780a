#!/usr/bin/env python3
"""The README's example outputs, made from the build.

Each example sits between two markers:

    <!-- example: COMMAND -->
    ```
    $ COMMAND
    output ...
    ```
    <!-- example: end -->

COMMAND runs in a shell from the repository's root, with
build/tools/vornix/vornix standing for the program given by --vornix; the
block shows the command and what it printed. `<!-- example file: PATH -->`
shows the file PATH as it is. --update rewrites the blocks, --check exits 1
when one is not what the build prints (wall-clock figures aside).
"""
import argparse
import os
import re
import subprocess
import sys

PROGRAM = "build/tools/vornix/vornix"
BEGIN = re.compile(r"^<!-- example( file)?: (.+?) -->$")
END = "<!-- example: end -->"
# What differs from run to run on the same build: the host's speed.
WALL_CLOCK = [re.compile(r"in [0-9.]+ s real"), re.compile(r"host speed .*")]


def output_of(command, root, program):
    shell = command.replace(PROGRAM, program)
    done = subprocess.run(["/bin/bash", "-c", shell], cwd=root, capture_output=True,
                          text=True, timeout=300)
    # A pipe's last command decides the status; a reader that stops early
    # (sed q) ends the program quietly, so an empty output is the failure.
    if done.returncode != 0 or not done.stdout:
        sys.exit(f"readme_examples: `{command}` exited {done.returncode} with {len(done.stdout)} bytes: "
                 f"{done.stderr.strip()}")
    return done.stdout


def block(kind, what, fence, root, program):
    if kind:
        with open(os.path.join(root, what)) as f:
            body = f.read()
    else:
        body = f"$ {what}\n" + output_of(what, root, program)
    return [fence] + body.rstrip("\n").split("\n") + ["```"]


def regenerate(lines, root, program):
    out, i = [], 0
    while i < len(lines):
        m = BEGIN.match(lines[i])
        if not m or lines[i] == END:
            out.append(lines[i])
            i += 1
            continue
        try:
            end = lines.index(END, i)
        except ValueError:
            sys.exit(f"readme_examples: the example at line {i + 1} has no `{END}`")
        fence = lines[i + 1] if i + 1 < end and lines[i + 1].startswith("```") else "```"
        out.append(lines[i])
        out += block(m.group(1), m.group(2), fence, root, program)
        out.append(END)
        i = end + 1
    return out


def masked(lines):
    text = "\n".join(lines)
    for pattern in WALL_CLOCK:
        text = pattern.sub("<wall clock>", text)
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("readme")
    parser.add_argument("--vornix", required=True, help="the program to run")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--update", action="store_true")
    mode.add_argument("--check", action="store_true")
    a = parser.parse_args()
    root = os.path.dirname(os.path.abspath(a.readme))
    with open(a.readme) as f:
        lines = f.read().split("\n")
    wanted = regenerate(lines, root, os.path.abspath(a.vornix))
    if a.update:
        with open(a.readme, "w") as f:
            f.write("\n".join(wanted))
        return 0
    if masked(wanted) != masked(lines):
        for old, new in zip(masked(lines).split("\n"), masked(wanted).split("\n")):
            if old != new:
                print(f"readme_examples: {a.readme} is not this build's (`make examples` writes it):\n"
                      f"  README: {old}\n  build:  {new}")
                break
        else:
            print(f"readme_examples: {a.readme} is not this build's (`make examples` writes it)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
