#!/usr/bin/env python3
"""Text to PDF as a user meets it (upload, conversion, publishing, reply)
beside paps piped to ps2pdf, on the same texts, in one run.

  bench/text_to_pdf.py [path/to/folvane]      (default build/release/folvane)

Texts: 1 MB of English prose (Debian's licence texts) and samples in Hebrew,
Arabic, Chinese, Hindi and Thai. Hindi and Thai go to the print engine (the
installed Chromium), the others to the built-in renderer. Each text is
posted to /api/text-to-pdf (Sans, 11 pt) and run through
`paps --font="DejaVu Sans 11" | ps2pdf`, interleaved A B A B; RUNS (default
3) rounds. Printed: median seconds, pages per second, output size, who
made folvane's PDF, and the median ratio of the two tools' time per page.
Needs paps, ghostscript and poppler-utils (apt-get install paps ghostscript).
"""

import os
import shutil
import statistics
import subprocess
import sys

from common import Server, multipart, scratch
from textpdf import SAMPLES, english, pages, pipeline, sample

MORE_SAMPLES = {
    "hindi": "नगर पुस्तकालय सोमवार को छोड़कर हर दिन खुला रहता है। पाठक एक बार में पाँच पुस्तकें तक "
             "उधार ले सकते हैं और उन्हें तीन सप्ताह (इक्कीस दिन) के भीतर लौटाना होता है। कृपया वाचनालय में "
             "शांति बनाए रखें; वर्ष 2024 में ऑनलाइन आई नई सूची के बारे में कोई भी प्रश्न पुस्तकालयाध्यक्ष से पूछें।",
    "thai": "ห้องสมุดเมืองเปิดให้บริการทุกวันยกเว้นวันจันทร์ ผู้อ่านยืมหนังสือได้ครั้งละไม่เกินห้าเล่ม "
            "และต้องคืนภายในสามสัปดาห์ (ยี่สิบเอ็ดวัน) โปรดรักษาความเงียบในห้องอ่านหนังสือ "
            "หากมีข้อสงสัยเกี่ยวกับสารบัญใหม่ที่เปิดใช้ในปี 2024 สามารถสอบถามบรรณารักษ์ได้ตลอดเวลา",
}


def producer(path):
    info = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
    line = next((l for l in info.splitlines() if l.startswith("Producer:")), "Producer: ?")
    return "print engine" if "Skia" in line else "built-in renderer"


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/folvane")
    runs = int(os.environ.get("RUNS", "3"))
    for tool in ("paps", "ps2pdf", "pdfinfo"):
        if shutil.which(tool) is None:
            raise SystemExit("%s is missing (apt-get install paps ghostscript poppler-utils)" % tool)
    root = scratch()
    server = Server(binary, root)
    try:
        inputs = {"english 1 MB": os.path.join(root, "english.txt")}
        english(inputs["english 1 MB"], size=1024 * 1024)
        for name, text in list(SAMPLES.items()) + list(MORE_SAMPLES.items()):
            inputs[name] = os.path.join(root, name + ".txt")
            sample(inputs[name], text)

        margins = ["--left-margin=57", "--right-margin=57", "--top-margin=57", "--bottom-margin=57"]
        paps = [["paps", "--font=DejaVu Sans 11", "--paper=a4"] + margins, ["ps2pdf", "-", "-"]]
        print("%-13s %-12s %9s %6s %8s %8s %10s  %s" % (
            "text", "tool", "bytes in", "pages", "seconds", "pages/s", "PDF bytes", "made by"))
        for name, source in inputs.items():
            with open(source, "rb") as f:
                text = f.read()
            ours, theirs = [], []
            for round_ in range(runs):
                out = os.path.join(root, "out%d-%s" % (round_, name.split()[0]))
                os.makedirs(out)
                form, form_type = multipart([("files", name + ".txt", text)],
                                            [("font", "Sans"), ("fontSize", "11"), ("outDir", out)])
                seconds = server.post("/api/text-to-pdf", form, form_type)
                pdf = os.path.join(out, os.listdir(out)[0])
                ours.append((seconds, pages(pdf), os.path.getsize(pdf), producer(pdf)))

                target = os.path.join(root, "paps.pdf")
                seconds, _ = pipeline(paps, source, target)
                theirs.append((seconds, pages(target), os.path.getsize(target), "paps|ps2pdf"))
            for tool, rounds in (("folvane", ours), ("paps|ps2pdf", theirs)):
                seconds = statistics.median(r[0] for r in rounds)
                count, size, maker = rounds[-1][1], rounds[-1][2], rounds[-1][3]
                print("%-13s %-12s %9d %6d %8.2f %8.1f %10d  %s" % (
                    name, tool, os.path.getsize(source), count, seconds, count / seconds, size, maker))
            ratio = statistics.median((t[0] / t[1]) / (o[0] / o[1]) for o, t in zip(ours, theirs))
            print("%-13s folvane makes pages %.2fx as fast as paps|ps2pdf (median of %d rounds)"
                  % (name, ratio, runs))
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
