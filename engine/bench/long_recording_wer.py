#!/usr/bin/env python3
"""Word error rate of long recordings, as a user meets them: real and spoken
speech joined into recordings of several minutes, transcribed by `quibbit
serve` on the real Whisper base model, against the same speech cut into its
sentences and transcribed one by one.

  long_recording_wer.py --weights DIR [--work DIR] [--exe LABEL=PATH]...

--weights is a weights directory holding whisper-base (the real-model tests
install one under <build>/real-model/home/.local/share/quibbit/weights).
Every --exe is a quibbit binary; give an old and a new build to compare them
in one run (default: ./build/engine/quibbit). Recordings are written under
--work (default: a temporary directory).

The recordings:
  jfk x55            the 11 s speech 55 times back to back (10 minutes)
  jfk x20 + 1 s gaps the speech 20 times with a second of silence between
  jfk + 25 s silence the speech, then silence
  jfk to 30 s + 1    the speech padded with silence to one sample past 30 s
  sentences          100 read sentences in two voices (espeak-ng), back to back
  sentences + gaps   the same with 0.7 s of silence between them
  sentences + tail   the sentences back to back, then 25 s of silence
  sentences 1 by 1   each sentence alone (the reference: the best a cut can do)

For each, the table gives the reference's words, the words recovered (those
the best alignment matches), substitutions, deletions, insertions and the
word error rate (S + D + I over the reference's words).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

JFK_TEXT = ("And so, my fellow Americans, ask not what your country can do for you, "
            "ask what you can do for your country.")

SENTENCES = """The birch canoe slid on the smooth planks.
Glue the sheet to the dark blue background.
It's easy to tell the depth of a well.
These days a chicken leg is a rare dish.
Rice is often served in round bowls.
The juice of lemons makes fine punch.
The box was thrown beside the parked truck.
The hogs were fed chopped corn and garbage.
Four hours of steady work faced us.
A large size in stockings is hard to sell.
The boy was there when the sun rose.
A rod is used to catch pink salmon.
The source of the huge river is the clear spring.
Kick the ball straight and follow through.
Help the woman get back to her feet.
A pot of tea helps to pass the evening.
Smoky fires lack flame and heat.
The soft cushion broke the man's fall.
The salt breeze came across from the sea.
The girl at the booth sold fifty bonds.
The small pup gnawed a hole in the sock.
The fish twisted and turned on the bent hook.
Press the pants and sew a button on the vest.
The swan dive was far short of perfect.
The beauty of the view stunned the young boy.
Two blue fish swam in the tank.
Her purse was full of useless trash.
The colt reared and threw the tall rider.
It snowed, rained, and hailed the same morning.
Read verse out loud for pleasure.
Hoist the load to your left shoulder.
Take the winding path to reach the lake.
Note closely the size of the gas tank.
Wipe the grease off his dirty face.
Mend the coat before you go out.
The wrist was badly strained and hung limp.
The stray cat gave birth to kittens.
The young girl gave no clear response.
The meal was cooked before the bell rang.
What joy there is in living.
A king ruled the state in the early days.
The ship was torn apart on the sharp reef.
Sickness kept him home the third week.
The wide road shimmered in the hot sun.
The lazy cow lay in the cool grass.
Lift the square stone over the fence.
The rope will bind the seven books at once.
Hop over the fence and plunge in.
The friendly gang left the drugstore.
Mesh wire keeps chicks inside.
The frosty air passed through the coat.
The crooked maze failed to fool the mouse.
Adding fast leads to wrong sums.
The show was a flop from the very start.
A saw is a tool used for making boards.
The wagon moved on well oiled wheels.
March the soldiers past the next hill.
A cup of sugar makes sweet fudge.
Place a rosebush near the porch steps.
Both lost their lives in the raging storm.
We talked of the side show in the circus.
Use a pencil to write the first draft.
He ran halfway to the hardware store.
The clock struck to mark the third period.
A small creek cut across the field.
Cars and buses stalled in snow drifts.
The set of china hit the floor with a crash.
This is a grand season for hikes on the road.
The dune rose from the edge of the water.
Those words were the cue for the actor to leave.
A yacht slid around the point into the bay.
The two met while playing on the sand.
The ink stain dried on the finished page.
The walled town was seized without a fight.
The lease ran out in sixteen weeks.
A tame squirrel makes a nice pet.
The horn of the car woke the sleeping cop.
The heart beat strongly and with firm strokes.
The pearl was worn in a thin silver ring.
The fruit peel was cut in thick slices.
The Navy attacked the big task force.
See the cat glaring at the scared mouse.
There are more than two factors here.
The hat brim was wide and too droopy.
The lawyer tried to lose his case.
The grass curled around the fence post.
Cut the pie into large parts.
Men strive but seldom get rich.
Always close the barn door tight.
He lay prone and hardly moved a limb.
The slush lay deep along the street.
A wisp of cloud hung in the blue air.
A pound of sugar costs more than eggs.
The fin was sharp and cut the clear water.
The play seems dull and quite stupid.
Bail the boat to stop it from sinking.
The term ended in late June that year.
A tusk is used to make costly gifts.
Ten pins were set in order.
The bill was paid every third week.""".split("\n")

VOICES = ["en-us", "en"]

ONES = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
        "sixteen seventeen eighteen nineteen").split()
TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()


def number_words(n):
    if n < 20:
        return [ONES[n]]
    if n < 100:
        return [TENS[n // 10]] + ([ONES[n % 10]] if n % 10 else [])
    return [str(n)]


def words(text):
    """Lower-case words without punctuation; numbers under 100 spelt out."""
    text = text.lower().replace("-", " ")
    out = []
    for w in re.sub(r"[^a-z0-9' ]", " ", text).split():
        w = w.strip("'")
        if not w:
            continue
        out.extend(number_words(int(w)) if w.isdigit() else [w])
    return out


def align(ref, hyp):
    """(hits, substitutions, deletions, insertions) of the best alignment."""
    n, m = len(ref), len(hyp)
    # cost and the counts of one best path, row by row
    prev = [(j, 0, 0, 0, j) for j in range(m + 1)]  # (cost, hits, subs, dels, ins)
    for i in range(1, n + 1):
        cur = [(i, 0, 0, i, 0)]
        for j in range(1, m + 1):
            c, h, s, d, ins = prev[j - 1]
            same = ref[i - 1] == hyp[j - 1]
            best = (c + (0 if same else 1), h + same, s + (not same), d, ins)
            c, h, s, d, ins = prev[j]
            if c + 1 < best[0]:
                best = (c + 1, h, s, d + 1, ins)
            c, h, s, d, ins = cur[j - 1]
            if c + 1 < best[0]:
                best = (c + 1, h, s, d, ins + 1)
            cur.append(best)
        prev = cur
    _, h, s, d, ins = prev[m]
    return h, s, d, ins


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def to16k(src, dst):
    run(["sox", src, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", dst])


def make_recordings(work, jfk):
    """[(name, [wav], reference text)]: a list of one wav is one recording;
    the one-by-one entry lists every sentence's wav."""
    silence = os.path.join(work, "gap07.wav")
    run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", silence, "trim", "0", "0.7"])
    second = os.path.join(work, "gap1.wav")
    run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", second, "trim", "0", "1"])

    singles, texts = [], []
    for v in VOICES:
        for i, text in enumerate(SENTENCES):
            raw = os.path.join(work, "raw_%s_%03d.wav" % (v, i))
            wav = os.path.join(work, "s_%s_%03d.wav" % (v, i))
            if not os.path.exists(wav):
                run(["espeak-ng", "-v", v, "-w", raw, text])
                to16k(raw, wav)
                os.remove(raw)
            singles.append(wav)
            texts.append(text)
    all_text = " ".join(texts)

    def joined(name, parts, extra=()):
        path = os.path.join(work, name)
        if not os.path.exists(path):
            run(["sox"] + parts + [path] + list(extra))
        return path

    gapped = []
    for s in singles:
        gapped += [s, silence]
    jfk_gapped = []
    for _ in range(20):
        jfk_gapped += [jfk, second]
    recordings = [
        ("jfk x55", joined("jfk55.wav", [jfk] * 55), " ".join([JFK_TEXT] * 55)),
        ("jfk x20 + 1 s gaps", joined("jfk20gaps.wav", jfk_gapped[:-1]), " ".join([JFK_TEXT] * 20)),
        ("jfk + 25 s silence", joined("jfktail.wav", [jfk], ["pad", "0", "25"]), JFK_TEXT),
        ("jfk to 30 s + 1", joined("jfk30p1.wav", [jfk], ["pad", "0", "19.0000625"]), JFK_TEXT),
        ("sentences", joined("sentences.wav", singles), all_text),
        ("sentences + gaps", joined("sentences_gaps.wav", gapped[:-1]), all_text),
        ("sentences + tail", joined("sentences_tail.wav", singles, ["pad", "0", "25"]), all_text),
    ]
    return recordings, singles, texts


