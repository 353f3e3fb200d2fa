#!/usr/bin/env python3
"""The built-in text renderer beside the command-line tools people use to
turn plain text into PDF, on the same texts, in one run.

  bench/textpdf.py [path/to/textpdf_driver]      (default build/release/bench/textpdf_driver)

Texts: about 5 MB of English prose (Debian's licence texts, repeated) and
samples in Hebrew, Arabic and Chinese. Each is rendered by textpdf_driver
(Sans, 11 pt), by paps piped to ps2pdf (any script) and by enscript piped to
ps2pdf (Latin only), interleaved A B C A B C; RUNS (default 3) rounds;
TEXTS (e.g. "hebrew,arabic") picks some of the texts.
Printed: pages per second, output size and peak memory (the sum of the peak
resident sizes of a pipeline's programs), medians over the rounds.
"""

import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

from common import scratch

SAMPLES = {
    "hebrew": "הספרייה העירונית פתוחה בכל יום מלבד שבת. ניתן לשאול עד חמישה ספרים בבת אחת "
              "ולהחזיר אותם תוך שלושה שבועות (21 ימים). הקוראים מתבקשים לשמור על השקט באולם "
              "הקריאה, ולפנות לספרנית בכל שאלה על הקטלוג החדש, שעלה לרשת בשנת 2024.",
    "arabic": "تفتح المكتبة العامة أبوابها كل يوم ما عدا الجمعة. يمكن استعارة خمسة كتب في "
              "المرة الواحدة وإعادتها خلال ثلاثة أسابيع (21 يوما). يرجى من القراء الحفاظ على "
              "الهدوء في قاعة المطالعة، والسؤال عن الفهرس الجديد الذي نشر على الشبكة عام 2024.",
    "chinese": "市立图书馆除星期一外每天开放。读者一次最多可以借阅五本书，并须在三个星期（二十一天）"
               "之内归还。请在阅览室内保持安静；如对二零二四年上线的新目录有任何疑问，欢迎随时向"
               "图书管理员咨询。",
}


def english(path, size=5 * 1024 * 1024):
    """Real prose with real paragraphs, repeated up to `size` bytes."""
    texts = []
    for name in sorted(glob.glob("/usr/share/common-licenses/*")):
        if os.path.isfile(name) and not os.path.islink(name):
            with open(name, encoding="utf-8", errors="replace") as f:
                texts.append(f.read().replace("\t", "    ").replace("\f", ""))
    body = "\n".join(texts)
    # Latin-1 only, so enscript reads the same text.
    body = body.encode("latin-1", errors="replace").decode("latin-1")
    out = (body * (size // len(body) + 1))[:size]
    with open(path, "w", encoding="utf-8") as f:
        f.write(out)


def sample(path, text, paragraphs=400):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n\n".join(text for _ in range(paragraphs)))


def pipeline(commands, source, target):
    """Runs commands piped one into the next; returns (seconds, peak KiB)."""
    start = time.perf_counter()
    procs = []
    upstream = open(source, "rb")
    sink = open(target, "wb")
    for i, command in enumerate(commands):
        last = i == len(commands) - 1
        proc = subprocess.Popen(command, stdin=upstream, stdout=sink if last else subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        upstream.close()
        upstream = proc.stdout
        procs.append(proc)
    sink.close()
    peak = 0
    for proc in procs:
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise SystemExit("%s failed with status %d" % (commands, proc.returncode))
        peak += usage.ru_maxrss
    return time.perf_counter() - start, peak


def pages(path):
    info = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"Pages:\s+(\d+)", info).group(1))


def main():
    driver = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/textpdf_driver")
    runs = int(os.environ.get("RUNS", "3"))
    for tool in ("paps", "enscript", "ps2pdf", "pdfinfo"):
        if shutil.which(tool) is None:
            raise SystemExit("%s is missing (apt-get install paps enscript ghostscript poppler-utils)" % tool)
    root = scratch()
    try:
        inputs = {"english 5 MB": os.path.join(root, "english.txt")}
        english(inputs["english 5 MB"])
        for name, text in SAMPLES.items():
            inputs[name] = os.path.join(root, name + ".txt")
            sample(inputs[name], text)

        margins = ["--left-margin=57", "--right-margin=57", "--top-margin=57", "--bottom-margin=57"]
        print("%-13s %-18s %9s %7s %10s %10s %10s" % (
            "text", "tool", "bytes in", "pages", "pages/s", "PDF bytes", "peak MiB"))
        picked = os.environ.get("TEXTS")
        for name, source in inputs.items():
            if picked and name.split()[0] not in picked.split(","):
                continue
            latin = name.startswith("english")
            tools = {
                "folvane": [[driver, "Sans", "11", source, "{target}"]],
                "paps|ps2pdf": [["paps", "--font=DejaVu Sans 11", "--paper=a4"] + margins,
                                ["ps2pdf", "-", "-"]],
            }
            if latin:
                tools["enscript|ps2pdf"] = [
                    ["enscript", "-q", "-B", "-M", "A4", "-f", "Courier11", "-X", "latin1",
                     "--margins=57:57:57:57", "-o", "-"],
                    ["ps2pdf", "-", "-"]]
            # The driver reads its file itself; the others read standard input.
            latin1 = os.path.join(root, "latin1.txt")
            if latin:
                with open(source, encoding="utf-8") as f, open(latin1, "w", encoding="latin-1") as g:
                    g.write(f.read())
            results = {tool: [] for tool in tools}
            for _ in range(runs):
                for tool, commands in tools.items():
                    target = os.path.join(root, "out.pdf")
                    feed = latin1 if tool.startswith("enscript") else source
                    if "{target}" in commands[0]:
                        # The driver writes the file itself; its standard output is its timing.
                        command = [target if arg == "{target}" else arg for arg in commands[0]]
                        seconds, peak = pipeline([command], feed, os.devnull)
                    else:
                        seconds, peak = pipeline(commands, feed, target)
                    results[tool].append((seconds, peak, os.path.getsize(target), pages(target)))
            for tool, rounds in results.items():
                seconds = statistics.median(r[0] for r in rounds)
                peak = statistics.median(r[1] for r in rounds)
                size, count = rounds[-1][2], rounds[-1][3]
                print("%-13s %-18s %9d %7d %10.1f %10d %10.1f" % (
                    name, tool, os.path.getsize(source), count, count / seconds, size, peak / 1024))
            ours = [r[0] / r[3] for r in results["folvane"]]
            for tool in tools:
                if tool == "folvane":
                    continue
                theirs = [r[0] / r[3] for r in results[tool]]
                ratio = statistics.median(t / o for t, o in zip(theirs, ours))
                print("%-13s folvane makes pages %.1fx as fast as %s (median of %d rounds)"
                      % (name, ratio, tool, runs))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
