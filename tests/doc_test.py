#!/usr/bin/env python3
"""The manual pages and bash completions against the programs they describe.

    python3 tests/doc_test.py --upload BIN --server BIN --page1 PAGE --page8 PAGE \
        --completion-dir DIR

The programs' own --help is the reference: every option it lists must have an entry in the
OPTIONS section of the rendered page and be offered by the completion, so that an option added
to a program and forgotten in either fails here, by name. The pages must render without groff
warnings and carry the version that --version prints; the completions must parse. Exits 0 when
all holds, 1 with every problem listed otherwise.
"""

import argparse
import os
import re
import subprocess
import sys

TIMEOUT = 60

# An entry of the help's option list starts with a short indent and a dash; the description's
# continuation lines are indented further and the usage lines start unindented.
OPTION_ENTRY = re.compile(r"^ {1,8}-")
# An option as a whole word: "-s" must not be found inside "--src" or "-s2".
OPTION_TOKEN = re.compile(r"(?<![\w-])(--[A-Za-z][\w-]*|-[A-Za-z])(?![\w-])")
# The value names a description offers as alternatives: "stop_and_wait | selective_repeat".
ALTERNATIVES = re.compile(r"\b\w+(?: \| \w+)+")
SECTION_HEADING = re.compile(r"^[A-ZÁÉÍÓÚÑ][A-ZÁÉÍÓÚÑ ]*$")
OPTIONS_HEADINGS = ("OPCIONES", "OPTIONS")
# Overstrikes (bold, underline) and SGR sequences, in case the environment made man keep them.
FORMATTING = re.compile(r".\x08|\x1b\[[0-9;]*m")
# Font escapes, so that "\fB-s" is seen as a bare "-s" in the page's source.
FONT_ESCAPE = re.compile(r"\\f(?:\[[^]]*\]|\(..|.)")


def run(argv, env=None, stdin=None):
    return subprocess.run(
        argv,
        env=env,
        input=stdin,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=False,
    )


def man_environment(width):
    env = dict(os.environ)
    # Whatever the user set for interactive reading must not change what is checked.
    for name in ("MAN_KEEP_FORMATTING", "MANROFFOPT", "MANOPT", "GROFF_SGR", "MANPAGER", "PAGER"):
        env.pop(name, None)
    # UTF-8, so that a hyphen written unescaped in the page may show as U+2010 and not match.
    env["LC_ALL"] = "C.UTF-8"
    env["MANWIDTH"] = str(width)
    return env


def help_entries(help_text):
    """The help's option entries: (the options it names, its description)."""
    entries = []
    for line in help_text.splitlines():
        if OPTION_ENTRY.match(line):
            names, _, description = line.strip().partition("  ")
            entries.append((OPTION_TOKEN.findall(names), description.strip()))
        elif entries and line.startswith(" ") and line.strip():
            options, description = entries[-1]
            entries[-1] = (options, (description + " " + line.strip()).strip())
    return entries


def contains_option(text, option):
    return re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", text) is not None


def options_section(rendered):
    """The lines of the rendered page's OPTIONS section, or None when it has none."""
    lines = rendered.splitlines()
    for i, line in enumerate(lines):
        if line.strip() in OPTIONS_HEADINGS and not line.startswith(" "):
            section = []
            for following in lines[i + 1 :]:
                if SECTION_HEADING.match(following):
                    break
                section.append(following)
            return section
    return None


def check_page(program, options, page, version, problems):
    if not os.path.isfile(page):
        problems.append(f"{page}: no such page (is doc/ configured?)")
        return
    with open(page, encoding="utf-8") as f:
        source = f.read()

    if "@PROJECT_VERSION@" in source:
        problems.append(f"{page}: @PROJECT_VERSION@ was not substituted")
    th = next((line for line in source.splitlines() if line.startswith(".TH")), None)
    if th is None:
        problems.append(f"{page}: no .TH line")
    elif version and not re.search(r"(?<![\d.])" + re.escape(version) + r"(?![\d.])", th):
        problems.append(f"{page}: .TH line does not carry version {version} ({th!r})")

    for width in (80, 250):
        warned = run(["man", "--warnings", "-l", page], env=man_environment(width))
        if warned.returncode != 0 or warned.stderr.strip():
            problems.append(
                f"{page}: man --warnings at width {width} (status {warned.returncode}):\n"
                + warned.stderr.rstrip()
            )

    rendered_run = run(["man", "-l", page], env=man_environment(250))
    if rendered_run.returncode != 0:
        problems.append(f"{page}: man -l failed: {rendered_run.stderr.rstrip()}")
        return
    rendered = FORMATTING.sub("", rendered_run.stdout)
    if version and not contains_option(rendered, version):
        problems.append(f"{page}: the rendered page does not show version {version}")

    section = options_section(rendered)
    if section is None:
        problems.append(f"{page}: no {' or '.join(OPTIONS_HEADINGS)} section")
        return
    # An option is documented when an entry of the section names it in its tag, not merely
    # when some sentence mentions it.
    tags = "\n".join(line for line in section if line.lstrip().startswith("-"))
    missing = [o for o in options if not contains_option(tags, o)]
    for option in missing:
        lookalike = option.replace("-", "\u2010")
        hint = (
            " (rendered with U+2010 HYPHEN: write it as \\- in the page)"
            if lookalike in rendered
            else ""
        )
        problems.append(f"{page}: {program} {option} has no entry under OPTIONS{hint}")

    # A bare "-" renders as a hyphen on terminals that distinguish them (copying it gives no
    # option), whatever this system's groff shows.
    for number, line in enumerate(source.splitlines(), 1):
        if line.startswith('.\\"') or line.startswith("'\\\""):
            continue
        bare = re.findall(r"(?<![\\\w-])--?[A-Za-z][\w-]*", FONT_ESCAPE.sub(" ", line))
        for token in bare:
            problems.append(f"{page}:{number}: {token!r} written with a bare hyphen: use \\-")


