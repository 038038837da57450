#!/usr/bin/python3
"""Makes the heavy assets of the demo's course page (/course) into
demo/site/static/course/gen/, which git ignores:

  images     48 lesson thumbnails, a hero banner and 12 avatars (ImageMagick, seeded,
             so every run makes the same pictures)
  fonts      Lato (Debian's fonts-lato) and Font Awesome's web font (fonts-font-awesome),
             copied with their licences
  script     catalogue.js: the course catalogue, lesson transcripts, quizzes and a
             glossary, a few hundred KB as a learning site ships them
  cards      cards.html: the catalogue's cards, which the server puts into the page

Does nothing when the folder is complete; --force makes everything again.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import html
import json
import os
import random
import shutil
import subprocess
import sys
from pathlib import Path

DEMO_DIR = Path(__file__).resolve().parent
OUT = DEMO_DIR / "site" / "static" / "course" / "gen"
# Bumped whenever what is made here changes, so older folders are made again.
VERSION = "1"

LESSONS = 48
AVATARS = 12
FONTS = {
    "Lato-Regular.ttf": Path("/usr/share/fonts/truetype/lato/Lato-Regular.ttf"),
    "Lato-Bold.ttf": Path("/usr/share/fonts/truetype/lato/Lato-Bold.ttf"),
    "Lato-Italic.ttf": Path("/usr/share/fonts/truetype/lato/Lato-Italic.ttf"),
    "fontawesome-webfont.woff2": Path("/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.woff2"),
}
LICENCES = {
    "LICENSE-Lato.txt": Path("/usr/share/doc/fonts-lato/copyright"),
    "LICENSE-FontAwesome.txt": Path("/usr/share/doc/fonts-font-awesome/copyright"),
}

SUBJECTS = ["Maths", "Biology", "Physics", "Chemistry", "Geography", "History", "Languages", "Computing"]
TOPICS = [
    "fractions", "number lines", "photosynthesis", "cell division", "circuits", "magnetism", "acids and bases",
    "the periodic table", "river basins", "old maps", "the Roman roads", "trade routes", "verb tenses",
    "sorting algorithms", "binary numbers", "ecosystems", "plate tectonics", "weather fronts", "probability",
    "geometry proofs", "the water cycle", "energy transfer", "sound waves", "optics",
]
WORDS = (
    "learn observe measure compare predict explain model test record share notice pattern change energy "
    "system cycle force value shape scale map route signal reason evidence question answer example method "
    "result table graph unit step idea story source journey balance growth light water air soil current"
).split()
PALETTE = ["#3b82f6", "#f59e0b", "#10b981", "#ef4444", "#8b5cf6", "#14b8a6", "#f97316", "#0ea5e9", "#84cc16",
           "#e11d48", "#6366f1", "#22c55e"]


def sentence(rng: random.Random, low: int = 8, high: int = 18) -> str:
    words = [rng.choice(WORDS) for _ in range(rng.randint(low, high))]
    return words[0].capitalize() + " " + " ".join(words[1:]) + "."


def paragraph(rng: random.Random, sentences: int) -> str:
    return " ".join(sentence(rng) for _ in range(sentences))


def catalogue(rng: random.Random) -> dict:
    lessons = []
    for number in range(1, LESSONS + 1):
        subject = SUBJECTS[(number - 1) % len(SUBJECTS)]
        topic = TOPICS[(number * 7) % len(TOPICS)]
        lessons.append({
            "id": f"lesson-{number:02d}",
            "title": f"{topic[0].upper()}{topic[1:]}, part {1 + number // len(TOPICS)}",
            "subject": subject,
            "minutes": rng.choice([10, 15, 20, 25, 30, 45]),
            "progress": rng.randint(0, 100),
            "image": f"/static/course/gen/lesson-{number:02d}.jpg",
            "transcript": [paragraph(rng, rng.randint(4, 7)) for _ in range(4)],
            "quiz": [{
                "question": sentence(rng, 6, 12)[:-1] + "?",
                "answers": [sentence(rng, 2, 5) for _ in range(4)],
                "correct": rng.randint(0, 3),
                "explanation": sentence(rng),
            } for _ in range(6)],
        })
    glossary = [{"term": f"{rng.choice(WORDS)} {rng.choice(WORDS)}", "definition": sentence(rng, 12, 24)}
                for _ in range(400)]
    return {"lessons": lessons, "glossary": glossary}


def cards_html(data: dict) -> str:
    cards = []
    for index, lesson in enumerate(data["lessons"]):
        live = '<span class="badge-live"><i class="fa fa-circle"></i> live</span>' if index % 9 == 0 else ""
        cards.append(
            f'<article class="lesson" data-subject="{html.escape(lesson["subject"])}">'
            f'<img src="{lesson["image"]}" width="480" height="270" alt="">{live}'
            f'<div class="lesson-body"><h3>{html.escape(lesson["title"])}</h3>'
            f'<p class="lesson-meta"><i class="fa fa-book"></i> {html.escape(lesson["subject"])} · '
            f'<i class="fa fa-clock-o"></i> {lesson["minutes"]} min</p>'
            f'<div class="progress"><span style="--done: {lesson["progress"]}%"></span></div>'
            f'<button class="open" data-lesson="{lesson["id"]}"><i class="fa fa-play"></i> Continue</button>'
            "</div></article>")
    return "\n".join(cards) + "\n"


def image_jobs() -> list[list[str]]:
    jobs = []
    for number in range(1, LESSONS + 1):
        a, b = PALETTE[number % len(PALETTE)], PALETTE[(number * 5 + 3) % len(PALETTE)]
        jobs.append(["convert", "-seed", str(number), "-size", "480x270", f"plasma:{a}-{b}", "-blur", "0x1",
                     "-quality", "85", str(OUT / f"lesson-{number:02d}.jpg")])
    jobs.append(["convert", "-seed", "1000", "-size", "1600x480", "plasma:#1e3a8a-#0ea5e9", "-quality", "82",
                 str(OUT / "hero.jpg")])
    for number in range(1, AVATARS + 1):
        jobs.append(["convert", "-seed", str(2000 + number), "-size", "96x96",
                     f"plasma:{PALETTE[number % len(PALETTE)]}-#ffffff", "-depth", "8",
                     str(OUT / f"avatar-{number:02d}.png")])
    return jobs


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--force", action="store_true", help="make everything again")
    args = parser.parse_args(argv)
    stamp = OUT / "complete"
    if not args.force and stamp.is_file() and stamp.read_text().strip() == VERSION:
        return 0
    missing = [str(p) for p in [*FONTS.values(), *LICENCES.values()] if not p.is_file()]
    if missing or not shutil.which("convert"):
        print("make_course_assets: needs imagemagick, fonts-lato and fonts-font-awesome "
              f"(bash scripts/setup.sh); missing: {', '.join(missing) or 'convert'}", file=sys.stderr)
        return 1
    if OUT.exists():
        shutil.rmtree(OUT)
    OUT.mkdir(parents=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for result in pool.map(lambda job: subprocess.run(job, capture_output=True), image_jobs()):
            if result.returncode != 0:
                print(f"make_course_assets: {result.args[-1]}: {result.stderr.decode(errors='replace')}",
                      file=sys.stderr)
                return 1
    for name, source in {**FONTS, **LICENCES}.items():
        shutil.copyfile(source, OUT / name)
    data = catalogue(random.Random(2026))
    (OUT / "catalogue.js").write_text("window.COURSE_DATA = " + json.dumps(data, indent=1) + ";\n")
    (OUT / "cards.html").write_text(cards_html(data))
    stamp.write_text(VERSION + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
