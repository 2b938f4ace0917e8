"""quellaro-scan --report in a real browser (Debian's headless Chromium): a
batch of real audio (passing, failing, too short, broken, two tracks, a
name that is not UTF-8) gives one section per track with the values the
JSON gives, a graph with the band and the curve for each measured track, a
screenshot that is not blank and a printed PDF that names every file and
its verdict, each file on a page of its own; with --correct each copy's
values and verdict beside the original's, and the summary's count of
corrected tracks; and a batch of hostile names
adds no element and runs no script. Usage: report_browser_test.py
QUELLARO_SCAN."""

import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import batch  # noqa: E402
from checks import Checks  # noqa: E402

check = Checks(echo=True)


class Element:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent = tag, dict(attrs), parent
        self.children, self.text = [], ""

    def all(self, tag=None, cls=None):
        for child in self.children:
            if (tag is None or child.tag == tag) and (
                    cls is None or cls in (child.attrs.get("class") or "").split()):
                yield child
            yield from child.all(tag, cls)

    def all_text(self):
        return self.text + "".join(c.all_text() for c in self.children)


VOID = {"meta", "br", "img", "link", "input", "hr", "col", "area", "base", "source", "wbr"}


class Tree(html.parser.HTMLParser):
    """The DOM as Chromium dumps it, as a tree of elements."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.root = Element("#root", [], None)
        self.at = self.root
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        element = Element(tag, attrs, self.at)
        self.at.children.append(element)
        if tag not in VOID:
            self.at = element

    def handle_startendtag(self, tag, attrs):
        self.at.children.append(Element(tag, attrs, self.at))

    def handle_endtag(self, tag):
        node = self.at
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self.at = node.parent

    def handle_data(self, data):
        self.at.text += data


def chromium(work, *args, url):
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    argv = ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={profile}", *args, url]
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=120)
    check(done.returncode == 0, f"chromium {args}: status {done.returncode}: {done.stderr[-800:]!r}")
    return done.stdout


def scan(*args):
    return subprocess.run([SCAN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=240)


def dom_of(work, report):
    return Tree(chromium(work, "--dump-dom", url="file://" + report).decode("utf-8"))


def shape(tree):
    """The elements in document order, tag and class: what a name could add to."""
    return [(e.tag, e.attrs.get("class")) for e in tree.root.all()]


def check_batch(work):
    folder = os.path.join(work, "batch").encode()
    names = batch.make_batch(folder)
    report = os.path.join(work, "report.html")
    lines = os.path.join(work, "records.jsonl")
    done = scan("--report", report, "--json", lines, folder)
    check(done.returncode == 1, f"the batch's scan: {done.returncode} {done.stderr!r}")
    with open(lines) as f:
        records = [json.loads(line) for line in f]
    tree = dom_of(work, report)
    check(not list(tree.root.all("script")), "no script element")
    tracks = list(tree.root.all("article", "track"))
    check(len(tracks) == len(records) == len(names) + 1,
          f"{len(tracks)} track sections for {len(records)} records")
    sections = list(tree.root.all("section", "file"))
    check(len(sections) == len(names), f"{len(sections)} file sections for {len(names)} files")
    for article, record in zip(tracks, records):
        where = record["file_name"]
        verdict = {"Pass": "pass", "Fail": "fail", None: "none"}[record["verdict"]]
        check(article.attrs.get("data-verdict") == verdict,
              f"{where}: data-verdict {article.attrs.get('data-verdict')}, not {verdict}")
        said = next(article.all("p", "verdict")).all_text()
        word = {"pass": "PASS", "fail": "FAIL", "none": "Not measured"}[verdict]
        check(said.startswith(word), f"{where}: verdict reads {said!r}")
        if record["reason"]:
            check(record["reason"] in said, f"{where}: the reason in {said!r}")
        cells = [[td.all_text() for td in tr.all("td")] for tr in article.all("tr")]
        measured = {row[0]: row[1] for row in cells if row}
        for metric, key, unit in (("Integrated loudness", "integrated_lufs", "LUFS"),
                                  ("True peak", "true_peak_dbtp", "dBTP"),
                                  ("Loudness range", "lra_lu", "LU")):
            want = "\u2014" if record[key] is None else f"{record[key]:.1f} {unit}"
            check(measured.get(metric) == want,
                  f"{where}: {metric} reads {measured.get(metric)!r}, not {want!r}")
        graphs = list(article.all("svg"))
        if record["verdict"] is None:
            check(not graphs, f"{where}: no graph without values")
            continue
        check(len(graphs) == 1, f"{where}: {len(graphs)} graphs")
        for svg in graphs:
            check(len(list(svg.all("rect", "band"))) == 1, f"{where}: the band")
            check(any(p.attrs.get("points", "").strip() for p in svg.all("polyline", "momentary")),
                  f"{where}: the momentary curve")
            check(any(p.attrs.get("points", "").strip()
                      for p in svg.all("polyline", "short-term")), f"{where}: the short-term curve")
    failed = [a.attrs.get("href") for a in tree.root.all("a")]
    want = [f"#{t.attrs['id']}" for t in tracks if t.attrs.get("data-verdict") != "pass"]
    check(failed == want, f"the summary links {failed}, not {want}")

    shot = os.path.join(work, "shot.png")
    chromium(work, f"--screenshot={shot}", "--window-size=1000,1400", url="file://" + report)
    colours = subprocess.run(["identify", "-format", "%k", shot], stdout=subprocess.PIPE,
                             timeout=60).stdout.decode()
    check(colours.isdigit() and int(colours) > 16, f"the screenshot holds {colours!r} colours")

    pdf = os.path.join(work, "report.pdf")
    chromium(work, f"--print-to-pdf={pdf}", "--no-pdf-header-footer", url="file://" + report)
    text = subprocess.run(["pdftotext", "-layout", pdf, "-"], stdout=subprocess.PIPE,
                          check=True, timeout=60).stdout.decode("utf-8", "replace")
    pages = text.split("\f")
    for record in records:
        check(record["file_name"] in text or record["file_name"].split(" · ")[0] in text,
              f"the PDF names {record['file_name']!r}")
    for word, count in (("PASS", 3), ("FAIL:", 2), ("Not measured", 2)):
        check(text.count(word) >= count, f"the PDF says {word} {text.count(word)} times")
    # Each file's section starts a page: its name is the page's first text.
    starts = [p.strip().splitlines()[0].strip() for p in pages if p.strip()]
    for name in names:
        shown = name.decode("utf-8", "replace")
        check(shown in starts, f"a page starts with {shown!r}: {starts}")


def check_corrected(work):
    """--correct with --report: each corrected track shows the copy's values
    and verdict beside the original's, the gain, the note and the copy; the
    summary counts what was corrected; all of it prints."""
    folder = os.path.join(work, "batch").encode()
    report = os.path.join(work, "corrected.html")
    lines = os.path.join(work, "corrected.jsonl")
    done = scan("--target", "default", "--correct", os.path.join(work, "fixed"), "--report",
                report, "--json", lines, folder)
    check(done.returncode == 1, f"the corrected scan: {done.returncode} {done.stderr!r}")
    with open(lines) as f:
        records = [json.loads(line) for line in f]
    tree = dom_of(work, report)
    summary = next(tree.root.all("section"))
    head = [th.all_text() for th in summary.all("th")]
    counts = [td.all_text() for td in summary.all("td")]
    fixed = sum(r["corrected_verdict"] == "Pass" and r["copy"] is not None for r in records)
    check(head[-2:] == ["Corrected", "Not corrected"] and counts[-2:] == [str(fixed), "0"],
          f"the summary: {head} {counts}")
    tracks = list(tree.root.all("article", "track"))
    check(len(tracks) == len(records), f"{len(tracks)} tracks for {len(records)} records")
    for article, record in zip(tracks, records):
        where = record["file_name"]
        boxes = list(article.all("div", "correction"))
        if record["verdict"] is None:
            check(not boxes, f"{where}: a correction without values")
            continue
        check(len(boxes) == 1, f"{where}: {len(boxes)} corrections")
        box = boxes[0]
        facts = dict(zip((dt.all_text() for dt in box.all("dt")),
                         (dd.all_text() for dd in box.all("dd"))))
        if record["correction"]:
            check(facts.get("Note") == record["correction"], f"{where}: the note {facts}")
        if record["gain_db"] is None:
            check(facts.get("Gain", "").startswith("none"), f"{where}: a gain {facts}")
            check(not list(box.all("table")), f"{where}: values without a copy")
            continue
        check(facts.get("Gain") == f"{record['gain_db']:+.1f} dB", f"{where}: gain {facts}")
        check(facts.get("Copy") == record["copy"], f"{where}: copy {facts}")
        rows = {r[0]: r[1:] for r in ([td.all_text() for td in tr.all("td")]
                                      for tr in box.all("tr")) if r}
        verdict = {"Pass": "PASS", "Fail": "FAIL"}
        want = {
            "Integrated loudness": [f"{record['integrated_lufs']:.1f} LUFS",
                                    f"{record['corrected_integrated_lufs']:.1f} LUFS"],
            "True peak": [f"{record['true_peak_dbtp']:.1f} dBTP",
                          f"{record['corrected_true_peak_dbtp']:.1f} dBTP"],
            "Verdict": [verdict[record["verdict"]], verdict[record["corrected_verdict"]]],
        }
        check(rows == want, f"{where}: {rows}, not {want}")
        check(article.attrs.get("data-corrected") == "yes", f"{where}: not marked corrected")

    pdf = os.path.join(work, "corrected.pdf")
    chromium(work, f"--print-to-pdf={pdf}", "--no-pdf-header-footer", url="file://" + report)
    text = subprocess.run(["pdftotext", "-layout", pdf, "-"], stdout=subprocess.PIPE,
                          check=True, timeout=60).stdout.decode("utf-8", "replace")
    check(text.count("Corrected copy") == fixed, f"the PDF shows {text.count('Corrected copy')} "
          f"corrected copies, not {fixed}")
    check(text.count("already passing") >= 2, "the PDF gives the notes")


# Names a report must show as text: markup, quotes, right-to-left text,
# emoji, control characters, bytes that are not UTF-8.
HOSTILE = [
    "<script>document.title='owned'<.wav",
    "\"><img src=x onerror=\"document.title='owned'\">.wav",
    "a'b\"c&amp;d.wav",
    "\u202eevil\u202c \u05e9\u05dc\u05d5\u05dd.wav",
    "\U0001f3b5 \U0001f468\u200d\U0001f469\u200d\U0001f467.wav",
    "bell\x07 esc\x1b[31m \x7f c1\u0085.wav",
    "line\nbreak\rreturn.wav",
    "<style>*{display:none}<svg onload=\"document.title='owned'\">.wav",
    "<!-- comment.wav",
    "]]><![CDATA[.wav",
]


def check_hostile(work):
    source = os.path.join(work, "batch", batch.LOUD.decode())
    hostile = os.path.join(work, "hostile").encode()
    plain = os.path.join(work, "plain").encode()
    os.makedirs(hostile)
    os.makedirs(plain)
    names = [n.encode() for n in HOSTILE] + [b"bytes \xff\xfe.wav"]
    for k, name in enumerate(names):
        shutil.copyfile(source, os.path.join(hostile, name))
        shutil.copyfile(source, os.path.join(plain, f"file{k:02}.wav".encode()))
    trees = []
    for folder in (hostile, plain):
        report = os.path.join(work, folder.decode() + ".html")
        done = scan("--report", report, folder)
        check(done.returncode == 0, f"the scan of {folder!r}: {done.stderr!r}")
        trees.append(dom_of(work, report))
    check(shape(trees[0]) == shape(trees[1]), "hostile names add or change no element")
    title = trees[0].root.all("title")
    check([t.all_text() for t in title] == ["Loudness report"], "no script ran")
    text = trees[0].root.all_text()
    for name in HOSTILE[:5]:
        check(name in text, f"{name!r} shows as text")


def main():
    global SCAN
    SCAN = sys.argv[1]
    for program in ("chromium", "pdftotext", "identify"):
        if not shutil.which(program):
            batch.cannot_run(f"{program} is missing")
    work = tempfile.mkdtemp(prefix="report-browser-")
    try:
        check_batch(work)
        check_corrected(work)
        check_hostile(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