def serve(exe, home, paths):
    """The text of each request's answer, in order."""
    env = dict(os.environ, HOME=home)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    p = subprocess.run([exe, "serve"], input="".join(p + "\n" for p in paths), env=env, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    answers = [json.loads(line) for line in p.stdout.splitlines()]
    if len(answers) != len(paths):
        sys.exit("%s answered %d of %d requests:\n%s" % (exe, len(answers), len(paths), p.stderr[-3000:]))
    return [a.get("text", "ERROR " + a.get("error", "")) for a in answers]


def seconds(path):
    out = subprocess.run(["soxi", "-D", path], check=True, stdout=subprocess.PIPE, text=True).stdout
    return float(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--weights", required=True)
    ap.add_argument("--work")
    ap.add_argument("--exe", action="append", default=[])
    ap.add_argument("--data", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                   "tools", "data"))
    ap.add_argument("--show", action="store_true", help="print every long recording's text")
    args = ap.parse_args()
    exes = [e.split("=", 1) if "=" in e else (e, e) for e in args.exe] or [("build", "build/engine/quibbit")]

    work = args.work or tempfile.mkdtemp(prefix="qbt-wer-")
    os.makedirs(work, exist_ok=True)
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".config", "quibbit"), exist_ok=True)
    with open(os.path.join(home, ".config", "quibbit", "config.toml"), "w") as f:
        f.write('[model]\nweights_dir = "%s"\nwhisper_model = "base"\n' % os.path.abspath(args.weights))

    recordings, singles, texts = make_recordings(work, os.path.join(args.data, "jfk_16k_mono_s16.wav"))
    rows = []
    one_by_one = None
    for label, exe in exes:
        heard = serve(exe, home, [r[1] for r in recordings] + singles)
        for (name, path, ref), hyp in zip(recordings, heard):
            rows.append((name, label, seconds(path), words(ref), words(hyp)))
            if args.show:
                print("[%s] %s: %s\n" % (label, name, hyp))
        single = heard[len(recordings):]
        ref = [w for t in texts for w in words(t)]
        hyp = [w for t in single for w in words(t)]
        if one_by_one is None:
            one_by_one = single
        elif single != one_by_one:
            print("warning: %s transcribes the single sentences differently" % label)
        rows.append(("sentences 1 by 1", label, sum(seconds(s) for s in singles), ref, hyp))

    print("| recording | build | length s | words | recovered | subs | dels | ins | WER |")
    print("|---|---|---|---|---|---|---|---|---|")
    order = {name: i for i, (name, _, _) in enumerate(recordings)}
    order["sentences 1 by 1"] = len(order)
    for name, label, length, ref, hyp in sorted(rows, key=lambda r: order[r[0]]):
        h, s, d, i = align(ref, hyp)
        print("| %s | %s | %.1f | %d | %d | %d | %d | %d | %.1f %% |" %
              (name, label, length, len(ref), h, s, d, i, 100.0 * (s + d + i) / len(ref)))
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