def offered(script, program, words):
    """What the completion in `script` offers for the command line `words` (the last one being
    completed), without bash-completion."""
    driver = r"""
source "$1" || exit 1
spec=$(complete -p "$2") || exit 1
fn=${spec#*-F }
fn=${fn%% *}
shift 2
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
prev=""
((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
"$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "$prev" 2>/dev/null
printf '%s\n' "${COMPREPLY[@]}"
"""
    result = run(["bash", "--norc", "--noprofile", "-c", driver, "driver", script, program] + words)
    if result.returncode != 0:
        return None
    return [w for w in result.stdout.splitlines() if w]


def check_completion(program, entries, directory, problems):
    script = os.path.join(directory, program)
    if not os.path.isfile(script):
        problems.append(f"{script}: no completion for {program}")
        return
    syntax = run(["bash", "-n", script])
    if syntax.returncode != 0 or syntax.stderr.strip():
        problems.append(f"{script}: bash -n: {syntax.stderr.rstrip()}")
        return

    offer = offered(script, program, [program, "-"])
    if offer is None:
        problems.append(f"{script}: does not register a completion for {program}")
        return
    for options, _ in entries:
        for option in options:
            if option not in offer:
                problems.append(f"{script}: {program} {option} is not offered after '-'")

    # The values a description lists as alternatives are offered after its option.
    for options, description in entries:
        for alternatives in ALTERNATIVES.findall(description):
            values = [v.strip() for v in alternatives.split("|")]
            after = offered(script, program, [program, options[0], ""]) or []
            for value in values:
                if value not in after:
                    problems.append(
                        f"{script}: {program} {options[0]} does not offer {value!r}"
                    )


def check_program(program, binary, page, completion_dir, problems):
    shown = run([binary, "--help"])
    if shown.returncode != 0:
        problems.append(f"{program} --help: status {shown.returncode}: {shown.stderr.rstrip()}")
        return
    entries = help_entries(shown.stdout)
    options = [o for names, _ in entries for o in names]
    # A help whose layout this reader no longer understands must not pass for one with nothing
    # to check.
    if "--help" not in options:
        problems.append(f"{program} --help: no option list found in:\n{shown.stdout}")
        return

    version = None
    told = run([binary, "--version"])
    match = re.fullmatch(r"(\S+) (\d+(?:\.\d+)+)\n?", told.stdout)
    if told.returncode != 0 or not match or match.group(1) != program:
        problems.append(
            f"{program} --version: status {told.returncode}, printed {told.stdout!r}, "
            f"expected '{program} X.Y.Z'"
        )
    else:
        version = match.group(2)

    check_page(program, options, page, version, problems)
    check_completion(program, entries, completion_dir, problems)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--upload", required=True, help="the upload binary")
    parser.add_argument("--server", required=True, help="the upload-server binary")
    parser.add_argument("--page1", required=True, help="the configured upload.1")
    parser.add_argument("--page8", required=True, help="the configured upload-server.8")
    parser.add_argument("--completion-dir", required=True, help="holds upload and upload-server")
    args = parser.parse_args()

    problems = []
    check_program("upload", args.upload, args.page1, args.completion_dir, problems)
    check_program("upload-server", args.server, args.page8, args.completion_dir, problems)
    if problems:
        print(f"{len(problems)} problem(s):")
        for problem in problems:
            print(f"- {problem}")
        return 1
    print("manual pages and completions match both programs' --help")
    return 0


if __name__ == "__main__":
    sys.exit(main())
