#!/usr/bin/env python3
"""Yield and CPU time of vaultix --recover over the whole corpus.

Every kind of tests/e2e/recovercorpus.py at 50, 75, 90 and 95% (the fills
that once fooled the rule at 80 to 88% as well), each secured by
build/vaultix under a random password of 1 to 30 characters, then
recovered; and the floppies recovery must refuse or cannot make certain
(random bytes, all zeros, a plain FAT floppy never secured, floppies secured
under keys no password gives). Prints one line per floppy, then the goals:

- certain sectors that are wrong, and files wholly certain that are wrong
  (both must be 0);
- every kind up to 90% full gives an image with at least 2,600 certain;
- English prose and code-page text at 90%, executables at 95%, exact;
- fragmented and deleted-data floppies exact at 50%, an image at 75%;
- how often the likeliest key was right for doubtful sectors;
- the most CPU time of one run (the goal: under 1 s), refusals included.

    bench/recover_run.py [--seeds N] [--build DIR] [-j N] [--json FILE]
"""
import argparse
import json
import os
import random
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import recovercorpus as rc  # noqa: E402


def refusals(build):
    """Floppies that are not secured: each run's CPU time and status."""
    out = []
    scratch = tempfile.mkdtemp(prefix="vaultix-refusals-")
    try:
        made = {"random bytes": random.Random(1).randbytes(1474560),
                "zeros": bytes(1474560)}
        plain = os.path.join(scratch, "plain.img")
        rc.make_plain("prose", 0.5, 1, plain, rc.Sources())
        made["plain FAT floppy"] = rc.slurp(plain)
        for name, data in made.items():
            path = os.path.join(scratch, "floppy.img")
            with open(path, "wb") as f:
                f.write(data)
            target = os.path.join(scratch, "out.img")
            status, _, cpu, _ = rc.cpu_of([os.path.join(build, "vaultix"), "--recover", path,
                                          "--output", target])
            out.append({"kind": name, "status": status, "cpu": round(cpu, 3),
                        "written": os.path.exists(target)})
            if os.path.exists(target):
                os.unlink(target)
    finally:
        import shutil
        shutil.rmtree(scratch, ignore_errors=True)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=2)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("-j", type=int, default=4)
    parser.add_argument("--json")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    from concurrent.futures import ThreadPoolExecutor
    src = rc.Sources()
    cases = rc.corpus(list(rc.KINDS), rc.SHARES, args.seeds)
    with ThreadPoolExecutor(args.j) as pool:
        runs = list(pool.map(lambda c: rc.run_one(build, *c, src), cases))
        voted = list(pool.map(lambda c: rc.run_one(build, *c, src, random_key=True),
                              rc.corpus(list(rc.KINDS), rc.SHARES, 1)))
    refused = refusals(build)

    done = [r for r in runs if "certain" in r]
    secured = [r for r in runs if "secure_refused" not in r]
    print("%d floppies secured by the program (%d refused by securing: too full for its"
          " 58,880 free bytes)" % (len(secured), len(runs) - len(secured)))
    print("  recovered %d, exact %d; certain but wrong %d; wholly certain files wrong %d"
          " (of %d)" % (len(done), sum(r["image_equal"] for r in done),
                        sum(r["certain_wrong"] for r in done),
                        sum(r["files_certain_wrong"] for r in done),
                        sum(r["files_certain"] for r in done)))
    not_image = [r for r in secured if "certain" not in r]
    for r in not_image:
        print("  no image: %s %d%% seed %d: %s" % (r["kind"], r["share"] * 100, r["seed"],
                                                  r.get("refused", "")[:100]))

    def goal(name, rows, test):
        met = [r for r in rows if test(r)]
        print("  %-58s %3d of %3d" % (name, len(met), len(rows)))

    upto90 = [r for r in secured if r["share"] <= 0.90]
    goal("up to 90%: an image with at least 2,600 certain", upto90,
         lambda r: r.get("certain", 0) >= 2600)
    goal("prose, code-page text at 90%, executables at 95%: exact",
         [r for r in secured if (r["kind"] in ("prose", "codepage") and r["share"] == 0.90)
          or (r["kind"] == "exe" and r["share"] == 0.95)], lambda r: r.get("image_equal"))
    goal("fragmented, deleted data at 50%: exact",
         [r for r in secured if r["kind"] in ("fragmented", "deleted", "deletedrandom")
          and r["share"] == 0.50], lambda r: r.get("image_equal"))
    goal("fragmented, deleted data at 75%: an image",
         [r for r in secured if r["kind"] in ("fragmented", "deleted", "deletedrandom")
          and r["share"] == 0.75], lambda r: "certain" in r)

    vdone = [r for r in voted if "certain" in r]
    doubtful = sum(r["doubtful"] for r in vdone)
    right = sum(r["doubtful_right"] for r in vdone)
    print("%d floppies under keys no password gives (the votes alone): %d images, %d"
          " refused; certain but wrong %d" % (len(voted), len(vdone),
                                              len(voted) - len(vdone),
                                              sum(r["certain_wrong"] for r in vdone)))
    print("  doubtful sectors the likeliest key got right: %d of %d (%.1f%%)" % (
        right, doubtful, 100.0 * right / max(1, doubtful)))
    for r in refused:
        print("  %-18s exit %d, %s, %.3f s CPU" % (r["kind"], r["status"],
                                                  "written" if r["written"] else "nothing written",
                                                  r["cpu"]))
    cpus = [r["cpu"] for r in runs + voted + refused if "cpu" in r]
    print("CPU per run: most %.3f s, median %.3f s over %d runs (the goal: under 1 s)" % (
        max(cpus), sorted(cpus)[len(cpus) // 2], len(cpus)))
    slow = sorted((r for r in runs + voted if "cpu" in r), key=lambda r: -r["cpu"])[:3]
    for r in slow:
        print("  slowest: %s %d%% seed %d%s: %.3f s" % (
            r["kind"], r["share"] * 100, r["seed"], " (votes only)" if not r["length"] else "",
            r["cpu"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"runs": runs, "votes": voted, "refusals": refused}, f, indent=1)
    bad = sum(r["certain_wrong"] + r["files_certain_wrong"] for r in done + vdone)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
